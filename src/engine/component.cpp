#include "engine/component.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "media/dispatcher.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/previewer.h"
#include "media/util.h"
#include "platform/threadpriority.h"

namespace qv {

std::mutex& DefaultPreviewFlagsLock() {
  static std::mutex lock;
  return lock;
}

TJobControl::TJobControl() = default;
TJobControl::~TJobControl() = default;

namespace {

// Waits for a plain or recursive lock. The main thread keeps serving deliveries meanwhile: the
// holder may be a worker that waits for the main thread (a log line, a preview picture).
template <class Mutex>
std::unique_lock<Mutex> lockServing(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::defer_lock);
  Dispatcher* d = MainDispatcher();
  if (d && d->isMainThread()) {
    if (!lock.try_lock()) WaitServing([&] { return lock.try_lock(); });
  } else {
    lock.lock();
  }
  return lock;
}

// Joins a thread whose body has ended or is about to (done() true), serving deliveries.
void joinServing(std::thread& thread, const std::function<bool()>& done) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // cannot happen through the component; never join oneself
    return;
  }
  WaitServing(done);
  thread.join();
}

// Ends a main-thread wait for the flag that was just set without its 20 ms poll.
void wakeMain() {
  if (Dispatcher* d = MainDispatcher()) d->wake();
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TFFmpeg

namespace {
std::atomic<uint64_t> nextJobSerial{1};
}  // namespace

TFFmpeg::TFFmpeg() : serial_(nextJobSerial.fetch_add(1)) {
  ResetInputOptions(inputOptions_);
  ResetOutputOptions(outputOptions_);
}

TFFmpeg::~TFFmpeg() {
  RequestStop(true);
  joinServing(terminator_, [this] { return terminatorDone_.load(); });
  CleanupJob();
}

void TFFmpeg::CleanupJob() {
  prober_.Close();  // it only borrows the input context that Cleanup frees
  Cleanup();
}

void TFFmpeg::runFailed(const std::string& text) {
  LogMessage(this, llQuiet, text);
  Control.TerminateMessage = text;
  Control.Exception = true;
  Finish();
}

bool TFFmpeg::Run(bool threaded, int32_t priority) {
  if (Control.Running.load() || Control.Terminated.load()) return false;
  // A job made by AddJob opens its files in Convert, on the run's own thread.
  if (!DeferredSetUp && OutputFiles().empty()) {
    CleanupJob();
    runFailed("At least one output file must be specified");
    return false;
  }
  if (!DeferredSetUp && InputFiles().empty()) {
    CleanupJob();
    runFailed("At least one input file must be specified");
    return false;
  }
  Control.Running = true;
  Control.StopRequested = false;
  Control.Finished = false;
  Control.Draining = false;
  Control.Terminated = false;
  if (!threaded) {
    Convert();
    return false;
  }
  // A worker that ended without being joined (the job never runs twice, but be safe).
  if (worker_.joinable()) worker_.join();
  threadActive_ = true;
  worker_ = std::thread([this, priority] {
    OwnThreadScope own;  // it may wait for the main thread to handle its log lines
    std::string why;
    if (!ApplyThreadPriority(priority, &why))
      LogMessage(this, llVerbose, "Thread priority not applied: " + why);
    try {
      Convert();
    } catch (...) {
      LogMessage(this, llError, "Conversion thread: " + exceptionText(std::current_exception()));
      threadActive_ = false;
      wakeMain();
    }
  });
  return true;
}

void TFFmpeg::Convert() {
  Control.Finished = false;
  try {
    if (DeferredSetUp) {
      std::function<void(TFFmpeg&)> setUp = std::move(DeferredSetUp);
      DeferredSetUp = nullptr;
      setUp(*this);
    }
    SetupRun();
    Transcode();
  } catch (...) {
    std::string text = exceptionText(std::current_exception());
    LogMessage(this, llQuiet, text);
    Control.Exception = true;
    Control.TerminateMessage = text;
  }
  Control.HookRanges.clear();
  Control.CurrentRange = 0;
  if (!Control.Finished.load()) noteOutputs(true);
  try {
    CleanupJob();
  } catch (...) {
    LogMessage(this, llError, "Cleanup failed: " + exceptionText(std::current_exception()));
  }
  Finish();
}

void TFFmpeg::noteOutputs(bool say) {
  try {
    std::string note = OutputOutcomeNote(DiscardUnwrittenOutputs(OutputFiles()),
                                         Control.Exception.load());
    if (note.empty()) return;
    if (!say) {
      LogMessage(this, llVerbose, note);
      return;
    }
    LogMessage(this, llInfo, note);
    std::string& message = Control.TerminateMessage;
    if (message.empty()) {
      note[0] = char(toupper(static_cast<unsigned char>(note[0])));
      message = note;
    } else {
      message += " (" + note + ")";
    }
  } catch (...) {
    LogMessage(this, llError, "Output cleanup failed: " + exceptionText(std::current_exception()));
  }
}

void TFFmpeg::Finish() {
  Control.Running = false;
  Control.Terminated = true;
  // The worker's reference is dropped once the event has been handled or queued, so whoever waits
  // for the worker keeps serving deliveries until then and the join that follows is immediate.
  struct Release {
    std::atomic<bool>& active;
    ~Release() {
      active = false;
      wakeMain();
    }
  } release{threadActive_};
  if (Control.Terminate) Control.Terminate->DispatchTerminate(*this);
}

void TFFmpeg::RequestStop(bool wait) {
  Control.StopRequested = true;
  Control.Gate.Resume();
  Control.Gate.Wake();
  if (wait) joinServing(worker_, [this] { return !threadActive_.load(); });
}

void TFFmpeg::Cancel(bool wait) {
  if (Control.Running.load()) {
    RequestStop(wait);
    return;
  }
  if (Control.Terminated.load()) return;
  joinServing(terminator_, [this] { return terminatorDone_.load(); });
  if (Control.Terminated.load()) return;
  // A job that never ran wrote nothing: the file it created goes (its event stays plain).
  noteOutputs(false);
  terminatorDone_ = false;
  terminator_ = std::thread([this] {
    OwnThreadScope own;
    try {
      Finish();
    } catch (...) {
      LogMessage(this, llError,
                 "Error occurs OnTerminate: " + exceptionText(std::current_exception()));
    }
    terminatorDone_ = true;
    wakeMain();
  });
  if (wait) joinServing(terminator_, [this] { return terminatorDone_.load(); });
}

// ---------------------------------------------------------------------------------------------
// TFFmpegList

TFFmpeg* TFFmpegList::Get(int32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || size_t(index) >= items_.size())
    throw std::out_of_range(format("List index out of bounds (%d)", index));
  return items_[size_t(index)].get();
}

int32_t TFFmpegList::Add(std::unique_ptr<TFFmpeg> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(job));
  count_ = int32_t(items_.size());
  return count_ - 1;
}

std::unique_ptr<TFFmpeg> TFFmpegList::Extract(int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || size_t(index) >= items_.size())
    throw std::out_of_range(format("List index out of bounds (%d)", index));
  std::unique_ptr<TFFmpeg> job = std::move(items_[size_t(index)]);
  items_.erase(items_.begin() + index);
  count_ = int32_t(items_.size());
  return job;
}

std::vector<std::unique_ptr<TFFmpeg>> TFFmpegList::ExtractAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::unique_ptr<TFFmpeg>> all = std::move(items_);
  items_.clear();
  count_ = 0;
  return all;
}

void TFFmpegList::Renumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->Control.Index = int32_t(i);
}

std::vector<TFFmpeg*> TFFmpegList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TFFmpeg*> out;
  out.reserve(items_.size());
  for (const auto& j : items_) out.push_back(j.get());
  return out;
}

// ---------------------------------------------------------------------------------------------
// TCustomFFmpegEngine

TCustomFFmpegEngine::TCustomFFmpegEngine() {
  deliveryThread_ = std::thread([this] {
    OwnThreadScope own;
    deliveryLoop();
  });
}

TCustomFFmpegEngine::~TCustomFFmpegEngine() {
  {
    auto lock = enter();  // a dispatcher in progress completes first
    toStart_ = 0;
    destroying_ = true;
  }
  for (TFFmpeg* job : jobs_.Snapshot()) job->RequestStop(true);
  for (auto& job : jobs_.ExtractAll()) job.reset();
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    deliveryStop_ = true;
  }
  deliveryCv_.notify_all();
  joinServing(deliveryThread_, [this] { return deliveryEnded_.load(); });
  prober_.Close();
}

std::unique_lock<std::recursive_mutex> TCustomFFmpegEngine::enter() {
  return lockServing(section_);
}

bool TCustomFFmpegEngine::LoadLibraries(const std::string& path) {
  FFLoader().SetLibraryPath(path);
  if (FFLoader().LoadSet(EngineLibraries)) return true;
  lastError_ = FFLoader().LastError();
  return false;
}

bool TCustomFFmpegEngine::LibrariesLoaded() const { return FFLoader().AreLoaded(EngineLibraries); }

int32_t TCustomFFmpegEngine::AddInput(const std::string& fileName, const TInputOptions* options) {
  return AddProbedInput(fileName, options, nullptr, "");
}

std::unique_ptr<TFFmpeg> TCustomFFmpegEngine::newJob() {
  auto job = std::make_unique<TFFmpeg>();
  job->Reset();
  job->SetVerbose(1);
  job->Control.FlagsLock = &flagsLock_;
  job->Control.Flags = flags();
  job->Control.PreviewBitmap = &events_;
  return job;
}

void TCustomFFmpegEngine::initInput(TFFmpeg& job, const std::string& fileName,
                                    const TInputOptions* options, AVFormatContext* probed,
                                    const std::string& probedFormat) {
  InputContextPtr probedHolder(probed);  // until the job's OpenInput takes it
  if (options) {
    TInputOptions& copy = job.MutableInputOptions();
    copy = *options;
    if (copy.FileName.empty()) copy.FileName = fileName;
    job.ApplyInputOptions(copy);
  } else {
    ResetInputOptions(job.MutableInputOptions());
  }
  if (!job.OpenInput(fileName, probedHolder.release(), probedFormat))
    throw FFmpegException(job.ErrorText());
  job.Prober().AttachContext(job.InputFiles().front().Ctx.get());
}

void TCustomFFmpegEngine::initOutput(TFFmpeg& job, const std::string& fileName,
                                     const TOutputOptions* options) {
  bool join = false;
  if (options) {
    TOutputOptions& copy = job.MutableOutputOptions();
    copy = *options;
    if (copy.FileName.empty()) copy.FileName = fileName;
    job.ApplyOutputOptions(copy);
    if (copy.CustomHook)
      job.Control.CustomHook = &events_;
    else if (copy.BeforeHook)
      job.Control.BeforeHook = &events_;
    else {
      job.Control.HookRanges = ParseHookRanges(copy.HookRanges);
      job.Control.CurrentRange = 0;
    }
    join = copy.Join;
  } else {
    ResetOutputOptions(job.MutableOutputOptions());
  }
  if (job.OpenOutput(fileName, join) < 0) throw FFmpegException(job.ErrorText());
  if (options) job.ApplyOptionsText(options->ExtOptions, opStream);
}

int32_t TCustomFFmpegEngine::AddProbedInput(const std::string& fileName,
                                            const TInputOptions* options, AVFormatContext* probed,
                                            const std::string& probedFormat) {
  InputContextPtr probedHolder(probed);  // until initInput takes it
  std::unique_ptr<TFFmpeg> job;
  try {
    job = newJob();
    initInput(*job, fileName, options, probedHolder.release(), probedFormat);
    job->Control.Progress = &events_;
    job->Control.Terminate = &events_;
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return -1;
  }
  TFFmpeg* raw = job.get();
  int32_t index = jobs_.Add(std::move(job));
  raw->Control.Index = index;
  return index;
}

int32_t TCustomFFmpegEngine::AddJob(const std::string& inputFile, const TInputOptions& input,
                                    const std::string& outputFile, const TOutputOptions& output) {
  std::unique_ptr<TFFmpeg> job = newJob();
  job->Control.Progress = &events_;
  job->Control.Terminate = &events_;
  // The records are copied now; the files are opened by the job's own thread when it runs.
  job->DeferredSetUp = [this, inputFile, input, outputFile, output](TFFmpeg& self) {
    initInput(self, inputFile, &input, nullptr, "");
    initOutput(self, outputFile, &output);
  };
  TFFmpeg* raw = job.get();
  int32_t index = jobs_.Add(std::move(job));
  raw->Control.Index = index;
  return index;
}

std::string TCustomFFmpegEngine::CheckOutputOptions(const TOutputOptions& options) {
  try {
    std::unique_ptr<TFFmpeg> job = newJob();
    // A disc target whose norm follows the source needs the opened input: it is the run's to
    // check, like everything else that depends on the source.
    TOutputOptions checked = options;
    checked.TargetType = 0;
    job->ApplyOutputOptions(checked);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool TCustomFFmpegEngine::StartJob(int32_t index) {
  auto lock = enter();
  TFFmpeg* job = jobs_.Get(index);
  if (job->Control.Running.load() || job->Control.Terminated.load()) return false;
  parallel_ = true;  // its terminate event goes through the delivery thread
  job->Control.ProgressIntervalUs = int64_t(progressInterval_) * 1000;
  job->Control.CodecThreads = codecThreads_;
  job->Control.EncoderThreads = encoderThreads_;
  if (paused_.load()) job->Control.Gate.Pause();
  job->Run(true, threadPriority_);
  return true;
}

bool TCustomFFmpegEngine::SetOutput(int32_t index, const std::string& fileName,
                                    const TOutputOptions* options) {
  TFFmpeg* job = jobs_.Get(index);  // an invalid index reaches the caller
  try {
    initOutput(*job, fileName, options);
    return true;
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
}

TFFmpeg* TCustomFFmpegEngine::startNext() {
  while (toStart_ > 0) {
    --toStart_;
    TFFmpeg* job = jobs_.Get(nextIndex_++);
    // A job that has run before is not run again and takes no place among the parallel ones.
    if (job->Control.Running.load() || job->Control.Terminated.load()) continue;
    job->Control.ProgressIntervalUs = int64_t(progressInterval_) * 1000;
    job->Control.CodecThreads = codecThreads_;
    job->Control.EncoderThreads = encoderThreads_;
    if (!parallel_) return job;
    if (paused_.load()) job->Control.Gate.Pause();
    job->Run(true, threadPriority_);
    return nullptr;
  }
  return nullptr;
}

void TCustomFFmpegEngine::Start(int32_t parallelCount) {
  {
    auto lock = enter();
    nextIndex_ = 0;
    parallel_ = parallelCount > 0;
    paused_ = false;
    toStart_ = JobCount();
    // Jobs that ended in an earlier batch count as ended, so the all-done event still comes.
    terminatedCount_ = 0;
    for (TFFmpeg* job : jobs_.Snapshot())
      if (job->Control.Terminated.load()) ++terminatedCount_;
    if (toStart_ > 0 && terminatedCount_ >= toStart_) {
      toStart_ = 0;
      deliver({nullptr, 0, -1, true, false, ""});
      return;
    }
    if (parallel_) {
      while (toStart_ > 0) {
        startNext();
        if (--parallelCount == 0) break;
      }
      return;
    }
  }
  // Sequential: each job converts here, outside the critical section. This thread is busy inside
  // the job meanwhile: the codecs' own threads must not wait for it (they would wait for the
  // thread that waits for them), so their log lines wait for the job's serving points instead.
  for (;;) {
    TFFmpeg* job;
    {
      auto lock = enter();
      job = startNext();
    }
    if (!job) break;
    {
      MainThreadBusyScope busy;
      job->Run(false, threadPriority_);
    }
    ServeLogQueue();
  }
}

void TCustomFFmpegEngine::Pause() {
  {
    auto lock = enter();  // a job that starts from now on starts paused
    paused_ = true;
  }
  for (TFFmpeg* job : jobs_.Snapshot())
    if (job->ThreadActive() && !job->Control.Gate.Paused()) job->Control.Gate.Pause();
}

void TCustomFFmpegEngine::Resume() {
  {
    auto lock = enter();
    paused_ = false;
  }
  for (TFFmpeg* job : jobs_.Snapshot())
    if (job->Control.Gate.Paused()) job->Control.Gate.Resume();
}

void TCustomFFmpegEngine::Stop(bool wait) {
  {
    auto lock = enter();
    toStart_ = 0;
  }
  for (TFFmpeg* job : jobs_.Snapshot()) job->Cancel(wait);
}

void TCustomFFmpegEngine::RemoveJob(int32_t index) {
  // The job ends while it is still in the list, so its terminate event counts like any other.
  jobs_.Get(index)->RequestStop(true);
  std::unique_ptr<TFFmpeg> job;
  {
    auto lock = enter();
    job = jobs_.Extract(index);
    // Keep the run counters in step with the shorter list.
    if (index < nextIndex_)
      --nextIndex_;
    else if (toStart_ > 0)
      --toStart_;
    if (job->Control.Terminated.load() && terminatedCount_ > 0) --terminatedCount_;
    jobs_.Renumber();
  }
  job.reset();  // stops the job and waits for it
}

void TCustomFFmpegEngine::ClearJobs() {
  {
    auto lock = enter();
    toStart_ = 0;
  }
  for (TFFmpeg* job : jobs_.Snapshot()) job->RequestStop(true);
  for (auto& job : jobs_.ExtractAll()) job.reset();
  auto lock = enter();
  nextIndex_ = 0;
  terminatedCount_ = 0;
  parallel_ = false;
  lastError_.clear();
}

AVFormatContext* TCustomFFmpegEngine::JobInputContext(int32_t index) const {
  TFFmpeg* job = jobs_.Get(index);
  if (job->InputFiles().empty()) return nullptr;
  return job->InputFiles().front().Ctx.get();
}

void TCustomFFmpegEngine::SetProgressInterval(int32_t ms) { progressInterval_ = std::max(ms, 100); }

void TCustomFFmpegEngine::SetThreadPriority(int32_t priority) {
  threadPriority_ = std::clamp(priority, int32_t(tpIdle), int32_t(tpTimeCritical));
}

void TCustomFFmpegEngine::SetPreview(bool on) {
  preview_ = on;
  setFlags();
}

void TCustomFFmpegEngine::SetPreviewBitmap(bool on) {
  previewBitmap_ = on;
  setFlags();
}

uint8_t TCustomFFmpegEngine::flags() const {
  return uint8_t((preview_ ? kFlagPreview : 0) | (previewBitmap_ ? kFlagPreviewBitmap : 0));
}

std::unique_lock<std::mutex> TCustomFFmpegEngine::lockFlags() { return lockServing(flagsLock_); }

void TCustomFFmpegEngine::setFlags() {
  uint8_t value = flags();
  auto lock = lockFlags();
  for (TFFmpeg* job : jobs_.Snapshot()) {
    uint8_t old = job->Control.Flags.exchange(value);
    if ((old & kFlagPreview) && !(value & kFlagPreview)) job->Control.Previewer.reset();
  }
}

// ---- dispatchers ----

void TCustomFFmpegEngine::DispatchBeforeHook(TCustomFFmpeg& job, int64_t pts, THookAction& action) {
  if (OnBeforeHook) OnBeforeHook(this, job.Control.Index.load(), pts, action);
}

void TCustomFFmpegEngine::DispatchCustomHook(TCustomFFmpeg& job, TBitmap& bitmap,
                                             int32_t frameNumber, int64_t pts, bool& update,
                                             bool& stopHook) {
  if (OnCustomHook)
    OnCustomHook(this, job.Control.Index.load(), bitmap, frameNumber, pts, update, stopHook);
}

void TCustomFFmpegEngine::DispatchPreviewBitmap(TCustomFFmpeg& job, const TBitmap& bitmap,
                                                int32_t frameNumber, int64_t pts) {
  if (!OnPreviewBitmap) return;
  int32_t index = job.Control.Index.load();
  RunOnMainThread([&] {
    previewIndex_ = index;
    previewFrameNumber_ = frameNumber;
    previewPts_ = pts;
    OnPreviewBitmap(this, index, bitmap, frameNumber, pts);
  });
}

void TCustomFFmpegEngine::DispatchProgress(TCustomFFmpeg& job, const TProgressValues& v) {
  // A job converting on the main thread serves the log lines of other threads here.
  ServeLogQueue();
  if (!OnProgress) return;
  auto lock = enter();
  OnProgress(this, job.Control.Index.load(), v.FrameNumber, v.FPS, v.CurrentDuration, v.Quality,
             v.BitRate, v.CurrentSize, v.TotalOutputDuration);
}

void TCustomFFmpegEngine::DispatchDraining(TCustomFFmpeg& job) {
  if (!OnDraining || destroying_.load()) return;
  auto lock = enter();
  OnDraining(this, job.Control.Index.load());
}

void TCustomFFmpegEngine::deliver(Delivery d) {
  if (!OnTerminate || destroying_.load()) return;
  if (!parallel_) {
    OnTerminate(this, d.index, d.finished, d.exception, d.message);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    deliveryQueue_.push_back(std::move(d));
  }
  deliveryCv_.notify_all();
}

void TCustomFFmpegEngine::DispatchTerminate(TCustomFFmpeg& job) {
  auto lock = enter();
  deliver({static_cast<const TFFmpeg*>(&job), static_cast<const TFFmpeg&>(job).Serial(),
           job.Control.Index.load(), job.Control.Finished.load(),
           job.Control.Exception.load(), job.Control.TerminateMessage});
  ++terminatedCount_;
  if (toStart_ >= 1) {
    if (parallel_) startNext();
  } else if (terminatedCount_ >= JobCount()) {
    deliver({nullptr, 0, -1, true, false, ""});
  }
}

void TCustomFFmpegEngine::deliveryLoop() {
  for (;;) {
    Delivery d;
    {
      std::unique_lock<std::mutex> lock(deliveryMutex_);
      deliveryCv_.wait(lock, [this] { return deliveryStop_ || !deliveryQueue_.empty(); });
      if (deliveryQueue_.empty()) break;  // stopping and nothing left
      d = std::move(deliveryQueue_.front());
      deliveryQueue_.pop_front();
    }
    try {
      std::lock_guard<std::recursive_mutex> section(section_);
      // Jobs removed since the event was raised renumbered the later ones: the index is the
      // job's place now. A job no longer in the list has nobody to hear of its end.
      if (d.job) {
        d.index = -1;
        const std::vector<TFFmpeg*> jobs = jobs_.Snapshot();
        for (size_t i = 0; i < jobs.size(); ++i)
          if (jobs[i] == d.job && jobs[i]->Serial() == d.serial) d.index = int32_t(i);
      }
      if (OnTerminate && (!d.job || d.index >= 0))
        OnTerminate(this, d.index, d.finished, d.exception, d.message);
    } catch (...) {
      LogMessage(this, llError,
                 "Error occurs OnTerminate: " + exceptionText(std::current_exception()));
    }
  }
  deliveryEnded_ = true;
  wakeMain();
}

}  // namespace qv
