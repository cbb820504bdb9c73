// Hand-over to a pending update at exit. An upgrade may leave the script "update.sh" in
// data/config; when the program ends it writes the launcher "update-start.sh" beside it and starts
// that detached (its own session, no terminal, standard streams on /dev/null, not waited for).
// The launcher runs the pending script with the argument "/start". The program never writes or
// removes the pending script: that is the business of the script or the upgrade.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

inline constexpr char kPendingUpdateScript[] = "update.sh";
inline constexpr char kUpdateLauncher[] = "update-start.sh";

class EHandOverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launcher's text for the pending script at scriptPath.
std::string UpdateLauncherText(const std::string& scriptPath);

// In order: removes a left-over launcher; when the pending script exists, writes the launcher;
// when both exist, starts the launcher with the program folder as working folder. Returns true
// when it was started. Throws EHandOverError when the launcher cannot be written.
bool HandOverToPendingUpdate(const std::string& appDir);

}  // namespace qv
