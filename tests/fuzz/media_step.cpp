#include "media_step.h"

#include <exception>

#include "engine/job.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/prober.h"

namespace qv::fuzz {

bool MediaStepInit() {
  static const bool ok = [] {
    LoggerInstance().SetOnLog(nullptr);
    LoggerInstance().SetLogLevel(llQuiet);
    return FFLoader().LoadSet(EngineLibraries);
  }();
  return ok;
}

MediaStepResult MediaStep(const std::string& path, const std::string& outDir) {
  MediaStepResult result;
  {
    TAVProbe probe;
    if (probe.Open(path)) {
      result.probed = true;
      (void)probe.FileInfoText();
      TFileStreamInfo file;
      probe.GetFileStreamInfo(file);
      TVideoStreamInfo video;
      for (int i = -1; i < probe.StreamCount(); ++i) probe.GetVideoStreamInfo(i, video);
    }
  }
  // The conversion: pictures scaled down to keep each run cheap, the sound re-encoded; no time
  // limit, so that a source whose times run away shows up as a slow unit.
  TCustomFFmpeg job;
  job.Reset();
  try {
    if (!job.OpenInput(path)) {
      result.error = job.ErrorText();
      return result;
    }
    TOutputOptions o;
    o.FileFormat = "nut";
    o.VideoCodec = "mpeg4";
    o.FrameSize = "64x48";
    o.AudioCodec = "pcm_s16le";
    job.ApplyOutputOptions(o);
    if (job.OpenOutput(outDir + "/out.nut", false) < 0) {
      result.error = job.ErrorText();
      job.Cleanup();
      return result;
    }
    job.SetupRun();
    job.Transcode();
    result.converted = job.Control.Finished.load();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  try {
    job.Cleanup();
  } catch (const std::exception&) {
  }
  return result;
}

}  // namespace qv::fuzz
