// Several audio and subtitle streams in one output: the option lines that describe them, their
// labels, subtitle conversion, subtitle files in legacy encodings, subtitles that cannot be
// read, and subtitles burned into the pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "engine/subtitletext.h"
#include "media/util.h"
#include "engine_fixture.h"
#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

// A film with two labelled audio tracks, two text subtitles and a DVD bitmap subtitle:
// 0 video, 1 audio eng "Main" default, 2 audio fre "Commentary" comment, 3 subrip eng "English"
// default, 4 ass fre "Francais" forced, 5 dvd_subtitle eng "Pictures".
FixtureRecipe Film() {
  FixtureRecipe r;
  r.container = "mkv";
  r.duration = 3;
  r.width = 320;
  r.height = 240;
  r.audioStreams = 2;
  r.audioLanguages = {"eng", "fre"};
  r.audioTitles = {"Main", "Commentary"};
  r.audioDispositions = {"default", "comment"};
  r.subtitles = {{"subrip", "eng", "English", "default"},
                 {"ass", "fre", "Francais", "forced"},
                 {"dvdsub", "eng", "Pictures", ""}};
  return r;
}

// The subtitle stream `stream` of a file as SubRip text, read by ffmpeg.
std::string SubtitleText(const std::string& path, const std::string& stream) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", "file:" + path, "-map", stream,
                                "-f", "srt", "-"});
  return r.ok() ? r.out : "ffmpeg failed: " + r.err;
}

// The luma plane of the picture shown at `seconds`, as ffmpeg decodes it.
std::string LumaAt(const std::string& path, double seconds) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", "file:" + path, "-ss",
                                std::to_string(seconds), "-frames:v", "1", "-f", "rawvideo",
                                "-pix_fmt", "gray", "-"});
  return r.ok() ? r.out : "";
}

// Rows [top, bottom) of a gray picture `width` wide differ somewhere.
bool RowsDiffer(const std::string& a, const std::string& b, int width, int top, int bottom) {
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      if (i < a.size() && i < b.size() && a[i] != b[i]) return true;
    }
  return false;
}

class Streams : public EngineTest {
 protected:
  // Converts inputs into out: the lines in front of the streams' section before the output is
  // opened, the section after, as the component applies them.
  // startUs: the film is read from there on. join: the inputs are joined one after another.
  std::string Convert(const std::vector<std::string>& inputs, const std::string& lines,
                      const std::string& out, int64_t startUs = 0, bool join = false) {
    job.Reset();
    for (const std::string& in : inputs) {
      if (&in == &inputs.front() && startUs) job.SetStartTime(startUs);
      if (!job.OpenInput(in)) return "OpenInput: " + job.ErrorText();
    }
    std::string e = ErrorOf([&] { job.ApplyOptionsText(lines, opGeneral); });
    if (!e.empty()) return e;
    if (job.OpenOutput(out, join) < 0) return "OpenOutput: " + job.ErrorText();
    e = ErrorOf([&] { job.ApplyOptionsText(lines, opStream); });
    if (!e.empty()) return e;
    return ErrorOf([&] {
      job.SetupRun();
      job.Transcode();
    });
  }
};

TEST_F(Streams, TheOptionsRightInFrontOfANewLineBelongToTheStreamItAdds) {
  const std::string& film = Fixture(Film());
  struct Case {
    const char* lines;
    const char* first;   // encoder of the output's own audio stream; "" = not mp2
    const char* second;  // encoder of the added one; "" = not mp2
  } cases[] = {
      // The output's codec, then the added stream's right in front of its line.
      {"acodec=aac\nmap=0:0\nmap=0:1\nmap=0:2\nacodec=mp2\nnewaudio=", "aac", "mp2"},
      // Only the added stream's: the output's own takes the container's.
      {"map=0:0\nmap=0:1\nmap=0:2\nacodec=mp2\nnewaudio=", "", "mp2"},
      // A line of the output between them ends the stream's options.
      {"acodec=mp2\nmap=0:0\nmap=0:1\nmap=0:2\nnewaudio=", "mp2", ""},
      // Options of another kind do not belong to an audio stream.
      {"map=0:0\nmap=0:1\nmap=0:2\nacodec=mp2\npix_fmt=yuv420p\nnewaudio=", "mp2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    job.Reset();
    ASSERT_TRUE(job.OpenInput(film)) << job.ErrorText();
    job.ApplyOptionsText(std::string("sn=1\n") + c.lines, opGeneral);
    ASSERT_EQ(job.OpenOutput(TempPath("section.mkv"), false), 1) << job.ErrorText();
    job.ApplyOptionsText(c.lines, opStream);
    const auto& streams = job.OutputFiles()[0].Out->Streams;
    ASSERT_EQ(streams.size(), 3u);
    for (int k : {1, 2}) {
      const char* want = k == 1 ? c.first : c.second;
      ASSERT_TRUE(streams[size_t(k)]->Codec);
      if (*want)
        EXPECT_STREQ(streams[size_t(k)]->Codec->name, want) << "stream " << k;
      else
        EXPECT_STRNE(streams[size_t(k)]->Codec->name, "mp2") << "stream " << k;
    }
  }
}

TEST_F(Streams, TracksKeepTheirLabelsAndSubtitlesTakeTheContainersForm) {
  const std::string& film = Fixture(Film());
  const std::string streams = "sn=1\nacodec=aac\nmap=0:0\nmap=0:1\nmap=0:2\nmap=0:3\nmap=0:4\n";
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> codecs;  // subtitle codecs ffprobe reports
    const char* titleTag;             // where the container keeps a track's title
    bool commentary;                  // the container keeps the commentary flag
  } cases[] = {
      {"as.mkv",
       streams + "map=0:5\nacodec=aac\nnewaudio=\nscodec=copy\nnewsubtitle=\nscodec=copy\n"
                 "newsubtitle=\nscodec=copy\nnewsubtitle=",
       {"subrip", "ass", "dvd_subtitle"},
       "title",
       true},
      {"as.mp4",
       streams + "acodec=aac\nnewaudio=\nscodec=mov_text\nnewsubtitle=\nscodec=mov_text\n"
                 "newsubtitle=",
       {"mov_text", "mov_text"},
       "handler_name",
       true},
      {"as.webm",
       "sn=1\nacodec=libvorbis\nvcodec=libvpx\nmap=0:0\nmap=0:1\nmap=0:2\nmap=0:3\nmap=0:4\n"
       "acodec=libvorbis\nnewaudio=\nscodec=webvtt\nnewsubtitle=\nscodec=webvtt\nnewsubtitle=",
       {"webvtt", "webvtt"},
       "title",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert({film}, c.lines, out), "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.CountStreams("audio"), 2) << Dump(p);
    ASSERT_EQ(p.CountStreams("subtitle"), int(c.codecs.size())) << Dump(p);
    const int a0 = p.FindStream("audio", 0), a1 = p.FindStream("audio", 1);
    EXPECT_EQ(p.Stream(a0, "tags.language"), "eng");
    EXPECT_EQ(p.Stream(a1, "tags.language"), "fre");
    EXPECT_EQ(p.Stream(a0, std::string("tags.") + c.titleTag), "Main");
    EXPECT_EQ(p.Stream(a1, std::string("tags.") + c.titleTag), "Commentary");
    EXPECT_EQ(p.StreamInt(a0, "disposition.default"), 1);
    EXPECT_EQ(p.StreamInt(a1, "disposition.default"), 0);
    if (c.commentary) {
      EXPECT_EQ(p.StreamInt(a1, "disposition.comment"), 1);
    }
    for (size_t k = 0; k < c.codecs.size(); ++k) {
      const int s = p.FindStream("subtitle", int(k));
      EXPECT_EQ(p.CodecName(s), c.codecs[k]);
      EXPECT_EQ(p.Stream(s, "tags.language"), k == 1 ? "fre" : "eng");
    }
    const int s0 = p.FindStream("subtitle", 0), s1 = p.FindStream("subtitle", 1);
    EXPECT_EQ(p.StreamInt(s0, "disposition.default"), 1);
    EXPECT_EQ(p.StreamInt(s1, "disposition.forced"), 1);
    // The text and its times survive the conversion.
    const std::string text = SubtitleText(out, "0:s:0");
    EXPECT_NE(text.find("Subtitle 3"), std::string::npos) << text;
    // (MP4 fills the time between subtitles with empty ones.)
    int shown = 0;
    for (const ProbePacket& packet : FFprobePackets(out, "s:0")) shown += packet.size > 2;
    EXPECT_EQ(shown, 3);
  }
}

TEST_F(Streams, TheOneTrackKeptBecomesTheDefault) {
  // Only the commentary, which its source does not mark default.
  const std::string out = TempPath("commentary.mp4");
  ASSERT_EQ(Convert({Fixture(Film())}, "sn=1\nacodec=aac\nmap=0:0\nmap=0:2", out), "");
  ProbeInfo p = FFprobe(out);
  ASSERT_EQ(p.CountStreams("audio"), 1) << Dump(p);
  const int a = p.FindStream("audio");
  EXPECT_EQ(p.Stream(a, "tags.language"), "fre");
  EXPECT_EQ(p.StreamInt(a, "disposition.default"), 1);
}

TEST_F(Streams, SubtitleFilesInLegacyEncodingsAreReadInTheirEncoding) {
  const std::string& film = Fixture({.container = "mkv", .duration = 2});
  const std::string dir = MakeTempSubdir("legacy");
  struct Case {
    const char* locale;
    const char* file;
    std::string text;     // UTF-8
    const char* charset;  // what the file is written in; null: UTF-8
    const char* warning;  // part of the warning; null: none
  } cases[] = {
      {"zh_CN.UTF-8", "gbk.srt", "中文字幕", "GBK", "GB18030"},
      // The bytes say Chinese even where the system's language does not.
      {"en_US.UTF-8", "gbk-en.srt", "第二行字幕", "GBK", "GB18030"},
      {"fr_FR.UTF-8", "latin.srt", "Café crème à la carte", "WINDOWS-1252", "WINDOWS-1252"},
      {"en_US.UTF-8", "utf8.srt", "Grüße, 世界", nullptr, nullptr},
  };
  const char* saved = std::getenv("LC_ALL");
  const std::string savedValue = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    setenv("LC_ALL", c.locale, 1);
    const std::string doc = SrtDocument({c.text, c.text});
    ASSERT_TRUE(WriteFile(dir + c.file, c.charset ? Reencode(doc, c.charset) : doc));
    const std::string out = dir + c.file + ".mkv";
    ASSERT_EQ(Convert({film}, "sn=1\nmap=0:0\nmap=0:1\nmap=1:0\naddinput=" + dir + c.file +
                                  "\nscodec=subrip\nnewsubtitle=",
                      out),
              "");
    const std::string text = SubtitleText(out, "0:s:0");
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    const std::vector<std::string> warnings = LinesAt(llWarning);
    bool warned = false;
    for (const std::string& w : warnings)
      if (w.find(c.file) != std::string::npos && w.find("not UTF-8") != std::string::npos) {
        warned = true;
        if (c.warning) {
          EXPECT_NE(w.find(c.warning), std::string::npos) << w;
        }
      }
    EXPECT_EQ(warned, c.warning != nullptr);
  }
  if (saved)
    setenv("LC_ALL", savedValue.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST_F(Streams, ASubtitleThatCannotBeDecodedIsLeftOutWithOneLine) {
  // Text that is no UTF-8 inside a Matroska file: its decoder refuses every event.
  FixtureRecipe r{.container = "mkv", .duration = 3};
  r.subtitles = {{"subrip", "fre", "", "", "Caf\xe9"}};
  const std::string out = TempPath("undecodable.mp4");
  ASSERT_EQ(Convert({Fixture(r)}, "sn=1\nmap=0:0\nmap=0:1\nmap=0:2\nscodec=mov_text\nnewsubtitle=",
                    out),
            "");
  int lines = 0;
  for (const std::string& w : LinesAt(llWarning))
    if (w.find("cannot be decoded") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Frames(p.FindStream("video")), 75);
  EXPECT_NEAR(p.StreamDuration(p.FindStream("audio")), 3.0, 0.1);
}

TEST_F(Streams, BurnedInSubtitlesChangeOnlyThePicturesTheyAreShownIn) {
  const std::string& film = Fixture(Film());
  // Lossless pictures, so that "unchanged" means equal.
  const std::string whole = "sn=1\nvcodec=ffv1\nacodec=flac\n";
  // 320x180 inside bars of 30 rows.
  const std::string barred = whole + "s=320x180\npadtop=30\npadbottom=30\n";
  struct Case {
    const char* name;
    const std::string* lines;
    const char* stream;
    int changedFrom, changedTo;  // rows where the subtitle is; the others stay
  } cases[] = {{"text.mkv", &barred, "0:3", 120, 210},
               {"bitmap.mkv", &barred, "0:5", 120, 210},
               {"text-whole.mkv", &whole, "0:3", 120, 240}};
  std::map<const std::string*, std::string> plains;  // the same without subtitles
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string& plain = plains[c.lines];
    if (plain.empty()) {
      plain = TempPath(std::string("plain-") + c.name);
      ASSERT_EQ(Convert({film}, *c.lines, plain), "");
    }
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert({film}, *c.lines + "burnsub=" + c.stream, out), "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.CountStreams("subtitle"), 0);  // burned in, not kept
    // Subtitle 2 is shown from 1.0 s to 1.8 s.
    const std::string shown = LumaAt(out, 1.4), without = LumaAt(plain, 1.4);
    const std::string after = LumaAt(out, 1.9), afterPlain = LumaAt(plain, 1.9);
    ASSERT_EQ(shown.size(), 320u * 240u);
    ASSERT_EQ(without.size(), shown.size());
    EXPECT_TRUE(RowsDiffer(shown, without, 320, c.changedFrom, c.changedTo));
    EXPECT_FALSE(RowsDiffer(shown, without, 320, 0, c.changedFrom));
    EXPECT_FALSE(RowsDiffer(shown, without, 320, c.changedTo, 240));
    EXPECT_EQ(after, afterPlain);
  }
}

// "Burn forced parts" of a full bitmap track: only its events marked forced are drawn; text
// subtitles mark none, so nothing of them is burned in.
TEST_F(Streams, OnlyThePartsMarkedForcedOfABitmapTrackAreBurnedIn) {
  FixtureRecipe r = Film();
  r.subtitles[2].forcedEvents = {2};  // shown from 1.0 s to 1.8 s
  const std::string& film = Fixture(r);
  const std::string lines = "sn=1\nvcodec=ffv1\nacodec=flac\n";
  const std::string plain = TempPath("forced-plain.mkv");
  ASSERT_EQ(Convert({film}, lines, plain), "");
  struct Case {
    const char* name;
    const char* stream;
    bool drawn;  // the forced event is drawn
  } cases[] = {{"forced-bitmap.mkv", "0:5:forced", true}, {"forced-text.mkv", "0:3:forced", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert({film}, lines + "burnsub=" + c.stream, out), "");
    for (double t : {0.4, 2.4})  // events 1 and 3 are not forced
      EXPECT_EQ(LumaAt(out, t), LumaAt(plain, t)) << t;
    const std::string shown = LumaAt(out, 1.4), without = LumaAt(plain, 1.4);
    ASSERT_EQ(shown.size(), 320u * 240u);
    EXPECT_EQ(RowsDiffer(shown, without, 320, 0, 240), c.drawn);
  }
  EXPECT_TRUE(Logged(llWarning, "Subtitle stream #0.3 is not burned in: text subtitles mark no "
                                "parts as forced"));
}

TEST_F(Streams, SubtitlesEndWithThePictureAndTheSound) {
  const std::string& film = Fixture({.container = "mkv", .duration = 2});
  const std::string dir = MakeTempSubdir("long");
  // Cues at 0, 1, ..., 29 s beside a 2 s film.
  std::vector<std::string> texts;
  for (int k = 0; k < 30; ++k) texts.push_back("Cue " + std::to_string(k));
  ASSERT_TRUE(WriteFile(dir + "long.srt", SrtDocument(texts)));
  for (const char* name : {"long.mkv", "long.mp4"}) {
    SCOPED_TRACE(name);
    const std::string codec = std::string(name).find("mp4") != std::string::npos ? "mov_text"
                                                                                  : "copy";
    const std::string out = dir + name;
    ASSERT_EQ(Convert({film}, "sn=1\nvcodec=mpeg4\nacodec=aac\nmap=0:0\nmap=0:1\nmap=1:0\n"
                              "addinput=" + dir + "long.srt\nscodec=" + codec +
                                  "\nnewsubtitle=",
                      out),
              "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_LT(p.Duration(), 2.5) << Dump(p);
    const std::string text = SubtitleText(out, "0:s:0");
    EXPECT_NE(text.find("Cue 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cue 3"), std::string::npos) << text;
  }
}

TEST_F(Streams, AnMp4SubtitleIsDefaultOnlyWhenItsSourceWas) {
  struct Case {
    const char* name;
    std::string disposition;  // of the source's first subtitle
    int firstDefault;
  } cases[] = {{"none-default.mp4", "", 0}, {"first-default.mp4", "default", 1},
               {"none-default.mov", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRecipe r{.container = "mkv", .duration = 2};
    r.subtitles = {{"subrip", "eng", "", c.disposition}, {"subrip", "fre", "", ""}};
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert({Fixture(r)}, "vcodec=mpeg4\nacodec=aac\nmap=0:0\nmap=0:1\nmap=0:2\nmap=0:3\n"
                                    "scodec=mov_text\nnewsubtitle=\nscodec=mov_text\nnewsubtitle=",
                      out),
              "");
    ProbeInfo p = FFprobe(out);
    ASSERT_EQ(p.CountStreams("subtitle"), 2) << Dump(p);
    EXPECT_EQ(p.StreamInt(p.FindStream("subtitle", 0), "disposition.default"), c.firstDefault);
    EXPECT_EQ(p.StreamInt(p.FindStream("subtitle", 1), "disposition.default"), 0);
    // The picture and the sound still play by themselves.
    EXPECT_EQ(p.StreamInt(p.FindStream("video"), "disposition.default"), 1);
    EXPECT_EQ(p.StreamInt(p.FindStream("audio"), "disposition.default"), 1);
    EXPECT_NE(SubtitleText(out, "0:s:0").find("Subtitle 1"), std::string::npos);
  }
}

TEST_F(Streams, ATrackMixedDownLosesTheChannelWordsOfItsTitle) {
  struct Case {
    const char* title;
    const char* lines;
    const char* want;
  } cases[] = {
      {"English 5.1", "acodec=aac\nac=2", "English Stereo"},
      {"English 5.1", "acodec=aac", "English 5.1"},  // still six channels
      {"English (5.1 Surround)", "acodec=aac\nac=2", "English (Stereo)"},
      {"Director's Commentary", "acodec=aac\nac=1", "Director's Commentary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " / " + c.lines);
    FixtureRecipe r{.container = "mkv", .videoCodec = "none", .duration = 1};
    r.channels = 6;
    r.audioTitles = {c.title};
    const std::string out = TempPath("downmix.mka");
    ASSERT_EQ(Convert({Fixture(r)}, c.lines, out), "");
    ProbeInfo p = FFprobe(out);
    EXPECT_EQ(p.Stream(p.FindStream("audio"), "tags.title"), c.want) << Dump(p);
  }
}

TEST_F(Streams, OverlappingStyledEventsBecomeConsecutiveMp4TextSamples) {
  const std::string& film = Fixture({.container = "mkv", .duration = 3});
  const std::string dir = MakeTempSubdir("overlap");
  ASSERT_TRUE(WriteFile(
      dir + "overlap.ass",
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,Arial,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
      "1,1,0,2,10,10,10,1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:00.50,0:00:02.50,Default,,0,0,0,,Main line\n"
      "Dialogue: 1,0:00:01.00,0:00:01.50,Default,,0,0,0,,A sign\n"));
  const std::string out = dir + "overlap.mp4";
  ASSERT_EQ(Convert({film}, "sn=1\nvcodec=mpeg4\nacodec=aac\nmap=0:0\nmap=0:1\nmap=1:0\naddinput=" +
                                dir + "overlap.ass\nscodec=mov_text\nnewsubtitle=",
                    out),
            "");
  // The cues as plain text: without the style tags and carriage returns ffmpeg writes.
  std::string text;
  bool tag = false;
  for (char c : SubtitleText(out, "0:s:0")) {
    if (c == '<') tag = true;
    if (!tag && c != '\r') text += c;
    if (c == '>') tag = false;
  }
  EXPECT_NE(text.find("00:00:00,500 --> 00:00:01,000\nMain line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("00:00:01,000 --> 00:00:01,500\nMain line\nA sign\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("00:00:01,500 --> 00:00:02,500\nMain line\n"), std::string::npos) << text;
}

struct Chapter {
  double start, end;
  std::string title;
  bool operator==(const Chapter& o) const {
    return std::abs(start - o.start) < 0.002 && std::abs(end - o.end) < 0.002 && title == o.title;
  }
};
std::ostream& operator<<(std::ostream& o, const Chapter& c) {
  return o << "[" << c.start << ", " << c.end << ") " << c.title;
}
std::vector<Chapter> ChaptersOf(const std::string& path) {
  ProbeInfo p = FFprobe(path, {.extraArgs = {"-show_chapters"}});
  std::vector<Chapter> out;
  for (int k = 0; p.Has(format("chapters.chapter.%d.start_time", k)); ++k)
    out.push_back({p.GetDouble(format("chapters.chapter.%d.start_time", k)),
                   p.GetDouble(format("chapters.chapter.%d.end_time", k)),
                   p.Get(format("chapters.chapter.%d.tags.title", k))});
  return out;
}

FixtureRecipe ChapteredFilm(const char* container) {
  FixtureRecipe r;
  r.container = container;
  r.duration = 3;
  r.width = 160;
  r.height = 120;
  r.chapters = {{0, 1, "Opening"}, {1, 2, "Middle"}, {2, 3, "End"}};
  return r;
}

TEST_F(Streams, ChaptersGoIntoEveryContainerThatKeepsThemMovedAndCutWithTheOutput) {
  const std::vector<Chapter> all = {{0, 1, "Opening"}, {1, 2, "Middle"}, {2, 3, "End"}};
  struct Case {
    const char* source;
    const char* name;
    std::string lines;
    int64_t startUs;
    std::vector<Chapter> chapters;
  } cases[] = {
      {"mkv", "chapters.mkv", "vcodec=mpeg4\nacodec=aac", 0, all},
      {"mkv", "chapters.mp4", "vcodec=mpeg4\nacodec=aac", 0, all},
      {"mp4", "chapters-from-mp4.mkv", "vcodec=mpeg4\nacodec=aac", 0, all},
      {"mkv", "chapters.mov", "vcodec=mpeg4\nacodec=aac", 0, all},
      {"mkv", "chapters.mp3", "acodec=libmp3lame", 0, all},
      // From 0.5 s for 2 s: the film's [0.5, 2.5).
      {"mkv", "cut.mkv", "vcodec=mpeg4\nacodec=aac\nt=2", 500000,
       {{0, 0.5, "Opening"}, {0.5, 1.5, "Middle"}, {1.5, 2, "End"}}},
      // From 1.2 s to the end: the opening is gone.
      {"mkv", "late.mp4", "vcodec=mpeg4\nacodec=aac", 1200000,
       {{0, 0.8, "Middle"}, {0.8, 1.8, "End"}}},
      {"mkv", "chapters.avi", "vcodec=mpeg4\nacodec=libmp3lame", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert({Fixture(ChapteredFilm(c.source))}, c.lines, out, c.startUs), "");
    EXPECT_EQ(ChaptersOf(out), c.chapters);
  }
  // A container without chapters says once that they are left out.
  int said = 0;
  for (const std::string& l : LinesAt(llWarning)) said += l.find("chapters") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// Joined sources: each one's chapters where its part starts, one chapter titled with its file
// name for a source without any; a length cuts them.
TEST_F(Streams, AJoinedOutputHasTheChaptersOfEverySourceWhereItsPartStarts) {
  FixtureRecipe plain = ChapteredFilm("mp4");
  plain.chapters.clear();
  plain.duration = 1;
  plain.name = "Second part.mp4";
  const std::vector<std::string> inputs = {Fixture(ChapteredFilm("mkv")), Fixture(plain),
                                           Fixture(ChapteredFilm("mp4"))};
  const std::vector<Chapter> all = {{0, 1, "Opening"},     {1, 2, "Middle"}, {2, 3, "End"},
                                    {3, 4, "Second part"}, {4, 5, "Opening"}, {5, 6, "Middle"},
                                    {6, 7, "End"}};
  struct Case {
    const char* name;
    std::string lines;
    std::vector<Chapter> chapters;
  } cases[] = {
      {"joined.mkv", "vcodec=mpeg4\nacodec=aac", all},
      {"joined.mp4", "vcodec=mpeg4\nacodec=aac", all},
      {"joined-cut.mkv", "vcodec=mpeg4\nacodec=aac\nt=4.5",
       {all[0], all[1], all[2], all[3], {4, 4.5, "Opening"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TempPath(c.name);
    ASSERT_EQ(Convert(inputs, c.lines, out, 0, true), "");
    const std::vector<Chapter> got = ChaptersOf(out);
    ASSERT_EQ(got.size(), c.chapters.size()) << ::testing::PrintToString(got);
    // A part starts where the one before ends, to a picture or an audio frame.
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].title, c.chapters[k].title);
      EXPECT_NEAR(got[k].start, c.chapters[k].start, 0.05) << got[k];
      EXPECT_NEAR(got[k].end, c.chapters[k].end, 0.05) << got[k];
    }
  }
}

TEST_F(Streams, AttachmentsGoIntoMatroskaAndTheirFontsDrawBurnedInStyledSubtitles) {
  const std::optional<std::string> font = ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  if (!font) GTEST_SKIP() << "no DejaVu Sans to attach";
  FixtureRecipe r = ChapteredFilm("mkv");
  r.width = 320;
  r.height = 240;
  r.attachments = {{"DejaVuSans.ttf", "application/x-truetype-font", *font},
                   {"notes.txt", "text/plain", "Made for the tests."}};
  const std::string& film = Fixture(r);
  const std::string whole = "vcodec=ffv1\nacodec=flac";

  const std::string kept = TempPath("attached.mkv");
  ASSERT_EQ(Convert({film}, whole, kept), "");
  ProbeInfo p = FFprobe(kept);
  ASSERT_EQ(p.CountStreams("attachment"), 2) << Dump(p);
  const int a0 = p.FindStream("attachment", 0), a1 = p.FindStream("attachment", 1);
  EXPECT_EQ(p.Stream(a0, "tags.filename"), "DejaVuSans.ttf");
  EXPECT_EQ(p.Stream(a0, "tags.mimetype"), "application/x-truetype-font");
  EXPECT_EQ(p.Stream(a1, "tags.filename"), "notes.txt");
  const std::string dumped = TempPath("notes-back.txt");
  RunCommand({"ffmpeg", "-v", "error", "-y", "-dump_attachment:t:1", dumped, "-i", "file:" + kept});
  EXPECT_EQ(ReadFile(dumped).value_or(""), "Made for the tests.");

  // A styled subtitle file beside the film names the attached font; with no font of the system's
  // to fall back on, only the film's font can draw it.
  const std::string dir = MakeTempSubdir("fonts");
  const std::string ass = dir + "film.ass";
  ASSERT_TRUE(WriteFile(
      ass,
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,DejaVu Sans,40,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,"
      "100,0,0,1,2,0,2,10,10,10,1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:01.80,Default,,0,0,0,,Styled line\n"));
  const std::string conf = dir + "fonts.conf";
  ASSERT_TRUE(WriteFile(conf, "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + dir +
                                  "cache</cachedir></fontconfig>\n"));
  const char* before = std::getenv("FONTCONFIG_FILE");
  const std::string saved = before ? before : "";
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  const std::string burned = TempPath("styled.mkv");
  const std::string error = Convert({film, ass}, whole + "\nburnsub=1:0", burned);
  if (before) setenv("FONTCONFIG_FILE", saved.c_str(), 1); else unsetenv("FONTCONFIG_FILE");
  ASSERT_EQ(error, "");
  const std::string shown = LumaAt(burned, 1.4), plain = LumaAt(kept, 1.4);
  ASSERT_EQ(shown.size(), 320u * 240u);
  EXPECT_TRUE(RowsDiffer(shown, plain, 320, 120, 240));
  EXPECT_FALSE(RowsDiffer(shown, plain, 320, 0, 120));
}

TEST(TextEncoding, TheBytesDecideAndTheLanguageBreaksTies) {
  const std::string gbk = Reencode("第一行字幕，中文", "GBK");
  const std::string latin = Reencode("Ça été très réussi", "WINDOWS-1252");
  const std::string cyrillic = Reencode("Привет, мир", "WINDOWS-1251");
  // Kana with note signs: read as GB18030 too, as Chinese-looking text.
  const std::string sjis = Reencode("♪ 夢の中へ ♪\r\nさがしものは何ですか", "SHIFT_JIS");
  const std::string korean = Reencode("안녕하세요, 세계", "EUC-KR");
  struct Case {
    const char* what;
    std::string bytes;
    const char* language;
    const char* charset;
    bool guessed, binary;
    const char* textLanguage = "";  // the file name's or the track's
  } cases[] = {
      {"Shift_JIS named Japanese, English system", sjis, "en_us", "SHIFT_JIS", true, false, "jpn"},
      {"Shift_JIS named Japanese, Chinese system", sjis, "zh_cn", "SHIFT_JIS", true, false, "ja"},
      {"Shift_JIS on a Japanese system", sjis, "ja_jp", "SHIFT_JIS", true, false},
      // Unnamed: the detector tells the readings apart.
      {"Shift_JIS unnamed, Chinese system", sjis, "zh_cn", "SHIFT_JIS", true, false},
      {"Cyrillic unnamed, English system", cyrillic, "en_us", "WINDOWS-1251", true, false},
      {"EUC-KR named Korean", korean, "en_us", "CP949", true, false, "kor"},
      {"Big5 named traditional", Reencode("中文字幕，繁體", "BIG5"), "zh_cn", "BIG5", true, false,
       "cht"},
      {"GBK named Chinese, Japanese system", gbk, "ja_jp", "GB18030", true, false, "chi"},
      {"Cyrillic named Russian, English system", cyrillic, "en_us", "WINDOWS-1251", true, false,
       "rus"},
      {"Western named French, Russian system", latin, "ru_ru", "WINDOWS-1252", true, false,
       "fre"},
      // A name that says another language than the bytes: the bytes still decide.
      {"GBK named English", gbk, "en_us", "GB18030", true, false, "eng"},
      {"UTF-16 with a mark, named Japanese", std::string("\xFE\xFF\0h\0i", 6), "en_us", "", false,
       false, "jpn"},
      {"UTF-8 with a mark, named Chinese", "\xEF\xBB\xBF中文", "en_us", "", false, false, "chi"},
      {"UTF-8", "Grüße 世界", "en_us", "", false, false},
      {"UTF-8 with a mark", "\xEF\xBB\xBFplain", "zh_cn", "", false, false},
      {"UTF-16 with a mark", std::string("\xFF\xFEh\0i\0", 6), "en_us", "", false, false},
      {"GBK, Chinese system", gbk, "zh_cn", "GB18030", true, false},
      {"GBK, English system", gbk, "en_us", "GB18030", true, false},
      {"Big5 region", Reencode("中文字幕", "BIG5"), "zh_tw", "BIG5", true, false},
      {"Western", latin, "fr_fr", "WINDOWS-1252", true, false},
      {"Western on a Chinese system", latin, "zh_cn", "WINDOWS-1252", true, false},
      {"Cyrillic", cyrillic, "ru_ru", "WINDOWS-1251", true, false},
      {"binary", std::string("\x00\x01\x02\x03garbage", 11), "en_us", "", false, true},
  };
  EXPECT_TRUE(TextEncodingDetectorLoaded()) << "libuchardet (scripts/dev.sh installs it)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TTextEncoding e = DetectTextEncoding(c.bytes, c.language, false, c.textLanguage);
    EXPECT_EQ(e.Charset, c.charset);
    EXPECT_EQ(e.Guessed, c.guessed);
    EXPECT_EQ(e.Binary, c.binary);
  }
}

}  // namespace
}  // namespace qv::test
