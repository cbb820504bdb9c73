// quorvia-cli transcode: arguments to option lines, exit status, progress and Ctrl-C.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureRecipe Source(double duration = 2, int width = 320, int height = 240) {
  FixtureRecipe s;
  s.container = "mp4";
  s.videoCodec = "libx264";
  s.audioCodec = "aac";
  s.width = width;
  s.height = height;
  s.duration = duration;
  return s;
}

TEST(CliTranscode, ConvertsWithInputAndOutputOptions) {
  const std::string in = Fixture(Source(2));
  const std::string out = TempPath("cli good.mp4");
  // -ss before -i belongs to the input; -an is a switch (the next argument is an option) and
  // so is -y before the output name.
  CommandResult r = RunCli({"transcode", "-ss", "0.5", "-i", in, "-vcodec", "mpeg4", "-an", "-s",
                            "160x120", "-b", "300000", "-y", out});
  ASSERT_TRUE(r.ok()) << r.exitCode << "\n" << r.err;
  EXPECT_NE(r.err.find("frame="), std::string::npos) << r.err;
  ProbeInfo p = FFprobe(out);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.CountStreams("audio"), 0);
  int v = p.FindStream("video");
  ASSERT_GE(v, 0);
  EXPECT_EQ(p.CodecName(v), "mpeg4");
  EXPECT_EQ(p.Width(v), 160);
  EXPECT_EQ(p.Height(v), 120);
  EXPECT_NEAR(p.Duration(), 1.5, 0.2);
}

TEST(CliTranscode, BadArgumentsFailWithTheirMessage) {
  const std::string in = Fixture(Source(0.5));
  const std::string out = TempPath("bad.mp4");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"-i", in, "-s", "161x120", out}, 1, "Frame size must be a multiple of 2"},
      {{"-i", in, "-vcodec", "no_such_encoder", out}, 1, "no_such_encoder"},
      {{"-ss", "later", "-i", in, out}, 1, "Invalid duration specification for ss: later"},
      {{"-i", TempPath("missing.mp4"), out}, 1, "missing.mp4: no such file or directory"},
      {{"-vcodec", "mpeg4", out}, 2, "no input file"},
      {{"-i", in, "stray", out}, 2, "unexpected argument: stray"},
      {{"-i", in, "-an"}, 2, "the last argument must be the output file"},
      {{"--jobs", "0", "-i", in, out}, 2, "bad number for --jobs"},
      {{"-i", in, "-vcodex", "mpeg4", out}, 2, "unknown option -vcodex"},
      {{"-nosuchinputoption", "1", "-i", in, out}, 2, "unknown option -nosuchinputoption"},
      {{"-y", "-i", in, "-n", out}, 2, "-y and -n exclude each other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"transcode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = RunCli(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(CliTranscode, SeveralJobsOneAfterAnotherAndSideBySide) {
  const std::string in = Fixture(Source(0.5, 160, 120));
  for (const char* parallel : {"0", "2"}) {
    const std::string out = TempPath(std::string("jobs") + parallel + "/out.avi");
    CommandResult r = RunCli({"transcode", "--jobs", "2", "--parallel", parallel, "-i", in,
                              "-vcodec", "mpeg4", "-acodec", "libmp3lame", out});
    ASSERT_TRUE(r.ok()) << r.err;
    for (const char* name : {"/out-1.avi", "/out-2.avi"}) {
      ProbeInfo p = FFprobe(TempPath(std::string("jobs") + parallel + name));
      EXPECT_TRUE(p.ok) << name << p.error;
    }
  }
}

// An existing output is refused unless -y is given, and with -y replaced only by a whole new
// file; no temporary file is left in any case.
TEST(CliTranscode, ExistingOutputRules) {
  const std::string in = Fixture(Source(0.5, 160, 120));
  const struct {
    std::vector<std::string> flags;
    int exitCode;
    bool replaced;
    const char* err;
  } cases[] = {
      {{}, 1, false, "exists (-y replaces it)"},
      {{"-n"}, 1, false, "exists"},
      {{"-y"}, 0, true, ""},
  };
  for (const auto& c : cases) {
    const std::string dir = MakeTempSubdir("exists");
    const std::string out = dir + "out.mp4";
    ASSERT_TRUE(WriteFile(out, "an earlier file"));
    std::vector<std::string> args{"transcode"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (const char* a : {"-i", in.c_str(), "-vcodec", "mpeg4"}) args.push_back(a);
    args.push_back(out);
    const CommandResult r = RunCli(args);
    SCOPED_TRACE(c.flags.empty() ? "no flag" : c.flags[0]);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out) != "an earlier file", c.replaced);
    if (c.replaced) {
      EXPECT_NEAR(FFprobe(out).Duration(), 0.5, 0.2);
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);
  }
  // -y never lets an output replace its own input.
  const std::string own = MakeTempSubdir("own") + "in.mp4";
  ASSERT_TRUE(WriteFile(own, ReadFile(in).value()));
  const CommandResult self = RunCli({"transcode", "-y", "-i", own, "-vcodec", "mpeg4", own});
  EXPECT_EQ(self.exitCode, 1) << self.err;
  EXPECT_NE(self.err.find("is the same file as input"), std::string::npos) << self.err;
  EXPECT_EQ(ReadFile(own), ReadFile(in));

  // A new output is written under its own name (through a temporary file), nothing else left.
  const std::string dir = MakeTempSubdir("fresh");
  ASSERT_TRUE(RunCli({"transcode", "-i", in, "-vcodec", "mpeg4", "-f", "matroska", dir + "o.mp4"}).ok());
  EXPECT_EQ(FFprobe(dir + "o.mp4").fields["format.format_name"], "matroska,webm");
}

// With --parallel 0 the job converts on the main thread while the decoder's own threads log
// (damaged pictures, or every message at the verbose level): none of them may wait for the busy
// main thread, and their lines still reach the log.
TEST(CliTranscode, SequentialJobEndsWhileCodecThreadsLog) {
  FixtureRecipe damaged = Source(2);
  damaged.corruptPackets = 3;
  const struct {
    const char* name;
    FixtureRecipe source;
    std::vector<std::string> inputOptions;
    const char* logged;  // a line of the libraries that must be on stderr
  } cases[] = {
      {"damaged", damaged, {}, "error while decoding"},
      {"verbose", Source(2), {"-loglevel", "verbose"}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string out = TempPath(std::string("sequential-") + c.name + ".avi");
    std::vector<std::string> args{"transcode", "--parallel", "0"};
    args.insert(args.end(), c.inputOptions.begin(), c.inputOptions.end());
    for (const std::string& a : {std::string("-i"), Fixture(c.source), std::string("-vcodec"),
                                 std::string("mpeg4"), out})
      args.push_back(a);
    CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    CommandResult r = RunCli(args, options);
    ASSERT_FALSE(r.timedOut) << c.name << ": the job never ended";
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
    if (c.logged) {
      EXPECT_NE(r.err.find(c.logged), std::string::npos) << c.name << "\n" << r.err;
    }
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << c.name << ": " << p.error;
    EXPECT_NEAR(p.Duration(), 2, 0.2) << c.name;
  }
}

// The stop signals, each alone and a second Ctrl-C 10 ms after the first: the job ends at its
// next packet and the output is finished, only shorter. The signals come once the second
// progress report is out, well inside the loop.
TEST(CliTranscode, SignalsStopWithAValidShorterFile) {
  const std::string in = Fixture(Source(4));
  const struct {
    const char* name;
    std::vector<int> signals;  // 10 ms apart
    const char* said;
    int exitCode;  // 128 + the first signal
  } cases[] = {
      {"sigint", {SIGINT}, "transcode: stopping", 130},
      {"sigterm", {SIGTERM}, "transcode: stopping", 143},
      {"sighup", {SIGHUP}, "transcode: stopping", 129},
      {"twice", {SIGINT, SIGINT}, "still finishing the outputs; 2 more signals end", 130},
  };
  for (const auto& c : cases) {
    const std::string out = TempPath(std::string("stopped-") + c.name + ".mp4");
    bool sent = false;
    CommandOptions options;
    options.timeout = std::chrono::minutes(2);
    options.watch = [&](int pid, const std::string&, const std::string& err) {
      const size_t first = err.find("frame=");
      if (sent || first == std::string::npos || err.find("frame=", first + 1) == std::string::npos)
        return;
      sent = true;
      for (size_t k = 0; k < c.signals.size(); ++k) {
        if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid, c.signals[k]);
      }
    };
    // -re reads the source in real time, so the job lasts four seconds on any machine.
    CommandResult r = RunCli(
        {"transcode", "-re", "-i", in, "-vcodec", "libx264", "-acodec", "aac", out}, options);
    ASSERT_TRUE(sent) << c.name << ": no progress line came\n" << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << " " << r.termSignal << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << c.name << ": " << p.error;
    EXPECT_GT(p.Duration(), 0.1) << c.name;  // some content, also on a slow (sanitizer) build
    EXPECT_LT(p.Duration(), 3) << c.name;
    EXPECT_EQ(FFmpegDecode(out).exitCode, 0) << c.name;
  }
}

// Only several signals end the program at once, and it says so.
TEST(CliTranscode, SeveralSignalsEndAtOnce) {
  const std::string in = Fixture(Source(4));
  bool sent = false;
  CommandOptions options;
  options.timeout = std::chrono::minutes(2);
  options.watch = [&](int pid, const std::string&, const std::string& err) {
    if (sent || err.find("frame=") == std::string::npos) return;
    sent = true;
    for (int k = 0; k < 4; ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // none merges
      kill(pid, SIGTERM);
    }
  };
  CommandResult r = RunCli({"transcode", "-re", "-i", in, "-vcodec", "libx264", "-acodec", "aac",
                            TempPath("ended-at-once.mp4")},
                           options);
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.termSignal, SIGTERM) << r.exitCode << "\n" << r.err;
  EXPECT_NE(r.err.find("transcode: ending at once"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv::test
