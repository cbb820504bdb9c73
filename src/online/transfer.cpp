/*
 * Runs work on a fresh thread, waits for it by joining, and carries any exception it throws back
 * to the caller's thread.
 */
#include "online/transfer.h"

#include <thread>

namespace qv {

std::exception_ptr RunCatching(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void TBlockingTransferRunner::RunAndWait(const std::function<void()>& work) {
  std::exception_ptr error;
  // Capturing by reference is sound because join returns before error and work go out of scope;
  // error is read only after the join.
  std::thread worker([&] { error = RunCatching(work); });
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace qv
