// Running a transfer off the user-interface thread. The online services keep the order of their
// steps: each transfer runs on a worker of its own while the calling thread waits for it. How the
// caller waits is the host's business: the window keeps its event loop running (it repaints and
// answers clicks), the command-line tool and the tests simply block.
#pragma once

#include <exception>
#include <functional>

namespace qv {

class TTransferRunner {
 public:
  virtual ~TTransferRunner() = default;
  // Runs work on a worker thread and returns when it has returned. An exception thrown by work
  // is rethrown here.
  virtual void RunAndWait(const std::function<void()>& work) = 0;
};

// Runs work and returns what it threw (null when it returned normally).
std::exception_ptr RunCatching(const std::function<void()>& work);

// Starts a thread and joins it.
class TBlockingTransferRunner : public TTransferRunner {
 public:
  void RunAndWait(const std::function<void()>& work) override;
};

}  // namespace qv
