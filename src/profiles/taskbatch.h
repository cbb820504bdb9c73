// Running the task list as one batch through the engine component: the jobs run side by side,
// and their progress and ends are shown in the list's rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/component.h"
#include "profiles/tasklist.h"

namespace qv {

// What the batch tells its host, always on the calling (main) thread.
struct TBatchHandlers {
  // A row's state or remaining time changed.
  std::function<void(size_t row)> RowChanged;
  // The status bar text of the selected (or first) row's job.
  std::function<void(const std::string& text)> Status;
  // A job ended with an error (the engine's terminate message); row is -1 when no row has it.
  std::function<void(int row, const std::string& message)> Failed;
  // When set and it becomes true, the batch is stopped (Stop without waiting): running jobs end
  // cleanly at their next packet (trailer written), the others never start. May be set from a
  // signal handler; the batch looks at it while it waits for events.
  const std::atomic<bool>* StopRequested = nullptr;
};

// Starts every job of `engine` with at most `parallelCount` running at once (the window gives
// the number of rows, so all run at once), carries the engine's progress and terminate events
// over to the calling thread and applies them to `list` until the batch has ended; then the
// engine's jobs are cleared, as after every batch. Returns true when every row finished.
// Main thread only; while it waits it keeps serving main-thread deliveries.
bool RunBatch(TCustomFFmpegEngine& engine, TTaskList& list, int32_t parallelCount,
              const TBatchHandlers& handlers = {});

}  // namespace qv
