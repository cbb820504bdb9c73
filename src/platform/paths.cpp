/*
 * Decides every folder the program reads from or writes to. PathsForProgramDir looks for the
 * marker file beside the program and picks between two layouts. PortablePaths keeps everything
 * under the program folder. InstalledPaths reads shipped files relative to bin/ and puts the
 * user's files in the XDG base folders below the home folder. ProgramPaths builds that layout once
 * from /proc/self/exe and getenv and returns the same object afterwards, while MakeFolder creates
 * a chosen folder with access bits that depend on the mode.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Where an installed copy's shipped files are, seen from its bin/ folder (set by the build from
// the install folders).
#ifndef QV_SHIPPED_FROM_BIN
#define QV_SHIPPED_FROM_BIN "../share/quorvia"
#endif
#ifndef QV_MODULES_FROM_BIN
#define QV_MODULES_FROM_BIN "../lib/quorvia"
#endif

namespace qv {

namespace {

// Adds a '/' only when one is missing, so an empty dir becomes "/", the filesystem root.
std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// programDir + relative, cleaned of "." and ".." parts, with a trailing "/".
std::string besideBin(const std::string& programDir, const char* relative) {
  // lexically_normal folds ".." against the program folder without touching the disk, e.g.
  // "/usr/bin/" joined with "../share/x" gives "/usr/share/x".
  std::filesystem::path p = std::filesystem::path(programDir) / relative;
  return withSlash(p.lexically_normal().string());
}

std::string homeFolder(const TEnvironment& env) {
  // Only an absolute $HOME is taken; an empty or relative value falls through to the user
  // database, as a relative home would resolve against the working directory.
  if (const char* home = env("HOME"); home && home[0] == '/') return home;
  // The user database, as a login would set $HOME.
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r stores the entry's strings inside buf; found stays null when the user has no entry,
  // and a nonzero result (e.g. ERANGE when 4096 bytes do not suffice) also leads to the fallback.
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  // No home at all: a folder that never exists, so nothing is written anywhere by mistake.
  return "/nonexistent";
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdgFolder(const TEnvironment& env, const char* variable, const std::string& home,
                      const char* fallback) {
  // An empty or relative variable is ignored, e.g. XDG_CONFIG_HOME=config gives home + ".config/".
  if (const char* value = env(variable); value && value[0] == '/') return withSlash(value);
  return withSlash(home) + fallback;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// Keeps the given order, dropping empty and repeated folders; in portable mode StateDir and
// CacheDir equal ConfigDir, so the list holds three folders: ConfigDir, LogDir, AdsDir.
std::vector<std::string> TAppPaths::WritableDirs() const {
  std::vector<std::string> dirs;
  for (const std::string* d : {&ConfigDir, &StateDir, &LogDir, &CacheDir, &AdsDir}) {
    bool seen = false;
    for (const std::string& have : dirs) seen = seen || have == *d;
    if (!seen && !d->empty()) dirs.push_back(*d);
  }
  return dirs;
}

TAppPaths PortablePaths(const std::string& programDir) {
  TAppPaths p;
  p.Mode = TPathMode::Portable;
  p.ProgramDir = withSlash(programDir);
  p.ShippedDir = p.ProgramDir;
  p.ModuleDir = p.ProgramDir;
  // State, cache and a pending update script all share data/config/ here, so WritableDirs reports
  // that folder once.
  p.ConfigDir = p.ProgramDir + "data/config/";
  p.StateDir = p.ConfigDir;
  p.LogDir = p.ProgramDir + "log/";
  p.CacheDir = p.ConfigDir;
  p.AdsDir = p.ProgramDir + "data/ads/";
  p.ReportDir = p.ProgramDir;
  p.UpdateDir = p.ConfigDir;
  p.RelativeBase = p.ProgramDir;
  return p;
}

TAppPaths InstalledPaths(const std::string& programDir, const TEnvironment& env) {
  TAppPaths p;
  p.Mode = TPathMode::Installed;
  p.ProgramDir = withSlash(programDir);
  p.ShippedDir = besideBin(p.ProgramDir, QV_SHIPPED_FROM_BIN);
  p.ModuleDir = besideBin(p.ProgramDir, QV_MODULES_FROM_BIN);
  // Looked up once and shared by the three XDG fallbacks and RelativeBase.
  const std::string home = homeFolder(env);
  p.ConfigDir = xdgFolder(env, "XDG_CONFIG_HOME", home, ".config/") + "quorvia/";
  p.StateDir = xdgFolder(env, "XDG_STATE_HOME", home, ".local/state/") + "quorvia/";
  p.LogDir = p.StateDir + "log/";
  p.CacheDir = xdgFolder(env, "XDG_CACHE_HOME", home, ".cache/") + "quorvia/";
  p.AdsDir = p.CacheDir + "ads/";
  p.ReportDir = p.StateDir;
  p.UpdateDir.clear();
  p.RelativeBase = withSlash(home);
  return p;
}

TAppPaths PathsForProgramDir(const std::string& programDir, const TEnvironment& env) {
  struct stat st {};
  const std::string marker = withSlash(programDir) + kPortableMarker;
  // The marker must be a regular file (stat follows a symlink); a folder of that name, or none at
  // all, selects the installed layout.
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return PortablePaths(programDir);
  return InstalledPaths(programDir, env);
}

namespace {

std::string programFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length n; on
  // failure it falls back to "./".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.find_last_of('/');
  // Keeps the trailing slash: "/opt/x/bin/prog" gives "/opt/x/bin/".
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace

const TAppPaths& ProgramPaths() {
  // A function-local static is initialised once even with concurrent first callers, so the
  // environment is read once and later changes to it are not seen.
  static const TAppPaths paths =
      PathsForProgramDir(programFolder(), [](const char* name) { return std::getenv(name); });
  return paths;
}

std::string AppDir() { return ProgramPaths().ProgramDir; }

std::string MakeFolder(const std::string& folder, TPathMode mode) {
  if (folder.empty()) return "Cannot create folder \"\": no folder";
  // The 0777 of a portable folder is reduced by the process umask inside mkdir.
  const mode_t access = mode == TPathMode::Installed ? 0700 : 0777;
  // Every level from the top down; a level that exists is left as it is.
  std::string level;
  size_t from = 0;
  // For "/a/b/c" the levels are "" (skipped), "/a", "/a/b", "/a/b/c"; a trailing slash ends the
  // loop without an empty last level.
  while (from < folder.size()) {
    size_t slash = folder.find('/', from);
    if (slash == std::string::npos) slash = folder.size();
    level = folder.substr(0, slash);
    from = slash + 1;
    if (level.empty()) continue;  // the root
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return "Cannot create folder \"" + withSlash(folder) + "\": " + level + " is not a folder";
      continue;
    }
    // EEXIST is accepted because another process may make the same level between the stat and the
    // mkdir.
    if (::mkdir(level.c_str(), access) != 0 && errno != EEXIST)
      return "Cannot create folder \"" + withSlash(folder) + "\": " + errnoText(errno);
  }
  // AT_EACCESS checks with the effective user, the one that will write; X_OK is needed to create
  // files inside.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "Cannot write to folder \"" + withSlash(folder) + "\": " + errnoText(errno);
  return {};
}

void InitProcessLocale() {
  // The empty name takes every category from the environment, then LC_NUMERIC is set back to "C"
  // so numbers are formatted and parsed with '.' as the decimal point.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace qv
