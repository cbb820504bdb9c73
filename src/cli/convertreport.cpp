/*
 * Reports a conversion batch either as one JSON object per line or as lines for people, kept in
 * rows keyed by row number. The event methods (Prepared, Started, Progress, Finished, Failed,
 * Stopped, End) update a row and then emit an event or a line. On a terminal, running rows and a
 * batch line form a live block at the bottom. permanent() clears that block, prints the line and
 * redraws the block, so permanent lines stay above it. Once a write or flush to stdout fails,
 * stdoutGone_ stops all further output.
 */
#include "cli/convertreport.h"

#include <cinttypes>
#include <nlohmann/json.hpp>

namespace qv::cli {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Live lines are drawn again at most this often.
constexpr auto kDrawInterval = std::chrono::milliseconds(200);
// A running row's progress event at most this often with --json.
constexpr auto kJsonProgressInterval = std::chrono::seconds(1);

// A negative value means an unknown ETA and is shown as dashes; for example, 3725 becomes
// 01:02:05.
std::string clockText(int64_t seconds) {
  if (seconds < 0) return "--:--:--";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return buf;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// File names that are no UTF-8 keep their other characters; the broken bytes become U+FFFD.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Only the list's waiting and failed words are translated; percentages and "N/A" pass through
// unchanged.
std::string TConvertWords::State(const std::string& listState) const {
  if (listState == "等待") return Waiting();
  if (listState == "失败") return Failed();
  return listState;  // "N%", "N/A", "100%"
}

std::string TConvertWords::Summary(int converted, int total, int failed) const {
  char buf[160];
  if (english)
    std::snprintf(buf, sizeof buf, "%d of %d converted, %d failed", converted, total, failed);
  else
    std::snprintf(buf, sizeof buf, "已转换 %d 个（共 %d 个），失败 %d 个", converted, total, failed);
  return buf;
}

// Live drawing is turned off with --json, so JSON lines never mix with cursor control codes.
TConvertReport::TConvertReport(bool json, bool english, bool terminal)
    : json_(json), terminal_(terminal && !json), begun_(Clock::now()) {
  words_.english = english;
}

void TConvertReport::out(const std::string& line) {
  if (stdoutGone_) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Once set, stdoutGone_ is never cleared, so every later out() and drawLive() returns at once.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) stdoutGone_ = true;
}

void TConvertReport::event(const std::string& object) { out(object); }

void TConvertReport::permanent(const std::string& line) {
  if (!terminal_) return out(line);
  clearLive();
  out(line);
  drawLive(true);
}

void TConvertReport::clearLive() {
  if (liveShown_ == 0 || stdoutGone_) return;
  // Up to the first live line, and everything below it goes.
  std::fprintf(stdout, "\x1b[%dF\x1b[J", liveShown_);
  liveShown_ = 0;
}

std::string TConvertReport::batchLine() const {
  // Progress counts the full duration of each ended row (endedMs_) plus the doneMs of each row
  // still open. For example, two 60 s rows, one ended and one at 30 s, give 90/120 = 75%; after 30
  // s elapsed the ETA is 30·0.25/0.75 = 10 s.
  int64_t total = 0, done = endedMs_;
  int ended = 0;
  for (const auto& [n, row] : rows_) {
    total += row.durationMs;
    if (row.ended) ++ended;
    else done += row.doneMs;
  }
  const double fraction = total > 0 ? double(done) / double(total) : 0.0;
  const double elapsed = secondsSince(begun_);
  // Until more than 1% is done the ETA is -1, which clockText shows as dashes.
  const int64_t eta = fraction > 0.01 ? int64_t(elapsed * (1 - fraction) / fraction) : -1;
  char buf[160];
  std::snprintf(buf, sizeof buf, words_.english ? "batch %3d%%  %d of %zu  ETA %s"
                                                : "全部 %3d%%  %d / %zu  剩余 %s",
                int(fraction * 100), ended, rows_.size(), clockText(eta).c_str());
  return buf;
}

void TConvertReport::drawLive(bool force) {
  if (!terminal_ || stdoutGone_) return;
  const Clock::time_point now = Clock::now();
  // Without `force`, the block is redrawn at most once per kDrawInterval.
  if (!force && now - lastDraw_ < kDrawInterval) return;
  lastDraw_ = now;
  clearLive();
  std::string block;
  int lines = 0;
  for (const auto& [n, row] : rows_)
    if (row.running) {
      block += row.liveText + "\n";
      ++lines;
    }
  block += batchLine() + "\n";
  ++lines;
  std::fwrite(block.data(), 1, block.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) stdoutGone_ = true;
  // clearLive() needs this count to know how many lines to move back up.
  liveShown_ = lines;
}

void TConvertReport::Prepared(int n, const std::string& source, const std::string& caption,
                              const std::string& columns, const std::string& output,
                              int64_t durationMs) {
  Row& row = rows_[n];
  row.source = source;
  row.caption = caption;
  // An unknown (negative) duration adds nothing to the batch total, and the JSON event sends null
  // for it.
  row.durationMs = std::max<int64_t>(durationMs, 0);
  if (json_)
    return event(dump({{"event", "prepared"},
                      {"row", n},
                      {"file", source},
                      {"output", output},
                      {"duration", durationMs >= 0 ? json(double(durationMs) / 1000) : json()}}));
  permanent(caption + "  " + columns + " -> " + output);
}

void TConvertReport::Refused(const std::string& source, const std::string& reason) {
  if (json_) return event(dump({{"event", "refused"}, {"file", source}, {"reason", reason}}));
  // The refusal goes to stderr between the clear and the redraw, so it does not land inside the
  // live block.
  if (terminal_) clearLive();
  std::fprintf(stderr, "%s: not added: %s\n", source.c_str(), reason.c_str());
  drawLive(true);
}

void TConvertReport::Skipped(const std::string& source, const std::string& output) {
  if (json_)
    return event(dump({{"event", "skipped"}, {"file", source}, {"output", output},
                      {"reason", "exists"}}));
  permanent(source + ": " + words_.Skipped() + " (" + output + ")");
}

void TConvertReport::Started(int n) {
  Row& row = rows_[n];
  row.started = Clock::now();
  row.running = true;
  if (terminal_) {
    row.liveText = "[" + std::to_string(n) + "] " + row.caption + ": 0%";
    drawLive(true);
  }
}

void TConvertReport::Progress(int n, const std::string& state, const std::string& remaining,
                              int64_t doneMs, int64_t totalMs) {
  Row& row = rows_[n];
  const Clock::time_point now = Clock::now();
  // A default time point means this row has had no progress yet.
  const bool first = row.lastEvent == Clock::time_point{};
  row.running = true;
  row.state = state;
  row.doneMs = std::max<int64_t>(doneMs, 0);
  if (totalMs > 0) row.durationMs = totalMs;
  // JSON progress is throttled to one event per kJsonProgressInterval for each row, except for a
  // row's first event.
  if (json_ && !first && now - row.lastEvent < kJsonProgressInterval) return;
  row.lastEvent = now;
  if (json_) {
    const double elapsed = secondsSince(row.started);
    // Speed is seconds of output per second of wall time; for example, 20 s done after 10 s gives
    // 2.0, and 40 s still to do then gives an ETA of 20 s.
    const double speed = elapsed > 0 && doneMs > 0 ? double(doneMs) / 1000 / elapsed : 0;
    json j = {{"event", "progress"}, {"row", n}, {"file", row.source}};
    j["percent"] = totalMs > 0 ? json(std::min(100.0, 100.0 * double(doneMs) / double(totalMs)))
                               : json();
    j["speed"] = speed;
    j["eta"] = speed > 0 && totalMs > 0 ? json(double(totalMs - doneMs) / 1000 / speed) : json();
    return event(dump(j));
  }
  const std::string line =
      "[" + std::to_string(n) + "] " + row.caption + ": " + words_.State(state) + " " + remaining;
  if (terminal_) {
    row.liveText = line;
    // The first progress of a row is drawn at once; later ones wait for the draw interval.
    drawLive(first);
  } else {
    out(line);
  }
}

void TConvertReport::Finished(int n, const std::string& output, const std::string& warning) {
  Row& row = rows_[n];
  row.running = false;
  row.ended = true;
  // Adds the row's full duration, so batchLine() counts an ended row as complete whatever its
  // doneMs was.
  endedMs_ += row.durationMs;
  if (json_) {
    auto e = json{{"event", "finished"}, {"row", n}, {"file", row.source}, {"output", output}};
    if (!warning.empty()) e["warning"] = warning;
    return event(dump(e));
  }
  permanent("[" + std::to_string(n) + "] " + row.caption + ": 100% -> " + output +
            (warning.empty() ? "" : "  " + warning));
}

void TConvertReport::Failed(int n, const std::string& reason) {
  Row& row = rows_[n];
  row.running = false;
  row.ended = true;
  endedMs_ += row.durationMs;
  if (json_)
    return event(dump({{"event", "failed"}, {"row", n}, {"file", row.source}, {"reason", reason}}));
  if (terminal_) clearLive();
  std::fprintf(stderr, "%s: %s\n", row.caption.c_str(), reason.c_str());
  permanent("[" + std::to_string(n) + "] " + row.caption + ": " + words_.Failed());
}

void TConvertReport::Stopped(int n) {
  Row& row = rows_[n];
  // Rows that already ended or were stopped are not reported again.
  if (row.stopped || row.ended) return;
  row.stopped = true;
  row.running = false;
  if (json_)
    return event(dump({{"event", "stopped"}, {"row", n}, {"file", row.source}}));
  permanent("[" + std::to_string(n) + "] " + row.caption + ": " + words_.Stopped() + " (" +
            words_.State(row.state) + ")");
}

void TConvertReport::End(int converted, int total, int failed, int skipped, bool stopped) {
  if (json_)
    return event(dump({{"event", "end"},
                      {"total", total},
                      {"converted", converted},
                      {"failed", failed},
                      {"skipped", skipped},
                      {"stopped", stopped}}));
  clearLive();
  if (stopped) out(words_.Stopped());
  else if (!words_.english && failed == 0 && converted == total) out("转换完成");
  out(words_.Summary(converted, total, failed));
  if (skipped > 0)
    out(std::to_string(skipped) + (words_.english ? " skipped (their outputs exist)"
                                                  : " 个已跳过（输出已存在）"));
}

}  // namespace qv::cli
