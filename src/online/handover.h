// Hand-over to a pending update at exit. A verified upgrade of a portable program folder may
// leave the script "update.sh" in the update folder (TAppPaths::UpdateDir, data/config/) with its
// signature in "update.sh.sig"; when the program ends it writes the launcher "update-start.sh"
// beside it and starts that detached (its own session, no terminal, standard streams on
// /dev/null, not waited for). The launcher runs the pending script with the argument "/start".
//
// A script runs only when all of these hold, else it is refused (and never run):
// - the copy is portable (an installed copy's updates belong to the package manager);
// - the script carries a valid signature of the upgrade key (it came inside a verified upgrade);
// - no other user can change it: the script and its signature are regular files of this user
//   that only this user may write, in an update folder and a program folder of this user that
//   only this user may write, below folders of this user or of root that no other user can
//   write (or that are sticky).
// The program never removes the pending script: that is the business of the script or the
// upgrade.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "online/upgrade.h"
#include "platform/paths.h"

namespace qv {

inline constexpr char kUpdateLauncher[] = "update-start.sh";

class EHandOverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launcher's text for the pending script at scriptPath.
std::string UpdateLauncherText(const std::string& scriptPath);

// Empty when no user but this one (and root) can change `path`; else why not. `path` is a file or
// a folder; every folder above it is looked at as well.
std::string ChangeableByOthers(const std::string& path);

enum class THandOverResult {
  none,     // no pending script (a left-over launcher was removed)
  started,  // the launcher was started
  refused,  // a pending script was not run: THandOverOutcome::reason says why
};

struct THandOverOutcome {
  THandOverResult result = THandOverResult::none;
  std::string reason;
};

// In order: removes a left-over launcher; when a pending script exists and passes the checks
// above, writes the launcher and starts it with the program folder as working folder. `key` is
// the upgrade key (nullopt: no script is taken). Throws EHandOverError when the launcher cannot
// be written.
THandOverOutcome HandOverToPendingUpdate(const TAppPaths& paths,
                                         const std::optional<TUpgradeKey>& key);

}  // namespace qv
