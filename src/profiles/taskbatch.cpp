#include "profiles/taskbatch.h"

#include <deque>
#include <mutex>

#include "media/dispatcher.h"

namespace qv {

namespace {

struct BatchEvent {
  bool progress = false;
  TTaskProgress values;  // progress
  int32_t index = -1;    // terminate
  bool finished = false;
  bool exception = false;
  std::string message;
};

// Events of the engine's threads, waiting for the main thread. The handlers only record: they
// run inside the component's critical section.
class EventQueue {
 public:
  void Push(BatchEvent e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    if (Dispatcher* d = MainDispatcher()) d->wake();
  }
  bool HasEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !events_.empty();
  }
  std::deque<BatchEvent> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<BatchEvent> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mutex_;  // guards events_
  std::deque<BatchEvent> events_;
};

// Puts the host's handlers back however the batch ends.
class HandlerRestore {
 public:
  explicit HandlerRestore(TCustomFFmpegEngine& engine)
      : engine_(engine), progress_(engine.OnProgress), terminate_(engine.OnTerminate) {}
  ~HandlerRestore() {
    engine_.OnProgress = progress_;
    engine_.OnTerminate = terminate_;
  }
  HandlerRestore(const HandlerRestore&) = delete;
  HandlerRestore& operator=(const HandlerRestore&) = delete;

 private:
  TCustomFFmpegEngine& engine_;
  TProgressEvent progress_;
  TTerminateEvent terminate_;
};

}  // namespace

bool RunBatch(TCustomFFmpegEngine& engine, TTaskList& list, int32_t parallelCount,
              const TBatchHandlers& handlers) {
  if (list.Empty() || engine.JobCount() == 0) return false;

  EventQueue queue;
  {
    HandlerRestore restore(engine);
    engine.OnProgress = [&queue](void*, int32_t index, int32_t frame, int32_t fps, int32_t current,
                                 float quality, float bitRate, int64_t size, int32_t total) {
      BatchEvent e;
      e.progress = true;
      e.values = {index, frame, fps, current, quality, bitRate, size, total};
      queue.Push(std::move(e));
    };
    engine.OnTerminate = [&queue](void*, int32_t index, bool finished, bool exception,
                                  const std::string& message) {
      BatchEvent e;
      e.index = index;
      e.finished = finished;
      e.exception = exception;
      e.message = message;
      queue.Push(std::move(e));
    };

    engine.Start(parallelCount);
    bool stopped = false;
    auto stopWanted = [&] { return !stopped && handlers.StopRequested && *handlers.StopRequested; };
    for (bool ended = false; !ended;) {
      WaitServing([&] { return queue.HasEvents() || stopWanted(); });
      if (stopWanted()) {
        stopped = true;
        engine.Stop(false);
      }
      for (BatchEvent& e : queue.TakeAll()) {
        if (e.progress) {
          std::optional<std::string> status = list.ApplyProgress(e.values);
          const int row = list.FindJob(e.values.Index);
          if (row >= 0 && handlers.RowChanged) handlers.RowChanged(size_t(row));
          if (status && handlers.Status) handlers.Status(*status);
          continue;
        }
        int row = -1;
        if (e.index < 0) {
          ended = true;
        } else {
          row = list.ApplyTerminate(e.index, e.finished);
          if (row >= 0 && handlers.RowChanged) handlers.RowChanged(size_t(row));
        }
        if (e.exception && handlers.Failed) handlers.Failed(row, e.message);
      }
    }
    // Every terminate event is in: nothing raises events any more while the handlers change.
  }
  engine.ClearJobs();

  for (const TTaskRow& row : list.Rows())
    if (row.State != kStateFinished) return false;
  return true;
}

}  // namespace qv
