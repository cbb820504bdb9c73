// What connects a running job with the engine component: the component's dispatchers, the run
// state, the pause gate and the hook and preview bookkeeping.
//
// Threads: the component sets the callbacks, Index and the intervals on the main thread while the
// job is not running. During a run the job's worker thread reads them; the run-state flags and
// the preview flags are atomics because the main thread sets and reads them at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace qv {

class TCustomFFmpeg;
class TBitmap;
class TPreviewer;

// The engine-wide lock of the preview flags: the component takes it to change the flags of its
// jobs, the loop takes it around the preview step of a picture. Jobs outside a component share
// the process's default lock.
std::mutex& DefaultPreviewFlagsLock();

// The values of one progress report, in the order of TProgressEvent.
struct TProgressValues {
  int32_t FrameNumber = -1;
  int32_t FPS = -1;
  int32_t CurrentDuration = 0;  // ms
  float Quality = -1.0f;
  float BitRate = 0.0f;  // kbit/s
  int64_t CurrentSize = 0;
  int32_t TotalOutputDuration = -1;  // ms
};

// The component's five dispatchers, called by the job. A job keeps one pointer per callback;
// null means the callback is not connected.
class TJobEvents {
 public:
  virtual ~TJobEvents() = default;
  // On the job's thread.
  virtual void DispatchBeforeHook(TCustomFFmpeg& job, int64_t pts, THookAction& action) = 0;
  // On the job's thread. The handler may change the bitmap (update) and end hooking (stopHook).
  virtual void DispatchCustomHook(TCustomFFmpeg& job, TBitmap& bitmap, int32_t frameNumber,
                                  int64_t pts, bool& update, bool& stopHook) = 0;
  // Runs the host's handler on the main thread; the job waits for it.
  virtual void DispatchPreviewBitmap(TCustomFFmpeg& job, const TBitmap& bitmap, int32_t frameNumber,
                                     int64_t pts) = 0;
  // On the job's thread, inside the component's critical section. An exception ends the run.
  virtual void DispatchProgress(TCustomFFmpeg& job, const TProgressValues& values) = 0;
  // On whatever thread ends the job.
  virtual void DispatchTerminate(TCustomFFmpeg& job) = 0;
  // On the job's thread, inside the component's critical section, once a run has read its
  // inputs to the end (Control.Draining is set by then), before its terminate event.
  virtual void DispatchDraining(TCustomFFmpeg& job) { (void)job; }
};

// Pause and resume of a job: the job's thread passes the gate at every packet and every frame;
// while the gate is closed it waits there, holding no lock, and continues unchanged when the
// gate opens again or a stop is requested.
class TPauseGate {
 public:
  void Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    cv_.notify_all();
  }
  bool Paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }
  // True while the job's thread is waiting at the gate.
  bool Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  // Called by the job's thread.
  void Pass(const std::atomic<bool>& stopRequested) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!paused_) return;
    waiting_ = true;
    cv_.wait(lock, [&] { return !paused_ || stopRequested.load(); });
    waiting_ = false;
  }
  // Wakes a waiting job after its stop request was set.
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;  // guards paused_ and waiting_
  std::condition_variable cv_;
  bool paused_ = false;
  bool waiting_ = false;
};

// Preview flag bits of a job.
constexpr uint8_t kFlagPreview = 1;
constexpr uint8_t kFlagPreviewBitmap = 2;

struct TJobControl {
  TJobControl();
  ~TJobControl();  // frees the previewer (its type is only known where it is freed)
  TJobControl(const TJobControl&) = delete;
  TJobControl& operator=(const TJobControl&) = delete;

  // Callbacks of the component (null: not connected).
  TJobEvents* BeforeHook = nullptr;
  TJobEvents* CustomHook = nullptr;
  TJobEvents* PreviewBitmap = nullptr;
  TJobEvents* Progress = nullptr;
  TJobEvents* Terminate = nullptr;

  std::atomic<int32_t> Index{-1};       // position in the job list
  int64_t ProgressIntervalUs = 500000;  // set by the component before each run
  // Threads of the run's decoders and encoders when the options ask for none ("threads"); 0 lets
  // the libraries choose. Set by the component before each run.
  std::atomic<int32_t> CodecThreads{0};
  // Threads of the run's encoders when the options ask for none; 0 takes CodecThreads. Set by
  // the component before each run.
  std::atomic<int32_t> EncoderThreads{0};
  static constexpr int64_t kPreviewIntervalUs = 100000;

  // Run state.
  std::atomic<bool> Running{false};
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> Finished{false};
  // Set by the job's thread when the run has read its inputs to the end and only drains its
  // decoders and encoders, writes the trailers and closes its files from then on (never for a
  // stopped run); Terminate's DispatchDraining follows.
  std::atomic<bool> Draining{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Exception{false};
  // The run finished, but most of its packets could not be decoded; TerminateMessage says how
  // many ("finished with errors: ...").
  std::atomic<bool> FinishedWithErrors{false};
  std::string TerminateMessage;  // written by the job's thread before Terminate is dispatched

  TPauseGate Gate;

  // Preview flags (kFlagPreview, kFlagPreviewBitmap); the component changes them at any time,
  // under *FlagsLock. The previewer of the job (the preview window without PreviewBitmap) is
  // created by the loop on first use and dropped when the preview bit clears; *FlagsLock guards
  // the pointer. The loop shows a picture through its own reference, outside the lock, because
  // showing waits for the main thread, which may itself be waiting for the lock.
  std::atomic<uint8_t> Flags{0};
  std::mutex* FlagsLock = &DefaultPreviewFlagsLock();  // fixed while the job runs
  std::shared_ptr<TPreviewer> Previewer;

  // Frame hooks: the action of the current picture and the ranges (microseconds of input time,
  // sorted by end) used when neither hook callback is connected.
  THookAction HookAction = haContinue;
  std::vector<std::pair<int64_t, int64_t>> HookRanges;
  size_t CurrentRange = 0;
  int32_t HookFrameCounter = 0;
};

}  // namespace qv
