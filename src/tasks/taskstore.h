// The task list on disk: saved beside config.ini on every change and read back at the next
// start, so a restart (also after a crash) loses no row.
//
// The file is XML: a root element "QuorviaTaskList" with a "version" attribute, and one "Task"
// element per row with the row's source, profile (by its language-independent key, and its
// tree text), option-panel values, output folder and name, state, failure reason, the shown
// length and size, and the temporary output of a job that was running. A row whose job has
// finished but whose output may not have its final name yet is saved as "finishing" (the
// temporary and the final name both named), so that a restore after a kill in between knows
// the conversion was whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tasks/tasklist.h"

namespace qv {

// The list file's name beside config.ini.
extern const char kTaskListFileName[];  // "tasklist.xml"

// Writes the rows atomically: a temporary file in the same folder (made when missing), flushed to
// the disk, then renamed over `path`. False with the reason; the file on disk is then the one before.
bool SaveTaskList(const TTaskList& list, const std::string& path, std::string* why = nullptr);
// The two halves of SaveTaskList: the file's text for the rows (cheap, reads the list), and
// the atomic write of a text (slow with fsync; touches no list, so any thread may do it).
std::string TaskListText(const TTaskList& list);
bool WriteTaskListFile(const std::string& data, const std::string& path,
                       std::string* why = nullptr);

// What a restore found.
struct TTaskListRestore {
  std::vector<TTaskRow> Rows;        // in list order, unprepared (their recipes hold no settings)
  size_t DroppedMissingSources = 0;  // rows whose source is gone
  size_t RemovedPartFiles = 0;       // temporary outputs of jobs that never ended, deleted
  std::string SetAside;              // a damaged or foreign list file was renamed to this
  bool Damaged = false;              // the file was damaged: Rows are those read before the damage
  size_t FinishedAtRestore = 0;      // "finishing" rows whose whole output was found (or renamed)
  std::vector<std::string> LogLines; // what the day log should say about it
};

// Reads the list saved at `path`. Rows that were waiting, converting or stopped come back
// waiting, finished rows finished, failed rows failed with their reason. A row whose source is
// gone is dropped. The temporary outputs that the saved rows name, and only those (our own
// ".NAME.part-PID" beside their output), are deleted when they are still there. A "finishing"
// row comes back finished when its output is under the final name (or its whole temporary is
// renamed there now), else waiting.
//
// A damaged list (cut at any byte by a power cut, its closing tag missing) keeps every row that
// can still be read: the rows are read one after another up to the damage. The file is renamed
// to "<path>.damaged-YYYYMMDD-HHMMSS" (Damaged, SetAside), and the leftover temporaries of the
// rows read whose writer is gone are removed (a row saved after the damage may have named its
// own). A file that is no list of ours at all (binary, another root, another version) is set
// aside the same way and nothing is restored. No file: nothing, and no line.
TTaskListRestore RestoreTaskList(const std::string& path);

}  // namespace qv
