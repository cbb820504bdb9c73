// Progress reports of a run, the status line, the end-of-run summary and the statistics file.
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine_fixture.h"
#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureRecipe Clip(const char* video, const char* audio, double duration) {
  FixtureRecipe s;
  s.container = video[0] ? "mp4" : "wav";
  s.videoCodec = video[0] ? video : "none";
  s.audioCodec = audio;
  s.width = 160;
  s.height = 120;
  s.duration = duration;
  return s;
}

struct Report {
  TProgressValues values;
  std::chrono::steady_clock::time_point at;
};

struct Recorder : TJobEvents {
  std::vector<Report> reports;
  void DispatchBeforeHook(TCustomFFmpeg&, int64_t, THookAction&) override {}
  void DispatchCustomHook(TCustomFFmpeg&, TBitmap&, int32_t, int64_t, bool&, bool&) override {}
  void DispatchPreviewBitmap(TCustomFFmpeg&, const TBitmap&, int32_t, int64_t) override {}
  void DispatchProgress(TCustomFFmpeg&, const TProgressValues& v) override {
    reports.push_back({v, std::chrono::steady_clock::now()});
  }
  void DispatchTerminate(TCustomFFmpeg&) override {}
};

class ProgressTest : public EngineTest {
 protected:
  // Runs the conversion; its error must start with error ("" for none).
  void Convert(const FixtureRecipe& source, const std::string& options, const std::string& out,
               const std::string& error = "") {
    ASSERT_TRUE(job.OpenInput(Fixture(source))) << job.ErrorText();
    TOutputOptions o;
    o.ExtOptions = options;
    job.ApplyOutputOptions(o);
    ASSERT_GT(job.OpenOutput(TempPath(out), false), 0) << job.ErrorText();
    std::string e = ErrorOf([&] {
      job.SetupRun();
      job.Transcode();
    });
    if (error.empty()) {
      ASSERT_EQ(e, "");
    } else {
      ASSERT_EQ(e.substr(0, error.size()), error) << e;
    }
  }
  Recorder recorder;
};

TEST_F(ProgressTest, AudioOnlyReportsHaveNoVideoValues) {
  job.Control.Progress = &recorder;
  job.Control.ProgressIntervalUs = 0;
  Convert(Clip("", "pcm_s16le", 2.0), "acodec=libmp3lame", "audio.mp3");
  ASSERT_GE(recorder.reports.size(), 3u);
  for (const Report& r : recorder.reports) {
    EXPECT_EQ(r.values.FrameNumber, -1);
    EXPECT_EQ(r.values.FPS, -1);
    EXPECT_EQ(r.values.Quality, -1.0f);
    EXPECT_EQ(r.values.TotalOutputDuration, 2000);
  }
  const TProgressValues& first = recorder.reports.front().values;
  const TProgressValues& last = recorder.reports.back().values;
  EXPECT_LT(first.CurrentDuration, last.CurrentDuration);
  EXPECT_LT(first.CurrentSize, last.CurrentSize);
  EXPECT_NEAR(last.CurrentDuration, 2000, 80);
  EXPECT_EQ(last.CurrentSize, FileSize(TempPath("audio.mp3")));
  // 128 kbit/s is the encoder's default.
  EXPECT_NEAR(last.BitRate, 128, 10);
}

TEST_F(ProgressTest, VideoReportsStartWithTheFirstFrame) {
  job.Control.Progress = &recorder;
  job.Control.ProgressIntervalUs = 0;
  Convert(Clip("mpeg4", "aac", 1.0), "vcodec=mpeg4\nacodec=aac", "video.mp4");
  ASSERT_FALSE(recorder.reports.empty());
  int32_t previous = 0;
  for (const Report& r : recorder.reports) {
    EXPECT_GE(r.values.FrameNumber, 1);  // nothing before the first picture
    EXPECT_GE(r.values.FrameNumber, previous);
    previous = r.values.FrameNumber;
    // 0 in the first second of the run, then frames over seconds (at most the frames so far).
    EXPECT_GE(r.values.FPS, 0);
    EXPECT_LE(r.values.FPS, r.values.FrameNumber);
    EXPECT_GE(r.values.Quality, 1.0f);
    EXPECT_LE(r.values.Quality, 31.0f);
  }
  EXPECT_EQ(recorder.reports.back().values.FrameNumber, 25);
  EXPECT_NEAR(recorder.reports.back().values.CurrentDuration, 1000, 50);
}

// The size is what the run wrote into the output, not what reached the disk: the output's
// buffer holds the first tens of kilobytes, which used to read as 0 for most of a short run.
TEST_F(ProgressTest, SizeAndBitRateFollowTheWrittenData) {
  job.Control.Progress = &recorder;
  job.Control.ProgressIntervalUs = 0;
  Convert(Clip("mpeg4", "aac", 1.0), "vcodec=mpeg4\nacodec=aac", "size.mp4");
  ASSERT_GE(recorder.reports.size(), 5u);
  const int64_t total = FileSize(TempPath("size.mp4"));
  EXPECT_EQ(recorder.reports.back().values.CurrentSize, total);
  int64_t previous = 0;
  for (const Report& r : recorder.reports) {
    const TProgressValues& v = r.values;
    EXPECT_GE(v.CurrentSize, previous);
    previous = v.CurrentSize;
    if (v.CurrentDuration >= 500) {
      EXPECT_GE(v.CurrentSize, total * 3 / 10) << v.CurrentDuration;
      EXPECT_GT(v.BitRate, 100.0f) << v.CurrentDuration;
    }
  }
}

TEST_F(ProgressTest, ReportsKeepTheirInterval) {
  job.Control.Progress = &recorder;
  job.Control.ProgressIntervalUs = 5000;
  FixtureRecipe source = Clip("mpeg4", "none", 4.0);
  source.width = 320;
  source.height = 240;
  Convert(source, "vcodec=mpeg4", "interval.avi");
  ASSERT_GE(recorder.reports.size(), 3u);
  // The last report comes unconditionally at the end; the others more than 5 ms apart.
  for (size_t i = 1; i + 1 < recorder.reports.size(); ++i) {
    auto gap = recorder.reports[i].at - recorder.reports[i - 1].at;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(gap).count(), 4500) << i;
  }
}

TEST_F(ProgressTest, WithoutCallbackTheStatusLineAndSummaryAreLogged) {
  job.SetVerbose(2);
  job.Control.ProgressIntervalUs = 0;
  Convert(Clip("mpeg4", "aac", 0.4), "vcodec=mpeg4\nacodec=aac", "logged.mp4");
  std::regex status(R"(^frame=\s*\d+ fps=\s*\d+ q=\d+\.\d +(L)?size=\s*\d+kB time=\d+\.\d\d )"
                    R"(bitrate=\s*\d+\.\dkbits/s dup=0 drop=0$)");
  int lines = 0, last = 0;
  for (const std::string& l : LinesAt(llVerbose)) {
    if (l.rfind("frame=", 0) != 0) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(l, status)) << l;
    if (l.find(" Lsize=") != std::string::npos) ++last;
  }
  EXPECT_GE(lines, 2);
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(Logged(llVerbose, "video:"));
  EXPECT_TRUE(Logged(llVerbose, "kB global headers:"));
  EXPECT_TRUE(Logged(llVerbose, "kB muxing overhead "));
}

TEST_F(ProgressTest, NoPictureNoReport) {
  job.Control.Progress = &recorder;
  // Nothing at all is written, which also makes the run a failure.
  Convert(Clip("mpeg4", "aac", 0.4), "vcodec=mpeg4\nacodec=aac\nvframes=0", "empty.mp4",
          "Output file #0 ('");
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_FALSE(Logged(llVerbose, "muxing overhead"));
}

TEST_F(ProgressTest, QualityStatisticsPsnrAndTheStatisticsFile) {
  const std::string stats = TempPath("stats/vstats.log");
  Convert(Clip("mpeg4", "none", 0.4),
          "vcodec=mpeg4\npsnr=1\nqphist=1\nvstats_file=" + stats + "\nqscale=4", "psnr.avi");
  job.Cleanup();  // closes the statistics file
  auto lines = LinesAt(llVerbose);
  std::string lastStatus;
  for (const std::string& l : lines)
    if (l.rfind("frame=", 0) == 0) lastStatus = l;
  // Quantiser 4 everywhere: the histogram has one filled column, the PSNR of a clean pattern
  // is high.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      lastStatus, m,
      std::regex(
          R"(q=4\.0 L([0-9A-F]{32})PSNR=Y:(\d+\.\d\d) U:\d+\.\d\d V:\d+\.\d\d \*:\d+\.\d\d )")))
      << lastStatus;
  std::string hist = m[1];
  EXPECT_EQ(hist.substr(0, 4), "0000");
  EXPECT_NE(hist[4], '0');
  EXPECT_GT(std::stod(m[2]), 25.0);

  std::ifstream f(stats);
  ASSERT_TRUE(f.good());
  std::regex line(
      R"(^frame=\s+\d+ q= 4\.0 PSNR=\s+\d+\.\d\d f_size=\s+\d+ s_size=\s+\d+kB time= \d+\.\d{3} )"
      R"(br=\s+\d+\.\dkbits/s avg_br=\s+\d+\.\dkbits/s type= [IP]$)");
  int count = 0;
  for (std::string l; std::getline(f, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, 10);
}

// One statistics line per coded frame, numbered 1..N, with the output time after that frame,
// also for an encoder that returns frames late and at its flush; PSNR only when the encoder
// measured it.
TEST_F(ProgressTest, StatisticsLinesFollowTheCodedFrames) {
  struct Case {
    const char* codec;
    bool psnr;  // the encoder measures it
  } cases[] = {{"libx264", false}, {"mpeg4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    job.Reset();
    const std::string stats = TempPath(std::string("stats/") + c.codec + ".log");
    Convert(Clip("mpeg4", "none", 1.0),
            std::string("vcodec=") + c.codec + "\npsnr=1\nt=0.8\nvstats_file=" + stats,
            std::string("coded-") + c.codec + ".mkv");
    job.Cleanup();
    std::ifstream f(stats);
    ASSERT_TRUE(f.good());
    std::regex line(R"(^frame=\s+(\d+) q=\s*-?\d+\.\d (PSNR=\s+(\d+\.\d\d|inf) )?)"
                    R"(f_size=.* time= (\d+\.\d{3}) .*)");
    int count = 0;
    for (std::string l; std::getline(f, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      ++count;
      EXPECT_EQ(std::stoi(m[1]), count) << l;
      EXPECT_EQ(m[2].matched, c.psnr) << l;
      EXPECT_NEAR(std::stod(m[4]), count * 0.04, 0.0005) << l;
    }
    EXPECT_EQ(count, 20);
  }
}

}  // namespace
}  // namespace qv::test
