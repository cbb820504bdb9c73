/*
 * Checks for, downloads, verifies and installs program upgrades. CheckUpgradeInfo fetches an
 * INI-style info file, which ParseUpgradeInfo reads. DownloadAndInstallUpgrade downloads the new
 * program, and any script, under temporary names beside their final places and verifies each
 * against a version-bearing prefix with libsodium's multi-part signature API. Only then does it
 * write the script's signature file, move the script in, keep a hard-link backup and rename the
 * new program over the old one. TUpgrader::CheckNow drives the whole sequence: it refuses
 * re-entry, runs the transfers through the context, logs, asks the UI, and stops after informing
 * the user when the copy is installed rather than portable.
 */
#include "online/upgrade.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace qv {

namespace {

// The public half of the vendor's release signing key.
constexpr char kBuiltInUpgradeKeyHex[] =
    "3c6d6a6b07e4189ad179a57de6009c210b77f47cb19c071f5005850c1a9d79da";

// Compared case-insensitively with each section heading.
constexpr char kUpgradeSection[] = "[Upgrade]";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only ASCII letters are lowered; other bytes stay as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

template <size_t N>
bool FromHex(const std::string& hex, std::array<unsigned char, N>& out) {
  // Exactly two digits per byte are required. With no ignore set, sodium_hex2bin rejects any
  // character that is not hexadecimal.
  if (hex.size() != 2 * N) return false;
  size_t len = 0;
  return sodium_hex2bin(out.data(), N, hex.data(), hex.size(), nullptr, &len, nullptr) == 0 &&
         len == N;
}

bool SodiumReady() {
  // sodium_init runs once, on the first call; a static local is initialised thread-safely.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool IsNewer(const TVersionParts& a, const TVersionParts& b) {
  return a > b;  // part by part, most significant first
}

// The order decides mixed cases. A size overrun wins over any status, 404 or 410 map to missing,
// 401 or 407 to a password request, and no connection at all to hostUnreachable. Anything else,
// such as a 500 reply, is connectionLost.
TUpgradeState TransferFailure(const THttpResult& r, TUpgradeState missing) {
  if (r.tooLarge) return TUpgradeState::tooLarge;
  if (r.NotFound()) return missing;
  if (r.NeedsPassword()) return TUpgradeState::passwordRequest;
  if (r.HostUnreachable()) return TUpgradeState::hostUnreachable;
  return TUpgradeState::connectionLost;
}

// Used only for log lines; a value outside the enumeration shows as "?".
std::string StateName(TUpgradeState state) {
  switch (state) {
    case TUpgradeState::noUpdate: return "no update";
    case TUpgradeState::updateAvailable: return "update available";
    case TUpgradeState::declined: return "declined";
    case TUpgradeState::busy: return "busy";
    case TUpgradeState::hostUnreachable: return "host unreachable";
    case TUpgradeState::connectionLost: return "connection lost";
    case TUpgradeState::infoMissing: return "no info file";
    case TUpgradeState::fileMissing: return "file missing";
    case TUpgradeState::passwordRequest: return "password request";
    case TUpgradeState::tooLarge: return "file too large";
    case TUpgradeState::badInfo: return "bad info file";
    case TUpgradeState::badSignature: return "bad signature";
    case TUpgradeState::installFailed: return "install failed";
    case TUpgradeState::installed: return "installed";
  }
  return "?";
}

}  // namespace

// Only lines under an [Upgrade] heading, in any case, count; other sections, blank lines and lines
// starting with ";" or "#" are skipped. Inside the section, a line without "=" fails the whole
// parse. Keys are lowered, unknown keys are ignored, and a later value overrides an earlier one.
std::optional<TUpgradeInfo> ParseUpgradeInfo(const std::string& text, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<TUpgradeInfo> {
    if (why) *why = reason;
    return std::nullopt;
  };
  TUpgradeInfo info;
  bool inSection = false, haveVersion = false, haveSignature = false, haveScriptSignature = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      inSection = Lower(line) == Lower(kUpgradeSection);
      continue;
    }
    if (!inSection) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) return fail("a line without \"=\": " + line);
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "version") {
      auto v = ParseVersionText(value);
      if (!v) return fail("the version mark is not of the form a.b.c.d: " + value);
      info.version = *v;
      haveVersion = true;
    } else if (key == "program") {
      info.programUrl = value;
    } else if (key == "signature") {
      if (!FromHex(value, info.signature)) return fail("the signature is not 128 hexadecimal digits");
      haveSignature = true;
    } else if (key == "description") {
      info.description = value;
    } else if (key == "page") {
      info.page = value;
    } else if (key == "script") {
      info.scriptUrl = value;
    } else if (key == "scriptsignature") {
      if (!FromHex(value, info.scriptSignature))
        return fail("the script signature is not 128 hexadecimal digits");
      haveScriptSignature = true;
    }
  }
  if (!haveVersion) return fail("no version mark");
  if (info.programUrl.empty()) return fail("no program address");
  if (!haveSignature) return fail("no signature");
  // A script must have its own signature; a script signature without a script is accepted and
  // unused.
  if (!info.scriptUrl.empty() && !haveScriptSignature) return fail("a script without a signature");
  return info;
}

std::string UpgradePage(const TUpgradeInfo& info) {
  // With no page given, the vendor server's root is used.
  return info.page.empty() ? std::string(kVendorServer) + "/" : info.page;
}

// The prefixes differ by kind and carry the version, so a program signature cannot verify a
// script, and a file signed for one version cannot be offered as another.
std::string UpgradeSignedPrefix(const TVersionParts& version) {
  return "Quorvia upgrade " + VersionText(version) + "\n";
}

std::string UpgradeScriptSignedPrefix(const TVersionParts& version) {
  return "Quorvia upgrade script " + VersionText(version) + "\n";
}

// sodium_bin2hex writes lower-case digits and a terminating NUL, which needs the extra byte and is
// dropped afterwards.
std::string UpgradeSignatureHex(const TUpgradeSignature& signature) {
  std::string hex(2 * signature.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), signature.data(), signature.size());
  hex.pop_back();
  return hex;
}

// Produces the two "Key=value" lines that the hand-over at exit parses back.
std::string UpdateSignatureText(const TVersionParts& version, const TUpgradeSignature& signature) {
  return "Version=" + VersionText(version) + "\nSignature=" + UpgradeSignatureHex(signature) + "\n";
}

bool ParseUpgradeSignature(const std::string& hex, TUpgradeSignature& signature) {
  return FromHex(hex, signature);
}

// A value in the settings replaces the built-in key entirely. If that value is not valid hex of
// the right length the result is nullopt, and the built-in key is not used instead.
std::optional<TUpgradeKey> UpgradePublicKey(const TSystemSettings* settings) {
  std::string hex = kBuiltInUpgradeKeyHex;
  if (settings)
    if (auto value = settings->ReadSystem(kKeyUpgradePublicKey)) hex = *value;
  TUpgradeKey key;
  if (!FromHex(hex, key)) return std::nullopt;
  return key;
}

namespace {

// True when `signature` is the signature of prefix + the file's bytes.
bool VerifySignedFile(const std::string& path, const std::string& prefix,
                      const TUpgradeSignature& signature, const TUpgradeKey& key) {
  // Uses libsodium's multi-part API, so the signer must have signed the same prefix followed by
  // the file's bytes with the matching multi-part call.
  if (!SodiumReady()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
  unsigned char buf[65536];
  bool readOk = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop and makes the result false whatever the data read so far.
    if (n < 0) readOk = false;
    if (n <= 0) break;
    crypto_sign_update(&state, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return readOk && crypto_sign_final_verify(&state, signature.data(), key.data()) == 0;
}

}  // namespace

bool VerifyUpgradeFile(const std::string& path, const TVersionParts& version,
                       const TUpgradeSignature& signature, const TUpgradeKey& key) {
  return VerifySignedFile(path, UpgradeSignedPrefix(version), signature, key);
}

bool VerifyUpgradeScript(const std::string& path, const TVersionParts& version,
                         const TUpgradeSignature& signature, const TUpgradeKey& key) {
  return VerifySignedFile(path, UpgradeScriptSignedPrefix(version), signature, key);
}

TUpgradeOutcome CheckUpgradeInfo(const std::string& url, const TVersionParts& current,
                                 const THttpLimits& limits, const std::atomic<bool>* cancel) {
  TUpgradeOutcome outcome;
  THttpRequest request;
  request.url = url;
  request.limits = limits;
  request.cancel = cancel;
  THttpResult reply = HttpRequest(request);
  if (!reply.ok) {
    outcome.state = TransferFailure(reply, TUpgradeState::infoMissing);
    outcome.detail = reply.error;
    return outcome;
  }
  auto info = ParseUpgradeInfo(reply.body, &outcome.detail);
  if (!info) {
    outcome.state = TUpgradeState::badInfo;
    return outcome;
  }
  outcome.info = *info;
  // Only a strictly newer version counts; an equal one is noUpdate.
  outcome.state = IsNewer(info->version, current) ? TUpgradeState::updateAvailable
                                                  : TUpgradeState::noUpdate;
  return outcome;
}

TUpgradeOutcome DownloadAndInstallUpgrade(const TUpgradeInfo& info, const std::string& programPath,
                                          const std::optional<TUpgradeKey>& key,
                                          const THttpLimits& limits,
                                          const std::atomic<bool>* cancel,
                                          const std::string& updateDir) {
  TUpgradeOutcome outcome;
  outcome.info = info;
  auto slash = programPath.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
  // Refused before anything is downloaded, since the script would have nowhere to go.
  if (!info.scriptUrl.empty() && updateDir.empty()) {
    outcome.state = TUpgradeState::installFailed;
    outcome.detail = "the upgrade brings a script, and this copy runs none";
    return outcome;
  }
  // Records the failure in outcome and reports success, so each caller only needs to return
  // outcome.
  auto download = [&](const std::string& url, const std::string& to) {
    THttpRequest request;
    request.url = url;
    request.limits = limits;
    request.cancel = cancel;
    THttpResult reply = HttpDownload(request, to);
    if (!reply.ok) {
      outcome.state = TransferFailure(reply, TUpgradeState::fileMissing);
      outcome.detail = reply.error;
    }
    return reply.ok;
  };
  auto badSignature = [&](const std::string& what) {
    outcome.state = TUpgradeState::badSignature;
    outcome.detail = key ? "the signature does not match the " + what
                         : "the setting UpgradePublicKey is not a public key";
    return outcome;
  };
  // The new file is downloaded beside the program (same file system: the rename is atomic).
  std::string fresh = folder + "." + name + ".upgrade";
  if (!download(info.programUrl, fresh)) return outcome;
  // A missing key is treated as a failed check, and the downloaded file is removed.
  if (!key || !VerifyUpgradeFile(fresh, info.version, info.signature, *key)) {
    ::unlink(fresh.c_str());
    return badSignature("file");
  }
  // The script is checked before anything is replaced: an upgrade is taken whole or not at all.
  const std::string script = updateDir + kPendingUpdateScript;
  // The script is downloaded under a temporary name in the update folder, beside its final place.
  const std::string freshScript = script + ".upgrade";
  if (!info.scriptUrl.empty()) {
    if (!download(info.scriptUrl, freshScript)) {
      ::unlink(fresh.c_str());
      return outcome;
    }
    if (!VerifyUpgradeScript(freshScript, info.version, info.scriptSignature, *key)) {
      ::unlink(fresh.c_str());
      ::unlink(freshScript.c_str());
      return badSignature("script");
    }
  }
  auto failInstall = [&](const std::string& what) {
    outcome.state = TUpgradeState::installFailed;
    // errno is read before the unlinks below can change it, so the failing call's error is
    // reported.
    outcome.detail = what + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    if (!info.scriptUrl.empty()) ::unlink(freshScript.c_str());
    return outcome;
  };
  struct stat old {};
  // The old file's permission bits are kept, or 0755 when it cannot be stat'ed; OR-ing 0500
  // ensures the owner can read and run it. For example, 0644 becomes 0744.
  mode_t mode = ::stat(programPath.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (::chmod(fresh.c_str(), mode | 0500) != 0) return failInstall("chmod " + fresh);
  if (!info.scriptUrl.empty()) {
    // Its signature beside it: the hand-over at exit runs nothing that does not carry one.
    const std::string sigText = UpdateSignatureText(info.version, info.scriptSignature);
    const std::string sigFile = updateDir + kPendingUpdateSignature;
    ::unlink(sigFile.c_str());
    // 0600 leaves the signature file writable by this user alone, which ScriptRefusal requires.
    int fd = ::open(sigFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, sigText.data(), sigText.size()) ==
                             static_cast<ssize_t>(sigText.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok || ::chmod(freshScript.c_str(), 0700) != 0 ||
        ::rename(freshScript.c_str(), script.c_str()) != 0)
      return failInstall("cannot place " + script);
  }
  // The old file stays as a backup until the new one has started.
  std::string backup = programPath + ".bak";
  ::unlink(backup.c_str());
  // A hard link keeps the old program's data reachable under the backup name after the rename
  // replaces the program's name. ENOENT, meaning there is no program at that path, is tolerated.
  if (::link(programPath.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    return failInstall("cannot keep " + backup);
  // Same folder, same file system: the program's name switches to the new file in one step.
  if (::rename(fresh.c_str(), programPath.c_str()) != 0) return failInstall("cannot replace " + programPath);
  outcome.state = TUpgradeState::installed;
  return outcome;
}

// Removes the backup; a missing backup is simply ignored.
void RemoveUpgradeBackup(const std::string& programPath) { ::unlink((programPath + ".bak").c_str()); }

TUpgrader::TUpgrader(TOnlineContext& context, TUpgradeUi& ui, std::string programPath,
                     TVersionParts current)
    : context_(context), ui_(ui), programPath_(std::move(programPath)), current_(current) {}

TUpgradeOutcome TUpgrader::CheckNow(bool manual) {
  // A check already in progress, for example one started again from the UI while a transfer waits,
  // returns busy at once.
  if (running_) return {TUpgradeState::busy, {}, {}};
  running_ = true;
  // Clears running_ on every return and also when an exception leaves the method.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{running_};

  std::string url = context_.Setting(kKeyUpgradeInfoURL);
  TUpgradeOutcome outcome;
  // RunTransfer runs the request off the calling thread; outcome is captured by reference and
  // filled there.
  context_.RunTransfer([&] {
    outcome = CheckUpgradeInfo(url, current_, context_.smallLimits, &context_.cancel);
  });
  context_.Log("***Upgrade check: " + StateName(outcome.state) +
               (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"));
  // An automatic check stays silent unless an update is available; a manual one always reports its
  // result.
  if (outcome.state != TUpgradeState::updateAvailable) {
    if (manual) ui_.Tell(outcome);
    return outcome;
  }
  // The package manager owns an installed copy's files: the user learns of the new version and
  // where to read about it; nothing is downloaded, replaced or run.
  if (!context_.paths.Portable()) {
    ui_.Tell(outcome);
    return outcome;
  }
  // Nothing is downloaded without the user's consent.
  if (!ui_.AskUpgrade(outcome.info, VersionText(current_))) {
    outcome.state = TUpgradeState::declined;
    return outcome;
  }
  // The key is read only after consent, from the system settings or the built-in value.
  std::optional<TUpgradeKey> key = UpgradePublicKey(context_.settings);
  // A copy, because outcome is overwritten by the call's result.
  TUpgradeInfo info = outcome.info;
  context_.RunTransfer([&] {
    outcome = DownloadAndInstallUpgrade(info, programPath_, key, context_.programLimits,
                                        &context_.cancel, context_.paths.UpdateDir);
  });
  context_.Log("***Upgrade to " + VersionText(info.version) + ": " + StateName(outcome.state) +
               (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"));
  ui_.Tell(outcome);
  return outcome;
}

}  // namespace qv
