// Output files of the task list's jobs. A job writes to a hidden temporary file beside its final
// output and the batch renames it to the final name only when the job has finished, so a file
// under a final name is always a whole conversion.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace qv {

// The temporary name of `finalName` for the process `pid`: ".NAME.part-PID" in the same folder,
// the NAME part shortened (on a character boundary) so that the file name stays within 255
// bytes.
std::string PartFileName(const std::string& finalName, long pid);
// Whether a name is one of our temporary names (".NAME.part-DIGITS").
bool IsPartFileName(const std::string& path);
// Removes the temporary outputs of `finalName` that an earlier run left when it was killed
// (".NAME.part-PID" whose process is gone, or is no run of this program any more). Those of
// this process and of runs still going are kept. Returns a log line for each file removed or
// that could not be.
std::vector<std::string> RemoveLeftoverPartFiles(const std::string& finalName);

// Whether the output is written to a temporary file and renamed. Not for outputs that are no
// single plain file: a number pattern for a sequence of pictures ("%d", "%03d"), the "null"
// format, a pipe or standard output, a name with a protocol ("rtmp://...", "pipe:1"), or an
// existing file that is no regular one (a device, a FIFO).
bool UsesPartFile(const std::string& finalName, const TOutputOptions& output);

// The container the output gets when written under another name: the options' format, else
// the libraries' guess from the final name (needs the engine's libraries); empty when neither
// knows one.
std::string ContainerForOutput(const std::string& finalName, const TOutputOptions& output);

// Creates the folder of `path` and its parents when they are missing. Empty on success, else
// the reason ("cannot create the output folder DIR: ...", "the output folder DIR cannot be
// written: ...").
std::string MakeOutputFolder(const std::string& path);

// The output name to use instead of `finalName` when something appeared under it after the
// task chose it: the next name of the "_(new)", "_(new_N)" rule that is neither on disk nor in
// `taken`. `finalName` itself when it is free.
std::string NextFreeOutputName(const std::string& finalName, const std::set<std::string>& taken);

// Renames `from` to `to` without ever replacing a file at `to`. 0, or the errno (EEXIST when
// `to` exists).
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace qv
