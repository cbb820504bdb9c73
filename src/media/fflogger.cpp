#include "media/fflogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "media/dispatcher.h"
#include "media/ffapi.h"

namespace qv {

namespace {
std::atomic<int> gLibraryLevel{32};
std::mutex gInstanceMutex;            // guards gInstance and gOwnedInstance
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

void TFFLogger::deliver(const void* sender, uint32_t threadId, TLogLevel level,
                        const std::string& text) {
  TLogEvent handler = OnLog();
  if (!handler) return;
  RunOnMainThread([&] { handler(sender, threadId, level, text); });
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
  auto* logger = new TFFLogger;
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

void ProcessLibraryMessage(void* avcl, int level, const char* fmt, va_list vl) {
  const uint32_t tid = CurrentThreadId();
  TLogItem& item = FindItem(tid);
  char buffer[kLineBuffer] = {0};
  size_t used = 0;
  if (avcl && item.Partial.empty()) {
    const AVClass* avc = *static_cast<const AVClass* const*>(avcl);
    const char* name = (avc && avc->item_name) ? avc->item_name(avcl) : "NULL";
    int n = std::snprintf(buffer, kLineBuffer, "[%s @ %p]", name ? name : "NULL", avcl);
    used = n < 0 ? 0 : std::min(static_cast<size_t>(n), kLineBuffer - 1);
  } else if (!item.Partial.empty()) {
    used = std::min(item.Partial.size(), kLineBuffer - 1);
    std::memcpy(buffer, item.Partial.data(), used);
  }
  // A message that does not fit is cut at the end of the buffer.
  if (used < kLineBuffer - 1) std::vsnprintf(buffer + used, kLineBuffer - used, fmt, vl);
  buffer[kLineBuffer - 1] = '\0';

  std::string text(buffer);
  TFFLogger* logger = &LoggerInstance();
  size_t pos;
  while ((pos = text.find('\n')) != std::string::npos) {
    logger->DeliverLibraryLine(tid, level, text.substr(0, pos));
    text.erase(0, pos + 1);
  }
  item.Partial = std::move(text);
}

}  // namespace logdetail

void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  // The library may add colour bits above the level byte.
  if (level >= 0) level &= 0xff;
  if (level > gLibraryLevel.load()) return;
  logdetail::ProcessLibraryMessage(avcl, level, fmt, vl);
}

}  // namespace qv
