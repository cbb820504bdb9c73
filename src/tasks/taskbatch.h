// Running the task list as one batch through the engine component: the batch runner that the
// window and `quorvia-cli convert` share.
//
// A row is a prepared recipe; its engine job is made when the runner starts the row and freed
// when it ends, so open files and memory are bounded by the running jobs, never by the rows.
// Starting every row at once gains nothing beyond the number of cores and runs out of memory with
// many large files, so the runner starts at most as many jobs at once as the cores and the
// available memory allow (PlanBatch), gives each job's codecs a share of the cores (its encoders
// more, so that a core a neighbour leaves idle is taken up), and starts the next row as soon as a
// job has read its inputs to the end (it drains: flushes its encoders, writes its trailer, and its
// output is flushed to the disk and renamed while the next job opens its files). Every row's
// progress and end, and the end of the batch, reach the host on its main thread.
//
// Output files: a job writes to a hidden temporary file beside its output (TPartFile, locked
// while the job runs), which is renamed to the output name only when the job has finished: the
// file is flushed to the disk first, the row saved as finishing (RowFinishing), then renamed, and
// the folder flushed after the rename. A job whose source changed while it ran (its size or
// modification time against the recipe's) fails instead. A stopped or failed job's temporary
// file is removed. A file that appeared under a row's output name before its job starts, or
// before the rename, is never replaced (unless the host asked for replacing): the next free name
// is taken instead. A missing output folder is created when the job starts.
//
// Threads: every operation of TTaskBatch is called on the main thread. The engine's events arrive
// on its threads: progress and a job's draining on the job's own thread, a job's end on the
// engine's delivery thread, all inside the engine's critical section. There
// the runner only records them in its event queue (under its mutex) and posts a serving call; it
// applies them to the list, its running jobs and the plan on the main thread only: at the main
// thread's next serving point (a call posted through the process's Dispatcher, which the window
// serves from its event loop) or inside Wait. The handlers run there too, never inside an
// operation of the runner that changes the engine's jobs. Everything else of the runner (the
// plan, the queued rows, the running jobs, the files) belongs to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "tasks/tasklist.h"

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
  int32_t Parallel = 1;        // jobs converting at once
  int32_t CodecThreads = 0;    // threads of each job's decoders; 0: the libraries choose
  int32_t EncoderThreads = 0;  // threads of each job's encoders; 0: the libraries choose
  int32_t MostJobs = 1;        // jobs at once, those draining their encoders included
};
// jobPixels: the largest picture of every job of the batch. Parallel is the smallest of the
// cores, the number of jobs and what three quarters of the available memory hold of the largest
// job (at least 1). With several jobs at once each job's decoders get its share of the cores,
// cores / Parallel threads (at least 1), and its encoders twice that (at most the cores): while
// every job converts the kernel shares the cores out, and when a neighbour leaves its core idle
// (opening its files, finishing, the last job of the batch alone) the encoders of the others
// take it up. A job alone is left to the libraries' own choice.
// A job that has read its inputs to the end (draining: flushing its encoders, writing its
// trailer, its output flushed to the disk and renamed) no longer counts among the Parallel, so
// the next job starts beside it; MostJobs bounds the jobs at once, draining ones included:
// Parallel and one draining job, as far as the memory holds them (a draining job still holds
// its memory until it has closed its codecs, and the next one takes its own at once).
TBatchPlan PlanBatch(const TMachineResources& machine, const std::vector<int64_t>& jobPixels);

// The largest picture of every row of `list` that a batch would convert (not finished), from
// the rows' recipes, as PlanBatch takes them.
std::vector<int64_t> PendingJobPixels(const TTaskList& list);

// ---- the runner -------------------------------------------------------------------------------

// How a batch ended.
struct TBatchEnd {
  bool AllFinished = false;  // every row of the list shows "100%"
  bool Stopped = false;      // Stop was called (or Wait's stop flag was set) before the end
  bool SomeWithErrors = false;  // a row finished with errors (its Failure says how many)
};

// What the batch tells its host, always on the main thread.
struct TBatchHandlers {
  // A row's state or remaining time changed (progress, or its job finished).
  std::function<void(size_t row)> RowChanged;
  // The status bar text: a progress report of the selected row's job, or of the first row's
  // when none is selected.
  std::function<void(const std::string& text)> Status;
  // Every progress report applied to a row, with its values.
  std::function<void(size_t row, const TTaskProgress& values)> Progress;
  // A row failed: its job ended with an error (AException of the engine, with its message), or
  // unfinished without one while the batch was not stopped, or the row could not be started
  // (its source or profile no longer prepares, its output folder cannot be made). The row
  // shows "失败" with the message as its Failure by then.
  std::function<void(int row, const std::string& message)> Failed;
  // A running row was stopped (Stop, or its removal): its temporary output is gone and it shows
  // "等待" again with its output name unchanged.
  std::function<void(size_t row)> RowStopped;
  // A row's job has been made and is starting: the row's recipe names its temporary output
  // (PartFile) until it ends. Hosts that keep the list on disk save it now.
  std::function<void(size_t row)> RowStarted;
  // A row's job has finished and its whole temporary output (flushed to the disk) is about to
  // get the final name, which the row's task holds by now (Recipe.Finishing is set). Hosts that
  // keep the list on disk save it now: a kill between the rename and the next save then finds
  // the row finishing, never waiting.
  std::function<void(size_t row)> RowFinishing;
  // A row that is not prepared (restored from disk, failed before) or whose source changed
  // since: prepare it again (PrepareRowAgain with the profile of its recipe's key). False with
  // the reason: the row fails with it. Unset: such a row fails.
  std::function<bool(TTaskRow& row, std::string& why)> PrepareRow;
  // The batch has ended: every started job has ended and was freed (JobCount() is 0), and the
  // runner is idle again. Comes exactly once per Start that returned true, also after Stop.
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
  // An upper bound of the jobs at once, draining ones included (0: none).
  void SetMaxParallel(int32_t jobs);
  // Outputs replace a file under their name (atomically, by renaming the temporary output over
  // it) instead of taking the next free name. Off by default.
  void SetReplaceOutputs(bool replace);

  // Converts every row that is not finished, in list order: failed rows are prepared again
  // first. At most PlanBatch's number of jobs convert at once (the engine's CodecThreads and
  // EncoderThreads are set to the plan's for the batch); the next row starts as soon as a job
  // drains, and rows still start in list order. Returns false and does nothing when a batch is running or no row
  // is left to convert. While the batch runs the runner owns the engine's OnProgress,
  // OnTerminate and OnDraining; the host's are put back at the end.
  bool Start();
  // Holds every running job at its next packet or picture, and jobs that start meanwhile too.
  void Pause();
  void Resume();
  // No further row starts; running jobs end at their next packet, their temporary outputs are
  // removed and their rows wait again. With wait, returns when every job has ended and Ended has
  // been delivered; without, Ended follows at a later serving point. Does nothing when no batch
  // runs.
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

  // Removing a row, also while a batch runs: a running row's job is stopped and freed first (its
  // temporary output removed), a waiting row is no longer started; events already on their way
  // are applied to the rows they were raised for.
  void RemoveTask(size_t row);
  // Applies what the engine has reported so far (the runner does it at its serving points).
  void Serve();
  // Rows running now, draining ones included.
  size_t RunningCount() const;
  // Rows added while a batch runs join it: each row of `rowIds` (by Id) that waits is started
  // after the rows already queued, and the plan may run more jobs at once for them (never beyond
  // the machine's or SetMaxParallel's bound). Returns how many joined; 0 when no batch runs or it
  // is being stopped (the rows then wait for the next Start).
  size_t AddRows(const std::vector<uint64_t>& rowIds);
  // Every task and every job (a running batch is stopped; its Ended follows).
  void ClearTasks();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the engine's handlers and posted calls
};

// A failure message of a job whose temporary output `part` the runner removed: the engine's
// note that what was written is kept there becomes one that says it was removed.
std::string PartRemovedMessage(const std::string& message, const std::string& part);

// A whole batch in one call, for hosts without an event loop of their own: a TTaskBatch with at
// most maxParallel jobs at once (fewer when the plan says so), Start, then Wait with the handlers'
// StopRequested. Returns true when every row finished.
bool RunBatch(TCustomFFmpegEngine& engine, TTaskList& list, int32_t maxParallel,
              const TBatchHandlers& handlers = {});

}  // namespace qv
