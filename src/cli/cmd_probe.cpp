#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "platform/paths.h"

namespace qv::cli {

namespace {
// The prober's texts end their lines with CR LF for the window; a terminal and scripts get plain
// lines.
void writeLines(std::FILE* f, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  std::fwrite(out.data(), 1, out.size(), f);
}
}  // namespace

// quorvia-cli probe FILE: the file information text on stdout, or the reason on stderr.
int cmdProbe(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: quorvia-cli probe FILE\n");
    return 2;
  }
  TFFmpegLoader& loader = FFLoader();
  loader.SetLibraryPath(ProgramPaths().LibraryDir());
  if (!loader.LoadSet(EngineLibraries)) {
    std::fprintf(stderr, "%s\n", loader.LastError().c_str());
    return 1;
  }
  TAVProbe probe;
  try {
    if (!probe.Open(args[0])) {
      writeLines(stderr, probe.LastError() + "\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  writeLines(stdout, probe.FileInfoText());
  return 0;
}

}  // namespace qv::cli
