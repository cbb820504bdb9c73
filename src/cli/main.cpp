// quorvia-cli: the converter's code paths without the window.
//
//   quorvia-cli --help | --version | COMMAND [--help] [ARGS]
//
// Help goes to stdout with exit 0; a usage error puts the usage on stderr with exit 2.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "platform/heaptuning.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const qv::cli::Args&);
};

const Command kCommands[] = {
    {"libs", qv::cli::cmdLibs},         {"probe", qv::cli::cmdProbe},
    {"profiles", qv::cli::cmdProfiles}, {"convert", qv::cli::cmdConvert},
    {"transcode", qv::cli::cmdTranscode}, {"play", qv::cli::cmdPlay},
};

// "--help" among a command's arguments (before a "--" that ends its options).
bool asksForHelp(char** first, char** last) {
  for (char** a = first; a != last; ++a) {
    if (std::strcmp(*a, "--") == 0) return false;
    if (std::strcmp(*a, "--help") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qv::TuneHeapForMediaFiles();
  if (argc < 2) return qv::cli::UsageError(nullptr);
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    const char* command = argc > 2 && first == "help" ? argv[2] : nullptr;
    if (command && !qv::cli::CommandUsage(command)) return qv::cli::UsageError(nullptr);
    qv::cli::PrintUsage(stdout, command);
    return 0;
  }
  if (first == "--version") {
    qv::cli::InitCommon();
    return qv::cli::PrintVersion();
  }
  for (const Command& c : kCommands) {
    if (first != c.name) continue;
    if (asksForHelp(argv + 2, argv + argc)) {
      qv::cli::PrintUsage(stdout, c.name);
      return 0;
    }
    qv::cli::InitCommon();
    return c.run(qv::cli::Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "quorvia-cli: no command \"%s\"\n", argv[1]);
  return qv::cli::UsageError(nullptr);
}
