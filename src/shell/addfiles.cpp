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

// How long one slice of adding may keep the GUI thread, and how many prepared files it takes
// from the pool at a time.
constexpr int kSliceMs = 30;
constexpr size_t kTakeAtOnce = 32;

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
  if (QAction* add = states_.Actions().AddFile)
    connect(add, &QAction::changed, this, &TAddFilesController::addWaitingPaths);
}

TAddFilesController::~TAddFilesController() {
  pool_.reset();  // its workers post to this object: gone before it is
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
  files_ = std::move(files);
  adding_ = true;
  added_ = 0;
  skipped_.clear();
  tellInBox_ = several;
  // Nothing else may change the list while files are added.
  const TTaskActions& a = states_.Actions();
  for (QAction* x : {a.AddFile, a.AddDir, a.Start, a.Remove, a.Clear}) EnableAction(x, false);
  qApp->installEventFilter(this);
  states_.SetStatus(tr("正在添加文件... 已添加 %1 个（按 Esc 取消）").arg(0));
  scheduleStep();
}

void TAddFilesController::scheduleStep() {
  QMetaObject::invokeMethod(this, [this] { step(); }, Qt::QueuedConnection);
}

void TAddFilesController::step() {
  if (!adding_) return;  // a step posted before the add ended
  if (!pool_) {
    if (!loadLibraries()) {  // the next add tries again
      files_.clear();
      done();
      return;
    }
    pool_ = std::make_unique<TPreparePool>(*target_->Profile, target_->ProfileText,
                                           target_->Panel);
    // A worker has a result for the GUI thread: the next step.
    pool_->OnReady = [this] { scheduleStep(); };
    pool_->Add(std::move(files_));
    files_.clear();
    pool_->EndOfFiles();
    return;
  }
  if (joinReady() > 0 && states_.Widgets().ShowList) states_.Widgets().ShowList(true);
  if (pool_->Finished()) {
    done();
    return;
  }
  states_.SetStatus(tr("正在添加文件... 已添加 %1 个（按 Esc 取消）").arg(added_));
}

int TAddFilesController::joinReady() {
  TTaskList& list = model_.List();
  const size_t first = list.Count();
  std::vector<uint64_t> ids;
  QElapsedTimer slice;
  slice.start();
  for (;;) {
    std::vector<TPreparedFile> ready = pool_->Take(kTakeAtOnce);
    for (TPreparedFile& prepared : ready) {
      int row = -1;
      std::string whyNot;
      try {
        row = JoinPreparedFile(host_, list, prepared, &whyNot);
      } catch (const std::exception& e) {
        // A profile file that no longer reads, or a panel value that is no number.
        TaskLog(std::string("***Cannot do convert, error: ") + e.what());
        whyNot = e.what();
      }
      if (row < 0) {
        skipped_.emplace_back(prepared.File, whyNot);
        continue;
      }
      ids.push_back(list.Row(size_t(row)).Id);
      ++added_;
    }
    if (ready.size() < kTakeAtOnce) break;  // the pool tells when more is ready
    if (slice.elapsed() >= kSliceMs) {
      scheduleStep();  // more is ready: after the window's own events
      break;
    }
  }
  if (ids.empty()) return 0;
  // The rows are in sight as they come (the last one selected), saved as the add goes on, and
  // joined to a running batch.
  list.SelectOnly(int(list.Count()) - 1);
  model_.RowsInserted(int(first), int(list.Count() - first));
  const int count = int(ids.size());
  emit RowsAdded(ids);
  return count;
}

void TAddFilesController::Cancel() {
  if (!Busy()) return;
  pool_.reset();  // what is under way is finished and thrown away
  files_.clear();
  done();
}

void TAddFilesController::Finish() {
  while (Busy()) {
    if (pool_) pool_->WaitReady(std::chrono::milliseconds(100));
    step();
  }
}

void TAddFilesController::done() {
  pool_.reset();
  adding_ = false;
  qApp->removeEventFilter(this);
  target_.reset();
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
