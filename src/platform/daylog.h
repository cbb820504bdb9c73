// The day log: one plain-text file per day of start-up in the program's "log/" folder, one
// time-stamped line per message.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qv {

// An input/output failure of the log: the folder or file cannot be created or opened, a write
// fails, or a line is written while no log is open.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "YYYYMMDD.log" for the given local date.
std::string DayLogFileName(const std::tm& localDate);

// One line without its line end: "yyyy-mm-dd hh:nn:ss: " + message.
std::string FormatLogLine(const std::tm& localTime, const std::string& message);

// The message of a line that comes through the log bridge: "#" + thread identifier + "." + level
// number (0 quiet ... 7 debug) + ": " + text.
std::string BridgeLogMessage(uint32_t threadId, int level, const std::string& text);

// One day log file. The file is chosen by the date at Open and kept until Close, so a run that
// passes midnight keeps writing to the file of its start day. Write may be called from any
// thread; whole lines are written one at a time in the order the calls take the lock.
class TDayLog {
 public:
  TDayLog() = default;
  ~TDayLog();
  TDayLog(const TDayLog&) = delete;
  TDayLog& operator=(const TDayLog&) = delete;

  // Creates `folder` (with trailing "/") when it is not a folder yet and opens the file of the
  // date of `now`, appending to one that exists. A log that is open already is closed first.
  // Throws EInOutError.
  void Open(const std::string& folder, std::time_t now = std::time(nullptr));
  void Close();
  bool IsOpen() const;
  // Full path of the open file, empty when closed.
  std::string FilePath() const;

  // Appends FormatLogLine(now, message) with "\r\n". Throws EInOutError when the log is not open
  // or the write fails.
  void Write(const std::string& message, std::time_t now = std::time(nullptr));

 private:
  mutable std::mutex mutex_;  // guards fd_ and path_
  int fd_ = -1;
  std::string path_;
};

// The program's day log.
TDayLog& DayLog();

// Opens the program's day log in AppDir() + "log/". Throws EInOutError.
void OpenDayLog();
void CloseDayLog();

// Appends one line to the program's day log. Throws EInOutError when it is not open or the write
// fails.
void WriteLog(const std::string& message);

}  // namespace qv
