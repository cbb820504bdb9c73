// The upgrade: an info file on the vendor's server names the newest version, the address of the
// program file and the file's signature. A newer program is downloaded beside the running one,
// its Ed25519 signature checked against the public key built into the program, and only then
// renamed over the program file; the old file stays as "<program>.bak" until the new one runs.
// An upgrade may bring a script that finishes it when the program ends (see handover.h): it is
// downloaded into the update folder only when its own signature is right, with that signature
// beside it in "update.sh.sig".
//
// An installed copy (TAppPaths::Installed) belongs to the package manager: its check only tells
// the user that a newer version exists and where to read about it; it never downloads,
// replaces a file or leaves a script.
//
// Info file (UTF-8 text, "key=value" lines under the heading "[Upgrade]"; blank lines and lines
// starting with ";" or "#" are ignored; keys without regard to case):
//
//   [Upgrade]
//   Version=1.0.2.0                           four decimal parts, each 0..65535
//   Program=http://host/upgrade/quorvia/quorvia
//   Signature=<128 hexadecimal digits>        Ed25519ph over UpgradeSignedPrefix(Version) + file
//   Description=text shown to the user        optional
//   Page=http://host/quorvia/1.0.2            optional: the release's page (else the vendor's)
//   Script=http://host/upgrade/quorvia/update.sh      optional, with ScriptSignature
//   ScriptSignature=<128 hexadecimal digits>  Ed25519ph over UpgradeScriptSignedPrefix(Version)
//                                             + the script
#pragma once

#include <array>
#include <optional>
#include <string>

#include "online/adscontrol.h"
#include "platform/fileversion.h"

namespace qv {

using TUpgradeKey = std::array<unsigned char, 32>;
using TUpgradeSignature = std::array<unsigned char, 64>;

struct TUpgradeInfo {
  TVersionParts version{};
  std::string programUrl;
  TUpgradeSignature signature{};
  std::string description;
  std::string page;       // the release's page; empty: none given
  std::string scriptUrl;  // a script that finishes the upgrade at exit; empty: none
  TUpgradeSignature scriptSignature{};
};

// The page an installed copy names for a newer version: the info file's, else the vendor's.
std::string UpgradePage(const TUpgradeInfo& info);

// Parses an info file; on failure `why` says what is wrong.
std::optional<TUpgradeInfo> ParseUpgradeInfo(const std::string& text, std::string* why = nullptr);

// The script an upgrade leaves in the update folder, and its signature file.
inline constexpr char kPendingUpdateScript[] = "update.sh";
inline constexpr char kPendingUpdateSignature[] = "update.sh.sig";
// The signature file's text for a script signed for `version`:
// "Version=a.b.c.d\nSignature=<128 hexadecimal digits>\n".
std::string UpdateSignatureText(const TVersionParts& version, const TUpgradeSignature& signature);

// What the signature covers before the file's bytes: it binds the file to its version mark.
std::string UpgradeSignedPrefix(const TVersionParts& version);
// The same for an upgrade's script: a program file's signature never passes for a script's.
std::string UpgradeScriptSignedPrefix(const TVersionParts& version);

// A signature as 128 hexadecimal digits, and back (false when the text is not one).
std::string UpgradeSignatureHex(const TUpgradeSignature& signature);
bool ParseUpgradeSignature(const std::string& hex, TUpgradeSignature& signature);

// The key built into the program, or the one of the setting UpgradePublicKey when that is
// present. nullopt when the setting is not a key.
std::optional<TUpgradeKey> UpgradePublicKey(const TSystemSettings* settings);

// True when `signature` is the signature of UpgradeSignedPrefix(version) + the file's bytes.
bool VerifyUpgradeFile(const std::string& path, const TVersionParts& version,
                       const TUpgradeSignature& signature, const TUpgradeKey& key);
// True when `signature` is the signature of UpgradeScriptSignedPrefix(version) + the script.
bool VerifyUpgradeScript(const std::string& path, const TVersionParts& version,
                         const TUpgradeSignature& signature, const TUpgradeKey& key);

enum class TUpgradeState {
  noUpdate,         // the info file names no newer version
  updateAvailable,  // it does (TUpgradeOutcome::info); an installed copy tells this and stops
  declined,         // the user said no
  busy,             // a check is already running
  hostUnreachable,  // no connection to the server
  connectionLost,   // the connection broke off or timed out
  infoMissing,      // the server has no info file
  fileMissing,      // the server lacks the program file
  passwordRequest,  // the server asks for a password
  tooLarge,         // the info or program file is larger than allowed: not taken
  badInfo,          // the info file cannot be read (format, version mark)
  badSignature,     // the downloaded file is not signed with our key: deleted, never run
  installFailed,    // the program file could not be replaced
  installed,        // the new program file is in place
};

struct TUpgradeOutcome {
  TUpgradeState state = TUpgradeState::noUpdate;
  TUpgradeInfo info;
  std::string detail;  // the transport's or the system's own text, when there is one
};

// Fetches and reads the info file and compares its version with `current`.
TUpgradeOutcome CheckUpgradeInfo(const std::string& url, const TVersionParts& current,
                                 const THttpLimits& limits, const std::atomic<bool>* cancel);

// Downloads the program file of `info` (and its script), checks their signatures and replaces
// `programPath`; the script goes into `updateDir` (TAppPaths::UpdateDir; empty: an upgrade that
// brings a script is not taken).
TUpgradeOutcome DownloadAndInstallUpgrade(const TUpgradeInfo& info, const std::string& programPath,
                                          const std::optional<TUpgradeKey>& key,
                                          const THttpLimits& limits,
                                          const std::atomic<bool>* cancel,
                                          const std::string& updateDir = {});

// Removes the backup that an upgrade left beside the program file.
void RemoveUpgradeBackup(const std::string& programPath);

// What the user sees of an upgrade.
class TUpgradeUi {
 public:
  virtual ~TUpgradeUi() = default;
  // Asks whether to upgrade now.
  virtual bool AskUpgrade(const TUpgradeInfo& info, const std::string& currentVersion) = 0;
  // Tells the outcome of a check the user asked for, or of an upgrade.
  virtual void Tell(const TUpgradeOutcome& outcome) = 0;
};

class TUpgrader {
 public:
  static constexpr int kAutoCheckDelayMs = 10000;

  TUpgrader(TOnlineContext& context, TUpgradeUi& ui, std::string programPath = ProgramFilePath(),
            TVersionParts current = BuildVersion());

  // Checks now and, when the user agrees, upgrades. An automatic check (manual false) tells the
  // user only about a newer version and what comes of it; its other outcomes go to the log only.
  // While a check is running, another one returns busy at once. An installed copy
  // (context.paths) tells a newer version (state updateAvailable) and goes no further.
  TUpgradeOutcome CheckNow(bool manual);
  bool Running() const { return running_; }

 private:
  TOnlineContext& context_;
  TUpgradeUi& ui_;
  const std::string programPath_;
  const TVersionParts current_;
  bool running_ = false;
};

}  // namespace qv
