// Audio tracks and subtitles through task preparation and quorvia-cli convert: what each kind of
// profile keeps of a film with two audio tracks, text and bitmap subtitles and subtitle files
// beside it, the task record's description, and the command line's choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/component.h"
#include "fixturegen.h"
#include "platform/daylog.h"
#include "profiles/profilereader.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbuild.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::Fixture;
using qv::test::FFprobe;
using qv::test::ProbeInfo;
using qv::test::RunCli;

namespace {

// 0 video, 1 aac eng "Main" default, 2 aac fre "Commentary", 3 subrip eng default, 4 ass fre
// forced, 5 dvd_subtitle eng; beside it film.en.srt (UTF-8), film.chs.srt (GBK) and film.fr.sub
// (not text).
std::string FilmFolder() {
  qv::test::FixtureRecipe r;
  r.container = "mkv";
  r.duration = 2;
  r.width = 320;
  r.height = 240;
  r.audioStreams = 2;
  r.audioLanguages = {"eng", "fre"};
  r.audioTitles = {"Main", "Commentary"};
  r.audioDispositions = {"default", ""};
  r.subtitles = {{"subrip", "eng", "English", "default"},
                 {"ass", "fre", "Francais", "forced"},
                 {"dvdsub", "eng", "", ""}};
  const std::string dir = qv::test::MakeTempSubdir("film");
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.mkv", qv::test::ReadFile(Fixture(r)).value()));
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.en.srt", qv::test::SrtDocument({"Beside", "it"})));
  EXPECT_TRUE(qv::test::WriteFile(
      dir + "film.chs.srt", qv::test::Reencode(qv::test::SrtDocument({"外挂字幕", "第二句"}), "GBK")));
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.fr.sub", std::string("\x00\x01\x02\xff\xfe", 5)));
  return dir;
}

struct Stream {
  std::string type, codec, language;
  bool operator==(const Stream&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Stream& s) {
  return o << s.type << "/" << s.codec << "/" << s.language;
}

std::vector<Stream> streamsOf(const ProbeInfo& p) {
  std::vector<Stream> out;
  for (int i = 0; i < p.StreamCount(); ++i)
    out.push_back({p.CodecType(i), p.CodecName(i),
                   p.CodecType(i) == "video" ? "" : p.Stream(i, "tags.language")});
  return out;
}

const Stream kVideo264{"video", "h264", ""};

TEST(StreamTasks, EveryKindOfProfileKeepsTheStreamsItsRulesGive) {
  const std::string dir = FilmFolder();
  const std::string film = dir + "film.mkv";
  struct Case {
    const char* profile;
    const char* output;
    std::vector<Stream> streams;
  } cases[] = {
      {"MKV H.264 - Matroska video; H.264 video, AAC audio",
       "film_(new).mkv",
       {kVideo264,
        {"audio", "aac", "eng"},
        {"audio", "aac", "fre"},
        {"subtitle", "subrip", "eng"},
        {"subtitle", "ass", "fre"},
        {"subtitle", "dvd_subtitle", "eng"},
        {"subtitle", "subrip", "chi"},
        {"subtitle", "subrip", "eng"}}},
      {"MP4 H.264 - Small files of good quality; H.264 video, AAC audio",
       "film_(new).mp4",
       {kVideo264,
        {"audio", "aac", "eng"},
        {"audio", "aac", "fre"},
        {"subtitle", "mov_text", "eng"},
        {"subtitle", "mov_text", "fre"},
        {"subtitle", "mov_text", "chi"},
        {"subtitle", "mov_text", "eng"}}},
      {"WebM VP8 - Video for HTML5 web pages; VP8 video, Vorbis audio",
       "film_(new).webm",
       {{"video", "vp8", ""},
        {"audio", "vorbis", "eng"},
        {"audio", "vorbis", "fre"},
        {"subtitle", "webvtt", "eng"},
        {"subtitle", "webvtt", "fre"},
        {"subtitle", "webvtt", "chi"},
        {"subtitle", "webvtt", "eng"}}},
      {"AVI Xvid - MPEG-4 AVI that most players play; MPEG-4 video, MP3 audio",
       "film_(new).avi",
       {{"video", "mpeg4", ""}, {"audio", "mp3", ""}}},
      // A device: one audio track, no subtitles.
      {"MP4 H.264 (480x320) - For smartphones with an HVGA screen; H.264 video, AAC audio",
       "film_(new_1).mp4",
       {kVideo264, {"audio", "aac", "eng"}}},
  };
  const std::string out = qv::test::MakeTempSubdir("kinds");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    qv::test::CommandResult r =
        RunCli({"convert", "--profile", c.profile, "--lang", "en", "--output", out, film},
               {.setEnv = {{"LC_ALL", "en_US.UTF-8"}}});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ProbeInfo p = FFprobe(out + c.output);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(streamsOf(p), c.streams) << qv::test::Dump(p);
    if (std::string(c.output).find(".avi") == std::string::npos)  // AVI keeps no flags
      EXPECT_EQ(p.StreamInt(p.FindStream("audio"), "disposition.default"), 1);
  }
  // The GBK file reads as Chinese in every container that keeps it.
  qv::test::CommandResult text = qv::test::RunCommand(
      {"ffmpeg", "-v", "error", "-i", out + "film_(new).mp4", "-map", "0:s:2", "-f", "srt", "-"});
  EXPECT_NE(text.out.find("外挂字幕"), std::string::npos) << text.out << text.err;
}

class StreamTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.LoadLibraries(qv::test::AppDir() + "LibAV")) << engine.LastError();
    qv::DayLog().Open(qv::test::MakeTempSubdir("log") + "/");
    panel.OutputFolderText = qv::test::MakeTempSubdir("out");
  }
  void TearDown() override {
    engine.ClearJobs();
    qv::CloseDayLog();
  }
  std::string dayLog() {
    std::ifstream in(qv::DayLog().FilePath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  qv::TFFmpegEngine engine;
  qv::EngineTaskHost host{engine};
  qv::TTaskList list;
  qv::TTaskPanelValues panel;
};

TEST_F(StreamTask, TheTaskRecordDescribesTheOutputStreamsAndKeepsTheChoice) {
  const std::string dir = FilmFolder();
  auto profile =
      qv::ReadProfileFile(qv::test::AppDir() + "data/Profiles/English/04_video/video_03_mp4_h264.pf");
  struct Case {
    qv::TStreamChoice choice;
    int audio, subtitles, burned;
    std::vector<const char*> text;  // parts of the description
  } cases[] = {
      {{}, 2, 4, 0,
       {"Output streams:", "audio <- #0.2 aac", "Commentary", "film.chs.srt (read as GB18030)"}},
      {{"2", "none"}, 1, 0, 0, {"#1 audio <- #0.2"}},
      {{"default", "burn:3"}, 1, 4, 1, {"burned into the picture <- #0.5 dvd_subtitle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.Text());
    panel.Streams = c.choice;
    const int row = qv::PrepareTask(host, engine.Prober(), list, *profile, "MP4 H.264", panel,
                                    dir + "film.mkv");
    ASSERT_GE(row, 0) << dayLog();
    const qv::TAdvProfile& task = list.Row(size_t(row)).Task;
    EXPECT_EQ(task.Streams, c.choice);
    EXPECT_EQ(task.OutputStreams.Audio, c.audio);
    EXPECT_EQ(task.OutputStreams.Subtitles, c.subtitles);
    EXPECT_EQ(task.OutputStreams.Burned, c.burned);
    for (const char* part : c.text)
      EXPECT_NE(task.OutputStreams.Text.find(part), std::string::npos) << task.OutputStreams.Text;
  }
  // What was left out is named in the day log, once per preparation.
  const std::string log = dayLog();
  EXPECT_NE(log.find("film.fr.sub' is left out: it is not a text file"), std::string::npos)
      << log;
  EXPECT_NE(log.find("dvd_subtitle) is left out: MP4 cannot hold picture subtitles"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("film.chs.srt' is not UTF-8 text: it is read as GB18030"), std::string::npos)
      << log;
}

TEST(CliConvertStreams, TheCommandLineChoosesTracks) {
  const std::string dir = FilmFolder();
  const std::string out = qv::test::MakeTempSubdir("clistreams");
  const char* mkv = "MKV H.264 - Matroska video; H.264 video, AAC audio";
  qv::test::CommandResult r = RunCli({"convert", "--profile", mkv, "--lang", "en", "--audio", "2",
                                      "--subtitles", "none", "--output", out, dir + "film.mkv"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  ProbeInfo p = FFprobe(out + "film_(new).mkv");
  EXPECT_EQ(streamsOf(p), (std::vector<Stream>{kVideo264, {"audio", "aac", "fre"}}))
      << qv::test::Dump(p);

  r = RunCli({"convert", "--profile", mkv, "--lang", "en", "--audio", "default", "--subtitles",
              "burn:1", "--output", out, dir + "film.mkv"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  p = FFprobe(out + "film_(new_1).mkv");
  EXPECT_EQ(p.CountStreams("audio"), 1);
  EXPECT_EQ(p.CountStreams("subtitle"), 4);  // the burned one is not kept

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--audio", "some"}, {"--audio", "0"}, {"--subtitles", "burn:0"},
        {"--subtitles", "all"}, {"--audio"}}) {
    std::vector<std::string> args = {"convert", "--profile", mkv, "--lang", "en", "--output", out};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(dir + "film.mkv");
    r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "") << r.err;
  }
}

}  // namespace
