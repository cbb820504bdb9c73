#include "shell/conversion.h"

#include <QCoreApplication>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "media/dispatcher.h"
#include "shell/finishactions.h"
#include "shell/prompts.h"
#include "shell/tasklistmodel.h"
#include "shell/uistates.h"
#include "tasks/taskbatch.h"
#include "tasks/taskbuild.h"
#include "tasks/tasklist.h"

namespace qv {

namespace {


const char* const kStopQuestion = QT_TRANSLATE_NOOP(
    "qv::TConversionController",
    "您确认要停止转换吗？\r\n正在转换的项目将重新等待，未完成的文件会被删除。");
const char* const kClearQuestion =
    QT_TRANSLATE_NOOP("qv::TConversionController", "部分项目正在转换，您想清空吗？");

// Source length in ms of a row's "长度" text ("HH:MM:SS"); 0 when unknown.
int64_t lengthMs(const std::string& text) {
  long h = 0, m = 0, sec = 0;
  if (std::sscanf(text.c_str(), "%ld:%ld:%ld", &h, &m, &sec) != 3) return 0;
  return (int64_t(h) * 3600 + m * 60 + sec) * 1000;
}

// The batch's time left is told once this much converting time has been measured.
constexpr int64_t kEstimateAfterMs = 2000;

}  // namespace

std::optional<int32_t> PriorityForSetting(const std::string& text) {
  if (text == "tpNormal") return tpNormal;
  if (text == "tpLower") return tpLower;
  if (text == "tpLowest") return tpLowest;
  if (text == "tpIdle") return tpIdle;
  return std::nullopt;
}

TConversionController::TConversionController(TCustomFFmpegEngine& engine, TTaskListModel& model,
                                             TUiStates& states, TPrompts& prompts,
                                             TFinishActions& finish, QObject* parent)
    : QObject(parent), engine_(engine), host_(engine), model_(model), states_(states),
      prompts_(prompts), finish_(finish) {
  TBatchHandlers h;
  h.RowChanged = [this](size_t row) {
    const TTaskRow& r = model_.List().Row(row);
    if (r.State == kStateFinished && runningDoneMs_.erase(r.Id)) {
      batchDoneMs_ += lengthMs(r.Length);
      if (ListChanged) ListChanged(false);
    }
    if (!detached_) model_.RowChanged(int(row));
    // The status line followed this row's progress: it does not stay at its last report.
    const int selected = model_.List().SelectedRow();
    if (!detached_ && int(row) == (selected >= 0 ? selected : 0) &&
        (r.State == kStateFinished || r.State == kStateFailed))
      states_.SetStatus(QStringLiteral("%1 — %2").arg(
          QString::fromStdString(r.Caption),
          r.State == kStateFinished ? QStringLiteral("100%")
                                    : QCoreApplication::translate("TaskList", "失败")));
  };
  h.Progress = [this](size_t row, const TTaskProgress& p) {
    if (!detached_) progressChanged(row, p);
  };
  h.Failed = [this](int row, const std::string& message) {
    TTaskList& list = model_.List();
    const std::string source = row >= 0 ? list.Row(size_t(row)).Task.InputFile : std::string();
    TaskLog("***Convert fail: " + source + ": " + message);
    if (row >= 0) runningDoneMs_.erase(list.Row(size_t(row)).Id);
    if (ListChanged) ListChanged(false);
  };
  h.RowStopped = [this](size_t row) {
    runningDoneMs_.erase(model_.List().Row(row).Id);
    if (ListChanged) ListChanged(false);
  };
  h.RowFinishing = [this](size_t) {
    if (ListChanged) ListChanged(true);
  };
  h.RowStarted = [this](size_t row) {
    if (ListChanged) ListChanged(true);
    if (!detached_) emit RowStarted(int(row));
  };
  h.PrepareRow = [this](TTaskRow& row, std::string& why) {
    return PrepareRow ? PrepareRow(row, why) : false;
  };
  h.Ended = [this](const TBatchEnd& end) { handleBatchEnd(end); };
  batch_ = std::make_unique<TTaskBatch>(engine_, model_.List(), std::move(h));
  serveTimer_.setInterval(100);
  connect(&serveTimer_, &QTimer::timeout, this, [this] { batch_->Serve(); });
}

TConversionController::~TConversionController() { Detach(); }

void TConversionController::Detach() {
  if (batch_->Running()) {
    userStopped_ = true;
    batch_->Stop(true);
  }
  detached_ = true;
}

bool TConversionController::BatchRunning() const { return batch_->Running(); }

void TConversionController::ShowPlayOutputFor(int row) {
  const TTaskList& list = model_.List();
  EnableAction(states_.Actions().PlayOutput,
               !BatchRunning() && row >= 0 && size_t(row) < list.Count() &&
                   list.Row(size_t(row)).State == kStateFinished);
}

void TConversionController::ShowBatchState() {
  if (!BatchRunning()) return;
  if (paused_) states_.ShowPausedState();
  else states_.ShowConvertingState();
  EnableAction(states_.Actions().Remove, model_.List().SelectedRow() >= 0);
}

void TConversionController::Start() {
  TTaskList& list = model_.List();
  if (list.Empty()) return;
  const std::string setting = ReadThreadPriority ? ReadThreadPriority() : std::string("tpNormal");
  if (std::optional<int32_t> priority = PriorityForSetting(setting))
    engine_.SetThreadPriority(*priority);

  if (states_.StartMode() == smResume) {
    if (!batch_->Running()) return;
    batch_->Resume();
    paused_ = false;
    states_.ShowResumedState();
    EnableAction(states_.Actions().Remove, list.SelectedRow() >= 0);
    return;
  }
  if (batch_->Running()) return;
  if (!engine_.LibrariesLoaded() && LoadLibraries && !LoadLibraries()) return;
  // The rows this batch converts, for its overall progress.
  batchTotalMs_ = 0;
  batchRows_.clear();
  for (const TTaskRow& row : list.Rows())
    if (row.State != kStateFinished) {
      batchTotalMs_ += lengthMs(row.Length);
      batchRows_.push_back(row.Id);
    }
  batchDoneMs_ = 0;
  runningDoneMs_.clear();
  speedSamples_.clear();
  batchClock_.start();
  progressEmitted_.invalidate();
  finish_.Cancel();
  userStopped_ = false;
  paused_ = false;
  // Every row that is not finished converts in this one batch. The runner runs as many jobs at
  // once as the batch rule shared with quorvia-cli allows for the machine's cores and memory and
  // starts the next row whenever one ends.
  if (Machine) batch_->SetMachine(Machine());
  if (!batch_->Start()) return;
  serveTimer_.start();
  states_.ShowConvertingState();
  // Rows that wait can be removed while the batch converts others.
  EnableAction(states_.Actions().Remove, list.SelectedRow() >= 0);
  emitBatchProgress();
}

void TConversionController::Pause() {
  if (!BatchRunning()) return;
  batch_->Pause();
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

void TConversionController::progressChanged(size_t row, const TTaskProgress& p) {
  TTaskList& list = model_.List();
  const TTaskRow& r = list.Row(row);
  const int64_t length = lengthMs(r.Length);
  int64_t done = 0;
  if (const std::optional<int64_t> percent = ProgressPercent(p)) done = length * *percent / 100;
  else done = std::min<int64_t>(std::max(p.CurrentDuration, 0), length);
  runningDoneMs_[r.Id] = done;
  // The status line follows the selected row (the first when none is).
  const int selected = list.SelectedRow();
  if (int(row) == (selected >= 0 ? selected : 0)) states_.SetStatus(StatusLine(p));
  if (!progressEmitted_.isValid() || progressEmitted_.elapsed() >= 100) emitBatchProgress();
}

TConversionController::TBatchProgress TConversionController::BatchProgress() const {
  TBatchProgress out;
  int64_t done = batchDoneMs_;
  for (const auto& [id, ms] : runningDoneMs_) done += ms;
  if (batchTotalMs_ > 0) out.Percent = int(std::clamp<int64_t>(done * 100 / batchTotalMs_, 0, 100));
  out.TimeLeft = tr("正在估算…");
  // The source time converted per second of converting, by all running jobs together, over the
  // last minute since the first source time was done: the seconds a job takes to start (opening,
  // probing, the encoder's first pictures) count as they come. Until a few seconds and a little
  // of the batch are done, any figure would be a guess.
  if (speedSamples_.size() >= 2 && batchTotalMs_ > 0) {
    const auto& [t0, d0] = speedSamples_.front();
    const auto& [t1, d1] = speedSamples_.back();
    if (t1 - t0 >= kEstimateAfterMs && d1 > d0 && done * 50 >= batchTotalMs_) {
      const double speed = double(d1 - d0) / double(t1 - t0);  // source ms per ms
      out.LeftMs = int64_t(double(std::max<int64_t>(batchTotalMs_ - done, 0)) / speed);
      out.TimeLeft = QString::fromStdString(FormatDuration(out.LeftMs * 1000));
    }
  }
  return out;
}

void TConversionController::emitBatchProgress() {
  if (detached_) return;
  progressEmitted_.start();
  int64_t done = batchDoneMs_;
  for (const auto& [id, ms] : runningDoneMs_) done += ms;
  const int64_t now = batchClock_.isValid() ? batchClock_.elapsed() : 0;
  if (!paused_) {
    if (done > 0) speedSamples_.emplace_back(now, done);
    while (speedSamples_.size() > 2 && now - speedSamples_.front().first > 60000)
      speedSamples_.pop_front();
  } else {
    speedSamples_.clear();  // the speed starts afresh after a pause
  }
  const TBatchProgress p = BatchProgress();
  emit BatchProgressChanged(p.Percent, p.TimeLeft);
}

void TConversionController::Flush() { batch_->Serve(); }

bool TConversionController::JoinBatch(const std::vector<uint64_t>& rowIds) {
  if (!BatchRunning() || batch_->AddRows(rowIds) == 0) return false;
  const TTaskList& list = model_.List();
  for (uint64_t id : rowIds) {
    const int r = list.FindId(id);
    if (r < 0 || list.Row(size_t(r)).State != kStateWaiting) continue;
    batchRows_.push_back(id);
    batchTotalMs_ += lengthMs(list.Row(size_t(r)).Length);
  }
  if (!detached_) emitBatchProgress();
  return true;
}

const char TConversionController::kShowFailedLink[] = "#failed";

QString TConversionController::SummaryText(const TBatchSummary& s) {
  if (s.Failed == 0) return tr("转换完成");
  if (s.Converted == 0 && s.Failed == s.Total) return tr("%1 个中 %2 个失败").arg(s.Total).arg(s.Failed);
  return tr("已转换 %1 个，%2 个失败 — <a href=\"%3\">显示</a>")
      .arg(s.Converted)
      .arg(s.Failed)
      .arg(QLatin1String(kShowFailedLink));
}

void TConversionController::handleBatchEnd(const TBatchEnd& end) {
  serveTimer_.stop();
  paused_ = false;
  TTaskList& list = model_.List();
  int finished = 0;
  for (size_t i = 0; i < list.Count(); ++i)
    if (list.Row(i).State == kStateFinished) ++finished;
  summary_ = TBatchSummary{};
  summary_.Stopped = end.Stopped;
  for (uint64_t id : batchRows_) {
    const int r = list.FindId(id);
    if (r < 0) continue;  // removed meanwhile
    ++summary_.Total;
    const std::string& state = list.Row(size_t(r)).State;
    if (state == kStateFinished) ++summary_.Converted;
    else if (state == kStateFailed) ++summary_.Failed;
  }
  batchRows_.clear();
  runningDoneMs_.clear();
  if (ListChanged) ListChanged(true);
  if (detached_) return;
  states_.ShowBatchEndState();
  ShowPlayOutputFor(list.SelectedRow());
  // Rows that wait or failed are converted by the next start (a failed one prepared anew).
  EnableAction(states_.Actions().Start, finished < int(list.Count()));
  EnableAction(states_.Actions().Remove, list.SelectedRow() >= 0);
  if (clearing_) return;  // cleared away: nothing to report, no finish action
  TaskLog("***Conversion finished: " + std::to_string(finished) + " of " +
          std::to_string(list.Count()) + " tasks done" +
          (summary_.Failed > 0 ? ", " + std::to_string(summary_.Failed) + " failed." : "."));
  // What happened, in one line: never "转换完成" when rows failed.
  if (!summary_.Stopped) states_.SetStatus(SummaryText(summary_));
  // The batch-end handling runs after a stop as well: the finish action too.
  finish_.BatchEnded();
  emit BatchProgressChanged(-1, QString());
  emit BatchSummarized(summary_);
  emit BatchEnded();
}

void TConversionController::Stop() {
  if (!BatchRunning()) return;
  if (!prompts_.Confirm(tr(kStopQuestion))) return;
  if (!BatchRunning()) return;  // it ended while the question was open: nothing to stop
  userStopped_ = true;
  // Running rows stop, their temporary outputs go, and they wait again with their names:
  // nothing is prepared again.
  batch_->Stop(true);
  states_.ShowStoppedState();
  EnableAction(states_.Actions().Remove, model_.List().SelectedRow() >= 0);
}

bool TConversionController::ConfirmExit() {
  const QAction* stop = states_.Actions().Stop;
  if (stop && stop->isEnabled()) return prompts_.Confirm(tr(kStopQuestion));
  return true;
}

void TConversionController::afterRemoval() {
  TTaskList& list = model_.List();
  if (list.Empty()) {
    states_.ShowEmptyListState();
    if (FillOptionPanel) FillOptionPanel();
  } else {
    // The count and the name field follow the rows that are left.
    if (!BatchRunning()) states_.SetStatus(QCoreApplication::translate("TaskStates", "共有 %1 个项目").arg(list.Count()));
    const int row = list.SelectedRow();
    states_.RowSelectionChanged(row >= 0, row >= 0 ? QString::fromStdString(list.Row(size_t(row)).Caption)
                                                   : QString());
  }
  EnableAction(states_.Actions().Start, !list.Empty() && !BatchRunning());
  if (ListChanged) ListChanged(false);
}

void TConversionController::Remove() {
  TTaskList& list = model_.List();
  // The rows by their Ids: positions move as rows go, and the view's selection follows them.
  std::vector<uint64_t> ids;
  for (const TTaskRow& r : list.Rows())
    if (r.Selected) ids.push_back(r.Id);
  if (ids.empty()) return;
  ++removing_;
  for (uint64_t id : ids) {
    const int row = list.FindId(id);
    if (row < 0) continue;
    const TTaskRow& r = list.Row(size_t(row));
    if (r.State != kStateFinished && BatchRunning())
      batchTotalMs_ = std::max<int64_t>(batchTotalMs_ - lengthMs(r.Length), 0);
    runningDoneMs_.erase(id);
    batch_->RemoveTask(size_t(row));
    model_.RowsRemoved(row);
  }
  --removing_;
  afterRemoval();
}

void TConversionController::Clear() {
  const QAction* stop = states_.Actions().Stop;
  const bool running = stop && stop->isEnabled();
  if (running && !prompts_.Confirm(tr(kClearQuestion))) return;
  clearing_ = true;
  batch_->ClearTasks();
  clearing_ = false;
  model_.Reset();
  states_.ShowEmptyListState();
  if (FillOptionPanel) FillOptionPanel();
  if (ListChanged) ListChanged(false);
}

}  // namespace qv
