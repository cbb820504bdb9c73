// Fuzz target for the prober: every input is written to a file and opened, described and closed
// as the shell does with a file the user adds. The first byte may force one of a few demuxers, so
// that inputs reach readers that detection alone would not pick.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/prober.h"

namespace {

std::string gPath;

const char* const kForced[] = {"mpegts", "avi", "matroska", "mov", "flv", "asf", "mpeg", "ogg"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!qv::FFLoader().LoadSet(qv::EngineLibraries)) {
    std::fprintf(stderr, "%s\n", qv::FFLoader().LastError().c_str());
    std::abort();
  }
  qv::LoggerInstance().SetLogLevel(qv::llQuiet);
  char dir[] = "/tmp/qv-fuzz-probe-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  gPath = std::string(dir) + "/input.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string format;
  if (size > 0 && data[0] >= 0xF8) format = kForced[data[0] - 0xF8];
  std::FILE* f = std::fopen(gPath.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  qv::TAVProbe probe;
  if (probe.Open(gPath, format)) {
    (void)probe.FileInfoText();
    qv::TFileStreamInfo file;
    probe.GetFileStreamInfo(file);
    qv::TVideoStreamInfo video;
    for (int i = -1; i < probe.StreamCount(); ++i) probe.GetVideoStreamInfo(i, video);
    (void)probe.FileSize();
    (void)probe.MediaFileName();
  }
  return 0;
}
