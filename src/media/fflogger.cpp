#include "media/fflogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cassert>
#include <cerrno>
#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/ffloader.h"

namespace qv {

namespace {
std::atomic<int> gLibraryLevel{32};
std::mutex gCreateMutex;              // held while LoggerInstance creates an instance
std::mutex gInstanceMutex;            // guards gInstance and gOwnedInstance; taken after gCreateMutex
TFFLogger* gInstance = nullptr;
TFFLogger* gOwnedInstance = nullptr;  // an instance created without owner, freed at exit

struct OwnedInstanceReaper {
  ~OwnedInstanceReaper() {
    TFFLogger* owned = nullptr;
    {
      std::lock_guard<std::mutex> lock(gInstanceMutex);
      owned = gOwnedInstance;
      gOwnedInstance = nullptr;
    }
    delete owned;
  }
} gReaper;

// The list of partial lines: the head item is part of the list itself.
class TLogList {
 public:
  ~TLogList() {
    TLogItem* item = head_.Next;
    while (item) {
      TLogItem* next = item->Next;
      delete item;
      item = next;
    }
  }
  logdetail::TLogItem& FindItem(uint32_t threadId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_.ThreadID == 0 || head_.ThreadID == threadId) {
      head_.ThreadID = threadId;
      return head_;
    }
    for (TLogItem* item = head_.Next; item; item = item->Next)
      if (item->ThreadID == threadId) return *item;
    auto* item = new TLogItem;
    item->ThreadID = threadId;
    item->Next = head_.Next;
    head_.Next = item;
    return *item;
  }

 private:
  using TLogItem = logdetail::TLogItem;
  std::mutex mutex_;
  TLogItem head_;
};

TLogList& logList() {
  static TLogList list;
  return list;
}

constexpr size_t kLineBuffer = 2048;

}  // namespace

int LevelToLibrary(TLogLevel level) { return (static_cast<int>(level) - 1) * 8; }

TLogLevel LibraryToLevel(int libraryLevel) {
  int v = libraryLevel / 8 + 1;  // C++ division truncates toward zero
  if (v < 0) v = 0;
  if (v > 7) v = 7;
  return static_cast<TLogLevel>(v);
}

int LibraryLevel() { return gLibraryLevel.load(); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

TFFLogger::TFFLogger() : logLevel_(LibraryToLevel(gLibraryLevel.load())) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance) throw std::logic_error("Allow creating only one instance of TFFLogger.");
  gInstance = this;
}

TFFLogger::~TFFLogger() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance == this) gInstance = nullptr;
  if (gOwnedInstance == this) gOwnedInstance = nullptr;
}

void TFFLogger::SetLogLevel(TLogLevel level) {
  logLevel_.store(level);
  if (ff::avutil.av_log_set_level) {
    gLibraryLevel.store(LevelToLibrary(level));
    ff::avutil.av_log_set_level(gLibraryLevel.load());
  }
}

void TFFLogger::SetLogLevelByName(const std::string& name) {
  static const struct {
    const char* name;
    int level;
  } kNames[] = {{"quiet", -8},   {"panic", 0}, {"fatal", 8},    {"error", 16},
                {"warning", 24}, {"info", 32}, {"verbose", 40}, {"debug", 48}};
  for (const auto& n : kNames) {
    if (strcasecmp(n.name, name.c_str()) == 0) {
      SetLogLevel(LibraryToLevel(n.level));
      return;
    }
  }
  // Decimal number on the library scale, nothing else around it.
  const char* s = name.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (name.empty() || end == s || *end != '\0' || errno == ERANGE || std::isspace(
      static_cast<unsigned char>(s[0])))
    throw std::invalid_argument("'" + name + "' is not a valid integer value");
  SetLogLevel(LibraryToLevel(static_cast<int>(v)));
}

void TFFLogger::SetOnLog(TLogEvent handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  onLog_ = std::move(handler);
}

TLogEvent TFFLogger::OnLog() const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  return onLog_;
}

bool TFFLogger::HasOnLog() const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  return static_cast<bool>(onLog_);
}

namespace {

// Lines of other threads waiting for the main thread, in the order they were completed.
struct QueuedLine {
  uint64_t number;
  const void* sender;
  uint32_t threadId;
  TLogLevel level;
  std::string text;
};

class LineQueue {
 public:
  // Queues a line and makes sure a serving call is posted; returns the line's number.
  uint64_t Push(Dispatcher& d, const void* sender, uint32_t threadId, TLogLevel level,
                const std::string& text) {
    bool post = false;
    uint64_t number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = ++queued_;
      lines_.push_back({number, sender, threadId, level, text});
      post = !servePosted_;
      servePosted_ = true;
    }
    if (post) d.post([] { ServeLogQueue(); });
    return number;
  }

  // The program's own thread waits until its line was handled, or the main thread became busy
  // inside a job (it then serves the line at its next serving point, without this thread).
  void WaitHandled(uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (handled_ < number && !MainThreadBusy()) {
      // The main thread may turn busy without telling: look again now and then.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // Main thread.
  int Serve() {
    int served = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!lines_.empty()) {
      QueuedLine line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      // The handler of the instance there is now; without one the line is dropped. An error of
      // the handler cannot reach the thread that logged: it is dropped here.
      if (TFFLogger* logger = CurrentLogger()) {
        if (TLogEvent handler = logger->OnLog()) {
          try {
            handler(line.sender, line.threadId, line.level, line.text);
          } catch (...) {
          }
        }
      }
      lock.lock();
      handled_ = line.number;
      cv_.notify_all();
      ++served;
    }
    servePosted_ = false;  // the next line posts a serving call again
    return served;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::deque<QueuedLine> lines_;
  uint64_t queued_ = 0;   // number of the last queued line
  uint64_t handled_ = 0;  // number of the last handled line
  bool servePosted_ = false;
};

LineQueue& lineQueue() {
  static LineQueue queue;
  return queue;
}

}  // namespace

int ServeLogQueue() {
  Dispatcher* d = MainDispatcher();
  if (!d || !d->isMainThread()) return 0;
  return lineQueue().Serve();
}

void TFFLogger::deliver(const void* sender, uint32_t threadId, TLogLevel level,
                        const std::string& text) {
  TLogEvent handler = OnLog();
  if (!handler) return;
  Dispatcher* d = MainDispatcher();
  if (!d) {
    handler(sender, threadId, level, text);
    return;
  }
  if (d->isMainThread()) {
    lineQueue().Serve();  // what other threads completed earlier comes first
    handler(sender, threadId, level, text);
    return;
  }
  // A thread that holds CodecLock never waits: the main thread may be waiting for the lock.
  const bool mayWait = IsOwnThread() && !MainThreadBusy() && !HoldsCodecLock();
  const uint64_t number = lineQueue().Push(*d, sender, threadId, level, text);
  if (mayWait) lineQueue().WaitHandled(number);
}

void TFFLogger::Log(const void* Sender, TLogLevel level, const std::string& text) {
  if (!HasOnLog()) return;
  TLogLevel threshold = logLevel_.load();
  bool passes = level <= threshold || (level == llVerbose && threshold != llQuiet);
  if (!passes) return;
  deliver(Sender, CurrentThreadId(), level, text);
}

void TFFLogger::DeliverLibraryLine(uint32_t threadId, int libraryLevel, const std::string& line) {
  deliver(this, threadId, LibraryToLevel(libraryLevel), line);
}

TFFLogger& LoggerInstance() {
  {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance) return *gInstance;
  }
  // Two threads may log for the first time at once: only one of them creates the instance.
  std::lock_guard<std::mutex> creating(gCreateMutex);
  {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance) return *gInstance;
  }
  TFFLogger* logger = nullptr;
  try {
    logger = new TFFLogger;
  } catch (const std::logic_error&) {
    // The application created its own instance in the meantime.
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance) return *gInstance;
    throw;
  }
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  gOwnedInstance = logger;
  return *logger;
}

TFFLogger* CurrentLogger() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance;
}

void InstallLibraryCallback() {
  assert(ff::avutil.av_log_set_callback);
  ff::avutil.av_log_set_callback(LibraryLogCallback);
}

void LogMessage(const void* sender, TLogLevel level, const std::string& text) {
  LoggerInstance().Log(sender, level, text);
}

namespace logdetail {

TLogItem& FindItem(uint32_t threadId) { return logList().FindItem(threadId); }

namespace {

// The calling thread's item, looked up once per thread. When the thread ends, its unfinished line
// goes with it, so that a later thread that the system gives the same number starts clean.
struct ThreadItem {
  TLogItem* item = nullptr;
  ~ThreadItem() {
    if (item) item->Partial.clear();
  }
};
thread_local ThreadItem tThreadItem;

TLogItem& threadItem(uint32_t tid) {
  if (!tThreadItem.item) tThreadItem.item = &FindItem(tid);
  return *tThreadItem.item;
}

// Lines and the kept partial line are at most kLineBuffer - 1 bytes; a longer one is cut, at a
// character boundary of UTF-8 text.
void cutToLine(std::string& text) {
  if (text.size() < kLineBuffer) return;
  size_t end = kLineBuffer - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

void ProcessLibraryMessage(void* avcl, int level, const char* fmt, va_list vl) {
  const uint32_t tid = CurrentThreadId();
  TLogItem& item = threadItem(tid);
  char buffer[kLineBuffer];
  buffer[0] = '\0';
  size_t used = 0;
  if (avcl && item.Partial.empty()) {
    const AVClass* avc = *static_cast<const AVClass* const*>(avcl);
    const char* name = (avc && avc->item_name) ? avc->item_name(avcl) : "NULL";
    int n = std::snprintf(buffer, kLineBuffer, "[%s @ %p]", name ? name : "NULL", avcl);
    used = n < 0 ? 0 : std::min(static_cast<size_t>(n), kLineBuffer - 1);
  } else if (!item.Partial.empty()) {
    used = std::min(item.Partial.size(), kLineBuffer - 1);
    std::memcpy(buffer, item.Partial.data(), used);
    buffer[used] = '\0';
  }

  va_list again;
  va_copy(again, vl);
  int n = std::vsnprintf(buffer + used, kLineBuffer - used, fmt, vl);
  std::string text(buffer, used);
  if (n > 0 && static_cast<size_t>(n) < kLineBuffer - used) {
    text.append(buffer + used);
  } else if (n > 0) {
    // Too long for the line buffer: format it once more in full, so that no line end inside or
    // at the end of the message is lost; the lines are cut below.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), fmt, again);
    text.append(whole.c_str());
  }
  va_end(again);

  TFFLogger* logger = &LoggerInstance();
  size_t start = 0, pos;
  while ((pos = text.find('\n', start)) != std::string::npos) {
    std::string line = text.substr(start, pos - start);
    cutToLine(line);
    logger->DeliverLibraryLine(tid, level, line);
    start = pos + 1;
  }
  text.erase(0, start);
  cutToLine(text);
  item.Partial = std::move(text);
}

}  // namespace logdetail

void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  // The library may add colour bits above the level byte.
  if (level >= 0) level &= 0xff;
  if (level > gLibraryLevel.load()) return;
  // Nothing may unwind into the library: a handler's error or a failed allocation ends here.
  try {
    logdetail::ProcessLibraryMessage(avcl, level, fmt, vl);
  } catch (...) {
  }
}

}  // namespace qv
