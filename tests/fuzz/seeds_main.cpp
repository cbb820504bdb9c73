// qv-fuzz-seeds DIR: writes the media fuzz harness's seed corpus into DIR: short clips of the
// usual containers and codecs, and the damaged kinds the regression test runs (damaged_kinds.h).
#include <cstdio>
#include <exception>
#include <string>

#include "damaged_kinds.h"
#include "fixturegen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-fuzz-seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    for (const char* container : {"mp4", "mkv", "avi", "flv", "wmv", "mpg", "ts", "ogg", "webm",
                                  "mp3", "wav", "flac", "png", "gif"}) {
      qv::test::FixtureRecipe r;
      r.container = container;
      r.width = 64;
      r.height = 48;
      r.duration = 0.4;
      qv::test::WriteFixture(r, dir + "/clip." + qv::test::FixtureExtension(r));
    }
    for (const qv::fuzz::DamagedKind& k : qv::fuzz::DamagedKinds(dir))
      std::printf("%s\n", k.path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-fuzz-seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
