// The rules of which audio tracks and subtitles a task keeps, the user's choice and its text
// form, and the option lines that carry a plan to the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/streamchoice.h"
#include "testsupport.h"

namespace {

using qv::TSourceStream;
using qv::TStreamChoice;
using qv::TStreamPlan;
using qv::TStreamSource;
using qv::TStreamTarget;

// Builds one probed stream as the chooser sees it. The two subtitle flags come from the codec
// alone, so each subtitle is exactly one of text or bitmap, and only "dvd_subtitle" counts as
// bitmap. For example, "ass" gives TextSubtitle true and BitmapSubtitle false.
TSourceStream stream(TSourceStream::TKind kind, int file, int index, const char* codec,
                     const char* language, bool isDefault = false) {
  TSourceStream s;
  s.Kind = kind;
  s.File = file;
  s.Index = index;
  s.Codec = codec;
  s.Language = language;
  s.Default = isDefault;
  s.TextSubtitle = kind == TSourceStream::skSubtitle && std::string(codec) != "dvd_subtitle";
  s.BitmapSubtitle = kind == TSourceStream::skSubtitle && !s.TextSubtitle;
  return s;
}

// Streams 0..5 of the film, then 6, the external file "film.chs.srt" in GBK:
// 0 video, 1 aac eng (default), 2 ac3 fre, 3 subrip eng (default), 4 ass fre, 5 dvd_subtitle eng.
TStreamSource film() {
  TStreamSource s;
  s.Streams = {stream(TSourceStream::skVideo, 0, 0, "h264", ""),
               stream(TSourceStream::skAudio, 0, 1, "aac", "eng", true),
               stream(TSourceStream::skAudio, 0, 2, "ac3", "fre"),
               stream(TSourceStream::skSubtitle, 0, 3, "subrip", "eng", true),
               stream(TSourceStream::skSubtitle, 0, 4, "ass", "fre"),
               stream(TSourceStream::skSubtitle, 0, 5, "dvd_subtitle", "eng"),
               stream(TSourceStream::skSubtitle, 1, 0, "subrip", "chi")};
  // The external entry stands for the stream at position 6, whose File is 1 and Index is 0. It
  // gives the path, a language, the code taken from the file name, a flag left false, and the
  // encoding the file is read as. That encoding later appears as the "subcharenc=GB18030" line.
  s.External = {{"/films/film.chs.srt", "chi", "chs", false, "GB18030"}};
  return s;
}

// Sets only the container, the device flag and the audio codec. The "aac" default matters for
// WebM: with a codec that is not WebM's own, the "webm aac" case keeps one audio track where
// "libvorbis" keeps two.
TStreamTarget target(const char* container, bool device = false, const char* audio = "aac") {
  TStreamTarget t;
  t.Container = container;
  t.Device = device;
  t.AudioCodec = audio;
  return t;
}

// Reduces a planned subtitle to its stream position and output codec. Whole lists can then be
// compared with ==, and the plan's other subtitle fields are ignored.
struct Sub {
  int stream;
  std::string codec;
  bool operator==(const Sub&) const = default;
};
// Keeps the plan's order, so each expectation also checks the order of the subtitles in the
// output.
std::vector<Sub> subtitles(const TStreamPlan& p) {
  std::vector<Sub> out;
  for (const auto& s : p.Subtitles) out.push_back({s.Stream, s.Codec});
  return out;
}

TEST(StreamChoice, EachTargetKeepsWhatItsContainerHolds) {
  const TStreamSource source = film();
  // Positions in the plan are positions in source.Streams, and burn is -1 when nothing is burned
  // in. As a worked count, avi drops audio 2 and subtitles 3 to 6 and expects five notes, and mp4
  // drops only the bitmap track 5 and expects one.
  struct Case {
    const char* what;
    TStreamTarget target;
    TStreamChoice choice;
    std::vector<int> audio;
    std::vector<Sub> subtitles;
    int burn;
    size_t notes;  // lines naming what was left out
  } cases[] = {
      // Matroska keeps everything as it is; the legacy-encoded file is re-encoded to UTF-8.
      {"mkv", target("matroska"), {}, {1, 2},
       {{3, "copy"}, {4, "copy"}, {5, "copy"}, {6, "subrip"}}, -1, 0},
      {"mp4", target("mp4"), {}, {1, 2}, {{3, "mov_text"}, {4, "mov_text"}, {6, "mov_text"}}, -1,
       1},
      {"webm", target("webm", false, "libvorbis"), {}, {1, 2},
       {{3, "webvtt"}, {4, "webvtt"}, {6, "webvtt"}}, -1, 1},
      // WebM takes several tracks of its own audio codecs only.
      {"webm aac", target("webm", false, "aac"), {}, {1}, {{3, "webvtt"}, {4, "webvtt"}, {6, "webvtt"}},
       -1, 2},
      {"ts", target("mpegts"), {}, {1, 2}, {}, -1, 4},
      {"avi", target("avi"), {}, {1}, {}, -1, 5},
      {"device mp4", target("mp4", true), {}, {1}, {}, -1, 1},
      {"device, subtitles asked for", target("mp4", true), {"", "keep"}, {1},
       {{3, "mov_text"}, {4, "mov_text"}, {6, "mov_text"}}, -1, 2},
      {"device, every track asked for", target("mp4", true), {"all", ""}, {1, 2}, {}, -1, 0},
      {"track 2", target("matroska"), {"2", "none"}, {2}, {}, -1, 0},
      {"no track 3", target("matroska"), {"3", "none"}, {1}, {}, -1, 1},
      {"the default track", target("matroska"), {"default", "none"}, {1}, {}, -1, 0},
      // The burned track is not kept; the others follow the rules.
      {"burn the bitmap", target("mp4"), {"", "burn:3"}, {1, 2},
       {{3, "mov_text"}, {4, "mov_text"}, {6, "mov_text"}}, 5, 0},
      {"burn the file", target("matroska"), {"", "burn:4"}, {1, 2},
       {{3, "copy"}, {4, "copy"}, {5, "copy"}}, 6, 0},
      {"burn on a device", target("mp4", true), {"", "burn:1"}, {1}, {}, 3, 1},
      {"no subtitle 9", target("mp4", true), {"", "burn:9"}, {1}, {}, -1, 2},
  };
  // Each case runs against the same film, with "eng" as the user's language.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TStreamPlan plan = qv::ChooseStreams(source, c.target, c.choice, "eng");
    // Position 0 is the film's only video stream, so every case must keep it.
    EXPECT_EQ(plan.Video, 0);
    EXPECT_EQ(plan.Audio, c.audio);
    EXPECT_EQ(subtitles(plan), c.subtitles);
    EXPECT_EQ(plan.Burn, c.burn);
    EXPECT_EQ(plan.Notes.size(), c.notes);
    // rfind with start 0 tests for a prefix, so each note must begin with "***".
    for (const std::string& n : plan.Notes) EXPECT_EQ(n.rfind("***", 0), 0u) << n;
  }
}

TEST(StreamChoice, OutputsWithoutPictureOrSound) {
  // A copy is made, because the cover is inserted into it.
  TStreamSource source = film();
  // A cover picture first: the film's own video is the one taken.
  TSourceStream cover = stream(TSourceStream::skVideo, 0, 7, "mjpeg", "");
  // The Picture flag is what marks the inserted stream as a cover. Putting it at the front shifts
  // each position up by one, so the film's video becomes 1 and its audio becomes 2 and 3.
  cover.Picture = true;
  source.Streams.insert(source.Streams.begin(), cover);
  TStreamTarget t = target("matroska");
  EXPECT_EQ(qv::ChooseStreams(source, t, {}, "").Video, 1);

  // An audio profile: sound only, no subtitles and nothing to say about them.
  t = target("ipod");
  // Audio set on the target makes a sound-only output: no video (-1), both audio tracks kept at
  // their shifted positions, and no subtitle notes.
  t.Audio = true;
  TStreamPlan plan = qv::ChooseStreams(source, t, {}, "");
  EXPECT_EQ(plan.Video, -1);
  EXPECT_EQ(plan.Audio, (std::vector<int>{2, 3}));
  EXPECT_TRUE(plan.Subtitles.empty());
  EXPECT_TRUE(plan.Notes.empty());
  // A picture profile without sound.
  t = target("image2");
  // A picture target with HasAudio false keeps no audio and no subtitles, and says nothing about
  // what it drops.
  t.Picture = true;
  t.HasAudio = false;
  plan = qv::ChooseStreams(source, t, {}, "");
  EXPECT_TRUE(plan.Audio.empty());
  EXPECT_TRUE(plan.Subtitles.empty());
  EXPECT_TRUE(plan.Notes.empty());
}

TEST(StreamChoice, TheOneTrackKeptFollowsTheDefaultMarkThenTheUsersLanguage) {
  struct Track {
    const char* language;
    bool isDefault;
    bool secondary = false;  // commentary, description, for the impaired
  };
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    const char* user;
    int kept;  // index of the track
  } cases[] = {
      {"marked default wins over the language", {{"eng", false}, {"fre", true}}, "eng", 1},
      {"of several marked, the user's language", {{"eng", true}, {"fre", true}}, "fre", 1},
      {"none marked: the user's language", {{"eng", false}, {"fra", false}}, "fre", 1},
      {"none marked, no language: the first", {{"eng", false}, {"fre", false}}, "jpn", 0},
      {"no language known", {{"", false}, {"fre", false}}, "", 0},
      {"a commentary is no main track, even in the user's language",
       {{"eng", false, true}, {"fre", false}}, "eng", 1},
      {"nor when it is the one marked default", {{"eng", true, true}, {"fre", false}}, "eng", 1},
      {"main tracks marked default come first", {{"eng", false, true}, {"fre", false},
                                                  {"ger", true}}, "eng", 2},
      {"only commentaries: the rules among them", {{"fre", false, true}, {"eng", false, true}},
       "eng", 1},
  };
  // Each case builds a source of audio tracks only, where track k sits at position k.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStreamSource source;
    for (size_t k = 0; k < c.tracks.size(); ++k)
      source.Streams.push_back(stream(TSourceStream::skAudio, 0, int(k), "aac",
                                      c.tracks[k].language, c.tracks[k].isDefault));
    // Secondary is set afterwards because stream() has no parameter for it.
    for (size_t k = 0; k < c.tracks.size(); ++k) source.Streams[k].Secondary = c.tracks[k].secondary;
    // The avi target keeps a single audio track, so exactly one choice is made. In the "none
    // marked" case the user's "fre" matches the track tagged "fra" because both normalize to
    // "fre". In the "main tracks marked default come first" case, the marked, non-secondary "ger"
    // track wins over the secondary "eng" track.
    const TStreamPlan plan = qv::ChooseStreams(source, target("avi"), {}, c.user);
    ASSERT_EQ(plan.Audio.size(), 1u);
    EXPECT_EQ(plan.Audio[0], c.kept);
  }
}

TEST(StreamChoice, ChaptersAndAttachmentsLeftOutAreSaidOnce) {
  TStreamSource source = film();
  // With three chapters and two attachments, each container's notes show which of the two it
  // cannot hold.
  source.Chapters = 3;
  source.Attachments = 2;
  // Each row lists, in note order, the words its notes must contain. Matroska drops nothing, mp4
  // and mov drop only attachments, and avi and mpegts drop both.
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"matroska", {}},
      {"mp4", {"attached"}},
      {"mov", {"attached"}},
      {"avi", {"chapters", "attached"}},
      {"mpegts", {"chapters", "attached"}}};
  for (const auto& [container, said] : cases) {
    SCOPED_TRACE(container);
    std::vector<std::string> notes;
    // Only notes that name chapters or attachments are kept, so notes about dropped streams do not
    // count.
    for (const std::string& n : qv::ChooseStreams(source, target(container), {}, "eng").Notes)
      if (n.find("chapters") != std::string::npos || n.find("attached") != std::string::npos)
        notes.push_back(n);
    // Comparing the counts makes each omission be said once, not once per chapter or attachment.
    ASSERT_EQ(notes.size(), said.size());
    for (size_t k = 0; k < said.size(); ++k)
      EXPECT_NE(notes[k].find(said[k]), std::string::npos) << notes[k];
  }
}

TEST(StreamChoice, PreferredLanguagesChooseTheTrackAndOrderTheTracks) {
  // film(): audio 1 eng (default), 2 fre; subtitles 3 eng, 4 fre, 5 eng (DVD), 6 chi (file).
  const TStreamSource source = film();
  qv::TLanguageOrder order;
  std::string bad;
  // Parse accepts a comma list with spaces and turns two-letter codes into three-letter ones: "zh,
  // fr" gives {"chi", "fre"}.
  ASSERT_TRUE(qv::TLanguageOrder::Parse("zh, fr", order.Subtitles, bad));
  EXPECT_EQ(order.Subtitles, (std::vector<std::string>{"chi", "fre"}));
  ASSERT_TRUE(qv::TLanguageOrder::Parse("fra,en", order.Audio, bad));
  // Matroska keeps every track, and the preferred order only reorders them. Audio becomes fre 2
  // then eng 1. Subtitles become chi 6, then fre 4, then the English ones 3 and 5 in source order.
  const TStreamPlan all = qv::ChooseStreams(source, target("matroska"), {}, "eng", order);
  EXPECT_EQ(all.Audio, (std::vector<int>{2, 1}));
  EXPECT_EQ(subtitles(all), (std::vector<Sub>{{6, "subrip"}, {4, "copy"}, {3, "copy"}, {5, "copy"}}));
  // One track: the default mark comes first; among the marked (all, when none is) the
  // preferred languages choose, before the desktop's.
  TStreamSource unmarked = source;
  // Clearing the default mark on track 1 leaves no track marked, so every track is a candidate.
  // The preferred "fre" then picks track 2, while without an order the user's "eng" picks track 1.
  unmarked.Streams[1].Default = false;
  EXPECT_EQ(qv::ChooseStreams(unmarked, target("avi"), {}, "eng", order).Audio,
            (std::vector<int>{2}));
  EXPECT_EQ(qv::ChooseStreams(unmarked, target("avi"), {}, "eng").Audio, (std::vector<int>{1}));
  // Codes that are no language are named.
  std::vector<std::string> languages;
  // Parsing fails on a code that is not a language and puts that code into bad.
  EXPECT_FALSE(qv::TLanguageOrder::Parse("en,klingon", languages, bad));
  EXPECT_EQ(bad, "klingon");
}

TEST(StreamChoice, BurnForcedPartsTakesTheForcedTrackInTheLanguageOfTheSound) {
  // film(): audio 1 eng, 2 fre; subtitles 3 eng text, 4 fre text (forced where the case says),
  // 5 eng DVD bitmaps. Without a forced track the parts marked forced in the bitmap track of the
  // sound's language are burned in, and that track is still kept whole.
  struct Case {
    const char* what;
    bool frenchForced;
    TStreamTarget target;
    TStreamChoice choice;
    int burn;
    bool forcedParts;
    std::vector<Sub> kept;
    bool said;  // a note says nothing was burned in
  } cases[] = {
      {"French sound", true, target("matroska"), {"2", "forced"}, 4, false,
       {{3, "copy"}, {5, "copy"}, {6, "subrip"}}, false},
      {"English sound: the English bitmaps' forced parts", true, target("matroska"),
       {"1", "forced"}, 5, true, {{3, "copy"}, {4, "copy"}, {5, "copy"}, {6, "subrip"}}, false},
      {"French sound, no forced track: French text marks nothing", false, target("matroska"),
       {"2", "forced"}, -1, false, {{3, "copy"}, {4, "copy"}, {5, "copy"}, {6, "subrip"}}, true},
      {"a device keeps no other subtitle", true, target("mp4", true), {"2", "forced"}, 4, false,
       {}, false},
      {"a device, English sound", true, target("mp4", true), {"1", "forced"}, 5, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStreamSource source = film();
    // Position 4 is the French "ass" track, and each case decides whether it is marked forced.
    // With English sound and no English forced text track, the English bitmap track 5 is burned
    // with forced parts only and still kept whole. With French sound and no forced track, there is
    // no French bitmap track, so nothing is burned and a note says so.
    source.Streams[4].Forced = c.frenchForced;
    const TStreamPlan plan = qv::ChooseStreams(source, c.target, c.choice, "eng");
    EXPECT_EQ(plan.Burn, c.burn);
    EXPECT_EQ(plan.BurnForcedOnly, c.forcedParts);
    EXPECT_EQ(subtitles(plan), c.kept);
    bool said = false;
    for (const std::string& n : plan.Notes) said |= n.find("no forced subtitle") != std::string::npos;
    EXPECT_EQ(said, c.said);
    // The engine line is checked only when something is burned in. Its form is
    // "burnsub=0:<position>", with ":forced" appended when only the forced parts are burned.
    if (c.burn >= 0) {
      const std::string lines = qv::StreamPlanLines(plan, source, {});
      const std::string burn =
          "burnsub=0:" + std::to_string(c.burn) + (c.forcedParts ? ":forced" : "") + "\n";
      // StreamPlanLines ends without a newline, so one is appended to let the last line match the
      // pattern, which includes its "\n".
      EXPECT_NE((lines + "\n").find(burn), std::string::npos) << lines;
    }
  }
  TStreamChoice back;
  // In the text form a ";" separates the audio choice from the subtitle choice.
  EXPECT_TRUE(TStreamChoice::FromText("2;forced", back));
  EXPECT_EQ(back.Subtitles, "forced");
}

TEST(StreamChoice, TheChoiceAsText) {
  const TStreamChoice choices[] = {{}, {"all", "keep"}, {"2", "burn:3"}, {"default", "none"}};
  for (const TStreamChoice& c : choices) {
    // back starts as a non-default value, so a successful parse must overwrite both fields.
    TStreamChoice back{"x", "y"};
    EXPECT_TRUE(TStreamChoice::FromText(c.Text(), back)) << c.Text();
    EXPECT_EQ(back, c) << c.Text();
  }
  // Track numbers count from 1, so "0;", "-1;" and "burn:0" are rejected. So are a burn without a
  // number, an unknown word, a missing ";" and a third part.
  for (const char* bad : {"0;", "all;burn:0", "all;burn", "some;keep", "all", ";keep;x", "-1;"}) {
    TStreamChoice back{"x", "y"};
    EXPECT_FALSE(TStreamChoice::FromText(bad, back)) << bad;
    // A failed parse leaves back at the default choice, not at its earlier {"x", "y"}.
    EXPECT_TRUE(back.IsDefault()) << bad;
  }
}

TEST(StreamChoice, LanguagesOfStreamsAndFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "eng"},   {"EN", "eng"},   {"fra", "fre"},  {"fre", "fre"},   {"zh", "chi"},
      {"zho", "chi"},  {"chs", "chi"},  {"cht", "chi"},  {"zh-CN", "chi"}, {"zh_tw", "chi"},
      {"deu", "ger"},  {"sdh", ""},     {"forced", ""},  {"", ""},         {"und", ""}};
  // Two-letter, upper-case, alternative three-letter and region-tagged codes all map to one
  // three-letter form, such as "zh_tw" to "chi" and "deu" to "ger". Words that name no language,
  // "und" and the empty code all give "".
  for (const auto& [code, want] : cases) EXPECT_EQ(qv::NormalizedLanguage(code), want) << code;
}

TEST(StreamChoice, ThePlansLinesNameEveryStreamInOutputOrder) {
  const TStreamSource source = film();
  TStreamPlan plan;
  plan.Video = 0;
  plan.Audio = {2, 1};
  plan.Subtitles = {{3, "mov_text"}, {6, "mov_text"}};
  // The plan also burns in the bitmap track 5, so the expected lines include a burnsub line for
  // it.
  plan.Burn = 5;
  qv::TStreamLineSettings settings;
  settings.AudioCodec = "aac";
  settings.VideoDefault = 0;
  settings.AudioDefault = 1;
  // The map lines follow output order: video 0, audio 2 then 1, subtitle 3, then "1:0", which is
  // stream 0 of the second input, the external file. The file needs an encoding line and an
  // addinput line. Then come codec lines for the second audio track and for each subtitle, and
  // only the file's subtitle gets an slang line.
  EXPECT_EQ(qv::StreamPlanLines(plan, source, settings),
            "map=0:0\nmap=0:2\nmap=0:1\nmap=0:3\nmap=1:0\n"
            "subcharenc=GB18030\naddinput=/films/film.chs.srt\n"
            "burnsub=0:5\n"
            "acodec=aac\nnewaudio=\n"
            "scodec=mov_text\nnewsubtitle=\n"
            "scodec=mov_text\nslang=chi\nnewsubtitle=");
  // What the engine takes by itself needs no lines.
  plan = TStreamPlan{};
  plan.Video = 0;
  plan.Audio = {1};
  EXPECT_EQ(qv::StreamPlanLines(plan, source, settings), "");
  // The second track alone must be named.
  plan.Audio = {2};
  // Taking audio 2 alone needs explicit map lines for the video and that track.
  EXPECT_EQ(qv::StreamPlanLines(plan, source, settings), "map=0:0\nmap=0:2");
}

TEST(StreamChoice, SubtitleFilesBesideTheSource) {
  const std::string dir = qv::test::MakeTempSubdir("beside");
  for (const char* name : {"film.mkv", "film.srt", "film.en.srt", "film.chs.ASS", "film.fr.sub",
                           "film.txt", "filmography.srt", "other.srt", "film.srt.bak",
                           "film.en.forced.srt", "film.en.sdh.srt", "film.Commentary.en.srt",
                           // another film, whose name starts with this one's
                           "film.Directors.Cut.avi", "film.Directors.Cut.srt",
                           "film.Directors.Cut.en.forced.srt"})
    ASSERT_TRUE(qv::test::WriteFile(dir + name, "x"));
  using List = std::vector<std::string>;
  // Only names of the form "film.<parts>.<subtitle extension>" are listed, with the extension
  // matched in any case (".ASS"). The result is sorted by bytes, so "film.Commentary" (upper-case
  // C) comes before "film.chs", and "film.srt" comes last. "film.txt", "filmography.srt",
  // "other.srt" and "film.srt.bak" are left out. The "film.Directors.Cut" files are also left out,
  // because they belong to the longer-named video beside it.
  EXPECT_EQ(qv::SubtitleFilesBeside(dir + "film.mkv"),
            (List{dir + "film.Commentary.en.srt", dir + "film.chs.ASS", dir + "film.en.forced.srt",
                  dir + "film.en.sdh.srt", dir + "film.en.srt", dir + "film.fr.sub",
                  dir + "film.srt"}));
  // The longer-named video gets only the files that carry its own full name.
  EXPECT_EQ(qv::SubtitleFilesBeside(dir + "film.Directors.Cut.avi"),
            (List{dir + "film.Directors.Cut.en.forced.srt", dir + "film.Directors.Cut.srt"}));
}

}  // namespace
