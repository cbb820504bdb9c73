/*
 * Workers take files from files_ under the mutex and reserve a place in results_ in the order they
 * begin. They prepare each file outside the lock and then fill its place. Take hands out only the
 * unbroken run of filled places at the front, so results leave in file order even when a later
 * file finishes first. The gap between nextToBegin_ and nextToTake_ limits how far the workers run
 * ahead, and each Take widens it again and wakes them. told_ keeps OnReady to one call per round
 * of owner work, and Cancel empties both queues so that workers and WaitReady return.
 */
#include "tasks/taskpool.h"

#include <algorithm>
#include <utility>

#include "media/prober.h"

namespace qv {

TPreparePool::TPreparePool(const TProfile& profile, std::string profileText,
                           TTaskPanelValues panel, size_t workers, size_t ahead)
    : profile_(profile), profileText_(std::move(profileText)), panel_(std::move(panel)),
      ahead_(std::max<size_t>(ahead, 1)) {
  // hardware_concurrency may return 0; the max with 1 keeps at least one worker.
  if (workers == 0) workers = std::max(std::thread::hardware_concurrency(), 1u);
  threads_.reserve(workers);
  // The workers start here; every member they use is declared before threads_, so it is already
  // built.
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TPreparePool::~TPreparePool() {
  // Cancel wakes every worker to see cancelled_ and return; without it the joins would wait for
  // EndOfFiles.
  Cancel();
  for (std::thread& t : threads_) t.join();
}

void TPreparePool::Add(std::string file, std::string label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || ended_) return;
    files_.emplace_back(std::move(file), std::move(label));
  }
  // One new file needs only one worker; the vector overload wakes them all.
  workCv_.notify_one();
}

void TPreparePool::Add(std::vector<std::string> files) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || ended_) return;
    for (std::string& f : files) files_.emplace_back(std::move(f), std::string());
  }
  workCv_.notify_all();
}

void TPreparePool::EndOfFiles() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_ = true;
  // Workers that wait with no files must wake to see the end and return.
  workCv_.notify_all();
  readyCv_.notify_all();
  tellOwner(lock);
}

bool TPreparePool::ownerHasWork() const {
  return cancelled_ || (!results_.empty() && results_.front().has_value()) ||
         (ended_ && files_.empty() && results_.empty());
}

void TPreparePool::tellOwner(std::unique_lock<std::mutex>& lock) {
  if (told_ || !ownerHasWork()) return;
  told_ = true;
  readyCv_.notify_all();
  if (!OnReady) return;
  // OnReady runs unlocked so it can wake the owner; told_ is already set, so another worker does
  // not call it meanwhile.
  lock.unlock();
  OnReady();
  lock.lock();
}

void TPreparePool::work() {
  TAVProbe prober;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A file to begin while fewer than `ahead_` results wait to be taken, or the end.
    workCv_.wait(lock, [this] {
      return cancelled_ || (files_.empty() && ended_) ||
             (!files_.empty() && nextToBegin_ - nextToTake_ < ahead_);
    });
    if (cancelled_ || files_.empty()) return;
    auto [file, label] = std::move(files_.front());
    files_.pop_front();
    const uint64_t number = nextToBegin_++;
    // Reserved under the lock in begin order, so the result's index is number - nextToTake_: with
    // nextToTake_ 3 and number 5 it lands in results_[2].
    results_.emplace_back();  // its place, filled below
    lock.unlock();
    TPreparedFile prepared = PrepareFile(prober, profile_, profileText_, panel_, file);
    prepared.Label = std::move(label);
    lock.lock();
    // Cancel cleared results_, so the reserved place no longer exists and the result is dropped.
    if (cancelled_) return;
    results_[size_t(number - nextToTake_)] = std::move(prepared);
    tellOwner(lock);
  }
}

std::vector<TPreparedFile> TPreparePool::Take(size_t max) {
  std::vector<TPreparedFile> taken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (taken.size() < max && !results_.empty() && results_.front().has_value()) {
      taken.push_back(std::move(*results_.front()));
      results_.pop_front();
      ++nextToTake_;
    }
    // Told again once something new is there; with results left (max reached) the owner
    // knows to come back.
    told_ = taken.size() == max && ownerHasWork();
    // Taking freed room ahead, so workers held back by ahead_ may begin again.
    if (!taken.empty()) workCv_.notify_all();
  }
  return taken;
}

void TPreparePool::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  readyCv_.wait_for(lock, timeout, [this] { return ownerHasWork(); });
}

bool TPreparePool::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_ || (ended_ && files_.empty() && results_.empty());
}

size_t TPreparePool::Outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_ ? 0 : files_.size() + results_.size();
}

void TPreparePool::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    files_.clear();
    results_.clear();
  }
  workCv_.notify_all();
  readyCv_.notify_all();
}

}  // namespace qv
