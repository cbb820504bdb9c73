// The window's "run on the main thread and wait": the plain dispatcher's queue, with the GUI event
// loop woken for every delivery so that the queue is served while the window idles; while the
// main thread itself waits for a worker it serves the queue from its wait.
#pragma once

#include "media/dispatcher.h"

class QObject;

namespace qv::shell {

class QtDispatcher final : public LoopDispatcher {
 public:
  // Must be created on the GUI thread; `context` lives at least as long as the dispatcher.
  explicit QtDispatcher(QObject* context);

 private:
  void queued() override;
  QObject* const context_;  // fixed
};

}  // namespace qv::shell
