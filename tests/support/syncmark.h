// Finds the synchronisation mark of a fixture (FixtureRecipe::syncMarkAt: a white frame and a tone
// burst at the same moment) in a file, by decoding it with the FFmpeg libraries.
#pragma once

#include <string>

namespace qv::test {

struct SyncMarkTimes {
  bool ok = false;
  std::string error;
  // Presentation times in seconds, as a player would show them: the first picture whose mean
  // brightness is a flash, and the first audio sample of the burst. NaN when not found (or when
  // the file has no such stream).
  double flash = 0.0 / 0.0;
  double burst = 0.0 / 0.0;
  // Where each stream's first decoded picture or sample lies.
  double firstPicture = 0.0 / 0.0;
  double firstSample = 0.0 / 0.0;
};

SyncMarkTimes MeasureSyncMark(const std::string& path);

}  // namespace qv::test
