/*
 * Presents the task list to Qt's item views and sets up the tree view that shows it.
 * TTaskListModel reads rows from the TTaskList it wraps and only counts the rows it has been told
 * of through RowsInserted, RowsRemoved and Reset, so the list is changed first and the model told
 * afterwards. Sorting reorders the list itself and then signals Sorted, so the view can pick up
 * the selection from the rows' Selected flags again. SetupTaskListView wires the header clicks,
 * the row filter and the debounced column fitting to the model's signals, and TStateDelegate draws
 * a progress bar in the state cell.
 */
#include "shell/tasklistmodel.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qv {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// The shown texts of the state column ("等待", "失败" and "N/A"; percentages stay as they are).
QString stateText(const std::string& state) {
  // Waiting and failed rows get a translated word; any other state, such as "45%", is shown as
  // stored.
  if (state == kStateWaiting) return QCoreApplication::translate("TaskList", "等待");
  if (state == kStateFailed) return QCoreApplication::translate("TaskList", "失败");
  return text(state);
}

}  // namespace

QString TTaskListModel::StreamsTip(const TOutputStreams& streams) {
  // With no audio, no subtitles and nothing burned in, there is no tip. For example, Audio 2 and
  // Subtitles 1 uses the one-subtitle wording with %1 set to 2.
  if (!streams.Audio && !streams.Subtitles && !streams.Burned) return {};
  QString tip = streams.Subtitles == 1
                    ? QCoreApplication::translate("TaskList", "%1 个音轨，1 个字幕").arg(streams.Audio)
                    : QCoreApplication::translate("TaskList", "%1 个音轨，%2 个字幕")
                          .arg(streams.Audio)
                          .arg(streams.Subtitles);
  if (streams.Burned) tip += QCoreApplication::translate("TaskList", "，字幕烧录在画面中");
  return tip;
}

TTaskListModel::TTaskListModel(TTaskList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list), shown_(int(list.Count())) {}

int TTaskListModel::rowCount(const QModelIndex& parent) const {
  // shown_ is the number of rows the view has been told of, which can lag the list until
  // RowsInserted or Reset runs.
  return parent.isValid() ? 0 : shown_;
}

int TTaskListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : tcCount;
}

QVariant TTaskListModel::data(const QModelIndex& index, int role) const {
  // This also guards rows the view still knows of after the list has already shrunk, before
  // RowsRemoved has run.
  if (!index.isValid() || index.row() >= int(list_.Count())) return {};
  const TTaskRow& r = list_.Row(size_t(index.row()));
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case tcName: return text(r.Caption);
        case tcLength: return text(r.Length);
        case tcInputSize: return text(r.InputSize);
        case tcProfile: return text(r.ProfileText);
        case tcState: return stateText(r.State);
        case tcRemaining: return text(r.Remaining);
      }
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() == tcState) return int(Qt::AlignCenter);
      return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole: {
      // A failure message replaces every other tip. The name column shows the input path, followed
      // by the streams line when there is one.
      if (!r.Failure.empty()) return text(r.Failure);
      const QString streams = StreamsTip(r.Task.OutputStreams);
      if (index.column() == tcName)
        return streams.isEmpty() ? text(r.Task.InputFile) : text(r.Task.InputFile) + "\n" + streams;
      return streams.isEmpty() ? QVariant() : QVariant(streams);
    }
    case Qt::ForegroundRole:
      if (r.State == kStateFailed && index.column() == tcState) return QColor(0xc0, 0x30, 0x30);
      return {};
    case Qt::UserRole:  // the percentage behind the state text
      // This gives -1 when the state is not a percentage. The delegate uses it to draw the bar
      // without parsing the text again.
      return StatePercent(text(r.State));
  }
  return {};
}

QVariant TTaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  // Same alignment as the cells, so the state header sits over its centred column.
  if (role == Qt::TextAlignmentRole)
    return int(section == tcState ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (section) {
    case tcName: return QCoreApplication::translate("TaskList", "名称");
    case tcLength: return QCoreApplication::translate("TaskList", "长度");
    case tcInputSize: return QCoreApplication::translate("TaskList", "输入大小");
    case tcProfile: return QCoreApplication::translate("TaskList", "目标预置");
    case tcState: return QCoreApplication::translate("TaskList", "状态");
    case tcRemaining: return QCoreApplication::translate("TaskList", "剩余时间");
  }
  return {};
}

void TTaskListModel::RowsInserted(int first, int count) {
  if (count <= 0) return;
  // Qt needs the new rows' range, from first to first+count-1, before shown_ grows. Three rows
  // added at 10 give 10..12.
  beginInsertRows({}, first, first + count - 1);
  shown_ += count;
  endInsertRows();
}

void TTaskListModel::RowsRemoved(int first, int count) {
  if (count <= 0) return;
  beginRemoveRows({}, first, first + count - 1);
  shown_ -= count;
  endRemoveRows();
}

void TTaskListModel::RowChanged(int row) {
  // A row the view has not been told of yet has nothing to repaint.
  if (row < 0 || row >= shown_) return;
  emit dataChanged(index(row, 0), index(row, tcCount - 1));
}

void TTaskListModel::Reset() {
  beginResetModel();
  shown_ = int(list_.Count());
  endResetModel();
}

bool TaskRowShown(const TTaskRow& row, TTaskFilter filter) {
  switch (filter) {
    case TTaskFilter::All: return true;
    case TTaskFilter::Failed: return row.State == kStateFailed;
    case TTaskFilter::Finished: return row.State == kStateFinished;
    // Every row that is neither failed nor finished counts as waiting, including rows being
    // converted.
    case TTaskFilter::Waiting: return row.State != kStateFailed && row.State != kStateFinished;
  }
  return true;
}

namespace {

// Seconds of a "HH:MM:SS" length; -1 for "N/A".
long long lengthSeconds(const std::string& text) {
  long long h = 0, m = 0, s = 0;
  // For example, "01:02:03" gives 3723. Text that does not parse, such as "N/A", gives -1 and
  // sorts before every real length in ascending order.
  return std::sscanf(text.c_str(), "%lld:%lld:%lld", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

// Rows being converted first, then waiting, failed and finished ones.
int stateRank(const std::string& state, int* percent) {
  *percent = TTaskListModel::StatePercent(QString::fromStdString(state));
  if (state == kStateFinished) return 3;
  if (state == kStateFailed) return 2;
  // Rows with a percentage or an unknown state rank first, as rows being converted. Waiting rows
  // come next.
  if (*percent >= 0 || state == kStateUnknown) return 0;
  return 1;
}

}  // namespace

void TTaskListModel::sort(int column, Qt::SortOrder order) {
  auto less = [column](const TTaskRow& a, const TTaskRow& b) {
    switch (column) {
      case tcLength: return lengthSeconds(a.Length) < lengthSeconds(b.Length);
      // Compares only the number atof reads at the start of the size text.
      case tcInputSize: return std::atof(a.InputSize.c_str()) < std::atof(b.InputSize.c_str());
      case tcState: {
        int pa = 0, pb = 0;
        const int ra = stateRank(a.State, &pa), rb = stateRank(b.State, &pb);
        // Within a rank, a higher percentage sorts first. Ascending, "75%" comes before "40%", and
        // both come before waiting rows.
        return ra != rb ? ra < rb : pa > pb;
      }
      case tcProfile: return a.ProfileText < b.ProfileText;
      case tcRemaining: return a.Remaining < b.Remaining;
      default:
        return QString::fromStdString(a.Caption).localeAwareCompare(
                   QString::fromStdString(b.Caption)) < 0;
    }
  };
  // A -1 indicator, as set up by SetupTaskListView, or any other column outside the table leaves
  // the list as it is.
  if (column < 0 || column >= tcCount) return;
  // The rows themselves move in the list, so the model is reset rather than told of single moves.
  beginResetModel();
  if (order == Qt::AscendingOrder)
    list_.SortRows(less);
  else
    list_.SortRows([&less](const TTaskRow& a, const TTaskRow& b) { return less(b, a); });
  endResetModel();
  emit Sorted();
}

void TTaskListModel::SetFilter(TTaskFilter filter) {
  filter_ = filter;
  emit FilterChanged();
}

int TTaskListModel::StatePercent(const QString& state) {
  if (!state.endsWith(QLatin1Char('%'))) return -1;
  bool ok = false;
  // "45%" gives 45, and "x%" or "%" gives -1.
  const int p = state.left(state.size() - 1).toInt(&ok);
  return ok ? p : -1;
}

void TStateDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
  const int percent = index.data(Qt::UserRole).toInt();
  // No bar is drawn at 0% or 100%, nor when the state is not a percentage.
  if (percent > 0 && percent < 100) {
    // A bar along the bottom of the cell, under the text.
    QRect bar = option.rect.adjusted(4, option.rect.height() - 6, -4, -2);
    painter->save();
    painter->fillRect(bar, option.palette.color(QPalette::Midlight));
    bar.setWidth(bar.width() * percent / 100);
    painter->fillRect(bar, QColor(0x3a, 0x8f, 0xd6));
    painter->restore();
  }
  QStyledItemDelegate::paint(painter, option, index);
}

void SetupTaskListView(QTreeView* view, TTaskListModel* model) {
  view->setModel(model);
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSortingEnabled(false);  // sorted by a header click only, never by itself
  view->setItemDelegateForColumn(tcState, new TStateDelegate(view));
  // Keep the selection colour when the list loses focus.
  QPalette pal = view->palette();
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
               pal.color(QPalette::Active, QPalette::HighlightedText));
  view->setPalette(pal);
  QHeaderView* header = view->header();
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  // Columns fit their content when rows come or go, not at every progress report (that would
  // measure every row each time).
  for (int c = 0; c < tcCount; ++c) header->setSectionResizeMode(c, QHeaderView::Interactive);
  header->resizeSection(tcRemaining, 87);
  // A click on a header sorts by that column; another click turns the order round.
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // This starts with no column sorted, so the list keeps its own order until a header is clicked.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  QObject::connect(header, &QHeaderView::sortIndicatorChanged, model,
                   [model](int column, Qt::SortOrder order) { model->sort(column, order); });
  // After a sort the view's selection still points at the old row numbers, so it is rebuilt from
  // the rows' Selected flags.
  QObject::connect(model, &TTaskListModel::Sorted, view,
                   [view, model] { SyncViewSelection(view, model); });
  // The filter hides rows, and follows the rows as they come and change. Showing every row,
  // nothing is to be done (the list may be long, and rows come and go one at a time).
  auto hidden = std::make_shared<bool>(false);
  auto hide = [view, model, hidden](int first, int last) {
    // The hidden flag means some rows may still be hidden. Switching back to All runs this once to
    // show them again before hideAll clears the flag.
    if (model->Filter() == TTaskFilter::All && !*hidden) return;
    const TTaskList& list = model->List();
    // The loop is limited by both the model's count and the list's, because either may be ahead of
    // the other.
    for (int i = std::max(first, 0); i <= last && i < model->rowCount(); ++i)
      if (size_t(i) < list.Count())
        view->setRowHidden(i, {}, !TaskRowShown(list.Row(size_t(i)), model->Filter()));
  };
  auto hideAll = [model, hide, hidden] {
    hide(0, model->rowCount() - 1);
    *hidden = model->Filter() != TTaskFilter::All;
  };
  QObject::connect(model, &TTaskListModel::FilterChanged, view, hideAll);
  QObject::connect(model, &TTaskListModel::Sorted, view, hideAll);
  QObject::connect(model, &QAbstractItemModel::modelReset, view, hideAll);
  QObject::connect(model, &QAbstractItemModel::rowsInserted, view,
                   [hide](const QModelIndex&, int first, int last) { hide(first, last); });
  // After a removal the later rows move up, so every row is checked again instead of only a range.
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, hideAll);
  QObject::connect(model, &QAbstractItemModel::dataChanged, view,
                   [hide](const QModelIndex& a, const QModelIndex& b) { hide(a.row(), b.row()); });
  // One fitting for a run of changes (adding a folder inserts many rows in one slice).
  auto pending = std::make_shared<bool>(false);
  // A long add inserts rows in slice after slice: measuring the rows (text layout of up to a
  // thousand of them) after each would cost more than adding them, so a long list is fitted at
  // most twice a second.
  auto fit = [view, pending] {
    // A fitting is already queued, so this run of changes is covered by it.
    if (*pending) return;
    *pending = true;
    // A delay of 0 still waits for the next turn of the event loop, so all rows inserted in one
    // slice are measured once.
    const int delay = view->model() && view->model()->rowCount() > 200 ? 500 : 0;
    QTimer::singleShot(delay, view, [view, pending] {
      *pending = false;
      // Only the columns before tcRemaining are fitted, so that column keeps the 87 pixels set
      // above.
      for (int c = 0; c < tcRemaining; ++c) view->resizeColumnToContents(c);
    });
  };
  QObject::connect(model, &QAbstractItemModel::rowsInserted, view, fit);
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, fit);
  QObject::connect(model, &QAbstractItemModel::modelReset, view, fit);
  // This fits the columns to any rows the list already has when the view is set up.
  fit();
}

void SyncViewSelection(QTreeView* view, TTaskListModel* model) {
  QItemSelectionModel* sel = view->selectionModel();
  if (!sel) return;
  QItemSelection selection;
  const TTaskList& list = model->List();
  for (size_t i = 0; i < list.Count(); ++i)
    if (list.Row(i).Selected)
      selection.select(model->index(int(i), 0), model->index(int(i), tcCount - 1));
  // ClearAndSelect drops any selection the view had that the list does not mark.
  sel->select(selection, QItemSelectionModel::ClearAndSelect);
  const int current = list.SelectedRow();
  if (current >= 0)
    sel->setCurrentIndex(model->index(current, 0), QItemSelectionModel::NoUpdate);
}

}  // namespace qv
