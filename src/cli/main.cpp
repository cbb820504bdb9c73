// quorvia-cli: the converter's code paths without the window.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "platform/heaptuning.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const qv::cli::Args&);
  const char* usage;
};

const Command kCommands[] = {
    {"libs", qv::cli::cmdLibs, "libs                      load the media libraries and list them"},
    {"probe", qv::cli::cmdProbe, "probe FILE                describe a media file"},
    {"profiles", qv::cli::cmdProfiles, "profiles [--lang zh|en]   list the profile tree"},
    {"convert", qv::cli::cmdConvert, "convert --profile TEXT FILES...  convert with a profile"},
    {"transcode", qv::cli::cmdTranscode, "transcode [OPTS] -i IN [OPTS] OUT   convert one file"},
    {"play", qv::cli::cmdPlay, "play FILE [--seek S] [--pause-at S --resume-after S] [--volume 0-128] [--mute]"},
};

int usage() {
  std::fprintf(stderr, "usage: quorvia-cli COMMAND [ARGS]\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  %s\n", c.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::TuneHeapForMediaFiles();
  if (argc < 2) return usage();
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      qv::cli::InitCommon();
      return c.run(qv::cli::Args(argv + 2, argv + argc));
    }
  }
  return usage();
}
