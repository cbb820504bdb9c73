/*
 * Saves the task list to an XML file and restores it at start. SaveTaskList writes one Task
 * element per row, holding the source, the profile and panel choices, output, state and display
 * texts, to a temporary file that is synced and renamed over the old one. RestoreTaskList reads
 * that format back: a file of the wrong kind or version is renamed aside, part files of unfinished
 * jobs are deleted, tasks whose source is gone are dropped, and the rest come back as rows. The
 * root name and version number must match between the two.
 */
#include "profiles/taskstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>

#include "profiles/streamchoice.h"
#include "profiles/taskoutput.h"

namespace qv {

const char kTaskListFileName[] = "tasklist.xml";

namespace {

constexpr const char* kRoot = "QuorviaTaskList";
constexpr int kVersion = 1;

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder part of `path`: "/a/b.xml" gives "/a", "/b.xml" gives "/", and a bare name gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Writes all of `data` to fd; false on a short write.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Continues from `done` after a partial write; EINTR retries, while any other error or a write
    // of 0 bytes fails.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

const char* stateName(const TTaskRow& row) {
  if (row.State == kStateFinished) return "finished";
  if (row.State == kStateFailed) return "failed";
  return "waiting";  // waiting, converting or stopped: converted again after a restart
}

// Local time as year, month and day digits, a dash, then hour, minute and second digits; names a
// damaged list file.
std::string nowStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

}  // namespace

bool SaveTaskList(const TTaskList& list, const std::string& path, std::string* why) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child(kRoot);
  root.append_attribute("version") = kVersion;
  // Attributes with empty values are still written, except streams (only when not the default),
  // failure and part.
  for (const TTaskRow& row : list.Rows()) {
    pugi::xml_node t = root.append_child("Task");
    t.append_attribute("source") = row.Task.InputFile.c_str();
    t.append_attribute("profileKey") = row.Recipe.ProfileKey.c_str();
    t.append_attribute("profile") = row.Task.ProfileName.c_str();
    t.append_attribute("resolution") = row.Recipe.Panel.Resolution.c_str();
    t.append_attribute("videoQuality") = row.Recipe.Panel.VideoQuality.c_str();
    t.append_attribute("audioQuality") = row.Recipe.Panel.AudioQuality.c_str();
    t.append_attribute("outputFolder") = row.Recipe.Panel.OutputFolderText.c_str();
    if (!row.Recipe.Panel.Streams.IsDefault())
      t.append_attribute("streams") = row.Recipe.Panel.Streams.Text().c_str();
    t.append_attribute("output") = row.Task.OutputFile.c_str();
    t.append_attribute("state") = stateName(row);
    if (!row.Failure.empty()) t.append_attribute("failure") = row.Failure.c_str();
    if (!row.Recipe.PartFile.empty()) t.append_attribute("part") = row.Recipe.PartFile.c_str();
    t.append_attribute("length") = row.Length.c_str();
    t.append_attribute("size") = row.InputSize.c_str();
    t.append_attribute("bytes") = row.Task.InputSizeText.c_str();
  }
  std::ostringstream out;
  // Serialised into memory first, so the disk is touched only once the whole text exists.
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  const std::string data = out.str();

  // Stores the reason in `why` when the caller gave one; `why` may be null.
  auto failed = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // The folder beside config.ini may not exist yet on a first run.
  if (std::string why2 = MakeOutputFolder(path); !why2.empty()) return failed(why2);
  // The process id keeps the temporary name apart per process; O_TRUNC empties a leftover from an
  // earlier run.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("cannot write " + temp + ": " + std::strerror(errno));
  // fsync makes the data durable before the rename publishes it, so `path` holds either the old
  // list or the whole new one.
  if (!writeAll(fd, data) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    // An errno of 0 is reported as EIO.
    return failed("cannot write " + temp + ": " + std::strerror(err ? err : EIO));
  }
  ::close(fd);
  // rename replaces `path` in one step; on failure the temporary file is removed and the old list
  // stays.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("cannot replace " + path + ": " + std::strerror(err));
  }
  // The rename itself is made durable with the folder.
  const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not make the save fail.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// A missing file gives an empty result without log lines.
TTaskListRestore RestoreTaskList(const std::string& path) {
  TTaskListRestore result;
  if (!exists(path)) return result;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default,
                                                      pugi::encoding_utf8);
  // Looked up even after a failed parse; the checks below report the parse error first.
  pugi::xml_node root = doc.child(kRoot);
  std::string problem;
  if (!parsed)
    problem = std::string("it is no list of tasks (") + parsed.description() + " at byte " +
              std::to_string(parsed.offset) + ")";
  else if (!root)
    problem = "it is no list of tasks";
  else if (root.attribute("version").as_int(-1) != kVersion)
    problem = std::string("it is of another version (") + root.attribute("version").value() + ")";
  if (!problem.empty()) {
    // Moved aside under a time-stamped name so a later save, which replaces `path`, does not
    // overwrite it; if the rename fails the file stays at `path`.
    const std::string aside = path + ".damaged-" + nowStamp();
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      result.SetAside = aside;
      result.LogLines.push_back("***Task list " + path + " not restored: " + problem +
                                "; kept as " + aside);
    } else {
      result.LogLines.push_back("***Task list " + path + " not restored: " + problem +
                                "; it cannot be set aside: " + std::strerror(errno));
    }
    return result;
  }
  // Counted first so that Rows is allocated once.
  size_t tasks = 0;
  for ([[maybe_unused]] pugi::xml_node t : root.children("Task")) ++tasks;
  result.Rows.reserve(tasks);
  for (pugi::xml_node t : root.children("Task")) {
    // The temporary output of a job that never ended is ours alone: it goes first.
    const std::string part = t.attribute("part").value();
    // Only names IsPartFileName accepts are deleted, and before the source check, so a task
    // dropped below still loses its part file; the part name is not put into the restored row.
    if (!part.empty() && IsPartFileName(part) && exists(part)) {
      if (::unlink(part.c_str()) == 0) {
        ++result.RemovedPartFiles;
        result.LogLines.push_back("***Removed the unfinished output " + part);
      } else {
        result.LogLines.push_back("***Cannot remove the unfinished output " + part + ": " +
                                  std::strerror(errno));
      }
    }
    const std::string source = t.attribute("source").value();
    // A Task without a source is skipped without a log line or count.
    if (source.empty()) continue;
    if (!exists(source)) {
      ++result.DroppedMissingSources;
      result.LogLines.push_back("***Task of " + source + " dropped: the source is gone");
      continue;
    }
    TTaskRow row;
    row.Task.InputFile = source;
    row.Task.OutputFile = t.attribute("output").value();
    row.Task.ProfileName = t.attribute("profile").value();
    row.Task.InputSizeText = t.attribute("bytes").value();
    row.Recipe.ProfileKey = t.attribute("profileKey").value();
    row.Recipe.Panel.Resolution = t.attribute("resolution").value();
    row.Recipe.Panel.VideoQuality = t.attribute("videoQuality").value();
    row.Recipe.Panel.AudioQuality = t.attribute("audioQuality").value();
    row.Recipe.Panel.OutputFolderText = t.attribute("outputFolder").value();
    if (t.attribute("streams"))
      TStreamChoice::FromText(t.attribute("streams").value(), row.Recipe.Panel.Streams);
    // The task's streams follow the panel's; without a streams attribute both keep their default.
    row.Task.Streams = row.Recipe.Panel.Streams;
    row.Recipe.Input.FileName = source;
    row.Recipe.Output.FileName = row.Task.OutputFile;
    const size_t slash = source.find_last_of('/');
    row.Caption = slash == std::string::npos ? source : source.substr(slash + 1);
    row.Length = t.attribute("length").value();
    row.InputSize = t.attribute("size").value();
    row.ProfileText = row.Task.ProfileName;
    const std::string state = t.attribute("state").value();
    // Only "failed" brings its failure text back; "waiting" and any unknown or missing state
    // restore as waiting.
    if (state == "finished") {
      row.State = kStateFinished;
    } else if (state == "failed") {
      row.State = kStateFailed;
      row.Failure = t.attribute("failure").value();
    } else {
      row.State = kStateWaiting;
    }
    result.Rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace qv
