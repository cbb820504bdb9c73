// quorvia-cli convert: a batch of files with one profile, the panel's options, and what it does
// with input it cannot use.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fixturegen.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::Fixture;
using qv::test::RunCli;

namespace {
// English set: "Portable Multimedia Device" group, MP4 (MPEG-4, AAC) 320x240.
const char kProfile[] = "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio";

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}
}  // namespace

TEST(CliConvert, ConvertsEveryFileWithThePanelsChoices) {
  const std::string& a = Fixture({.container = "mp4", .duration = 1, .width = 640, .height = 360});
  const std::string& b = Fixture({.container = "avi", .duration = 1});
  const std::string out = qv::test::MakeTempSubdir("cli");
  qv::test::CommandResult r =
      RunCli({"convert", "--profile", kProfile, "--lang", "en", "--resolution", "480x272 (WQVGA)",
              "--audio-quality", "Low (96 kbps)", "--output", out, a, b});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "2 of 2 converted, 0 failed")) << r.out;
  EXPECT_NE(r.out.find("[1] " + fs::path(a).filename().string() + ": 100% -> " + out +
                       fs::path(a).stem().string() + "_(new).mp4\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[2] " + fs::path(b).filename().string() + ": 100%"), std::string::npos)
      << r.out;

  struct Expect {
    std::string source;
    int width, height;
  } expects[] = {{a, 480, 272}, {b, 480, 272}};
  for (const Expect& e : expects) {
    const std::string output = out + "/" + fs::path(e.source).stem().string() + "_(new).mp4";
    qv::test::ProbeInfo info = qv::test::FFprobe(output);
    ASSERT_TRUE(info.ok) << output << ": " << info.error;
    const int v = info.FindStream("video");
    ASSERT_GE(v, 0);
    EXPECT_EQ(info.CodecName(v), "mpeg4");
    EXPECT_EQ(info.Width(v), e.width);
    EXPECT_EQ(info.Height(v), e.height);
    const int a = info.FindStream("audio");
    EXPECT_EQ(info.CodecName(a), "aac");
    // "Low (96 kbps)" instead of the profile's 128
    EXPECT_NEAR(info.StreamInt(a, "bit_rate"), 96000, 12000) << output;
  }
}

TEST(CliConvert, BadInput) {
  const std::string out = qv::test::MakeTempSubdir("clibad");
  const std::string sources = qv::test::MakeTempSubdir("clisrc");
  const std::string clip = sources + "/clip.mp4";
  fs::copy_file(Fixture({.container = "mp4", .duration = 1}), clip);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;  // part of stderr
  } cases[] = {
      {{"convert", "--profile", "No such profile", "--lang", "en", "--output", out, clip},
       2,
       "no profile \"No such profile\""},
      {{"convert", "--profile", kProfile, "--lang", "en", "--output", clip, clip},
       2,
       "is not a folder"},
      {{"convert", "--profile", kProfile, "--lang", "en", "--output", out}, 2, "usage:"},
      {{"convert", "--profile", kProfile, "--lang", "en", "--resolution", "big", "--output", out,
        clip},
       1,
       "'big' is not a valid frame size"},
      // One file that is not media: the other still converts, the run says it failed.
      {{"convert", "--profile", kProfile, "--lang", "en", "--same-folder", sources + "/nothing.mp4",
        clip},
       1,
       "nothing.mp4: not added: "},
      // A name that two profiles share is no choice.
      {{"convert", "--profile", "MP4 MPEG-4 (320x240)", "--lang", "en", "--output", out, clip},
       2,
       "several profiles are named \"MP4 MPEG-4 (320x240)\""},
  };
  for (const Case& c : cases) {
    qv::test::CommandResult r = RunCli(c.args);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(out));  // nothing half-made
  EXPECT_GT(qv::test::FileSize(sources + "/clip_(new).mp4"), 0);
}

// A profile by its name alone; an audio profile given a video writes the sound only and says
// nothing about the missing picture; a file that cannot be added gets its reason on stderr.
TEST(CliConvert, ProfileByNameAudioFromVideoAndReasons) {
  const std::string out = qv::test::MakeTempSubdir("cliname");
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  const std::string& song = Fixture({.container = "wav", .videoCodec = "none", .duration = 1});
  qv::test::CommandResult r =
      RunCli({"convert", "--profile", "M4A AAC", "--lang", "en", "--output", out, clip, song});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.err.find("no video stream"), std::string::npos) << r.err;
  for (const std::string& source : {clip, song}) {
    const std::string output = out + "/" + fs::path(source).stem().string() + "_(new).m4a";
    qv::test::ProbeInfo info = qv::test::FFprobe(output);
    ASSERT_TRUE(info.ok) << output << ": " << info.error;
    EXPECT_EQ(info.CountStreams("video"), 0);
    EXPECT_EQ(info.CodecName(info.FindStream("audio")), "aac");
  }

  // A video profile with an "Auto" size and a source without a picture: the engine's reason.
  r = RunCli({"convert", "--profile", "MP4 H.264", "--lang", "en", "--output", out, song});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(fs::path(song).filename().string() +
                       ": not added: Incorrect frame size: the profile makes video; the source "
                       "has no picture"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("day log"), std::string::npos) << r.err;
}

// A source whose packets mostly cannot be decoded: the task finishes, its row and the day log
// carry the count, and the exit status is 3, not 0.
TEST(CliConvert, MostlyUndecodableSourceFinishesWithErrors) {
  const std::string out = qv::test::MakeTempSubdir("clierrors");
  const std::string& song = Fixture({.container = "mp3", .videoCodec = "none", .duration = 2,
                                     .corruptPackets = 70});
  qv::test::CommandResult r =
      RunCli({"convert", "--profile", "M4A AAC", "--lang", "en", "--output", out, song});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  const std::regex line(R"(100%.*finished with errors: (\d+) of (\d+) packets could not be decoded)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  EXPECT_GT(std::stoi(m[1]) * 3, std::stoi(m[2]) * 2);
  const std::string output = out + "/" + fs::path(song).stem().string() + "_(new).m4a";
  EXPECT_TRUE(fs::exists(output));
}
