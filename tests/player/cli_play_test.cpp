// quorvia-cli play: the player's command-line user, on generated media, as a separate process.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixturegen.h"
#include "testsupport.h"

namespace {

struct Line {
  long ms;
  std::string kind;   // "state" or "position"
  std::string value;  // psX or microseconds
};

std::vector<Line> ParseLines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string text;
  static const std::regex re(R"(^(\d+) (state) (ps[A-Za-z]+)$|^(\d+) (position) (-?\d+)$)");
  while (std::getline(in, text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, re)) << "unexpected line: " << text;
    if (m[2].matched)
      lines.push_back({std::stol(m[1]), m[2], m[3]});
    else if (m[5].matched)
      lines.push_back({std::stol(m[4]), m[5], m[6]});
  }
  return lines;
}

std::vector<std::string> States(const std::vector<Line>& lines) {
  std::vector<std::string> s;
  for (auto& l : lines)
    if (l.kind == "state") s.push_back(l.value);
  return s;
}

long MaxPosition(const std::vector<Line>& lines) {
  long m = -1;
  for (auto& l : lines)
    if (l.kind == "position") m = std::max(m, std::stol(l.value));
  return m;
}

TEST(CliPlayTest, PlaysFilesToTheirEnd) {
  const qv::test::FixtureRecipe small{.container = "mp4", .duration = 1, .width = 160, .height = 120};
  struct Case {
    std::string name;
    qv::test::FixtureRecipe recipe;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    long minLastPosition;
    std::string stderrHas;
  } cases[] = {
      {"plain", small, {}, {}, 920000, ""},
      {"muted at half volume", small, {"--volume", "64", "--mute"}, {}, 920000, ""},
      {"no sound device", small, {}, {{"SDL_AUDIODRIVER", "nosuchdriver"}}, 920000,
       "SDL_OpenAudio() failed: "},
      {"sound only, no sound device",
       {.container = "wav", .duration = 1},
       {},
       {{"SDL_AUDIODRIVER", "nosuchdriver"}},
       900000,
       "SDL_OpenAudio() failed: "},
      {"truncated", {.container = "ts", .duration = 2, .width = 160, .height = 120, .truncateAt = 0.5},
       {}, {}, 500000, ""},
      {"corrupted", {.container = "mp4", .duration = 1, .width = 160, .height = 120, .corruptPackets = 3},
       {}, {}, 900000, ""},
      {"size change",
       {.container = "ts", .duration = 2, .width = 320, .height = 240, .sizeChangeAt = 1,
        .sizeChangeTo = {160, 120}},
       {}, {}, 1900000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"play", qv::test::Fixture(c.recipe)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    qv::test::CommandOptions opt;
    opt.setEnv = c.env;
    opt.setEnv.emplace("SDL_AUDIODRIVER", "dummy");
    opt.timeout = std::chrono::seconds(30);
    qv::test::CommandResult r = qv::test::RunCli(args, opt);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = ParseLines(r.out);
    auto states = States(lines);
    ASSERT_GE(states.size(), 3u) << r.out;
    EXPECT_EQ(states.front(), "psPlay");
    EXPECT_EQ(states[states.size() - 2], "psEnd");
    EXPECT_EQ(states.back(), "psStop");
    EXPECT_GE(MaxPosition(lines), c.minLastPosition);
    if (!c.stderrHas.empty()) {
      EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    }
  }
}

TEST(CliPlayTest, SeeksAndPausesAsAsked) {
  const std::string& clip =
      qv::test::Fixture({.container = "mp4", .duration = 3, .width = 160, .height = 120});
  qv::test::CommandOptions opt;
  opt.setEnv = {{"SDL_AUDIODRIVER", "dummy"}};
  qv::test::CommandResult r = qv::test::RunCli(
      {"play", clip, "--seek", "2", "--pause-at", "2.3", "--resume-after", "0.5"}, opt);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = ParseLines(r.out);
  auto states = States(lines);
  std::vector<std::string> expected{"psPlay", "psPause", "psResume", "psEnd", "psStop"};
  ASSERT_EQ(states, expected) << r.out;
  long pausedAt = 0, resumedAt = 0;
  for (auto& l : lines) {
    if (l.value == "psPause") pausedAt = l.ms;
    if (l.value == "psResume") resumedAt = l.ms;
  }
  EXPECT_GE(resumedAt - pausedAt, 450);
  // Once the seek has been carried out nothing before it is played any more.
  bool seeked = false;
  for (auto& l : lines) {
    if (l.kind != "position") continue;
    long pts = std::stol(l.value);
    if (seeked) {
      EXPECT_GE(pts, 1900000) << "at " << l.ms << " ms";
    }
    seeked = seeked || pts >= 1900000;
  }
  EXPECT_TRUE(seeked);
}

TEST(CliPlayTest, FailuresAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string stderrHas;
  } cases[] = {
      {{"play", qv::test::TempPath("missing.mp4")}, 1, "missing.mp4: no such file or directory"},
      {{"play"}, 2, "usage"},
      {{"play", "x.mp4", "--volume", "129"}, 2, "usage"},
      {{"play", "x.mp4", "--pause-at", "1"}, 2, "usage"},
      {{"play", "x.mp4", "--seek", "abc"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    qv::test::CommandResult r = qv::test::RunCli(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err << " (signal " << r.termSignal << ")";
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("state"), std::string::npos);
  }
}

}  // namespace
