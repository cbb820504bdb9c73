/*
 * Builds each damaged kind by first writing a healthy clip into dir with the fixture generator,
 * then damaging it: patching a field into a copy, corrupting packets or truncating while the clip
 * is written, or overwriting bytes. The kinds come back in the order they are built, and each
 * listed path lies in dir. The healthy sources that feed the patched copies are written to dir but
 * not listed.
 */
#include "damaged_kinds.h"

#include <stdexcept>

#include "damage.h"
#include "fixturegen.h"
#include "testsupport.h"

namespace qv::fuzz {

std::vector<DamagedKind> DamagedKinds(const std::string& dir) {
  using test::FixtureRecipe;
  std::vector<DamagedKind> kinds;
  // Halves only the generator's 320x240 size; for example, 320x240 becomes 160x120, while 600x450
  // stays as it is. The clip is written as dir/name plus the recipe's own extension, and its path
  // is returned.
  auto clip = [&](FixtureRecipe r, const std::string& name) {
    r.width = r.width == 320 ? 160 : r.width;
    r.height = r.height == 240 ? 120 : r.height;
    const std::string path = dir + "/" + name + "." + test::FixtureExtension(r);
    test::WriteFixture(r, path);
    return path;
  };
  const std::string wmv = clip({.container = "wmv", .duration = 1}, "clip");
  // The entry is listed before patching so that kinds.back().path can name the patch target; the
  // one-second clip is the source of both wmv copies.
  kinds.push_back({"wmv-25-days", dir + "/wmv-25-days.wmv"});
  test::PatchAsfVideoTime(wmv, kinds.back().path, 10, 2147483648u);
  kinds.push_back({"wmv-2097-s", dir + "/wmv-2097-s.wmv"});
  test::PatchAsfVideoTime(wmv, kinds.back().path, 10, 2097152u);

  const std::string mpg = clip(
      {.container = "mpg", .audioCodec = "none", .duration = 0.2, .width = 600, .height = 450},
      "clip-600x450");
  kinds.push_back({"mpeg2-4095x4095", dir + "/mpeg2-4095x4095.mpg"});
  test::PatchMpegVideoSize(mpg, kinds.back().path, 4095, 4095);

  kinds.push_back({"mp3-mostly-damaged",
                   clip({.container = "mp3", .videoCodec = "none", .duration = 2,
                         .corruptPackets = 70},
                        "mp3-mostly-damaged")});
  kinds.push_back({"ts-truncated",
                   clip({.container = "ts", .duration = 1, .truncateAt = 0.5}, "ts-truncated")});

  const std::string png = clip({.container = "png"}, "still");
  std::string bytes = test::ReadFile(png).value_or("");
  if (bytes.size() < 100) throw std::runtime_error("no picture to damage");
  // Keeps the first 60 bytes and overwrites every later byte with i*7 cut to a char; for example,
  // i = 60 gives 420, stored as byte 164.
  for (size_t i = 60; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  kinds.push_back({"png-damaged", dir + "/png-damaged.png"});
  if (!test::WriteFile(kinds.back().path, bytes)) throw std::runtime_error("cannot write");
  return kinds;
}

}  // namespace qv::fuzz
