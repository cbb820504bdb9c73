/*
 * Decides, when the program ends, whether a pending update script may run, and if so starts it
 * detached through a small generated launcher. HandOverToPendingUpdate first removes any launcher
 * left from before, then looks for the script in the update folder and asks ScriptRefusal for a
 * reason to refuse it. ScriptRefusal checks that the copy is portable, checks ownership and write
 * permissions with ChangeableByOthers, reads and parses the signature file, and verifies the
 * script against the upgrade key. Only when every check passes is the launcher written with
 * exclusive creation and run by /bin/sh in a session of its own.
 */
#include "online/handover.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

// Passed to posix_spawn so that the launcher inherits this program's environment.
extern char** environ;

namespace qv {

namespace {

// stat follows symbolic links, so a link to a regular file counts, and unlink then removes the
// link itself; a folder or a dangling link does not count.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A word for the shell that stands for exactly `text`.
std::string ShellQuote(const std::string& text) {
  // Single quotes make every character literal, and each embedded quote becomes close-quote,
  // escaped quote, reopen; for example a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string Trim(const std::string& s) {
  // Strips spaces, tabs, CR and LF from both ends; empty or all-blank text gives an empty string.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Reads a small regular file (no symbolic link followed); nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a linked file
  // reads as nullopt.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The size is tested before each append, so reading stops once more than 65536 bytes are held
    // (at most 69632 with 4096-byte reads), and the rest of a longer file is not read.
    if (n == 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The version and signature of a signature file's text.
bool ParseSignatureText(const std::string& text, TVersionParts& version,
                        TUpgradeSignature& signature) {
  // Keys are matched case-sensitively, and lines without "=" are skipped. A later Version line
  // that parses overrides an earlier one, while the last Signature line alone decides
  // haveSignature.
  bool haveVersion = false, haveSignature = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "Version") {
      if (auto v = ParseVersionText(value)) {
        version = *v;
        haveVersion = true;
      }
    } else if (key == "Signature") {
      haveSignature = ParseUpgradeSignature(value, signature);
    }
  }
  return haveVersion && haveSignature;
}

// Why the pending script (with its signature file) may not run; empty when it may.
std::string ScriptRefusal(const TAppPaths& paths, const std::string& script,
                          const std::string& signatureFile, const std::optional<TUpgradeKey>& key) {
  // An installed copy, or one without an update folder, is refused before anything on disk is
  // looked at.
  if (!paths.Portable() || paths.UpdateDir.empty())
    return "an installed copy runs no update script";
  // Each of these is checked together with all the folders above it.
  for (const std::string& path : {paths.ProgramDir, paths.UpdateDir, script})
    if (std::string why = ChangeableByOthers(path); !why.empty()) return why;
  struct stat st {};
  // lstat only tests that the name exists, so a missing signature gets its own message before the
  // ownership checks.
  if (::lstat(signatureFile.c_str(), &st) != 0) return "no signature (" + signatureFile + ")";
  if (std::string why = ChangeableByOthers(signatureFile); !why.empty()) return why;
  // ChangeableByOthers accepts a symbolic link by checking its target, but ReadSmallFile refuses
  // to open a link, so a linked signature file ends here.
  auto text = ReadSmallFile(signatureFile);
  if (!text) return "the signature file " + signatureFile + " cannot be read";
  TVersionParts version{};
  TUpgradeSignature signature{};
  if (!ParseSignatureText(*text, version, signature))
    return "the signature file " + signatureFile + " cannot be read";
  // The key is tested only after the files pass, so a missing key is reported only for an
  // otherwise acceptable script.
  if (!key) return "the setting UpgradePublicKey is not a public key";
  // The version taken from the signature file goes into the signed prefix, so the signature must
  // have been made for exactly that version and the script's current bytes.
  if (!VerifyUpgradeScript(script, version, signature, *key))
    return "the signature does not match the script";
  return {};
}

}  // namespace

// exec replaces the launcher's shell with the one that runs the script. The script gets "/start"
// as its argument, input from /dev/null, and its output discarded.
std::string UpdateLauncherText(const std::string& scriptPath) {
  return "#!/bin/sh\n"
         "exec /bin/sh " + ShellQuote(scriptPath) + " /start </dev/null >/dev/null 2>&1\n";
}

// Walks from the path up through each parent folder to the root, stopping at the first reason to
// refuse.
std::string ChangeableByOthers(const std::string& path) {
  const uid_t me = ::geteuid();
  // A trailing slash leaves an empty file name. For example, "/home/u/data/" is turned into
  // "/home/u/data" by the next line, so the folder itself is the first thing checked.
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  // Only the first entry checked must belong to this user; the folders above it may also be
  // root's.
  bool first = true;
  for (;;) {
    struct stat st {};
    const std::string name = p.string();
    // lstat examines a link itself rather than its target; any failure, such as a missing entry,
    // ends the walk with the errno text.
    if (::lstat(name.c_str(), &st) != 0) return name + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      // A link's target is looked at instead; the link's own folder still counts below.
      std::error_code ec;
      // canonical resolves every link in the path. The target is then checked recursively with its
      // own chain of folders, and the loop afterwards goes on with the link's parent folders.
      const auto target = std::filesystem::canonical(p, ec);
      if (ec) return name + ": " + ec.message();
      if (std::string why = ChangeableByOthers(target.string()); !why.empty()) return why;
    } else {
      const bool folder = S_ISDIR(st.st_mode);
      if (!folder && !S_ISREG(st.st_mode)) return name + " is not a regular file";
      // What the user asked about must be this user's own; the folders above it may be root's.
      if (st.st_uid != me && (first || st.st_uid != 0))
        return name + " belongs to user " + std::to_string(st.st_uid);
      // Others may not write it; a sticky folder above lets nobody replace what is not theirs.
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && !first && (st.st_mode & S_ISVTX)))
        return name + " can be written by other users";
      // Folders are exempt because their link count is always above one; a second name for a file
      // could live anywhere.
      if (!folder && st.st_nlink > 1) return name + " has other names (hard links)";
    }
    // A relative path ends once its first component is reached. For example, "data/x" checks
    // "data/x" and "data" but not the working folder's parents.
    if (!p.has_parent_path() || p == p.root_path() || p.parent_path() == p) break;
    p = p.parent_path();
    first = false;
  }
  return {};
}

THandOverOutcome HandOverToPendingUpdate(const TAppPaths& paths,
                                         const std::optional<TUpgradeKey>& key) {
  THandOverOutcome outcome;
  // Without an update folder there is nothing to hand over, and the result stays none.
  if (paths.UpdateDir.empty()) return outcome;
  // Names are joined without a separator, so UpdateDir is taken to end with one.
  const std::string script = paths.UpdateDir + kPendingUpdateScript;
  const std::string signatureFile = paths.UpdateDir + kPendingUpdateSignature;
  const std::string launcher = paths.UpdateDir + kUpdateLauncher;
  // The stale launcher is removed before the script is looked for, so even a result of none leaves
  // no old launcher behind.
  if (IsFile(launcher)) ::unlink(launcher.c_str());
  struct stat st {};
  // No script means result none and no reason.
  if (::lstat(script.c_str(), &st) != 0) return outcome;
  if (std::string why = ScriptRefusal(paths, script, signatureFile, key); !why.empty()) {
    outcome.result = THandOverResult::refused;
    outcome.reason = script + ": " + why;
    return outcome;
  }
  std::string text = UpdateLauncherText(script);
  // O_EXCL and O_NOFOLLOW make the open fail if anything has reappeared under the launcher's name,
  // including a link or a folder that the unlink above skipped.
  int fd = ::open(launcher.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which could overwrite errno.
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    // The file is removed only when this call created it.
    if (fd >= 0) ::unlink(launcher.c_str());
    throw EHandOverError("Cannot write " + launcher + ": " + std::strerror(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Descriptors 0, 1 and 2 of the child go to /dev/null so that it holds none of the program's
  // terminal or pipes.
  for (int i = 0; i <= 2; ++i)
    posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  // The _np call is a non-portable GNU extension; it gives the child the program folder as its
  // working folder.
  posix_spawn_file_actions_addchdir_np(&actions, paths.ProgramDir.c_str());
  // SETSID puts the child in a new session away from the terminal. SETSIGMASK with the empty set
  // keeps it from inheriting signals blocked in this thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string sh = "/bin/sh";
  char* argv[] = {sh.data(), const_cast<char*>(launcher.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child is never waited for. A failed spawn leaves the result at none, and the launcher
  // written above is removed at the next hand-over.
  if (rc == 0) outcome.result = THandOverResult::started;
  return outcome;
}

}  // namespace qv
