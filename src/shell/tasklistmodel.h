// The task list as the window shows it: a table model over the rows of TTaskList (columns
// "名称", "长度", "输入大小", "目标预置", "状态", "剩余时间"), a delegate that draws the state
// column's progress behind its text, and the set-up of the view (lvFiles).
//
// The task list is changed by task preparation, the conversion control and the add controller;
// they tell the model afterwards what changed (RowsInserted, RowsRemoved, RowChanged, Reset).
// The model keeps the row count the view knows until it is told, so the view never reads a row
// the list no longer has. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include "tasks/tasklist.h"

class QTreeView;

namespace qv {

enum TTaskColumn : int {
  tcName = 0,
  tcLength,
  tcInputSize,
  tcProfile,
  tcState,
  tcRemaining,
  tcCount
};

// Which rows the list shows ("显示：全部 / 等待 / 失败 / 已完成"). Waiting rows include the ones
// being converted.
enum class TTaskFilter : int { All = 0, Waiting, Failed, Finished };
bool TaskRowShown(const TTaskRow& row, TTaskFilter filter);

class TTaskListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TTaskListModel(TTaskList& list, QObject* parent = nullptr);

  TTaskList& List() { return list_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The list got `count` rows at `first` / lost them / changed row i / changed anyhow.
  void RowsInserted(int first, int count = 1);
  void RowsRemoved(int first, int count = 1);
  void RowChanged(int row);
  void Reset();

  // Sorts the list's rows by a column (name, length, size, state, profile, time left); the view's
  // selection follows the rows (Sorted).
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  TTaskFilter Filter() const { return filter_; }
  // The rows the filter leaves out are hidden in the views (FilterChanged).
  void SetFilter(TTaskFilter filter);

  // The percentage a state text stands for ("37%" -> 37), -1 for any other text.
  static int StatePercent(const QString& state);
  // The row's tip about its output: "2 audio, 1 subtitle" ("" when it carries neither).
  static QString StreamsTip(const TOutputStreams& streams);

 private:
  TTaskList& list_;
  int shown_ = 0;  // the row count the view has been told
  TTaskFilter filter_ = TTaskFilter::All;

 signals:
  void Sorted();
  void FilterChanged();
};

// Draws the state column: a thin progress bar behind the text while a row converts, the text
// itself exactly as the row has it.
class TStateDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

// Report view: whole-row selection of several rows, read-only, selection shown without focus,
// the state column centred, "剩余时间" 87 pixels wide, the others sized to their content; a
// click on a column's header sorts the rows by it, and the model's filter hides rows.
void SetupTaskListView(QTreeView* view, TTaskListModel* model);

// Copies the Selected flags of the list into the view's selection (after rows came or went).
void SyncViewSelection(QTreeView* view, TTaskListModel* model);

}  // namespace qv
