// What quorvia-cli convert tells while it runs: the lines for people (state words in the chosen
// language; on a terminal live lines for the running rows and the whole batch) or one JSON object
// a line for programs (--json). Main thread only.
//
// Output that cannot be written (a closed pipe: SIGPIPE is ignored) is given up from then on;
// the conversion goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace qv::cli {

// The words of the command's lines.
struct TConvertWords {
  bool english = true;
  const char* Waiting() const { return english ? "waiting" : "等待"; }
  const char* Failed() const { return english ? "failed" : "失败"; }
  const char* Stopped() const { return english ? "stopped" : "已终止"; }
  const char* Skipped() const { return english ? "skipped" : "已跳过"; }
  // A row's state as the list keeps it ("等待", "失败", "N%") in these words.
  std::string State(const std::string& listState) const;
  // "N of M converted, K failed".
  std::string Summary(int converted, int total, int failed) const;
};

class TConvertReport {
 public:
  TConvertReport(bool json, bool english, bool terminal);

  // A source was prepared as row `n` (counted from 1).
  void Prepared(int n, const std::string& source, const std::string& caption,
                const std::string& columns, const std::string& output, int64_t durationMs);
  // A source could not be added (reason on stderr, or a "refused" event).
  void Refused(const std::string& source, const std::string& reason);
  // A source was left out because its output is there (--if-exists skip).
  void Skipped(const std::string& source, const std::string& output);
  // A row's job has started.
  void Started(int n);
  // A row's job reported progress (doneMs of totalMs of its output, -1 unknown); `state` and
  // `remaining` are the list's texts.
  void Progress(int n, const std::string& state, const std::string& remaining, int64_t doneMs,
                int64_t totalMs);
  // A row's job has finished: `output` is the file written.
  // `warning`: a job that finished with errors says how many packets could not be decoded.
  void Finished(int n, const std::string& output, const std::string& warning = std::string());
  void Failed(int n, const std::string& reason);
  // A row was stopped before it finished, or never started (told once a row).
  void Stopped(int n);
  // The end: counts, and whether a signal stopped the command.
  void End(int converted, int total, int failed, int skipped, bool stopped);

 private:
  struct Row {
    std::string source, caption;
    int64_t durationMs = 0;
    int64_t doneMs = 0;
    bool running = false, ended = false, stopped = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastEvent;
    std::string liveText;
    std::string state = "等待";  // the list's state it reached
  };

  // A line to stdout (given up after a write error).
  void out(const std::string& line);
  void event(const std::string& object);  // one JSON line
  // Terminal: takes the live lines away, writes `line` above where they were and draws them
  // again.
  void permanent(const std::string& line);
  void drawLive(bool force);
  void clearLive();
  std::string batchLine() const;

  bool json_, terminal_;
  TConvertWords words_;
  bool stdoutGone_ = false;
  std::map<int, Row> rows_;
  int64_t endedMs_ = 0;  // output duration of the rows that ended
  int liveShown_ = 0;    // live lines on the screen now
  std::chrono::steady_clock::time_point begun_, lastDraw_;
};

}  // namespace qv::cli
