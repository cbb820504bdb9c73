// quorvia-cli sub-commands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

using Args = std::vector<std::string>;

// Sets up what every command needs: locale, main-thread dispatcher, log lines on stderr.
void InitCommon();

int cmdLibs(const Args& args);
int cmdProbe(const Args& args);
int cmdProfiles(const Args& args);
int cmdConvert(const Args& args);
int cmdTranscode(const Args& args);
int cmdPlay(const Args& args);

}  // namespace qv::cli
