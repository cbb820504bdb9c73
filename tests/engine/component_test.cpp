// The engine component: the job list, sequential and parallel runs, stop, pause, removal, the
// run-state rules and the thread priority of the workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/component.h"
#include "fixturegen.h"
#include "media/dispatcher.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/previewer.h"
#include "platform/threadpriority.h"
#include "testsupport.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A fast job: half a second of small MPEG-4 video with audio.
FixtureRecipe QuickClip() {
  // The codecs match QuickOutput, so a job from this recipe writes the formats it reads; the
  // failure cases below copy this recipe and change single fields such as container, codecs or
  // size.
  FixtureRecipe s;
  s.container = "avi";
  s.videoCodec = "mpeg4";
  s.audioCodec = "libmp3lame";
  s.width = 160;
  s.height = 120;
  s.duration = 0.5;
  return s;
}

// The source of a slow job: three seconds, read at its own pace (see SlowInput).
FixtureRecipe SlowClip() {
  // Width and height stay at the recipe's defaults; the three seconds make the job slow only
  // together with SlowInput.
  FixtureRecipe s;
  s.container = "mp4";
  s.videoCodec = "libx264";
  s.audioCodec = "aac";
  s.duration = 3;
  return s;
}

// Reading in real time makes a job last as long as its source, whatever the machine's speed,
// without keeping a core busy.
TInputOptions SlowInput() {
  // ExtOptions takes name=value settings for the input; AddInputFillsTheRecordAndReportsFailures
  // uses the same form to set a start time.
  TInputOptions in;
  in.ExtOptions = "re=1";
  return in;
}

TOutputOptions QuickOutput() {
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.AudioCodec = "libmp3lame";
  return o;
}

// Used by the stop, pause and free tests, whose outputs must still probe and decode after the job
// ends early.
TOutputOptions SlowOutput() {
  TOutputOptions o;
  o.VideoCodec = "libx264";
  o.AudioCodec = "aac";
  return o;
}

// One record per OnTerminate call; index -1 marks the end of a batch, which AllDone looks for, and
// thread shows whether the call came on the host's thread or a worker.
struct Terminated {
  int32_t index;
  bool finished;
  bool exception;
  std::string message;
  std::thread::id thread;
};

// durationMs is the output time reported so far; nice and idle are sampled on the reporting thread
// for WorkersRunAtTheChosenPriority.
struct Progress {
  int32_t index;
  int32_t durationMs;
  int64_t size;
  int nice;
  bool idle;
};

// Each callback appends under mutex_ and wakes dispatcher_, so WaitServing checks its condition
// again; readers take copies under the same lock because workers may still be appending.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the test before any engine is built when the libraries cannot be
    // loaded.
    ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
    SetMainDispatcher(&dispatcher_);
    engine_ = std::make_unique<TFFmpegEngine>();
    // 100 ms is the smallest interval Properties shows being stored, so WaitProgress thresholds of
    // 100 to 300 ms are passed within a few reports.
    engine_->SetProgressInterval(100);
    // With Start(0) this runs on the host's thread, with parallel runs on a worker, hence the
    // lock.
    engine_->OnTerminate = [this](void*, int32_t index, bool finished, bool exception,
                                  const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      terminated_.push_back({index, finished, exception, message, std::this_thread::get_id()});
      dispatcher_.wake();
    };
    engine_->OnProgress = [this](void*, int32_t index, int32_t, int32_t, int32_t ms, float, float,
                                 int64_t size, int32_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only index, output time and size are kept; priority is read here because this is the
      // worker thread that reports.
      progress_.push_back({index, ms, size, CurrentThreadNice(), CurrentThreadIdle()});
      dispatcher_.wake();
    };
  }
  void TearDown() override {
    // The engine is freed first, so its workers have ended before the dispatcher is unregistered;
    // resetting an already empty pointer, as after FreeingTheComponentStopsRunningJobs, does
    // nothing.
    engine_.reset();
    SetMainDispatcher(nullptr);
  }

  TFFmpegEngine& engine() { return *engine_; }

  // Adds a job converting recipe into name (under the scratch folder); returns its index.
  int32_t AddJob(const FixtureRecipe& recipe, const std::string& name, TOutputOptions out,
                 const TInputOptions* in = nullptr) {
    int32_t index = engine().AddInput(Fixture(recipe), in);
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only return from functions
    // returning void; the caller gets the -1 instead.
    EXPECT_GE(index, 0) << engine().LastError();
    if (index < 0) return index;
    const std::string path = TempPath(name);
    // SetOutput already creates the file at path; it stays empty until the job writes.
    EXPECT_TRUE(engine().SetOutput(index, path, &out)) << engine().LastError();
    return index;
  }

  std::vector<Terminated> TerminateEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
  }
  std::vector<Progress> ProgressEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  std::vector<int32_t> TerminatedIndices() {
    std::vector<int32_t> out;
    for (const auto& t : TerminateEvents()) out.push_back(t.index);
    return out;
  }
  bool AllDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checks only the last event, so a batch-end marker from an earlier Start also counts while no
    // later event has come.
    return !terminated_.empty() && terminated_.back().index == -1;
  }
  // Waits like the host: serving deliveries, bounded by the condition.
  void WaitFor(const std::function<bool()>& done) { WaitServing(done); }
  // Waits until a progress event of job index has come with at least ms of output.
  void WaitProgress(int32_t index, int32_t ms) {
    WaitFor([&] {
      for (const auto& p : ProgressEvents())
        if (p.index == index && p.durationMs >= ms) return true;
      // AllDone also ends the wait, so a job that finishes or fails before reaching ms does not
      // block the test.
      return AllDone();
    });
  }

  LoopDispatcher dispatcher_;
  std::unique_ptr<TFFmpegEngine> engine_;
  std::mutex mutex_;
  std::vector<Terminated> terminated_;
  std::vector<Progress> progress_;
};

TEST_F(ComponentTest, SequentialStartConvertsInOrderInsideTheCall) {
  for (int i = 0; i < 3; ++i)
    AddJob(QuickClip(), "seq" + std::to_string(i) + ".avi", QuickOutput());
  ASSERT_EQ(engine().JobCount(), 3);
  // Zero runs the jobs one after another on the calling thread and returns only when the batch has
  // ended.
  engine().Start(0);
  // Everything happened inside Start, on this thread.
  EXPECT_EQ(TerminatedIndices(), (std::vector<int32_t>{0, 1, 2, -1}));
  for (const auto& t : TerminateEvents()) {
    EXPECT_TRUE(t.finished) << t.index << " " << t.message;
    EXPECT_FALSE(t.exception) << t.message;
    EXPECT_EQ(t.thread, std::this_thread::get_id());
  }
  for (int i = 0; i < 3; ++i) {
    ProbeInfo p = FFprobe(TempPath("seq" + std::to_string(i) + ".avi"));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_NEAR(p.Duration(), 0.5, 0.15);
  }
  // Ended jobs are not run again: a second Start only reports the end of the batch.
  engine().Start(0);
  // Every job has already ended, so the only new event is a second -1.
  EXPECT_EQ(TerminatedIndices(), (std::vector<int32_t>{0, 1, 2, -1, -1}));
}

TEST_F(ComponentTest, ParallelStartRunsAtMostTheGivenNumberAtOnce) {
  for (int i = 0; i < 5; ++i)
    AddJob(QuickClip(), "par" + std::to_string(i) + ".avi", QuickOutput());
  engine().Start(2);
  // Sampled on each check of the wait condition; it records the largest number of jobs seen
  // running at once.
  int most = 0;
  WaitFor([&] {
    int running = 0;
    for (int i = 0; i < engine().JobCount(); ++i)
      if (engine().Job(i).Control.Running.load()) ++running;
    most = std::max(most, running);
    return AllDone();
  });
  EXPECT_LE(most, 2);
  std::vector<Terminated> events = TerminateEvents();
  // Five job events plus the batch-end marker.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back().index, -1);
  std::vector<int32_t> jobs;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    jobs.push_back(events[i].index);
    EXPECT_TRUE(events[i].finished) << events[i].message;
    // Delivered on the component's own thread, not the host's.
    EXPECT_NE(events[i].thread, std::this_thread::get_id());
  }
  // Parallel jobs end in any order, so only the set of indices is compared.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(ComponentTest, StopBeforeStartEndsEveryJobWithItsEvent) {
  for (int i = 0; i < 3; ++i)
    AddJob(QuickClip(), "never" + std::to_string(i) + ".avi", QuickOutput());
  // The events are read right after the call, so Stop(true) on jobs never started delivers every
  // event, including -1, before it returns.
  engine().Stop(true);
  std::vector<Terminated> events = TerminateEvents();
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[size_t(i)].index, i);
    EXPECT_FALSE(events[size_t(i)].finished);
    EXPECT_FALSE(events[size_t(i)].exception);
    EXPECT_EQ(events[size_t(i)].message, "");
  }
  EXPECT_EQ(events[3].index, -1);
  // Nothing was written: the files the jobs created are gone, and terminated jobs do not run
  // when started afterwards.
  engine().Start(0);
  // FileSize -1 means no file: the empty files SetOutput created were removed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FileSize(TempPath("never" + std::to_string(i) + ".avi")), -1);
}

// A job that ends unfinished removes the output file it created when no media data reached it,
// and keeps it when some did; the terminate event says which.
TEST_F(ComponentTest, UnfinishedJobsRemoveOnlyOutputsWithoutMediaData) {
  // A picture whose header claims far more than its data holds (1600x1600; 16000x16000 behaves
  // alike, only slower): the encoder opens, the decoder refuses the picture.
  FixtureRecipe png;
  // An 8x8 single-frame picture is the base; only its header is rewritten below.
  png.container = "png";
  png.width = png.height = 8;
  png.frames = 1;
  // Big-endian offsets from the PNG format: the width and height of the IHDR chunk sit at 16 and
  // 20, and its CRC at 29.
  std::string huge = *ReadFile(Fixture(png));
  auto be32 = [&](size_t at, uint32_t v) {
    // Writes v most significant byte first; 1600 is 0x00000640, giving bytes 00 00 06 40.
    for (int b = 0; b < 4; ++b) huge[at + size_t(b)] = char(v >> (24 - 8 * b));
  };
  be32(16, 1600);
  be32(20, 1600);
  // Bitwise CRC-32 over bytes 12 to 28, the four-byte chunk type and its 13 data bytes, so the
  // rewritten header still passes its checksum and only the size mismatch is refused.
  uint32_t crc = 0xffffffffu;  // of the IHDR chunk's type and data
  for (size_t i = 12; i < 29; ++i) {
    crc ^= uint8_t(huge[i]);
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  // The final complement finishes the CRC before it is stored.
  be32(29, ~crc);
  const std::string hugePng = TempPath("huge.png");
  ASSERT_TRUE(WriteFile(hugePng, huge));

  // Without audio an MP3 output gets no stream; likewise the WAV tone has no picture for a GIF
  // output.
  FixtureRecipe silentVideo = QuickClip();
  silentVideo.audioCodec = "none";
  FixtureRecipe tone;
  tone.container = "wav";
  tone.duration = 0.5;
  // Raw video of odd width and height, which the libx264 encoder refuses to open.
  FixtureRecipe odd = QuickClip();
  odd.container = "nut";
  odd.videoCodec = "rawvideo";
  odd.width = 161;
  odd.height = 121;
  // xerror=1 makes a decoding error end the job after some packets were already written, the only
  // case whose output is kept.
  FixtureRecipe corrupt = QuickClip();
  corrupt.container = "mp4";
  corrupt.videoCodec = "libx264";
  corrupt.duration = 2;
  corrupt.corruptPackets = 3;

  struct Case {
    std::string source, output;
    std::string vcodec, ext;
    // Only this prefix is compared, since the rest of each message carries the file name and what
    // happened to it.
    std::string error;  // start of the message
    bool kept;
  } cases[] = {
      {hugePng, "huge.mp4", "mpeg4", "", "Output file #0 ('", false},
      {Fixture(silentVideo), "noaudio.mp3", "", "", "Output file #0 does not contain any stream",
       false},
      {Fixture(tone), "nopicture.gif", "", "", "Output file #0 does not contain any stream", false},
      {Fixture(odd), "odd.mp4", "libx264", "", "Error while opening encoder", false},
      {Fixture(corrupt), "corrupt.mp4", "mpeg4", "xerror=1", "Error while decoding stream #0.0",
       true},
  };
  for (const Case& c : cases) {
    int32_t index = engine().AddInput(c.source, nullptr);
    ASSERT_GE(index, 0) << engine().LastError();
    TOutputOptions o;
    o.VideoCodec = c.vcodec;
    o.ExtOptions = c.ext;
    ASSERT_TRUE(engine().SetOutput(index, TempPath(c.output), &o)) << engine().LastError();
    // The file exists before the run, so a later removal was done by the job.
    ASSERT_GE(FileSize(TempPath(c.output)), 0);
  }
  engine().Start(0);
  std::vector<Terminated> events = TerminateEvents();
  // Jobs run in order on this thread, so events[i] belongs to cases[i], followed by one end
  // marker.
  ASSERT_EQ(events.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.output);
    const Terminated& e = events[i];
    EXPECT_FALSE(e.finished);
    EXPECT_TRUE(e.exception);
    EXPECT_EQ(e.message.substr(0, c.error.size()), c.error) << e.message;
    const std::string path = TempPath(c.output);
    if (c.kept) {
      EXPECT_NE(e.message.find("what was written so far is kept in '" + path + "'"),
                std::string::npos)
          << e.message;
      EXPECT_GT(FileSize(path), 0);
    } else {
      EXPECT_NE(e.message.find("nothing was written, '" + path + "' was removed"),
                std::string::npos)
          << e.message;
      EXPECT_EQ(FileSize(path), -1);
    }
  }
}

// Removal only ever takes the file the job created: a file put at its name meanwhile stays.
TEST_F(ComponentTest, AnotherFileAtTheOutputNameIsNotRemoved) {
  FixtureRecipe silentVideo = QuickClip();
  silentVideo.audioCodec = "none";
  TOutputOptions o;
  AddJob(silentVideo, "replaced.mp3", o);
  const std::string path = TempPath("replaced.mp3");
  // The file SetOutput created is replaced by an unrelated one at the same name before the job
  // fails for lack of an audio stream.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(WriteFile(path, "the user's own file"));
  engine().Start(0);
  std::vector<Terminated> events = TerminateEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].exception);
  EXPECT_EQ(events[0].message.find("removed"), std::string::npos) << events[0].message;
  EXPECT_EQ(ReadFile(path).value_or(""), "the user's own file");
}

TEST_F(ComponentTest, UserStopEndsWithAValidShorterFile) {
  TInputOptions in = SlowInput();
  AddJob(SlowClip(), "stopped.mp4", SlowOutput(), &in);
  engine().Start(1);
  // Stopping after 300 ms of output, well inside the three-second source, makes the end a stop and
  // not a finish.
  WaitProgress(0, 300);
  engine().Stop(true);
  WaitFor([&] { return AllDone(); });
  std::vector<Terminated> events = TerminateEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].finished);
  EXPECT_FALSE(events[0].exception) << events[0].message;
  ProbeInfo p = FFprobe(TempPath("stopped.mp4"));
  ASSERT_TRUE(p.ok) << p.error;
  // Above 0.1 s shows content was written, below 2.5 s that the job ended before its source.
  EXPECT_GT(p.Duration(), 0.1);
  EXPECT_LT(p.Duration(), 2.5);
  EXPECT_EQ(FFmpegDecode(TempPath("stopped.mp4")).exitCode, 0);
}

TEST_F(ComponentTest, PauseHoldsTheJobAndResumeContinuesIt) {
  TInputOptions in = SlowInput();
  AddJob(SlowClip(), "paused.mp4", SlowOutput(), &in);
  engine().Start(1);
  WaitProgress(0, 200);
  engine().Pause();
  TFFmpeg& job = engine().Job(0);
  // Pausing is not immediate: the worker waits at its gate only when it next reaches it, or the
  // job may already have ended.
  WaitFor([&] { return job.Control.Gate.Waiting() || AllDone(); });
  ASSERT_FALSE(AllDone()) << "the job ended before it could be paused";
  const size_t before = ProgressEvents().size();
  // Several progress intervals pass without a report while the job waits at the gate.
  auto until = std::chrono::steady_clock::now() + 600ms;
  // 600 ms spans six progress intervals of 100 ms.
  WaitFor([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(ProgressEvents().size(), before);
  EXPECT_TRUE(job.Control.Gate.Waiting());
  engine().Resume();
  WaitFor([&] { return AllDone(); });
  EXPECT_GT(ProgressEvents().size(), before);
  std::vector<Terminated> events = TerminateEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].finished) << events[0].message;
  // Nothing was lost across the pause: every picture of the source is in the output.
  ProbeInfo source = FFprobe(Fixture(SlowClip()));
  ProbeInfo out = FFprobe(TempPath("paused.mp4"));
  ASSERT_TRUE(out.ok) << out.error;
  // Equal frame counts show that no picture was dropped while the job waited.
  EXPECT_EQ(out.Frames(out.FindStream("video")), source.Frames(source.FindStream("video")));
}

TEST_F(ComponentTest, RemoveJobRenumbersTheLaterJobs) {
  for (int i = 0; i < 3; ++i) AddJob(QuickClip(), "rm" + std::to_string(i) + ".avi", QuickOutput());
  // The later jobs move down one place, and each job's Control.Index follows its new position.
  engine().RemoveJob(0);
  ASSERT_EQ(engine().JobCount(), 2);
  EXPECT_EQ(engine().Job(0).OutputOptions().FileName, TempPath("rm1.avi"));
  EXPECT_EQ(engine().Job(1).Control.Index.load(), 1);
  engine().Start(0);
  EXPECT_EQ(TerminatedIndices(), (std::vector<int32_t>{0, 1, -1}));
  std::vector<int32_t> progressed;
  for (const auto& p : ProgressEvents()) progressed.push_back(p.index);
  EXPECT_TRUE(
      std::all_of(progressed.begin(), progressed.end(), [](int i) { return i == 0 || i == 1; }));
  // Removing a job leaves the empty file its SetOutput made.
  EXPECT_EQ(FileSize(TempPath("rm0.avi")), 0);  // created by SetOutput, never written
  EXPECT_GT(FileSize(TempPath("rm2.avi")), 0);
  // Only two jobs remain, so index 2 is out of range.
  EXPECT_THROW(engine().RemoveJob(2), std::out_of_range);
}

TEST_F(ComponentTest, JobWithoutOutputFailsWhenRun) {
  int32_t good = AddJob(QuickClip(), "good.avi", QuickOutput());
  int32_t bad = engine().AddInput(Fixture(QuickClip()));
  TOutputOptions o = QuickOutput();
  o.VideoCodec = "no_such_encoder";
  // The encoder check fails here, yet the job stays without an output and fails with its own
  // message when run.
  EXPECT_FALSE(engine().SetOutput(bad, TempPath("bad.avi"), &o));
  EXPECT_NE(engine().LastError(), "");
  EXPECT_EQ(engine().JobCount(), 2);  // a failed output leaves the job in the list
  engine().Start(0);
  std::vector<Terminated> events = TerminateEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].index, good);
  EXPECT_TRUE(events[0].finished);
  EXPECT_EQ(events[1].index, bad);
  EXPECT_FALSE(events[1].finished);
  EXPECT_TRUE(events[1].exception);
  EXPECT_EQ(events[1].message, "At least one output file must be specified");
  EXPECT_EQ(events[2].index, -1);
}

TEST_F(ComponentTest, AddInputFillsTheRecordAndReportsFailures) {
  TInputOptions in;
  // A start time of 0.2 s, given in the same name=value form as the real-time read.
  in.ExtOptions = "ss=0.2";
  int32_t index = engine().AddInput(Fixture(QuickClip()), &in);
  ASSERT_EQ(index, 0) << engine().LastError();
  EXPECT_EQ(engine().Job(0).InputOptions().FileName, Fixture(QuickClip()));
  EXPECT_NE(engine().JobInputContext(0), nullptr);
  TFileStreamInfo info;
  engine().Job(0).Prober().GetFileStreamInfo(info);  // the job's prober sees the opened input
  // The duration is in microseconds and is the whole source's half second; the start time does not
  // shorten it.
  EXPECT_NEAR(double(info.Duration), 500000, 100000);

  const std::string missing = TempPath("missing.avi");
  EXPECT_EQ(engine().AddInput(missing), -1);
  EXPECT_EQ(engine().LastError(), missing + ": no such file or directory");
  in.ExtOptions = "ss=abc";
  EXPECT_EQ(engine().AddInput(Fixture(QuickClip()), &in), -1);
  EXPECT_EQ(engine().LastError(), "Invalid duration specification for ss: abc");
  // Failed additions leave nothing in the list.
  EXPECT_EQ(engine().JobCount(), 1);
  EXPECT_THROW(engine().SetOutput(5, TempPath("x.avi")), std::out_of_range);

  engine().ClearJobs();
  EXPECT_EQ(engine().JobCount(), 0);
  EXPECT_EQ(engine().LastError(), "");
}

TEST_F(ComponentTest, Properties) {
  const struct {
    int32_t set, stored;
  } intervals[] = {{50, 100}, {100, 100}, {750, 750}, {-5, 100}};
  for (const auto& c : intervals) {
    engine().SetProgressInterval(c.set);
    EXPECT_EQ(engine().ProgressInterval(), c.stored) << c.set;
  }
  // Fresh temporaries show the defaults, apart from the fixture's engine, whose interval SetUp
  // changed.
  EXPECT_EQ(TFFmpegEngine().ThreadPriority(), tpNormal);
  EXPECT_EQ(TFFmpegEngine().ProgressInterval(), 500);
  EXPECT_EQ(TFFmpegEngine::Version(), "2.5");
}

TEST_F(ComponentTest, PreviewFlagsFollowTheComponentAndFreeThePreviewer) {
  AddJob(QuickClip(), "pv0.avi", QuickOutput());
  // The flag also reaches job 0, which already exists, so both jobs end up with both flags.
  engine().SetPreviewBitmap(true);
  AddJob(QuickClip(), "pv1.avi", QuickOutput());  // new jobs take the current flags
  engine().SetPreview(true);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine().Job(i).Control.Flags.load(), kFlagPreview | kFlagPreviewBitmap);
    engine().Job(i).Control.Previewer = std::make_unique<TPreviewer>();
  }
  engine().SetPreviewBitmap(false);
  // Clearing only the bitmap flag keeps the previewer.
  EXPECT_NE(engine().Job(0).Control.Previewer, nullptr);  // the preview bit is still set
  // Clearing the preview flag clears both flags and frees each job's previewer.
  engine().SetPreview(false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine().Job(i).Control.Flags.load(), 0);
    EXPECT_EQ(engine().Job(i).Control.Previewer, nullptr);
  }
}

TEST_F(ComponentTest, HookAndPreviewEventsRunOnTheirThreads) {
  const std::thread::id host = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::pair<int32_t, std::thread::id>> hooks, previews;
  engine().OnCustomHook = [&](void*, int32_t index, TBitmap& bitmap, int32_t, int64_t, bool&,
                              bool& stopHook) {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(bitmap.Empty());
    hooks.emplace_back(index, std::this_thread::get_id());
    // Set on the third call, so exactly three hook calls are expected.
    stopHook = hooks.size() == 3;  // the job calls no further hook after this one
  };
  engine().OnPreviewBitmap = [&](void*, int32_t index, const TBitmap& bitmap, int32_t, int64_t) {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(bitmap.Width(), 160);
    previews.emplace_back(index, std::this_thread::get_id());
  };
  engine().SetPreviewBitmap(true);
  // Job 0 has no hook, so every hook call must come from job 1.
  AddJob(QuickClip(), "unhooked.avi", QuickOutput());
  TOutputOptions o = QuickOutput();
  o.CustomHook = true;
  AddJob(QuickClip(), "hooked.avi", o);
  // Jobs run on a worker: hook calls stay on it, while preview bitmaps are delivered on the host's
  // thread through the dispatcher served by WaitFor.
  engine().Start(1);
  WaitFor([&] { return AllDone(); });
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(hooks.size(), 3u);
  for (const auto& h : hooks) {
    EXPECT_EQ(h.first, 1);
    EXPECT_NE(h.second, host);
  }
  ASSERT_FALSE(previews.empty());
  for (const auto& p : previews) EXPECT_EQ(p.second, host);
  EXPECT_EQ(engine().PreviewIndex(), previews.back().first);
}

TEST_F(ComponentTest, WorkersRunAtTheChosenPriority) {
  const int base = CurrentThreadNice();
  const struct {
    int32_t priority;
    int nice;
    bool idle;
  } cases[] = {
      {tpLower, std::min(base + 5, 19), false},
      {tpIdle, std::min(base + 10, 19), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    engine().SetThreadPriority(c.priority);
    int32_t index = AddJob(QuickClip(), "prio" + std::to_string(n++) + ".avi", QuickOutput());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared before each run so AllDone and the priority checks see only this run's events.
      terminated_.clear();
      progress_.clear();
    }
    engine().Start(1);
    WaitFor([&] { return AllDone(); });
    std::vector<Progress> seen = ProgressEvents();
    ASSERT_FALSE(seen.empty());
    for (const auto& p : seen) {
      EXPECT_EQ(p.index, index);
      EXPECT_EQ(p.nice, c.nice) << c.priority;
      EXPECT_EQ(p.idle, c.idle) << c.priority;
    }
  }
  EXPECT_EQ(CurrentThreadNice(), base);  // the host's thread is left alone
  EXPECT_FALSE(CurrentThreadIdle());
}

// The component's codec thread count reaches the encoder of each job it starts (x264 writes its
// settings into the stream).
TEST_F(ComponentTest, CodecThreadsReachTheJobsEncoders) {
  TOutputOptions o = QuickOutput();
  o.VideoCodec = "libx264";
  for (int32_t threads : {1, 2}) {
    engine().SetCodecThreads(threads);
    const std::string name = "threads" + std::to_string(threads) + ".mp4";
    AddJob(QuickClip(), name, o);
    engine().Start(1);
    WaitFor([&] { return AllDone(); });
    // Clearing the list makes the next iteration's job index 0 again.
    engine().ClearJobs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      terminated_.clear();
    }
    std::optional<std::string> data = ReadFile(TempPath(name));
    ASSERT_TRUE(data);
    // The spaces around the setting keep threads=1 from matching threads=12 or similar.
    EXPECT_NE(data->find(" threads=" + std::to_string(threads) + " "), std::string::npos)
        << threads;
  }
}

TEST_F(ComponentTest, FreeingTheComponentStopsRunningJobs) {
  TInputOptions in = SlowInput();
  AddJob(SlowClip(), "freed0.mp4", SlowOutput(), &in);
  AddJob(SlowClip(), "freed1.mp4", SlowOutput(), &in);
  engine().Start(2);
  WaitProgress(0, 100);
  engine_.reset();  // stops both workers and waits for them
  for (const char* name : {"freed0.mp4", "freed1.mp4"}) {
    ProbeInfo p = FFprobe(TempPath(name));
    // Both outputs must still probe after the workers were stopped by the destructor.
    EXPECT_TRUE(p.ok) << name << ": " << p.error;
  }
}

}  // namespace
}  // namespace qv::test
