// The transcoding loop on generated media: conversions into the usual targets, the sync
// decisions, frame limits, hooks, stop requests, joined inputs and damaged inputs.
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "engine_fixture.h"
#include "fixturegen.h"
#include "media/ffapi.h"
#include "media/rgbbitmap.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureSpec Clip(const std::string& container, const std::string& video, const std::string& audio,
                 double duration = 1.0) {
  FixtureSpec s;
  s.container = container;
  s.videoCodec = video;
  s.audioCodec = audio;
  s.width = 160;
  s.height = 120;
  s.duration = duration;
  return s;
}

class LoopTest : public EngineTest {
 protected:
  // Opens the inputs, applies the options, sets the output up and runs the loop. Returns the
  // loop's error text ("" on success).
  std::string Run(const std::vector<std::string>& inputs, const TOutputOptions& o,
                  const std::string& out, bool join = false) {
    for (const std::string& in : inputs)
      if (!job.OpenInput(in)) return "OpenInput: " + job.ErrorText();
    std::string e = ErrorOf([&] { job.ApplyOutputOptions(o); });
    if (!e.empty()) return e;
    if (job.OpenOutput(out, join) < 0) return "OpenOutput: " + job.ErrorText();
    return ErrorOf([&] {
      job.SetupRun();
      job.Transcode();
    });
  }
  std::string Run(const std::string& input, const TOutputOptions& o, const std::string& out) {
    return Run(std::vector<std::string>{input}, o, out);
  }
};

// ---------------------------------------------------------------------------------------------
// Conversions into the usual targets, checked with ffprobe.

TEST_F(LoopTest, ConvertsIntoTheUsualTargets) {
  struct Case {
    std::string name;
    FixtureSpec source;
    std::string options;  // extra option lines
    std::string vcodec, acodec;
    int width, height, rate, channels;
    std::string wantVideo, wantAudio;  // "" = no such stream
  };
  const Case cases[] = {
      {"h264.mp4", Clip("mp4", "mpeg4", "aac"), "", "libx264", "aac", 128, 96, 44100, 2, "h264",
       "aac"},
      {"mpeg4.avi", Clip("mkv", "libx264", "libvorbis"), "", "mpeg4", "libmp3lame", 160, 120, 22050,
       1, "mpeg4", "mp3"},
      {"sorenson.flv", Clip("mp4", "libx264", "aac"), "", "flv", "libmp3lame", 160, 120, 22050, 2,
       "flv1", "mp3"},
      {"windows.wmv", Clip("mp4", "libx264", "aac"), "", "wmv2", "wmav2", 160, 120, 44100, 2,
       "wmv2", "wmav2"},
      {"theora.ogv", Clip("mp4", "mpeg4", "aac"), "", "libtheora", "libvorbis", 160, 120, 44100, 2,
       "theora", "vorbis"},
      {"sound.mp3", Clip("mp4", "libx264", "aac"), "vn=1", "", "libmp3lame", 0, 0, 44100, 2, "",
       "mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = c.vcodec;
    o.AudioCodec = c.acodec;
    if (c.width) o.FrameSize = std::to_string(c.width) + "x" + std::to_string(c.height);
    o.AudioSampleRate = c.rate;
    o.AudioChannels = c.channels;
    o.ExtOptions = c.options;
    const std::string out = TempPath("targets/" + c.name);
    ASSERT_EQ(Run(Fixture(c.source), o, out), "");
    EXPECT_TRUE(job.Control.Finished);
    job.Cleanup();
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    int v = p.FindStream("video"), a = p.FindStream("audio");
    if (c.wantVideo.empty()) {
      EXPECT_EQ(v, -1) << Dump(p);
    } else {
      ASSERT_GE(v, 0) << Dump(p);
      EXPECT_EQ(p.CodecName(v), c.wantVideo);
      EXPECT_EQ(p.Width(v), c.width);
      EXPECT_EQ(p.Height(v), c.height);
      EXPECT_EQ(p.Frames(v), 25);
    }
    ASSERT_GE(a, 0) << Dump(p);
    EXPECT_EQ(p.CodecName(a), c.wantAudio);
    EXPECT_EQ(p.SampleRate(a), c.rate);
    EXPECT_EQ(p.Channels(a), c.channels);
    EXPECT_NEAR(p.Duration(), 1.0, 0.12) << Dump(p);
  }
}

}  // namespace
}  // namespace qv::test
