// What task preparation decides from a profile, the panel and the probed source.
#include <gtest/gtest.h>

#include <functional>

#include "profiles/profile.h"
#include "profiles/textrules.h"
#include "tasks/taskprep.h"
#include "testfiles.h"

using qv::TPreparedOutput;
using qv::TTaskProfileItems;

namespace {

// Baseline profile that every case in the table copies before its setup lambda changes it: 320x240
// at 25 fps, 768 kbit/s video and 128 kbit/s audio. The later expectations are all measured
// against these values.
TTaskProfileItems mp4Profile() {
  TTaskProfileItems p;
  p.ExtName = "mp4";
  p.Format = "mp4";
  p.Ac = "2";
  p.Ar = "44100";
  p.S = "320x240";
  p.R = "25";
  p.ACodec = "mpeg4aac";
  p.VCodec = "mpeg4";
  p.B = "768";
  p.Ab = "128";
  return p;
}

// Default source, a 320x240 clip at a rate of 25/1, the same shape as the profile's frame. Later
// cases with a sixth element give sources whose stored size is shown at a different shape.
const qv::TTaskSource kSource{"/in/clip.avi", 320, 240, 25, 1};
// Only the last panel value is filled in, and it is the folder that every expected file name
// starts with. The three empty texts leave the profile's size and bitrates in force.
const qv::TTaskPanelValues kPanel{"", "", "", "/out"};

// Calls PrepareOutput with an empty taken-name set by default, so no name collision applies. The
// callback answers false for every path it is asked about.
TPreparedOutput prepare(const TTaskProfileItems& p, const qv::TTaskPanelValues& panel = kPanel,
                        const qv::TTaskSource& source = kSource,
                        const std::set<std::string>& taken = {}) {
  return qv::PrepareOutput(p, panel, source, taken, [](const std::string&) { return false; });
}

}  // namespace

// Each case gets fresh copies of the profile, panel and source, which its setup may change before
// its check runs on the result.
TEST(PrepareOutput, ProfileRulesAndFallbacks) {
  struct Case {
    const char* what;
    std::function<void(TTaskProfileItems&, qv::TTaskPanelValues&, qv::TTaskSource&)> setup;
    std::function<void(const TPreparedOutput&)> check;
  } cases[] = {
      {"plain mp4", [](auto&, auto&, auto&) {},
       [](const TPreparedOutput& o) {
         // The name is built from the source's stem, then "_(new)", then the profile's extension,
         // inside the panel's folder.
         EXPECT_EQ(o.FileName, "/out/clip_(new).mp4");
         EXPECT_EQ(o.FileFormat, "mp4");
         EXPECT_EQ(o.VideoCodec, "mpeg4");
         // The profile's "mpeg4aac" is turned into the encoder name "libfaac".
         EXPECT_EQ(o.AudioCodec, "libfaac");
         EXPECT_EQ(o.FrameSize, "320x240");
         EXPECT_EQ(o.FrameRate, "25");
         // The profile's bitrates are in kbit/s and come out in bit/s: 768 becomes 768000.
         EXPECT_EQ(o.VideoBitrate, 768000);
         EXPECT_EQ(o.AudioBitrate, 128000);
         EXPECT_EQ(o.AudioVolume, 256);
         EXPECT_FALSE(o.Padded);
         EXPECT_TRUE(o.DisableSubtitle);
         // Square pixels are written as such.
         EXPECT_EQ(o.FrameAspectRatio, "1.33333333333333");
       }},
      {"ipod",
       [](auto& p, auto&, auto&) {
         // The ipod rule sets its own 320x240 frame in place of the profile's 640x480 size, and it
         // adds "_ipod" to the name.
         p.ExtName = "ipod";
         p.S = "640x480";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FileName, "/out/clip_(new)_ipod.mp4");
         EXPECT_EQ(o.FrameSize, "320x240");
         EXPECT_EQ(o.VideoCodec, "mpeg4");
         EXPECT_EQ(o.AudioCodec, "libfaac");
       }},
      {"ipod pads into its own size, not the profile's",
       [](auto& p, auto&, auto& s) {
         p.ExtName = "ipod";
         p.S = "640x480";
         // A 1280x720 source scaled to 320 wide is 180 tall. That leaves 240 - 180 = 60 rows of
         // bars, split 30 and 30.
         s = {"/in/clip.avi", 1280, 720, 25, 1};
       },
       [](const TPreparedOutput& o) {
         EXPECT_TRUE(o.Padded);
         EXPECT_EQ(o.FrameSize, "320x180");
         EXPECT_EQ(o.PadTop, 30);
         EXPECT_EQ(o.PadBottom, 30);
       }},
      {"ipod drops bars the profile's size needed",
       [](auto& p, auto&, auto& s) {
         // The 640x480 source already has the 4:3 shape of the ipod's 320x240 frame, so the bars a
         // 1280x720 frame would have needed are gone.
         p.ExtName = "ipod";
         p.S = "1280x720";
         s = {"/in/clip.avi", 640, 480, 25, 1};
       },
       [](const TPreparedOutput& o) {
         EXPECT_FALSE(o.Padded);
         EXPECT_EQ(o.FrameSize, "320x240");
         EXPECT_EQ(o.PadLeft + o.PadRight, 0);
       }},
      {"vcd", [](auto& p, auto&, auto&) { p.ExtName = "vcd"; },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FileName, "/out/clip_(new)_vcd_auto.mpg");
         EXPECT_EQ(o.TargetType, 1);
         EXPECT_EQ(o.TargetNorm, 0);
         EXPECT_EQ(o.TargetNormDefault, 1);
       }},
      {"dv", [](auto& p, auto&, auto&) { p.ExtName = "dv"; },
       [](const TPreparedOutput& o) {
         // Unlike vcd, the dv rule adds no suffix to the name and gives target type 0.
         EXPECT_EQ(o.FileName, "/out/clip_(new).dv");
         EXPECT_EQ(o.TargetType, 0);
       }},
      {"flv at 48000",
       [](auto& p, auto&, auto&) {
         // At 48000 Hz, flv output drops to 22050. At the profile's 44100 Hz, the rate is kept.
         p.ExtName = "flv";
         p.Ar = "48000";
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.AudioSampleRate, 22050); }},
      {"flv at 44100", [](auto& p, auto&, auto&) { p.ExtName = "flv"; },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.AudioSampleRate, 44100); }},
      {"numbers that are none fall back",
       [](auto& p, auto&, auto&) {
         // Texts that hold no number fall back to fixed values: 2 channels, 44100 Hz, 200000 and
         // 64000 bit/s. kSource's initializer leaves the audio rate at its default, so "Auto" here
         // does not take the source's rate as in the lossless case.
         p.Ac = "stereo";
         p.Ar = "Auto";
         p.B = "high";
         p.Ab = "";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.AudioChannels, 2);
         EXPECT_EQ(o.AudioSampleRate, 44100);
         EXPECT_EQ(o.VideoBitrate, 200000);
         EXPECT_EQ(o.AudioBitrate, 64000);
       }},
      {"channels before a blank", [](auto& p, auto&, auto&) { p.Ac = "1 (mono)"; },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.AudioChannels, 1); }},
      {"no b and no ab: panel not consulted",
       [](auto& p, auto& panel, auto&) {
         // With both bitrates absent, the panel's non-numeric qualities are never parsed, so they
         // raise no EConvertError as in the BadNumbers test. Both bitrates come out as -1.
         p.B.reset();
         p.Ab.reset();
         panel.VideoQuality = "fast";
         panel.AudioQuality = "loud";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.VideoBitrate, -1);
         EXPECT_EQ(o.AudioBitrate, -1);
       }},
      {"panel values win",
       [](auto&, auto& panel, auto&) {
         panel.Resolution = "640x480";
         panel.VideoQuality = "1000";
         // The panel's quality is also in kbit/s, and fractions count: 96.5 becomes 96500.
         panel.AudioQuality = "96.5";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FrameSize, "640x480");
         EXPECT_EQ(o.VideoBitrate, 1000000);
         EXPECT_EQ(o.AudioBitrate, 96500);
       }},
      {"auto size, rate and aspect from the source",
       [](auto& p, auto& panel, auto& s) {
         p.S = "Auto";
         p.R = "Auto";
         p.Aspect = "Auto";
         panel.Resolution = "Auto";
         // 30000/1001 is 29.97003..., which is written with two decimals. The frame aspect is
         // 640/480.
         s = {"/in/clip.avi", 640, 480, 30000, 1001};
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FrameSize, "640x480");
         EXPECT_EQ(o.FrameRate, "29.97");
         EXPECT_EQ(o.FrameAspectRatio, "1.33333333333333");
       }},
      {"auto aspect: the source's shape fills the frame",
       [](auto& p, auto&, auto& s) {
         p.Aspect = "Auto";
         // The frame stays at the profile's 320x240 with no bars. The source's 16:9 shape is
         // carried as the frame aspect instead.
         s = {"/in/clip.avi", 1280, 720, 25, 1};
       },
       [](const TPreparedOutput& o) {
         EXPECT_FALSE(o.Padded);
         EXPECT_EQ(o.FrameSize, "320x240");
         EXPECT_EQ(o.FrameAspectRatio, "1.77777777777778");
       }},
      {"anamorphic source, auto size: square pixels of its shown shape",
       [](auto& p, auto&, auto& s) {
         p.S = "Auto";
         // 720 stored pixels at 32/27 are 853.33 shown wide, which is made even as 854. The aspect
         // 854/480 is 1.779166....
         s = {"/in/dvd.mpg", 720, 480, 30000, 1001, 32.0 / 27};
       },
       [](const TPreparedOutput& o) {
         EXPECT_FALSE(o.Padded);
         EXPECT_EQ(o.FrameSize, "854x480");
         EXPECT_EQ(o.FrameAspectRatio, "1.77916666666667");  // 854x480 at 1:1
       }},
      {"anamorphic source, auto size and aspect: stored size with its shape",
       [](auto& p, auto&, auto& s) {
         p.S = "Auto";
         p.Aspect = "Auto";
         // With the aspect also Auto, the stored 720x480 is kept, and its shown shape 853.33/480
         // becomes the aspect.
         s = {"/in/dvd.mpg", 720, 480, 30000, 1001, 32.0 / 27};
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FrameSize, "720x480");
         EXPECT_EQ(o.FrameAspectRatio, "1.77777777777778");
       }},
      {"anamorphic source into a square frame: bars by its shown shape",
       [](auto&, auto&, auto& s) { s = {"/in/dvd.mpg", 720, 480, 25, 1, 32.0 / 27}; },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FrameSize, "320x180");
         EXPECT_EQ(o.PadTop + o.PadBottom, 60);
         EXPECT_EQ(o.FrameAspectRatio, "1.77777777777778");  // 320x180 at 1:1
       }},
      {"16:9 source on a 4:3 disc: bars in the disc's pixels, the disc's aspect kept",
       [](auto& p, auto&, auto& s) {
         p.ExtName = "dvd";
         p.S = "720x480";
         p.Aspect = "4:3";
         s = {"/in/clip.mp4", 1280, 720, 25, 1};
       },
       [](const TPreparedOutput& o) {
         // A 16:9 picture on a 4:3 frame covers 3/4 of its height: 480 × 0.75 = 360, with 120 rows
         // left as bars.
         EXPECT_EQ(o.FrameSize, "720x360");
         EXPECT_EQ(o.PadTop, 60);
         EXPECT_EQ(o.PadBottom, 60);
         // 720x360 shown at 16:9 gives pixels of 8:9, which make the whole frame 4:3.
         EXPECT_EQ(o.FrameAspectRatio, "1.77777777777778");
       }},
      {"same shape on a disc: the profile's aspect text",
       [](auto& p, auto&, auto& s) {
         p.ExtName = "dvd";
         p.S = "720x576";
         p.Aspect = "16:9";
         // A 1280x720 source and a 16:9 disc frame have the same shape, so no bars are added and
         // the profile's own "16:9" text is passed on.
         s = {"/in/clip.mp4", 1280, 720, 25, 1};
       },
       [](const TPreparedOutput& o) {
         EXPECT_FALSE(o.Padded);
         EXPECT_EQ(o.FrameSize, "720x576");
         EXPECT_EQ(o.FrameAspectRatio, "16:9");
       }},
      {"odd sizes become even within a pixel of the shape",
       [](auto& p, auto&, auto& s) {
         p.S = "Auto";
         s = {"/in/odd.mp4", 854, 481, 25, 1, 3812.0 / 3811};
       },
       [](const TPreparedOutput& o) {
         EXPECT_FALSE(o.Padded);
         EXPECT_EQ(o.FrameSize, "852x480");  // 854.2 x 481 shown: 480 high is 852.5 wide
       }},
      {"odd size with an aspect element keeps the stored size, made even",
       [](auto& p, auto&, auto& s) {
         p.S = "Auto";
         p.Aspect = "Auto";
         // Each odd dimension is lowered to the even number below it: 853 becomes 852 and 481
         // becomes 480.
         s = {"/in/odd.mp4", 853, 481, 25, 1};
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.FrameSize, "852x480"); }},
      {"lossless: Auto rate and channels follow the source",
       [](auto& p, auto&, auto& s) {
         // "Auto" takes the source's audio rate and channel count once the source gives them.
         p.Ar = "Auto";
         p.Ac = "Auto";
         s.AudioSampleRate = 48000;
         s.AudioChannels = 6;
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.AudioSampleRate, 48000);
         EXPECT_EQ(o.AudioChannels, 6);
       }},
      {"audio profile: no picture even from a video",
       [](auto& p, auto&, auto&) {
         // The audio group turns video off even when the source has pictures.
         p.GroupName = "Common Audio";
         p.ExtName = "m4a";
       },
       [](const TPreparedOutput& o) { EXPECT_TRUE(o.DisableVideo); }},
      {"single picture from a video: one frame at pt when the video is that long",
       [](auto& p, auto&, auto& s) {
         // Pi of 0 asks for a single picture. Pt is in seconds and DurationUs in microseconds, so
         // 5 s falls within 10 s and is taken as a 5000 ms start.
         p.GroupName = "Picture and Animation";
         p.Pt = "5";
         p.Pi = "0";
         s.DurationUs = 10000000;
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.StartTimeMs, 5000);
         EXPECT_EQ(o.ExtOptions, "vframes=1");
       }},
      {"single picture from a shorter video: its first frame",
       [](auto& p, auto&, auto& s) {
         p.GroupName = "Picture and Animation";
         p.Pt = "5";
         p.Pi = "0";
         p.ExtOptions = "qscale=2";
         // A 3 s video is shorter than the 5 s point, so the picture is taken from the start.
         // "vframes=1" is appended on its own line after the existing options.
         s.DurationUs = 3000000;
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.StartTimeMs, 0);
         EXPECT_EQ(o.ExtOptions, "qscale=2\nvframes=1");
       }},
      {"animation: every frame",
       [](auto& p, auto&, auto&) {
         p.GroupName = "Picture and Animation";
         // A non-zero Pi gives no frame limit.
         p.Pi = "100";
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.ExtOptions, ""); }},
      {"no video stream and auto size",
       [](auto& p, auto&, auto& s) {
         p.S = "Auto";
         // Sizes of -1 from a source without video are passed through unchanged and get no bars.
         s = {"/in/song.mp3", -1, -1, 0, 0};
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FrameSize, "-1x-1");  // the engine refuses it
         EXPECT_FALSE(o.Padded);
       }},
      {"names and tags",
       [](auto& p, auto&, auto&) {
         // The rmvb format becomes "rm" and turns on CopyTimestamps. The h264 codec maps to
         // libx264 with its fast first-pass preset, the "DivX" name gives the tag "DIVX", and
         // "rmaudio" leaves the audio codec empty.
         p.Format = "rmvb";
         p.VCodec = "h264";
         p.SName = "DivX";
         p.ACodec = "rmaudio";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.FileFormat, "rm");
         EXPECT_TRUE(o.CopyTimestamps);
         EXPECT_EQ(o.VideoCodec, "libx264");
         EXPECT_EQ(o.VideoPreset, "libx264-fastfirstpass");
         EXPECT_EQ(o.VideoTag, "DIVX");
         EXPECT_EQ(o.AudioCodec, "");
       }},
      {"H.264 without a pixel format of its own: 8-bit 4:2:0",
       [](auto& p, auto&, auto&) {
         // The pixel-format line is put in front of the profile's own option lines.
         p.GroupName = "Common Video";
         p.VCodec = "h264";
         p.ExtOptions = "movflags=+faststart";
       },
       [](const TPreparedOutput& o) {
         EXPECT_EQ(o.ExtOptions, "pix_fmt=yuv420p\nmovflags=+faststart");
       }},
      {"H.264 with a pixel format of its own keeps it",
       [](auto& p, auto&, auto&) {
         p.GroupName = "Common Video";
         p.VCodec = "h264";
         // An existing pix_fmt line is kept, and no second one is added.
         p.ExtOptions = "pix_fmt=yuv444p";
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.ExtOptions, "pix_fmt=yuv444p"); }},
      {"H.264 by the mkv rule: 8-bit 4:2:0 too",
       [](auto& p, auto&, auto&) {
         p.GroupName = "Common Video";
         // The mkv rule gives H.264 even though the profile's codec is mpeg4, so the 8-bit 4:2:0
         // line is added too.
         p.ExtName = "mkv";
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.ExtOptions, "pix_fmt=yuv420p"); }},
      {"other encoders keep the source's pixel format",
       [](auto& p, auto&, auto&) { p.GroupName = "Common Video"; },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.ExtOptions, ""); }},
      {"xvid tag", [](auto& p, auto&, auto&) { p.SName = "Xvid"; },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.VideoTag, "XVID"); }},
      {"mkv gives H.264 except for the newer codecs",
       [](auto& p, auto&, auto&) {
         p.ExtName = "mkv";
         // libx265 is left as it is under the mkv rule.
         p.VCodec = "libx265";
       },
       [](const TPreparedOutput& o) { EXPECT_EQ(o.VideoCodec, "libx265"); }},
      {"wma",
       [](auto& p, auto&, auto&) {
         p.ExtName = "wma";
         // The wma rule turns video off, sets the wmav2 codec and leaves the file format empty.
         p.Format = "xwmv";
       },
       [](const TPreparedOutput& o) {
         EXPECT_TRUE(o.DisableVideo);
         EXPECT_EQ(o.AudioCodec, "wmav2");
         EXPECT_EQ(o.FileFormat, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTaskProfileItems p = mp4Profile();
    qv::TTaskPanelValues panel = kPanel;
    qv::TTaskSource source = kSource;
    c.setup(p, panel, source);
    TPreparedOutput o;
    // The assertion stops the whole test at the first case that throws, so the cases after it are
    // not run.
    ASSERT_NO_THROW(o = prepare(p, panel, source));
    c.check(o);
  }
}

// A line matches only when its whole name, up to any "=", is the one asked for. That is why "pix"
// finds nothing, and a bare "vn" gives an empty value rather than no value.
TEST(OptionLineValue, TheLastLineThatNamesTheOptionWins) {
  const std::string lines = "autorotate=0\npix_fmt=yuv420p\nautorotate=1\nvn";
  EXPECT_EQ(qv::OptionLineValue(lines, "autorotate"), "1");
  EXPECT_EQ(qv::OptionLineValue(lines, "pix_fmt"), "yuv420p");
  EXPECT_EQ(qv::OptionLineValue(lines, "vn"), "");
  EXPECT_EQ(qv::OptionLineValue(lines, "pix"), std::nullopt);
  EXPECT_EQ(qv::OptionLineValue("", "autorotate"), std::nullopt);
}

// With the interlace flags and an Auto rate, each source rate maps to a standard one: 25 and 50 to
// 25, 30 and 60 to 30, and anything else, including 24, 23.976 and an unknown 0/0, to 29.97.
TEST(PrepareOutput, InterlacedOutputKeepsAStandardFieldRate) {
  TTaskProfileItems p = mp4Profile();
  p.GroupName = "HD Video";
  p.VCodec = "mpeg2video";
  p.R = "Auto";
  p.ExtOptions = "flags=+ilme+ildct\ntop=1";
  const struct {
    int num, den;
    const char* rate;
  } cases[] = {{25, 1, "25"},         {50, 1, "25"},        {30000, 1001, "29.97"},
               {60000, 1001, "29.97"}, {30, 1, "30"},        {60, 1, "30"},
               {24000, 1001, "29.97"}, {24, 1, "29.97"},     {0, 0, "29.97"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    qv::TTaskSource source = kSource;
    source.FrameRateNum = c.num;
    source.FrameRateDen = c.den;
    EXPECT_EQ(prepare(p, kPanel, source).FrameRate, c.rate);
  }
  // Progressive output keeps the source's rate; a rate the profile names stays.
  qv::TTaskSource film = kSource;
  // The denominator is still kSource's 1, so this is 24/1. The progressive result is written with
  // two decimals, unlike the "25" the interlaced table gives.
  film.FrameRateNum = 24;
  p.ExtOptions = "";
  EXPECT_EQ(prepare(p, kPanel, film).FrameRate, "24.00");
  p.ExtOptions = "flags=+ilme+ildct";
  p.R = "25";
  // A rate the profile names stays, even with the interlace flags present.
  EXPECT_EQ(prepare(p, kPanel, film).FrameRate, "25");
}

// Unlike the profile's texts, bad panel numbers and a size written without "x" raise EConvertError
// instead of falling back.
TEST(PrepareOutput, BadNumbersFromThePanelOrSizeAreErrors) {
  qv::TTaskPanelValues panel = kPanel;
  panel.VideoQuality = "fast";
  EXPECT_THROW(prepare(mp4Profile(), panel), qv::EConvertError);
  panel = kPanel;
  panel.AudioQuality = "96kbps";
  EXPECT_THROW(prepare(mp4Profile(), panel), qv::EConvertError);
  panel = kPanel;
  panel.Resolution = "640*480";
  EXPECT_THROW(prepare(mp4Profile(), panel), qv::EConvertError);
}

// A name that is already taken gets a counter inside the parentheses, starting at 1.
TEST(PrepareOutput, SameSourceTwiceGetsTwoNames) {
  std::set<std::string> taken;
  taken.insert(prepare(mp4Profile(), kPanel, kSource, taken).FileName);
  EXPECT_EQ(prepare(mp4Profile(), kPanel, kSource, taken).FileName, "/out/clip_(new_1).mp4");
}

TEST(TaskProfileItems, RequiredAndOptionalItems) {
  qvtest::ScratchDir d;
  // The spaces around " mp4 " and " 2 " are trimmed when the values are read.
  const std::string main = "<Main><ExtName> mp4 </ExtName><Format>mp4</Format></Main>";
  const std::string required =
      R"(<ac Value=" 2 "/><ar Value="44100"/><s Value="Auto"/><r Value="25"/><acodec Value="mp3"/>)";
  auto items = qv::ReadTaskProfileItems(d.write(
      "a.pf", "<P>" + main + "<Parameter>" + required + R"(<b Value="768"/></Parameter></P>)"));
  EXPECT_EQ(items.ExtName, "mp4");
  // A missing item with a text value reads as empty. A missing optional item reads as no value.
  EXPECT_EQ(items.SName, "");
  EXPECT_EQ(items.Ac, "2");
  EXPECT_EQ(items.B, "768");
  EXPECT_FALSE(items.Ab.has_value());
  EXPECT_FALSE(items.VCodec.has_value());

  // A profile holding only ac lacks the other required items.
  EXPECT_THROW(qv::ReadTaskProfileItems(d.write(
                   "b.pf", "<P>" + main + "<Parameter>" + R"(<ac Value="2"/></Parameter></P>)")),
               qv::EProfileError);
  // A profile without its Main part is rejected, as is a file that does not exist.
  EXPECT_THROW(qv::ReadTaskProfileItems(
                   d.write("c.pf", "<P><Parameter>" + required + "<aspect/></Parameter></P>")),
               qv::EProfileError);
  EXPECT_THROW(qv::ReadTaskProfileItems(d.path() + "/none.pf"), qv::EProfileError);

  // The group, the picture items and the option lines (each trimmed, blank ones left out).
  items = qv::ReadTaskProfileItems(d.write(
      "d.pf", R"(<P><Group><GroupName language="Picture and Animation"/></Group>)" + main +
                  "<Parameter>" + required + R"(<pt Value=" 5 "/><pi Value="0"/></Parameter>)" +
                  "<ExtOptions>\n  coder=0\r\n\n  level=13  \n</ExtOptions></P>"));
  // The group name comes from the language attribute of GroupName.
  EXPECT_EQ(items.GroupName, "Picture and Animation");
  EXPECT_EQ(items.Pt, "5");
  EXPECT_EQ(items.Pi, "0");
  // CRLF line ends, blank lines and the spaces around each line are dropped, and the lines are
  // joined with "\n".
  EXPECT_EQ(items.ExtOptions, "coder=0\nlevel=13");
  EXPECT_EQ(qv::ReadTaskProfileItems(d.path() + "/a.pf").ExtOptions, "");  // older files
}

TEST(RowTexts, DurationAndSize) {
  EXPECT_EQ(qv::FormatDuration(0), "00:00:00");
  // The duration is in microseconds and the seconds are cut, not rounded: 3599.999999 s shows as
  // 00:59:59. The hours are not wrapped, so 100 h and 61.5 s show as 100:01:01.
  EXPECT_EQ(qv::FormatDuration(3599999999), "00:59:59");
  EXPECT_EQ(qv::FormatDuration(int64_t{100} * 3600 * 1000000 + 61500000), "100:01:01");
  // The size is in bytes over 1048576: 1572864 is 1.5, shown with two decimals.
  EXPECT_EQ(qv::FormatSizeMB(1572864), "1.50MB");
  EXPECT_EQ(qv::FormatSizeMB(0), "0.00MB");
}
