// Hostile and damaged sources through the engine: stored times that jump days ahead, gaps longer
// than one picture may fill, headers that declare absurd picture sizes, sources whose packets
// mostly cannot be decoded. Each case ends in seconds; a watchdog stops a run that would not.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "damage.h"
#include "engine_fixture.h"
#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

class HostileTest : public EngineTest {
 protected:
  // Opens input, sets the output up and runs the loop; the job is stopped after a minute (the
  // runaways these cases guard against take hours). Returns the loop's error text.
  std::string Run(const std::string& input, const TOutputOptions& o, const std::string& out) {
    if (!job.OpenInput(input)) return "OpenInput: " + job.ErrorText();
    std::string e = ErrorOf([&] { job.ApplyOutputOptions(o); });
    if (!e.empty()) return e;
    if (job.OpenOutput(out, false) < 0) return "OpenOutput: " + job.ErrorText();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; }))
        job.Control.StopRequested = true;
    });
    e = ErrorOf([&] {
      job.SetupRun();
      job.Transcode();
    });
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_FALSE(job.Control.StopRequested.load()) << "the run did not end by itself";
    return e;
  }
};

FixtureRecipe SmallWmv() {
  FixtureRecipe s;
  s.container = "wmv";
  s.width = 160;
  s.height = 120;
  s.duration = 2.0;
  return s;
}

// A WMV whose one picture's stored time has a flipped bit: converted to WMV (constant rate, the
// gap would be filled with copies) it keeps its 2 s. (The library guesses the rate of such a
// file from its times as 125 fps, which the output takes: at most 5 copies of each picture.)
TEST_F(HostileTest, OneTimestampDaysAheadIsPutBackInLine) {
  struct Case {
    const char* name;
    uint32_t addMs;
  } cases[] = {{"25-days", 2147483648u}, {"2097-s", 2097152u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    const std::string in = TempPath(std::string("jump-") + c.name + ".wmv");
    PatchAsfVideoTime(Fixture(SmallWmv()), in, 20, c.addMs);
    TOutputOptions o;
    o.VideoCodec = "wmv2";
    o.AudioCodec = "wmav2";
    const std::string out = TempPath(std::string("jump-") + c.name + "-out.wmv");
    ASSERT_EQ(Run(in, o, out), "");
    job.Cleanup();
    EXPECT_TRUE(Logged(llWarning, "taken as damaged and put back in line"));
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    int v = p.FindStream("video");
    EXPECT_GE(p.Frames(v), 48);
    EXPECT_LE(p.Frames(v), 5 * 50 + 2);
    EXPECT_NEAR(p.Duration(), 2.0, 0.2);
    EXPECT_LT(FileSize(out), 2 * FileSize(in));
  }
}

// A stream whose times really move on by more than the bound: the second packet confirms the
// break, the picture after it fills at most 10 s (the bound) with copies, and the output's clock
// moves past the rest of the gap.
TEST_F(HostileTest, LongGapIsFilledUpToTheBoundAndSkippedBeyond) {
  FixtureRecipe s;
  s.container = "mkv";
  s.videoCodec = "mpeg4";
  s.audioCodec = "none";
  s.width = 64;
  s.height = 48;
  s.duration = 13.0;
  s.gapStart = 0.4;
  s.gapEnd = 12.4;  // frames 10..309 are missing
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.VideoSyncMethod = 1;  // constant rate: gaps are filled with copies
  const std::string out = TempPath("longgap.mkv");
  ASSERT_EQ(Run(Fixture(s), o, out), "");
  job.Cleanup();
  EXPECT_TRUE(Logged(llWarning, "taken as a break in the stream"));
  EXPECT_TRUE(Logged(llWarning, "longer than one picture may fill"));
  ProbeInfo p = FFprobe(out, {.countFrames = true});
  ASSERT_TRUE(p.ok) << p.error;
  // 10 pictures, the one taken back, 250 copies, the 14 after: the 50 slots beyond the bound
  // are skipped, the output still ends at 13 s.
  int64_t frames = p.Frames(p.FindStream("video"));
  EXPECT_GE(frames, 270);
  EXPECT_LE(frames, 280);
  EXPECT_NEAR(p.Duration(), 13.0, 0.2);
}

// An MPEG-2 program stream of 600x450 pictures whose sequence headers declare 4095x4095.
const std::string& HugeHeaderMpg() {
  static const std::string path = [] {
    FixtureRecipe s;
    s.container = "mpg";
    s.audioCodec = "none";
    s.width = 600;
    s.height = 450;
    s.duration = 1.0;
    const std::string out = TempPath("huge-header.mpg");
    PatchMpegVideoSize(Fixture(s), out, 4095, 4095);
    return out;
  }();
  return path;
}

// Sizes nobody can play are refused at the set-up, before anything is encoded, with the size and
// the rule in the message.
TEST_F(HostileTest, AbsurdPictureSizesAreRefused) {
  FixtureRecipe small;
  small.container = "mp4";
  small.audioCodec = "none";
  small.width = 64;
  small.height = 48;
  small.duration = 0.2;
  struct Case {
    const char* name;
    std::string input;
    std::string codec, size, ext;
    std::string error;
  } cases[] = {
      // The patched header also changes how the slices are read (pictures of more than 2800
      // lines carry one more field in each slice header): the decoder makes 4095x4095 pictures.
      {"header at level 3", HugeHeaderMpg(), "libx264", "", "level=30",
       "Output stream #0.0: a picture of 4095x4095 (the size of the source's pictures, "
       "4095x4095) cannot be encoded: H.264 level 3.0 holds at most 1620 macroblocks a picture"},
      {"asked beyond 8192", Fixture(small), "mpeg4", "8200x64", "",
       "Output stream #0.0: a picture of 8200x64 cannot be encoded: at most 8192 pixels a side "
       "are encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    TOutputOptions o;
    o.VideoCodec = c.codec;
    o.FrameSize = c.size;
    o.DisableAudio = true;
    o.ExtOptions = c.ext;
    const std::string out = TempPath(std::string("absurd-") + c.name + ".mp4");
    EXPECT_EQ(Run(c.input, o, out), c.error);
    job.Cleanup();
  }
}

// "Same as source" is the size of the pictures the job decodes, not the one the stream's header
// declares: a cut that starts after the pictures became 160x120 in a stream whose header says
// 320x240 gives 160x120 pictures of the same shape, into every kind of output, and a joined
// output takes the size of the last input's pictures.
TEST_F(HostileTest, SameAsSourceIsThePicturesSize) {
  FixtureRecipe s;
  s.container = "ts";
  s.audioCodec = "none";
  s.width = 320;
  s.height = 240;
  s.duration = 2.0;
  s.sizeChangeAt = 1.0;
  s.sizeChangeTo = {160, 120};
  const std::string& changing = Fixture(s);
  FixtureRecipe small = s;
  small.container = "mp4";
  small.sizeChangeAt = 0;
  small.duration = 0.4;
  struct Case {
    const char* name;
    std::vector<std::string> inputs;  // the last one is cut at 1.2 s
    std::string codec, out;
    bool join;
  } cases[] = {
      {"mp4", {changing}, "mpeg4", "cut.mp4", false},
      {"mkv", {changing}, "libx264", "cut.mkv", false},
      {"avi", {changing}, "mpeg4", "cut.avi", false},
      {"pictures", {changing}, "png", "cut-%03d.png", false},
      {"joined", {Fixture(small), changing}, "mpeg4", "joined.mkv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.Reset();
    ClearLog();
    for (size_t k = 0; k < c.inputs.size(); ++k) {
      if (k + 1 == c.inputs.size()) job.SetStartTime(1200000);
      ASSERT_TRUE(job.OpenInput(c.inputs[k])) << job.ErrorText();
    }
    TOutputOptions o;
    o.VideoCodec = c.codec;
    o.DisableAudio = true;
    ASSERT_EQ(ErrorOf([&] { job.ApplyOutputOptions(o); }), "");
    const std::string out = TempPath(std::string("same-as-source-") + c.out);
    ASSERT_GE(job.OpenOutput(out, c.join), 0) << job.ErrorText();
    ASSERT_EQ(ErrorOf([&] {
                job.SetupRun();
                job.Transcode();
              }),
              "");
    job.Cleanup();
    EXPECT_TRUE(Logged(llWarning, "the pictures are 160x120, not the 320x240 its header "
                                  "declares; the pictures' size is used"));
    char first[64];
    std::snprintf(first, sizeof first, out.c_str(), 1);
    ProbeInfo p = FFprobe(first);
    ASSERT_TRUE(p.ok) << p.error;
    const int v = p.FindStream("video");
    EXPECT_EQ(p.Width(v), 160) << Dump(p);
    EXPECT_EQ(p.Height(v), 120);
    const double sar = p.SampleAspect(v) > 0 ? p.SampleAspect(v) : 1.0;
    EXPECT_NEAR(sar * p.Width(v) / p.Height(v), 4.0 / 3.0, 0.01);
  }
}

// A stop request ends a job promptly while huge damaged pictures are being decoded and encoded:
// quorvia-cli stops on SIGTERM with a whole, shorter file.
TEST_F(HostileTest, SigtermEndsAJobOnHugePictures) {
  const std::string out = TempPath("huge-stopped.mp4");
  bool sent = false;
  std::chrono::steady_clock::time_point sentAt;
  CommandOptions options;
  options.timeout = std::chrono::minutes(2);
  options.watch = [&](int pid, const std::string&, const std::string& err) {
    if (sent || err.find("frame=") == std::string::npos) return;
    sent = true;
    sentAt = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
  };
  CommandResult r =
      RunCli({"transcode", "-i", HugeHeaderMpg(), "-vcodec", "mpeg4", "-an", out}, options);
  ASSERT_TRUE(sent) << r.err;
  EXPECT_EQ(r.exitCode, 143) << r.err;  // 128 + SIGTERM
  // Generous: the bound guards against a run that goes on to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, std::chrono::seconds(30));
}

// A source whose packets mostly cannot be decoded finishes with a warning that counts them; the
// command line exits with 3. A source with a few damaged packets finishes plainly.
TEST_F(HostileTest, MostlyUndecodableSourceFinishesWithErrors) {
  struct Case {
    const char* name;
    int corrupt;
    int exitCode;
  } cases[] = {{"mostly damaged", 70, 3}, {"a few damaged", 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRecipe s;
    s.container = "mp3";
    s.videoCodec = "none";
    s.duration = 2.0;
    s.corruptPackets = c.corrupt;
    const std::string out = TempPath(std::string("errors-") + c.name + ".wav");
    CommandResult r = RunCli({"transcode", "-i", Fixture(s), out});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::regex said(R"(transcode: finished with errors: (\d+) of (\d+) packets could not be decoded)");
    std::smatch m;
    EXPECT_EQ(std::regex_search(r.err, m, said), c.exitCode == 3) << r.err;
    if (c.exitCode == 3) {
      EXPECT_GT(std::stoi(m[1]) * 3, std::stoi(m[2]) * 2);
    }
    EXPECT_GT(FileSize(out), 0);
  }
}

}  // namespace
}  // namespace qv::test
