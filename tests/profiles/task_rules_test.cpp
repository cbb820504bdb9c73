// Task preparation rules that need no engine.
#include <gtest/gtest.h>

#include "profiles/taskrules.h"
#include "profiles/textrules.h"
#include "testfiles.h"

// Sizes are "WxH" text with a lower-case x. The width and height readers accept a negative pair
// such as "-1x-1". SizeRatio throws EConvertError for a missing part, an upper-case X, a third
// dimension, non-digits or "0x0". For example, "1280x720" gives 1280/720, about 1.778.
TEST(FrameSizeText, ReadWriteAndRatio) {
  EXPECT_EQ(qv::SizeWidth("320x240"), 320);
  EXPECT_EQ(qv::SizeHeight("320x240"), 240);
  EXPECT_EQ(qv::SizeWidth("-1x-1"), -1);
  EXPECT_FLOAT_EQ(qv::SizeRatio("1280x720"), 1280.0f / 720.0f);
  EXPECT_EQ(qv::MakeSize(960, 720), "960x720");
  // Each rejected string is streamed into the failure message, so a string that wrongly parses is
  // named.
  for (const char* bad : {"320", "x240", "320x", "320X240", "Auto", "320x240x1", "a x b", "0x0"})
    EXPECT_THROW(qv::SizeRatio(bad), qv::EConvertError) << bad;
}

// The lookups are case-sensitive: "TS", "H264" and "MP3" come back exactly as given, while their
// lower-case forms map to other names. Some listed names, such as "xwmv" and "rmaudio", map to an
// empty string.
TEST(NameTables, FormatsAndEncoders) {
  const std::pair<const char*, const char*> formats[] = {{"xwmv", ""},     {"pspext", "psp"},
                                                         {"ts", "mpegts"}, {"rmvb", "rm"},
                                                         {"mp4", "mp4"},   {"TS", "TS"}};
  for (auto [in, out] : formats) EXPECT_EQ(qv::MapFileFormat(in), out) << in;

  // A video mapping yields both a codec and a preset. Among these cases only "h264" carries a
  // preset; the rest expect an empty one.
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

  const std::pair<const char*, const char*> audio[] = {
      {"rmaudio", ""},       {"mpeg4aac", "libfaac"},
      {"mp3", "libmp3lame"}, {"libamr_nb", "libopencore_amrnb"},
      {"wma7x", "wmav1"},    {"vorbis", "libvorbis"},
      {"ac3", "ac3"},        {"MP3", "MP3"}};
  for (auto [in, out] : audio) EXPECT_EQ(qv::MapAudioCodec(in), out) << in;
}

// Every case starts from the same generic target (codec "v", audio "a", 640x480) with only the
// extension and sample rate varied, so any field a rule changes shows up. FLV turns 48000 into
// 22050 but keeps 44100. SWF keeps 11025 but turns 8000 into 22050.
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
  // A fresh target is built for each case, so nothing set by an earlier rule leaks into the next.
  for (const Case& c : cases) {
    qv::TExtensionTarget t;
    t.Extension = c.ext;
    t.AudioSampleRate = c.rateIn;
    t.VideoCodec = "v";
    t.AudioCodec = "a";
    t.FrameSize = "640x480";
    qv::ApplyExtensionRules(t);
    // The trace is opened after the call and labels every expectation below with the extension
    // under test.
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(t.Extension, c.extOut);
    EXPECT_EQ(t.AudioSampleRate, c.rateOut);
    EXPECT_EQ(t.VideoCodec, c.video);
    EXPECT_EQ(t.AudioCodec, c.audio);
    EXPECT_EQ(t.FrameSize, c.size);
    EXPECT_EQ(t.DisableVideo, c.noVideo);
    EXPECT_EQ(t.TargetType, c.target);
    // TargetNormDefault is expected to be 1 exactly when a disc rule (.vcd 1, .svcd 2, .dvd 3)
    // sets a nonzero TargetType.
    EXPECT_EQ(t.TargetNormDefault, c.target ? 1 : 0);
  }
}

// The source is fitted into the target keeping its shape, and bars fill the rest. For 1280x720
// into 320x240: 320*720/1280 = 180 rows, leaving 60 rows, 30 above and 30 below. For 1920x800:
// 320*800/1920 = 133.3, rounded to 133, made even to 132, leaving 108 rows, 54 each. For 640x360
// into 480x480: the 210 spare rows split as 104 and 106. A zero source height leaves the target
// untouched.
TEST(Padding, LetterboxPillarboxAndNone) {
  struct Case {
    int32_t w, h;
    const char* target;
    const char* size;
    int32_t top, bottom, left, right;
  } cases[] = {
      {1280, 720, "320x240", "320x180", 30, 30, 0, 0},    // wide source into 4:3
      {640, 480, "1280x720", "960x720", 0, 0, 160, 160},  // 4:3 source into 16:9
      {720, 576, "720x576", "720x576", 0, 0, 0, 0},
      {720, 576, "640x480", "640x480", 0, 0, 0, 0},     // 1.25 against 1.333: close enough
      {1920, 800, "320x240", "320x132", 54, 54, 0, 0},  // 133.3 rounds to 133, made even
      {1000, 360, "400x300", "400x144", 78, 78, 0, 0},
      {640, 360, "480x480", "480x270", 104, 106, 0, 0},  // odd remainder goes to the bottom
      {640, 0, "320x240", "320x240", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    qv::TPadding p = qv::ComputePadding(c.w, c.h, c.target);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + c.target);
    EXPECT_EQ(p.FrameSize, c.size);
    EXPECT_EQ(p.Top, c.top);
    EXPECT_EQ(p.Bottom, c.bottom);
    EXPECT_EQ(p.Left, c.left);
    EXPECT_EQ(p.Right, c.right);
    // Applied is expected true exactly when at least one of the four bars is nonzero.
    EXPECT_EQ(p.Applied, c.top + c.bottom + c.left + c.right > 0);
  }
  // "Auto" is not a WxH size, so the padding computation raises the same conversion error as
  // SizeRatio.
  EXPECT_THROW(qv::ComputePadding(640, 480, "Auto"), qv::EConvertError);
}

// Names take the form "<stem>_(new)<ext>", then "_(new_1)", "_(new_2)" and so on. A name counts as
// taken if the exists callback reports it or it is in the task set. The folder text is trimmed and
// its trailing slash dropped. The special folder text puts the output beside the source. Only the
// source's last extension is removed, and a dot in a folder name is not treated as one.
TEST(OutputName, NewSuffixAndCollisions) {
  // These paths stand for files already on disk; the exists lambda below answers from this set
  // instead of the filesystem.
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

// Without an exists callback the real disk is checked, and a folder holding the candidate name
// blocks it just like a file.
TEST(OutputName, ExistingFilesAndFoldersOnDiskAreTaken) {
  qvtest::ScratchDir d;
  d.write("clip_(new).avi", "x");
  d.mkdir("clip_(new_1).avi");
  EXPECT_EQ(qv::ChooseOutputName(d.path(), "/in/clip.mov", ".avi", {}),
            d.path() + "/clip_(new_2).avi");
}
