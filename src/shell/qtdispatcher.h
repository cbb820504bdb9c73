// The main-thread dispatcher of the window program: calls from worker threads are queued and
// run by the Qt event loop of the GUI thread; while the GUI thread itself waits for a worker
// (engine stop, job removal) it serves the queue directly.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "media/dispatcher.h"

namespace qv {

class TQtDispatcher final : public Dispatcher {
 public:
  // Must be created on the GUI thread, after the application object.
  TQtDispatcher();
  ~TQtDispatcher() override;
  bool isMainThread() const override;
  void invokeAndWait(const std::function<void()>& fn) override;
  void waitServing(const std::function<bool()>& done) override;
  void wake() override;
  // Runs every queued call; returns how many ran. GUI thread only.
  int servePending();

 private:
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
  };
  const std::thread::id mainThread_;  // fixed
  QObject receiver_;                  // lives on the GUI thread; target of the posted serves
  std::mutex mutex_;                  // guards queue_ and woken_
  std::condition_variable cv_;
  std::deque<Call*> queue_;
  bool woken_ = false;
};

}  // namespace qv
