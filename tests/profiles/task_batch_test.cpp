// The batch runner: how many jobs run at once and with how many codec threads, queueing the rest,
// every row's events and the end of the batch, stopping with queued tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/component.h"
#include "fixturegen.h"
#include "platform/daylog.h"
#include "profiles/enginetaskhost.h"
#include "profiles/profilereader.h"
#include "profiles/taskbatch.h"
#include "profiles/taskbuild.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::Fixture;

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t k720p = 1280 * 720, k1080p = 1920 * 1080;

TEST(BatchPlan, CoresMemoryAndJobsLimitTheJobsAtOnce) {
  const struct {
    const char* name;
    int32_t cores;
    int64_t memory;
    std::vector<int64_t> jobs;
    int32_t parallel, threads;
  } cases[] = {
      {"cores", 2, -1, std::vector<int64_t>(12, k720p), 2, 1},
      {"manyCores", 16, 64 * 1024 * kMiB, std::vector<int64_t>(12, k720p), 12, 1},
      {"fewJobs", 8, -1, {k720p, k720p, k720p}, 3, 2},
      {"oneJobGetsTheLibrariesChoice", 8, -1, {k1080p}, 1, 0},
      // Three quarters of 1.5 GiB hold two 1080p jobs (about 530 MB each); the largest job counts.
      {"memory", 8, 1536 * kMiB, {0, 0, k1080p, 0, 0, 0}, 2, 4},
      {"memoryForNone", 8, 100 * kMiB, std::vector<int64_t>(4, k1080p), 1, 0},
      {"soundOnly", 4, 512 * kMiB, std::vector<int64_t>(8, 0), 4, 1},
      {"noJobs", 4, -1, {}, 1, 0},
  };
  for (const auto& c : cases) {
    qv::TBatchPlan plan = qv::PlanBatch({c.cores, c.memory}, c.jobs);
    EXPECT_EQ(plan.Parallel, c.parallel) << c.name;
    EXPECT_EQ(plan.CodecThreads, c.threads) << c.name;
  }
  EXPECT_GT(qv::EstimatedJobMemory(k1080p), 2 * qv::EstimatedJobMemory(k720p) - 64 * kMiB);
  qv::TMachineResources here = qv::CurrentMachineResources();
  EXPECT_GE(here.Cores, 1);
  EXPECT_GT(here.AvailableMemory, 0);
}

const char kMp4Profile[] = "data/Profiles/English/03_pmp/pmp_03_mp4_mpeg4_qvga.pf";  // 320x240

class TaskBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qv::test::AppDir().empty());
    ASSERT_TRUE(engine.LoadLibraries(qv::test::AppDir() + "LibAV")) << engine.LastError();
    std::string f = qv::test::MakeTempSubdir("batch");
    out = f.substr(0, f.size() - 1);
    qv::DayLog().Open(qv::test::MakeTempSubdir("log") + "/");
    panel.OutputFolderText = out;
    profile = qv::ReadProfileFile(qv::test::AppDir() + kMp4Profile);
    engine.SetProgressInterval(100);
  }
  void TearDown() override {
    engine.ClearJobs();
    qv::CloseDayLog();
  }
  void add(const std::string& file) {
    ASSERT_GE(qv::PrepareTask(host, engine.Prober(), list, *profile, "P - d", panel, file), 0);
  }
  int running() {
    int n = 0;
    for (int32_t i = 0; i < engine.JobCount(); ++i)
      if (engine.Job(i).Control.Running.load()) ++n;
    return n;
  }

  qv::TFFmpegEngine engine;
  qv::EngineTaskHost host{engine};
  qv::TTaskList list;
  qv::TTaskPanelValues panel;
  std::unique_ptr<qv::TProfile> profile;
  std::string out;
};

// Four tasks on a machine of two cores, and on one whose memory holds one job: no more run at
// once than the plan allows, the rest follow, and every row and the end report as before.
TEST_F(TaskBatch, QueuesWhatThePlanDoesNotRunAtOnce) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  const struct {
    const char* name;
    qv::TMachineResources machine;
    int32_t parallel, threads;
  } cases[] = {
      {"twoCores", {2, -1}, 2, 1},
      {"memoryForOne", {4, qv::EstimatedJobMemory(320 * 240) * 5 / 3}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.Clear();
    for (int i = 0; i < 4; ++i) add(clip);
    bool hostHandlerKept = false;
    engine.OnTerminate = [&](void*, int32_t, bool, bool, const std::string&) {
      hostHandlerKept = true;
    };
    int most = 0, ends = 0;
    std::vector<int32_t> threads;
    qv::TBatchEnd end;
    qv::TBatchHandlers handlers;
    handlers.RowChanged = [&](size_t) {
      most = std::max(most, running());
      for (int32_t i = 0; i < engine.JobCount(); ++i)
        if (engine.Job(i).Control.Running.load())
          threads.push_back(engine.Job(i).Control.CodecThreads.load());
    };
    handlers.Ended = [&](const qv::TBatchEnd& e) {
      ++ends;
      end = e;
      EXPECT_EQ(engine.JobCount(), 0);
    };
    qv::TTaskBatch batch(engine, list, handlers);
    batch.SetMachine(c.machine);
    ASSERT_TRUE(batch.Start());
    EXPECT_FALSE(batch.Start());  // one batch at a time
    EXPECT_EQ(batch.Plan().Parallel, c.parallel);
    EXPECT_EQ(batch.Plan().CodecThreads, c.threads);
    EXPECT_LE(running(), c.parallel);
    qv::TBatchEnd waited = batch.Wait();
    EXPECT_FALSE(batch.Running());
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(end.AllFinished);
    EXPECT_FALSE(end.Stopped);
    EXPECT_TRUE(waited.AllFinished);
    EXPECT_LE(most, c.parallel);
    EXPECT_GE(most, 1);
    for (int32_t t : threads) EXPECT_EQ(t, c.threads);
    for (const qv::TTaskRow& r : list.Rows()) {
      EXPECT_EQ(r.State, "100%");
      EXPECT_EQ(qv::test::FFprobe(r.Task.OutputFile).CountStreams("video"), 1);
    }
    engine.OnTerminate(nullptr, 0, true, false, "");
    EXPECT_TRUE(hostHandlerKept) << "the host's handler was not put back";
  }
}

// Stopped while the first task runs and two wait: every row reports as stopped, the running one
// leaves a whole, shorter output, the waiting ones leave no empty file behind.
TEST_F(TaskBatch, StopWithQueuedTasks) {
  add(Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120}));
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  add(clip);
  add(clip);
  std::atomic<bool> stop{false};
  std::vector<size_t> stopped;
  qv::TBatchHandlers handlers;
  handlers.RowChanged = [&](size_t) { stop = true; };
  handlers.RowStopped = [&](size_t row) { stopped.push_back(row); };
  qv::TTaskBatch batch(engine, list, handlers);
  batch.SetMachine({1, -1});
  ASSERT_TRUE(batch.Start());
  qv::TBatchEnd end = batch.Wait(&stop);
  EXPECT_TRUE(end.Stopped);
  EXPECT_FALSE(end.AllFinished);
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<size_t>{0, 1, 2}));
  qv::test::ProbeInfo info = qv::test::FFprobe(list.Row(0).Task.OutputFile);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_LT(info.Duration(), 25);
  for (size_t row : {1u, 2u})
    EXPECT_FALSE(fs::exists(list.Row(row).Task.OutputFile)) << list.Row(row).Task.OutputFile;
  EXPECT_EQ(engine.JobCount(), 0);
}

}  // namespace
