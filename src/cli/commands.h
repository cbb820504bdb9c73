// quorvia-cli sub-commands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace qv::cli {

using Args = std::vector<std::string>;

// Sets up what every command needs: locale, main-thread dispatcher, log lines on stderr.
void InitCommon();

// Stop signals (SIGINT, SIGTERM, SIGHUP) of the commands that convert. The first one asks the
// command to stop: running jobs end at their next packet and their outputs are finished, only
// shorter. Further ones are answered on stderr; the kSignalsToEndAtOnce-th ends the program at
// once (outputs being written may then be unusable). `command` prefixes the messages.
constexpr int kSignalsToEndAtOnce = 4;
void InstallStopSignals(const char* command);
// True once a stop signal came; the flag itself for the batch runner's Wait.
bool StopSignalled();
const std::atomic<bool>& StopSignalFlag();
// Exit status of a command stopped by a signal.
constexpr int kExitStopped = 130;
// Every job finished, but one or more finished with errors (most packets could not be decoded).
constexpr int kExitFinishedWithErrors = 3;

int cmdLibs(const Args& args);
int cmdProbe(const Args& args);
int cmdProfiles(const Args& args);
int cmdConvert(const Args& args);
int cmdTranscode(const Args& args);
int cmdPlay(const Args& args);

}  // namespace qv::cli
