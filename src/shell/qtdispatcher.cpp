#include "shell/qtdispatcher.h"

#include <QMetaObject>
#include <chrono>

namespace qv {

TQtDispatcher::TQtDispatcher() : mainThread_(std::this_thread::get_id()) {}

TQtDispatcher::~TQtDispatcher() {
  if (MainDispatcher() == this) SetMainDispatcher(nullptr);
}

bool TQtDispatcher::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void TQtDispatcher::invokeAndWait(const std::function<void()>& fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  Call call{&fn, nullptr, false};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&call);
  cv_.notify_all();
  // The event loop serves the queue when it is idle; a GUI thread that waits in waitServing
  // serves it there.
  QMetaObject::invokeMethod(&receiver_, [this] { servePending(); }, Qt::QueuedConnection);
  cv_.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

int TQtDispatcher::servePending() {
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

void TQtDispatcher::waitServing(const std::function<bool()>& done) {
  for (;;) {
    servePending();
    if (done()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout only guards against a done() whose owner forgot to wake us.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty() || woken_; });
    woken_ = false;
  }
}

void TQtDispatcher::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

}  // namespace qv
