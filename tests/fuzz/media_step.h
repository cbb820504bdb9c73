// One step of the media fuzz harness: an input file is probed as the window probes a file the
// user adds, then converted once with a small video and an audio encoder. Shared by the libFuzzer
// target (fuzz_media) and the regression test of the normal suite, which runs the damaged kinds
// found so far through the very same step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::fuzz {

// Loads the engine's libraries and quiets the log; false when they cannot be loaded.
bool MediaStepInit();

struct MediaStepResult {
  bool probed = false;     // the prober opened the file
  bool converted = false;  // the conversion finished
  std::string error;       // the engine's reason when it did not
};

// Probes and converts the file at path into outDir (a folder that exists). Never throws.
MediaStepResult MediaStep(const std::string& path, const std::string& outDir);

}  // namespace qv::fuzz
