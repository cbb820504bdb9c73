#include "tasks/taskstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <pugixml.hpp>

#include "tasks/streamchoice.h"
#include "tasks/taskoutput.h"

namespace qv {

const char kTaskListFileName[] = "tasklist.xml";

namespace {

constexpr const char* kRoot = "QuorviaTaskList";
constexpr int kVersion = 1;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Writes all of `data` to fd; false on a short write.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

const char* stateName(const TTaskRow& row) {
  if (row.State == kStateFinished) return "finished";
  if (row.Recipe.Finishing && !row.Recipe.PartFile.empty()) return "finishing";
  if (row.State == kStateFailed) return "failed";
  return "waiting";  // waiting, converting or stopped: converted again after a restart
}

std::string nowStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

}  // namespace

std::string TaskListText(const TTaskList& list) {
  // Written by hand rather than through a document tree: the text of 10,000 rows is made on
  // the GUI thread at every save, and this is several times faster. Bytes go out as they are
  // (names need not be UTF-8); what markup or attribute-value normalisation would change is
  // written as a reference, as the parser reads it back.
  std::string out;
  out.reserve(64 + list.Count() * 400);
  auto attr = [&out](const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    for (const char c : value) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += "&#";
            out += std::to_string(int(c));
            out += ';';
          } else {
            out += c;
          }
      }
    }
    out += '"';
  };
  out += "<?xml version=\"1.0\"?>\n<";
  out += kRoot;
  out += " version=\"" + std::to_string(kVersion) + "\">\n";
  for (const TTaskRow& row : list.Rows()) {
    out += "  <Task";
    attr("source", row.Task.InputFile);
    attr("profileKey", row.Recipe.ProfileKey);
    attr("profile", row.Task.ProfileName);
    attr("resolution", row.Recipe.Panel.Resolution);
    attr("videoQuality", row.Recipe.Panel.VideoQuality);
    attr("audioQuality", row.Recipe.Panel.AudioQuality);
    attr("outputFolder", row.Recipe.Panel.OutputFolderText);
    if (!row.Recipe.Panel.Streams.IsDefault()) attr("streams", row.Recipe.Panel.Streams.Text());
    attr("output", row.Task.OutputFile);
    attr("state", stateName(row));
    if (!row.Failure.empty()) attr("failure", row.Failure);
    if (!row.Recipe.PartFile.empty()) attr("part", row.Recipe.PartFile);
    attr("length", row.Length);
    attr("size", row.InputSize);
    attr("bytes", row.Task.InputSizeText);
    out += " />\n";
  }
  out += "</";
  out += kRoot;
  out += ">\n";
  return out;
}

bool SaveTaskList(const TTaskList& list, const std::string& path, std::string* why) {
  return WriteTaskListFile(TaskListText(list), path, why);
}

bool WriteTaskListFile(const std::string& data, const std::string& path, std::string* why) {
  auto failed = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // The folder beside config.ini may not exist yet on a first run.
  if (std::string why2 = MakeOutputFolder(path); !why2.empty()) return failed(why2);
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("cannot write " + temp + ": " + std::strerror(errno));
  if (!writeAll(fd, data) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return failed("cannot write " + temp + ": " + std::strerror(err ? err : EIO));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("cannot replace " + path + ": " + std::strerror(err));
  }
  // The rename itself is made durable with the folder.
  const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

namespace {

std::string readWhole(const std::string& path, bool* ok) {
  std::string data;
  *ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return data;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  *ok = true;
  return data;
}

// The rows of a damaged list that can still be read: the root's start tag must be ours (of this
// version); then one "<Task ... />" after another is taken as long as each reads on its own. The
// text of the rows read, as a whole list, or empty when not even the start tag is ours.
std::string readableRows(const std::string& data, size_t* rows) {
  *rows = 0;
  const std::string open = std::string("<") + kRoot;
  const size_t at = data.find(open);
  if (at == std::string::npos) return {};
  const size_t tagEnd = data.find('>', at);
  if (tagEnd == std::string::npos || data[tagEnd - 1] == '/') return {};
  const std::string startTag = data.substr(at, tagEnd + 1 - at);
  const std::string endTag = std::string("</") + kRoot + ">";
  {
    pugi::xml_document head;
    const std::string probe = startTag + endTag;
    if (!head.load_buffer(probe.data(), probe.size()) ||
        head.child(kRoot).attribute("version").as_int(-1) != kVersion)
      return {};
  }
  std::string out = "<?xml version=\"1.0\"?>\n" + startTag + "\n";
  size_t pos = tagEnd + 1;
  for (;;) {
    while (pos < data.size() && std::strchr(" \t\r\n", data[pos])) ++pos;
    if (data.compare(pos, 6, "<Task ") != 0) break;
    // Attribute values hold no '>' (it is written as a reference): the row ends at the first.
    const size_t end = data.find("/>", pos);
    if (end == std::string::npos) break;
    const std::string row = data.substr(pos, end + 2 - pos);
    pugi::xml_document one;
    if (!one.load_buffer(row.data(), row.size(), pugi::parse_default, pugi::encoding_utf8) ||
        !one.child("Task"))
      break;
    out += "  " + row + "\n";
    ++*rows;
    pos = end + 2;
  }
  return out + endTag + "\n";
}

// A "finishing" row: its job had finished and its output was being given its final name. True
// when the output is whole under that name now (renamed here when only the temporary was left).
bool finishedOutput(const std::string& part, const std::string& output,
                    std::vector<std::string>& log) {
  if (output.empty()) return false;
  struct stat st;
  const bool partThere = !part.empty() && IsPartFileName(part) && ::lstat(part.c_str(), &st) == 0;
  const bool outputThere = ::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!partThere) return outputThere;
  if (outputThere) return false;  // the name went to another file: converted again
  // The temporary was flushed to the disk before the row was saved as finishing.
  if (RenameNoReplace(part, output) != 0) return false;
  const int dir = ::open(folderOf(output).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  log.push_back("***Finished output " + part + " renamed to " + output);
  return true;
}

}  // namespace

TTaskListRestore RestoreTaskList(const std::string& path) {
  TTaskListRestore result;
  if (!exists(path)) return result;
  bool readOk = false;
  const std::string data = readWhole(path, &readOk);
  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  if (readOk)
    parsed = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.child(kRoot);
  std::string problem;
  if (!readOk)
    problem = std::string("cannot be read: ") + std::strerror(errno);
  else if (!parsed)
    problem = std::string("is damaged (") + parsed.description() + " at byte " +
              std::to_string(parsed.offset) + ")";
  else if (!root)
    problem = "is no list of tasks";
  else if (root.attribute("version").as_int(-1) != kVersion)
    problem = std::string("is of another version (") + root.attribute("version").value() + ")";
  if (!problem.empty()) {
    // What can still be read of a damaged list of ours comes back.
    size_t readable = 0;
    const std::string rows = readOk && !parsed ? readableRows(data, &readable) : std::string();
    if (!rows.empty()) {
      doc.reset();
      if (doc.load_buffer(rows.data(), rows.size(), pugi::parse_default, pugi::encoding_utf8)) {
        root = doc.child(kRoot);
        result.Damaged = true;
      }
    }
    const std::string aside = path + ".damaged-" + nowStamp();
    const std::string what =
        result.Damaged && readable > 0
            ? "***Task list " + path + " " + problem + ": " + std::to_string(readable) +
                  " task(s) read before the damage"
            : "***Task list " + path + " not restored: it " + problem;
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      result.SetAside = aside;
      result.LogLines.push_back(what + "; kept as " + aside);
    } else {
      result.LogLines.push_back(what + "; it cannot be set aside: " + std::strerror(errno));
    }
    if (!result.Damaged) return result;
  }
  size_t tasks = 0;
  for ([[maybe_unused]] pugi::xml_node t : root.children("Task")) ++tasks;
  result.Rows.reserve(tasks);
  std::set<std::string> swept;  // outputs whose leftovers were looked for
  for (pugi::xml_node t : root.children("Task")) {
    const std::string state = t.attribute("state").value();
    const std::string part = t.attribute("part").value();
    const std::string output = t.attribute("output").value();
    const bool finishedNow = state == "finishing" && finishedOutput(part, output, result.LogLines);
    if (finishedNow) ++result.FinishedAtRestore;
    // The temporary output of a job that never ended is ours alone: it goes first (only when its
    // lock can be taken: a run elsewhere may write under the same name now).
    if (!part.empty() && IsPartFileName(part) && exists(part)) {
      std::string why;
      if (RemoveLeftoverPartFile(part, &why)) {
        ++result.RemovedPartFiles;
        result.LogLines.push_back("***Removed the unfinished output " + part);
      } else {
        result.LogLines.push_back("***Cannot remove the unfinished output " + part + ": " + why);
      }
    }
    // A damaged list may have lost the save that named a row's temporary: those of its output
    // whose writer is gone go too.
    if (result.Damaged && !output.empty() && swept.insert(output).second) {
      for (std::string& line : RemoveLeftoverPartFiles(output)) {
        if (line.rfind("***Removed", 0) == 0) ++result.RemovedPartFiles;
        result.LogLines.push_back(std::move(line));
      }
    }
    const std::string source = t.attribute("source").value();
    if (source.empty()) continue;
    if (!exists(source)) {
      ++result.DroppedMissingSources;
      result.LogLines.push_back("***Task of " + source + " dropped: the source is gone");
      continue;
    }
    TTaskRow row;
    row.Task.InputFile = source;
    row.Task.OutputFile = output;
    row.Task.ProfileName = t.attribute("profile").value();
    row.Task.InputSizeText = t.attribute("bytes").value();
    row.Recipe.ProfileKey = t.attribute("profileKey").value();
    row.Recipe.Panel.Resolution = t.attribute("resolution").value();
    row.Recipe.Panel.VideoQuality = t.attribute("videoQuality").value();
    row.Recipe.Panel.AudioQuality = t.attribute("audioQuality").value();
    row.Recipe.Panel.OutputFolderText = t.attribute("outputFolder").value();
    if (t.attribute("streams"))
      TStreamChoice::FromText(t.attribute("streams").value(), row.Recipe.Panel.Streams);
    row.Task.Streams = row.Recipe.Panel.Streams;
    row.Recipe.Input.FileName = source;
    row.Recipe.Output.FileName = row.Task.OutputFile;
    const size_t slash = source.find_last_of('/');
    row.Caption = slash == std::string::npos ? source : source.substr(slash + 1);
    row.Length = t.attribute("length").value();
    row.InputSize = t.attribute("size").value();
    row.ProfileText = row.Task.ProfileName;
    if (state == "finished" || finishedNow) {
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
