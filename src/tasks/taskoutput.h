// Output files of the task list's jobs. A job writes to a hidden temporary file beside its final
// output and the batch renames it to the final name only when the job has finished, so a file
// under a final name is always a whole conversion.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace qv {

// The temporary name of `finalName` with the number `number` (the writer's process id, or
// another number when that name is taken): ".NAME.part-NUMBER" in the same folder, the NAME part
// shortened (on a character boundary) so that the file name stays within 255 bytes.
std::string PartFileName(const std::string& finalName, long number);
// Whether a name is one of our temporary names (".NAME.part-DIGITS").
bool IsPartFileName(const std::string& path);

// A temporary output while its job writes it: the file is created by us (never taken over) and
// an exclusive lock (flock) is held on it through our own open descriptor for as long as the
// object lives. The lock, not the number in the name, tells a live writer from a leftover: it is
// seen by every process on the machine whatever its PID namespace (containers), and by other
// machines on an NFS folder; the kernel lets go of it when the writer dies, also by kill -9.
// The engine writes the file through a descriptor of its own; closing that one keeps the lock.
class TPartFile {
 public:
  TPartFile() = default;
  ~TPartFile();  // lets go of the lock; the file stays where it is
  TPartFile(TPartFile&& other) noexcept;
  TPartFile& operator=(TPartFile&& other) noexcept;
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  // Creates the temporary output of `finalName` (empty, mode 0666 less the umask) and locks it:
  // PartFileName(finalName, getpid()), or with another number when that name is held by a live
  // writer (a run in another PID namespace or on another machine may have the same id); a
  // leftover under the name is removed first. False with the reason in `why`.
  bool Create(const std::string& finalName, std::string* why = nullptr);
  const std::string& Path() const { return path_; }
  bool Held() const { return fd_ >= 0; }
  // Removes the file, then lets go of the lock.
  void Remove();
  // Lets go of the lock (after the file was renamed to its final name).
  void Release();

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the temporary outputs of `finalName` that are leftovers: ".NAME.part-N" of this very
// output whose lock can be taken (their writer is gone: killed, crashed, its machine down).
// Those whose writer still holds the lock are kept, whichever process, container or machine it
// is. Returns a log line for each file removed or that could not be.
std::vector<std::string> RemoveLeftoverPartFiles(const std::string& finalName);
// Removes one temporary output when it is a leftover (its lock can be taken). True when it was
// removed or is gone; false when a live writer holds it or it cannot be removed (`why`).
bool RemoveLeftoverPartFile(const std::string& path, std::string* why = nullptr);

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
// Renames `from` to `to`, atomically replacing a file at `to` (never a folder). 0, or the errno.
int RenameReplacing(const std::string& from, const std::string& to);

}  // namespace qv
