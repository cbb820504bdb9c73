// "Run on the main thread and wait".
//
// Events that the host must see on its main thread (log lines, player positions, ...) are handed
// to the process's dispatcher. A worker thread blocks until the handler has returned; the main
// thread runs the call at once. Whenever the main thread waits for a worker it must keep serving
// deliveries (waitServing), or a worker that logs while being waited for would never finish.
//
// The window implements the interface with the GUI toolkit's event loop; the command-line tool and
// the tests use LoopDispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool isMainThread() const = 0;
  // Runs fn on the main thread and returns when it has returned. An exception thrown by fn is
  // rethrown in the caller.
  virtual void invokeAndWait(const std::function<void()>& fn) = 0;
  // Main thread only: serves deliveries until done() is true. Whoever makes done() true should
  // call wake() so that the wait ends without delay.
  virtual void waitServing(const std::function<bool()>& done) = 0;
  virtual void wake() = 0;
};

// Plain dispatcher with a queue that the main thread (the thread that created it) serves while
// it waits in waitServing or calls servePending.
class LoopDispatcher : public Dispatcher {
 public:
  LoopDispatcher();
  bool isMainThread() const override;
  void invokeAndWait(const std::function<void()>& fn) override;
  void waitServing(const std::function<bool()>& done) override;
  void wake() override;
  // Runs every queued delivery; returns how many ran.
  int servePending();

 private:
  struct Call;
  const std::thread::id mainThread_;  // fixed after construction
  std::mutex mutex_;                   // guards queue_ and woken_
  std::condition_variable cv_;
  std::deque<Call*> queue_;
  bool woken_ = false;
};

// The process's dispatcher. When none is set, deliveries run on the calling thread.
void SetMainDispatcher(Dispatcher* dispatcher);
Dispatcher* MainDispatcher();

// Runs fn through the main dispatcher, or directly when there is none.
void RunOnMainThread(const std::function<void()>& fn);
// Waits until done(), serving deliveries when called on the main thread; the plain form polls a
// condition on other threads. Bounded only by done(), so done() must become true.
void WaitServing(const std::function<bool()>& done);

}  // namespace qv
