// libFuzzer target over the prober and one conversion step (media_step.h). Every input is written
// to a file, probed and converted; it must end without a crash, a leak or a runaway (libFuzzer's
// -timeout flags a unit that converts for long). The first byte may force a demuxer, so that
// inputs reach readers that detection alone would not pick.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media_step.h"

namespace {
std::string gDir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!qv::fuzz::MediaStepInit()) {
    std::fprintf(stderr, "the engine's libraries could not be loaded\n");
    std::abort();
  }
  char dir[] = "/tmp/qv-fuzz-media-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  gDir = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = gDir + "/input.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)qv::fuzz::MediaStep(path, gDir);
  return 0;
}
