// Task preparation with the engine: the engine's option records for one probed source, the job,
// the task record and the list row. The window and quorvia-cli prepare tasks only through these.
//
// Threads: PrepareFile (and BuildOutputOptions, BuildInputOptions, MissingEncoders, which it
// calls) runs on any thread with a prober of that thread's own; it touches no list and no
// engine, and what it would write to the day log or report waits in its result. Everything that
// takes a list or an engine (JoinPreparedFile, AddTask, PrepareTask, PrepareRowAgain) runs on the
// main thread. Log lines go to the day log (WriteLog).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "media/prober.h"
#include "profiles/profile.h"
#include "tasks/taskengine.h"
#include "tasks/tasklist.h"
#include "tasks/taskprep.h"

namespace qv {

// The output settings for the source open in `prober`: reads the profile file of `profile`
// again (when it changed since the last read), takes the panel's values and the output folder,
// and chooses an output name that is neither on disk nor among `takenNames` (the outputs of the
// tasks in the list). Throws
// EProfileError for a profile file that cannot be read and EConvertError for a frame size or a
// quality value that is no number; nothing is changed then.
// `extension`, when given, receives the extension the output name was chosen with.
TOutputOptions BuildOutputOptions(const TProfile& profile, const TTaskPanelValues& panel,
                                  TAVProbe& prober, const std::set<std::string>& takenNames,
                                  std::string* extension = nullptr);
// The input settings for the source open in `prober`.
TInputOptions BuildInputOptions(TAVProbe& prober);

// The encoders `output` needs that the loaded libraries lack, as a message naming them and the
// profile; empty when every encoder is there (or the engine's default serves). Needs the
// engine's libraries.
std::string MissingEncoders(const TOutputOptions& output, const std::string& profileText);

// Creates the task record and the selected row, at the end of the list, with the prepared
// settings in its recipe. No job is made and nothing is opened or created on disk: the batch
// builds the job when it starts the row. `engine` is the engine the task will run on (its
// libraries are loaded). Returns the row, or -1 after logging why not (and putting the reason
// into `whyNot` when given): a profile whose encoder the libraries lack is refused here.
// `prober` is open on the source (for its size, duration and information text) and stays open.
int AddTask(TTaskEngine& engine, TTaskList& list, const TInputOptions& input,
            const TOutputOptions& output, TAVProbe& prober, const std::string& profileText,
            std::string* whyNot = nullptr);

// One source prepared up to the list: the row as AddTask would add it (no Id yet), or why not.
struct TPreparedFile {
  std::string File;            // the source prepared
  std::string Label;           // what its owner calls it (the name as a user gave it), or empty
  std::optional<TTaskRow> Row;  // none: not added (WhyNot, or Error)
  std::string WhyNot;
  // An error of the profile or the panel (EProfileError, EConvertError): JoinPreparedFile
  // throws it again.
  std::exception_ptr Error;
  // The output name was chosen against the disk alone; with this extension it is chosen again
  // when a row that joined the list first took it.
  std::string OutputExtension;
  bool SourceHasPicture = false;  // for the reason the engine refuses a video profile's size
  // What the preparation would have written to the day log or reported (TaskLog,
  // SetStreamChoiceReport), in order; given when the file joins the list.
  std::vector<std::function<void()>> Notes;
};

// The half of PrepareTask that needs neither the list nor the engine, for any thread: opens the
// source with `prober` (its thread's own), builds the settings and the row, closes the prober.
// Never throws: errors go into the result.
TPreparedFile PrepareFile(TAVProbe& prober, const TProfile& profile,
                          const std::string& profileText, const TTaskPanelValues& panel,
                          const std::string& fileName);

// Main thread, the files in the order they were given: gives the file's notes, throws its Error,
// asks `engine` whether it takes the settings, names the output anew when a row of `list` took
// the name meanwhile, and puts the row at the end of the list (logged as AddTask logs). Returns
// the row, or -1 with the reason in `whyNot`. The row is moved out of `prepared`.
int JoinPreparedFile(TTaskEngine& engine, TTaskList& list, TPreparedFile& prepared,
                     std::string* whyNot = nullptr);

// The whole sequence for one file, as every caller runs it: open the source with `prober`
// (failure: "***File load error: " + reason, -1), BuildOutputOptions, BuildInputOptions,
// AddTask, close the prober. Errors of the profile or the panel propagate as exceptions (the
// prober is closed and nothing is added). PrepareFile, then JoinPreparedFile.
int PrepareTask(TTaskEngine& engine, TAVProbe& prober, TTaskList& list, const TProfile& profile,
                const std::string& profileText, const TTaskPanelValues& panel,
                const std::string& fileName, std::string* whyNot = nullptr);

// The source of a prepared recipe is gone, or its size or modification time differ from when
// it was prepared.
bool SourceChangedSincePrepared(const TTaskRecipe& recipe);

// Prepares a row again from its source, `profile` (the one of its recipe's key) and its
// recipe's panel values, keeping its output name: the settings, the recipe, the row's length,
// size and information texts. False with the reason (the row is unchanged then): a source that
// no longer opens, a profile that no longer reads, an encoder the libraries lack. Closes the
// prober.
bool PrepareRowAgain(TTaskRow& row, const TProfile& profile, TAVProbe& prober,
                     const std::set<std::string>& takenNames, std::string* whyNot = nullptr);

// Writes a line to the day log; a log that is not open or fails loses the line. Inside
// PrepareFile the line waits in its result instead.
void TaskLog(const std::string& message);

// Runs `note` now, or, inside PrepareFile, keeps it in its result for JoinPreparedFile.
void TaskNote(std::function<void()> note);

}  // namespace qv
