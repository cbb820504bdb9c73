// The engine component: a list of conversion jobs run one after another or side by side on worker
// threads, with progress, terminate, preview and hook events.
//
// Threads: every component operation is called on the host's main thread. A running job converts
// on its worker thread (or, with Start(0), on the caller's thread). OnProgress and OnDraining run
// on the job's thread inside the component's critical section; OnTerminate runs on the component's delivery
// thread in parallel mode and on the ending thread in sequential mode, also inside the critical
// section, so the two never overlap. OnPreviewBitmap runs on the main thread; the hook events run
// on the job's thread without the critical section. Whenever the main thread waits for one of
// these threads it keeps serving main-thread deliveries (WaitServing). With Start(0) the main
// thread is busy inside the job (MainThreadBusyScope): nobody waits for it meanwhile, and it serves
// queued log lines at the job's progress reports and after each job.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/job.h"
#include "media/prober.h"
#include "media/rgbbitmap.h"

namespace qv {

// Host events beyond TProgressEvent and TTerminateEvent. Sender is the component.
using TPreviewBitmapEvent = std::function<void(void* Sender, int32_t AIndex, const TBitmap& ABitmap,
                                               int32_t AFrameNumber, int64_t APTS)>;
using TBeforeHookEvent =
    std::function<void(void* Sender, int32_t AIndex, int64_t APTS, THookAction& AHookAction)>;
using TCustomHookEvent =
    std::function<void(void* Sender, int32_t AIndex, TBitmap& ABitmap, int32_t AFrameNumber,
                       int64_t APTS, bool& AUpdate, bool& AStopHook)>;

// Worker thread priorities, lowest to highest (see platform/threadpriority.h).
enum TThreadPriority : int32_t {
  tpIdle = 0,
  tpLowest = 1,
  tpLower = 2,
  tpNormal = 3,
  tpHigher = 4,
  tpHighest = 5,
  tpTimeCritical = 6
};

// One job of the component: a TCustomFFmpeg with its own prober and its run.
//
// Threads: built and set up on the main thread; Run starts the worker (or converts on the
// caller's thread); Finish runs on whatever thread ends the job. Control holds the flags other
// threads read. worker_ and terminator_ are only touched by the main thread (and by StartNext
// under the component's critical section, before the job runs).
class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  // Stops the job (waiting for its worker) and frees its files.
  ~TFFmpeg() override;

  // The prober attached to the job's opened input (it never closes the context).
  TAVProbe& Prober() { return prober_; }
  // The copies of the records the job was set up with.
  const TInputOptions& InputOptions() const { return inputOptions_; }
  const TOutputOptions& OutputOptions() const { return outputOptions_; }
  TInputOptions& MutableInputOptions() { return inputOptions_; }
  TOutputOptions& MutableOutputOptions() { return outputOptions_; }

  // Starts the run. Does nothing for a job that runs or has terminated. A job without output or
  // input fails at once (terminate event with the reason). Threaded: starts a worker thread with
  // the priority (TThreadPriority) and returns true; not threaded: converts on the caller's
  // thread and returns false when the job has ended.
  bool Run(bool threaded, int32_t priority);
  // The run itself: set-up, loop, cleanup and Finish. Failures become the terminate message.
  void Convert();
  // Marks the job terminated and raises its terminate callback.
  void Finish();
  // Asks a running job to stop (the loop ends cleanly, trailer included) and opens its pause
  // gate. With wait, returns when its worker has ended (serving deliveries on the main thread).
  void RequestStop(bool wait);
  // Running: RequestStop. Never run and not terminated: Finish on an auxiliary thread, so the job
  // still delivers its terminate event (finished false, exception false, empty message).
  void Cancel(bool wait);

  // For a job made by AddJob: opens the input and the output when the job runs, on its own
  // thread. Throws with the reason; the run then ends with it as its message.
  std::function<void(TFFmpeg&)> DeferredSetUp;

  // Unique among every job of the process: a job made later at the same address has another.
  uint64_t Serial() const { return serial_; }

  // True from Run until Finish has run on the worker.
  bool ThreadActive() const { return threadActive_.load(); }
  // Closes the prober and frees the job's files.
  void CleanupJob();

 private:
  // Ends a run that cannot start: log, exception flag, message, Finish.
  void runFailed(const std::string& text);
  // For a job that did not finish: removes the outputs it wrote nothing into and, with say, tells
  // in the terminate message which outputs went and which were kept.
  void noteOutputs(bool say);

  const uint64_t serial_;
  TAVProbe prober_;
  TInputOptions inputOptions_;
  TOutputOptions outputOptions_;
  std::thread worker_;      // main thread (see above)
  std::thread terminator_;  // Cancel of a job that never ran; main thread
  std::atomic<bool> threadActive_{false};
  std::atomic<bool> terminatorDone_{true};
};

// The job list: a vector of owned jobs behind its own lock, with a cached count. Every access
// holds the lock only for its own duration.
class TFFmpegList {
 public:
  int32_t Count() const { return count_.load(); }
  // The job at index; throws std::out_of_range "List index out of bounds (%d)" otherwise.
  TFFmpeg* Get(int32_t index) const;
  int32_t Add(std::unique_ptr<TFFmpeg> job);
  // Removes the job from the list and hands it back (the caller frees it outside the lock).
  std::unique_ptr<TFFmpeg> Extract(int32_t index);
  std::vector<std::unique_ptr<TFFmpeg>> ExtractAll();
  // Sets each job's index to its position.
  void Renumber();
  // A snapshot of the jobs (valid while no job is removed).
  std::vector<TFFmpeg*> Snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards items_
  std::vector<std::unique_ptr<TFFmpeg>> items_;
  std::atomic<int32_t> count_{0};
};

class TCustomFFmpegEngine {
 public:
  TCustomFFmpegEngine();
  // Every job is stopped and freed. Terminate events raised before are still delivered; those of
  // the jobs stopped by the destruction itself are not.
  virtual ~TCustomFFmpegEngine();
  TCustomFFmpegEngine(const TCustomFFmpegEngine&) = delete;
  TCustomFFmpegEngine& operator=(const TCustomFFmpegEngine&) = delete;

  // ---- libraries ----
  // Binds the engine's library set from path ("" = the system search); false with LastError.
  bool LoadLibraries(const std::string& path);
  bool LibrariesLoaded() const;

  // ---- jobs ----
  // Creates a job for the file and opens it; the job's index, or -1 with LastError.
  int32_t AddInput(const std::string& fileName, const TInputOptions* options = nullptr);
  // AddInput for a file a prober has just opened and analysed: `probed` is its context (the
  // call owns it in every case) and `probedFormat` the demuxer name it was opened with ("" when
  // detected). The job takes the context over instead of opening and analysing the file again,
  // unless the input options ask for another open; the result is AddInput's either way.
  int32_t AddProbedInput(const std::string& fileName, const TInputOptions* options,
                         AVFormatContext* probed, const std::string& probedFormat);
  // Creates a job that opens its input and creates its output only when it runs, on its own
  // thread: until then it holds no file and no library context. A failure to open either ends
  // the run with the reason as its terminate message (exception set). The job's index.
  int32_t AddJob(const std::string& inputFile, const TInputOptions& input,
                 const std::string& outputFile, const TOutputOptions& output);
  // The reason SetOutput would refuse these settings before it opens anything (the record's
  // values and option lines that do not parse); empty when they are taken. Opens nothing.
  std::string CheckOutputOptions(const TOutputOptions& options);
  // Starts job index on its own worker thread now, whatever Start began (paused when the
  // component is paused); its terminate event comes through the delivery thread. False when the
  // job runs or has run. Throws std::out_of_range for an invalid index.
  bool StartJob(int32_t index);
  // Sets the output of job index; false with LastError (the job stays in the list). An invalid
  // index throws std::out_of_range.
  bool SetOutput(int32_t index, const std::string& fileName,
                 const TOutputOptions* options = nullptr);
  // parallelCount <= 0: converts every job in order on this thread and returns at the end;
  // n > 0: starts up to n worker threads and returns; each ending job starts the next one.
  void Start(int32_t parallelCount);
  // Pause closes the gate of every running job; a job that starts while the component is paused
  // (the next of a parallel run, when a running one ends) starts with its gate closed. Resume
  // opens every gate.
  void Pause();
  void Resume();
  bool Paused() const { return paused_.load(); }
  // No further job starts; every job is cancelled in list order (see TFFmpeg::Cancel).
  void Stop(bool wait);
  // Frees job index (stopping it first) and renumbers the later jobs. RemoveJob and ClearJobs
  // must not run inside an OnTerminate handler called directly (sequential mode): the ending job
  // is still on the stack there; hand the work to the main loop instead.
  void RemoveJob(int32_t index);
  void ClearJobs();
  int32_t JobCount() const { return jobs_.Count(); }
  // The first open input of job index, or null.
  AVFormatContext* JobInputContext(int32_t index) const;
  // The job itself (for the host's own queries); throws std::out_of_range.
  TFFmpeg& Job(int32_t index) const { return *jobs_.Get(index); }

  const std::string& LastError() const { return lastError_; }
  TAVProbe& Prober() { return prober_; }

  // ---- properties ----
  const std::string& About() const { return about_; }
  void SetAbout(const std::string& text) { about_ = text; }
  static std::string Version() { return "2.5"; }
  int32_t ProgressInterval() const { return progressInterval_; }
  void SetProgressInterval(int32_t ms);  // stores at least 100
  int32_t ThreadPriority() const { return threadPriority_; }
  void SetThreadPriority(int32_t priority);  // TThreadPriority; clamped to its range
  // Threads of each job's decoders and encoders for the jobs that start from now on, unless a
  // job's own options ask for a number ("threads"); 0 (the default) lets the libraries choose.
  int32_t CodecThreads() const { return codecThreads_; }
  void SetCodecThreads(int32_t threads) { codecThreads_ = std::max(threads, int32_t(0)); }
  // Threads of each job's encoders for the jobs that start from now on, unless a job's own
  // options ask for a number; 0 (the default) takes CodecThreads.
  int32_t EncoderThreads() const { return encoderThreads_; }
  void SetEncoderThreads(int32_t threads) { encoderThreads_ = std::max(threads, int32_t(0)); }
  bool Preview() const { return preview_; }
  void SetPreview(bool on);
  bool PreviewBitmap() const { return previewBitmap_; }
  void SetPreviewBitmap(bool on);

  // ---- events (set on the main thread while no job runs) ----
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
  // On the job's thread inside the critical section, as OnProgress (see TDrainingEvent).
  TDrainingEvent OnDraining;
  TPreviewBitmapEvent OnPreviewBitmap;
  TBeforeHookEvent OnBeforeHook;
  TCustomHookEvent OnCustomHook;

  // The values of the last preview bitmap event (main thread).
  int32_t PreviewIndex() const { return previewIndex_; }
  int32_t PreviewFrameNumber() const { return previewFrameNumber_; }
  int64_t PreviewPTS() const { return previewPts_; }

 protected:
  // The dispatchers, called by the jobs through events_.
  void DispatchBeforeHook(TCustomFFmpeg& job, int64_t pts, THookAction& action);
  void DispatchCustomHook(TCustomFFmpeg& job, TBitmap& bitmap, int32_t frameNumber, int64_t pts,
                          bool& update, bool& stopHook);
  void DispatchPreviewBitmap(TCustomFFmpeg& job, const TBitmap& bitmap, int32_t frameNumber,
                             int64_t pts);
  void DispatchProgress(TCustomFFmpeg& job, const TProgressValues& values);
  void DispatchTerminate(TCustomFFmpeg& job);
  void DispatchDraining(TCustomFFmpeg& job);

 private:
  struct Delivery {
    const TFFmpeg* job;  // null: the end of the batch; the index is looked up when delivered
    uint64_t serial;     // the job's, so that another job at the same address is not taken
    int32_t index;
    bool finished;
    bool exception;
    std::string message;
  };
  // A new job with the component's event sinks and preview flags.
  std::unique_ptr<TFFmpeg> newJob();
  // The job's input and output set-up (main thread, or the job's own for AddJob). Throw with
  // the reason.
  void initInput(TFFmpeg& job, const std::string& fileName, const TInputOptions* options,
                 AVFormatContext* probed, const std::string& probedFormat);
  void initOutput(TFFmpeg& job, const std::string& fileName, const TOutputOptions* options);
  // Enters the critical section; on the main thread it keeps serving deliveries while it waits.
  std::unique_lock<std::recursive_mutex> enter();
  // Inside the critical section: takes the next job that can run. In parallel mode it starts the
  // job's worker and returns null; in sequential mode it returns the job for the caller to run.
  TFFmpeg* startNext();
  void deliver(Delivery d);  // inside the critical section
  void deliveryLoop();
  // Serves deliveries on the main thread while waiting for the preview flags lock.
  std::unique_lock<std::mutex> lockFlags();
  void setFlags();
  uint8_t flags() const;

  // What the jobs call. A member of its own rather than a base: the workers may still call it
  // while the component's destructor runs, and a member keeps its type until the jobs are gone.
  class JobEvents final : public TJobEvents {
   public:
    explicit JobEvents(TCustomFFmpegEngine& engine) : engine_(engine) {}
    void DispatchBeforeHook(TCustomFFmpeg& job, int64_t pts, THookAction& action) override {
      engine_.DispatchBeforeHook(job, pts, action);
    }
    void DispatchCustomHook(TCustomFFmpeg& job, TBitmap& bitmap, int32_t frameNumber, int64_t pts,
                            bool& update, bool& stopHook) override {
      engine_.DispatchCustomHook(job, bitmap, frameNumber, pts, update, stopHook);
    }
    void DispatchPreviewBitmap(TCustomFFmpeg& job, const TBitmap& bitmap, int32_t frameNumber,
                               int64_t pts) override {
      engine_.DispatchPreviewBitmap(job, bitmap, frameNumber, pts);
    }
    void DispatchProgress(TCustomFFmpeg& job, const TProgressValues& values) override {
      engine_.DispatchProgress(job, values);
    }
    void DispatchTerminate(TCustomFFmpeg& job) override { engine_.DispatchTerminate(job); }
    void DispatchDraining(TCustomFFmpeg& job) override { engine_.DispatchDraining(job); }

   private:
    TCustomFFmpegEngine& engine_;
  };

  // Fixed after construction.
  JobEvents events_{*this};
  TFFmpegList jobs_;
  TAVProbe prober_;  // main thread

  // Main thread.
  std::string lastError_;
  std::string about_;
  int32_t progressInterval_ = 500;
  int32_t threadPriority_ = tpNormal;
  int32_t codecThreads_ = 0;
  int32_t encoderThreads_ = 0;
  bool preview_ = false;
  bool previewBitmap_ = false;
  int32_t previewIndex_ = -1;
  int32_t previewFrameNumber_ = 0;
  int64_t previewPts_ = 0;

  // The component's critical section: guards the run counters below and serialises the progress
  // and terminate handlers. Lock order: critical section, then the list's lock; the preview flags
  // lock is never held together with the critical section by the component.
  mutable std::recursive_mutex section_;
  int32_t nextIndex_ = 0;
  int32_t toStart_ = 0;
  int32_t terminatedCount_ = 0;
  bool parallel_ = false;
  std::atomic<bool> paused_{false};  // set by the main thread, read by startNext

  // Engine-wide lock of the jobs' preview flags and previewers.
  std::mutex flagsLock_;

  // Terminate delivery in parallel mode: one thread, events in the order they were raised.
  std::mutex deliveryMutex_;  // guards deliveryQueue_ and deliveryStop_
  std::condition_variable deliveryCv_;
  std::deque<Delivery> deliveryQueue_;
  bool deliveryStop_ = false;
  std::atomic<bool> destroying_{false};  // events raised while the component is freed are dropped
  std::atomic<bool> deliveryEnded_{false};
  std::thread deliveryThread_;  // started with the component, joined by its destructor
};

// The component as the host uses it (published properties with their defaults).
class TFFmpegEngine : public TCustomFFmpegEngine {
 public:
  TFFmpegEngine() = default;
};

}  // namespace qv
