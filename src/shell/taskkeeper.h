// Keeps the task list on disk: saves it (debounced, or at once when a job's temporary output is
// named) whenever it changes, and restores it at start-up.
//
// A restore reads the file on a thread of its own and hands the rows to the list a slice at a
// time on the GUI thread, so a window with thousands of saved rows paints and answers while they
// come in. Anything that changes the list or starts a batch finishes the restore first
// (FinishRestore): restored rows keep their place in front of new ones, and names taken by rows
// not yet in the list are never given out again. Nothing is saved while a restore is under way
// (the file on disk is the whole list until then).
//
// Threads: GUI thread only (the reading thread touches nothing of the keeper but its result).
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "tasks/tasklist.h"

namespace qv {

class TTaskKeeper : public QObject {
  Q_OBJECT
 public:
  // `path` empty: nothing is saved or restored.
  TTaskKeeper(TTaskList& list, std::string path, QObject* parent = nullptr);
  ~TTaskKeeper() override;

  // The list changed: saved within a short while, or now when urgent.
  void Changed(bool urgent);
  // Saves now when a change is pending.
  void Flush();
  // Saves now and stops saving: the list may go away after this.
  void Close();
  // Starts reading the saved list into the (empty) list, in slices. `rowsIn(first, count)`
  // follows each slice into the list; `done(restored)` is called once all rows are in (also
  // from FinishRestore and Close). The log tells what the restore found.
  void BeginRestore(std::function<void(int first, int count)> rowsIn,
                    std::function<void(size_t restored)> done);
  // Whatever of a restore is still under way is done now: the list is whole after this.
  void FinishRestore();
  bool Restoring() const { return restore_ != nullptr; }
  // After a restore of a damaged list: where the damaged file was kept (the rows that could be
  // read are in the list); empty otherwise.
  const std::string& DamagedCopy() const { return damagedCopy_; }
  const std::string& Path() const { return path_; }

 private:
  void save();
  struct TRestore;
  // Moves up to `limit` restored rows into the list; true when none is left.
  bool moveRows(size_t limit);
  void nextSlice();
  void finishRestore(bool save);
  // The restore is through; `save`: what it found or what changed meanwhile is saved now.
  void restoreDone(bool save);

  TTaskList& list_;
  const std::string path_;
  QTimer timer_;
  bool pending_ = false;
  bool failedOnce_ = false;  // a failing save is logged once until it works again
  bool closed_ = false;
  std::unique_ptr<TRestore> restore_;
  std::string damagedCopy_;
};

}  // namespace qv
