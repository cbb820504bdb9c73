#include "profiles/taskbatch.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "profiles/enginetaskhost.h"

namespace qv {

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

TBatchPlan PlanBatch(const TMachineResources& machine, const std::vector<int64_t>& jobPixels) {
  TBatchPlan plan;
  const int32_t jobs = int32_t(jobPixels.size());
  int32_t parallel = std::min(std::max(machine.Cores, int32_t(1)), std::max(jobs, int32_t(1)));
  if (machine.AvailableMemory >= 0 && jobs > 0) {
    const int64_t largest =
        EstimatedJobMemory(*std::max_element(jobPixels.begin(), jobPixels.end()));
    const int64_t fit = machine.AvailableMemory / 4 * 3 / largest;
    parallel = int32_t(std::clamp<int64_t>(fit, 1, parallel));
  }
  plan.Parallel = parallel;
  plan.CodecThreads = parallel > 1 ? std::max(machine.Cores / parallel, int32_t(1)) : 0;
  return plan;
}

namespace {

// The largest picture of job `index`: its first input's video streams and the output size of
// its task.
int64_t jobPixels(TCustomFFmpegEngine& engine, const TTaskList& list, int32_t index) {
  int64_t pixels = 0;
  if (AVFormatContext* ctx = engine.JobInputContext(index)) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVCodecParameters* par = ctx->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO)
        pixels = std::max<int64_t>(pixels, int64_t(std::max(par->width, 0)) *
                                               int64_t(std::max(par->height, 0)));
    }
  }
  const int row = list.FindJob(index);
  if (row >= 0) {
    int w = 0, h = 0;
    if (std::sscanf(list.Row(size_t(row)).Task.FrameSize.c_str(), "%dx%d", &w, &h) == 2 &&
        w > 0 && h > 0)
      pixels = std::max<int64_t>(pixels, int64_t(w) * h);
  }
  return pixels;
}

}  // namespace

std::vector<int64_t> PendingJobPixels(TCustomFFmpegEngine& engine, const TTaskList& list) {
  std::vector<int64_t> pixels;
  for (int32_t i = 0, n = engine.JobCount(); i < n; ++i) {
    const TFFmpeg& job = engine.Job(i);
    if (job.Control.Terminated.load() || job.Control.Running.load()) continue;
    pixels.push_back(jobPixels(engine, list, i));
  }
  return pixels;
}

// ---- the runner -------------------------------------------------------------------------------

struct TTaskBatch::State : std::enable_shared_from_this<TTaskBatch::State> {
  State(TCustomFFmpegEngine& e, TTaskList& l, TBatchHandlers h)
      : engine(e), list(l), handlers(std::move(h)) {}

  // An engine event, recorded on the engine's threads. The job is identified by its object, so
  // that a removal that renumbers the jobs before the event is applied does not misplace it.
  struct Event {
    bool progress = false;
    const TFFmpeg* job = nullptr;  // null: the end of the batch
    TTaskProgress values;          // progress
    bool finished = false;         // terminate
    bool exception = false;
    std::string message;
  };

  // Fixed for the state's lifetime.
  TCustomFFmpegEngine& engine;
  TTaskList& list;
  TBatchHandlers handlers;

  // Main thread.
  TMachineResources machine;
  bool machineSet = false;
  int32_t maxParallel = 0;
  TBatchPlan plan;
  bool running = false;
  bool stopped = false;
  TBatchEnd lastEnd;
  int operations = 0;     // runner operations in progress (their waits serve deliveries)
  bool serving = false;   // serve() is on the stack
  bool endSeen = false;   // the end-of-batch event was taken, finish() pending
  TProgressEvent hostProgress;
  TTerminateEvent hostTerminate;

  // Engine threads and the main thread.
  std::mutex mutex;  // guards events and servePosted
  std::deque<Event> events;
  bool servePosted = false;
  std::atomic<bool> ended{true};

  void push(Event e) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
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

  // Main thread: applies what has come. The end of the batch is handled only outside the
  // runner's own operations, which may be walking the engine's jobs.
  void serve() {
    if (serving) return;
    serving = true;
    std::deque<Event> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(events);
      servePosted = false;
    }
    for (Event& e : taken) {
      if (!e.job) {
        endSeen = true;
        continue;
      }
      const int32_t index = indexOf(e.job);
      if (e.progress) {
        if (index < 0) continue;
        e.values.Index = index;
        std::optional<std::string> status = list.ApplyProgress(e.values);
        const int row = list.FindJob(index);
        if (row >= 0 && handlers.RowChanged) handlers.RowChanged(size_t(row));
        if (status && handlers.Status) handlers.Status(*status);
        continue;
      }
      int row = -1;
      if (index >= 0) {
        row = list.ApplyTerminate(index, e.finished);
        if (row >= 0 && e.finished && handlers.RowChanged) handlers.RowChanged(size_t(row));
      }
      if (e.exception || (!e.finished && !stopped)) {
        if (handlers.Failed) handlers.Failed(row, e.message);
      } else if (!e.finished && row >= 0 && handlers.RowStopped) {
        handlers.RowStopped(size_t(row));
      }
    }
    serving = false;
    if (endSeen && operations == 0) finish();
  }

  // Main thread: the end of the batch.
  void finish() {
    endSeen = false;
    if (!running) return;
    // Every terminate event has been raised; once ClearJobs has taken the component's critical
    // section the last handler call has returned too, so the handlers can be put back.
    std::vector<std::string> unfinished;
    for (const TTaskRow& row : list.Rows())
      if (row.State != kStateFinished) unfinished.push_back(row.Task.OutputFile);
    ++operations;
    engine.ClearJobs();
    --operations;
    engine.OnProgress = hostProgress;
    engine.OnTerminate = hostTerminate;
    hostProgress = nullptr;
    hostTerminate = nullptr;
    // Outputs of tasks that never ran (the engine creates the file when the task is added).
    for (const std::string& path : unfinished) RemoveEmptyOutput(path);
    running = false;
    lastEnd.Stopped = stopped;
    lastEnd.AllFinished = !list.Empty();
    for (const TTaskRow& row : list.Rows())
      if (row.State != kStateFinished) lastEnd.AllFinished = false;
    ended = true;
    if (Dispatcher* d = MainDispatcher()) d->wake();
    if (handlers.Ended) handlers.Ended(lastEnd);
  }

  // Stops without waiting, from the main thread.
  void stop(bool wait) {
    if (!running) return;
    stopped = true;
    ++operations;
    engine.Stop(wait);
    --operations;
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
  // Nobody listens any more: stop, wait, and leave the engine as after any batch.
  s.handlers = TBatchHandlers{};
  s.stop(true);
}

void TTaskBatch::SetMachine(const TMachineResources& machine) {
  state_->machine = machine;
  state_->machineSet = true;
}

void TTaskBatch::SetMaxParallel(int32_t jobs) { state_->maxParallel = std::max(jobs, 0); }

bool TTaskBatch::Start() {
  State& s = *state_;
  if (s.running || s.list.Empty() || s.engine.JobCount() == 0) return false;
  const std::vector<int64_t> pixels = PendingJobPixels(s.engine, s.list);
  if (!s.machineSet) s.machine = CurrentMachineResources();
  s.plan = PlanBatch(s.machine, pixels);
  if (s.maxParallel > 0 && s.plan.Parallel > s.maxParallel) {
    s.plan.Parallel = s.maxParallel;
    if (s.plan.CodecThreads > 0)
      s.plan.CodecThreads = s.plan.Parallel > 1 ? std::max(s.machine.Cores / s.plan.Parallel, 1) : 0;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.clear();
  }
  s.running = true;
  s.stopped = false;
  s.endSeen = false;
  s.ended = false;
  s.hostProgress = s.engine.OnProgress;
  s.hostTerminate = s.engine.OnTerminate;
  State* raw = &s;  // the handlers are replaced before the state can go (finish, destructor)
  s.engine.OnProgress = [raw](void*, int32_t index, int32_t frame, int32_t fps, int32_t current,
                              float quality, float bitRate, int64_t size, int32_t total) {
    State::Event e;
    e.progress = true;
    e.job = &raw->engine.Job(index);  // inside the component's critical section
    e.values = {index, frame, fps, current, quality, bitRate, size, total};
    raw->push(std::move(e));
  };
  s.engine.OnTerminate = [raw](void*, int32_t index, bool finished, bool exception,
                               const std::string& message) {
    State::Event e;
    if (index >= 0) {
      if (index >= raw->engine.JobCount()) return;  // removed meanwhile
      e.job = &raw->engine.Job(index);
    }
    e.finished = finished;
    e.exception = exception;
    e.message = message;
    raw->push(std::move(e));
  };
  s.engine.SetCodecThreads(s.plan.CodecThreads);
  ++s.operations;
  s.engine.Start(s.plan.Parallel);
  --s.operations;
  s.serve();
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
  EngineTaskHost host(s.engine);
  s.serve();  // events of the jobs as they are numbered now
  ++s.operations;
  qv::RemoveTask(s.list, host, row);
  --s.operations;
  s.serve();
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
