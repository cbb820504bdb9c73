// quorvia-cli as scripts and farms use it: help and version, probe --json, file lists, English
// words, a closed stdout, exit 128+signal, --if-exists, runs racing in separate PID namespaces,
// GNU parallel over a folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixturegen.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::CommandResult;
using qv::test::Fixture;
using qv::test::RunCli;

namespace {

const char kProfile[] = "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio";

std::vector<std::string> convertArgs(const std::string& out, std::vector<std::string> more) {
  std::vector<std::string> args{"convert", "--profile", kProfile, "--lang", "en", "--output", out};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Files of a folder, hidden ones (temporary outputs) included.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A whole conversion: ffprobe reads it and it lasts as long as the source.
void expectWhole(const std::string& path, double seconds) {
  const qv::test::ProbeInfo info = qv::test::FFprobe(path);
  ASSERT_TRUE(info.ok) << path << ": " << info.error;
  EXPECT_NEAR(info.Duration(), seconds, 0.3) << path;
}

// A shell command line run by bash with SIGPIPE at its default (as in a terminal), whatever
// this process does with it: Python puts it back for its children.
CommandResult runShell(const std::string& script) {
  return qv::test::RunCommand(
      {"python3", "-c", "import subprocess,sys; sys.exit(subprocess.call(['bash','-c',sys.argv[1]]))",
       script});
}

std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

TEST(CliFarm, HelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    bool onStdout;
    std::string text;
  } cases[] = {
      {{"--help"}, 0, true, "usage: quorvia-cli COMMAND"},
      {{"help", "convert"}, 0, true, "--if-exists rename|skip|overwrite"},
      {{"convert", "--help"}, 0, true, "--files-from FILE|-"},
      {{"probe", "--help"}, 0, true, "usage: quorvia-cli probe [--json] FILE"},
      {{"transcode", "-i", "x", "--help", "y"}, 0, true, "-y | -n"},
      {{"--version"}, 0, true, "libavcodec.so"},
      {{}, 2, false, "usage: quorvia-cli COMMAND"},
      {{"frobnicate"}, 2, false, "no command \"frobnicate\""},
      {{"probe"}, 2, false, "usage: quorvia-cli probe"},
      {{"convert", "--profile", kProfile}, 2, false, "usage: quorvia-cli convert"},
      {{"convert", "--profile", kProfile, "--if-exists", "sometimes", "x"}, 2, false,
       "unknown or incomplete option \"--if-exists\""},
  };
  for (const auto& c : cases) {
    const CommandResult r = RunCli(c.args);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((c.onStdout ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    if (c.onStdout) {
      EXPECT_EQ(r.err, "");
    }
  }
  const CommandResult v = RunCli({"--version"});
  EXPECT_EQ(v.out.rfind("quorvia-cli 1.", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("libSDL2"), std::string::npos) << v.out;
}

// probe --json is one document Python's json module reads, with what ffprobe finds.
TEST(CliFarm, ProbeJsonForATableOfSources) {
  qv::test::FixtureRecipe phone{.container = "mp4", .duration = 1, .rotate = 90,
                                .audioLanguages = {"eng"}};
  qv::test::FixtureRecipe mkv{.container = "mkv", .duration = 1, .channels = 1,
                              .audioTitles = {"Voice"}, .subtitleCodec = "subrip",
                              .subtitleLanguage = "fre"};
  const struct {
    std::string file;
    std::string summary;  // what the script below prints
  } cases[] = {
      {Fixture(phone),
       "mov,mp4,m4a,3gp,3g2,mj2|1|video:h264:und:None:90:320x240|audio:aac:eng:None:44100:stereo"},
      {Fixture(mkv),
       "matroska,webm|1|video:h264:None:None:0:320x240|audio:aac:None:Voice:44100:mono|"
       "subtitle:subrip:fre:None"},
      {Fixture({.container = "wav", .videoCodec = "none", .duration = 1}),
       "wav|1|audio:pcm_s16le:None:None:44100:2 channels"},  // no layout stored
  };
  const char script[] =
      "import json,sys\n"
      "d = json.load(sys.stdin)\n"
      "out = [d['format'], str(round(d['duration']))]\n"
      "assert d['size'] > 0 and isinstance(d['chapters'], list)\n"
      "for s in d['streams']:\n"
      "  assert set(s['disposition']) >= {'default', 'forced'}\n"
      "  f = [s['type'], s['codec'], str(s['language']), str(s['title'])]\n"
      "  if s['type'] == 'video': f += [str(round(s['rotation'])), '%dx%d' % (s['width'], s['height'])]\n"
      "  if s['type'] == 'audio': f += [str(s['sample_rate']), s['channel_layout']]\n"
      "  out.append(':'.join(f))\n"
      "print('|'.join(out))\n";
  for (const auto& c : cases) {
    const CommandResult probe = RunCli({"probe", "--json", c.file});
    ASSERT_TRUE(probe.ok()) << probe.err;
    qv::test::CommandOptions options;
    options.stdinData = probe.out;
    const CommandResult py = qv::test::RunCommand({"python3", "-c", script}, options);
    ASSERT_TRUE(py.ok()) << py.err << probe.out;
    EXPECT_EQ(py.out, c.summary + "\n") << probe.out;
  }
  EXPECT_EQ(RunCli({"probe", "--json", qv::test::TempPath("none.mp4")}).exitCode, 1);
}

// Names from stdin (lines, or NUL-separated with --null) and a folder argument walked with the
// profile group's masks; a name that is no media fails alone: English words and counts, exit 1.
TEST(CliFarm, FilesFromStdinFoldersAndEnglishWords) {
  const std::string src = qv::test::MakeTempSubdir("farmsrc");
  const std::string& clip = Fixture({.container = "mp4", .duration = 1, .width = 160, .height = 120});
  fs::create_directories(src + "tree/deeper");
  fs::copy_file(clip, src + "tree/deeper/in tree.mp4");
  qv::test::WriteFile(src + "tree/notes.txt", "not a video");  // no mask fits: not taken
  fs::copy_file(clip, src + "line\nbreak.mp4");
  qv::test::WriteFile(src + "broken.mp4", "no media here");

  const std::string out = qv::test::MakeTempSubdir("farmout");
  qv::test::CommandOptions options;
  options.stdinData = clip + "\n" + src + "broken.mp4\n";
  CommandResult r = RunCli(convertArgs(out, {"--files-from", "-", src + "tree"}), options);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("2 of 3 converted, 1 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("broken.mp4: not added: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("转换"), std::string::npos) << r.out;
  EXPECT_EQ(namesIn(out), (std::vector<std::string>{fs::path(clip).stem().string() + "_(new).mp4",
                                                    "in tree_(new).mp4"}));

  // --null keeps a line break inside a name.
  const std::string out2 = qv::test::MakeTempSubdir("farmnull");
  options.stdinData = std::string(src + "line\nbreak.mp4") + '\0';
  r = RunCli(convertArgs(out2, {"--files-from", "-", "--null"}), options);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("1 of 1 converted, 0 failed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out2 + "line\nbreak_(new).mp4"));

  // In Chinese the end never says "转换完成" when a file failed.
  r = RunCli({"convert", "--profile", "MP4 H.264", "--lang", "zh", "--output", out2,
              src + "broken.mp4"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find("转换完成"), std::string::npos) << r.out;
}

// --json: one object a line, the finished one naming the file written.
TEST(CliFarm, JsonEventLines) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 1, .width = 160, .height = 120});
  const std::string out = qv::test::MakeTempSubdir("farmjson");
  const CommandResult r = RunCli(convertArgs(out, {"--json", clip, clip}));
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  qv::test::CommandOptions options;
  options.stdinData = r.out;
  const CommandResult py = qv::test::RunCommand(
      {"python3", "-c",
       "import json,sys\n"
       "ev = [json.loads(l) for l in sys.stdin]\n"
       "print(' '.join(e['event'] for e in ev if e['event'] != 'progress'))\n"
       "print(' '.join(e['output'] for e in ev if e['event'] == 'finished'))\n"
       "print(ev[-1]['converted'], ev[-1]['failed'], ev[-1]['total'])\n"},
      options);
  ASSERT_TRUE(py.ok()) << py.err << r.out;
  const std::string stem = out + fs::path(clip).stem().string();
  const std::string events = py.out.substr(0, py.out.find('\n'));
  EXPECT_EQ(std::count(events.begin(), events.end(), ' '), 4) << py.out;  // 5 events
  EXPECT_EQ(events.rfind("prepared prepared ", 0), 0u) << py.out;
  EXPECT_NE(py.out.find(stem + "_(new).mp4"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find(stem + "_(new_1).mp4"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("\n2 0 2\n"), std::string::npos) << py.out;
}

// A reader that goes away after the first line ends nothing: the conversion finishes whole and
// the run exits 0 (without the fix: SIGPIPE, 141, a temporary file left behind).
TEST(CliFarm, ClosedStdoutFinishesTheConversion) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 3, .width = 160, .height = 120});
  const std::string out = qv::test::MakeTempSubdir("farmhead");
  std::string line = qv::test::CliPath();
  for (const std::string& a : convertArgs(out, {clip, clip})) line += " " + shellQuoted(a);
  const CommandResult r =
      runShell(line + " | head -1 >/dev/null; echo \"status=${PIPESTATUS[0]}\"");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.out, "status=0\n") << r.err;
  const std::string stem = out + fs::path(clip).stem().string();
  EXPECT_EQ(namesIn(out).size(), 2u);
  expectWhole(stem + "_(new).mp4", 3);
  expectWhole(stem + "_(new_1).mp4", 3);
}

// The existing output: renamed around (the default), skipped, or replaced whole.
TEST(CliFarm, IfExists) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 1, .width = 160, .height = 120});
  const std::string name = fs::path(clip).stem().string() + "_(new).mp4";
  const struct {
    const char* mode;
    std::vector<std::string> names;  // in the folder afterwards
    bool oldKept;
    const char* line;
  } cases[] = {
      {"rename", {name, fs::path(clip).stem().string() + "_(new_1).mp4"}, true, "1 of 1 converted"},
      {"skip", {name}, true, "0 of 0 converted, 0 failed\n1 skipped"},
      {"overwrite", {name}, false, "1 of 1 converted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = qv::test::MakeTempSubdir(std::string("exists-") + c.mode);
    ASSERT_TRUE(qv::test::WriteFile(out + name, "an earlier output"));
    const CommandResult r = RunCli(convertArgs(out, {"--if-exists", c.mode, clip}));
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(namesIn(out), c.names);
    EXPECT_EQ(qv::test::ReadFile(out + name) == "an earlier output", c.oldKept);
    if (!c.oldKept) expectWhole(out + name, 1);
  }
}

// Two runs in separate PID namespaces (both are process 1 there, so their temporary names are
// the same) write the same output name into one folder: neither takes the other's temporary
// file for a leftover, both finish whole, and each prints the name it really wrote.
TEST(CliFarm, RunsInSeparatePidNamespacesShareAFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --pid needs root";
  if (!qv::test::RunCommand({"unshare", "--pid", "--fork", "--mount-proc", "true"}).ok())
    GTEST_SKIP() << "this machine cannot make PID namespaces";
  const std::string& clip = Fixture({.container = "mp4", .duration = 4, .width = 160, .height = 120});
  const std::string out = qv::test::MakeTempSubdir("farmns");
  std::vector<std::string> argv{"unshare", "--pid", "--fork", "--mount-proc", qv::test::CliPath()};
  for (const std::string& a : convertArgs(out, {clip})) argv.push_back(a);
  CommandResult results[2];
  std::thread first([&] { results[0] = qv::test::RunCommand(argv); });
  results[1] = qv::test::RunCommand(argv);
  first.join();
  std::vector<std::string> printed;
  for (const CommandResult& r : results) {
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    const size_t at = r.out.find(": 100% -> ");
    ASSERT_NE(at, std::string::npos) << r.out;
    printed.push_back(r.out.substr(at + 10, r.out.find('\n', at) - at - 10));
  }
  EXPECT_NE(printed[0], printed[1]);
  EXPECT_EQ(namesIn(out).size(), 2u);  // no temporary file left
  for (const std::string& path : printed) expectWhole(path, 4);
}

// GNU parallel, two at a time over a folder, and the rerun with --if-exists skip does nothing.
TEST(CliFarm, GnuParallelOverAFolder) {
  if (!qv::test::RunCommand({"parallel", "--version"}).ok()) GTEST_SKIP() << "no GNU parallel";
  const std::string src = qv::test::MakeTempSubdir("parsrc");
  const std::string& clip = Fixture({.container = "mp4", .duration = 1, .width = 160, .height = 120});
  for (int i = 1; i <= 4; ++i) fs::copy_file(clip, src + "clip " + std::to_string(i) + ".mp4");
  const std::string out = qv::test::MakeTempSubdir("parout");
  std::string command = qv::test::CliPath();
  for (const std::string& a : convertArgs(out, {"--if-exists", "skip"})) command += " " + shellQuoted(a);
  const std::string script = "find " + shellQuoted(src) + " -name '*.mp4' -print0 | parallel -0 -j2 " +
                             shellQuoted(command) + " {}";
  CommandResult r = runShell(script);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  ASSERT_EQ(namesIn(out).size(), 4u);
  for (const std::string& name : namesIn(out)) expectWhole(out + name, 1);
  r = runShell(script);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(namesIn(out).size(), 4u);
  // Per file: the skipped line, "0 of 0 converted, 0 failed", "1 skipped ...".
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4 * 3) << r.out;
  EXPECT_EQ(r.out.find(" 1 of 1 converted"), std::string::npos) << r.out;
}
