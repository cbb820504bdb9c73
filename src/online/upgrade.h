// The upgrade: an info file on the vendor's server names the newest version, the address of the
// program file and the file's signature. A newer program is downloaded beside the running one,
// its Ed25519 signature checked against the public key built into the program, and only then
// renamed over the program file; the old file stays as "<program>.bak" until the new one runs.
//
// Info file (UTF-8 text, "key=value" lines under the heading "[Upgrade]"; blank lines and lines
// starting with ";" or "#" are ignored; keys without regard to case):
//
//   [Upgrade]
//   Version=1.0.2.0                           four decimal parts, each 0..65535
//   Program=http://host/upgrade/quorvia/quorvia
//   Signature=<128 hexadecimal digits>        Ed25519ph over UpgradeSignedPrefix(Version) + file
//   Description=text shown to the user        optional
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
};

// Parses an info file; on failure `why` says what is wrong.
std::optional<TUpgradeInfo> ParseUpgradeInfo(const std::string& text, std::string* why = nullptr);

// What the signature covers before the file's bytes: it binds the file to its version mark.
std::string UpgradeSignedPrefix(const TVersionParts& version);

// The key built into the program, or the one of the setting UpgradePublicKey when that is
// present. nullopt when the setting is not a key.
std::optional<TUpgradeKey> UpgradePublicKey(const TSystemSettings* settings);

// True when `signature` is the signature of UpgradeSignedPrefix(version) + the file's bytes.
bool VerifyUpgradeFile(const std::string& path, const TVersionParts& version,
                       const TUpgradeSignature& signature, const TUpgradeKey& key);

enum class TUpgradeState {
  noUpdate,         // the info file names no newer version
  updateAvailable,  // it does (TUpgradeOutcome::info)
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

// Downloads the program file of `info`, checks its signature and replaces `programPath`.
TUpgradeOutcome DownloadAndInstallUpgrade(const TUpgradeInfo& info, const std::string& programPath,
                                          const std::optional<TUpgradeKey>& key,
                                          const THttpLimits& limits,
                                          const std::atomic<bool>* cancel);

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
  // While a check is running, another one returns busy at once.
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
