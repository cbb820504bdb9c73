/*
 * Keeps a log file descriptor chosen at Open and writes to it one line at a time under a mutex,
 * counting the lines lost to failed writes. Open and OpenStandardError both call Close first,
 * which also clears the count of lost lines. Write formats the line, puts the notice of earlier
 * losses in front of it, writes both, and on failure calls the handler outside the lock and then
 * throws. DayLog is one function-local static that OpenDayLog, CloseDayLog and WriteLog share.
 */
#include "platform/daylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace qv {

namespace {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string DayLogFileName(const std::tm& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.log", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  return buf;
}

std::string FormatLogLine(const std::tm& t, const std::string& message) {
  // The prefix "yyyy-mm-dd hh:nn:ss: " has 21 characters, which fits with its terminating null.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d: ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf + message;
}

std::string BridgeLogMessage(uint32_t threadId, int level, const std::string& text) {
  return "#" + std::to_string(threadId) + "." + std::to_string(level) + ": " + text;
}

TDayLog::~TDayLog() { Close(); }

void TDayLog::Open(const std::string& folder, std::time_t now) {
  Close();
  struct stat st;
  // EEXIST is not an error, so a folder made by someone else between stat and mkdir is accepted; a
  // plain file of that name makes the open below fail instead.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      throw EInOutError("Cannot create log folder \"" + folder + "\": " + errnoText(errno));
  }
  // The folder is joined without a separator, so it must end with "/".
  std::string path = folder + DayLogFileName(localTime(now));
  // O_APPEND puts every write at the current end of the file; O_CLOEXEC keeps the descriptor out
  // of programs started later; 0666 is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw EInOutError("Cannot open log file \"" + path + "\": " + errnoText(errno));
  std::lock_guard lock(mutex_);
  fd_ = fd;
  ownsFd_ = true;
  path_ = std::move(path);
}

void TDayLog::OpenStandardError() {
  Close();
  std::lock_guard lock(mutex_);
  fd_ = STDERR_FILENO;
  ownsFd_ = false;
}

void TDayLog::Close() {
  std::lock_guard lock(mutex_);
  // The standard error stream is never closed, since ownsFd_ is false for it.
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  ownsFd_ = true;
  path_.clear();
  lost_ = 0;
  lastFailure_.clear();
}

bool TDayLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

std::string TDayLog::FilePath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

namespace {

// Writes all of `text` with one write call while the file takes it; an error text when not.
std::string writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes is reported as ENOSPC. Short writes loop, so a line is one write
    // call only when the first call takes all of it.
    if (n <= 0)
      return "Cannot write to log file \"" + path + "\": " + errnoText(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

void TDayLog::Write(const std::string& message, std::time_t now) {
  const std::tm time = localTime(now);
  std::string line = FormatLogLine(time, message) + "\r\n";
  std::string failure;
  std::shared_ptr<const FailureHandler> handler;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) throw EInOutError("Log file not open");
    // The gap left by failed writes is told first, in the same write: a reader of the log sees
    // where lines are missing.
    if (lost_ > 0)
      line = FormatLogLine(time, "***" + std::to_string(lost_) +
                                     " day log lines could not be written: " + lastFailure_) +
             "\r\n" + line;
    // One write call per line with O_APPEND: lines of two copies of the program do not
    // interleave.
    failure = writeAll(fd_, line, path_.empty() ? std::string("<standard error>") : path_);
    if (failure.empty()) {
      lost_ = 0;
      lastFailure_.clear();
      return;
    }
    ++lost_;
    lastFailure_ = failure;
    // Copying the shared pointer keeps the handler alive after the lock is released, even if
    // SetFailureHandler replaces it meanwhile.
    handler = onFailure_;
  }
  if (handler && *handler) (*handler)(failure);
  // Reported() is true only when a handler actually ran.
  throw ELogWriteError(failure, handler && *handler);
}

void TDayLog::SetFailureHandler(FailureHandler handler) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, so Write skips it.
  onFailure_ = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
}

int TDayLog::LostLines() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

TDayLog& DayLog() {
  static TDayLog log;
  return log;
}

void OpenDayLog() {
  const TAppPaths& paths = ProgramPaths();
  // Only the last level is made by Open; an installed copy's state folder may not exist yet.
  MakeFolder(paths.LogDir, paths.Mode);
  DayLog().Open(paths.LogDir);
}

void CloseDayLog() { DayLog().Close(); }

void WriteLog(const std::string& message) { DayLog().Write(message); }

}  // namespace qv
