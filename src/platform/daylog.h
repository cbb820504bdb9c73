// The day log: one plain-text file per day of start-up in the program's log folder
// (ProgramPaths().LogDir), one time-stamped line per message.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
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

// A line that could not be written to the open log. Reported() tells whether the log's failure
// handler has been given the failure already (then the caller need not show it again).
class ELogWriteError : public EInOutError {
 public:
  ELogWriteError(const std::string& message, bool reported)
      : EInOutError(message), reported_(reported) {}
  bool Reported() const { return reported_; }

 private:
  bool reported_;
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
  // Writes the lines to the standard error stream instead of a file: the log of a program whose
  // log folder cannot be written. A log that is open already is closed first.
  void OpenStandardError();
  void Close();
  bool IsOpen() const;
  // Full path of the open file, empty when closed or on the standard error stream.
  std::string FilePath() const;

  // Appends FormatLogLine(now, message) with "\r\n". Throws EInOutError when the log is not open
  // and ELogWriteError when the write fails. The lines lost to failed writes are counted; the
  // next line that is written is preceded by "***N day log lines could not be written: " + the
  // last failure.
  void Write(const std::string& message, std::time_t now = std::time(nullptr));

  // Called with the failure's text after every write that failed, on the writing thread and
  // outside the log's lock, before Write throws. Null: none.
  using FailureHandler = std::function<void(const std::string& message)>;
  void SetFailureHandler(FailureHandler handler);
  // Lines lost since the last line that was written.
  int LostLines() const;

 private:
  mutable std::mutex mutex_;  // guards every field below
  int fd_ = -1;
  bool ownsFd_ = true;  // false for the standard error stream
  std::string path_;
  int lost_ = 0;
  std::string lastFailure_;
  std::shared_ptr<const FailureHandler> onFailure_;
};

// The program's day log.
TDayLog& DayLog();

// Opens the program's day log in ProgramPaths().LogDir, making the folder and the levels above it
// when they are missing. Throws EInOutError.
void OpenDayLog();
void CloseDayLog();

// Appends one line to the program's day log. Throws EInOutError when it is not open or the write
// fails.
void WriteLog(const std::string& message);

}  // namespace qv
