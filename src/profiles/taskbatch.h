// Running the task list as one batch through the engine component: the batch runner that the
// window and `quorvia-cli convert` share.
//
// Starting every row at once (what the window's start command asks of the engine) gains nothing
// beyond the number of cores and runs out of memory with many large files, so the runner starts at
// most as many jobs at once as the cores and the available memory allow (PlanBatch), gives each
// job's codecs a share of the cores, and starts the next job whenever one ends (the component's
// Start with that number). Every row's progress and end, and the end of the batch, reach the
// host as before, on its main thread.
//
// Threads: every operation of TTaskBatch is called on the main thread. The engine's events arrive
// on its threads; the runner records them there and applies them to the list on the main thread:
// at the main thread's next serving point (a call posted through the process's Dispatcher, which
// the window serves from its event loop) or inside Wait. The handlers run there too, never inside
// an operation of the runner that changes the engine's jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "profiles/tasklist.h"

namespace qv {

// ---- planning ---------------------------------------------------------------------------------

// What the machine offers a batch.
struct TMachineResources {
  int32_t Cores = 1;             // cores this process may run on
  int64_t AvailableMemory = -1;  // bytes the system can give without swapping; -1 unknown
};
// The cores of the process's CPU affinity and MemAvailable of /proc/meminfo.
TMachineResources CurrentMachineResources();

// Peak memory of one running job whose largest picture (source or output) has `pixels` pixels
// (0 for sound only), codecs and buffers included, measured on H.264 jobs: about 32 MiB plus
// 240 bytes per pixel (a 1280x720 job about 250 MB, 1920x1080 about 530 MB).
int64_t EstimatedJobMemory(int64_t pixels);

struct TBatchPlan {
  int32_t Parallel = 1;      // jobs running at once
  int32_t CodecThreads = 0;  // threads of each job's codecs; 0: the libraries choose
};
// jobPixels: the largest picture of every job of the batch. Parallel is the smallest of the
// cores, the number of jobs and what three quarters of the available memory hold of the largest
// job (at least 1). With several jobs at once each job's codecs get cores / Parallel threads
// (at least 1), so the batch uses every core without over-subscribing them; a job alone is left
// to the libraries' own choice.
TBatchPlan PlanBatch(const TMachineResources& machine, const std::vector<int64_t>& jobPixels);

// The largest picture of every job of `engine` that has not run yet (the first input's video
// and the output size of the job's task in `list`), as PlanBatch takes them.
std::vector<int64_t> PendingJobPixels(TCustomFFmpegEngine& engine, const TTaskList& list);

// ---- the runner -------------------------------------------------------------------------------

// How a batch ended.
struct TBatchEnd {
  bool AllFinished = false;  // every row of the list shows "100%"
  bool Stopped = false;      // Stop was called (or Wait's stop flag was set) before the end
};

// What the batch tells its host, always on the main thread.
struct TBatchHandlers {
  // A row's state or remaining time changed (progress, or its job finished).
  std::function<void(size_t row)> RowChanged;
  // The status bar text: a progress report of the selected row's job, or of the first row's
  // when none is selected.
  std::function<void(const std::string& text)> Status;
  // A job ended with an error (AException of the engine, with its message), or unfinished
  // without one while the batch was not stopped; row is -1 when no row has that job any more.
  std::function<void(int row, const std::string& message)> Failed;
  // After a stop, a job ended without finishing and without an error: it was stopped, or never
  // started. Its row keeps its last state; the host may show it as stopped.
  std::function<void(size_t row)> RowStopped;
  // The batch has ended (the engine's end-of-batch event, index -1). By then the engine's jobs
  // are cleared (as after every batch: JobCount() is 0), output files of tasks that never got a
  // byte are deleted, and the runner is idle again. Comes exactly once per Start that returned
  // true, also after Stop.
  std::function<void(const TBatchEnd& end)> Ended;
  // For RunBatch: when set and it becomes true, the batch is stopped (see TTaskBatch::Wait).
  const std::atomic<bool>* StopRequested = nullptr;
};

// One batch at a time over the engine and its task list. Typical window use:
//   Start:  batch.Start()                       (Act_Start with tag 0)
//   Pause:  batch.Pause()                       (Act_Pause)
//   Resume: batch.Resume()                      (Act_Start with tag 1)
//   Stop:   batch.Stop(true), then the rebuild  (Act_Stop; Ended has come when Stop returns)
//   Clear:  batch.ClearTasks()                  (Act_Clear, also while a batch is paused)
//   Remove: batch.RemoveTask(row)               (Act_Remove)
//   Ended:  the end-of-batch handling of the window.
// quorvia-cli convert: Start(), then Wait(&signalFlag).
class TTaskBatch {
 public:
  // engine and list must outlive the runner. The handlers are fixed for its lifetime.
  TTaskBatch(TCustomFFmpegEngine& engine, TTaskList& list, TBatchHandlers handlers = {});
  // A running batch is stopped and waited for (its Ended is not delivered any more).
  ~TTaskBatch();
  TTaskBatch(const TTaskBatch&) = delete;
  TTaskBatch& operator=(const TTaskBatch&) = delete;

  // The machine the plan is made for; CurrentMachineResources() unless set (tests, benchmarks).
  void SetMachine(const TMachineResources& machine);
  // An upper bound of the plan's Parallel (0: none).
  void SetMaxParallel(int32_t jobs);

  // Starts every job of the engine that has not run, per PlanBatch over the jobs' picture sizes
  // (the engine's CodecThreads is set to the plan's for the batch). Returns false and does
  // nothing when a batch is running, the list is empty or the engine has no job. While the batch
  // runs the runner owns the engine's OnProgress and OnTerminate; the host's are put back at the
  // end.
  bool Start();
  // Holds every running job at its next packet or picture, and jobs that start meanwhile too.
  void Pause();
  void Resume();
  // No further job starts; running jobs end at their next packet with whole, shorter outputs.
  // With wait, returns when every job has ended and Ended has been delivered; without, Ended
  // follows at a later serving point. Does nothing when no batch runs.
  void Stop(bool wait);

  bool Running() const;
  bool Paused() const;
  // The plan of the running (or last) batch.
  const TBatchPlan& Plan() const;

  // Main thread, for hosts without an event loop of their own: serves deliveries until the
  // batch has ended and returns how. When stopFlag is set and becomes true (a signal handler may
  // set it), the batch is stopped as by Stop(false) and Wait goes on until the end. Without a
  // running batch it returns the last end at once.
  TBatchEnd Wait(const std::atomic<bool>* stopFlag = nullptr);

  // Removing tasks, also while a batch runs: the task's job is stopped and removed, the later
  // jobs and rows move up by one (RemoveTask of tasklist.h), and events already on their way are
  // applied to the rows they were raised for.
  void RemoveTask(size_t row);
  // Every task and every job (a running batch is stopped; its Ended follows).
  void ClearTasks();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the engine's handlers and posted calls
};

// A whole batch in one call, for hosts without an event loop of their own: a TTaskBatch with at
// most maxParallel jobs at once (fewer when the plan says so), Start, then Wait with the handlers'
// StopRequested. Returns true when every row finished.
bool RunBatch(TCustomFFmpegEngine& engine, TTaskList& list, int32_t maxParallel,
              const TBatchHandlers& handlers = {});

}  // namespace qv
