// The window's "run on the main thread and wait": calls from worker threads are queued and the
// GUI event loop is woken to run them; while the main thread itself waits for a worker it runs
// them from its wait.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "media/dispatcher.h"

class QObject;

namespace qv::shell {

class QtDispatcher final : public Dispatcher {
 public:
  // Must be created on the GUI thread; `context` lives at least as long as the dispatcher.
  explicit QtDispatcher(QObject* context);
  bool isMainThread() const override;
  void invokeAndWait(const std::function<void()>& fn) override;
  void post(std::function<void()> fn) override;
  void waitServing(const std::function<bool()>& done) override;
  void wake() override;
  // Runs every queued call; returns how many ran. Main thread only.
  int servePending();

 private:
  struct Call;
  struct Entry {
    Call* call = nullptr;          // an invokeAndWait whose caller waits
    std::function<void()> posted;  // or a posted call
  };
  void wakeEventLoop();
  QObject* const context_;              // fixed
  const std::thread::id mainThread_;    // fixed
  std::mutex mutex_;                    // guards queue_ and woken_
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool woken_ = false;
};

}  // namespace qv::shell
