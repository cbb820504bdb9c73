/*
 * Sets the enabled state of the task actions and option widgets for each phase of the task list:
 * empty, listed, converting, paused, resumed, stopped and batch ended. It also sets the status
 * text, the Start action's label and its mode, stored in the action's "tag" property, and switches
 * between task pages 0 and 1. Each Show method sets only the actions it names, so the others keep
 * what the previous state left. Null actions, widgets and callbacks are skipped throughout.
 */
#include "shell/uistates.h"

#include <QAction>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTabWidget>

namespace qv {

namespace {

// The translation context of the state texts.
struct TaskStates {
  // Gives the state texts the translation context "TaskStates".
  Q_DECLARE_TR_FUNCTIONS(TaskStates)
};

void enableWidget(QWidget* w, bool on) {
  // A widget whose kOptionUnused property is true stays disabled even when on is set.
  if (w) w->setEnabled(on && !w->property(kOptionUnused).toBool());
}

}  // namespace

void EnableAction(QAction* action, bool on) {
  if (action) action->setEnabled(on);
}

void TUiStates::SetStatus(const QString& text) const {
  // Keeps the last status text in status_ even though the method is const.
  const_cast<TUiStates*>(this)->status_ = text;
  if (w_.SetStatus) w_.SetStatus(text);
}

void TUiStates::setOptionWidgetsEnabled(bool on) {
  enableWidget(w_.ProfileTree, on);
  enableWidget(w_.OutputFolder, on);
  enableWidget(w_.Browse, on);
  enableWidget(w_.Resolution, on);
  enableWidget(w_.VideoQuality, on);
  enableWidget(w_.AudioQuality, on);
}

// Shows page `to` of the task pages when page `from` is showing.
void TUiStates::showPage(int from, int to) {
  // A page with nothing to show (an advertisement page without advertisements) is disabled.
  if (w_.TaskPages && w_.TaskPages->currentIndex() == from && w_.TaskPages->isTabEnabled(to))
    w_.TaskPages->setCurrentIndex(to);
}

TStartMode TUiStates::StartMode() const {
  // A null Start action, or a tag other than smResume, reads as smStart.
  return a_.Start && a_.Start->property("tag").toInt() == smResume ? smResume : smStart;
}

void TUiStates::SetStartMode(TStartMode mode) {
  if (!a_.Start) return;
  const QString text = mode == smResume ? TaskStates::tr("继续转换") : TaskStates::tr("转换全部项目");
  a_.Start->setText(text);
  a_.Start->setToolTip(text);
  a_.Start->setStatusTip(text);
  // Written here so that StartMode can read the mode back; the label, tooltip and status tip all
  // show the same text.
  a_.Start->setProperty("tag", int(mode));
}

void TUiStates::ShowEmptyListState() {
  EnableAction(a_.AddFile, true);
  for (QAction* x : {a_.Remove, a_.Clear, a_.Start, a_.Pause, a_.Stop, a_.PlayOutput,
                     a_.ShowProperty})
    EnableAction(x, false);
  SetStatus(TaskStates::tr("请添加文件"));
  if (w_.NameBox) w_.NameBox->clear();
  if (w_.ShowList) w_.ShowList(false);
}

// rows is used only in the status text.
void TUiStates::ShowListState(int rows) {
  for (QAction* x : {a_.AddFile, a_.AddDir, a_.Clear, a_.Start}) EnableAction(x, true);
  for (QAction* x : {a_.Remove, a_.Pause, a_.Stop, a_.PlayOutput, a_.ShowProperty})
    EnableAction(x, false);
  if (w_.ShowList) w_.ShowList(true);
  SetStatus(TaskStates::tr("共有 %1 个项目").arg(rows));
}

void TUiStates::ShowConvertingState() {
  EnableAction(a_.Pause, true);
  EnableAction(a_.Stop, true);
  // Files added while the batch runs join it.
  for (QAction* x : {a_.AddFile, a_.AddDir}) EnableAction(x, true);
  // Start and Clear are disabled while a batch converts.
  for (QAction* x : {a_.Remove, a_.Clear, a_.Start, a_.PlayOutput}) EnableAction(x, false);
  setOptionWidgetsEnabled(false);
  SetStatus(TaskStates::tr("开始转换"));
}

void TUiStates::ShowPausedState() {
  EnableAction(a_.Clear, true);
  EnableAction(a_.Start, true);
  SetStartMode(smResume);
  EnableAction(a_.Stop, true);
  for (QAction* x : {a_.AddFile, a_.AddDir}) EnableAction(x, true);
  for (QAction* x : {a_.Pause, a_.PlayOutput}) EnableAction(x, false);
  SetStatus(TaskStates::tr("暂停转换"));
  // Returns to page 0 only when page 1 is the one showing.
  showPage(1, 0);
}

void TUiStates::ShowResumedState() {
  EnableAction(a_.Pause, true);
  EnableAction(a_.Stop, true);
  for (QAction* x : {a_.AddFile, a_.AddDir}) EnableAction(x, true);
  for (QAction* x : {a_.Remove, a_.Clear, a_.Start, a_.PlayOutput}) EnableAction(x, false);
  // The status text, the Start label and the option widgets are left as they were.
  showPage(0, 1);
}

void TUiStates::ShowStoppedState() {
  for (QAction* x : {a_.AddFile, a_.AddDir, a_.Clear, a_.Start}) EnableAction(x, true);
  SetStartMode(smStart);
  setOptionWidgetsEnabled(true);
  for (QAction* x : {a_.Pause, a_.Stop, a_.PlayOutput}) EnableAction(x, false);
  SetStatus(TaskStates::tr("已终止"));
  showPage(1, 0);
}

void TUiStates::ShowBatchEndState() {
  for (QAction* x : {a_.AddFile, a_.AddDir, a_.Clear}) EnableAction(x, true);
  // After a batch ends, Start stays disabled and PlayOutput is enabled.
  EnableAction(a_.Start, false);
  SetStartMode(smStart);
  EnableAction(a_.Pause, false);
  EnableAction(a_.Stop, false);
  EnableAction(a_.PlayOutput, true);
  setOptionWidgetsEnabled(true);
  SetStatus(TaskStates::tr("转换完成"));
  showPage(1, 0);
}

void TUiStates::RowSelectionChanged(bool selected, const QString& caption) {
  // Clear is enabled only when Start is enabled, so not while a batch converts.
  if (a_.Start && a_.Start->isEnabled()) EnableAction(a_.Clear, true);
  // Any row can be removed, also while a batch converts others and after it ended; not while
  // files are being added (only adding disables adding).
  const bool adding = a_.AddFile && !a_.AddFile->isEnabled();
  if (!adding) EnableAction(a_.Remove, selected);
  EnableAction(a_.ShowProperty, selected);
  // The name box shows the selected row's caption and is cleared when nothing is selected.
  if (w_.NameBox) w_.NameBox->setText(selected ? caption : QString());
}

}  // namespace qv
