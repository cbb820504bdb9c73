// Conversion control: starting, pausing, resuming and stopping the batch, removing and clearing
// tasks, rebuilding the unfinished tasks after a stop, and showing the engine's progress and
// terminate events in the task list.
//
// Threads: every member runs on the GUI thread. The engine raises its events on worker threads
// inside its critical section; the handlers only record them in a queue (progress of one job
// overwrites its older, not yet shown report) and the GUI thread applies the queue every 100 ms
// while a batch runs, so a row is repainted at most once per 100 ms whatever the job count.
//
// Job indexes stay fixed while a batch runs: a row removed from a paused batch only stops its
// job, which is freed with the others at the batch end. Events of a batch that was cleared away
// are dropped, so no late event lands on a row of a later batch.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/component.h"
#include "profiles/enginetaskhost.h"
#include "profiles/profile.h"
#include "profiles/taskbatch.h"
#include "profiles/tasklist.h"
#include "profiles/taskprep.h"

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
  // Fills the option panel for the selected profile (after the list became empty).
  std::function<void()> FillOptionPanel;
  // The machine the batch is planned for; the process's cores and memory unless set.
  std::function<TMachineResources()> Machine;

  // ---- commands ----
  void Start();  // Act_Start: start (tag 0) or resume (tag 1)
  void Pause();
  void Stop();  // asks first
  void Remove();
  void Clear();  // asks first while a batch runs
  // Act_Exit's question: true when the window may close.
  bool ConfirmExit();
  void RebuildUnfinishedTasks();

  // A batch was started and has not ended (running or paused).
  bool BatchRunning() const;
  bool Paused() const { return paused_; }

  // Applies the recorded engine events now.
  void Flush();
  // Stops the engine's events from reaching the window (close query). The engine's handlers
  // stay set but record nothing any more.
  void Detach();

  EngineTaskHost& Host() { return host_; }

 signals:
  // The batch has ended (after its end handling).
  void BatchEnded();

 public:
  // The status bar line for a progress report, in the window's language.
  static QString StatusLine(const TTaskProgress& p);

 private:
  struct Sink;
  void startEngine(int32_t rows);
  void handleBatchEnd();
  void endBatchLocally();
  void rowsRemoved(int first);
  void afterRemoval();
  // Waits (serving deliveries) until the current batch's end was handled; bounded.
  void waitForBatchEnd();

  TCustomFFmpegEngine& engine_;
  EngineTaskHost host_;
  TTaskListModel& model_;
  TUiStates& states_;
  TPrompts& prompts_;
  TFinishActions& finish_;
  std::shared_ptr<Sink> sink_;  // shared with the engine's handlers
  QTimer flushTimer_;
  int batchGen_ = 0;  // generation of the last batch started
  bool paused_ = false;
  bool userStopped_ = false;
  bool flushing_ = false;
};

}  // namespace qv
