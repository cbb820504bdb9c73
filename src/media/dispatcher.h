// "Run on the main thread".
//
// Events that the host must see on its main thread (log lines, player positions, ...) are handed
// to the process's dispatcher, in one of two ways:
//  - invokeAndWait: the caller blocks until the handler has returned; the main thread runs the
//    call at once. Only the program's own threads may use it, and only while the main thread is
//    free to serve (see MainThreadBusyScope).
//  - post: the call is queued and runs on the main thread at its next serving point; the caller
//    never waits. Calls run in the order they were handed over, posted or invoked.
// Whenever the main thread waits for a worker it must keep serving deliveries (waitServing), or
// a worker that delivers while being waited for would never finish.
//
// Which threads may wait for the main thread: the main thread itself never waits (it runs its
// calls at once); the program's own threads (engine workers, the component's delivery thread,
// ... marked with OwnThreadScope) may wait, unless the main thread is busy inside a job; any
// other thread, in particular a media library's own worker threads, never does: the library's
// caller may be the very thread that would have to serve it.
//
// The command-line tool and the tests use LoopDispatcher; the window uses it too, with the GUI
// toolkit's event loop woken for every delivery.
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
  // Queues fn to run on the main thread and returns at once (also on the main thread: it runs
  // at the next serving point, never inside this call). Calls keep their order. An exception
  // thrown by fn is dropped. Safe on any thread, including threads that are not the program's.
  virtual void post(std::function<void()> fn) = 0;
  // Main thread only: serves deliveries until done() is true. Whoever makes done() true should
  // call wake() so that the wait ends without delay.
  virtual void waitServing(const std::function<bool()>& done) = 0;
  virtual void wake() = 0;
};

// Plain dispatcher with a queue that the main thread (the thread that created it) serves while
// it waits in waitServing or calls servePending. A host with an event loop of its own derives
// from it and wakes that loop in queued().
class LoopDispatcher : public Dispatcher {
 public:
  LoopDispatcher();
  bool isMainThread() const override;
  void invokeAndWait(const std::function<void()>& fn) override;
  void post(std::function<void()> fn) override;
  void waitServing(const std::function<bool()>& done) override;
  void wake() override;
  // Runs every queued delivery; returns how many ran. Main thread only.
  int servePending();

 protected:
  // Called on the handing-over thread after a delivery was queued, outside the queue's lock.
  virtual void queued() {}

 private:
  struct Call;
  struct Entry {
    Call* call = nullptr;          // an invokeAndWait whose caller waits
    std::function<void()> posted;  // or a posted call
  };
  const std::thread::id mainThread_;  // fixed after construction
  std::mutex mutex_;                   // guards queue_ and woken_
  std::condition_variable cv_;
  std::deque<Entry> queue_;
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

// Marks the calling thread, for the scope's lifetime, as one of the program's own threads: one
// that may wait for the main thread. The main thread counts as the program's own.
class OwnThreadScope {
 public:
  OwnThreadScope();
  ~OwnThreadScope();
  OwnThreadScope(const OwnThreadScope&) = delete;
  OwnThreadScope& operator=(const OwnThreadScope&) = delete;

 private:
  bool previous_;
};
bool IsOwnThread();

// Main thread only: for the scope's lifetime the main thread runs a job itself (the engine's
// sequential mode) and serves deliveries only at the job's own serving points (its progress
// reports, its own log lines, its end). Nobody may wait for it meanwhile: deliveries that would
// wait are queued instead. Scopes nest.
class MainThreadBusyScope {
 public:
  MainThreadBusyScope();
  ~MainThreadBusyScope();
  MainThreadBusyScope(const MainThreadBusyScope&) = delete;
  MainThreadBusyScope& operator=(const MainThreadBusyScope&) = delete;
};
bool MainThreadBusy();

}  // namespace qv
