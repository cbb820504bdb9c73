/*
 * Keeps the after-batch choice as one ticked item among up to three checkable actions. When a
 * batch ends it runs the choice on the system-action timer's first tick: exit through the owner's
 * callback, power off through TPowerControl, or nothing.
 */
#include "shell/finishactions.h"

#include <QAction>

#include "shell/powercontrol.h"

namespace qv {

TFinishActions::TFinishActions(QAction* nothing, QAction* exit, QAction* shutDown,
                               QTimer& timer, TPowerControl& power,
                               std::function<void()> exitProgram, QObject* parent)
    : QObject(parent), TimerSysControl(timer), items_{nothing, exit, shutDown}, power_(power),
      exitProgram_(std::move(exitProgram)) {
  // The timer is repeating, but Tick stops it before acting, so each BatchEnded gives one action
  // about 5 seconds later.
  TimerSysControl.setInterval(5000);
  TimerSysControl.setSingleShot(false);
  connect(&TimerSysControl, &QTimer::timeout, this, &TFinishActions::Tick);
  for (int i = 0; i < 3; ++i) {
    if (!items_[i]) continue;
    items_[i]->setCheckable(true);
    // The item's index is cast to the action, so the slots must follow the enum order faNothing,
    // faExit, faShutDown.
    connect(items_[i], &QAction::triggered, this, [this, i] { Choose(TFinishAction(i)); });
  }
  // The choice starts as nothing, so no action runs until the user picks one.
  Choose(faNothing);
}

void TFinishActions::Choose(TFinishAction action) {
  action_ = action;
  for (int i = 0; i < 3; ++i)
    if (items_[i]) items_[i]->setChecked(i == int(action));
}

void TFinishActions::BatchEnded() { TimerSysControl.start(); }

void TFinishActions::ShutDownComputer() { power_.PowerOff(); }

void TFinishActions::Tick() {
  // Stopped first: the exit below destroys the window that owns us.
  TimerSysControl.stop();
  // With faNothing, the tick only stops the timer.
  if (action_ == faExit) {
    if (exitProgram_) exitProgram_();
  } else if (action_ == faShutDown) {
    ShutDownComputer();
  }
}

}  // namespace qv
