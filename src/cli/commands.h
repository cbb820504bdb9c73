// quorvia-cli sub-commands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::cli {

using Args = std::vector<std::string>;

// Sets up what every command needs: locale, main-thread dispatcher, log lines on stderr, and
// SIGPIPE ignored (a closed stdout fails the writes, which are then given up; it never ends a
// conversion).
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
// Exit status of a command stopped by a signal: 128 + the first stop signal's number (130
// SIGINT, 143 SIGTERM, 129 SIGHUP).
int StoppedExitStatus();
// Exit status of a usage error.
constexpr int kExitUsage = 2;

// The help text of a command (null for none of that name), printed to `to`; the program's own
// without a command. UsageError prints it on stderr and returns kExitUsage.
const char* CommandUsage(const char* command);
void PrintUsage(std::FILE* to, const char* command);
int UsageError(const char* command);
// quorvia-cli --version: the version and the media libraries loaded, on stdout.
int PrintVersion();
// Every job finished, but one or more finished with errors (most packets could not be decoded).
constexpr int kExitFinishedWithErrors = 3;

int cmdLibs(const Args& args);
int cmdProbe(const Args& args);
int cmdProfiles(const Args& args);
int cmdConvert(const Args& args);
int cmdTranscode(const Args& args);
int cmdPlay(const Args& args);

}  // namespace qv::cli
