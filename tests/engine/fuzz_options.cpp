// Fuzz target: option lines, preset text and hook ranges, as task preparation or a user could
// write them. Every input must end in success or an FFmpegException, never in a crash.
//
// The first byte chooses what the rest is: option lines for each pass, a preset text, or hook
// ranges. Runs with the engine's libraries loaded from the system.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/job.h"
#include "media/ffloader.h"
#include "media/fflogger.h"

namespace {
bool loaded() {
  static bool ok = [] {
    qv::LoggerInstance().SetOnLog(nullptr);  // nothing delivered
    return qv::FFLoader().LoadSet(qv::EngineLibraries);
  }();
  return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!loaded() || size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Frame hooks load shared libraries named in the text: not something to fuzz with.
  if (text.find("vhook") != std::string::npos) return 0;
  qv::TCustomFFmpeg job;
  job.Reset();
  try {
    switch (data[0] % 4) {
      case 0:
        job.ApplyOptionsText(text, qv::opGeneral);
        job.ApplyOptionsText(text, qv::opPreset);
        job.ApplyOptionsText(text, qv::opStream);
        break;
      case 1:
        job.SetOption("vcodec", "libx264");
        job.LoadPresetText("fuzz", text);
        break;
      case 2:
        qv::ParseHookRanges(text);
        break;
      default: {
        // name and value split at the first NUL, straight into the table.
        size_t nul = text.find('\0');
        std::string name = text.substr(0, nul);
        std::string value = nul == std::string::npos ? "" : text.substr(nul + 1);
        job.SetOption(name, value);
        break;
      }
    }
  } catch (const qv::FFmpegException&) {
  }
  return 0;
}
