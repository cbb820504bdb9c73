// Log bridge: the media libraries' log output, cut into whole lines per thread, and the program's
// own messages, delivered to one OnLog handler on the main thread.
//
// Delivery: a line of the main thread is handled at once, after every line still waiting. A line
// of any other thread joins one queue of waiting lines, which the main thread serves in order at
// its next serving point (a posted call of the dispatcher, or ServeLogQueue). Only the program's
// own threads (OwnThreadScope) then wait until their line has been handled, and only while the
// main thread is free to serve; a media library's own threads (frame-threaded decoders and
// encoders) never wait, nor does anybody while the main thread converts a job itself
// (MainThreadBusyScope), nor a thread that holds CodecLock (CodecLockGuard: the main thread may be
// waiting for the lock). So lines of all threads reach the handler on the main thread in the
// order they were completed, and no library thread ever depends on the main thread.
// Sender of a queued line is only an identity: the object may be gone when the line is handled.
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

// Main thread: hands every waiting line of other threads to the handler now, in order. Elsewhere
// it does nothing. Returns how many lines it handled. Long runs on the main thread call it at
// their serving points.
int ServeLogQueue();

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
