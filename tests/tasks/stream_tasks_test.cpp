// Audio tracks and subtitles through task preparation and quorvia-cli convert: what each kind of
// profile keeps of a film with two audio tracks, text and bitmap subtitles and subtitle files
// beside it, the task record's description, and the command line's choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/component.h"
#include "fixturegen.h"
#include "platform/daylog.h"
#include "profiles/profilereader.h"
#include "tasks/enginetaskhost.h"
#include "tasks/streamchoice.h"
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
  // Builds a two-second Matroska film with two audio tracks and three subtitle tracks, then places
  // three subtitle files beside it in a fresh folder.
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
  // The generated fixture is copied under the name "film.mkv", so the files beside it share its
  // base name.
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.mkv", qv::test::ReadFile(Fixture(r)).value()));
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.en.srt", qv::test::SrtDocument({"Beside", "it"})));
  EXPECT_TRUE(qv::test::WriteFile(
      dir + "film.chs.srt", qv::test::Reencode(qv::test::SrtDocument({"外挂字幕", "第二句"}), "GBK")));
  // The length 5 is passed explicitly because the literal begins with a zero byte, which would
  // otherwise end the string. The bytes only serve to make the file not text.
  EXPECT_TRUE(qv::test::WriteFile(dir + "film.fr.sub", std::string("\x00\x01\x02\xff\xfe", 5)));
  return dir;
}

// One probed output stream. The << operator lets gtest print readable values when lists differ.
struct Stream {
  std::string type, codec, language;
  bool operator==(const Stream&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Stream& s) {
  return o << s.type << "/" << s.codec << "/" << s.language;
}

// Video streams get an empty language, so their tags never enter the comparison.
std::vector<Stream> streamsOf(const ProbeInfo& p) {
  std::vector<Stream> out;
  for (int i = 0; i < p.StreamCount(); ++i)
    out.push_back({p.CodecType(i), p.CodecName(i),
                   p.CodecType(i) == "video" ? "" : p.Stream(i, "tags.language")});
  return out;
}

const Stream kVideo264{"video", "h264", ""};

// All conversions write to one folder. A second MKV or MP4 output therefore gets the "_(new_1)"
// name, because an earlier case already wrote "film_(new)" with that extension. In the Matroska
// list, the last two subtitles are film.chs.srt and film.en.srt, and film.fr.sub is absent because
// it is not text.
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
      // An HD profile is no device's: every track ("HD Video" is part of "Xbox HD Video").
      {"MKV H.264 720p - HD Matroska video with AC-3 sound; H.264 video, AC-3 audio",
       "film_(new_1).mkv",
       {kVideo264,
        {"audio", "ac3", "eng"},
        {"audio", "ac3", "fre"},
        {"subtitle", "subrip", "eng"},
        {"subtitle", "ass", "fre"},
        {"subtitle", "dvd_subtitle", "eng"},
        {"subtitle", "subrip", "chi"},
        {"subtitle", "subrip", "eng"}}},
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
    // Only containers that keep disposition flags are checked for a default audio track.
    if (std::string(c.output).find(".avi") == std::string::npos) {  // AVI keeps no flags
      EXPECT_EQ(p.StreamInt(p.FindStream("audio"), "disposition.default"), 1);
    }
  }
  // The GBK file reads as Chinese in every container that keeps it.
  qv::test::CommandResult text = qv::test::RunCommand(
      {"ffmpeg", "-v", "error", "-i", out + "film_(new).mp4", "-map", "0:s:2", "-f", "srt", "-"});
  EXPECT_NE(text.out.find("外挂字幕"), std::string::npos) << text.out << text.err;
}

// Every group of both shipped profile sets is in the table, so that a new group is decided on.
TEST(StreamTasks, DeviceGroupsAreMatchedByTheirWholeNamesInBothProfileSets) {
  // Maps each group name in the shipped profile sets to whether it counts as a device group.
  const std::map<std::string, bool> device = {
      {"Mobile Phone", true},     {"Apple TV", true},     {"Portable Multimedia Device", true},
      {"Common Video", false},    {"Wii and DS", true},   {"HD Video", false},
      {"iPhone", true},           {"iPod", true},         {"PS3", true},
      {"PSP", true},              {"Xbox HD Video", true}, {"Zune", true},
      {"Common Audio", false},    {"Lossless Audio", false}, {"Picture and Animation", false}};
  std::set<std::string> seen;
  for (const char* set : {"English", "Chinese"}) {
    // Walks each profile set recursively and reads only ".pf" files.
    for (const auto& e : fs::recursive_directory_iterator(qv::test::AppDir() + "data/Profiles/" + set)) {
      if (e.path().extension() != ".pf") continue;
      auto profile = qv::ReadProfileFile(e.path().string());
      ASSERT_TRUE(profile) << e.path();
      const std::string& group = profile->GroupName;
      seen.insert(group);
      auto it = device.find(group);
      // Any group missing from the table fails the test, so a new group must be added to it.
      ASSERT_NE(it, device.end()) << "group not in the table: " << group << " (" << e.path() << ")";
      EXPECT_EQ(qv::IsDeviceGroup(group), it->second) << group;
    }
  }
  // Equal sizes show the table holds no group that no profile uses.
  EXPECT_EQ(seen.size(), device.size());
  // Fragments of device group names, and the empty string, must not count, so matching is by whole
  // name.
  for (const char* part : {"Video", "HD", "TV", "Phone", "Xbox", "Audio", ""})
    EXPECT_FALSE(qv::IsDeviceGroup(part)) << part;
}

class StreamTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine libraries must load before tasks are prepared, and the day log opens in a fresh
    // folder so dayLog() reads only this test's lines.
    ASSERT_TRUE(engine.LoadLibraries(qv::test::AppDir() + "LibAV")) << engine.LastError();
    qv::DayLog().Open(qv::test::MakeTempSubdir("log") + "/");
    panel.OutputFolderText = qv::test::MakeTempSubdir("out");
  }
  void TearDown() override {
    // Engine jobs are cleared before the day log is closed.
    engine.ClearJobs();
    qv::CloseDayLog();
  }
  std::string dayLog() {
    // Reads the whole day log as one string for substring checks.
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
    // The choice reaches the task through the panel values.
    panel.Streams = c.choice;
    // A negative row means preparation failed, and the day log is printed to show why.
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

// Two videos share one folder. Film.mkv must get only its own two files, and
// "Film.Directors.Cut.srt" belongs to the other video.
TEST(StreamTasks, SubtitleFilesBesideTheFilmGiveTheirFlagsAndTitlesAndOnlyTheirOwn) {
  qv::test::FixtureRecipe r;
  r.container = "mkv";
  r.duration = 2;
  const std::string dir = qv::test::MakeTempSubdir("flags");
  const std::string film = qv::test::ReadFile(Fixture(r)).value();
  ASSERT_TRUE(qv::test::WriteFile(dir + "Film.mkv", film));
  ASSERT_TRUE(qv::test::WriteFile(dir + "Film.Directors.Cut.mkv", film));
  ASSERT_TRUE(qv::test::WriteFile(dir + "Film.en.forced.srt", qv::test::SrtDocument({"Forced"})));
  ASSERT_TRUE(qv::test::WriteFile(dir + "Film.en.sdh.srt", qv::test::SrtDocument({"[door]"})));
  ASSERT_TRUE(qv::test::WriteFile(dir + "Film.Directors.Cut.srt", qv::test::SrtDocument({"Cut"})));
  const std::string out = qv::test::MakeTempSubdir("flagsout");
  qv::test::CommandResult c =
      RunCli({"convert", "--profile", "MKV H.264 - Matroska video; H.264 video, AAC audio",
              "--lang", "en", "--output", out, dir + "Film.mkv"});
  ASSERT_TRUE(c.ok()) << c.out << c.err;
  ProbeInfo p = FFprobe(out + "Film_(new).mkv");
  // Files are taken in sorted name order, so the "forced" file (f) comes before the "sdh" file
  // (s).
  ASSERT_EQ(p.CountStreams("subtitle"), 2) << qv::test::Dump(p);
  const int forced = p.FindStream("subtitle", 0), sdh = p.FindStream("subtitle", 1);
  EXPECT_EQ(p.Stream(forced, "tags.language"), "eng");
  // The "forced" part of the name sets the forced flag and the title "Forced", and it does not set
  // the hearing-impaired flag.
  EXPECT_EQ(p.Stream(forced, "tags.title"), "Forced");
  EXPECT_EQ(p.StreamInt(forced, "disposition.forced"), 1);
  EXPECT_EQ(p.StreamInt(forced, "disposition.hearing_impaired"), 0);
  // The "sdh" part sets the hearing-impaired flag and the title "SDH", and it does not set forced.
  EXPECT_EQ(p.Stream(sdh, "tags.title"), "SDH");
  EXPECT_EQ(p.StreamInt(sdh, "disposition.hearing_impaired"), 1);
  EXPECT_EQ(p.StreamInt(sdh, "disposition.forced"), 0);
}

// The name's language decides between the readings of the bytes, on any desktop.
TEST(StreamTasks, ASubtitleFileIsReadInTheEncodingOfTheLanguageItsNameGives) {
  qv::test::FixtureRecipe r;
  r.container = "mkv";
  r.duration = 2;
  const std::string dir = qv::test::MakeTempSubdir("named");
  ASSERT_TRUE(qv::test::WriteFile(dir + "film.mkv", qv::test::ReadFile(Fixture(r)).value()));
  const std::string line = "♪ 夢の中へ ♪";
  ASSERT_TRUE(qv::test::WriteFile(
      dir + "film.ja.srt", qv::test::Reencode(qv::test::SrtDocument({line, "さがしもの"}), "SHIFT_JIS")));
  // Running under two desktop locales shows that the language in the name, not the locale, picks
  // the encoding.
  for (const char* locale : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::string out = qv::test::MakeTempSubdir("namedout");
    qv::test::CommandResult c =
        RunCli({"convert", "--profile", "MP4 H.264 - Small files of good quality; H.264 video, AAC audio",
                "--lang", "en", "--output", out, dir + "film.mkv"},
               {.setEnv = {{"LC_ALL", locale}}});
    ASSERT_TRUE(c.ok()) << c.out << c.err;
    qv::test::CommandResult text = qv::test::RunCommand(
        {"ffmpeg", "-v", "error", "-i", out + "film_(new).mp4", "-map", "0:s:0", "-f", "srt", "-"});
    // The line must come back exactly as written, which shows the bytes were decoded as Shift JIS.
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out << text.err;
  }
}

// The packets of a stream, their sizes and checksums, in order.
std::vector<std::string> PacketSums(const std::string& path, const std::string& stream) {
  // The framemd5 output of a stream copy hashes each packet without decoding it.
  qv::test::CommandResult r = qv::test::RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map",
                                                    stream, "-c", "copy", "-f", "framemd5", "-"});
  std::vector<std::string> sums;
  size_t pos = 0;
  while (pos < r.out.size()) {
    // The last line may lack a newline. find then returns npos, and min clamps the end to the
    // string size.
    const size_t end = std::min(r.out.find('\n', pos), r.out.size());
    const std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    // Empty lines and "#" header lines carry no packet.
    if (line.empty() || line[0] == '#') continue;
    // "stream, dts, pts, duration, size, checksum[, side data]": size and checksum
    std::vector<std::string> fields;
    // The <= bound pushes the field after the last comma too. A line with n commas gives n + 1
    // fields.
    for (size_t at = 0; at <= line.size();) {
      const size_t comma = std::min(line.find(',', at), line.size());
      fields.push_back(line.substr(at, comma - at));
      at = comma + 1;
    }
    // Timestamps are left out, so two lists match when the packets' sizes and contents match in
    // order.
    if (fields.size() >= 6) sums.push_back(fields[4] + "," + fields[5]);
  }
  return sums;
}

TEST(StreamTasks, SameAsSourceCopiesTheSoundBitForBitWhereTheContainerHoldsIt) {
  qv::test::FixtureRecipe r;
  r.container = "mkv";
  r.duration = 2;
  r.audioCodec = "ac3";
  r.channels = 6;
  r.sampleRate = 48000;
  r.audioStreams = 2;
  r.audioLanguages = {"eng", "fre"};
  const std::string dir = qv::test::MakeTempSubdir("passthrough");
  ASSERT_TRUE(qv::test::WriteFile(dir + "film.mkv", qv::test::ReadFile(Fixture(r)).value()));
  const std::vector<std::string> source0 = PacketSums(dir + "film.mkv", "0:a:0");
  const std::vector<std::string> source1 = PacketSums(dir + "film.mkv", "0:a:1");
  // Requiring more than ten packets keeps the comparison from passing on a near-empty stream.
  ASSERT_GT(source0.size(), 10u);
  const std::string out = qv::test::MakeTempSubdir("passout");
  for (const auto& [profile, name] :
       {std::pair<const char*, const char*>{"MKV H.264 - Matroska video; H.264 video, AAC audio",
                                            "film_(new).mkv"},
        {"MP4 H.264 - Small files of good quality; H.264 video, AAC audio", "film_(new).mp4"}}) {
    SCOPED_TRACE(name);
    // "same as source" audio quality asks for the source's AC-3 sound to be kept in both Matroska
    // and MP4.
    qv::test::CommandResult c = RunCli({"convert", "--profile", profile, "--lang", "en",
                                        "--audio-quality", "same as source", "--output", out,
                                        dir + "film.mkv"});
    ASSERT_TRUE(c.ok()) << c.out << c.err;
    ProbeInfo p = FFprobe(out + name);
    ASSERT_EQ(p.CountStreams("audio"), 2) << qv::test::Dump(p);
    for (int k = 0; k < 2; ++k) {
      const int a = p.FindStream("audio", k);
      EXPECT_EQ(p.CodecName(a), "ac3");
      EXPECT_EQ(p.Channels(a), 6);
      EXPECT_EQ(p.Stream(a, "tags.language"), k == 0 ? "eng" : "fre");
    }
    // Equal packet lists show that each track was copied bit for bit, in its original order.
    EXPECT_EQ(PacketSums(out + name, "0:a:0"), source0);
    EXPECT_EQ(PacketSums(out + name, "0:a:1"), source1);
  }
  // A codec the container cannot hold is encoded as the profile says, and said.
  r.audioCodec = "flac";
  r.audioStreams = 1;
  r.channels = 2;
  ASSERT_TRUE(qv::test::WriteFile(dir + "flac.mkv", qv::test::ReadFile(Fixture(r)).value()));
  qv::test::CommandResult c =
      RunCli({"convert", "--profile", "MP4 H.264 - Small files of good quality; H.264 video, AAC audio",
              "--lang", "en", "--audio-quality", "same as source", "--output", out,
              dir + "flac.mkv"});
  ASSERT_TRUE(c.ok()) << c.out << c.err;
  ProbeInfo p = FFprobe(out + "flac_(new).mp4");
  EXPECT_EQ(p.CodecName(p.FindStream("audio")), "aac") << qv::test::Dump(p);
}

TEST(CliConvertStreams, TheCommandLineChoosesTracks) {
  const std::string dir = FilmFolder();
  const std::string out = qv::test::MakeTempSubdir("clistreams");
  const char* mkv = "MKV H.264 - Matroska video; H.264 video, AAC audio";
  // Audio tracks count from 1, so "--audio 2" is the French track. "--subtitles none" keeps no
  // subtitle.
  qv::test::CommandResult r = RunCli({"convert", "--profile", mkv, "--lang", "en", "--audio", "2",
                                      "--subtitles", "none", "--output", out, dir + "film.mkv"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  ProbeInfo p = FFprobe(out + "film_(new).mkv");
  EXPECT_EQ(streamsOf(p), (std::vector<Stream>{kVideo264, {"audio", "aac", "fre"}}))
      << qv::test::Dump(p);

  // "burn:1" burns the English subrip track. The other four subtitles are kept, and the output is
  // "_(new_1)" because the first run wrote "film_(new).mkv".
  r = RunCli({"convert", "--profile", mkv, "--lang", "en", "--audio", "default", "--subtitles",
              "burn:1", "--output", out, dir + "film.mkv"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  p = FFprobe(out + "film_(new_1).mkv");
  EXPECT_EQ(p.CountStreams("audio"), 1);
  EXPECT_EQ(p.CountStreams("subtitle"), 4);  // the burned one is not kept

  // Each of these arguments is rejected with exit code 2. When a value was given, the error
  // message quotes it in double quotes.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--audio", "some"}, {"--audio", "0"}, {"--subtitles", "burn:0"},
        {"--subtitles", "all"}, {"--audio"}}) {
    std::vector<std::string> args = {"convert", "--profile", mkv, "--lang", "en", "--output", out};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(dir + "film.mkv");
    r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "") << r.err;
    if (bad.size() > 1) {
      EXPECT_NE(r.err.find("\"" + bad[1] + "\""), std::string::npos) << r.err;
    }
  }
}

TEST(CliConvertStreams, PreferredLanguagesOrderTheTracks) {
  const std::string dir = FilmFolder();
  const std::string out = qv::test::MakeTempSubdir("clilang");
  qv::test::CommandResult r =
      RunCli({"convert", "--profile", "MKV H.264 - Matroska video; H.264 video, AAC audio", "--lang",
              "en", "--audio-lang", "fr", "--subtitle-lang", "zh,fr", "--output", out,
              dir + "film.mkv"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  ProbeInfo p = FFprobe(out + "film_(new).mkv");
  std::vector<std::string> audio, subtitles;
  for (const Stream& s : streamsOf(p)) {
    if (s.type == "audio") audio.push_back(s.language);
    if (s.type == "subtitle") subtitles.push_back(s.language);
  }
  EXPECT_EQ(audio, (std::vector<std::string>{"fre", "eng"}));
  EXPECT_EQ(subtitles, (std::vector<std::string>{"chi", "fre", "eng", "eng", "eng"}));
  // An audio language that is no language is rejected like a bad track choice, with exit code 2
  // and the value quoted.
  r = RunCli({"convert", "--profile", "MKV H.264 - Matroska video; H.264 video, AAC audio",
              "--audio-lang", "xx-nonsense", "--output", out, dir + "film.mkv"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("\"xx-nonsense\""), std::string::npos) << r.err;
}

TEST(CliConvertStreams, ChoicesThatCannotBeDoneAreSaid) {
  const std::string dir = FilmFolder();
  const std::string out = qv::test::MakeTempSubdir("cliimpossible");
  const char* mkv = "MKV H.264 - Matroska video; H.264 video, AAC audio";
  // No file has track 9: nothing is converted.
  qv::test::CommandResult r =
      RunCli({"convert", "--profile", mkv, "--lang", "en", "--audio", "9", "--subtitles", "burn:9",
              "--output", out, dir + "film.mkv"});
  // A choice that the only input cannot satisfy stops the run with exit code 2. Both missing
  // tracks are reported, and no output is written.
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("There is no audio track #9"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("There is no subtitle #9"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out + "film_(new).mkv"));
  // Subtitle 5 is a file beside the first film only: both converted, the second's lack said.
  const std::string copy = qv::test::MakeTempSubdir("second") + "film2.mkv";
  ASSERT_TRUE(qv::test::WriteFile(copy, qv::test::ReadFile(dir + "film.mkv").value()));
  r = RunCli({"convert", "--profile", mkv, "--lang", "en", "--subtitles", "burn:5", "--output",
              out, dir + "film.mkv", copy});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("film2.mkv: There is no subtitle #5"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("film.mkv: There is no subtitle"), std::string::npos) << r.err;
  // Every track into a container of one, for two files: said once.
  r = RunCli({"convert", "--profile", "AVI Xvid - MPEG-4 AVI that most players play; MPEG-4 video, "
              "MP3 audio", "--lang", "en", "--audio", "all", "--output", out, dir + "film.mkv", copy});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  size_t said = 0;
  // Each search starts one character after the previous match, so every occurrence is counted.
  for (size_t at = r.err.find("holds one audio track"); at != std::string::npos;
       at = r.err.find("holds one audio track", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.err;
}

}  // namespace
