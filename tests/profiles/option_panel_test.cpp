// The option panel's combo rules and the "selected task unchanged" test.
#include <gtest/gtest.h>

#include "profiles/optionpanel.h"
#include "profiles/textrules.h"
#include "tasks/taskchoices.h"

using qv::TOptionCombo;

namespace {

// Renders each entry as "[Shown|Value]" so a whole combo compares as one string; a combo with no
// entries gives "".
std::string pairs(const TOptionCombo& c) {
  std::string s;
  for (const auto& e : c.Entries) s += "[" + e.Shown + "|" + e.Value + "]";
  return s;
}

}  // namespace

// The cases check how FillOptionCombo pairs entries by comma position. A value keeps only its text
// before " (", so "1 (one)" gives "1" and "x (y) (z)" gives "x". The current value is matched
// exactly, blanks and case included, and a miss gives index -1 with empty text. With empty values
// and an empty current value, the first entry matches, giving index 0 and "A".
TEST(OptionCombo, SplittingAndSelection) {
  struct Case {
    const char* shown;
    const char* values;
    const char* current;
    const char* pairs;
    int index;
    const char* text;
  } cases[] = {
      {"A,B,C", "1 (one),2,3", "2", "[A|1][B|2][C|3]", 1, "B"},
      // Fewer values than shown texts: the last shown text takes the rest of the values.
      {"A,B,C", "7 (remark)", "7", "[A|][B|][C|7]", 2, "C"},
      // Blanks after commas are kept on both sides.
      {"Low, High", "384, 768", " 768", "[Low|384][ High| 768]", 1, " High"},
      {"Low, High", "384, 768", "768", "[Low|384][ High| 768]", -1, ""},
      // More values than shown texts: the last entry's value keeps the extra commas.
      {"A,B", "1,2,3", "2,3", "[A|1][B|2,3]", 1, "B"},
      {"A,B", "", "", "[A|][B|]", 0, "A"},
      {"Only", "x (y) (z)", "x", "[Only|x]", 0, "Only"},
      // Values compare case-sensitively; the video quality of a profile without "b" is "-1".
      {"Auto,320x240", "Auto,320x240", "auto", "[Auto|Auto][320x240|320x240]", -1, ""},
      {"Low,High", "384,768", "-1", "[Low|384][High|768]", -1, ""},
      {"", "1,2", "1", "", -1, ""},
  };
  // Each case builds a fresh combo, so no selection carries over from the previous case.
  for (const Case& c : cases) {
    TOptionCombo combo = qv::FillOptionCombo(c.shown, c.values, c.current);
    SCOPED_TRACE(std::string(c.shown) + " / " + c.values);
    EXPECT_EQ(pairs(combo), c.pairs);
    EXPECT_EQ(combo.ItemIndex, c.index);
    EXPECT_EQ(combo.Text, c.text);
  }
}

// ComboValue looks up the text case-insensitively, so "high" gives "768". A text whose value is
// empty, such as "Other", comes back unchanged, and so does a text with no entry, such as "999".
TEST(OptionCombo, ValueOfTheText) {
  // The trailing comma in the values gives "Other" an empty value.
  TOptionCombo c = qv::FillOptionCombo("Low,High,Other", "384,768,", "");
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {{"Low", "384"}, {"high", "768"}, {"Other", "Other"}, {"999", "999"}, {"", ""}};
  for (const Case& k : cases) {
    c.Text = k.text;
    EXPECT_EQ(qv::ComboValue(c), k.value) << k.text;
  }
}

// The profile's number 768 is matched against the video values and selects "High". Audio has no
// display or value lists, so its combo stays empty.
TEST(OptionCombo, PanelFromProfile) {
  qv::TProfile p;
  p.Resolution = "640x480";
  p.ResolutionDisplay = "320x240,640x480";
  p.ResolutionValues = "320x240,640x480";
  p.VideoQuality = 768;
  p.VideoQualityDisplay = "Low,High";
  p.VideoQualityValues = "384,768";
  p.AudioQuality = "96";
  qv::TOptionPanel panel = qv::FillOptionPanel(p);
  EXPECT_EQ(panel.Resolution.Text, "640x480");
  EXPECT_EQ(qv::ComboValue(panel.VideoQuality), "768");
  EXPECT_EQ(panel.VideoQuality.Text, "High");
  EXPECT_TRUE(panel.AudioQuality.Entries.empty());  // no lists: stays empty
  EXPECT_EQ(qv::ComboValue(panel.AudioQuality), "");
}

// For matroska and mp4 in the video groups shown, a third audio entry carrying kSameAsSourceAudio
// is added. Its shown text follows the language folder in the profile path, English or Chinese. An
// iPhone group or an avi format gets no such entry.
TEST(OptionCombo, SameAsSourceWhereTheContainerHoldsTheSoundOfFilms) {
  struct Case {
    const char* format;
    const char* group;
    const char* path;
    const char* shown;  // "" for none
  } cases[] = {
      {"matroska", "Common Video", "/p/English/04_video/a.pf", "same as source"},
      {"mp4", "HD Video", "/p/English/05_hd/a.pf", "same as source"},
      {"mp4", "HD Video", "/p/Chinese/05_hd/a.pf", "与源相同"},
      {"mp4", "iPhone", "/p/English/07_iphone/a.pf", ""},
      {"avi", "Common Video", "/p/English/04_video/a.pf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.group);
    qv::TProfile p;
    p.Format = c.format;
    p.GroupName = c.group;
    p.FilePath = c.path;
    p.AudioQuality = "128";
    p.AudioQualityDisplay = "Low,High";
    p.AudioQualityValues = "128,192";
    const qv::TOptionPanel panel = qv::FillOptionPanel(p);
    // An empty expected text means no extra entry, so the combo keeps only its two listed entries.
    const bool offered = *c.shown != 0;
    ASSERT_EQ(panel.AudioQuality.Entries.size(), offered ? 3u : 2u);
    if (offered) {
      EXPECT_EQ(panel.AudioQuality.Entries.back().Shown, c.shown);
      EXPECT_EQ(panel.AudioQuality.Entries.back().Value, qv::kSameAsSourceAudio);
    }
  }
}

// OptionsUsed decides per group. A video profile with VideoQuality -1 drops the video combo. An
// audio group uses only audio, a lossless audio group uses none, and a picture group uses only the
// resolution.
TEST(OptionCombo, OptionsAProfileUsesAndPictureSizes) {
  qv::TProfile video;
  video.GroupName = "Common Video";
  video.VideoQuality = 768;
  video.AudioQuality = "128";
  qv::TProfile noB = video;
  noB.VideoQuality = -1;
  qv::TProfile audio;
  audio.GroupName = "Common Audio";
  audio.AudioQuality = "128";
  qv::TProfile lossless;
  lossless.GroupName = "Lossless Audio";
  qv::TProfile picture;
  picture.GroupName = "Picture and Animation";
  picture.PictureSize = "Auto";
  picture.PictureSizeDisplay = "Auto (as source),320x240";
  picture.PictureSizeValues = "Auto (as source),320x240";
  const struct {
    const qv::TProfile& p;
    bool resolution, video, audio;
  } cases[] = {{video, true, true, true},
               {noB, true, false, true},
               {audio, false, false, true},
               {lossless, false, false, false},
               {picture, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.GroupName);
    const qv::TOptionUse use = qv::OptionsUsed(c.p);
    EXPECT_EQ(use.Resolution, c.resolution);
    EXPECT_EQ(use.VideoQuality, c.video);
    EXPECT_EQ(use.AudioQuality, c.audio);
  }
  // A picture profile's sizes fill the resolution combo; "Auto" leaves the size to the source.
  const qv::TOptionPanel panel = qv::FillOptionPanel(picture);
  // The picture sizes replace the resolution list. The current "Auto" matches the value "Auto (as
  // source)" cut at " (", so the text keeps the remark while the value is "Auto".
  ASSERT_EQ(panel.Resolution.Entries.size(), 2u);
  EXPECT_EQ(panel.Resolution.Text, "Auto (as source)");
  EXPECT_EQ(qv::ComboValue(panel.Resolution), "Auto");
}

// TaskMatchesChoices must be true only when the choices would rebuild this exact task. The profile
// text and folder are compared after trimming, and a trailing slash on the folder is ignored. A
// resolution of "Auto" or "" fails unless the profile does not use resolution.
TEST(SelectedTask, MatchesChoicesOnlyWhenRebuildingChangesNothing) {
  qv::TAdvProfile task;
  task.ProfileName = "iPod - Video";
  task.FrameSize = "320x240";
  task.VideoBitrate = 768000;
  task.AudioBitrate = 128000;
  task.InputFile = "/in/clip.avi";
  task.OutputFile = "/out/clip_(new).mp4";
  // The baseline deliberately carries blanks around the profile name and folder to show that they
  // are trimmed.
  const qv::TTaskChoices same{"iPod - Video ", "320x240", "768", "128", " /out "};

  struct Case {
    const char* what;
    std::function<void(qv::TTaskChoices&, qv::TAdvProfile&)> change;
    bool matches;
  } cases[] = {
      {"everything the same", [](auto&, auto&) {}, true},
      {"folder given with its slash", [](auto& c, auto&) { c.OutputFolderText = "/out/"; }, true},
      {"other profile", [](auto& c, auto&) { c.ProfileText = "iPod - Other"; }, false},
      {"other size", [](auto& c, auto&) { c.Resolution = "640x480"; }, false},
      {"size Auto", [](auto& c, auto&) { c.Resolution = "Auto"; }, false},
      {"size empty", [](auto& c, auto&) { c.Resolution = ""; }, false},
      {"size of a profile that writes no picture",
       [](auto& c, auto&) {
         c.Resolution = "";
         c.Used.Resolution = false;
       },
       true},
      {"padded size", [](auto&, auto& t) { t.FrameSize = "320x180"; }, false},
      {"other video bit rate", [](auto& c, auto&) { c.VideoQuality = "384"; }, false},
      {"video bit rate not a number", [](auto& c, auto&) { c.VideoQuality = "fast"; }, false},
      {"video bit rate with a fraction", [](auto& c, auto&) { c.VideoQuality = "768.0"; }, false},
      {"profile without b",
       [](auto& c, auto& t) {
         t.VideoBitrate = -1;
         c.VideoQuality = "";
         c.Used.VideoQuality = false;
       },
       true},
      {"video combo empty", [](auto& c, auto&) { c.VideoQuality = ""; }, false},
      {"audio bit rate as a decimal",
       [](auto& c, auto& t) {
         c.AudioQuality = "127.9995";
         t.AudioBitrate = 128000;
       },
       true},
      {"audio bit rate half rounds to even",
       [](auto& c, auto& t) {
         c.AudioQuality = "0.0025";
         t.AudioBitrate = 2;
       },
       true},
      {"audio combo empty", [](auto& c, auto&) { c.AudioQuality = ""; }, false},
      {"profile without ab",
       [](auto& c, auto& t) {
         t.AudioBitrate = -1;
         c.AudioQuality = "";
         c.Used.AudioQuality = false;
       },
       true},
      {"other folder", [](auto& c, auto&) { c.OutputFolderText = "/elsewhere"; }, false},
      {"same folder as the source",
       [](auto& c, auto& t) {
         c.OutputFolderText = "<和输入目录一致>";
         t.OutputFile = "/in/clip_(new).mp4";
       },
       true},
      {"source folder chosen, output elsewhere",
       [](auto& c, auto&) { c.OutputFolderText = "<和输入目录一致>"; }, false},
  };
  // Every case changes its own copies of the baseline choices and task, so the changes never
  // accumulate.
  for (const Case& c : cases) {
    qv::TTaskChoices choices = same;
    qv::TAdvProfile t = task;
    c.change(choices, t);
    EXPECT_EQ(qv::TaskMatchesChoices(t, choices), c.matches) << c.what;
  }
}

// Video quality must be whole kilobits with no trailing blank. "3000000" would be 3e9 bit/s, which
// is above 2147483647. Audio quality accepts blanks, fractions and exponents, so "1e2" gives
// 100000, but it rejects a decimal comma and "nan".
TEST(SelectedTask, QualityConversions) {
  EXPECT_EQ(qv::VideoQualityToBitrate(" 768"), 768000);
  EXPECT_THROW(qv::VideoQualityToBitrate("768 "), qv::EConvertError);
  EXPECT_THROW(qv::VideoQualityToBitrate("3000000"), qv::EConvertError);  // beyond 32 bits
  EXPECT_EQ(qv::AudioQualityToBitrate(" 96.5 "), 96500);
  EXPECT_EQ(qv::AudioQualityToBitrate("1e2"), 100000);
  EXPECT_THROW(qv::AudioQualityToBitrate("96,5"), qv::EConvertError);
  EXPECT_THROW(qv::AudioQualityToBitrate("nan"), qv::EConvertError);
}
