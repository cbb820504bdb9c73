#include <cstdio>

#include "cli/commands.h"
#include "media/ffloader.h"
#include "platform/paths.h"

namespace qv::cli {

int cmdLibs(const Args&) {
  TFFmpegLoader& loader = FFLoader();
  loader.SetLibraryPath(ProgramPaths().LibraryDir());
  int status = 0;
  const struct {
    const char* name;
    TLibraryKinds kinds;
  } sets[] = {{"engine", EngineLibraries}, {"player", PlayerLibraries}};
  for (const auto& set : sets) {
    if (!loader.LoadSet(set.kinds)) {
      std::printf("%s libraries: %s\n", set.name, loader.LastError().c_str());
      status = 1;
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
  return status;
}

}  // namespace qv::cli
