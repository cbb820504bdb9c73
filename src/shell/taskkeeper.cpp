#include "shell/taskkeeper.h"

#include "profiles/taskbuild.h"
#include "profiles/taskstore.h"

namespace qv {

namespace {
// Adding a folder changes the list many times a second: save it at most this often then.
constexpr int kSaveDelayMs = 500;
}  // namespace

TTaskKeeper::TTaskKeeper(TTaskList& list, std::string path, QObject* parent)
    : QObject(parent), list_(list), path_(std::move(path)) {
  timer_.setSingleShot(true);
  timer_.setInterval(kSaveDelayMs);
  connect(&timer_, &QTimer::timeout, this, &TTaskKeeper::save);
}

TTaskKeeper::~TTaskKeeper() { Flush(); }

void TTaskKeeper::Changed(bool urgent) {
  if (path_.empty() || closed_) return;
  pending_ = true;
  if (urgent) {
    save();
    return;
  }
  if (!timer_.isActive()) timer_.start();
}

void TTaskKeeper::Flush() {
  if (pending_ && !closed_) save();
}

void TTaskKeeper::Close() {
  if (closed_) return;
  if (!path_.empty()) save();
  closed_ = true;
}

void TTaskKeeper::save() {
  timer_.stop();
  pending_ = false;
  std::string why;
  if (SaveTaskList(list_, path_, &why)) {
    failedOnce_ = false;
    return;
  }
  if (!failedOnce_) TaskLog("***Task list not saved: " + why);
  failedOnce_ = true;
}

size_t TTaskKeeper::Restore() {
  if (path_.empty()) return 0;
  TTaskListRestore found = RestoreTaskList(path_);
  for (const std::string& line : found.LogLines) TaskLog(line);
  const size_t count = found.Rows.size();
  list_.Reserve(list_.Count() + count);
  for (TTaskRow& row : found.Rows) list_.Insert(-1, std::move(row));
  if (count > 0) TaskLog("***Task list restored: " + std::to_string(count) + " task(s).");
  // A list that was set aside or lost rows is written again as it is now.
  if (!found.SetAside.empty() || found.DroppedMissingSources > 0 || found.RemovedPartFiles > 0)
    Changed(true);
  return count;
}

}  // namespace qv
