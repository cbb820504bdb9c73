#include <gtest/gtest.h>

#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

TEST(FixtureSmoke, Mp4) {
  const std::string& path = Fixture({});
  ProbeInfo info = FFprobe(path);
  ASSERT_TRUE(info.ok) << Dump(info);
  EXPECT_EQ(info.CodecName(info.FindStream("video")), "h264");
}

}  // namespace
}  // namespace qv::test
