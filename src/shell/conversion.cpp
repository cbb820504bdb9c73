#include "shell/conversion.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "media/dispatcher.h"
#include "profiles/taskbatch.h"
#include "profiles/taskbuild.h"
#include "profiles/tasklist.h"
#include "shell/finishactions.h"
#include "shell/prompts.h"
#include "shell/tasklistmodel.h"
#include "shell/uistates.h"

namespace qv {

namespace {


const char* const kStopQuestion = QT_TRANSLATE_NOOP(
    "qv::TConversionController", "您确认要停止转换吗？\r\n某些格式的未转换完成的文件可能无法播放。");
const char* const kClearQuestion =
    QT_TRANSLATE_NOOP("qv::TConversionController", "部分项目正在转换，您想清空吗？");

// How long a stop waits for the engine's end-of-batch event at most.
constexpr auto kBatchEndWait = std::chrono::seconds(10);

struct Event {
  int generation = 0;
  bool progress = false;
  TTaskProgress values;  // progress
  int32_t index = -1;    // terminate
  bool finished = false;
  bool exception = false;
  std::string message;
};

}  // namespace

std::optional<int32_t> PriorityForSetting(const std::string& text) {
  if (text == "tpNormal") return tpNormal;
  if (text == "tpLower") return tpLower;
  if (text == "tpLowest") return tpLowest;
  if (text == "tpIdle") return tpIdle;
  return std::nullopt;
}

// The engine's events waiting for the GUI thread. Shared by the controller and the handlers it
// gives the engine, so a late event after the controller is gone finds a closed sink.
struct TConversionController::Sink {
  std::atomic<int> activeGen{-1};  // events are recorded only while this is a batch's generation
  std::mutex mutex;                // guards events, progressAt, batchEnds
  std::deque<Event> events;
  std::unordered_map<int32_t, size_t> progressAt;  // job -> its report in events, if still there
  int batchEnds = 0;                               // end-of-batch events recorded

  void push(Event e) {
    e.generation = activeGen.load();
    if (e.generation < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (e.progress) {
        auto it = progressAt.find(e.values.Index);
        if (it != progressAt.end()) {
          events[it->second] = std::move(e);  // a newer report replaces one not yet shown
        } else {
          progressAt[e.values.Index] = events.size();
          events.push_back(std::move(e));
        }
      } else {
        progressAt.erase(e.index);  // later reports of that job come after its end
        if (e.index < 0) ++batchEnds;
        events.push_back(std::move(e));
      }
    }
    if (Dispatcher* d = MainDispatcher()) d->wake();
  }
  std::deque<Event> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<Event> out;
    out.swap(events);
    progressAt.clear();
    return out;
  }
  bool hasBatchEnd() {
    std::lock_guard<std::mutex> lock(mutex);
    return batchEnds > 0;
  }
};

TConversionController::TConversionController(TCustomFFmpegEngine& engine, TTaskListModel& model,
                                             TUiStates& states, TPrompts& prompts,
                                             TFinishActions& finish, QObject* parent)
    : QObject(parent), engine_(engine), host_(engine), model_(model), states_(states),
      prompts_(prompts), finish_(finish), sink_(std::make_shared<Sink>()) {
  std::shared_ptr<Sink> sink = sink_;
  engine_.OnProgress = [sink](void*, int32_t index, int32_t frame, int32_t fps, int32_t current,
                              float quality, float bitRate, int64_t size, int32_t total) {
    Event e;
    e.progress = true;
    e.values = {index, frame, fps, current, quality, bitRate, size, total};
    sink->push(std::move(e));
  };
  engine_.OnTerminate = [sink](void*, int32_t index, bool finished, bool exception,
                               const std::string& message) {
    Event e;
    e.index = index;
    e.finished = finished;
    e.exception = exception;
    e.message = message;
    sink->push(std::move(e));
  };
  flushTimer_.setInterval(100);
  connect(&flushTimer_, &QTimer::timeout, this, &TConversionController::Flush);
}

TConversionController::~TConversionController() { Detach(); }

void TConversionController::Detach() {
  sink_->activeGen.store(-1);
  flushTimer_.stop();
}

bool TConversionController::BatchRunning() const {
  return sink_->activeGen.load() >= 0 && sink_->activeGen.load() == batchGen_;
}

void TConversionController::startEngine(int32_t rows) {
  // Every row converts in this one batch. The engine runs as many jobs at once as the batch
  // rule shared with quorvia-cli allows for the machine's cores and memory (never more than the
  // rows), and starts the next one whenever one ends.
  const TMachineResources machine = Machine ? Machine() : CurrentMachineResources();
  TBatchPlan plan = PlanBatch(machine, PendingJobPixels(engine_, model_.List()));
  plan.Parallel = std::clamp(plan.Parallel, 1, std::max(rows, 1));
  engine_.SetCodecThreads(plan.CodecThreads);
  engine_.Start(plan.Parallel);
}

void TConversionController::Start() {
  TTaskList& list = model_.List();
  if (list.Empty() || engine_.JobCount() == 0) return;
  const std::string setting = ReadThreadPriority ? ReadThreadPriority() : std::string("tpNormal");
  if (std::optional<int32_t> priority = PriorityForSetting(setting))
    engine_.SetThreadPriority(*priority);

  if (states_.StartMode() == smResume) {
    engine_.Resume();
    paused_ = false;
    states_.ShowResumedState();
    return;
  }
  finish_.Cancel();
  userStopped_ = false;
  paused_ = false;
  sink_->take();
  {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->batchEnds = 0;
  }
  sink_->activeGen.store(++batchGen_);
  flushTimer_.start();
  startEngine(static_cast<int32_t>(list.Count()));
  states_.ShowConvertingState();
}

void TConversionController::Pause() {
  if (!BatchRunning()) return;
  engine_.Pause();
  paused_ = true;
  states_.ShowPausedState();
}

QString TConversionController::StatusLine(const TTaskProgress& p) {
  const int64_t percent = ProgressPercent(p).value_or(0);
  if (percent == 0) return tr("已完成 0% | 当前项目:");
  return tr("已完成 %1%, 剩余时间: %2 | 当前项目: frame = %3 fps = %4 size = %5KB time = %6 "
            "bitrate = %7")
      .arg(percent)
      .arg(QString::fromStdString(RemainingTimeText(p)))
      .arg(p.FrameNumber)
      .arg(p.FPS)
      .arg(p.CurrentSize / 1024)
      .arg(p.CurrentDuration / 1000)
      .arg(double(p.BitRate), 0, 'f', 2);
}

void TConversionController::Flush() {
  if (flushing_) return;
  flushing_ = true;
  TTaskList& list = model_.List();
  std::vector<QString> warnings;
  bool ended = false;
  for (Event& e : sink_->take()) {
    if (e.generation != batchGen_) continue;  // from a batch cleared away
    if (e.progress) {
      std::optional<std::string> status = list.ApplyProgress(e.values);
      model_.RowChanged(list.FindJob(e.values.Index));
      if (status) states_.SetStatus(StatusLine(e.values));
      continue;
    }
    if (e.index < 0) {
      ended = true;
    } else {
      const int row = list.ApplyTerminate(e.index, e.finished);
      if (row >= 0 && !e.finished && !userStopped_) {
        // A job that ended unfinished without a stop by the user failed: say so on its row.
        TTaskRow& r = list.Row(size_t(row));
        r.State = kStateFailed;
        r.Failure = e.message.empty() ? tr("转换失败").toStdString() : e.message;
        TaskLog("***Convert fail: " + r.Task.InputFile + ": " + r.Failure);
      }
      model_.RowChanged(row);
    }
    if (e.exception) warnings.push_back(QString::fromStdString(e.message));
  }
  if (ended) handleBatchEnd();
  flushing_ = false;
  for (const QString& w : warnings) prompts_.Warn(w);
}

void TConversionController::handleBatchEnd() {
  sink_->activeGen.store(-1);
  flushTimer_.stop();
  paused_ = false;
  states_.ShowBatchEndState();
  engine_.ClearJobs();
  // The engine holds no jobs any more: no row keeps an index that would name a job of a later
  // batch. Unfinished rows are rebuilt by a stop, failed ones stay as they are.
  TTaskList& list = model_.List();
  int finished = 0;
  for (size_t i = 0; i < list.Count(); ++i) {
    list.Row(i).Task.JobIndex = -1;
    if (list.Row(i).State == kStateFinished) ++finished;
  }
  TaskLog("***Conversion finished: " + std::to_string(finished) + " of " +
          std::to_string(list.Count()) + " tasks done.");
  // A batch the user stopped has no finish action: the user is there and chose to stop.
  if (!userStopped_) finish_.BatchEnded();
  emit BatchEnded();
}

void TConversionController::waitForBatchEnd() {
  const auto deadline = std::chrono::steady_clock::now() + kBatchEndWait;
  while (BatchRunning()) {
    WaitServing([&] {
      return sink_->hasBatchEnd() || std::chrono::steady_clock::now() >= deadline;
    });
    Flush();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (BatchRunning()) {
    // The engine never said the batch ended: treat it as ended all the same.
    Event e;
    e.index = -1;
    sink_->push(e);
    Flush();
  }
}

void TConversionController::Stop() {
  if (!BatchRunning()) return;
  if (!prompts_.Confirm(tr(kStopQuestion))) return;
  if (!BatchRunning()) return;  // it ended while the question was open: nothing to stop
  userStopped_ = true;
  engine_.Stop(true);
  waitForBatchEnd();
  RebuildUnfinishedTasks();
  states_.ShowStoppedState();
}

bool TConversionController::ConfirmExit() {
  const QAction* stop = states_.Actions().Stop;
  if (stop && stop->isEnabled()) return prompts_.Confirm(tr(kStopQuestion));
  return true;
}

void TConversionController::RebuildUnfinishedTasks() {
  TTaskList& list = model_.List();
  if (list.Empty()) return;
  // The rows to rebuild, by their output name (unique within the list): rows move while tasks
  // are taken out and added again at their new job index.
  std::vector<std::string> outputs;
  for (const TTaskRow& r : list.Rows())
    if (r.State != kStateFinished) outputs.push_back(r.Task.OutputFile);

  for (const std::string& output : outputs) {
    int row = -1;
    for (size_t i = 0; i < list.Count(); ++i)
      if (list.Row(i).Task.OutputFile == output && list.Row(i).State != kStateFinished) {
        row = int(i);
        break;
      }
    if (row < 0) continue;
    TTaskRow& r = list.Row(size_t(row));
    const int32_t job = r.Task.JobIndex;
    if (job >= 0 && engine_.JobCount() > 0 && engine_.JobCount() >= job + 1 &&
        engine_.JobInputContext(job)) {
      engine_.RemoveJob(job);
      list.JobRemoved(job);
    }
    r.Task.JobIndex = -1;

    TAVProbe& prober = engine_.Prober();
    if (!prober.Open(r.Task.InputFile)) {
      TaskLog("***File load error: " + prober.LastError());
      continue;
    }
    std::optional<TTaskTarget> target =
        TargetForProfile ? TargetForProfile(r.Task.ProfileName) : std::nullopt;
    if (!target || !target->Profile) {
      prober.Close();
      TaskLog("***Cannot do convert, error: no profile \"" + r.Task.ProfileName + "\"");
      continue;
    }
    // The task keeps its choice of audio tracks and subtitles.
    TTaskPanelValues panel = target->Panel;
    panel.Streams = r.Task.Streams;
    list.Take(size_t(row));
    model_.RowsRemoved(row);
    try {
      TOutputOptions out =
          BuildOutputOptions(*target->Profile, panel, prober, list.OutputNames());
      TInputOptions in = BuildInputOptions(prober);
      const int at = AddTask(host_, list, in, out, prober, target->ProfileText);
      if (at >= 0) {
        list.Row(size_t(at)).Task.Streams = panel.Streams;
        list.SelectOnly(-1);
        model_.RowsInserted(at);
      }
    } catch (const std::exception& e) {
      TaskLog(std::string("***Cannot do convert, error: ") + e.what());
    }
    prober.Close();
  }
  if (list.Empty()) afterRemoval();
}

void TConversionController::afterRemoval() {
  TTaskList& list = model_.List();
  if (list.Empty()) {
    states_.ShowEmptyListState();
    if (FillOptionPanel) FillOptionPanel();
  }
  EnableAction(states_.Actions().Start, !list.Empty());
}

void TConversionController::Remove() {
  TTaskList& list = model_.List();
  const bool inBatch = BatchRunning();
  bool removed = false;
  for (int row = list.SelectedRow(); row >= 0; row = list.SelectedRow()) {
    removed = true;
    TTaskRow& r = list.Row(size_t(row));
    if (inBatch) {
      // The batch keeps its job numbers: the job is only stopped here and freed with the
      // others at the batch end; its events find no row any more.
      const int32_t job = r.Task.JobIndex;
      if (r.State != kStateFinished && job >= 0 && job < engine_.JobCount()) {
        engine_.Job(job).Cancel(true);
        if (paused_) engine_.Pause();  // a queued job the engine started in its place
      }
      TTaskRow taken = list.Take(size_t(row));
      if (taken.State != kStateFinished) RemoveEmptyOutput(taken.Task.OutputFile);
    } else {
      RemoveTask(list, host_, size_t(row));
    }
    model_.RowsRemoved(row);
  }
  if (removed) afterRemoval();
}

void TConversionController::Clear() {
  const QAction* stop = states_.Actions().Stop;
  const bool running = stop && stop->isEnabled();
  if (running && !prompts_.Confirm(tr(kClearQuestion))) return;
  const bool inBatch = BatchRunning();
  ClearTasks(model_.List(), host_);
  model_.Reset();
  if (inBatch) endBatchLocally();
  states_.ShowEmptyListState();
  if (FillOptionPanel) FillOptionPanel();
}

void TConversionController::endBatchLocally() {
  // The batch was cleared away: whatever it still reports is dropped, and no finish action
  // follows (nothing was converted to the end).
  sink_->activeGen.store(-1);
  sink_->take();
  flushTimer_.stop();
  paused_ = false;
  states_.ShowBatchEndState();
}

}  // namespace qv
