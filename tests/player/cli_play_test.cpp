// quorvia-cli play: the player's command-line user, on generated media, as a separate process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixturegen.h"
#include "testsupport.h"

namespace {

struct Line {
  long ms;
  std::string kind;   // "state", "position", "picture" or "seek"
  std::string value;  // psX or microseconds (a picture's time)
  std::string offset; // a picture's time minus the sound clock, microseconds, or "-"
};

std::vector<Line> ParseLines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string text;
  static const std::regex re(
      R"(^(\d+) (state) (ps[A-Za-z]+)$|^(\d+) (position|seek) (-?\d+)$|)"
      R"(^(\d+) (picture) (-?\d+) (-?\d+|-)$)");
  while (std::getline(in, text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, re)) << "unexpected line: " << text;
    if (m[2].matched)
      lines.push_back({std::stol(m[1]), m[2], m[3], ""});
    else if (m[5].matched)
      lines.push_back({std::stol(m[4]), m[5], m[6], ""});
    else if (m[8].matched)
      lines.push_back({std::stol(m[7]), m[8], m[9], m[10]});
  }
  return lines;
}

std::vector<Line> Pictures(const std::vector<Line>& lines) {
  std::vector<Line> p;
  for (auto& l : lines)
    if (l.kind == "picture") p.push_back(l);
  return p;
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
      {"second sound track, subtitle drawn",
       {.container = "mkv", .duration = 1, .width = 160, .height = 120, .audioStreams = 2,
        .subtitleCodec = "subrip"},
       {"--audio-stream", "2", "--subtitle", "0"}, {}, 920000, ""},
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
    // The end of the file is no error.
    EXPECT_EQ(r.err.find("error or end of file"), std::string::npos) << r.err;
  }
}

// After the open and after a seek the first picture comes at once, at the sound's time, and the
// pictures go on in time with the sound: also for files that start late (MPEG program and
// transport streams start at 0.5 s and 1.4 s), for a seek far from the key frame before it, and
// where the only key frame is the first picture. Offsets are media times (picture time minus
// sound clock), not wall-clock times.
TEST(CliPlayTest, PicturesStartWithTheSoundAfterTheOpenAndAfterASeek) {
  const qv::test::FixtureRecipe small{.duration = 2, .width = 160, .height = 120};
  auto late = [&](const std::string& container) {
    qv::test::FixtureRecipe r = small;
    r.container = container;
    r.muxerOptions = {{"max_delay", "700000"}};  // as broadcast and disc multiplexers write
    return r;
  };
  auto keyEvery = [&](int frames) {
    qv::test::FixtureRecipe r = small;
    r.duration = 5.2;
    r.gopSize = frames;
    return r;
  };
  struct Case {
    std::string name;
    qv::test::FixtureRecipe recipe;
    double seek;  // -1: none
  } cases[] = {
      {"transport stream", late("ts"), -1},
      {"program stream", late("mpg"), -1},
      {"program stream, seek", late("mpg"), 0.9},
      {"transport stream, seek", late("ts"), 0.9},
      {"key frame every 3 s, seek 2.5", keyEvery(75), 2.5},
      {"key frame every 3 s, seek 4", keyEvery(75), 4.0},
      {"one key frame, seek 4", keyEvery(1000), 4.0},
  };
  constexpr long kFrame = 40000;  // 25 pictures a second
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"play", qv::test::Fixture(c.recipe), "--pictures"};
    if (c.seek >= 0) {
      args.push_back("--seek");
      args.push_back(std::to_string(c.seek));
    }
    qv::test::CommandOptions opt;
    opt.setEnv = {{"SDL_AUDIODRIVER", "dummy"}};
    opt.timeout = std::chrono::seconds(30);
    qv::test::CommandResult r = qv::test::RunCli(args, opt);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = ParseLines(r.out);
    auto pictures = Pictures(lines);
    const long target = c.seek >= 0 ? std::lround(c.seek * 1e6) : 0;
    // The file starts playing before the seek is carried out: the pictures from before it (at
    // most the first few of the file) do not count.
    while (!pictures.empty() && std::stol(pictures[0].value) < target - kFrame)
      pictures.erase(pictures.begin());
    ASSERT_GE(pictures.size(), 25u) << r.out;
    const long first = std::stol(pictures[0].value);
    EXPECT_GE(first, target) << r.out;
    EXPECT_LT(first, target + kFrame) << r.out;
    ASSERT_NE(pictures[0].offset, "-");
    EXPECT_LE(std::labs(std::stol(pictures[0].offset)), c.seek >= 0 ? kFrame : 100000) << r.out;
    // No freeze after the first picture: the next second of pictures stays with the sound.
    std::vector<long> offsets;
    for (size_t i = 1; i < 25; ++i) offsets.push_back(std::labs(std::stol(pictures[i].offset)));
    std::sort(offsets.begin(), offsets.end());
    EXPECT_LE(offsets[offsets.size() / 2], 100000) << r.out;
    // Positions count from the file's start, also before the first picture.
    for (auto& l : lines)
      if (l.kind == "position") {
        EXPECT_GE(std::stol(l.value), 0) << "at " << l.ms;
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

// quorvia-cli play started in the background, its stderr into a file.
pid_t SpawnPlay(const std::string& file, const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string cli = qv::test::CliPath();
    execl(cli.c_str(), cli.c_str(), "play", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The wait status once the process has ended within `limit`, nullopt when it is still running.
std::optional<int> WaitEnd(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A second; the sanitizers' checks at exit (a leak scan of the whole process) take longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kAfterSigint{5000};
#else
constexpr std::chrono::milliseconds kAfterSigint{1000};
#endif

// Opening must never hang out of reach of Ctrl-C: a named pipe without a writer is refused at
// once (it would wait for a writer without end), and an address whose server never answers is
// left within a second of SIGINT.
TEST(CliPlayTest, OpensThatWouldWaitEndOnCtrlC) {
  const std::string fifo = qv::test::TempPath("no-writer.ts");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A server on 127.0.0.1 that takes the connection and never answers.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.ts";

  const auto readErr = [](const std::string& path) { return qv::test::ReadFile(path).value_or(""); };
  {
    // Refused by itself, without a Ctrl-C (however long the start takes).
    const std::string errPath = qv::test::TempPath("fifo-stderr.txt");
    const pid_t pid = SpawnPlay(fifo, errPath);
    ASSERT_GT(pid, 0);
    const std::optional<int> status = WaitEnd(pid, std::chrono::seconds(60));
    if (!status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "play of a FIFO without a writer still running after 60 s";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(readErr(errPath).find(fifo + ": a pipe or socket, not a file that can be played"),
              std::string::npos)
        << readErr(errPath);
  }
  {
    // Ctrl-C once the player is in the open (the server has its connection).
    const std::string errPath = qv::test::TempPath("silent-stderr.txt");
    const pid_t pid = SpawnPlay(silent, errPath);
    ASSERT_GT(pid, 0);
    pollfd waiting{server, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 60000), 1) << "no connection from play within 60 s";
    const int peer = accept(server, nullptr, nullptr);
    kill(pid, SIGINT);
    std::optional<int> status = WaitEnd(pid, kAfterSigint);
    if (!status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "still running " << kAfterSigint.count() << " ms after SIGINT";
    }
    if (peer >= 0) close(peer);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 130);
  }
  close(server);
}

// Pictures opened as image sequences end after their last picture, held for --still-time: a
// still TGA, a damaged PNG (nothing to show: it ends at once) and a numbered sequence. A PNG the
// libraries read as a single-picture stream ends as any file does, without the hold.
TEST(CliPlayTest, ImageSequencesEndAfterTheirLastPicture) {
  const std::string dir = qv::test::MakeTempSubdir("stills");
  qv::test::WriteFixture({.container = "tga", .videoCodec = "targa", .audioCodec = "none",
                          .width = 160, .height = 120, .frames = 1},
                         dir + "still.tga");
  const std::string& png = qv::test::Fixture({.container = "png", .width = 160, .height = 120});
  std::string damaged = qv::test::ReadFile(png).value_or("");
  ASSERT_GT(damaged.size(), 200u);
  for (size_t i = 60; i < damaged.size(); ++i) damaged[i] = char(i * 7);
  ASSERT_TRUE(qv::test::WriteFile(dir + "damaged.png", damaged));
  for (int n = 1; n <= 3; ++n)
    qv::test::WriteFixture({.container = "png", .width = 160, .height = 120},
                           dir + "seq_00" + std::to_string(n) + ".png");
  struct Case {
    std::string file;
    size_t pictures;  // shown
    bool held;        // the last picture stays for --still-time
  } cases[] = {{dir + "still.tga", 1, true},
               {png, 1, false},
               {dir + "damaged.png", 0, false},
               {dir + "seq_%03d.png", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    qv::test::CommandOptions opt;
    opt.setEnv.emplace("SDL_AUDIODRIVER", "dummy");
    opt.timeout = std::chrono::seconds(30);
    qv::test::CommandResult r =
        qv::test::RunCli({"play", c.file, "--pictures", "--still-time", "0.5"}, opt);
    ASSERT_EQ(r.exitCode, 0) << r.err << " (signal " << r.termSignal << ")";
    auto lines = ParseLines(r.out);
    auto states = States(lines);
    ASSERT_GE(states.size(), 3u) << r.out;
    EXPECT_EQ(states[states.size() - 2], "psEnd");
    EXPECT_EQ(states.back(), "psStop");
    auto pictures = Pictures(lines);
    EXPECT_EQ(pictures.size(), c.pictures) << r.out;
    if (!c.held) continue;
    long endAt = -1;
    for (auto& l : lines)
      if (l.kind == "state" && l.value == "psEnd") endAt = l.ms;
    EXPECT_GE(endAt - pictures.back().ms, 450) << r.out;
  }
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
      {{"play", "x.mp4", "--audio-stream", "one"}, 2, "usage"},
      {{"play", "x.mp4", "--subtitle", "-1"}, 2, "usage"},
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
