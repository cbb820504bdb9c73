// The media fuzz harness's step (media_step.h) over the damaged kinds found so far: each is probed
// and converted (or refused with a reason) and ends in seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "damaged_kinds.h"
#include "media_step.h"
#include "testsupport.h"

namespace qv::fuzz {
namespace {

TEST(FuzzRegression, DamagedKindsEndInSeconds) {
  ASSERT_TRUE(MediaStepInit());
  std::string dir = test::MakeTempSubdir("damaged");
  dir.pop_back();
  for (const DamagedKind& k : DamagedKinds(dir)) {
    SCOPED_TRACE(k.name);
    const auto start = std::chrono::steady_clock::now();
    MediaStepResult r = MediaStep(k.path, dir);
    // Generous: the runaways these kinds once caused took hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(r.converted || !r.error.empty());
  }
}

}  // namespace
}  // namespace qv::fuzz
