// The task commands of the main window: the task list view, the conversion control, adding
// files and folders (also by dropping them on the window and from the command line), the finish
// actions, the tray icon, the settings, properties and about dialogs, the conversion preview
// window and the keyboard shortcuts. The window makes one of these once its controls exist.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <memory>

#include "shell/powercontrol.h"

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {

class TAddFilesController;
class TConversionController;
class TFinishActions;
class TFrmAbout;
class TFrmOption;
class TFrmProperty;
class TPrompts;
class TTaskListModel;
class TTaskKeeper;
class TTrayController;
class TUiStates;

namespace shell {

class TFrmMain;

class TTaskCommands : public QObject {
  Q_OBJECT
 public:
  // power: what "关闭计算机" asks; null for the system's login manager.
  explicit TTaskCommands(TFrmMain& window, std::unique_ptr<TPowerControl> power = nullptr);
  ~TTaskCommands() override;

  TTaskListModel& Model() { return *model_; }
  TUiStates& States() { return *states_; }
  TConversionController& Conversion() { return *conversion_; }
  TAddFilesController& Adder() { return *adder_; }
  TFinishActions& Finish() { return *finish_; }
  TTrayController& Tray() { return *tray_; }
  TTaskKeeper& Keeper() { return *keeper_; }

  // The rows of the list changed in a way the view was not told of.
  void RowsReset();
  // Files and folders from the command line or a later copy of the program.
  void AddPaths(const QStringList& paths);
  // The close query: a running batch is stopped (its temporary outputs removed), the engine's
  // events no longer reach the window, and the list is saved.
  void Detach();
  // Starts restoring the list saved at the last run into the (empty) list: its rows come in
  // slices while the window runs, and the status bar tells how many once all are in.
  void RestoreTasks();
  // The restore, if one is under way, is finished now: every saved row is in the list.
  void FinishRestore();
  // Selects the failed rows (the "显示" of a batch's summary) and brings the first in sight.
  void SelectFailedRows();

  // The task list's context menu for the rows selected now (the caller owns it): add file,
  // remove, clear, play output, properties, open output folder, convert again.
  QMenu* BuildListMenu();

  // The dialogs, made on first use.
  TFrmOption& OptionDialog();
  TFrmProperty& PropertyDialog();
  TFrmAbout& AboutDialog();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void connectActions();
  // The title, the tray's tip and the window's batch line; percent -1: no batch.
  void showBatchProgress(int percent, const QString& timeLeft);
  void showListMenu(const QPoint& globalPos);
  void selectionChanged();

  TFrmMain& w_;
  std::unique_ptr<TPowerControl> power_;
  std::unique_ptr<TPrompts> prompts_;
  std::unique_ptr<TUiStates> states_;
  TTaskListModel* model_;
  TFinishActions* finish_;
  TConversionController* conversion_;
  TAddFilesController* adder_;
  TTrayController* tray_;
  TTaskKeeper* keeper_;
  QPointer<TFrmOption> option_;
  QPointer<TFrmProperty> property_;
  QPointer<TFrmAbout> about_;
  bool userScrolled_ = false;  // the list was scrolled by hand during the batch
};

// The version text the about dialog shows for the running program.
QString ProgramVersionText();

}  // namespace shell
}  // namespace qv
