// The transcoding loop on generated media: conversions into the usual targets, the sync
// decisions, frame limits, hooks, stop requests, joined inputs and damaged inputs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <chrono>

#include "engine_fixture.h"
#include "fixturegen.h"
#include "media/ffapi.h"
#include "media/rgbbitmap.h"
#include "media/util.h"
#include "syncmark.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureRecipe Clip(const std::string& container, const std::string& video, const std::string& audio,
                 double duration = 1.0) {
  FixtureRecipe s;
  s.container = container;
  s.videoCodec = video;
  s.audioCodec = audio;
  s.width = 160;
  s.height = 120;
  s.duration = duration;
  return s;
}

// The luma planes of every picture of a file, decoded by ffmpeg as an independent reader.
std::vector<std::string> LumaFrames(const std::string& path, int width, int height) {
  CommandResult run = RunCommand(
      {"ffmpeg", "-v", "error", "-i", "file:" + path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> frames;
  if (!run.ok()) return frames;
  size_t size = size_t(width) * size_t(height);
  for (size_t at = 0; at + size <= run.out.size(); at += size)
    frames.push_back(run.out.substr(at, size));
  return frames;
}

int Counter(const std::string& luma, int width, int height, bool inverted = false) {
  std::string l = luma;
  if (inverted)
    for (char& c : l) c = char(255 - uint8_t(c));
  return ReadFrameCounter(reinterpret_cast<const uint8_t*>(l.data()), width, width, height);
}

// The component's side of a run, with the handlers a test needs.
struct Events : TJobEvents {
  std::function<void(int64_t, THookAction&)> beforeHook;
  std::function<void(TBitmap&, int32_t, int64_t, bool&, bool&)> customHook;
  std::function<void(const TProgressValues&)> progress;
  void DispatchBeforeHook(TCustomFFmpeg&, int64_t pts, THookAction& a) override {
    if (beforeHook) beforeHook(pts, a);
  }
  void DispatchCustomHook(TCustomFFmpeg&, TBitmap& b, int32_t n, int64_t pts, bool& update,
                          bool& stop) override {
    if (customHook) customHook(b, n, pts, update, stop);
  }
  void DispatchPreviewBitmap(TCustomFFmpeg&, const TBitmap&, int32_t, int64_t) override {}
  void DispatchProgress(TCustomFFmpeg&, const TProgressValues& v) override {
    if (progress) progress(v);
  }
  void DispatchTerminate(TCustomFFmpeg&) override {}
};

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
    FixtureRecipe source;
    std::function<void(TOutputOptions&)> options;
    std::string wantVideo, wantAudio;  // "" = no such stream
    int width, height, rate, channels;
    int frames;  // video frames expected
  };
  auto codecs = [](const char* v, const char* a, const char* size, int rate, int channels) {
    return [=](TOutputOptions& o) {
      o.VideoCodec = v;
      o.AudioCodec = a;
      o.FrameSize = size;
      o.AudioSampleRate = rate;
      o.AudioChannels = channels;
    };
  };
  FixtureRecipe silent = Clip("mp4", "mpeg4", "none");
  FixtureRecipe sound = Clip("wav", "none", "pcm_s16le");
  const Case cases[] = {
      {"h264.mp4", Clip("mp4", "mpeg4", "aac"), codecs("libx264", "aac", "128x96", 44100, 2),
       "h264", "aac", 128, 96, 44100, 2, 25},
      {"mpeg4.avi", Clip("mkv", "libx264", "libvorbis"),
       codecs("mpeg4", "libmp3lame", "", 22050, 1), "mpeg4", "mp3", 160, 120, 22050, 1, 25},
      {"sorenson.flv", Clip("mp4", "libx264", "aac"), codecs("flv", "libmp3lame", "", 22050, 2),
       "flv1", "mp3", 160, 120, 22050, 2, 25},
      {"windows.wmv", Clip("mp4", "libx264", "aac"), codecs("wmv2", "wmav2", "", 44100, 2), "wmv2",
       "wmav2", 160, 120, 44100, 2, 25},
      {"theora.ogv", Clip("mp4", "mpeg4", "aac"), codecs("libtheora", "libvorbis", "", 48000, 2),
       "theora", "vorbis", 160, 120, 48000, 2, 25},
      {"dvd.vob",
       [] {
         FixtureRecipe s = Clip("mp4", "libx264", "aac");
         s.width = 320;
         s.height = 240;
         return s;
       }(),
       [](TOutputOptions& o) {
         o.TargetType = 3;
         o.TargetNorm = 1;
       },
       "mpeg2video", "ac3", 720, 576, 48000, 2, 25},
      // Padding: a 160x120 picture in a 160x160 frame with 20 rows above and below.
      {"padded.mp4", silent,
       [](TOutputOptions& o) {
         o.VideoCodec = "mpeg4";
         o.PadTop = o.PadBottom = 20;
       },
       "mpeg4", "", 160, 160, 0, 0, 25},
      {"sound.mp3", sound, codecs("", "libmp3lame", "", 44100, 2), "", "mp3", 0, 0, 44100, 2, 0},
      {"copied.mkv", Clip("mp4", "libx264", "aac"), codecs("copy", "copy", "", -1, -1), "h264",
       "aac", 160, 120, 44100, 2, 25},
      // The JPEG encoder refuses the source's limited-range format; it gets the full-range one.
      {"jpeg.avi", Clip("mp4", "libx264", "aac"), codecs("mjpeg", "pcm_s16le", "", 22050, 1),
       "mjpeg", "pcm_s16le", 160, 120, 22050, 1, 25},
      // Audio containers whose picture codec only carries cover art get no video stream.
      {"from-video.mp3", Clip("mp4", "libx264", "aac"), codecs("", "libmp3lame", "", 44100, 2), "",
       "mp3", 0, 0, 44100, 2, 0},
      {"from-video.flac", Clip("mp4", "libx264", "aac"), codecs("", "flac", "", 44100, 2), "",
       "flac", 0, 0, 44100, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    c.options(o);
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
      EXPECT_EQ(p.Frames(v), c.frames);
    }
    if (c.wantAudio.empty()) {
      EXPECT_EQ(a, -1) << Dump(p);
    } else {
      ASSERT_GE(a, 0) << Dump(p);
      EXPECT_EQ(p.CodecName(a), c.wantAudio);
      EXPECT_EQ(p.SampleRate(a), c.rate);
      EXPECT_EQ(p.Channels(a), c.channels);
    }
    // The source's second: video within a frame, audio within the encoder's delay and padding.
    if (v >= 0 && p.StreamDuration(v) > 0) {
      EXPECT_NEAR(p.StreamDuration(v), 1.0, 0.04);
    }
    EXPECT_NEAR(p.Duration(), 1.0, 0.1) << Dump(p);
  }
}

TEST_F(LoopTest, PaddingBandsHaveThePadColourAndThePictureIsBetween) {
  TOutputOptions o;
  o.VideoCodec = "ffv1";
  o.DisableAudio = true;
  o.PadTop = o.PadBottom = 20;
  o.PadLeft = o.PadRight = 16;
  o.PadColor = 0xFFFFFF;  // white
  const std::string out = TempPath("padded.mkv");
  ASSERT_EQ(Run(Fixture(Clip("mp4", "libx264", "none", 0.2)), o, out), "");
  job.Cleanup();
  auto frames = LumaFrames(out, 192, 160);
  ASSERT_EQ(frames.size(), 5u);
  const std::string& f = frames[2];
  auto at = [&](int x, int y) { return int(uint8_t(f[size_t(y) * 192 + size_t(x)])); };
  EXPECT_GE(at(5, 5), 250);      // top band
  EXPECT_GE(at(100, 155), 250);  // bottom band
  EXPECT_GE(at(3, 80), 250);     // left band
  // The picture itself starts at (16, 20): its frame counter reads back from there.
  std::string inner;
  for (int y = 20; y < 140; ++y) inner += f.substr(size_t(y) * 192 + 16, 160);
  EXPECT_EQ(Counter(inner, 160, 120), 2);
}

TEST_F(LoopTest, FiltersDeinterlacingAndCropping) {
  auto mirrored = [](std::string luma) {
    for (size_t y = 0; y < 120; ++y)
      std::reverse(luma.begin() + y * 160, luma.begin() + y * 160 + 160);
    return luma;
  };
  struct Case {
    const char* name;
    std::string options;
    int width, height;
    std::function<int(const std::string&)> counter;  // reads frame 3's counter back, -1: skip
  } cases[] = {
      {"hflip", "vfilters=hflip", 160, 120,
       [&](const std::string& l) { return Counter(mirrored(l), 160, 120); }},
      {"deinterlaced", "deinterlace=1", 160, 120,
       [](const std::string& l) { return Counter(l, 160, 120); }},
      {"cropped", "croptop=20\ncropbottom=20\ncropleft=40", 120, 80, nullptr},
      // Only the right and bottom edges: the picture keeps its top left corner.
      {"cropped right", "cropbottom=20\ncropright=40", 120, 100, nullptr},
      {"filtered and padded", "vfilters=hflip\npadtop=16\npadbottom=16", 160, 152, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = "ffv1";
    o.DisableAudio = true;
    o.ExtOptions = c.options;
    const std::string out = TempPath(std::string("filters-") + c.name + ".mkv");
    ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none", 0.4)), o, out), "");
    job.Cleanup();
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.Width(0), c.width);
    EXPECT_EQ(p.Height(0), c.height);
    EXPECT_EQ(p.Frames(0), 10);
    if (c.counter) {
      auto frames = LumaFrames(out, c.width, c.height);
      ASSERT_EQ(frames.size(), 10u);
      EXPECT_EQ(c.counter(frames[3]), 3);
    }
    if (c.width == 120 && c.height == 100) {
      std::string source = LumaFrames(Fixture(Clip("mp4", "mpeg4", "none", 0.4)), 160, 120)[3];
      std::string kept;
      for (size_t y = 0; y < 100; ++y) kept += source.substr(y * 160, 120);
      EXPECT_TRUE(LumaFrames(out, 120, 100)[3] == kept);
    }
  }
}

TEST_F(LoopTest, SubtitlesAreEncodedOrCopied) {
  FixtureRecipe s = Clip("mkv", "mpeg4", "libvorbis", 3.0);
  s.subtitleCodec = "subrip";
  for (const char* codec : {"ass", "copy"}) {
    SCOPED_TRACE(codec);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = "mpeg4";
    o.SubtitleCodec = codec;
    const std::string out = TempPath(std::string("subtitles-") + codec + ".mkv");
    ASSERT_EQ(Run(Fixture(s), o, out), "");
    job.Cleanup();
    auto packets = FFprobePackets(out, "s:0");
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(packets[i].pts, double(i), 0.01) << i;
    ProbeInfo p = FFprobe(out);
    EXPECT_EQ(p.CodecName(p.FindStream("subtitle")),
              std::string(codec) == "copy" ? "subrip" : "ass");
  }
}

// ---------------------------------------------------------------------------------------------
// The frame-count decision of the sync methods

TEST_F(LoopTest, GapInAConstantRateOutputIsFilledWithDuplicates) {
  FixtureRecipe s = Clip("mp4", "mpeg4", "none", 1.4);
  s.gapStart = 0.4;
  s.gapEnd = 0.9;  // frames 10..22 are missing
  job.Reset();
  job.SetVerbose(3);
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  const std::string out = TempPath("gap.avi");
  ASSERT_EQ(Run(Fixture(s), o, out), "");
  job.Cleanup();
  EXPECT_TRUE(Logged(llVerbose, "*** 12 dup!"));
  EXPECT_FALSE(Logged(llVerbose, "*** drop!"));
  // The picture that ends the gap fills it: 13 copies from slot 10 on, and the pictures after
  // it keep their places within the tolerance of 1.1 frames.
  auto frames = LumaFrames(out, 160, 120);
  ASSERT_EQ(frames.size(), 34u);
  EXPECT_EQ(Counter(frames[9], 160, 120), 9);
  for (int i = 10; i <= 22; ++i) EXPECT_EQ(Counter(frames[size_t(i)], 160, 120), 23) << i;
  EXPECT_EQ(Counter(frames[23], 160, 120), 24);
  EXPECT_EQ(Counter(frames[33], 160, 120), 34);
}

TEST_F(LoopTest, FramesAheadOfTheOutputClockAreDropped) {
  job.SetVerbose(3);
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.FrameRate = "10";
  const std::string out = TempPath("drop.avi");
  ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none")), o, out), "");
  job.Cleanup();
  EXPECT_TRUE(Logged(llVerbose, "*** drop!"));
  // Ten frames a second from 25: the clock lags by up to 1.1 frames before a picture goes.
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  auto lines = LinesAt(llVerbose);
  int64_t drops = std::count(lines.begin(), lines.end(), std::string("*** drop!"));
  EXPECT_GE(drops, 13);
  EXPECT_EQ(p.Frames(0) + drops, 25) << Dump(p);
}

TEST_F(LoopTest, VframesEndsTheRunWhileAudioGoesOn) {
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.AudioCodec = "aac";
  o.ExtOptions = "vframes=10";
  const std::string out = TempPath("vframes.mp4");
  ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "aac", 2.0)), o, out), "");
  EXPECT_TRUE(job.Control.Finished);
  job.Cleanup();
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Frames(p.FindStream("video")), 10);
  double audio = p.StreamDuration(p.FindStream("audio"));
  EXPECT_GT(audio, 0.3);
  EXPECT_LT(audio, 0.6);
}

// "aframes" N gives N audio frames, not N plus what the encoder still holds at the end.
TEST_F(LoopTest, AframesWritesThatManyFrames) {
  for (const char* target : {"aframes.m4a", "aframes.mp3"}) {
    SCOPED_TRACE(target);
    job.Reset();
    TOutputOptions o;
    o.AudioCodec = std::string(target).ends_with("m4a") ? "aac" : "libmp3lame";
    o.ExtOptions = "aframes=20";
    const std::string out = TempPath(target);
    ASSERT_EQ(Run(Fixture(Clip("wav", "none", "pcm_s16le", 1.0)), o, out), "");
    job.Cleanup();
    EXPECT_EQ(FFprobePackets(out, "a:0").size(), 20u);
  }
}

// Without a start time, a copied stream keeps its packets timed before zero (an AAC encoder's
// priming packet).
TEST_F(LoopTest, StreamCopyKeepsPacketsBeforeZero) {
  const std::string& in = Fixture(Clip("m4a", "none", "aac", 1.0));
  std::vector<ProbePacket> source = FFprobePackets(in, "a:0");
  ASSERT_FALSE(source.empty());
  ASSERT_LT(source.front().pts, 0);
  TOutputOptions o;
  o.AudioCodec = "copy";
  const std::string out = TempPath("copied.m4a");
  ASSERT_EQ(Run(in, o, out), "");
  job.Cleanup();
  std::vector<ProbePacket> copied = FFprobePackets(out, "a:0");
  EXPECT_EQ(copied.size(), source.size());
  ASSERT_FALSE(copied.empty());
  EXPECT_DOUBLE_EQ(copied.front().pts, source.front().pts);
}

// The recording time ends every stream there: the pictures a decoder still holds when the loop
// stops (B-frames, frame threads) are not encoded after it, and audio ends with the video.
TEST_F(LoopTest, RecordingTimeEndsEveryStreamAtTheLimit) {
  FixtureRecipe ntsc = Clip("mp4", "libx264", "aac", 2.0);
  ntsc.frameRate = {30000, 1001};
  ntsc.videoOptions = {{"preset", "medium"}, {"bf", "3"}};
  FixtureRecipe pal = Clip("mp4", "libx264", "aac", 3.0);
  struct Case {
    const char* name;
    FixtureRecipe source;
    int durationMs;
    bool copy;
    int frames;
  } cases[] = {
      {"ntsc-bframes", ntsc, 1000, false, 30},
      {"pal", pal, 2000, false, 50},
      {"copy", pal, 1500, true, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = c.copy ? "copy" : "libx264";
    o.AudioCodec = c.copy ? "copy" : "aac";
    o.DurationMs = c.durationMs;
    const std::string out = TempPath(std::string("limit-") + c.name + ".mp4");
    ASSERT_EQ(Run(Fixture(c.source), o, out), "");
    job.Cleanup();
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.Frames(p.FindStream("video")), c.frames) << Dump(p);
    // The audio's last frame is the one that reaches the limit.
    std::vector<ProbePacket> audio = FFprobePackets(out, "a:0");
    ASSERT_FALSE(audio.empty());
    EXPECT_LT(audio.back().pts, c.durationMs / 1000.0);
    EXPECT_GE(audio.back().pts + audio.back().duration, c.durationMs / 1000.0 - 0.001);
  }
}

// A flash and a tone burst at the same moment of the source stay together: exactly where the
// container carries the encoder's priming (an edit list, or times that may start anywhere), and
// within one audio frame in the frame-counting containers, whose pictures must start at zero.
TEST_F(LoopTest, AudioAndVideoStayInSyncThroughTheEncodersPriming) {
  FixtureRecipe mark = Clip("mp4", "libx264", "aac", 2.0);
  mark.toneHz = 1000;
  mark.syncMarkAt = 1.0;
  const SyncMarkTimes source = MeasureSyncMark(Fixture(mark));
  ASSERT_TRUE(source.ok) << source.error;
  ASSERT_NEAR(source.flash, 1.0, 1e-6);
  ASSERT_NEAR(source.burst, 1.0, 0.001);
  struct Case {
    const char* output;
    const char* vcodec;
    const char* acodec;
    double audioFrame;  // 0: carried exactly; else the audio may lag by up to this (s)
  } cases[] = {
      {"sync.mp4", "libx264", "aac", 0},
      {"sync.3gp", "h263", "aac", 0},
      {"sync.mkv", "libx264", "libmp3lame", 0},
      {"sync.ts", "mpeg2video", "ac3", 0},
      {"sync.avi", "mpeg4", "libmp3lame", 1152 / 44100.0},
      {"sync.flv", "flv", "libmp3lame", 1152 / 44100.0},
      {"sync.wmv", "wmv2", "wmav2", 2048 / 44100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = c.vcodec;
    o.AudioCodec = c.acodec;
    if (std::string(c.vcodec) == "h263") o.FrameSize = "176x144";
    const std::string out = TempPath(c.output);
    ASSERT_EQ(Run(Fixture(mark), o, out), "");
    job.Cleanup();
    const SyncMarkTimes t = MeasureSyncMark(out);
    ASSERT_TRUE(t.ok) << t.error;
    const double lag = t.burst - t.flash;
    if (c.audioFrame == 0) {
      EXPECT_NEAR(lag, 0, 0.001) << "flash " << t.flash << " burst " << t.burst;
    } else {
      // The pictures start at zero; the sound lags by the priming, less than a frame (plus the
      // container's millisecond timestamps).
      EXPECT_NEAR(t.firstPicture, 0, 1e-6);
      EXPECT_NEAR(t.flash, 1.0, 1e-6);
      EXPECT_GE(lag, -0.001);
      EXPECT_LT(lag, c.audioFrame + 0.001) << "flash " << t.flash << " burst " << t.burst;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Audio: volume and the sync rule

// Peak of the 16-bit samples of a WAV file.
int WavPeak(const std::string& path) {
  auto data = ReadFile(path);
  size_t at = data ? data->find("data") : std::string::npos;
  if (at == std::string::npos) return -1;
  int peak = 0;
  for (size_t i = at + 8; i + 1 < data->size(); i += 2)
    peak =
        std::max(peak, std::abs(int(int16_t(uint8_t((*data)[i]) | uint8_t((*data)[i + 1]) << 8))));
  return peak;
}

TEST_F(LoopTest, VolumeScalesTheSamples) {
  FixtureRecipe tone = Clip("wav", "none", "pcm_s16le", 0.3);
  const std::string& in = Fixture(tone);
  int source = WavPeak(in);
  ASSERT_GT(source, 1000);
  for (int volume : {128, 512}) {
    SCOPED_TRACE(volume);
    job.Reset();
    TOutputOptions o;
    o.AudioCodec = "pcm_s16le";
    o.AudioVolume = volume;
    const std::string out = TempPath("volume-" + std::to_string(volume) + ".wav");
    ASSERT_EQ(Run(in, o, out), "");
    job.Cleanup();
    EXPECT_EQ(WavPeak(out), std::min(32767, (source * volume + 128) >> 8));
  }
}

// RMS level in dB of each channel of a 32-bit float WAV file (-inf for silence), and its peak.
std::vector<double> FloatWavLevels(const std::string& path, int channels, double& peak) {
  auto data = ReadFile(path);
  size_t at = data ? data->find("data") : std::string::npos;
  std::vector<double> sum(size_t(channels), 0.0);
  peak = 0;
  if (at == std::string::npos) return {};
  size_t count = (data->size() - at - 8) / 4 / size_t(channels);
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < channels; ++c) {
      float v;
      std::memcpy(&v, data->data() + at + 8 + (i * size_t(channels) + size_t(c)) * 4, 4);
      sum[size_t(c)] += double(v) * v;
      peak = std::max(peak, double(std::fabs(v)));
    }
  std::vector<double> db;
  for (double s2 : sum) db.push_back(10 * std::log10(s2 / double(std::max<size_t>(count, 1))));
  return db;
}

// Up- and down-mixes keep the level of a signal that is the same in every channel: one channel
// plays on both sides as loud as it was, and a down-mix never sums past full scale. Float output,
// which the library does not scale by itself.
TEST_F(LoopTest, ChannelMixesKeepTheLevel) {
  struct Case {
    int from, to;
    std::vector<int> silent;  // output channels that stay silent
  } cases[] = {
      {1, 2, {}},
      {2, 1, {}},
      {6, 2, {}},
      {2, 6, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    FixtureRecipe tone = Clip("wav", "none", "pcm_f32le", 0.5);
    tone.channels = c.from;
    double sourcePeak = 0;
    const std::vector<double> source = FloatWavLevels(Fixture(tone), c.from, sourcePeak);
    ASSERT_EQ(source.size(), size_t(c.from));
    job.Reset();
    TOutputOptions o;
    o.AudioCodec = "pcm_f32le";
    o.AudioChannels = c.to;
    const std::string out = TempPath("mix-" + std::to_string(c.from) + "-" + std::to_string(c.to) +
                                     ".wav");
    ASSERT_EQ(Run(Fixture(tone), o, out), "");
    job.Cleanup();
    double peak = 0;
    const std::vector<double> levels = FloatWavLevels(out, c.to, peak);
    ASSERT_EQ(levels.size(), size_t(c.to));
    for (int ch = 0; ch < c.to; ++ch) {
      bool silent = std::count(c.silent.begin(), c.silent.end(), ch) > 0;
      if (silent)
        EXPECT_LT(levels[size_t(ch)], -90) << ch;
      else
        EXPECT_NEAR(levels[size_t(ch)], source[0], 0.1) << ch;
    }
    EXPECT_LE(peak, sourcePeak + 0.01);
  }
}

TEST_F(LoopTest, AudioSyncFillsAGapWithSilence) {
  FixtureRecipe s = Clip("mkv", "none", "libvorbis", 1.4);
  s.gapStart = 0.4;
  s.gapEnd = 0.9;
  job.SetVerbose(3);
  TOutputOptions o;
  o.AudioCodec = "pcm_s16le";
  o.AudioSyncMethod = 1;
  const std::string out = TempPath("async.wav");
  ASSERT_EQ(Run(Fixture(s), o, out), "");
  job.Cleanup();
  // Half a second of silence (22050 samples) where the input jumps.
  bool silence = false;
  for (const std::string& l : LinesAt(llVerbose))
    if (l.rfind("adding ", 0) == 0 && l.find(" audio samples of silence") != std::string::npos)
      silence = silence || std::abs(std::stoi(l.substr(7)) - 22050) < 1200;
  EXPECT_TRUE(silence);
  // The WAV file has no timestamps: only the inserted silence keeps the length.
  ProbeInfo p = FFprobe(out);
  EXPECT_NEAR(p.Duration(), 1.4, 0.05) << Dump(p);
}

// ---------------------------------------------------------------------------------------------
// Preview

TEST_F(LoopTest, PreviewStep) {
  struct Previews : Events {
    std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> calls;
    int width = 0, height = 0;
    void DispatchPreviewBitmap(TCustomFFmpeg&, const TBitmap& b, int32_t n, int64_t) override {
      calls.push_back({n, std::chrono::steady_clock::now()});
      width = b.Width();
      height = b.Height();
    }
  } previews;
  // Pictures come every 5 ms; previews at most every 100 ms.
  previews.customHook = [](TBitmap&, int32_t, int64_t, bool& update, bool&) {
    update = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  job.Control.CustomHook = &previews;
  job.Control.PreviewBitmap = &previews;
  job.Control.Flags = kFlagPreviewBitmap;
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.FrameSize = "96x72";
  o.DisableAudio = true;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none", 2.0)), o, TempPath("preview.avi")), "");
  auto elapsed = std::chrono::steady_clock::now() - started;
  job.Control.PreviewBitmap = nullptr;
  job.Control.CustomHook = nullptr;
  ASSERT_GE(previews.calls.size(), 2u);
  EXPECT_LE(previews.calls.size(), size_t(elapsed / std::chrono::milliseconds(100)) + 1);
  EXPECT_EQ(previews.calls[0].first, 1);
  EXPECT_EQ(previews.width, 96);  // the picture as it is encoded
  EXPECT_EQ(previews.height, 72);
  // The engine counts the 100 ms from its own reading of the clock, taken before the picture is
  // handed over; the hand-over itself may take a little more or less time each time.
  for (size_t i = 1; i < previews.calls.size(); ++i)
    EXPECT_GE(previews.calls[i].second - previews.calls[i - 1].second,
              std::chrono::milliseconds(95));

  // Without a window to show pictures in, the previewer refuses and previewing ends.
  job.Reset();
  job.Control.Flags = kFlagPreview;
  ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none", 0.2)), o, TempPath("preview2.avi")), "");
  EXPECT_EQ(job.Control.Flags.load() & kFlagPreview, 0);
}

// ---------------------------------------------------------------------------------------------
// Hooks

TEST_F(LoopTest, HookRangesApplyTheModuleOnlyBetweenOneAndTwoSeconds) {
  const std::string module = AppDir() + "hooks/libqv_hook_invert.so";
  TOutputOptions o;
  o.VideoCodec = "ffv1";
  o.DisableAudio = true;
  o.ExtOptions = "vhook=" + module;
  job.Control.HookRanges = ParseHookRanges("1000-2000");
  const std::string out = TempPath("ranges.mkv");
  ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none", 2.4)), o, out), "");
  job.Cleanup();
  auto frames = LumaFrames(out, 160, 120);
  ASSERT_EQ(frames.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    bool hooked = i >= 25 && i <= 50;  // 1.00 s .. 2.00 s
    EXPECT_EQ(Counter(frames[size_t(i)], 160, 120, hooked), i) << "frame " << i;
  }
}

TEST_F(LoopTest, CustomHookChangesPicturesAndSurvivesAThrowingHandler) {
  struct Case {
    const char* name;
    bool raise;
  } cases[] = {{"painted", false}, {"throws", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    Events events;
    std::vector<int32_t> numbers;
    events.customHook = [&](TBitmap& b, int32_t n, int64_t, bool&, bool&) {
      numbers.push_back(n);
      if (c.raise) throw std::runtime_error("handler broke");
      for (int y = 0; y < b.Height(); ++y) memset(b.ScanLine(y), 0xFF, size_t(b.Width()) * 3);
    };
    job.Control.CustomHook = &events;
    TOutputOptions o;
    o.VideoCodec = "ffv1";
    o.DisableAudio = true;
    const std::string out = TempPath(std::string("custom-") + c.name + ".mkv");
    ASSERT_EQ(Run(Fixture(Clip("mp4", "mpeg4", "none", 0.2)), o, out), "");
    job.Control.CustomHook = nullptr;
    job.Cleanup();
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Logged(llError, "Error occurs OnCustomHook: handler broke"), c.raise);
    auto frames = LumaFrames(out, 160, 120);
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      if (c.raise) {
        EXPECT_EQ(Counter(frames[size_t(i)], 160, 120), i);  // unchanged
      } else {
        EXPECT_GE(uint8_t(*std::min_element(frames[size_t(i)].begin(), frames[size_t(i)].end())),
                  250);  // white
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stop requests, joined inputs, damaged inputs

TEST_F(LoopTest, StopRequestEndsWithAValidShorterFile) {
  FixtureRecipe s = Clip("mp4", "mpeg4", "aac", 1.4);
  s.gapStart = 0.4;
  s.gapEnd = 0.9;
  Events events;
  // Set while the frame after the gap waits for its twelve duplicates.
  events.customHook = [&](TBitmap&, int32_t, int64_t pts, bool& update, bool&) {
    update = false;
    if (pts >= 900000) job.Control.StopRequested = true;
  };
  job.Control.CustomHook = &events;
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.AudioCodec = "libmp3lame";
  const std::string out = TempPath("stopped.avi");
  ASSERT_EQ(Run(Fixture(s), o, out), "");
  job.Control.CustomHook = nullptr;
  EXPECT_FALSE(job.Control.Finished);
  job.Cleanup();
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Frames(p.FindStream("video")), 11);  // 0..9, then one copy of frame 22
  CommandResult decode = FFmpegDecode(out);
  EXPECT_TRUE(decode.ok()) << decode.err;
  EXPECT_EQ(decode.err, "");
}

TEST_F(LoopTest, JoinedInputsLastTheSumOfTheirDurations) {
  std::vector<std::string> inputs;
  for (double d : {0.4, 0.6, 0.8}) inputs.push_back(Fixture(Clip("mp4", "mpeg4", "aac", d)));
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.AudioCodec = "libmp3lame";
  const std::string out = TempPath("joined.avi");
  ASSERT_EQ(Run(inputs, o, out, true), "");
  EXPECT_TRUE(job.Control.Finished);
  job.Cleanup();
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Frames(p.FindStream("video")), 45);
  EXPECT_NEAR(p.StreamDuration(p.FindStream("audio")), 1.8, 0.1) << Dump(p);
  auto frames = LumaFrames(out, 160, 120);
  ASSERT_EQ(frames.size(), 45u);
  // Each segment starts with its own first picture right after the previous one.
  EXPECT_EQ(Counter(frames[9], 160, 120), 9);
  EXPECT_EQ(Counter(frames[10], 160, 120), 0);
  EXPECT_EQ(Counter(frames[25], 160, 120), 0);
  EXPECT_EQ(Counter(frames[44], 160, 120), 19);
}

TEST_F(LoopTest, JoinedInputsOfAnotherSizeAreScaled) {
  FixtureRecipe large = Clip("mkv", "libx264", "libvorbis", 0.4);
  large.width = 320;
  large.height = 240;
  std::vector<std::string> inputs = {Fixture(Clip("mp4", "mpeg4", "aac", 0.4)), Fixture(large)};
  TOutputOptions o;
  o.VideoCodec = "ffv1";
  o.AudioCodec = "flac";
  const std::string out = TempPath("joined-sizes.mkv");
  ASSERT_EQ(Run(inputs, o, out, true), "");
  job.Cleanup();
  // The output takes the size of the input opened last; the first segment is scaled to it.
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  EXPECT_EQ(p.Width(0), 320);
  EXPECT_EQ(p.Height(0), 240);
  auto frames = LumaFrames(out, 320, 240);
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(Counter(frames[10], 320, 240), 0);
  EXPECT_EQ(Counter(frames[19], 320, 240), 9);
}

TEST_F(LoopTest, DamagedInputs) {
  FixtureRecipe corrupt = Clip("mp4", "mpeg4", "aac", 2.0);
  corrupt.corruptPackets = 5;
  FixtureRecipe truncated = Clip("mp4", "mpeg4", "aac", 2.0);
  truncated.truncateAt = 0.6;
  truncated.muxerOptions["movflags"] = "frag_keyframe+empty_moov";
  struct Case {
    const char* name;
    FixtureRecipe source;
    bool xerror;
    std::string error;
    int minFrames, maxFrames;
  } cases[] = {
      {"corrupt", corrupt, false, "", 50, 50},
      {"corrupt-xerror", corrupt, true, "Error while decoding stream #0.0", 0, 0},
      {"truncated", truncated, false, "", 15, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = "mpeg4";
    o.AudioCodec = "libmp3lame";
    if (c.xerror) o.ExtOptions = "xerror=1";
    const std::string out = TempPath(std::string("damaged-") + c.name + ".avi");
    std::string e = Run(Fixture(c.source), o, out);
    job.Cleanup();
    if (!c.error.empty()) {
      EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
      continue;
    }
    ASSERT_EQ(e, "");
    if (c.source.corruptPackets) {
      EXPECT_FALSE(LinesAt(llError).empty());  // the decoder's complaints
    }
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    int64_t frames = p.Frames(p.FindStream("video"));
    EXPECT_GE(frames, c.minFrames);
    EXPECT_LE(frames, c.maxFrames);
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures that change size in mid-stream

// An MPEG-2 transport stream without audio whose pictures change from widthxheight to
// toWidthxtoHeight at 0.5 s: frames 0..12 have the first size, frames 13..24 the second.
FixtureRecipe Resizing(int width, int height, int toWidth, int toHeight) {
  FixtureRecipe s = Clip("ts", "mpeg2video", "none", 1.0);
  s.width = width;
  s.height = height;
  s.sizeChangeAt = 0.5;
  s.sizeChangeTo = {toWidth, toHeight};
  return s;
}
constexpr int kFramesBefore = 13, kResizingFrames = 25;

double MeanLuma(const std::string& luma) {
  double sum = 0;
  for (char c : luma) sum += uint8_t(c);
  return luma.empty() ? 0 : sum / double(luma.size());
}

TEST_F(LoopTest, SizeChangeKeepsTheOutputSizeAndEncodesEveryFrame) {
  // bars: the colour bars along the bottom of the pattern scale with the picture, so when the crop
  // bands follow the new size, the bars of the output look the same before and after the change.
  struct Case {
    const char* name;
    std::string options;
    int width, height;
    bool bars;
  } cases[] = {
      {"plain", "", 320, 240, false},
      {"resized", "s=200x150", 200, 150, false},
      {"cropped", "croptop=40\ncropleft=80", 240, 200, true},
      {"padded", "padtop=20\npadbottom=20\npadleft=16\npadright=16", 352, 280, false},
      {"filtered", "vfilters=hflip", 320, 240, false},
      {"filtered and resized", "vfilters=hflip\ns=200x150", 200, 150, false},
      {"filtered and padded", "vfilters=null\npadtop=16\npadbottom=16", 320, 272, false},
  };
  const std::string& in = Fixture(Resizing(320, 240, 160, 120));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    const size_t linesBefore = LinesAt(llQuiet).size();
    TOutputOptions o;
    o.VideoCodec = "ffv1";
    o.DisableAudio = true;
    o.ExtOptions = c.options;
    o.PadColor = 0xFFFFFF;  // white
    const std::string out = TempPath(std::string("resizing-") + c.name + ".mkv");
    ASSERT_EQ(Run(in, o, out), "");
    job.Cleanup();

    std::vector<std::string> quiet = LinesAt(llQuiet);
    int changes = 0;
    for (size_t i = linesBefore; i < quiet.size(); ++i)
      if (quiet[i].find("frame size changed to") != std::string::npos) {
        ++changes;
        EXPECT_EQ(quiet[i], "Input Stream #0.0 frame size changed to 160x120, yuv420p");
      }
    EXPECT_EQ(changes, 1);

    EXPECT_EQ(DecodedSizes(out),
              std::vector<std::string>(kResizingFrames, format("%dx%d", c.width, c.height)));
    auto frames = LumaFrames(out, c.width, c.height);
    ASSERT_EQ(frames.size(), size_t(kResizingFrames));
    const int w = c.width;
    auto at = [&](int frame, int x, int y) {
      return int(uint8_t(frames[size_t(frame)][size_t(y) * size_t(w) + size_t(x)]));
    };
    if (c.options.empty()) {
      // Nothing but the scaler between input and output: every frame in order.
      for (int i = 0; i < kResizingFrames; ++i)
        EXPECT_EQ(Counter(frames[size_t(i)], 320, 240), i) << "frame " << i;
    }
    if (c.bars) {
      // Bottom row, the middle of each bar column left after cropping two of the eight.
      for (int bar = 0; bar < 6; ++bar) {
        int x = bar * 40 + 20, y = c.height - 3;
        EXPECT_NEAR(at(kResizingFrames - 2, x, y), at(2, x, y), 16) << "bar " << bar;
      }
    }
    if (c.width == 352) {
      for (int frame : {2, kResizingFrames - 2}) {
        EXPECT_GE(at(frame, 5, 5), 250) << frame;      // top band
        EXPECT_GE(at(frame, 3, 140), 250) << frame;    // left band
        EXPECT_GE(at(frame, 348, 275), 250) << frame;  // bottom right
        std::string inner;
        for (int y = 20; y < 260; ++y)
          inner += frames[size_t(frame)].substr(size_t(y) * 352 + 16, 320);
        EXPECT_EQ(Counter(inner, 320, 240), frame);
      }
    }
  }
}

TEST_F(LoopTest, SizeChangeUnderHooks) {
  // The pictures grow mid-stream, so any buffer sized for the first picture would overflow.
  const std::string& in = Fixture(Resizing(160, 120, 320, 240));
  const std::string module = AppDir() + "hooks/libqv_hook_invert.so";
  TOutputOptions o;
  o.VideoCodec = "ffv1";
  o.DisableAudio = true;

  // Reference: the same conversion without a hook.
  const std::string plainOut = TempPath("grow-plain.mkv");
  ASSERT_EQ(Run(in, o, plainOut), "");
  job.Cleanup();
  auto plain = LumaFrames(plainOut, 160, 120);
  ASSERT_EQ(plain.size(), size_t(kResizingFrames));

  // A frame hook module sees every picture at its decoded size and inverts all of it.
  job.Reset();
  o.ExtOptions = "vhook=" + module;
  const std::string invertedOut = TempPath("grow-inverted.mkv");
  ASSERT_EQ(Run(in, o, invertedOut), "");
  job.Cleanup();
  auto inverted = LumaFrames(invertedOut, 160, 120);
  ASSERT_EQ(inverted.size(), size_t(kResizingFrames));
  for (int i = 0; i < kResizingFrames; ++i)
    EXPECT_NEAR(MeanLuma(inverted[size_t(i)]) + MeanLuma(plain[size_t(i)]), 255, 12)
        << "frame " << i;
  EXPECT_EQ(Counter(inverted[2], 160, 120, true), 2);

  // The custom hook gets a bitmap of each picture's own size and paints all of it.
  job.Reset();
  o.ExtOptions.clear();
  Events events;
  std::vector<std::string> sizes;
  events.customHook = [&](TBitmap& b, int32_t, int64_t, bool&, bool&) {
    sizes.push_back(format("%dx%d", b.Width(), b.Height()));
    for (int y = 0; y < b.Height(); ++y) memset(b.ScanLine(y), 0xFF, size_t(b.Width()) * 3);
  };
  job.Control.CustomHook = &events;
  const std::string paintedOut = TempPath("grow-painted.mkv");
  ASSERT_EQ(Run(in, o, paintedOut), "");
  job.Control.CustomHook = nullptr;
  job.Cleanup();
  std::vector<std::string> expected(kFramesBefore, "160x120");
  expected.resize(kResizingFrames, "320x240");
  EXPECT_EQ(sizes, expected);
  auto painted = LumaFrames(paintedOut, 160, 120);
  ASSERT_EQ(painted.size(), size_t(kResizingFrames));
  for (int i = 0; i < kResizingFrames; ++i)
    EXPECT_GE(uint8_t(*std::min_element(painted[size_t(i)].begin(), painted[size_t(i)].end())), 250)
        << "frame " << i;
}

TEST_F(LoopTest, SizeChangeUnderStreamCopyIsUntouched) {
  const std::string& in = Fixture(Resizing(320, 240, 160, 120));
  TOutputOptions o;
  o.VideoCodec = "copy";
  o.DisableAudio = true;
  const std::string out = TempPath("resizing-copy.ts");
  ASSERT_EQ(Run(in, o, out), "");
  job.Cleanup();
  EXPECT_FALSE(Logged(llQuiet, "frame size changed"));
  std::vector<std::string> expected(kFramesBefore, "320x240");
  expected.resize(kResizingFrames, "160x120");
  EXPECT_EQ(DecodedSizes(out), expected);
}

}  // namespace
}  // namespace qv::test
