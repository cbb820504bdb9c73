#include <cstdio>

#include "cli/commands.h"
#include "media/ffloader.h"
#include "platform/fileversion.h"
#include "platform/paths.h"

namespace qv::cli {

namespace {

// Loads the engine's and the player's library sets and lists the file bound for each library
// (or the loader's reason). False when a set could not be loaded.
bool listLibraries() {
  TFFmpegLoader& loader = FFLoader();
  loader.SetLibraryPath(ProgramPaths().LibraryDir());
  bool all = true;
  const struct {
    const char* name;
    TLibraryKinds kinds;
  } sets[] = {{"engine", EngineLibraries}, {"player", PlayerLibraries}};
  for (const auto& set : sets) {
    if (!loader.LoadSet(set.kinds)) {
      std::printf("%s libraries: %s\n", set.name, loader.LastError().c_str());
      all = false;
      continue;
    }
    std::printf("%s libraries:\n", set.name);
    for (int i = 0; i < kLibraryKindCount; ++i) {
      auto kind = static_cast<TLibraryKind>(i);
      if (set.kinds.contains(kind))
        std::printf("  %-22s %s\n", loader.LibraryFileName(kind).c_str(),
                    loader.LoadedFilePath(kind).c_str());
    }
  }
  return all;
}

}  // namespace

int cmdLibs(const Args& args) {
  if (!args.empty()) return UsageError("libs");
  return listLibraries() ? 0 : 1;
}

int PrintVersion() {
  std::printf("quorvia-cli %s\n", VersionText(BuildVersion()).c_str());
  listLibraries();
  return 0;
}

}  // namespace qv::cli
