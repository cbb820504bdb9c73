// The fixture generator and the test support, checked with ffprobe/ffmpeg as independent readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Uses /proc/self/exe, which is Linux-only, to find the folder of the running test binary, with a
// trailing slash, so that qv-fixture can be run from beside it.
std::string SelfDir() { return fs::read_symlink("/proc/self/exe").parent_path().string() + "/"; }

// ---- containers and codecs -------------------------------------------------------------------

struct MediaCase {
  const char* label;
  FixtureRecipe recipe;
  const char* video;  // expected codec_name, "" = no video stream
  const char* audio;  // expected codec_name, "" = no audio stream
};

// Makes gtest print the case label instead of raw bytes when it reports a failing parameter.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.label; }

class FixtureMedia : public ::testing::TestWithParam<MediaCase> {};

TEST_P(FixtureMedia, ProbesAsAsked) {
  const MediaCase& c = GetParam();
  const FixtureRecipe& recipe = c.recipe;
  const std::string& path = Fixture(recipe);
  ProbeInfo info = FFprobe(path, {.countFrames = true});
  ASSERT_TRUE(info.ok) << Dump(info);

  const int v = info.FindStream("video");
  const int a = info.FindStream("audio");
  // Requires exactly the expected streams: an empty codec string counts as no stream of that kind.
  ASSERT_EQ(info.StreamCount(), (*c.video ? 1 : 0) + (*c.audio ? 1 : 0)) << Dump(info);
  if (*c.video) {
    ASSERT_GE(v, 0) << Dump(info);
    EXPECT_EQ(info.CodecName(v), c.video);
    EXPECT_EQ(info.Width(v), recipe.width);
    EXPECT_EQ(info.Height(v), recipe.height);
    // A one-frame recipe is a still picture: it has no frame rate to check, only a single frame.
    const bool picture = recipe.frames == 1;
    if (!picture) {
      EXPECT_NEAR(info.Rational(v, "r_frame_rate"), recipe.frameRate.value(), 1e-3) << Dump(info);
      // frames 0 means the count comes from the duration; for example, 1 s at 30000/1001 gives
      // llround(29.97) = 30.
      const int64_t frames =
          recipe.frames ? recipe.frames : std::llround(recipe.duration * recipe.frameRate.value());
      EXPECT_EQ(info.Frames(v), frames) << Dump(info);
    } else {
      EXPECT_EQ(info.Frames(v), 1);
    }
  }
  if (*c.audio) {
    ASSERT_GE(a, 0) << Dump(info);
    EXPECT_EQ(info.CodecName(a), c.audio);
    EXPECT_EQ(info.SampleRate(a), recipe.sampleRate);
    EXPECT_EQ(info.Channels(a), recipe.channels);
  }
  if (recipe.frames != 1) {
    // Audio encoders pad their last frame and add priming, ASF adds its preroll: allow 0.1 s.
    EXPECT_NEAR(info.Duration(), recipe.duration, 0.1) << Dump(info);
  }
}

// clang-format off
const MediaCase kMediaCases[] = {
  {"mp4_h264_aac", {.container = "mp4"}, "h264", "aac"},
  {"mov_h264_ntsc", {.container = "mov", .duration = 1, .frameRate = {30000, 1001}}, "h264", "aac"},
  {"mkv_h264_film", {.container = "mkv", .duration = 1, .frameRate = {24000, 1001}}, "h264", "aac"},
  {"avi_mpeg4_mp3", {.container = "avi", .duration = 1, .frameRate = {30, 1}}, "mpeg4", "mp3"},
  {"flv_flv1_mp3", {.container = "flv", .sampleRate = 22050}, "flv1", "mp3"},
  {"wmv_wmv2_wmav2", {.container = "wmv", .width = 176, .height = 144}, "wmv2", "wmav2"},
  {"mpg_mpeg2_mp2", {.container = "mpg", .width = 352, .height = 288, .sampleRate = 48000},
   "mpeg2video", "mp2"},
  {"ts_mpeg2_ntsc", {.container = "ts", .duration = 1, .frameRate = {30000, 1001}},
   "mpeg2video", "mp2"},
  {"ogg_theora_vorbis", {.container = "ogg", .duration = 1}, "theora", "vorbis"},
  {"webm_vp8_vorbis", {.container = "webm", .duration = 1, .sampleRate = 48000}, "vp8", "vorbis"},
  {"avi_mjpeg_pcm", {.container = "avi", .videoCodec = "mjpeg", .audioCodec = "pcm_s16le",
                     .duration = 1}, "mjpeg", "pcm_s16le"},
  {"nut_raw_pcm", {.container = "nut", .duration = 1, .width = 64, .height = 48}, "rawvideo",
   "pcm_s16le"},
  {"mp4_video_only", {.container = "mp4", .audioCodec = "none", .duration = 1}, "h264", ""},
  {"avi_odd_size", {.container = "avi", .audioCodec = "none", .duration = 1, .width = 100,
                    .height = 76}, "mpeg4", ""},
  {"wav_mono_48k", {.container = "wav", .sampleRate = 48000, .channels = 1}, "", "pcm_s16le"},
  {"mp3_22k", {.container = "mp3", .sampleRate = 22050}, "", "mp3"},
  {"m4a_aac", {.container = "m4a", .sampleRate = 48000}, "", "aac"},
  {"flac_6ch", {.container = "flac", .sampleRate = 32000, .channels = 6}, "", "flac"},
  {"oga_vorbis", {.container = "oga", .channels = 1}, "", "vorbis"},
  {"wma_wmav2", {.container = "wma"}, "", "wmav2"},
  {"png", {.container = "png", .width = 64, .height = 48, .frames = 1}, "png", ""},
  {"jpg", {.container = "jpg", .frames = 1}, "mjpeg", ""},
  {"bmp", {.container = "bmp", .width = 33, .height = 17, .frames = 1}, "bmp", ""},
  {"gif_still", {.container = "gif", .width = 64, .height = 48, .frames = 1}, "gif", ""},
  {"gif_animated", {.container = "gif", .duration = 1, .width = 64, .height = 48,
                    .frameRate = {10, 1}}, "gif", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(All, FixtureMedia, ::testing::ValuesIn(kMediaCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- pattern, aspect, tags, names ------------------------------------------------------------

// Frame n's counter survives a lossy codec and reads back as n (also right after a gap).
TEST(FixturePattern, FrameCounterReadsBackThroughCodec) {
  // Frames between 1 s and 1.5 s are left out of the file.
  const std::string& path =
      Fixture({.container = "mkv", .audioCodec = "none", .gapStart = 1, .gapEnd = 1.5});
  // Decoded frame 25 is the first after the gap: the counter says 38 (1.52 s at 25 fps).
  for (auto [decoded, counter] : {std::pair{0, 0}, {7, 7}, {24, 24}, {25, 38}, {36, 49}}) {
    // The select filter keeps only decoded frame number n, and the escaped comma keeps the filter
    // expression in one piece. The frame is written as one byte of gray per pixel.
    CommandResult run = RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                                    "select=eq(n\\," + std::to_string(decoded) + ")", "-frames:v",
                                    "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_TRUE(run.ok()) << run.err;
    // 320 x 240 one-byte pixels means exactly one picture came back.
    ASSERT_EQ(run.out.size(), 320u * 240u);
    EXPECT_EQ(ReadFrameCounter(reinterpret_cast<const uint8_t*>(run.out.data()), 320, 320, 240),
              counter)
        << "decoded frame " << decoded;
  }
  // A flat mid-gray picture carries no counter, so the reader must give -1.
  std::string flat(320 * 240, char(128));
  EXPECT_EQ(ReadFrameCounter(reinterpret_cast<const uint8_t*>(flat.data()), 320, 320, 240), -1);
}

TEST(FixtureAspect, SampleAspectStored) {
  for (const char* container : {"mp4", "mkv", "avi"}) {
    ProbeInfo info = FFprobe(Fixture({.container = container,
                                      .audioCodec = "none",
                                      .duration = 0.4,
                                      .width = 352,
                                      .height = 288,
                                      .sampleAspect = {16, 11}}));
    ASSERT_TRUE(info.ok) << Dump(info);
    // A 352x288 picture with 16:11 samples displays as 5632:3168, which is 16:9.
    EXPECT_EQ(info.Stream(0, "sample_aspect_ratio"), "16:11") << container;
    EXPECT_EQ(info.Stream(0, "display_aspect_ratio"), "16:9") << container;
  }
}

TEST(FixtureTags, ReadBackPerContainer) {
  // The values contain quotes, a backslash, $HOME, backticks and non-ASCII text, which a shell or
  // a naive escaper would alter. Each one must read back unchanged.
  const std::map<std::string, std::string> tags = {{"title", "Ünïcode \"quoted\" \\ $HOME `x`"},
                                                   {"artist", "Artist 艺术家"},
                                                   {"album", "Album"},
                                                   {"comment", "A comment"},
                                                   {"copyright", "(c) 2009 Someone"},
                                                   {"date", "2009"},
                                                   {"genre", "Rock"},
                                                   {"track", "7"}};
  for (const char* container : {"mp4", "mkv", "mp3", "flac", "oga"}) {
    ProbeInfo info = FFprobe(Fixture({.container = container, .duration = 0.5, .tags = tags}));
    ASSERT_TRUE(info.ok) << Dump(info);
    for (const auto& [key, value] : tags)
      EXPECT_EQ(info.Tag(key), value) << container << " tag " << key << "\n" << Dump(info);
  }
}

TEST(FixtureNames, NonAsciiAndSpecialCharacters) {
  // The names include a leading dash, a percent sign, a colon and a subfolder, each of which must
  // reach the generator as a plain file name.
  for (const char* name : {"видео 测试 ★.mp4", "-dash start 100% :colon.png", "sub/dir/ä.wav"}) {
    FixtureRecipe recipe{.duration = 0.5, .name = name};
    std::string n = name;
    // The container is taken from the text after the last dot, for example "wav" from
    // "sub/dir/ä.wav".
    recipe.container = n.substr(n.rfind('.') + 1);
    if (recipe.container == "png") recipe.frames = 1;
    const std::string& path = Fixture(recipe);
    // The name is used as a path relative to the fixtures folder, so the subfolder is created
    // under it.
    EXPECT_EQ(path, TempDir() + "fixtures/" + n);
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(path))) << path;
    ProbeInfo info = FFprobe(path);
    EXPECT_TRUE(info.ok) << path << "\n" << Dump(info);
    // Only the mp4 name gets both video and default audio; the png is a picture, and the wav holds
    // audio only.
    EXPECT_EQ(info.StreamCount(), recipe.container == "mp4" ? 2 : 1) << path;
  }
}

// Frequency of a decoded audio stream: rising crossings of its first channel, with hysteresis so
// that the codec's near-silent padding does not count, over the time between the first and last.
double ToneOf(const std::string& path, int audioIndex) {
  // The chosen audio stream is decoded as mono, 48 kHz, signed 16-bit PCM on stdout.
  CommandResult run = RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map",
                                  "0:a:" + std::to_string(audioIndex), "-ac", "1", "-ar", "48000",
                                  "-f", "s16le", "-"});
  // Output under 4800 bytes (0.05 s) or a failed run gives -1, as does a result with fewer than 3
  // rises.
  if (!run.ok() || run.out.size() < 4800) return -1;
  const auto* samples = reinterpret_cast<const int16_t*>(run.out.data());
  const size_t n = run.out.size() / 2;
  bool low = false;
  std::vector<size_t> rises;
  for (size_t i = 0; i < n; ++i) {
    // A rise counts only after the signal has gone below -2000 and then climbed above 2000, so
    // small wobbles around zero are ignored.
    if (samples[i] < -2000)
      low = true;
    else if (low && samples[i] > 2000)
      low = false, rises.push_back(i);
  }
  if (rises.size() < 3) return -1;
  // Full cycles divided by the time they span; for example, 601 rises over 2 s give 300 Hz.
  return double(rises.size() - 1) / (double(rises.back() - rises.front()) / 48000);
}

TEST(FixtureStreams, SeveralAudioStreamsAndSubtitles) {
  struct Case {
    const char* container;
    const char* subtitles;
  };
  for (Case c : {Case{"mp4", "mov_text"}, Case{"mkv", "subrip"}, Case{"webm", "webvtt"}}) {
    SCOPED_TRACE(c.container);
    // Two audio streams and a subtitle stream, each with its own language tag, in three containers
    // that carry subtitles in different codecs.
    const std::string& path = Fixture({.container = c.container,
                                       .duration = 2.5,
                                       .toneHz = 300,
                                       .audioStreams = 2,
                                       .audioLanguages = {"fre", "ger"},
                                       .subtitleCodec = c.subtitles,
                                       .subtitleLanguage = "eng"});
    ProbeInfo info = FFprobe(path);
    ASSERT_TRUE(info.ok) << Dump(info);
    EXPECT_EQ(info.CountStreams("video"), 1);
    ASSERT_EQ(info.CountStreams("audio"), 2);
    const int s = info.FindStream("subtitle");
    ASSERT_GE(s, 0) << Dump(info);
    EXPECT_EQ(info.CodecName(s), c.subtitles);
    EXPECT_EQ(info.Stream(s, "tags.language"), "eng");
    EXPECT_EQ(info.Stream(info.FindStream("audio", 0), "tags.language"), "fre");
    EXPECT_EQ(info.Stream(info.FindStream("audio", 1), "tags.language"), "ger");
    EXPECT_NEAR(ToneOf(path, 0), 300, 5);
    // The second audio stream is expected to carry twice toneHz, so the two streams can be told
    // apart by their tone.
    EXPECT_NEAR(ToneOf(path, 1), 600, 5);

    CommandResult srt = RunCommand(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:s", "-f", "srt", "-"});
    ASSERT_TRUE(srt.ok()) << srt.err;
    // The converted subtitles must contain a cue timed at 2.0 s, as well as the three cue texts
    // below.
    EXPECT_NE(srt.out.find("00:00:02,0"), std::string::npos) << srt.out;
    for (const char* line : {"Subtitle 1", "Subtitle 2", "Subtitle 3"})
      EXPECT_NE(srt.out.find(line), std::string::npos) << srt.out;
  }
}

// ---- gaps and damage -------------------------------------------------------------------------

// Largest step between consecutive packet times of a stream, sorted by presentation time.
double LargestStep(const std::string& path, const std::string& selector, double* stepStart) {
  // An empty or one-packet stream gives 0 and leaves *stepStart as it was.
  std::vector<ProbePacket> packets = FFprobePackets(path, selector);
  std::vector<double> pts;
  for (const auto& p : packets) pts.push_back(p.pts);
  // Packets are listed in stored order, which may differ from presentation order, so they are
  // sorted first.
  std::sort(pts.begin(), pts.end());
  double largest = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    if (pts[i] - pts[i - 1] > largest) {
      largest = pts[i] - pts[i - 1];
      // Because the comparison is strict, the earliest of several equal steps is the one reported.
      if (stepStart) *stepStart = pts[i - 1];
    }
  }
  return largest;
}

TEST(FixtureGap, TimestampsJumpOverTheGap) {
  struct Case {
    const char* container;
    bool gapAudio;
  };
  for (Case c : {Case{"mp4", false}, Case{"mkv", true}, Case{"flv", false}, Case{"ts", false}}) {
    SCOPED_TRACE(c.container);
    const std::string& path =
        Fixture({.container = c.container, .gapStart = 1, .gapEnd = 1.5, .gapAudio = c.gapAudio});
    double at = -1;
    // Frames 25..37 are missing: 0.96 s is followed by 1.52 s (plus the container's offset).
    EXPECT_NEAR(LargestStep(path, "v:0", &at), 0.56, 0.002);
    EXPECT_NEAR(at, 0.96, 0.05);
    ProbeInfo info = FFprobe(path, {.countFrames = true});
    // The default recipe's 50 frames, less the 13 frames 25..37 that the gap removes.
    EXPECT_EQ(info.Frames(info.FindStream("video")), 50 - 13) << Dump(info);
    const double audioStep = LargestStep(path, "a:0", nullptr);
    // Only the mkv case also cuts audio over the gap; in the other cases audio must stay
    // continuous, with no step above 0.1 s.
    if (c.gapAudio)
      EXPECT_GT(audioStep, 0.45);
    else
      EXPECT_LT(audioStep, 0.1);
  }
  // Without video the audio takes the gap.
  EXPECT_GT(
      LargestStep(Fixture({.container = "m4a", .gapStart = 1, .gapEnd = 1.5}), "a:0", nullptr),
      0.45);
}

TEST(FixtureSizeChange, DecodedPicturesChangeSizeWhereAsked) {
  // Frames 0..24 are 320x240, frames 25..49 are 160x120; the container keeps the first size.
  for (const auto& [container, codec] :
       {std::pair{"ts", "mpeg2video"}, std::pair{"ts", "libx264"}, std::pair{"mpg", ""}}) {
    SCOPED_TRACE(std::string(container) + " " + codec);
    const std::string& path = Fixture({.container = container,
                                       .videoCodec = codec,
                                       .duration = 2,
                                       .sizeChangeAt = 1,
                                       .sizeChangeTo = {160, 120}});
    // 25 entries of 320x240, then resize fills the list up to 50 with 160x120.
    std::vector<std::string> expected(25, "320x240");
    expected.resize(50, "160x120");
    EXPECT_EQ(DecodedSizes(path), expected);
    ProbeInfo info = FFprobe(path);
    EXPECT_EQ(info.Width(info.FindStream("video")), 320) << Dump(info);
  }

  // From the tool, and refused where the container would lose the new headers.
  const std::string out = TempPath("tool-resize.ts");
  // 0.4 s with a change at 0.2 s: the 10 frames the test expects split into 5 of each size.
  CommandResult run =
      RunCommand({SelfDir() + "qv-fixture", "-c", "ts", "-d", "0.4", "--audio-codec", "none",
                  "--size-change", "0.2:160x120", "-o", out});
  ASSERT_TRUE(run.ok()) << run.err;
  std::vector<std::string> expected(5, "320x240");
  expected.resize(10, "160x120");
  EXPECT_EQ(DecodedSizes(out), expected);
  // mp4 is refused for a size change, and the ts recipe gives a change time without a target size.
  for (const FixtureRecipe& bad :
       {FixtureRecipe{.container = "mp4", .sizeChangeAt = 1, .sizeChangeTo = {160, 120}},
        FixtureRecipe{.container = "ts", .sizeChangeAt = 1}}) {
    EXPECT_THROW(WriteFixture(bad, TempPath("bad-resize")), std::runtime_error) << bad.container;
  }
}

TEST(FixtureDamage, TruncatedFileIsShorter) {
  for (const char* container : {"ts", "avi", "mp4"}) {
    SCOPED_TRACE(container);
    const std::string& good = Fixture({.container = container});
    const std::string& cut = Fixture({.container = container, .truncateAt = 0.5});
    const int64_t goodSize = FileSize(good), cutSize = FileSize(cut);
    // truncateAt is a fraction of the good file's byte size, rounded down.
    EXPECT_EQ(cutSize, goodSize / 2);
    ProbeInfo info = FFprobe(cut, {.countFrames = true});
    if (std::string(container) == "mp4") {
      // The index sits at the end of this file: without it nothing can be read.
      EXPECT_FALSE(info.ok);
      EXPECT_FALSE(info.error.empty());
    } else {
      ASSERT_TRUE(info.ok) << Dump(info);
      const int64_t frames = info.Frames(info.FindStream("video"));
      // The frame count must fall below the full 50 but stay well above zero, showing the first
      // part still decodes.
      EXPECT_GT(frames, 10);
      EXPECT_LT(frames, 40);
    }
  }
}

TEST(FixtureDamage, CorruptPacketsBreakDecodingNotTheContainer) {
  for (const char* container : {"mp4", "avi", "mpg"}) {
    SCOPED_TRACE(container);
    const bool framedByContainer = std::string(container) != "mpg";  // else split by a parser
    CommandResult clean = FFmpegDecode(Fixture({.container = container}));
    ASSERT_TRUE(clean.ok()) << clean.err;
    // An undamaged file must decode without a single message, so any message from the damaged one
    // points at the damage.
    EXPECT_EQ(clean.err, "");
    const std::string& bad = Fixture({.container = container, .corruptPackets = 3});
    ProbeInfo info = FFprobe(bad);
    ASSERT_TRUE(info.ok) << Dump(info);
    EXPECT_EQ(info.StreamCount(), 2);
    if (framedByContainer) {
      // Every packet is still found: the container's framing survives and only packet contents are
      // garbled. mpg is skipped here because its packets are split by the parser.
      EXPECT_EQ(FFprobePackets(bad, "v:0").size(), 50u);
    }
    CommandResult broken = FFmpegDecode(bad);
    EXPECT_NE(broken.err, "") << "decoding showed no damage";
  }
  // Audio-only files take the damage in their audio.
  CommandResult mp3 = FFmpegDecode(Fixture({.container = "mp3", .corruptPackets = 2}));
  EXPECT_NE(mp3.err, "");
}

// ---- the cache -------------------------------------------------------------------------------

TEST(FixtureCache, SameRecipeSameFileAndRemovedFileIsMadeAgain) {
  FixtureRecipe recipe{.container = "wav", .duration = 0.3};
  const std::string first = Fixture(recipe);
  // The timestamp shows that a second request with the same recipe reuses the file instead of
  // writing it again.
  const auto stamp = fs::last_write_time(first);
  EXPECT_EQ(Fixture(recipe), first);
  EXPECT_EQ(fs::last_write_time(first), stamp);
  recipe.toneHz = 1000;
  EXPECT_NE(Fixture(recipe), first);
  // 440 must be the default tone, because the recipe is expected to match the first one again.
  recipe.toneHz = 440;
  fs::remove(first);
  // A cached path whose file was deleted is generated again under the same name.
  EXPECT_EQ(Fixture(recipe), first);
  EXPECT_TRUE(fs::exists(first));
}

TEST(FixtureCache, NameTakenByAnotherRecipeIsRefused) {
  // Reusing a name with a different recipe is a usage error, so it throws std::logic_error rather
  // than std::runtime_error.
  Fixture({.container = "wav", .duration = 0.2, .name = "taken.wav"});
  EXPECT_THROW(Fixture({.container = "wav", .duration = 0.3, .name = "taken.wav"}),
               std::logic_error);
}

TEST(FixtureErrors, BadSpecsThrowWithReason) {
  struct Case {
    FixtureRecipe recipe;
    const char* reason;
  };
  // Each reason is a piece of text that must appear in the exception message. mpg refuses 7 fps
  // because MPEG video allows only a fixed set of frame rates.
  const Case cases[] = {
      {{.container = "nosuchformat"}, "unknown container"},
      {{.videoCodec = "nosuchcodec"}, "no encoder \"nosuchcodec\""},
      {{.videoCodec = "aac"}, "not a video encoder"},
      {{.videoOptions = {{"nosuchoption", "1"}}}, "nosuchoption"},
      {{.width = 0}, "bad picture size"},
      {{.truncateAt = 1.5}, "truncateAt"},
      {{.container = "mpg", .frameRate = {7, 1}}, "avcodec_open2"},
  };
  for (const auto& c : cases) {
    try {
      WriteFixture(c.recipe, TempPath("bad-recipe"));
      // Only std::runtime_error is caught, so an exception of another type escapes and fails the
      // test.
      ADD_FAILURE() << "no error for " << c.reason;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// ---- qv-fixture --------------------------------------------------------------------------------

TEST(FixtureTool, WritesWhatTheOptionsSay) {
  const std::string out = TempPath("tool out ü.mkv");
  // A space and a non-ASCII letter in the output name check that -o takes the path unchanged.
  CommandResult run =
      RunCommand({SelfDir() + "qv-fixture", "-c", "mkv", "-s", "160x120", "-r", "30000/1001", "-d",
                  "1", "--sample-rate", "48000", "--channels", "1", "--tag", "title=From the tool",
                  "--gap", "0.5:0.8", "-o", out});
  ASSERT_TRUE(run.ok()) << run.err;
  ProbeInfo info = FFprobe(out);
  ASSERT_TRUE(info.ok) << Dump(info);
  const int v = info.FindStream("video"), a = info.FindStream("audio");
  EXPECT_EQ(info.Width(v), 160);
  EXPECT_NEAR(info.Rational(v, "r_frame_rate"), 29.97, 0.01);
  EXPECT_EQ(info.SampleRate(a), 48000);
  EXPECT_EQ(info.Channels(a), 1);
  EXPECT_EQ(info.Tag("title"), "From the tool");
  EXPECT_GT(LargestStep(out, "v:0", nullptr), 0.3);

  // These are usage errors: a missing -o, a size that is not WxH, and an unknown option. Each must
  // exit with 2 and print the usage text.
  for (std::vector<std::string> bad : {std::vector<std::string>{"-c", "mp4"},
                                       {"--size", "10", "-o", out},
                                       {"--nosuch", "1", "-o", out}}) {
    bad.insert(bad.begin(), SelfDir() + "qv-fixture");
    CommandResult r = RunCommand(bad);
    EXPECT_EQ(r.exitCode, 2) << bad[1];
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  CommandResult failed = RunCommand({SelfDir() + "qv-fixture", "-c", "nosuch", "-o", out});
  // A valid command line that fails during generation exits with 1 and gives the reason instead of
  // the usage text.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("unknown container"), std::string::npos);
}

// ---- RunCommand, FFprobe, TempDir --------------------------------------------------------------

TEST(RunCommandTest, ExitCodesStreamsInputAndEnvironment) {
  CommandResult r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());

  // Arguments reach the program untouched: no shell in between.
  r = RunCommand({"printf", "%s|", "a b", "$HOME", "*", "ü;rm"});
  EXPECT_EQ(r.out, "a b|$HOME|*|ü;rm|");

  // Large input and output both flow without deadlock.
  std::string big(1 << 20, 'x');
  // 1 MiB is far more than a pipe buffer holds, so stdin must be fed while stdout is read;
  // otherwise both sides would block.
  r = RunCommand({"cat"}, {.stdinData = big});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());

  // The variable is set in this process so that the child can only lose it through unsetEnv.
  // ${VAR-gone} prints "gone" only when the variable is unset, not when it is empty.
  setenv("QV_TEST_UNSET_ME", "1", 1);
  r = RunCommand({"sh", "-c", "echo \"$QV_A|${QV_TEST_UNSET_ME-gone}\"; pwd"},
                 {.setEnv = {{"QV_A", "set"}}, .unsetEnv = {"QV_TEST_UNSET_ME"}, .workDir = "/"});
  EXPECT_EQ(r.out, "set|gone\n/\n");

  r = RunCommand({"/no/such/program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;

  // The shell kills itself: a process ended by a signal reports the signal and an exitCode of -1.
  r = RunCommand({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_EQ(r.exitCode, -1);

  // When the timeout expires, the child is killed with SIGKILL.
  r = RunCommand({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(FFprobeTest, MissingAndGarbageFilesFail) {
  ProbeInfo missing = FFprobe(TempDir() + "no-such.mp4");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error, "");
  EXPECT_EQ(missing.StreamCount(), 0);
  ASSERT_TRUE(WriteFile(TempPath("garbage.mp4"), std::string(5000, '\x17')));
  EXPECT_FALSE(FFprobe(TempPath("garbage.mp4")).ok);
  EXPECT_TRUE(FFprobePackets(TempPath("garbage.mp4"), "v:0").empty());
}

// Runs in a child process of TempDirTest only: prints its folder and leaves a file in it.
TEST(TempDirChild, LeaveAFile) {
  // Skipped in normal runs; it only does work when TempDirTest starts it with QV_TEMPDIR_CHILD
  // set.
  if (!std::getenv("QV_TEMPDIR_CHILD")) GTEST_SKIP() << "helper of TempDirTest";
  ASSERT_TRUE(WriteFile(TempPath("nested/file.txt"), "x"));
  std::printf("TEMPDIR=%s\n", TempDir().c_str());
}

TEST(TempDirTest, RemovedAtExitUnlessKept) {
  EXPECT_EQ(TempDir().back(), '/');
  EXPECT_TRUE(fs::is_directory(TempDir()));
  EXPECT_EQ(TempDir(), TempDir());
  const std::string sub = MakeTempSubdir("x");
  EXPECT_TRUE(fs::is_directory(sub));
  // Each call makes a new folder, even when the prefix is the same.
  EXPECT_NE(MakeTempSubdir("x"), sub);

  // The child runs twice. With QV_KEEP_TMP=1 its folder must remain; without it the folder must be
  // gone. Unsetting the variable keeps a QV_KEEP_TMP from the outer environment out of the first
  // run.
  for (bool keep : {false, true}) {
    CommandOptions options{.setEnv = {{"QV_TEMPDIR_CHILD", "1"}}};
    if (keep)
      options.setEnv["QV_KEEP_TMP"] = "1";
    else
      options.unsetEnv = {"QV_KEEP_TMP"};
    CommandResult r =
        RunCommand({"/proc/self/exe", "--gtest_filter=TempDirChild.LeaveAFile"}, options);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    auto pos = r.out.find("TEMPDIR=");
    ASSERT_NE(pos, std::string::npos) << r.out;
    // Takes the text between "TEMPDIR=" (8 characters) and the end of that line.
    std::string dir = r.out.substr(pos + 8, r.out.find('\n', pos) - pos - 8);
    // The child process gets its own temporary folder, separate from this process's folder.
    EXPECT_NE(dir, TempDir());
    EXPECT_EQ(fs::exists(dir + "nested/file.txt"), keep) << dir;
    // A kept folder is removed here, because its own process no longer will.
    if (keep) fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qv::test
