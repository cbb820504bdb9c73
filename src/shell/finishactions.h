// What happens after a batch: nothing, exit the program, or power the machine off, chosen in
// the "转换完成后" sub-menu. Exactly one of the three items is ticked; five seconds after the
// batch end the system-action timer (TimerSysControl) carries out the ticked one.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QAction;

namespace qv {

class TPowerControl;

enum TFinishAction : int { faNothing = 0, faExit = 1, faShutDown = 2 };

class TFinishActions : public QObject {
  Q_OBJECT

 public:
  // The three items (any may be null) and the system-action timer (TimerSysControl, set to
  // 5000 ms here); exit runs the Exit command without a question.
  TFinishActions(QAction* nothing, QAction* exit, QAction* shutDown, QTimer& timer,
                 TPowerControl& power, std::function<void()> exitProgram,
                 QObject* parent = nullptr);

  TFinishAction Action() const { return action_; }
  // Ticks one item and unticks the other two.
  void Choose(TFinishAction action);

  // The batch has ended: the timer starts (5000 ms).
  void BatchEnded();
  // A new batch starts: a pending finish action is dropped.
  void Cancel() { TimerSysControl.stop(); }
  bool Pending() const { return TimerSysControl.isActive(); }
  TPowerControl& Power() { return power_; }

  // The timer's tick: the ticked action, then the timer stops.
  void ShutDownComputer();
  void Tick();

  QTimer& TimerSysControl;

 private:
  QAction* items_[3];
  TPowerControl& power_;
  std::function<void()> exitProgram_;
  TFinishAction action_ = faNothing;
};

}  // namespace qv
