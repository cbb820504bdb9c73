// Where the program's files are. This module decides every path the program reads from or
// writes to; no other code builds a path from the program's own folder.
//
// Two modes, one rule:
// - A *portable* program folder (the build's app/ folder, or any folder holding the marker file
//   kPortableMarker beside the program) keeps everything beside the program: shipped data in
//   data/, images/, translations/, hooks/, LibAV/; settings, the task list, the manifest and a
//   pending update script in data/config/; the day log in log/; advertisements in data/ads/.
// - An *installed* copy (PREFIX/bin/quorvia without the marker) reads its shipped data from
//   PREFIX/share/quorvia/ (the same layout: data/Profiles, images, translations) and its
//   architecture-dependent modules from PREFIX/lib/quorvia/ (hooks/, LibAV/), and never writes
//   there. The user's own files go to the XDG base folders: settings to
//   $XDG_CONFIG_HOME/quorvia/, the task list and the day log (log/) to $XDG_STATE_HOME/quorvia/,
//   the manifest and advertisements to $XDG_CACHE_HOME/quorvia/, with the XDG defaults
//   (~/.config, ~/.local/state, ~/.cache) when a variable is unset, empty or not absolute.
//
// Threads: ProgramPaths() may be called from any thread (computed once); the rest are pure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv {

// The file whose presence beside the program makes its folder portable.
inline constexpr char kPortableMarker[] = "quorvia.portable";

enum class TPathMode { Portable, Installed };

// Every folder of the program, each with a trailing "/".
struct TAppPaths {
  TPathMode Mode = TPathMode::Portable;
  std::string ProgramDir;  // the folder of the program file
  // Read only: shipped data (ProfileFolderFor(...), "images/...", "translations/").
  std::string ShippedDir;
  // Read only: the architecture-dependent shipped files; "hooks/" and "LibAV/" below it, and a
  // frame hook module given by a bare name is looked for here.
  std::string ModuleDir;
  std::string ConfigDir;  // config.ini
  std::string StateDir;   // the saved task list
  std::string LogDir;     // the day log files
  std::string CacheDir;   // the downloaded manifest (update.xml)
  std::string AdsDir;     // downloaded advertisement files
  std::string ReportDir;  // reports a conversion writes on request (vstats_HHMMSS.log)
  // Where a pending update script may wait (portable folders only); empty: updates belong to
  // the package manager and no script is ever run.
  std::string UpdateDir;
  // The folder a relative folder name typed by the user is taken from.
  std::string RelativeBase;

  bool Portable() const { return Mode == TPathMode::Portable; }
  std::string ConfigFile() const { return ConfigDir + "config.ini"; }
  std::string ManifestFile() const { return CacheDir + "update.xml"; }
  std::string LibraryDir() const { return ModuleDir + "LibAV"; }  // no trailing "/"
  std::string TranslationsDir() const { return ShippedDir + "translations"; }
  std::string ProfileIconsDir() const { return ShippedDir + "images/profile_icons"; }
  // The folders the program writes to, each once, in a fixed order.
  std::vector<std::string> WritableDirs() const;
};

// The environment the installed layout is read from (getenv for the program; tests give their
// own). Returns nullptr for a variable that is not set.
using TEnvironment = std::function<const char*(const char* name)>;

// The portable layout of a program folder (with or without its trailing "/").
TAppPaths PortablePaths(const std::string& programDir);
// The installed layout of a program in PREFIX/bin/ with the given environment. The home folder
// is $HOME, else the user database's, else "/nonexistent" (nothing is written then).
TAppPaths InstalledPaths(const std::string& programDir, const TEnvironment& env);
// The layout of the program in programDir: portable when the marker is there, else installed.
TAppPaths PathsForProgramDir(const std::string& programDir, const TEnvironment& env);

// The layout of the running program, decided once from its file and the environment.
const TAppPaths& ProgramPaths();

// Folder of the running program file, with a trailing "/" (ProgramPaths().ProgramDir). Files are
// found through ProgramPaths(), never by adding to this.
std::string AppDir();

// Makes `folder` and every missing level above it. The user's own folders of an installed copy
// are private (0700, as the XDG base folders are made); a portable folder's follow the umask.
// Returns an empty text when the folder is there and this user may write in it, else what went
// wrong ("Cannot create folder \"...\": reason", "Cannot write to folder \"...\": reason").
std::string MakeFolder(const std::string& folder, TPathMode mode);

// Process start-up shared by the window and the command-line tool: the character set comes from
// the environment, numbers stay in the C locale.
void InitProcessLocale();

}  // namespace qv
