#include "online/handover.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace qv {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A word for the shell that stands for exactly `text`.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string UpdateLauncherText(const std::string& scriptPath) {
  return "#!/bin/sh\n"
         "exec /bin/sh " + ShellQuote(scriptPath) + " /start </dev/null >/dev/null 2>&1\n";
}

bool HandOverToPendingUpdate(const std::string& appDir) {
  const std::string config = appDir + "data/config/";
  const std::string script = config + kPendingUpdateScript;
  const std::string launcher = config + kUpdateLauncher;
  if (IsFile(launcher)) ::unlink(launcher.c_str());
  if (IsFile(script)) {
    std::string text = UpdateLauncherText(script);
    int fd = ::open(launcher.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      ::unlink(launcher.c_str());
      throw EHandOverError("Cannot write " + launcher + ": " + std::strerror(err));
    }
  }
  if (!IsFile(script) || !IsFile(launcher)) return false;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, appDir.c_str());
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
  return rc == 0;
}

}  // namespace qv
