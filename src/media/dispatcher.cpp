/*
 * Queues work for the thread that built the LoopDispatcher. invokeAndWait and post append an Entry
 * to queue_ under mutex_, then call queued(). servePending runs the entries in order with the lock
 * dropped, and an invoking thread sleeps on cv_ until its Call is marked done. The free functions
 * share three process-wide values: the main dispatcher pointer, a per-thread own-thread flag and a
 * busy counter.
 */
#include "media/dispatcher.h"

#include <atomic>
#include <exception>

namespace qv {

struct LoopDispatcher::Call {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
};

LoopDispatcher::LoopDispatcher() : mainThread_(std::this_thread::get_id()) {}

bool LoopDispatcher::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void LoopDispatcher::invokeAndWait(const std::function<void()>& fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  // The Call lives in this frame, and the caller cannot leave the wait below until done is set, so
  // the pointer in the queue stays valid until it has been served.
  Call call{&fn, nullptr, false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({&call, {}});
    cv_.notify_all();
  }
  queued();
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate form also covers done having been set before this thread started waiting.
  cv_.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void LoopDispatcher::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({nullptr, std::move(fn)});
    cv_.notify_all();
  }
  queued();
}

int LoopDispatcher::servePending() {
  int served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the handler runs so that it can post or invoke again; entries it adds are
    // served by this same loop.
    lock.unlock();
    if (entry.call) {
      try {
        (*entry.call->fn)();
      } catch (...) {
        // Kept for the waiting thread, which rethrows it once its wait ends.
        entry.call->error = std::current_exception();
      }
    } else {
      try {
        entry.posted();
      } catch (...) {
      }
      entry.posted = nullptr;  // whatever it holds goes before the lock is taken again
    }
    lock.lock();
    if (entry.call) {
      // Set under mutex_ so the waiter's predicate cannot miss it.
      entry.call->done = true;
      cv_.notify_all();
    }
    ++served;
  }
  return served;
}

void LoopDispatcher::waitServing(const std::function<bool()>& done) {
  for (;;) {
    servePending();
    if (done()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout only guards against a done() whose owner forgot to wake us.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty() || woken_; });
    // Cleared after each wait, so one wake() ends only one wait.
    woken_ = false;
  }
}

void LoopDispatcher::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

namespace {
std::atomic<Dispatcher*> gDispatcher{nullptr};
thread_local bool tOwnThread = false;
// Depth of nested MainThreadBusyScope objects; any value above zero means busy.
std::atomic<int> gMainBusy{0};
}  // namespace

void SetMainDispatcher(Dispatcher* dispatcher) { gDispatcher.store(dispatcher); }
Dispatcher* MainDispatcher() { return gDispatcher.load(); }

void RunOnMainThread(const std::function<void()>& fn) {
  if (Dispatcher* d = gDispatcher.load())
    d->invokeAndWait(fn);
  else
    fn();
}

void WaitServing(const std::function<bool()>& done) {
  Dispatcher* d = gDispatcher.load();
  if (d && d->isMainThread()) {
    d->waitServing(done);
    return;
  }
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

OwnThreadScope::OwnThreadScope() : previous_(tOwnThread) { tOwnThread = true; }
OwnThreadScope::~OwnThreadScope() { tOwnThread = previous_; }

bool IsOwnThread() {
  if (tOwnThread) return true;
  Dispatcher* d = gDispatcher.load();
  return d && d->isMainThread();
}

MainThreadBusyScope::MainThreadBusyScope() { gMainBusy.fetch_add(1); }
MainThreadBusyScope::~MainThreadBusyScope() {
  gMainBusy.fetch_sub(1);
  // Whatever was queued while the main thread was busy is served from now on as usual.
  if (Dispatcher* d = gDispatcher.load()) d->wake();
}

bool MainThreadBusy() { return gMainBusy.load() > 0; }

}  // namespace qv
