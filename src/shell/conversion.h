// Conversion control: starting, pausing, resuming and stopping the batch, removing and clearing
// tasks, rebuilding the unfinished tasks after a stop, and showing the engine's progress and
// terminate events in the task list.
//
// The batch runner shared with quorvia-cli (TTaskBatch) does the work: it makes a row's job when
// it starts the row and frees it when it ends, writes every output under a temporary name until
// it is whole, and gives a stopped row back as waiting with its output name. A stop rebuilds
// nothing.
//
// Threads: every member runs on the GUI thread. The engine raises its events on worker threads;
// the runner records them (a newer report of a job replaces one not yet shown) and applies them
// at the GUI thread's next serving point.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/component.h"
#include "profiles/profile.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbatch.h"
#include "tasks/tasklist.h"
#include "tasks/taskprep.h"

namespace qv {

class TTaskListModel;
class TUiStates;
class TPrompts;
class TFinishActions;

// What a task is prepared against: a profile with its tree text, the option panel's values and
// the output folder.
struct TTaskTarget {
  const TProfile* Profile = nullptr;
  std::string ProfileText;
  TTaskPanelValues Panel;
};

// The engine's ThreadPriority for the stored setting: "tpNormal" 3, "tpLower" 2, "tpLowest" 1,
// "tpIdle" 0; nullopt for any other text (the property stays as it is).
std::optional<int32_t> PriorityForSetting(const std::string& text);

class TConversionController : public QObject {
  Q_OBJECT

 public:
  TConversionController(TCustomFFmpegEngine& engine, TTaskListModel& model, TUiStates& states,
                        TPrompts& prompts, TFinishActions& finish, QObject* parent = nullptr);
  ~TConversionController() override;

  // ---- what the window provides ----
  // The stored ThreadPriority ("tpNormal" when absent).
  std::function<std::string()> ReadThreadPriority;
  // The target a rebuilt task gets: the profile of the given tree text with the panel and
  // output folder of the window; nullopt when no profile has that text.
  std::function<std::optional<TTaskTarget>(const std::string& profileText)> TargetForProfile;
  // Loads the engine's libraries when they are not yet; false when they cannot be.
  std::function<bool()> LoadLibraries;
  // Fills the option panel for the selected profile (after the list became empty).
  std::function<void()> FillOptionPanel;
  // The machine the batch is planned for; the process's cores and memory unless set.
  std::function<TMachineResources()> Machine;
  // Prepares a restored, failed or changed row again (its profile by its recipe's key, else its
  // tree text); false with the reason.
  std::function<bool(TTaskRow& row, std::string& why)> PrepareRow;
  // The rows changed in a way that the saved list must follow (a row started, ended, was
  // removed); urgent: save before anything else happens (a job's temporary file is named).
  std::function<void(bool urgent)> ListChanged;

  // ---- commands ----
  void Start();  // Act_Start: start (tag 0) or resume (tag 1)
  void Pause();
  void Stop();  // asks first
  void Remove();
  void Clear();  // asks first while a batch runs
  // Act_Exit's question: true when the window may close.
  bool ConfirmExit();
  // Rows being removed: the view's selection must not be copied into the list meanwhile.
  bool Removing() const { return removing_ > 0; }

  // A batch was started and has not ended (running or paused).
  bool BatchRunning() const;
  // The commands of the running batch's state again (converting or paused), after an add.
  void ShowBatchState();
  // "Play output" is offered for a finished row only, outside a batch.
  void ShowPlayOutputFor(int row);
  bool Paused() const { return paused_; }

  // Rows added while the batch runs join it (TTaskBatch::AddRows); their source duration counts
  // toward the batch's progress. False when no batch runs (the rows wait for the next start).
  bool JoinBatch(const std::vector<uint64_t>& rowIds);

  // How the last batch ended, as its summary tells it.
  struct TBatchSummary {
    int Converted = 0;  // rows of the batch finished
    int Failed = 0;     // rows of the batch failed
    int Total = 0;      // rows of the batch (joined ones included)
    bool Stopped = false;
  };
  const TBatchSummary& LastSummary() const { return summary_; }
  // The summary line: "转换完成" when nothing failed, "N 个中 N 个失败" when all failed, else
  // "已转换 N 个，N 个失败 — 显示" with "显示" a link (kShowFailedLink) that selects the failed rows.
  static QString SummaryText(const TBatchSummary& s);
  static const char kShowFailedLink[];

  // Applies the recorded engine events now.
  void Flush();
  // The close query: a running batch is stopped and waited for (temporary outputs removed, the
  // rows waiting again, the list told), and nothing reaches the window any more.
  void Detach();

  EngineTaskHost& Host() { return host_; }
  TTaskBatch& Batch() { return *batch_; }

  // The whole batch's progress: percent of the source duration converted, and the time left
  // from the remaining source duration and the measured speed of all running jobs together
  // ("正在估算…" until a few seconds and a little of the batch are done).
  struct TBatchProgress {
    int Percent = 0;
    QString TimeLeft;
    int64_t LeftMs = -1;  // -1 while estimating
  };
  TBatchProgress BatchProgress() const;

 signals:
  // The batch has ended (after its end handling).
  void BatchEnded();
  // The batch's progress changed (at most about every 100 ms).
  void BatchProgressChanged(int percent, const QString& timeLeft);
  // A row's job started.
  void RowStarted(int row);
  // The batch has ended with this summary (not after Clear); the status line shows its text.
  void BatchSummarized(const TBatchSummary& summary);

 public:
  // The status bar line for a progress report, in the window's language.
  static QString StatusLine(const TTaskProgress& p);

 private:
  void handleBatchEnd(const TBatchEnd& end);
  void afterRemoval();
  void progressChanged(size_t row, const TTaskProgress& p);
  void emitBatchProgress();

  TCustomFFmpegEngine& engine_;
  EngineTaskHost host_;
  TTaskListModel& model_;
  TUiStates& states_;
  TPrompts& prompts_;
  TFinishActions& finish_;
  std::unique_ptr<TTaskBatch> batch_;
  // Serves the runner every 100 ms while a batch runs, also where no dispatcher wakes the loop.
  QTimer serveTimer_;
  bool paused_ = false;
  bool userStopped_ = false;
  bool clearing_ = false;
  bool detached_ = false;
  int removing_ = 0;
  // The rows of the running batch (joined ones too), by Id; its end counts their states. A
  // failed row shows "失败" with its reason: no box per row, one summary at the end.
  std::vector<uint64_t> batchRows_;
  TBatchSummary summary_;

  // The batch's progress: the source duration (ms) of the rows it converts, of those done, and
  // of each running job's part done; the speed over the last seconds.
  int64_t batchTotalMs_ = 0;
  int64_t batchDoneMs_ = 0;
  std::map<uint64_t, int64_t> runningDoneMs_;  // row Id -> ms of its source converted
  std::deque<std::pair<int64_t, int64_t>> speedSamples_;  // (ms since start, done ms)
  QElapsedTimer batchClock_;
  QElapsedTimer progressEmitted_;
};

}  // namespace qv
