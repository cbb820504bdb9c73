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
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      throw EInOutError("Cannot create log folder \"" + folder + "\": " + errnoText(errno));
  }
  std::string path = folder + DayLogFileName(localTime(now));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw EInOutError("Cannot open log file \"" + path + "\": " + errnoText(errno));
  std::lock_guard lock(mutex_);
  fd_ = fd;
  path_ = std::move(path);
}

void TDayLog::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool TDayLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

std::string TDayLog::FilePath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void TDayLog::Write(const std::string& message, std::time_t now) {
  std::string line = FormatLogLine(localTime(now), message) + "\r\n";
  std::lock_guard lock(mutex_);
  if (fd_ < 0) throw EInOutError("Log file not open");
  // One write call per line with O_APPEND: lines of two copies of the program do not interleave.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EInOutError("Cannot write to log file \"" + path_ +
                        "\": " + errnoText(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
}

TDayLog& DayLog() {
  static TDayLog log;
  return log;
}

void OpenDayLog() { DayLog().Open(AppDir() + "log/"); }

void CloseDayLog() { DayLog().Close(); }

void WriteLog(const std::string& message) { DayLog().Write(message); }

}  // namespace qv
