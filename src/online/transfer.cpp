#include "online/transfer.h"

#include <exception>
#include <thread>

namespace qv {

void TBlockingTransferRunner::RunAndWait(const std::function<void()>& work) {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace qv
