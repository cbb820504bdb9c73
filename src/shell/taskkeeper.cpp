#include "shell/taskkeeper.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "tasks/taskbuild.h"
#include "tasks/taskstore.h"

namespace qv {

namespace {
// Adding a folder changes the list many times a second: save it at most this often then.
constexpr int kSaveDelayMs = 500;
// Restored rows moved into the list in one turn of the event loop (with the view told of them,
// well under the 100 ms a window may stop painting).
constexpr size_t kRestoreSliceRows = 1000;
}  // namespace

struct TTaskKeeper::TRestore {
  std::thread reader;
  std::mutex lock;
  bool read = false;      // under `lock`: `found` is the reader's until then
  TTaskListRestore found;
  bool begun = false;     // the restore's log lines written, the list's room made
  size_t next = 0;        // the first row of `found` not yet in the list
  std::function<void(int, int)> rowsIn;
  std::function<void(size_t)> done;
};

TTaskKeeper::TTaskKeeper(TTaskList& list, std::string path, QObject* parent)
    : QObject(parent), list_(list), path_(std::move(path)) {
  timer_.setSingleShot(true);
  timer_.setInterval(kSaveDelayMs);
  connect(&timer_, &QTimer::timeout, this, &TTaskKeeper::save);
}

TTaskKeeper::~TTaskKeeper() {
  if (restore_) {
    // Gone before the restore was through (the list with it): the file on disk is still the
    // whole list, and stays as it is.
    if (restore_->reader.joinable()) restore_->reader.join();
    restore_.reset();
    return;
  }
  Flush();
}

void TTaskKeeper::Changed(bool urgent) {
  if (path_.empty() || closed_) return;
  pending_ = true;
  if (restore_) return;  // saved when the restore is through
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
  finishRestore(false);  // saved right below
  if (!path_.empty()) save();
  closed_ = true;
}

void TTaskKeeper::save() {
  timer_.stop();
  if (restore_) return;  // `pending_` stays: saved when the restore is through
  pending_ = false;
  std::string why;
  if (SaveTaskList(list_, path_, &why)) {
    failedOnce_ = false;
    return;
  }
  if (!failedOnce_) TaskLog("***Task list not saved: " + why);
  failedOnce_ = true;
}

void TTaskKeeper::BeginRestore(std::function<void(int first, int count)> rowsIn,
                               std::function<void(size_t restored)> done) {
  if (path_.empty() || restore_ || closed_) {
    if (done) done(0);
    return;
  }
  restore_ = std::make_unique<TRestore>();
  TRestore* r = restore_.get();
  r->rowsIn = std::move(rowsIn);
  r->done = std::move(done);
  r->reader = std::thread([this, r, path = path_] {
    TTaskListRestore found = RestoreTaskList(path);
    {
      std::lock_guard<std::mutex> hold(r->lock);
      r->found = std::move(found);
      r->read = true;
    }
    // Dropped by Qt if the keeper is gone by then (it waits for this thread first).
    QMetaObject::invokeMethod(this, [this] { nextSlice(); }, Qt::QueuedConnection);
  });
}

void TTaskKeeper::FinishRestore() { finishRestore(true); }

void TTaskKeeper::finishRestore(bool save) {
  if (!restore_) return;
  if (restore_->reader.joinable()) restore_->reader.join();
  moveRows(std::numeric_limits<size_t>::max());
  restoreDone(save);
}

void TTaskKeeper::nextSlice() {
  if (!restore_) return;  // finished meanwhile
  {
    std::lock_guard<std::mutex> hold(restore_->lock);
    if (!restore_->read) return;
  }
  if (moveRows(kRestoreSliceRows)) {
    restoreDone(true);
    return;
  }
  QTimer::singleShot(0, this, [this] { nextSlice(); });
}

bool TTaskKeeper::moveRows(size_t limit) {
  TRestore& r = *restore_;
  std::vector<TTaskRow>& rows = r.found.Rows;
  if (!r.begun) {
    r.begun = true;
    for (const std::string& line : r.found.LogLines) TaskLog(line);
    list_.Reserve(list_.Count() + rows.size());
  }
  const size_t end = rows.size() - r.next > limit ? r.next + limit : rows.size();
  const int first = int(list_.Count());
  const int count = int(end - r.next);
  for (; r.next < end; ++r.next) list_.Insert(-1, std::move(rows[r.next]));
  if (count > 0 && r.rowsIn) r.rowsIn(first, count);
  return r.next == rows.size();
}

void TTaskKeeper::restoreDone(bool save) {
  std::unique_ptr<TRestore> r = std::move(restore_);
  if (r->reader.joinable()) r->reader.join();
  const TTaskListRestore& found = r->found;
  const size_t count = found.Rows.size();
  damagedCopy_ = found.Damaged ? found.SetAside : std::string();
  if (count > 0) TaskLog("***Task list restored: " + std::to_string(count) + " task(s).");
  // A list that was set aside or lost rows is written again as it is now, as is one changed
  // while the rows came in.
  if (save && (!found.SetAside.empty() || found.DroppedMissingSources > 0 ||
               found.RemovedPartFiles > 0 || pending_))
    Changed(true);
  if (r->done) r->done(count);
}

}  // namespace qv
