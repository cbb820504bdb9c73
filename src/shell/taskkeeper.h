// Keeps the task list on disk: saves it (debounced, or at once when a job's temporary output is
// named) whenever it changes, and restores it at start-up.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <string>

#include "profiles/tasklist.h"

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
  // Reads the saved list into the (empty) list, logs what the restore found, and returns the
  // number of rows restored.
  size_t Restore();
  const std::string& Path() const { return path_; }

 private:
  void save();

  TTaskList& list_;
  const std::string path_;
  QTimer timer_;
  bool pending_ = false;
  bool failedOnce_ = false;  // a failing save is logged once until it works again
  bool closed_ = false;
};

}  // namespace qv
