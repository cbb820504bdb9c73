// Preparing many source files on every core: a pool of workers, each with a prober of its own,
// runs PrepareFile (taskbuild.h) on the files in the order they were given, and hands the
// results back in that same order, so that the rows join the list (JoinPreparedFile) as if the
// files had been prepared one after another.
//
// Threads:
//  - Add and EndOfFiles: any one thread at a time (the command line's reader of --files-from
//    feeds the pool from a thread of its own; the window from its GUI thread).
//  - Take, WaitReady, Cancel, Finished and the destructor: the owner's thread (the main thread),
//    which joins the results to the list.
//  - The workers run PrepareFile only: with their own prober, on copies of the profile and the
//    panel values; they touch no list, no engine and no widget. OnReady runs on a worker.
// Everything the threads share is guarded by the pool's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "profiles/profile.h"
#include "tasks/taskbuild.h"
#include "tasks/taskprep.h"

namespace qv {

class TPreparePool {
 public:
  // Every file is prepared against this profile, its tree text and these panel values.
  // `workers` 0: std::thread::hardware_concurrency(). At most `ahead` results wait to be taken:
  // the workers rest until the owner takes some (memory stays bounded however many files come).
  TPreparePool(const TProfile& profile, std::string profileText, TTaskPanelValues panel,
               size_t workers = 0, size_t ahead = 512);
  // Cancels and waits for the workers (at most the files under way).
  ~TPreparePool();
  TPreparePool(const TPreparePool&) = delete;
  TPreparePool& operator=(const TPreparePool&) = delete;

  // Called on a worker (or in EndOfFiles) when the owner has something to do: the next result
  // in order is ready, or every file is through. Called once until Take has taken every ready
  // result; after a Take that returned fewer than it asked for, Finished tells the end. Set
  // before the first Add; it must not call back into the pool (post or wake the owner instead).
  std::function<void()> OnReady;

  // `label` comes back with the file's result (TPreparedFile::Label).
  void Add(std::string file, std::string label = {});
  void Add(std::vector<std::string> files);
  // No file comes after the ones added.
  void EndOfFiles();

  // The results that are ready in the order of the files, up to `max`, without waiting.
  std::vector<TPreparedFile> Take(size_t max = SIZE_MAX);
  // Waits until a result is ready in order, the pool is finished or cancelled, or `timeout`.
  void WaitReady(std::chrono::milliseconds timeout);
  // Every file given has been prepared and taken, and EndOfFiles was called (or Cancel).
  bool Finished() const;
  // Files added and not yet taken.
  size_t Outstanding() const;
  // Files not yet begun are dropped, results not yet taken are thrown away; Add does nothing
  // from here on and the pool counts as finished.
  void Cancel();

  size_t Workers() const { return threads_.size(); }

 private:
  void work();
  // Under the lock: whether the owner would find something to do now.
  bool ownerHasWork() const;
  // Under the lock: calls OnReady (unlocked meanwhile) when the owner has work and was not told.
  void tellOwner(std::unique_lock<std::mutex>& lock);

  const TProfile profile_;
  const std::string profileText_;
  const TTaskPanelValues panel_;
  const size_t ahead_;

  mutable std::mutex mutex_;
  std::condition_variable workCv_;   // workers: a file to begin, room ahead, or the end
  std::condition_variable readyCv_;  // owner: the next result in order, or the end
  std::deque<std::pair<std::string, std::string>> files_;  // not yet begun, with their labels
  // Results from the next one to take on, by the order of their files; empty while under way.
  std::deque<std::optional<TPreparedFile>> results_;
  uint64_t nextToTake_ = 0;  // number of the file whose result Take hands out next
  uint64_t nextToBegin_ = 0;  // number the next file begun gets
  bool ended_ = false;
  bool cancelled_ = false;
  bool told_ = false;  // OnReady was called and the owner has not taken everything since
  std::vector<std::thread> threads_;
};

}  // namespace qv
