// The task list: one row per source file waiting for, undergoing or done with conversion, each
// holding its task record. The window shows this model and quorvia-cli prints it; both change it
// through the same operations.
//
// Threads: main thread only. Engine events arrive on worker threads; the host carries their
// values over to the main thread and applies them here (ApplyProgress, ApplyTerminate).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tasks/taskengine.h"
#include "tasks/taskprep.h"
#include "tasks/taskrecord.h"

namespace qv {

// Row texts of the state column.
extern const char kStateWaiting[];   // "等待"
extern const char kStateFinished[];  // "100%"
extern const char kStateUnknown[];   // "N/A"
extern const char kStateFailed[];    // "失败": the job ended unfinished without a user stop

// What a row needs to build its engine job when the batch starts it, and to be saved and
// restored. A row holds no open file and no library context: its job exists only while the
// batch runs it.
struct TTaskRecipe {
  std::string ProfileKey;  // ProfileKey() of the task's profile
  TTaskPanelValues Panel;  // the option panel's values and output folder it was prepared with
  // Input and Output hold the prepared settings (Output.FileName is the final output name). A
  // row restored from the saved list, or one to be rebuilt, is prepared again before its job.
  bool Prepared = false;
  TInputOptions Input;
  TOutputOptions Output;
  int64_t SourceSize = -1;        // the source when it was prepared: its size and
  int64_t SourceModifiedNs = -1;  // modification time (a changed source is prepared again)
  int64_t Pixels = 0;             // largest picture of source and output, for the batch plan
  std::string PartFile;           // the temporary output while the row's job runs, else empty
  // The job has finished and its whole temporary is about to get the final name: saved as
  // "finishing", so that a restore after a kill in between does not convert the row again.
  bool Finishing = false;
};

// One row: the column texts and the task record.
struct TTaskRow {
  uint64_t Id = 0;  // unique in its list, given by Insert; rows are found by it across changes
  std::string Caption;      // "名称": the source file name without folder
  std::string Length;       // "长度": FormatDuration of the source, or "N/A"
  std::string InputSize;    // "输入大小": "%.2fMB"
  std::string ProfileText;  // "目标预置": the profile tree text when the task was added
  std::string State;        // "状态": "等待", "N%", "N/A" or "100%"
  std::string Remaining;    // "剩余时间": empty until the first progress report
  std::string Failure;      // why the task's job failed (State "失败"), the warning of a job
                            // that finished with errors (State "100%"), else empty
  bool Selected = false;
  TAdvProfile Task;
  TTaskRecipe Recipe;
};

// The values of one progress event (TProgressEvent without the sender).
struct TTaskProgress {
  int32_t Index = -1;
  int32_t FrameNumber = -1;
  int32_t FPS = -1;
  int32_t CurrentDuration = 0;  // ms
  float Quality = -1.0f;
  float BitRate = 0.0f;  // kbit/s
  int64_t CurrentSize = 0;
  int32_t TotalOutputDuration = -1;  // ms
};

// Percent of the output duration done (0..99: a job shows 100% only when it has ended), or
// nothing while the total is unknown.
std::optional<int64_t> ProgressPercent(const TTaskProgress& p);
// "N%" of the output duration done, or "N/A" while the total is unknown.
std::string ProgressStateText(const TTaskProgress& p);
// Estimated remaining time "%.2d:%.2d:%.2d" from the frames so far, the fraction of the output
// done and the current frame rate; "N/A" when the report cannot tell (no video frames yet, rate
// 0 in the first second, nothing done, or an unknown total).
std::string RemainingTimeText(const TTaskProgress& p);
// The status bar line for a progress report.
std::string ProgressStatusText(const TTaskProgress& p);

class TTaskList {
 public:
  size_t Count() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  const TTaskRow& Row(size_t i) const { return rows_.at(i); }
  TTaskRow& Row(size_t i) { return rows_.at(i); }
  const std::vector<TTaskRow>& Rows() const { return rows_; }

  // Inserts the row at `position`, or at the end when it is -1 or the list is shorter. A row
  // without an Id gets one. Returns where it went.
  size_t Insert(int32_t position, TTaskRow row);
  // The row with Id `id`, or -1. Answers from an index of the rows' places, kept while rows are
  // added at the end and the last row is taken, and made afresh on the first look after any
  // other change, so that a long add and a batch that takes rows by Id stay linear.
  int FindId(uint64_t id) const;
  // Deletes row i and returns it.
  TTaskRow Take(size_t i);
  // Deletes every row `which` is true for, in one pass; the others keep their order. Returns how
  // many went. For rows without a job (the jobs' indexes are not touched).
  size_t RemoveRows(const std::function<bool(const TTaskRow&)>& which);
  void Clear();
  // Reorders the rows (stable: rows that compare equal keep their order). Rows keep their Ids,
  // jobs and names.
  void SortRows(const std::function<bool(const TTaskRow&, const TTaskRow&)>& less);
  void Reserve(size_t rows) { rows_.reserve(rows); }

  // The first row whose task has job index `jobIndex`, or -1.
  int FindJob(int32_t jobIndex) const;
  // The engine removed job `jobIndex`: tasks of the later jobs move up by one. Tasks without a
  // job (-1) keep it.
  void JobRemoved(int32_t jobIndex);

  // The first selected row, or -1.
  int SelectedRow() const;
  // Selects only row i (-1: none).
  void SelectOnly(int i);

  // Output files of every task in the list (and the temporary files of running ones): names a
  // new task must not take. Kept as rows come, go and change their names, so that adding a row
  // costs the same at the 10,000th row as at the first: a row's output and temporary name are
  // changed through SetOutputFile and SetPartFile, or RowNamesChanged follows a change made
  // directly.
  const std::set<std::string>& OutputNames() const { return names_; }
  void SetOutputFile(size_t i, const std::string& name);
  void SetPartFile(size_t i, const std::string& name);
  void RowNamesChanged(size_t i);

  // "共有 %d 个项目" with the number of rows.
  std::string StatusText() const;

  // Updates the state and remaining time of the report's row. Returns the status bar text when
  // the report belongs to the selected row, or to the first row when none is selected; nothing
  // otherwise (also when no row has that job).
  std::optional<std::string> ApplyProgress(const TTaskProgress& p);
  // A job ended. Finished: its row shows "100%" and no longer has a job (-1); the remaining time
  // keeps its last text. An unfinished job leaves its row as it is. Returns the row, or -1.
  int ApplyTerminate(int32_t jobIndex, bool finished);

 private:
  void indexNames(const TTaskRow& row);
  void dropNames(uint64_t id);
  void countName(const std::string& name, int by);

  std::vector<TTaskRow> rows_;
  uint64_t nextId_ = 1;
  // Where each row's Id is in rows_; valid only while placesValid_ (see FindId).
  mutable std::unordered_map<uint64_t, size_t> places_;
  mutable bool placesValid_ = true;
  std::set<std::string> names_;
  std::unordered_map<std::string, int> nameCount_;
  // The names each row's Id stands for in names_ (output, temporary).
  std::unordered_map<uint64_t, std::pair<std::string, std::string>> indexed_;
};

// Removing tasks outside a batch. A task has no job and no file of its own then; should a job
// still be listed for it, the job goes too and the later tasks move up. Nothing on disk is
// touched: a file under a task's output name is never the task's until its job renamed it there.
void RemoveTask(TTaskList& list, TTaskEngine& engine, size_t row);
// Every job and every row.
void ClearTasks(TTaskList& list, TTaskEngine& engine);

// Deletes `path` when it is a regular file of size 0. True when it did.
bool RemoveEmptyOutput(const std::string& path);

}  // namespace qv
