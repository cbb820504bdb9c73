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
  Call call{&fn, nullptr, false};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&call);
  cv_.notify_all();
  cv_.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

int LoopDispatcher::servePending() {
  int served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Call* call = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      (*call->fn)();
    } catch (...) {
      call->error = std::current_exception();
    }
    lock.lock();
    call->done = true;
    cv_.notify_all();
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
}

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

}  // namespace qv
