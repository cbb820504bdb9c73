#include "shell/qtdispatcher.h"

#include <QMetaObject>
#include <QObject>
#include <exception>

namespace qv::shell {

struct QtDispatcher::Call {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
};

QtDispatcher::QtDispatcher(QObject* context)
    : context_(context), mainThread_(std::this_thread::get_id()) {}

bool QtDispatcher::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void QtDispatcher::invokeAndWait(const std::function<void()>& fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  Call call{&fn, nullptr, false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Entry{&call, nullptr});
    cv_.notify_all();
  }
  wakeEventLoop();
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void QtDispatcher::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Entry{nullptr, std::move(fn)});
    cv_.notify_all();
  }
  wakeEventLoop();
}

// The queued serve may find nothing to do when a waiting main thread ran the calls already.
void QtDispatcher::wakeEventLoop() {
  QMetaObject::invokeMethod(context_, [this] { servePending(); }, Qt::QueuedConnection);
}

int QtDispatcher::servePending() {
  int served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (entry.call) {
      try {
        (*entry.call->fn)();
      } catch (...) {
        entry.call->error = std::current_exception();
      }
    } else {
      try {
        entry.posted();
      } catch (...) {
        // A posted call has nobody to hand its error to.
      }
      entry.posted = nullptr;  // whatever it holds goes before the lock is taken again
    }
    lock.lock();
    if (entry.call) {
      entry.call->done = true;
      cv_.notify_all();
    }
    ++served;
  }
  return served;
}

void QtDispatcher::waitServing(const std::function<bool()>& done) {
  for (;;) {
    servePending();
    if (done()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout only guards against a done() whose owner forgot to wake us.
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty() || woken_; });
    woken_ = false;
  }
}

void QtDispatcher::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

}  // namespace qv::shell
