// Task preparation rules that need no engine.
#include <gtest/gtest.h>

#include "profiles/textrules.h"
#include "tasks/taskrules.h"
#include "testfiles.h"

// Width and height are read from the "WxH" text, and a negative width still parses. Every entry in
// the bad list makes SizeRatio throw: a missing part, an upper-case X, a third part, a non-number,
// or "0x0", which has no usable ratio.
TEST(FrameSizeText, ReadWriteAndRatio) {
  EXPECT_EQ(qv::SizeWidth("320x240"), 320);
  EXPECT_EQ(qv::SizeHeight("320x240"), 240);
  EXPECT_EQ(qv::SizeWidth("-1x-1"), -1);
  EXPECT_FLOAT_EQ(qv::SizeRatio("1280x720"), 1280.0f / 720.0f);
  EXPECT_EQ(qv::MakeSize(960, 720), "960x720");
  for (const char* bad : {"320", "x240", "320x", "320X240", "Auto", "320x240x1", "a x b", "0x0"})
    EXPECT_THROW(qv::SizeRatio(bad), qv::EConvertError) << bad;
}

TEST(NameTables, FormatsAndEncoders) {
  // Lookup is case-sensitive. "ts" becomes "mpegts", but "TS" comes back unchanged, as does "mp4".
  // A name such as "xwmv" maps to the empty string.
  const std::pair<const char*, const char*> formats[] = {{"xwmv", ""},     {"pspext", "psp"},
                                                         {"ts", "mpegts"}, {"rmvb", "rm"},
                                                         {"mp4", "mp4"},   {"TS", "TS"}};
  for (auto [in, out] : formats) EXPECT_EQ(qv::MapFileFormat(in), out) << in;

  // Only "h264" gains a preset. Every other codec here comes back with an empty Preset, and an
  // upper-case name is returned as given.
  const std::tuple<const char*, const char*, const char*> video[] = {
      {"h264", "libx264", "libx264-fastfirstpass"},
      {"wmv3x", "wmv2", ""},
      {"realvideo", "rv20", ""},
      {"mpeg4", "mpeg4", ""},
      {"H264", "H264", ""}};
  for (auto [in, codec, preset] : video) {
    EXPECT_EQ(qv::MapVideoCodec(in).Codec, codec) << in;
    EXPECT_EQ(qv::MapVideoCodec(in).Preset, preset) << in;
  }

  // As with formats, a name that differs only in case ("MP3") is returned unchanged, and some
  // names ("rmaudio") map to empty.
  const std::pair<const char*, const char*> audio[] = {
      {"rmaudio", ""},       {"mpeg4aac", "libfaac"},
      {"mp3", "libmp3lame"}, {"libamr_nb", "libopencore_amrnb"},
      {"wma7x", "wmav1"},    {"vorbis", "libvorbis"},
      {"ac3", "ac3"},        {"MP3", "MP3"}};
  for (auto [in, out] : audio) EXPECT_EQ(qv::MapAudioCodec(in), out) << in;
}

// Every case starts from the same baseline: codecs "v"/"a", frame 640x480 and the given sample
// rate. For .flv a rate of 48000 becomes 22050 while 44100 stays. For .swf 8000 becomes 22050
// while 11025 stays. Disc extensions gain a suffix and set TargetType 1, 2 or 3, and .wma disables
// video.
TEST(ExtensionRules, FirstMatchingRuleApplies) {
  struct Case {
    const char* ext;
    int32_t rateIn;
    const char* extOut;
    int32_t rateOut;
    const char* video;
    const char* audio;
    const char* size;
    bool noVideo;
    int32_t target;
  } cases[] = {
      {".flv", 48000, ".flv", 22050, "v", "a", "640x480", false, 0},
      {".flv", 44100, ".flv", 44100, "v", "a", "640x480", false, 0},
      {".swf", 11025, ".swf", 11025, "v", "a", "640x480", false, 0},
      {".swf", 8000, ".swf", 22050, "v", "a", "640x480", false, 0},
      {".ogg", 48000, ".ogg", 48000, "libtheora", "flac", "640x480", false, 0},
      {".ipod", 48000, "_ipod.mp4", 48000, "mpeg4", "libfaac", "320x240", false, 0},
      {".mkv", 48000, ".mkv", 48000, "libx264", "a", "640x480", false, 0},
      {".wma", 48000, ".wma", 48000, "v", "wmav2", "640x480", true, 0},
      {".vcd", 48000, "_vcd_auto.mpg", 48000, "v", "a", "640x480", false, 1},
      {".svcd", 48000, "_svcd_auto.mpg", 48000, "v", "a", "640x480", false, 2},
      {".dvd", 48000, "_dvd_auto.mpg", 48000, "v", "a", "640x480", false, 3},
      {".dv", 48000, ".dv", 48000, "v", "a", "640x480", false, 0},
      {".mp4", 48000, ".mp4", 48000, "v", "a", "640x480", false, 0},
  };
  for (const Case& c : cases) {
    // A fresh target on each pass keeps one case's changes from leaking into the next.
    qv::TExtensionTarget t;
    t.Extension = c.ext;
    t.AudioSampleRate = c.rateIn;
    t.VideoCodec = "v";
    t.AudioCodec = "a";
    t.FrameSize = "640x480";
    qv::ApplyExtensionRules(t);
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(t.Extension, c.extOut);
    EXPECT_EQ(t.AudioSampleRate, c.rateOut);
    EXPECT_EQ(t.VideoCodec, c.video);
    EXPECT_EQ(t.AudioCodec, c.audio);
    EXPECT_EQ(t.FrameSize, c.size);
    EXPECT_EQ(t.DisableVideo, c.noVideo);
    EXPECT_EQ(t.TargetType, c.target);
    // TargetNormDefault is 1 exactly when a disc target type was set.
    EXPECT_EQ(t.TargetNormDefault, c.target ? 1 : 0);
  }
}

// Worked case: a 16:9 picture in a square-pixel 320x240 frame is 320/(16/9) = 180 high, which
// leaves (240-180)/2 = 30 rows per bar. With non-square pixels, the frame's display aspect
// decides. A 16:9 picture in a 720x480 frame shown as 4:3 fills (4/3)/(16/9) = 0.75 of the height,
// so it is 360 high with bars of 60.
TEST(Padding, BarsInTheFramesOwnPixelsFromDisplayShapes) {
  const double wide = 16.0 / 9, four3 = 4.0 / 3;
  struct Case {
    const char* what;
    double source;
    const char* target;
    double targetAspect;  // 0: square pixels
    int32_t align;
    const char* size;
    int32_t top, bottom, left, right;
    double pictureAspect;
  } cases[] = {
      {"wide into 4:3 square", wide, "320x240", 0, 2, "320x180", 30, 30, 0, 0, wide},
      {"4:3 into 16:9 square", four3, "1280x720", 0, 2, "960x720", 0, 0, 160, 160, four3},
      {"same shape", 1.25, "720x576", 0, 2, "720x576", 0, 0, 0, 0, 1.25},
      {"1.25 into 4:3 is 6 % off: bars", 1.25, "640x480", 0, 2, "600x480", 0, 0, 20, 20, 1.25},
      {"nearest even height", 2.4, "320x240", 0, 2, "320x134", 52, 54, 0, 0, 320.0 / 134},
      {"step of 4", 2.4, "320x240", 0, 4, "320x132", 54, 54, 0, 0, 320.0 / 132},
      {"odd remainder to the bottom", wide, "480x480", 0, 2, "480x270", 104, 106, 0, 0, wide},
      {"within 1 %: no bars", 854.0 / 481, "1280x720", 0, 2, "1280x720", 0, 0, 0, 0, wide},
      {"PSP frame is close to 16:9", wide, "480x272", 0, 2, "480x272", 0, 0, 0, 0, 480.0 / 272},
      {"no picture", 0, "320x240", 0, 2, "320x240", 0, 0, 0, 0, four3},
      // Frames of non-square pixels: the bars are counted in the frame's pixels.
      {"wide into NTSC 4:3 disc", wide, "720x480", four3, 2, "720x360", 60, 60, 0, 0, wide},
      {"4:3 into NTSC 4:3 disc", four3, "720x480", four3, 2, "720x480", 0, 0, 0, 0, four3},
      {"wide into PAL 16:9 disc", wide, "720x576", wide, 2, "720x576", 0, 0, 0, 0, wide},
      {"4:3 into PAL 16:9 disc", four3, "720x576", wide, 2, "540x576", 0, 0, 90, 90, four3},
      {"wide into SVCD 4:3", wide, "480x480", four3, 2, "480x360", 60, 60, 0, 0, wide},
      {"4:3 into VCD 4:3", four3, "352x240", four3, 2, "352x240", 0, 0, 0, 0, four3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a height of 320/2.4 = 133.3, an align of 2 rounds it to 134 and an align of 4 rounds it
    // to 132. An odd bar split such as 106 rows gives 52 on top and 54 at the bottom.
    qv::TPadding p = qv::ComputePadding(c.source, c.target, c.targetAspect, c.align);
    // When the shapes differ by 1 % or less there are no bars. PictureAspect is then the frame's
    // own shape, for example 480/272 for the PSP case and 4/3 when the source aspect is 0.
    EXPECT_EQ(p.FrameSize, c.size);
    EXPECT_EQ(p.Top, c.top);
    EXPECT_EQ(p.Bottom, c.bottom);
    EXPECT_EQ(p.Left, c.left);
    EXPECT_EQ(p.Right, c.right);
    // Applied is true exactly when at least one bar is non-zero.
    EXPECT_EQ(p.Applied, c.top + c.bottom + c.left + c.right > 0);
    EXPECT_NEAR(p.PictureAspect, c.pictureAspect, 1e-9);
  }
  // A frame size that is not "WxH" throws. The align argument may be omitted here.
  EXPECT_THROW(qv::ComputePadding(four3, "Auto", 0), qv::EConvertError);
}

// ParseAspect accepts "W:H" or a decimal, and surrounding spaces are ignored. Empty text, words, a
// zero or negative part, and a plain "0" give an empty optional.
TEST(AspectText, RatioOrNumber) {
  EXPECT_DOUBLE_EQ(qv::ParseAspect("16:9").value(), 16.0 / 9);
  EXPECT_DOUBLE_EQ(qv::ParseAspect(" 1.85 ").value(), 1.85);
  for (const char* bad : {"", "Auto", "16:0", "0:9", "-4:3", "abc", "0"})
    EXPECT_FALSE(qv::ParseAspect(bad).has_value()) << bad;
}

// The exists lambda stands in for the disk. The name becomes source stem + "_(new)" + ext, and
// only the last extension is dropped ("a.b.mkv" keeps "a.b"). A name already on disk or already
// claimed by a task moves on to the next "_(new_N)". A folder with spaces or a trailing slash
// still joins cleanly, and the placeholder folder text puts the output beside the source.
TEST(OutputName, NewSuffixAndCollisions) {
  std::set<std::string> onDisk{"/out/clip_(new).mp4", "/out/clip_(new_1).mp4"};
  auto exists = [&](const std::string& p) { return onDisk.count(p) > 0; };
  struct Case {
    const char* folder;
    const char* source;
    const char* ext;
    std::set<std::string> tasks;
    const char* expected;
  } cases[] = {
      {"/out", "/in/clip.avi", ".mp4", {}, "/out/clip_(new_2).mp4"},
      {" /out/ ", "/in/clip.avi", ".mp4", {"/out/clip_(new_2).mp4"}, "/out/clip_(new_3).mp4"},
      {"/out", "/in/other.avi", ".mp4", {}, "/out/other_(new).mp4"},
      {"/out", "/in/other.avi", ".mp4", {"/out/other_(new).mp4"}, "/out/other_(new_1).mp4"},
      {"<和输入目录一致>", "/in/clip.avi", ".mp4", {}, "/in/clip_(new).mp4"},
      {"<和输入目录一致>", "/in.d/clip", "_vcd_auto.mpg", {}, "/in.d/clip_(new)_vcd_auto.mpg"},
      {"/out", "/in/a.b.mkv", "_ipod.mp4", {}, "/out/a.b_(new)_ipod.mp4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qv::ChooseOutputName(c.folder, c.source, c.ext, c.tasks, exists), c.expected)
        << c.folder << " " << c.source;
}

// Without an exists callback the real file system is checked. A folder holding a candidate name
// blocks it just as a file does, so the result skips to "_(new_2)".
TEST(OutputName, ExistingFilesAndFoldersOnDiskAreTaken) {
  qvtest::ScratchDir d;
  d.write("clip_(new).avi", "x");
  d.mkdir("clip_(new_1).avi");
  EXPECT_EQ(qv::ChooseOutputName(d.path(), "/in/clip.mov", ".avi", {}),
            d.path() + "/clip_(new_2).avi");
}
