// The enabled and disabled sets of the window's commands in each state of the task list and the
// batch (empty list, list, converting, paused, resumed, stopped, batch end), and the selection
// rule of the list. The window hands over its actions and the widgets the states touch; any of
// them may be missing (tests and partial windows), then that part is left out.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QAction;
class QLineEdit;
class QTabWidget;

namespace qv {

// The commands of the main window. Enabling an action enables its menu items and buttons.
struct TTaskActions {
  QAction* AddFile = nullptr;
  QAction* AddDir = nullptr;
  QAction* ShowProperty = nullptr;
  QAction* Minimize = nullptr;
  QAction* Exit = nullptr;
  QAction* Remove = nullptr;
  QAction* Clear = nullptr;
  QAction* PlayOutput = nullptr;
  QAction* Start = nullptr;
  QAction* Pause = nullptr;
  QAction* Stop = nullptr;
  QAction* ShowOption = nullptr;
  QAction* About = nullptr;
  QAction* Show = nullptr;
  // The three finish actions of "转换完成后".
  QAction* FinishNothing = nullptr;
  QAction* FinishExit = nullptr;
  QAction* FinishShutDown = nullptr;
};

// The widgets outside the actions that the states change.
struct TStateWidgets {
  QWidget* ProfileTree = nullptr;
  QWidget* OutputFolder = nullptr;
  QWidget* Browse = nullptr;
  QWidget* Resolution = nullptr;
  QWidget* VideoQuality = nullptr;
  QWidget* AudioQuality = nullptr;
  QLineEdit* NameBox = nullptr;
  QTabWidget* TaskPages = nullptr;  // page 0 "任务信息", page 1 "资源推荐"
  // Shows the list (true) or the picture behind it (false).
  std::function<void(bool)> ShowList;
  // The status bar text.
  std::function<void(const QString&)> SetStatus;
};

// A widget with this property set to true stays disabled when a state enables the option
// widgets (an option combo the selected profile does not use).
inline constexpr char kOptionUnused[] = "qvOptionUnused";

// Tag of Act_Start: start the batch, or resume a paused one.
enum TStartMode : int { smStart = 0, smResume = 1 };

class TUiStates {
 public:
  TUiStates(const TTaskActions& actions, const TStateWidgets& widgets)
      : a_(actions), w_(widgets) {}

  const TTaskActions& Actions() const { return a_; }
  const TStateWidgets& Widgets() const { return w_; }

  void ShowEmptyListState();
  // After a task was added; rows is the number of rows now.
  void ShowListState(int rows);
  void ShowConvertingState();
  void ShowPausedState();
  void ShowResumedState();
  void ShowStoppedState();
  // The batch has ended: the commands and widgets of the ready state, status "转换完成".
  void ShowBatchEndState();

  // The selection rule for a row that became selected or not.
  void RowSelectionChanged(bool selected, const QString& caption);

  // Act_Start's mode (its tag) and caption.
  TStartMode StartMode() const;
  void SetStartMode(TStartMode mode);

  void SetStatus(const QString& text) const;
  QString Status() const { return status_; }

 private:
  void setOptionWidgetsEnabled(bool on);
  void showPage(int from, int to);

  TTaskActions a_;
  TStateWidgets w_;
  QString status_;
};

// Enables or disables an action that may be missing.
void EnableAction(QAction* action, bool on);

}  // namespace qv
