#include "tasks/taskoutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "media/ffapi.h"

namespace qv {

namespace {

constexpr size_t kNameMax = 255;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Whether a name holds a printf-like number pattern of a picture sequence ("%d", "%05d").
bool hasNumberPattern(const std::string& name) {
  for (size_t i = name.find('%'); i != std::string::npos; i = name.find('%', i + 1)) {
    size_t k = i + 1;
    while (k < name.size() && name[k] >= '0' && name[k] <= '9') ++k;
    if (k < name.size() && name[k] == 'd') return true;
  }
  return false;
}

}  // namespace

std::string PartFileName(const std::string& finalName, long pid) {
  const size_t slash = finalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
  const std::string suffix = ".part-" + std::to_string(pid);
  return folder + "." + cutUtf8(name, kNameMax - 1 - suffix.size()) + suffix;
}

bool IsPartFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t part = name.rfind(".part-");
  if (name.size() < 2 || name[0] != '.' || part == std::string::npos || part == 0) return false;
  const std::string digits = name.substr(part + 6);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// The command name of a process ("" when there is none with that id).
std::string processName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return {};
  return name;
}

// Whether the process that named a temporary file may still write it: this process, or a run
// of this program (the window or the command-line tool) under that id.
bool writerMayLive(long pid) {
  if (pid == long(::getpid())) return true;
  return processName(pid).rfind("quorvia", 0) == 0;
}

}  // namespace

std::vector<std::string> RemoveLeftoverPartFiles(const std::string& finalName) {
  std::vector<std::string> lines;
  // Without the process table nothing can be told about the writers: nothing is removed.
  if (processName(long(::getpid())).empty()) return lines;
  const size_t slash = finalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : finalName.substr(0, slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return lines;
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != '.' || !IsPartFileName(name)) continue;
    const long pid = std::strtol(name.c_str() + name.rfind(".part-") + 6, nullptr, 10);
    // Only a temporary of this very output (the name is cut the same way for the same id).
    const std::string path = slash == std::string::npos ? name : folder + name;
    if (path != PartFileName(finalName, pid) || writerMayLive(pid)) continue;
    leftovers.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : leftovers) {
    if (::unlink(path.c_str()) == 0)
      lines.push_back("***Removed the unfinished output " + path + " of an earlier run");
    else if (errno != ENOENT)
      lines.push_back("***Cannot remove the unfinished output " + path + ": " +
                      std::strerror(errno));
  }
  return lines;
}

bool UsesPartFile(const std::string& finalName, const TOutputOptions& output) {
  if (finalName.empty() || finalName == "-") return false;
  if (output.FileFormat == "null") return false;
  // A protocol prefix ("pipe:", "rtmp://"): anything before the first '/' that ends in ':'.
  const size_t colon = finalName.find(':');
  if (colon != std::string::npos && finalName.find('/') > colon) return false;
  if (hasNumberPattern(finalName)) return false;
  // A device or pipe the user named deliberately is written as it is.
  struct stat st;
  if (::stat(finalName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  return true;
}

std::string ContainerForOutput(const std::string& finalName, const TOutputOptions& output) {
  if (!output.FileFormat.empty()) return output.FileFormat;
  if (!ff::avformat.av_guess_format) return {};
  const AVOutputFormat* f = ff::avformat.av_guess_format(nullptr, finalName.c_str(), nullptr);
  return f && f->name ? std::string(f->name) : std::string();
}

std::string MakeOutputFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    for (size_t at = 1; at <= folder.size(); ++at) {
      if (at != folder.size() && folder[at] != '/') continue;
      const std::string part = folder.substr(0, at);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
        return "cannot create the output folder " + folder + ": " + std::strerror(errno);
    }
    if (::stat(folder.c_str(), &st) != 0)
      return "cannot create the output folder " + folder + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "the output folder " + folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "the output folder " + folder + " cannot be written: " + std::strerror(errno);
  return {};
}

std::string NextFreeOutputName(const std::string& finalName, const std::set<std::string>& taken) {
  auto isTaken = [&](const std::string& name) { return taken.count(name) || exists(name); };
  if (!isTaken(finalName)) return finalName;
  const size_t slash = finalName.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::string stem, extension;
  const size_t marker = finalName.rfind("_(new");
  const size_t close = marker == std::string::npos ? std::string::npos : finalName.find(')', marker);
  if (marker != std::string::npos && marker >= nameStart && close != std::string::npos) {
    stem = finalName.substr(0, marker);
    extension = finalName.substr(close + 1);
  } else {
    const size_t dot = finalName.find_last_of('.');
    const size_t end = dot == std::string::npos || dot < nameStart ? finalName.size() : dot;
    stem = finalName.substr(0, end);
    extension = finalName.substr(end);
  }
  std::string candidate = stem + "_(new)" + extension;
  for (int n = 1; isTaken(candidate); ++n)
    candidate = stem + "_(new_" + std::to_string(n) + ")" + extension;
  return candidate;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails when the name exists, as the rename would.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace qv
