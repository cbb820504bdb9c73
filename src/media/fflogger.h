// Log bridge: the media libraries' log output, cut into whole lines per thread, and the program's
// own messages, delivered to one OnLog handler on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qv {

enum TLogLevel : uint8_t {
  llQuiet,
  llPanic,
  llFatal,
  llError,
  llWarning,
  llInfo,
  llVerbose,
  llDebug,
};

// Sender: the bridge for library lines, else the object passed to Log (an engine job, the player).
using TLogEvent = std::function<void(const void* Sender, uint32_t AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

int LevelToLibrary(TLogLevel level);
TLogLevel LibraryToLevel(int libraryLevel);

// Library messages above this level (library scale) are dropped before any work. Starts at 32.
int LibraryLevel();

// Identifier of the calling thread as the system numbers threads.
uint32_t CurrentThreadId();

class TFFLogger {
 public:
  // Throws std::logic_error("Allow creating only one instance of TFFLogger.") when one exists.
  TFFLogger();
  ~TFFLogger();
  TFFLogger(const TFFLogger&) = delete;
  TFFLogger& operator=(const TFFLogger&) = delete;

  TLogLevel LogLevel() const { return logLevel_.load(); }
  void SetLogLevel(TLogLevel level);
  // "quiet" ... "debug" (any case), else a decimal number on the library scale.
  // Throws std::invalid_argument for a text that is no number.
  void SetLogLevelByName(const std::string& name);

  void SetOnLog(TLogEvent handler);
  TLogEvent OnLog() const;
  bool HasOnLog() const;

  // A message of the program's own code; see the filter rule in the .cpp.
  void Log(const void* Sender, TLogLevel level, const std::string& text);

  // Delivers one finished library line (used by the library callback).
  void DeliverLibraryLine(uint32_t threadId, int libraryLevel, const std::string& line);

 private:
  void deliver(const void* sender, uint32_t threadId, TLogLevel level, const std::string& text);

  std::atomic<TLogLevel> logLevel_;
  mutable std::mutex handlerMutex_;  // guards onLog_
  TLogEvent onLog_;
};

// The instance; creates one without handler when there is none.
TFFLogger& LoggerInstance();
// The instance or null, without creating one.
TFFLogger* CurrentLogger();

// Hands LibraryLogCallback to the library (avutil must be bound).
void InstallLibraryCallback();

// The callback the library calls for every message, on the library's thread. Never throws: an
// error of a handler run for a library line is dropped here.
void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl);

// Convenience for the engine and the player: Log through the instance.
void LogMessage(const void* sender, TLogLevel level, const std::string& text);

namespace logdetail {
// Per-thread partial lines. Items are never removed while the program runs.
struct TLogItem {
  uint32_t ThreadID = 0;
  std::string Partial;
  TLogItem* Next = nullptr;
};
// Returns the calling thread's item (FindItem of the list), creating it when needed.
TLogItem& FindItem(uint32_t threadId);
// Formats one library message behind the calling thread's partial line and delivers every line it
// completes, as the callback does (without its level test). A delivered line and the kept partial
// line are at most 2047 bytes: longer ones are cut, their line ends are never lost.
void ProcessLibraryMessage(void* avcl, int level, const char* fmt, va_list vl);
}  // namespace logdetail

}  // namespace qv
