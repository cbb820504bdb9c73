/*
 * Keeps the ordered task rows and turns engine progress reports into their column and status
 * texts. Two indexes follow every change. places_ maps row Ids to positions, and FindId rebuilds
 * it after any change other than an append or taking the last row. names_ counts output and
 * temporary names across rows through indexed_, which remembers what each Id last added, so a
 * rename first drops the old names.
 */
#include "tasks/tasklist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "profiles/textrules.h"

namespace qv {

const char kStateWaiting[] = "等待";
const char kStateFinished[] = "100%";
const char kStateUnknown[] = "N/A";
const char kStateFailed[] = "失败";

// A running task shows at most 99 %: the output can run past the length the source announced
// (its last frame, the audio's padding), and "100%" is the finished state.
std::optional<int64_t> ProgressPercent(const TTaskProgress& p) {
  if (p.TotalOutputDuration <= 0) return std::nullopt;
  // The value is widened to 64 bits before multiplying, so milliseconds times 100 cannot overflow
  // int32. For example, 30000 of 60000 ms gives 50, and an output running past its total is held
  // at 99.
  const int64_t percent = int64_t{p.CurrentDuration} * 100 / p.TotalOutputDuration;
  return std::clamp<int64_t>(percent, 0, 99);
}

std::string ProgressStateText(const TTaskProgress& p) {
  std::optional<int64_t> percent = ProgressPercent(p);
  return percent ? std::to_string(*percent) + "%" : std::string(kStateUnknown);
}

std::string RemainingTimeText(const TTaskProgress& p) {
  // The frames so far scaled up to the whole output by the fraction done, the frames still to
  // come at the current rate.
  if (p.FrameNumber < 0 || p.FPS <= 0 || p.CurrentDuration <= 0 || p.TotalOutputDuration <= 0)
    return kStateUnknown;
  const double done = double(p.CurrentDuration) / double(p.TotalOutputDuration);
  // Frames so far divided by the fraction done estimate all frames. For example, 500 frames at 25
  // % done and 25 fps give (2000 - 500) / 25 = 60 s, shown as 00:01:00.
  const double seconds = (double(p.FrameNumber) / done - double(p.FrameNumber)) / double(p.FPS);
  // Past the end (the estimate of the total was short) nothing remains.
  const int64_t s = seconds > 0 ? RoundHalfEven(std::min(seconds, 1e12)) : 0;
  char buf[64];
  // Hours are not wrapped at 24, so 90000 s prints as 25:00:00.
  std::snprintf(buf, sizeof buf, "%.2" PRId64 ":%.2" PRId64 ":%.2" PRId64, s / 3600, s % 3600 / 60,
                s % 60);
  return buf;
}

std::string ProgressStatusText(const TTaskProgress& p) {
  const int64_t percent = ProgressPercent(p).value_or(0);
  // An unknown total or nothing done yet gives only the short line, without remaining time or
  // counters.
  if (percent == 0) return "已完成 0% | 当前项目:";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "已完成 %" PRId64 "%%, 剩余时间: %s | 当前项目: frame = %d fps = %d size = %" PRId64
                "KB time = %d bitrate = %.2f",
                percent, RemainingTimeText(p).c_str(), p.FrameNumber, p.FPS, p.CurrentSize / 1024,
                p.CurrentDuration / 1000, static_cast<double>(p.BitRate));
  return buf;
}

size_t TTaskList::Insert(int32_t position, TTaskRow row) {
  // A given Id moves the counter past it, so automatic Ids never repeat it: inserting Id 7 makes
  // the next automatic Id 8.
  if (row.Id == 0) row.Id = nextId_++;
  else nextId_ = std::max(nextId_, row.Id + 1);
  size_t at = position < 0 ? rows_.size() : std::min<size_t>(size_t(position), rows_.size());
  indexNames(row);
  // Only an append keeps places_ valid; an insert in the middle shifts later rows, so the index is
  // marked for rebuild.
  if (at == rows_.size() && placesValid_) places_[row.Id] = at;
  else placesValid_ = false;
  rows_.insert(rows_.begin() + static_cast<ptrdiff_t>(at), std::move(row));
  return at;
}

void TTaskList::SortRows(const std::function<bool(const TTaskRow&, const TTaskRow&)>& less) {
  std::stable_sort(rows_.begin(), rows_.end(), less);
  placesValid_ = false;
}

void TTaskList::Clear() {
  rows_.clear();
  places_.clear();
  placesValid_ = true;
  names_.clear();
  nameCount_.clear();
  indexed_.clear();
}

void TTaskList::countName(const std::string& name, int by) {
  // Empty names (no output yet, no running job) are never counted.
  if (name.empty()) return;
  int& n = nameCount_[name];
  n += by;
  // Several rows may share a name; it leaves names_ only when its count drops to zero.
  if (n > 0) {
    names_.insert(name);
  } else {
    names_.erase(name);
    nameCount_.erase(name);
  }
}

void TTaskList::indexNames(const TTaskRow& row) {
  // Drops what this Id counted before, so re-indexing a renamed row leaves no stale names.
  dropNames(row.Id);
  countName(row.Task.OutputFile, 1);
  countName(row.Recipe.PartFile, 1);
  indexed_[row.Id] = {row.Task.OutputFile, row.Recipe.PartFile};
}

void TTaskList::dropNames(uint64_t id) {
  auto it = indexed_.find(id);
  if (it == indexed_.end()) return;
  countName(it->second.first, -1);
  countName(it->second.second, -1);
  indexed_.erase(it);
}

void TTaskList::SetOutputFile(size_t i, const std::string& name) {
  rows_.at(i).Task.OutputFile = name;
  indexNames(rows_[i]);
}

void TTaskList::SetPartFile(size_t i, const std::string& name) {
  rows_.at(i).Recipe.PartFile = name;
  indexNames(rows_[i]);
}

void TTaskList::RowNamesChanged(size_t i) { indexNames(rows_.at(i)); }

TTaskRow TTaskList::Take(size_t i) {
  dropNames(rows_.at(i).Id);
  // Taking the last row shifts no other row, so only its own entry goes.
  if (i + 1 == rows_.size() && placesValid_) places_.erase(rows_[i].Id);
  else placesValid_ = false;
  TTaskRow row = std::move(rows_.at(i));
  rows_.erase(rows_.begin() + static_cast<ptrdiff_t>(i));
  return row;
}

size_t TTaskList::RemoveRows(const std::function<bool(const TTaskRow&)>& which) {
  // Kept rows move to the front in order and removed ones to the tail, which is then unindexed and
  // erased.
  const auto gone = std::stable_partition(rows_.begin(), rows_.end(),
                                          [&](const TTaskRow& r) { return !which(r); });
  const size_t count = size_t(rows_.end() - gone);
  if (count == 0) return 0;
  for (auto it = gone; it != rows_.end(); ++it) dropNames(it->Id);
  rows_.erase(gone, rows_.end());
  placesValid_ = false;
  return count;
}

int TTaskList::FindId(uint64_t id) const {
  if (!placesValid_) {
    places_.clear();
    places_.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) places_[rows_[i].Id] = i;
    placesValid_ = true;
  }
  const auto it = places_.find(id);
  return it == places_.end() ? -1 : static_cast<int>(it->second);
}

int TTaskList::FindJob(int32_t jobIndex) const {
  if (jobIndex < 0) return -1;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Task.JobIndex == jobIndex) return static_cast<int>(i);
  return -1;
}

void TTaskList::JobRemoved(int32_t jobIndex) {
  for (TTaskRow& row : rows_)
    if (row.Task.JobIndex > jobIndex) --row.Task.JobIndex;
}

int TTaskList::SelectedRow() const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Selected) return static_cast<int>(i);
  return -1;
}

void TTaskList::SelectOnly(int i) {
  for (size_t k = 0; k < rows_.size(); ++k) rows_[k].Selected = static_cast<int>(k) == i;
}

std::string TTaskList::StatusText() const {
  return "共有 " + std::to_string(rows_.size()) + " 个项目";
}

std::optional<std::string> TTaskList::ApplyProgress(const TTaskProgress& p) {
  const int row = FindJob(p.Index);
  if (row < 0) return std::nullopt;
  rows_[size_t(row)].State = ProgressStateText(p);
  rows_[size_t(row)].Remaining = RemainingTimeText(p);
  const int selected = SelectedRow();
  // With no selection, the first row's reports drive the status bar.
  if (row != (selected >= 0 ? selected : 0)) return std::nullopt;
  return ProgressStatusText(p);
}

int TTaskList::ApplyTerminate(int32_t jobIndex, bool finished) {
  const int row = FindJob(jobIndex);
  if (row < 0 || !finished) return row;
  rows_[size_t(row)].State = kStateFinished;
  rows_[size_t(row)].Task.JobIndex = -1;
  return row;
}

bool RemoveEmptyOutput(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link is never taken for a regular file.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

void RemoveTask(TTaskList& list, TTaskEngine& engine, size_t row) {
  const TTaskRow& r = list.Row(row);
  const int32_t job = r.Task.JobIndex;
  const bool finished = r.State == kStateFinished;
  // A job is removed only for an unfinished row whose index the engine still lists. JobRemoved
  // then shifts the later rows' indexes to match the engine's.
  if (!finished && job >= 0 && job < engine.JobCount()) {
    engine.RemoveJob(job);
    list.JobRemoved(job);
  }
  list.Take(row);
}

void ClearTasks(TTaskList& list, TTaskEngine& engine) {
  engine.ClearJobs();
  list.Clear();
}

}  // namespace qv
