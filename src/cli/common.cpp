#include <cstdio>

#include "cli/commands.h"
#include "media/dispatcher.h"
#include "media/fflogger.h"
#include "platform/paths.h"

namespace qv::cli {

void InitCommon() {
  InitProcessLocale();
  static LoopDispatcher dispatcher;  // this thread is the main thread
  SetMainDispatcher(&dispatcher);
  static TFFLogger logger;
  logger.SetOnLog([](const void*, uint32_t, TLogLevel level, const std::string& msg) {
    if (level <= llWarning) std::fprintf(stderr, "%s\n", msg.c_str());
  });
}

}  // namespace qv::cli
