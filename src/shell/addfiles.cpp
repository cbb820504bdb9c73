#include "shell/addfiles.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <set>

#include "shell/prompts.h"
#include "shell/tasklistmodel.h"
#include "shell/uistates.h"
#include "tasks/taskbuild.h"

namespace qv {

namespace {

// How long one slice of adding may keep the GUI thread.
constexpr int kSliceMs = 30;

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The open-file dialog's filter: the video masks, in both letter cases for file systems that
// tell them apart.
QString videoFilter() {
  QStringList patterns;
  for (const std::string& m : SplitMasks(kVideoMasks)) {
    patterns << QString::fromStdString(m) << QString::fromStdString(m).toLower();
  }
  return TAddFilesController::tr("视频文件") + " (" + patterns.join(' ') + ")";
}

}  // namespace

TAddFilesController::TAddFilesController(TCustomFFmpegEngine& engine, TTaskListModel& model,
                                         TUiStates& states, TPrompts& prompts, QObject* parent)
    : QObject(parent), engine_(engine), host_(engine), model_(model), states_(states),
      prompts_(prompts) {
  stepTimer_.setInterval(0);
  connect(&stepTimer_, &QTimer::timeout, this, &TAddFilesController::step);
  if (QAction* add = states_.Actions().AddFile)
    connect(add, &QAction::changed, this, &TAddFilesController::addWaitingPaths);
}

TAddFilesController::~TAddFilesController() {
  if (qApp) qApp->removeEventFilter(this);
}

bool TAddFilesController::loadLibraries() {
  if (engine_.LibrariesLoaded()) return true;
  if (engine_.LoadLibraries(LibraryFolder)) return true;
  TaskLog("***Load AVLib Fail: " + engine_.LastError());
  return false;
}

bool TAddFilesController::checkTarget() {
  target_ = CurrentTarget ? CurrentTarget() : std::nullopt;
  if (target_ && target_->Profile) return true;
  target_.reset();
  prompts_.Inform(tr("提示"), tr("请先选择输出格式的预置方案！"));
  return false;
}

void TAddFilesController::AddFile() {
  if (Busy()) return;
  if (!loadLibraries()) return;
  if (!checkTarget()) return;
  const QString file = prompts_.OpenFile(videoFilter());
  if (file.isEmpty()) return;
  enqueue({file.toStdString()}, false);
}

void TAddFilesController::AddDir() {
  if (Busy()) return;
  if (!checkTarget()) return;
  const QString folder = prompts_.OpenFolder();
  if (folder.isEmpty()) return;
  enqueue(FolderFiles(folder.toStdString(), GroupMasks(target_->Profile->GroupName)), true);
}

void TAddFilesController::AddPaths(const QStringList& paths) {
  QAction* add = states_.Actions().AddFile;
  if (Busy() || (add && !add->isEnabled())) {
    waiting_ += paths;
    return;
  }
  if (paths.isEmpty() || !checkTarget()) return;
  std::vector<std::string> files;
  const std::vector<std::string> masks = GroupMasks(target_->Profile->GroupName);
  bool folder = false;
  for (const QString& p : paths) {
    const std::string path = QFileInfo(p).absoluteFilePath().toStdString();
    if (isFolder(path)) {
      folder = true;
      for (std::string& f : FolderFiles(path, masks)) files.push_back(std::move(f));
    } else {
      files.push_back(path);
    }
  }
  enqueue(std::move(files), folder || paths.size() > 1);
}

void TAddFilesController::addWaitingPaths() {
  QAction* add = states_.Actions().AddFile;
  if (waiting_.isEmpty() || Busy() || (add && !add->isEnabled())) return;
  QStringList paths;
  paths.swap(waiting_);
  // Not from inside the action's own change notification.
  QTimer::singleShot(0, this, [this, paths] { AddPaths(paths); });
}

void TAddFilesController::enqueue(std::vector<std::string> files, bool several) {
  // The same source twice is asked about once per add: added again, or left out.
  duplicatesLeftOut_ = 0;
  {
    std::set<std::string> inList;
    for (const TTaskRow& r : model_.List().Rows()) inList.insert(r.Task.InputFile);
    std::vector<std::string> twice;
    for (const std::string& f : files)
      if (inList.count(f)) twice.push_back(f);
    if (!twice.empty()) {
      const QString first = QString::fromStdString(twice.front());
      if (!AddDuplicates || !AddDuplicates(int(twice.size()), first)) {
        duplicatesLeftOut_ = int(twice.size());
        std::vector<std::string> kept;
        for (std::string& f : files)
          if (!inList.count(f)) kept.push_back(std::move(f));
        files.swap(kept);
      }
    }
  }
  if (files.empty()) {
    target_.reset();
    noted_ = duplicatesLeftOut_ > 0;
    if (duplicatesLeftOut_ > 0)
      states_.SetStatus(tr("%n 个文件已在列表中，未再添加", nullptr, duplicatesLeftOut_));
    return;
  }
  for (std::string& f : files) queue_.push_back(std::move(f));
  added_ = 0;
  skipped_.clear();
  tellInBox_ = several;
  // Nothing else may change the list while files are added.
  const TTaskActions& a = states_.Actions();
  for (QAction* x : {a.AddFile, a.AddDir, a.Start, a.Remove, a.Clear}) EnableAction(x, false);
  qApp->installEventFilter(this);
  states_.SetStatus(tr("正在添加文件... 已添加 %1 个（按 Esc 取消）").arg(0));
  stepTimer_.start();
}

void TAddFilesController::step() {
  QElapsedTimer slice;
  slice.start();
  while (!queue_.empty() && slice.elapsed() < kSliceMs) {
    std::string file = std::move(queue_.front());
    queue_.pop_front();
    addOne(file);
  }
  if (!slice_.empty()) {
    // The rows are in sight as they come, and saved as the add goes on.
    if (states_.Widgets().ShowList) states_.Widgets().ShowList(true);
    std::vector<uint64_t> ids;
    ids.swap(slice_);
    emit RowsAdded(ids);
  }
  if (queue_.empty()) {
    done();
    return;
  }
  states_.SetStatus(tr("正在添加文件... 已添加 %1 个（按 Esc 取消）").arg(added_));
}

void TAddFilesController::addOne(const std::string& file) {
  if (!loadLibraries()) {
    queue_.clear();  // the next add tries again
    return;
  }
  TTaskList& list = model_.List();
  int row = -1;
  std::string whyNot;
  try {
    row = PrepareTask(host_, engine_.Prober(), list, *target_->Profile, target_->ProfileText,
                      target_->Panel, file, &whyNot);
  } catch (const std::exception& e) {
    // A profile file that no longer reads, or a panel value that is no number.
    TaskLog(std::string("***Cannot do convert, error: ") + e.what());
    whyNot = e.what();
  }
  if (row < 0) {
    skipped_.emplace_back(file, whyNot);
    return;
  }
  list.SelectOnly(row);
  model_.RowsInserted(row);
  slice_.push_back(list.Row(size_t(row)).Id);
  ++added_;
}

void TAddFilesController::Cancel() {
  if (!Busy()) return;
  queue_.clear();
  done();
}

void TAddFilesController::Finish() {
  while (Busy()) step();
}

void TAddFilesController::done() {
  stepTimer_.stop();
  qApp->removeEventFilter(this);
  target_.reset();
  if (!slice_.empty()) {
    std::vector<uint64_t> ids;
    ids.swap(slice_);
    emit RowsAdded(ids);
  }
  const TTaskList& list = model_.List();
  if (BatchRunning && BatchRunning()) {
    if (RestoreBatchState) RestoreBatchState();
  } else if (list.Empty()) {
    states_.ShowEmptyListState();
    EnableAction(states_.Actions().AddDir, true);
  } else {
    states_.ShowListState(int(list.Count()));
  }
  noted_ = duplicatesLeftOut_ > 0 || !skipped_.empty();
  if (duplicatesLeftOut_ > 0)
    states_.SetStatus(tr("%n 个文件已在列表中，未再添加", nullptr, duplicatesLeftOut_));
  tellSkipped();
  const int added = added_;
  emit Finished(added);
  addWaitingPaths();
}

void TAddFilesController::tellSkipped() {
  if (skipped_.empty()) return;
  std::vector<std::pair<std::string, std::string>> skipped;
  skipped.swap(skipped_);
  // The day log has a line for every file; the user hears of them once, with the first few.
  constexpr size_t kShown = 3;
  QStringList reasons;
  for (size_t i = 0; i < skipped.size() && i < kShown; ++i) {
    const QString name = QFileInfo(QString::fromStdString(skipped[i].first)).fileName();
    reasons << name + ": " +
                   (skipped[i].second.empty() ? tr("无法读取")
                                              : QString::fromStdString(skipped[i].second));
  }
  if (skipped.size() > kShown) reasons << QStringLiteral("…");
  const QString summary = tr("%n 个文件未能添加", nullptr, int(skipped.size()));
  states_.SetStatus(summary + ": " + reasons.front());
  if (tellInBox_) prompts_.Warn(summary + "\n\n" + reasons.join('\n'));
}

bool TAddFilesController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && Busy() &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    Cancel();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace qv
