// The batch runner: how many jobs run at once and with how many codec threads, queueing the rest,
// every row's events and the end of the batch, stopping with queued tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "engine/component.h"
#include "fixturegen.h"
#include "platform/daylog.h"
#include "profiles/profilereader.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbatch.h"
#include "tasks/taskbuild.h"
#include "tasks/taskstore.h"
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
    int32_t parallel, threads, encoderThreads, most;
  } cases[] = {
      // The encoders get twice the share, so that a core one job leaves idle goes to the other.
      {"cores", 2, -1, std::vector<int64_t>(12, k720p), 2, 1, 2, 3},
      {"manyCores", 16, 64 * 1024 * kMiB, std::vector<int64_t>(12, k720p), 12, 1, 2, 13},
      {"fewJobs", 8, -1, {k720p, k720p, k720p}, 3, 2, 4, 4},
      {"oneJobGetsTheLibrariesChoice", 8, -1, {k1080p}, 1, 0, 0, 2},
      // Three quarters of 1.5 GiB hold two 1080p jobs (about 530 MB each); the largest job
      // counts, and a draining job holds its memory: no third job beside two.
      {"memory", 8, 1536 * kMiB, {0, 0, k1080p, 0, 0, 0}, 2, 4, 8, 2},
      // Where three fit, one may drain beside the two that convert.
      {"memoryForThree", 2, 2048 * kMiB, std::vector<int64_t>(4, k1080p), 2, 1, 2, 3},
      {"memoryForNone", 8, 100 * kMiB, std::vector<int64_t>(4, k1080p), 1, 0, 0, 1},
      {"soundOnly", 4, 512 * kMiB, std::vector<int64_t>(8, 0), 4, 1, 2, 5},
      {"noJobs", 4, -1, {}, 1, 0, 0, 2},
  };
  for (const auto& c : cases) {
    qv::TBatchPlan plan = qv::PlanBatch({c.cores, c.memory}, c.jobs);
    EXPECT_EQ(plan.Parallel, c.parallel) << c.name;
    EXPECT_EQ(plan.CodecThreads, c.threads) << c.name;
    EXPECT_EQ(plan.EncoderThreads, c.encoderThreads) << c.name;
    EXPECT_EQ(plan.MostJobs, c.most) << c.name;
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
  // Jobs converting: running and not yet draining.
  int running() {
    int n = 0;
    for (int32_t i = 0; i < engine.JobCount(); ++i)
      if (engine.Job(i).Control.Running.load() && !engine.Job(i).Control.Draining.load()) ++n;
    return n;
  }

  qv::TFFmpegEngine engine;
  qv::EngineTaskHost host{engine};
  qv::TTaskList list;
  qv::TTaskPanelValues panel;
  std::unique_ptr<qv::TProfile> profile;
  std::string out;
};

// Four tasks on a machine of two cores, and on one whose memory holds one job: no more convert at
// once than the plan allows, nor exist with the draining ones, the rest follow, and every row
// and the end report as before.
TEST_F(TaskBatch, QueuesWhatThePlanDoesNotRunAtOnce) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  const struct {
    const char* name;
    qv::TMachineResources machine;
    int32_t parallel, threads, encoderThreads, most;
  } cases[] = {
      {"twoCores", {2, -1}, 2, 1, 2, 3},
      {"memoryForOne", {4, qv::EstimatedJobMemory(320 * 240) * 5 / 3}, 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.Clear();
    for (int i = 0; i < 4; ++i) add(clip);
    bool hostHandlerKept = false;
    engine.OnTerminate = [&](void*, int32_t, bool, bool, const std::string&) {
      hostHandlerKept = true;
    };
    int most = 0, mostJobs = 0, ends = 0;
    std::vector<std::pair<int32_t, int32_t>> threads;
    qv::TBatchEnd end;
    qv::TBatchHandlers handlers;
    handlers.RowChanged = [&](size_t) {
      most = std::max(most, running());
      for (int32_t i = 0; i < engine.JobCount(); ++i)
        if (engine.Job(i).Control.Running.load())
          threads.emplace_back(engine.Job(i).Control.CodecThreads.load(),
                               engine.Job(i).Control.EncoderThreads.load());
    };
    // A one-second clip may end between two reports: the jobs that exist when a row starts
    // (each made for its row, freed when it ends) count as well.
    handlers.RowStarted = [&](size_t) {
      most = std::max(most, running() + 1);  // the starting row's job converts too
      mostJobs = std::max(mostJobs, int(engine.JobCount()));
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
    EXPECT_EQ(batch.Plan().EncoderThreads, c.encoderThreads);
    EXPECT_EQ(batch.Plan().MostJobs, c.most);
    EXPECT_LE(running(), c.parallel);
    qv::TBatchEnd waited = batch.Wait();
    EXPECT_FALSE(batch.Running());
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(end.AllFinished);
    EXPECT_FALSE(end.Stopped);
    EXPECT_TRUE(waited.AllFinished);
    EXPECT_LE(most, c.parallel);
    EXPECT_GE(most, 1);
    EXPECT_LE(mostJobs, c.most);
    for (const auto& [codec, encoder] : threads) {
      EXPECT_EQ(codec, c.threads);
      EXPECT_EQ(encoder, c.encoderThreads);
    }
    for (const qv::TTaskRow& r : list.Rows()) {
      EXPECT_EQ(r.State, "100%");
      EXPECT_EQ(qv::test::FFprobe(r.Task.OutputFile).CountStreams("video"), 1);
    }
    engine.OnTerminate(nullptr, 0, true, false, "");
    EXPECT_TRUE(hostHandlerKept) << "the host's handler was not put back";
  }
}

// A job that has read its source to the end gives its place to the next row while it drains its
// encoders and its output is flushed and renamed: on a machine of one core the next row starts
// before the previous one has finished, never more than one converts, and no third job comes
// beside the two. A host's bound of one job keeps them strictly one after another. Either way the
// rows start in order and every output is whole under its row's name.
TEST_F(TaskBatch, TheNextRowStartsWhileThePreviousOneDrains) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  const struct {
    const char* name;
    int32_t maxParallel;
    bool overlap;
  } cases[] = {{"oneCore", 0, true}, {"hostBoundOfOne", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.Clear();
    for (int i = 0; i < 3; ++i) add(clip);
    std::vector<std::string> names;
    for (const qv::TTaskRow& r : list.Rows()) names.push_back(r.Task.OutputFile);
    std::vector<std::string> order;
    int mostJobs = 0, mostConverting = 0;
    bool beside = true;  // every job beside a starting row drains
    qv::TBatchHandlers handlers;
    handlers.RowStarted = [&](size_t r) {
      order.push_back("start " + std::to_string(r));
      mostJobs = std::max(mostJobs, int(engine.JobCount()));
      mostConverting = std::max(mostConverting, running());
      for (int32_t i = 0; i + 1 < engine.JobCount(); ++i)
        if (!engine.Job(i).Control.Draining.load()) beside = false;
    };
    handlers.RowChanged = [&](size_t r) {
      if (list.Row(r).State == "100%") order.push_back("done " + std::to_string(r));
    };
    qv::TTaskBatch batch(engine, list, handlers);
    batch.SetMachine({1, -1});
    batch.SetMaxParallel(c.maxParallel);
    ASSERT_TRUE(batch.Start());
    ASSERT_TRUE(batch.Wait().AllFinished);
    EXPECT_TRUE(beside);
    EXPECT_EQ(mostConverting, 0);  // the row before a start has always drained or ended
    EXPECT_EQ(mostJobs, c.overlap ? 2 : 1);
    // Rows start in list order; the third waits for the first to end (two jobs at most).
    ASSERT_EQ(order.size(), 6u);
    std::vector<std::string> starts;
    for (const std::string& e : order)
      if (e.rfind("start", 0) == 0) starts.push_back(e);
    EXPECT_EQ(starts, (std::vector<std::string>{"start 0", "start 1", "start 2"}));
    auto at = [&](const std::string& e) { return std::find(order.begin(), order.end(), e); };
    EXPECT_EQ(at("start 1") < at("done 0"), c.overlap);
    EXPECT_LT(at("done 0"), at("start 2"));
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(list.Row(r).State, "100%");
      EXPECT_EQ(list.Row(r).Task.OutputFile, names[r]);
      EXPECT_EQ(qv::test::FFprobe(names[r]).CountStreams("video"), 1);
    }
    for (const std::string& name : names) fs::remove(name);
  }
}

// Stopped while the first task runs and two wait: the running row's temporary output is removed
// and no file is left under any final name; every row waits again with its output name.
TEST_F(TaskBatch, StopWithQueuedTasks) {
  add(Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120}));
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  add(clip);
  add(clip);
  std::vector<std::string> names;
  for (const qv::TTaskRow& r : list.Rows()) names.push_back(r.Task.OutputFile);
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
  EXPECT_EQ(stopped, (std::vector<size_t>{0}));  // the waiting ones never started
  for (size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(list.Row(row).State, "等待");
    EXPECT_EQ(list.Row(row).Task.OutputFile, names[row]);
  }
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(engine.JobCount(), 0);
}

// What a job finds when the batch starts its row, and how a failed row comes back.
TEST_F(TaskBatch, StartTimeSurprisesAndRetry) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  const std::string gone = qv::test::MakeTempSubdir("src") + "gone.mp4";
  fs::copy_file(clip, gone);
  panel.OutputFolderText = out + "/new/deeper";  // made when the first job starts
  add(clip);
  add(gone);
  panel.OutputFolderText = out;
  add(clip);
  const std::string taken = list.Row(2).Task.OutputFile;
  // Appeared under a row's name after it was added: the user's file, never replaced.
  ASSERT_TRUE(qv::test::WriteFile(taken, "mine"));
  fs::remove(gone);

  std::vector<std::pair<int, std::string>> failed;
  qv::TBatchHandlers handlers;
  handlers.Failed = [&](int row, const std::string& why) { failed.emplace_back(row, why); };
  bool prepared = false;
  handlers.PrepareRow = [&](qv::TTaskRow& row, std::string& why) {
    prepared = true;
    return qv::PrepareRowAgain(row, *profile, engine.Prober(), list.OutputNames(), &why);
  };
  qv::TTaskBatch batch(engine, list, handlers);
  batch.SetMachine({1, -1});
  ASSERT_TRUE(batch.Start());
  EXPECT_FALSE(batch.Wait().AllFinished);

  EXPECT_EQ(list.Row(0).State, "100%");
  EXPECT_EQ(fs::path(list.Row(0).Task.OutputFile).parent_path(), out + "/new/deeper");
  EXPECT_EQ(qv::test::FFprobe(list.Row(0).Task.OutputFile).CountStreams("video"), 1);
  // The deleted source: prepared again, which fails with the reason; the batch went on.
  EXPECT_TRUE(prepared);
  EXPECT_EQ(list.Row(1).State, "失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, 1);
  EXPECT_NE(failed[0].second.find("gone.mp4"), std::string::npos) << failed[0].second;
  EXPECT_EQ(list.Row(1).Failure, failed[0].second);
  EXPECT_EQ(list.Row(2).State, "100%");
  EXPECT_NE(list.Row(2).Task.OutputFile, taken);
  EXPECT_EQ(qv::test::ReadFile(taken).value_or(""), "mine");
  EXPECT_EQ(qv::test::FFprobe(list.Row(2).Task.OutputFile).CountStreams("video"), 1);

  // The source is back: the next start converts only the failed row, prepared anew.
  fs::copy_file(clip, gone);
  failed.clear();
  ASSERT_TRUE(batch.Start());
  EXPECT_TRUE(batch.Wait().AllFinished);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(list.Row(1).Failure, "");
  EXPECT_EQ(qv::test::FFprobe(list.Row(1).Task.OutputFile).CountStreams("video"), 1);
  EXPECT_FALSE(batch.Start());  // nothing left to convert
}

// An output folder that cannot be written fails its row with the reason; a job that fails while
// converting leaves no temporary file; removing a running row stops it first.
TEST_F(TaskBatch, FailuresAndRemovalLeaveNoFiles) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  const std::string& longClip =
      Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120});
  ASSERT_TRUE(qv::test::WriteFile(out + "/blocked", "x"));
  panel.OutputFolderText = out + "/blocked";  // a file where the folder should be
  add(clip);
  panel.OutputFolderText = out;
  add(longClip);
  add(clip);

  std::vector<std::string> failed;
  bool removed = false;
  qv::TBatchHandlers handlers;
  handlers.Failed = [&](int, const std::string& why) { failed.push_back(why); };
  qv::TTaskBatch* batchPtr = nullptr;
  handlers.RowChanged = [&](size_t) {
    // The long row's first report: remove it while it converts.
    if (!removed && list.Count() == 3 && !list.Row(1).Recipe.PartFile.empty() &&
        list.Row(1).State != "等待") {
      removed = true;
      batchPtr->RemoveTask(1);
    }
  };
  qv::TTaskBatch batch(engine, list, handlers);
  batchPtr = &batch;
  batch.SetMachine({1, -1});
  ASSERT_TRUE(batch.Start());
  batch.Wait();
  ASSERT_TRUE(removed);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Row(0).State, "失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("blocked"), std::string::npos) << failed[0];
  EXPECT_EQ(list.Row(1).State, "100%");
  // Only the finished row's output and the blocking file: no temporary file of the removed row.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked",
                                             fs::path(list.Row(1).Task.OutputFile).filename()}));
}


// The runner saves a finished row as finishing before its output gets the final name: a kill
// between the rename and the next save restores the row finished, its output whole. The
// temporary is whole when the row is saved so; the final name is free until the rename.
TEST_F(TaskBatch, AKillBetweenTheRenameAndTheSaveConvertsNothingTwice) {
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  add(clip);
  const std::string saved = qv::test::MakeTempSubdir("finishing") + "tasklist.xml";
  std::string partAtSave;
  bool outputThereAtSave = true;
  qv::TBatchHandlers handlers;
  handlers.RowFinishing = [&](size_t r) {
    const qv::TTaskRow& row = list.Row(r);
    partAtSave = row.Recipe.PartFile;
    outputThereAtSave = fs::exists(row.Task.OutputFile);
    ASSERT_TRUE(qv::SaveTaskList(list, saved));  // the last save before the "kill"
  };
  qv::TTaskBatch batch(engine, list, handlers);
  ASSERT_TRUE(batch.Start());
  ASSERT_TRUE(batch.Wait().AllFinished);
  EXPECT_FALSE(outputThereAtSave);
  ASSERT_FALSE(partAtSave.empty());
  EXPECT_FALSE(fs::exists(partAtSave));
  EXPECT_NE(qv::test::ReadFile(saved).value_or("").find("state=\"finishing\""), std::string::npos);
  const qv::TTaskListRestore r = qv::RestoreTaskList(saved);
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0].State, "100%");
  EXPECT_EQ(r.Rows[0].Task.OutputFile, list.Row(0).Task.OutputFile);
  EXPECT_EQ(qv::test::FFprobe(r.Rows[0].Task.OutputFile).CountStreams("video"), 1);
}

// A source replaced while its job reads it: the job ends, but the output is no whole conversion
// of either file. The row fails with the reason and no file is left; the other row finishes.
TEST_F(TaskBatch, ASourceReplacedDuringItsConversionFailsItsRow) {
  const std::string& longClip =
      Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120});
  const std::string& shortClip = Fixture({.container = "mp4", .duration = 0.5});
  const std::string src = qv::test::MakeTempSubdir("replaced") + "clip.mp4";
  fs::copy_file(longClip, src);
  add(src);
  add(shortClip);
  std::vector<std::string> failed;
  bool replaced = false;
  qv::TBatchHandlers handlers;
  handlers.Failed = [&](int, const std::string& why) { failed.push_back(why); };
  handlers.Progress = [&](size_t r, const qv::TTaskProgress&) {
    if (replaced || r != 0) return;
    replaced = true;
    // As a download or an editor saves it: a new file renamed over the old name.
    fs::copy_file(shortClip, src + ".new");
    fs::rename(src + ".new", src);
  };
  qv::TTaskBatch batch(engine, list, handlers);
  batch.SetMachine({1, -1});
  ASSERT_TRUE(batch.Start());
  EXPECT_FALSE(batch.Wait().AllFinished);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(list.Row(0).State, "失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("changed or replaced during its conversion"), std::string::npos)
      << failed[0];
  EXPECT_EQ(list.Row(1).State, "100%");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{fs::path(list.Row(1).Task.OutputFile).filename()}));
}

// Rows added while a batch runs join it and are converted in the same batch; with no batch
// running they wait for the next start.
TEST_F(TaskBatch, RowsAddedDuringABatchJoinIt) {
  const std::string& longClip =
      Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120});
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  add(longClip);
  size_t joined = 0;
  int ends = 0, parallelBefore = 0;
  qv::TTaskBatch* batchPtr = nullptr;
  qv::TBatchHandlers handlers;
  handlers.RowStarted = [&](size_t r) {
    if (r != 0 || list.Count() != 1) return;
    parallelBefore = batchPtr->Plan().Parallel;
    add(clip);
    add(clip);
    joined = batchPtr->AddRows({list.Row(1).Id, list.Row(2).Id, list.Row(0).Id /* running */});
  };
  handlers.Ended = [&](const qv::TBatchEnd&) { ++ends; };
  qv::TTaskBatch batch(engine, list, handlers);
  batchPtr = &batch;
  EXPECT_EQ(batch.AddRows({1}), 0u);  // no batch
  batch.SetMachine({2, -1});
  ASSERT_TRUE(batch.Start());
  EXPECT_TRUE(batch.Wait().AllFinished);
  EXPECT_EQ(parallelBefore, 1);  // one row when it started
  EXPECT_EQ(joined, 2u);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(batch.Plan().Parallel, 2);  // the joined rows run beside the long one
  ASSERT_EQ(list.Count(), 3u);
  for (const qv::TTaskRow& r : list.Rows()) {
    EXPECT_EQ(r.State, "100%");
    EXPECT_EQ(qv::test::FFprobe(r.Task.OutputFile).CountStreams("video"), 1);
  }
}

// The order that makes a finished output durable, seen from outside with strace: the temporary
// is flushed before it is renamed, and its folder after. A failed job's temporary is removed,
// and its message says so rather than that it is kept.
TEST(TaskBatchDisk, OutputsAreFlushedBeforeTheRenameAndTheFolderAfter) {
  EXPECT_EQ(qv::PartRemovedMessage("x: what was written so far is kept in '/o/.a.part-5'",
                                   "/o/.a.part-5"),
            "x: what was written so far ('/o/.a.part-5') was removed");
  if (qv::test::RunCommand({"strace", "-o", "/dev/null", "true"}).exitCode != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string& clip = Fixture({.container = "mp4", .duration = 0.5});
  const std::string out = qv::test::MakeTempSubdir("fsync");
  const std::string log = out + "strace.log";
  const std::string outputs = out + "o";
  const qv::test::CommandResult r = qv::test::RunCommand(
      {"strace", "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,link",
       "-o", log, qv::test::CliPath(), "convert", "--profile",
       "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio", "--lang", "en",
       "--output", outputs, clip});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const std::string final = outputs + "/" + fs::path(clip).stem().string() + "_(new).mp4";
  ASSERT_TRUE(fs::exists(final));
  std::vector<std::string> lines;
  {
    std::istringstream in(qv::test::ReadFile(log).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  auto find = [&](const std::string& call, const std::string& what, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(call + "(") != std::string::npos &&
          lines[i].find(what) != std::string::npos && lines[i].find("= 0") != std::string::npos)
        return i;
    return lines.size();
  };
  const std::string partStart = outputs + "/." + fs::path(final).filename().string() + ".part-";
  const size_t rename = find("renameat2", "\"" + final + "\"", 0);
  ASSERT_LT(rename, lines.size()) << qv::test::ReadFile(log).value_or("");
  const size_t flushed = find("fsync", "<" + partStart, 0);
  EXPECT_LT(flushed, rename) << "the temporary is not flushed before its rename";
  EXPECT_LT(find("fsync", "<" + outputs + ">)", rename), lines.size())
      << "the folder is not flushed after the rename";
}

}  // namespace
