#include "tasks/taskbatch.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <cerrno>
#include <mutex>
#include <thread>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbuild.h"
#include "tasks/taskoutput.h"

namespace qv {

namespace {

// Flushes a written file's content to the disk. 0, or the errno.
int FlushFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // A file system that cannot flush (EINVAL: a special file) has nothing to lose.
  return err == EINVAL ? 0 : err;
}

// Flushes the folder of `path` (a rename in it) to the disk.
void FlushFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The engine's note on a failed output says what it left behind; the runner removes the
// temporary file afterwards, and the message says so.
std::string PartRemovedMessage(const std::string& message, const std::string& part) {
  const std::string kept = "what was written so far is kept in '" + part + "'";
  const std::string removed = "what was written so far ('" + part + "') was removed";
  std::string out = message;
  const size_t at = out.find(kept);
  if (at != std::string::npos) out.replace(at, kept.size(), removed);
  return out;
}

// ---- planning ---------------------------------------------------------------------------------

TMachineResources CurrentMachineResources() {
  TMachineResources m;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    m.Cores = CPU_COUNT(&set);
  else
    m.Cores = int32_t(std::thread::hardware_concurrency());
  if (m.Cores < 1) m.Cores = 1;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long long kb = 0;
      if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) {
        m.AvailableMemory = int64_t(kb) * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  return m;
}

int64_t EstimatedJobMemory(int64_t pixels) {
  return (int64_t(32) << 20) + 240 * std::max<int64_t>(pixels, 0);
}

namespace {

// The codec threads of a plan of plan.Parallel jobs at once.
void SetPlanThreads(TBatchPlan& plan, int32_t cores) {
  if (plan.Parallel <= 1) {
    plan.CodecThreads = plan.EncoderThreads = 0;
    return;
  }
  const int32_t share = std::max(cores / plan.Parallel, int32_t(1));
  plan.CodecThreads = share;
  plan.EncoderThreads = std::max(std::min(2 * share, cores), share);
}

}  // namespace

TBatchPlan PlanBatch(const TMachineResources& machine, const std::vector<int64_t>& jobPixels) {
  TBatchPlan plan;
  const int32_t jobs = int32_t(jobPixels.size());
  const int32_t cores = std::max(machine.Cores, int32_t(1));
  int32_t parallel = std::min(cores, std::max(jobs, int32_t(1)));
  int64_t fit = int64_t(parallel) + 1;
  if (machine.AvailableMemory >= 0 && jobs > 0) {
    const int64_t largest =
        EstimatedJobMemory(*std::max_element(jobPixels.begin(), jobPixels.end()));
    fit = std::clamp<int64_t>(machine.AvailableMemory / 4 * 3 / largest, 1, fit);
    parallel = int32_t(std::min<int64_t>(fit, parallel));
  }
  plan.Parallel = parallel;
  plan.MostJobs = int32_t(fit);
  SetPlanThreads(plan, cores);
  return plan;
}

std::vector<int64_t> PendingJobPixels(const TTaskList& list) {
  std::vector<int64_t> pixels;
  for (const TTaskRow& row : list.Rows())
    if (row.State != kStateFinished) pixels.push_back(row.Recipe.Pixels);
  return pixels;
}

// ---- the runner -------------------------------------------------------------------------------

namespace {

// The rows still to start, by Id, in order, with the largest picture of each for the plan: a
// row is found, added and its plan's share figured in constant or logarithmic time, so that rows
// joining a batch of thousands one slice at a time cost the same at the end as at the start.
class TPendingRows {
 public:
  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  bool contains(uint64_t id) const { return pixels_.count(id) != 0; }
  void push(uint64_t id, int64_t pixels) {
    if (!pixels_.emplace(id, pixels).second) return;
    order_.push_back(id);
    sizes_.insert(pixels);
  }
  uint64_t pop() {
    const uint64_t id = order_.front();
    order_.pop_front();
    forget(id);
    return id;
  }
  void erase(uint64_t id) {
    if (!contains(id)) return;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    forget(id);
  }
  void clear() {
    order_.clear();
    pixels_.clear();
    sizes_.clear();
  }
  // The largest picture among the rows, or -1 without rows.
  int64_t largest() const { return sizes_.empty() ? -1 : *sizes_.rbegin(); }

 private:
  void forget(uint64_t id) {
    const auto it = pixels_.find(id);
    sizes_.erase(sizes_.find(it->second));
    pixels_.erase(it);
  }

  std::deque<uint64_t> order_;
  std::unordered_map<uint64_t, int64_t> pixels_;
  std::multiset<int64_t> sizes_;
};

}  // namespace

struct TTaskBatch::State : std::enable_shared_from_this<TTaskBatch::State> {
  State(TCustomFFmpegEngine& e, TTaskList& l, TBatchHandlers h)
      : engine(e), list(l), handlers(std::move(h)) {}

  // An engine event, recorded on the engine's threads. The job is identified by its object, so
  // that a removal that renumbers the jobs before the event is applied does not misplace it.
  struct Event {
    bool progress = false;
    const TFFmpeg* job = nullptr;  // null: look whether the batch has ended
    uint64_t serial = 0;           // the job's (another job may come at the same address)
    TTaskProgress values;          // progress
    bool draining = false;         // the job has read its inputs to the end
    bool finished = false;         // terminate
    bool exception = false;
    std::string message;
  };
  // A row whose job runs.
  struct Running {
    uint64_t row = 0;        // the row's Id
    uint64_t serial = 0;     // the job's
    std::string part;        // its temporary output, or empty when it writes the output itself
    std::string output;      // the final output name
    bool cancelled = false;  // stopped on purpose (its row is being removed)
    std::shared_ptr<TPartFile> partFile;  // holds the temporary output's lock while it runs
    bool draining = false;  // it has read its inputs: its place goes to the next row
  };

  // Fixed for the state's lifetime.
  TCustomFFmpegEngine& engine;
  TTaskList& list;
  TBatchHandlers handlers;

  // Main thread.
  TMachineResources machine;
  bool machineSet = false;
  int32_t maxParallel = 0;
  bool replaceOutputs = false;
  TBatchPlan plan;
  bool running = false;
  bool stopped = false;
  TBatchEnd lastEnd;
  int operations = 0;    // runner operations in progress (their waits serve deliveries)
  bool serving = false;  // serve() is on the stack
  TPendingRows pending;                            // rows still to start
  std::map<const TFFmpeg*, Running> jobs;          // rows running
  std::deque<Event> deferred;  // job ends that came while an operation was on the stack
  TProgressEvent hostProgress;
  TTerminateEvent hostTerminate;
  TDrainingEvent hostDraining;

  // Engine threads and the main thread.
  std::mutex mutex;  // guards events and servePosted
  std::deque<Event> events;
  bool servePosted = false;
  std::atomic<bool> ended{true};

  // Counts a runner operation in progress for as long as it lives, also when it throws.
  struct Operation {
    explicit Operation(int& n) : count(n) { ++count; }
    ~Operation() { --count; }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    int& count;
  };

  void push(Event e) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      bool merged = false;
      if (e.progress) {
        // A newer report of a job replaces one not yet applied.
        for (Event& old : events)
          if (old.progress && old.job == e.job && old.serial == e.serial) {
            old = std::move(e);
            merged = true;
            break;
          }
      }
      if (!merged) events.push_back(std::move(e));
      post = !servePosted;
      servePosted = true;
    }
    Dispatcher* d = MainDispatcher();
    if (!d) return;  // without a dispatcher only Wait serves
    if (post) {
      std::weak_ptr<State> weak = weak_from_this();
      d->post([weak] {
        if (auto self = weak.lock()) self->serve();
      });
    }
    d->wake();
  }

  // The engine's index of job, or -1 when it is no longer in the list.
  int32_t indexOf(const TFFmpeg* job) const {
    for (int32_t i = 0, n = engine.JobCount(); i < n; ++i)
      if (&engine.Job(i) == job) return i;
    return -1;
  }

  // Main thread: a row ends as failed with `why`.
  void fail(size_t r, const std::string& why) {
    TTaskRow& row = list.Row(r);
    row.State = kStateFailed;
    row.Remaining.clear();  // a time left of a row that no longer runs would mislead
    row.Failure = why.empty() ? std::string("conversion failed") : why;
    row.Task.JobIndex = -1;
    list.SetPartFile(r, std::string());
    if (handlers.RowChanged) handlers.RowChanged(r);
    if (handlers.Failed) handlers.Failed(int(r), row.Failure);
  }

  // Main thread: makes row r's job and starts it. False when the row failed instead.
  bool startRow(size_t r) {
    TTaskRow& row = list.Row(r);
    TTaskRecipe& recipe = row.Recipe;
    if (!recipe.Prepared || SourceChangedSincePrepared(recipe)) {
      std::string why;
      bool ok = false;
      if (handlers.PrepareRow) {
        try {
          ok = handlers.PrepareRow(row, why);
        } catch (const std::exception& e) {
          why = e.what();
        }
      } else {
        why = ::access(row.Task.InputFile.c_str(), R_OK) == 0
                  ? "the source changed since it was added"
                  : "the source is gone: " + row.Task.InputFile;
      }
      list.RowNamesChanged(r);  // preparing may have named the output
      if (!ok) {
        fail(r, why);
        return false;
      }
    }
    std::string output = row.Task.OutputFile.empty() ? recipe.Output.FileName : row.Task.OutputFile;
    const bool usePart = UsesPartFile(output, recipe.Output);
    TOutputOptions options = recipe.Output;
    std::string part;
    std::shared_ptr<TPartFile> partFile;
    if (usePart) {
      if (std::string why = MakeOutputFolder(output); !why.empty()) {
        fail(r, why);
        return false;
      }
      // A file that appeared under the name since the task chose it is never replaced (unless
      // the host asked for replacing).
      std::set<std::string> taken = list.OutputNames();
      taken.erase(output);
      const std::string free = replaceOutputs ? output : NextFreeOutputName(output, taken);
      if (free != output) {
        TaskLog("***" + output + " exists already; the output of " + row.Task.InputFile +
                " is written to " + free);
        output = free;
      }
      options.FileFormat = ContainerForOutput(output, options);
      // What a killed run left of this output goes; so does a leftover of this very process.
      for (const std::string& line : RemoveLeftoverPartFiles(output)) TaskLog(line);
      partFile = std::make_shared<TPartFile>();
      std::string why;
      if (!partFile->Create(output, &why)) {
        fail(r, why);
        return false;
      }
      part = partFile->Path();
      options.FileName = part;
    } else {
      options.FileName = output;
    }
    list.SetOutputFile(r, output);
    recipe.Output.FileName = output;
    const int32_t index = engine.AddJob(recipe.Input.FileName.empty() ? row.Task.InputFile
                                                                      : recipe.Input.FileName,
                                        recipe.Input, options.FileName, options);
    row.Task.JobIndex = index;
    list.SetPartFile(r, part);
    jobs[&engine.Job(index)] =
        Running{row.Id, engine.Job(index).Serial(), part, output, false, partFile};
    if (handlers.RowStarted) handlers.RowStarted(r);
    engine.StartJob(index);
    return true;
  }

  // Main thread: whether the next row may start now: fewer jobs convert than the plan's
  // Parallel, and the draining ones beside them leave room within MostJobs (and the host's
  // bound).
  bool room() const {
    if (!running || stopped || pending.empty()) return false;
    int32_t converting = 0;
    for (const auto& [job, run] : jobs)
      if (!run.draining) ++converting;
    return converting < plan.Parallel && int32_t(jobs.size()) < plan.MostJobs;
  }

  // Main thread: starts rows while there is room.
  void launch() {
    while (room()) {
      const uint64_t id = pending.pop();
      const int r = list.FindId(id);
      if (r < 0 || list.Row(size_t(r)).State == kStateFinished) continue;
      Operation op(operations);
      try {
        startRow(size_t(r));
      } catch (const std::exception& e) {
        fail(size_t(r), e.what());
      }
    }
  }

  // Main thread: the job of `job` ended; frees it, renames or removes its output, and updates
  // its row.
  void jobEnded(const TFFmpeg* job, uint64_t serial, bool finished, bool exception,
                std::string message) {
    auto it = jobs.find(job);
    if (it == jobs.end() || it->second.serial != serial) return;
    Running run = it->second;
    jobs.erase(it);
    const int32_t index = indexOf(job);
    if (index >= 0) {
      Operation op(operations);
      engine.RemoveJob(index);  // it has ended: this only frees it
      list.JobRemoved(index);
    }
    std::string output = run.output;
    int r = list.FindId(run.row);
    if (finished && !run.part.empty() && r >= 0 &&
        SourceChangedSincePrepared(list.Row(size_t(r)).Recipe)) {
      // What was read may be the old file, the new one, or a mix of both: never a whole
      // conversion of either.
      finished = false;
      exception = true;
      message = "the source " + list.Row(size_t(r)).Task.InputFile +
                " was changed or replaced during its conversion (its size or modification time "
                "differ from when it was added); the unfinished output was removed";
    }
    if (finished && !run.part.empty()) {
      // The content first, then the name: a power cut never leaves a short file under it.
      if (int err = FlushFile(run.part); err != 0) {
        finished = false;
        exception = true;
        message = "cannot write " + run.part + " to the disk: " + std::strerror(err);
      }
    }
    if (finished && !run.part.empty()) {
      if (!replaceOutputs && ::access(output.c_str(), F_OK) == 0) {
        std::set<std::string> taken = list.OutputNames();
        taken.erase(output);
        const std::string free = NextFreeOutputName(output, taken);
        TaskLog("***" + output + " exists already; the output of " + run.part +
                " is renamed to " + free);
        output = free;
      }
      if (r >= 0) {
        TTaskRow& row = list.Row(size_t(r));
        row.Recipe.Finishing = true;
        list.SetOutputFile(size_t(r), output);
        row.Recipe.Output.FileName = output;
        if (handlers.RowFinishing) handlers.RowFinishing(size_t(r));
        r = list.FindId(run.row);
      }
      int err = replaceOutputs ? RenameReplacing(run.part, output) : RenameNoReplace(run.part, output);
      for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
        std::set<std::string> taken = list.OutputNames();
        taken.erase(output);
        const std::string free = NextFreeOutputName(output, taken);
        TaskLog("***" + output + " exists already; the output of " + run.part +
                " is renamed to " + free);
        output = free;
        err = RenameNoReplace(run.part, output);
      }
      if (err != 0) {
        finished = false;
        exception = true;
        message = "cannot rename " + run.part + " to " + output + ": " + std::strerror(err);
        TaskLog("***" + message);
      } else {
        FlushFolderOf(output);
      }
    }
    if (run.partFile) {
      if (finished) {
        run.partFile->Release();
      } else {
        const bool there = ::access(run.part.c_str(), F_OK) == 0;
        run.partFile->Remove();
        if (there && ::access(run.part.c_str(), F_OK) != 0)
          message = PartRemovedMessage(message, run.part);
      }
    }
    if (r < 0) return;
    TTaskRow& row = list.Row(size_t(r));
    row.Recipe.Finishing = false;
    row.Task.JobIndex = -1;
    list.SetPartFile(size_t(r), std::string());
    if (finished) {
      list.SetOutputFile(size_t(r), output);
      row.Recipe.Output.FileName = output;
      row.State = kStateFinished;
      row.Remaining.clear();
      // A job that finished with most packets undecodable says so in the row and the day log.
      row.Failure = message;
      if (!message.empty()) TaskLog("***" + output + ": " + message);
      if (handlers.RowChanged) handlers.RowChanged(size_t(r));
    } else if (exception || (!stopped && !run.cancelled)) {
      fail(size_t(r), message);
    } else {
      row.State = kStateWaiting;
      row.Remaining.clear();
      if (handlers.RowChanged) handlers.RowChanged(size_t(r));
      if (handlers.RowStopped) handlers.RowStopped(size_t(r));
    }
  }

  // Main thread: applies what has come. The end of the batch is handled only outside the
  // runner's own operations, which may be walking the engine's jobs.
  void serve() {
    if (serving) return;
    serving = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{serving};
    for (;;) {
      // The end of a job frees it: never while an operation of the runner is on the stack,
      // which may be waiting for that very job. Such ends wait for the operation to return.
      std::deque<Event> taken;
      if (operations == 0) taken.swap(deferred);
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (Event& e : events) taken.push_back(std::move(e));
        events.clear();
        servePosted = false;
      }
      if (taken.empty()) {
        // Room freed by ended jobs goes to the next rows; their events come round again.
        if (operations == 0 && room()) {
          launch();
          continue;
        }
        break;
      }
      for (Event& e : taken) {
        if (e.job && !e.progress && !e.draining && operations > 0) {
          deferred.push_back(std::move(e));
          continue;
        }
        try {
          apply(e);
          // A job that drains gives its place to the next row now, before its own end (whose
          // event may be among these) is applied: the flush of its output and the rename happen
          // while the next job opens its files.
          if (e.draining && operations == 0 && room()) launch();
        } catch (const std::exception& x) {
          TaskLog(std::string("***Task batch: ") + x.what());
        }
      }
    }
    serving = false;
    if (running && operations == 0 && jobs.empty() && (stopped || pending.empty())) finish();
  }

  // Main thread: one event.
  void apply(Event& e) {
    if (!e.job) return;
    if (e.draining) {
      auto run = jobs.find(e.job);
      if (run != jobs.end() && run->second.serial == e.serial) run->second.draining = true;
      return;
    }
    if (e.progress) {
      const int32_t index = indexOf(e.job);
      auto run = jobs.find(e.job);
      if (index < 0 || run == jobs.end() || run->second.serial != e.serial) return;
      e.values.Index = index;
      std::optional<std::string> status = list.ApplyProgress(e.values);
      const int row = list.FindJob(index);
      if (row < 0) return;
      // A handler may remove rows: each finds its row anew.
      const uint64_t id = list.Row(size_t(row)).Id;
      if (handlers.RowChanged) handlers.RowChanged(size_t(row));
      const int now = list.FindId(id);
      if (now >= 0 && handlers.Progress) handlers.Progress(size_t(now), e.values);
      if (now >= 0 && status && handlers.Status) handlers.Status(*status);
      return;
    }
    jobEnded(e.job, e.serial, e.finished, e.exception, e.message);
  }

  // Main thread: the end of the batch.
  void finish() {
    if (!running) return;
    {
      Operation op(operations);
      engine.ClearJobs();  // every job was freed as it ended; nothing is left to wait for
    }
    engine.OnProgress = hostProgress;
    engine.OnTerminate = hostTerminate;
    engine.OnDraining = hostDraining;
    hostProgress = nullptr;
    hostTerminate = nullptr;
    hostDraining = nullptr;
    pending.clear();
    running = false;
    lastEnd.Stopped = stopped;
    lastEnd.AllFinished = !list.Empty();
    lastEnd.SomeWithErrors = false;
    for (const TTaskRow& row : list.Rows()) {
      if (row.State != kStateFinished) lastEnd.AllFinished = false;
      if (row.State == kStateFinished && !row.Failure.empty()) lastEnd.SomeWithErrors = true;
    }
    ended = true;
    if (Dispatcher* d = MainDispatcher()) d->wake();
    if (handlers.Ended) handlers.Ended(lastEnd);
  }

  void stop(bool wait) {
    if (!running) return;
    stopped = true;
    pending.clear();
    {
      Operation op(operations);
      engine.Stop(wait);
    }
    if (wait) WaitServing([this] { return serveUntilEnded(); });
    else serve();
  }

  // For waits: applies what has come and tells whether the batch has ended.
  bool serveUntilEnded() {
    serve();
    return !running;
  }
};

TTaskBatch::TTaskBatch(TCustomFFmpegEngine& engine, TTaskList& list, TBatchHandlers handlers)
    : state_(std::make_shared<State>(engine, list, std::move(handlers))) {}

TTaskBatch::~TTaskBatch() {
  State& s = *state_;
  if (!s.running) return;
  // Nobody listens any more: stop, wait, and leave the engine and the files as after any batch.
  s.handlers = TBatchHandlers{};
  s.stop(true);
}

void TTaskBatch::SetMachine(const TMachineResources& machine) {
  state_->machine = machine;
  state_->machineSet = true;
}

void TTaskBatch::SetMaxParallel(int32_t jobs) { state_->maxParallel = std::max(jobs, 0); }

void TTaskBatch::SetReplaceOutputs(bool replace) { state_->replaceOutputs = replace; }

bool TTaskBatch::Start() {
  State& s = *state_;
  if (s.running) return false;
  s.pending.clear();
  for (size_t i = 0; i < s.list.Count(); ++i) {
    TTaskRow& row = s.list.Row(i);
    if (row.State == kStateFinished) continue;
    if (row.State == kStateFailed) {
      // Converted again from its recipe, prepared anew.
      row.Recipe.Prepared = false;
      row.Failure.clear();
    }
    if (row.State != kStateWaiting) {
      row.State = kStateWaiting;
      row.Remaining.clear();
      if (s.handlers.RowChanged) s.handlers.RowChanged(i);
    }
    s.pending.push(row.Id, row.Recipe.Pixels);
  }
  if (s.pending.empty()) return false;
  const std::vector<int64_t> pixels = PendingJobPixels(s.list);
  if (!s.machineSet) s.machine = CurrentMachineResources();
  s.plan = PlanBatch(s.machine, pixels);
  if (s.maxParallel > 0) {
    s.plan.Parallel = std::min(s.plan.Parallel, s.maxParallel);
    s.plan.MostJobs = std::min(s.plan.MostJobs, s.maxParallel);
    SetPlanThreads(s.plan, std::max(s.machine.Cores, 1));
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.clear();
  }
  s.running = true;
  s.stopped = false;
  s.ended = false;
  s.hostProgress = s.engine.OnProgress;
  s.hostTerminate = s.engine.OnTerminate;
  s.hostDraining = s.engine.OnDraining;
  State* raw = &s;  // the handlers are replaced before the state can go (finish, destructor)
  s.engine.OnProgress = [raw](void*, int32_t index, int32_t frame, int32_t fps, int32_t current,
                              float quality, float bitRate, int64_t size, int32_t total) {
    State::Event e;
    e.progress = true;
    e.job = &raw->engine.Job(index);  // inside the component's critical section
    e.serial = raw->engine.Job(index).Serial();
    e.values = {index, frame, fps, current, quality, bitRate, size, total};
    raw->push(std::move(e));
  };
  s.engine.OnTerminate = [raw](void*, int32_t index, bool finished, bool exception,
                               const std::string& message) {
    // The engine's own end of its jobs (index -1) means nothing here: the runner starts rows
    // as it goes and ends the batch itself.
    if (index < 0 || index >= raw->engine.JobCount()) return;
    State::Event e;
    e.job = &raw->engine.Job(index);
    e.serial = raw->engine.Job(index).Serial();
    e.finished = finished;
    e.exception = exception;
    e.message = message;
    raw->push(std::move(e));
  };
  s.engine.OnDraining = [raw](void*, int32_t index) {
    if (index < 0 || index >= raw->engine.JobCount()) return;
    State::Event e;
    e.job = &raw->engine.Job(index);  // inside the component's critical section
    e.serial = raw->engine.Job(index).Serial();
    e.draining = true;
    raw->push(std::move(e));
  };
  s.engine.SetCodecThreads(s.plan.CodecThreads);
  s.engine.SetEncoderThreads(s.plan.EncoderThreads);
  s.engine.Resume();  // no pause of an earlier batch carries over
  s.launch();
  // Rows that failed to start and a batch with nothing running end at the next serving point,
  // never inside Start.
  s.push(State::Event{});
  return true;
}

void TTaskBatch::Pause() {
  if (state_->running) state_->engine.Pause();
}

void TTaskBatch::Resume() {
  if (state_->running) state_->engine.Resume();
}

void TTaskBatch::Stop(bool wait) { state_->stop(wait); }

bool TTaskBatch::Running() const { return state_->running; }

bool TTaskBatch::Paused() const { return state_->running && state_->engine.Paused(); }

const TBatchPlan& TTaskBatch::Plan() const { return state_->plan; }

void TTaskBatch::Serve() { state_->serve(); }

size_t TTaskBatch::RunningCount() const { return state_->jobs.size(); }

TBatchEnd TTaskBatch::Wait(const std::atomic<bool>* stopFlag) {
  State& s = *state_;
  while (s.running) {
    WaitServing([&] {
      s.serve();
      return !s.running || (stopFlag && stopFlag->load() && !s.stopped);
    });
    if (s.running && stopFlag && stopFlag->load() && !s.stopped) s.stop(false);
  }
  return s.lastEnd;
}

void TTaskBatch::RemoveTask(size_t row) {
  State& s = *state_;
  s.serve();  // events of the jobs as they are numbered now
  const uint64_t id = s.list.Row(row).Id;
  const TFFmpeg* job = nullptr;
  uint64_t serial = 0;
  for (auto& [j, run] : s.jobs)
    if (run.row == id) {
      run.cancelled = true;
      job = j;
      serial = run.serial;
    }
  if (job) {
    // Its job is stopped and its end applied now (temporary output removed) before the row
    // goes; the event that follows finds no job any more.
    State::Operation op(s.operations);
    const int32_t index = s.indexOf(job);
    if (index >= 0) s.engine.Job(index).Cancel(true);
    s.jobEnded(job, serial, false, false, "");
  }
  s.pending.erase(id);
  const int r = s.list.FindId(id);
  if (r >= 0) {
    EngineTaskHost host(s.engine);
    State::Operation op(s.operations);
    qv::RemoveTask(s.list, host, size_t(r));
  }
  s.serve();
}

size_t TTaskBatch::AddRows(const std::vector<uint64_t>& rowIds) {
  State& s = *state_;
  if (!s.running || s.stopped) return 0;
  size_t joined = 0;
  for (uint64_t id : rowIds) {
    const int r = s.list.FindId(id);
    if (r < 0 || s.list.Row(size_t(r)).State != kStateWaiting) continue;
    if (s.pending.contains(id)) continue;
    bool running = false;
    for (const auto& [job, run] : s.jobs) running = running || run.row == id;
    if (running) continue;
    s.pending.push(id, s.list.Row(size_t(r)).Recipe.Pixels);
    ++joined;
  }
  if (joined == 0) return 0;
  // More rows may allow more jobs at once; the running ones keep their codec threads. The plan
  // depends on the number of jobs up to the cores and on the largest picture only.
  std::vector<int64_t> pixels;
  for (const auto& [job, run] : s.jobs) {
    const int r = s.list.FindId(run.row);
    if (r >= 0) pixels.push_back(s.list.Row(size_t(r)).Recipe.Pixels);
  }
  const size_t planned = std::min(s.pending.size(), size_t(std::max(s.machine.Cores, 1)));
  pixels.insert(pixels.end(), planned, s.pending.largest());
  TBatchPlan plan = PlanBatch(s.machine, pixels);
  if (s.maxParallel > 0) plan.Parallel = std::min(plan.Parallel, s.maxParallel);
  if (plan.Parallel > s.plan.Parallel) {
    s.plan.Parallel = plan.Parallel;
    s.plan.MostJobs = s.maxParallel > 0 ? std::min(plan.MostJobs, s.maxParallel) : plan.MostJobs;
    SetPlanThreads(s.plan, std::max(s.machine.Cores, 1));
    s.engine.SetCodecThreads(s.plan.CodecThreads);
    s.engine.SetEncoderThreads(s.plan.EncoderThreads);
  }
  // Started at the next serving point, never inside the caller's own handling.
  s.push(State::Event{});
  return joined;
}

void TTaskBatch::ClearTasks() {
  State& s = *state_;
  s.stop(true);
  EngineTaskHost host(s.engine);
  qv::ClearTasks(s.list, host);
}

bool RunBatch(TCustomFFmpegEngine& engine, TTaskList& list, int32_t maxParallel,
              const TBatchHandlers& handlers) {
  TTaskBatch batch(engine, list, handlers);
  batch.SetMaxParallel(maxParallel);
  if (!batch.Start()) return false;
  return batch.Wait(handlers.StopRequested).AllFinished;
}

}  // namespace qv
