// quorvia-cli convert stopped by a signal: while it prepares the files and while the batch runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixturegen.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::Fixture;

namespace {

const char kProfile[] = "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio";

std::vector<fs::path> filesIn(const std::string& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// Runs convert on the files and sends `sig` once `trigger` shows on stdout.
qv::test::CommandResult convertAndSignal(const std::vector<std::string>& files,
                                         const std::string& out, const std::string& trigger,
                                         int sig, bool& sent) {
  std::vector<std::string> args{"convert", "--profile", kProfile, "--lang", "en", "--output", out};
  args.insert(args.end(), files.begin(), files.end());
  qv::test::CommandOptions options;
  options.timeout = std::chrono::minutes(2);
  options.watch = [&](int pid, const std::string& stdoutText, const std::string&) {
    if (sent || stdoutText.find(trigger) == std::string::npos) return;
    sent = true;
    kill(pid, sig);
  };
  return qv::test::RunCli(args, options);
}

}  // namespace

// A signal while the files are prepared (the first jobs may have started): the
// command stops adding, leaves no file behind and exits 128+SIGTERM.
TEST(CliConvertStop, DuringPreparationLeavesNothingBehind) {
  // Long enough that no job started at once can finish before the signal.
  const std::string& clip = Fixture({.container = "mp4", .duration = 8});
  const std::string out = qv::test::MakeTempSubdir("stopprep");
  bool sent = false;
  qv::test::CommandResult r =
      convertAndSignal(std::vector<std::string>(30, clip), out, " -> ", SIGTERM, sent);
  ASSERT_TRUE(sent) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 143) << r.termSignal << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("\nstopped\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("converted"), std::string::npos) << r.out;
  EXPECT_TRUE(filesIn(out).empty()) << filesIn(out).size() << " files left";
}

// A signal while the batch runs: rows show as stopped, and no file is left: the outputs being
// written were temporary files, removed at the stop; no final name holds a shorter conversion.
TEST(CliConvertStop, DuringTheBatchShowsStoppedRows) {
  const std::string& longClip =
      Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120});
  const std::string out = qv::test::MakeTempSubdir("stopbatch");
  bool sent = false;
  qv::test::CommandResult r =
      convertAndSignal({longClip, longClip, longClip}, out, "%", SIGINT, sent);
  ASSERT_TRUE(sent) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 130) << r.termSignal << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("0 of 3 converted, 0 failed"), std::string::npos) << r.out;
  const std::string name = fs::path(longClip).filename().string();
  for (int row = 1; row <= 3; ++row)
    EXPECT_NE(r.out.find("[" + std::to_string(row) + "] " + name + ": stopped"), std::string::npos)
        << row << "\n" << r.out;
  EXPECT_TRUE(filesIn(out).empty()) << filesIn(out).front();
}
