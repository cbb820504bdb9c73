#include "tasks/taskoutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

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

std::string PartFileName(const std::string& finalName, long number) {
  const size_t slash = finalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
  const std::string suffix = ".part-" + std::to_string(number);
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

// Whether `fd` is the regular file that `path` names now (the name may have gone to another file
// since it was opened).
bool namesFile(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Whether a failed flock says that the file system keeps no locks at all (an NFS mount without
// its lock service), rather than that somebody holds the lock.
bool noLocksHere(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

TPartFile::~TPartFile() { Release(); }

TPartFile::TPartFile(TPartFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TPartFile& TPartFile::operator=(TPartFile&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool TPartFile::Create(const std::string& finalName, std::string* why) {
  Release();
  path_.clear();
  long number = long(::getpid());
  std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string path = PartFileName(finalName, number);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 ? namesFile(fd, path) : noLocksHere(errno)) {
        // Without locks on this file system the file is written unlocked: no other run then
        // ever takes it for a leftover, as nobody can take its lock either.
        path_ = path;
        fd_ = fd;
        return true;
      }
      // Another run's sweep took the fresh file for a leftover in the instant before our lock
      // and removes it: start again.
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) {
      if (why) *why = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    // Taken: a leftover goes and the name is tried again; a live writer's (the same id in
    // another PID namespace or on another machine) keeps it, and another number is drawn.
    if (!RemoveLeftoverPartFile(path)) number = long(1000000 + random() % 999000000);
  }
  if (why) *why = "no free temporary name beside " + finalName;
  return false;
}

void TPartFile::Remove() {
  if (!path_.empty() && fd_ >= 0) ::unlink(path_.c_str());
  Release();
}

void TPartFile::Release() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the last descriptor of its opening
  fd_ = -1;
}

namespace {

enum class TSweep { Removed, Gone, Kept };

// RemoveLeftoverPartFile, telling a file this call removed from one that was gone already.
TSweep sweepPartFile(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TSweep::Gone;
    if (why) *why = std::strerror(errno);
    return TSweep::Kept;
  }
  TSweep result = TSweep::Kept;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held by a live writer; or the file system keeps no locks, and then nobody can tell.
    if (why) *why = errno == EWOULDBLOCK ? "" : std::strerror(errno);
  } else if (!namesFile(fd, path)) {
    // Removed meanwhile, maybe already made anew by another run: not ours to judge now.
    if (::access(path.c_str(), F_OK) != 0) result = TSweep::Gone;
  } else if (::unlink(path.c_str()) == 0) {
    result = TSweep::Removed;  // unlinked while locked: no writer made it anew in between
  } else if (errno == ENOENT) {
    result = TSweep::Gone;
  } else if (why) {
    *why = std::strerror(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

bool RemoveLeftoverPartFile(const std::string& path, std::string* why) {
  std::string reason;
  if (sweepPartFile(path, &reason) != TSweep::Kept) return true;
  if (why) *why = reason.empty() ? "a run still writes it" : reason;
  return false;
}

std::vector<std::string> RemoveLeftoverPartFiles(const std::string& finalName) {
  std::vector<std::string> lines;
  const size_t slash = finalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : finalName.substr(0, slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return lines;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != '.' || !IsPartFileName(name)) continue;
    const long number = std::strtol(name.c_str() + name.rfind(".part-") + 6, nullptr, 10);
    // Only a temporary of this very output (the name is cut the same way for the same number).
    const std::string path = slash == std::string::npos ? name : folder + name;
    if (path == PartFileName(finalName, number)) candidates.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : candidates) {
    std::string why;
    const TSweep done = sweepPartFile(path, &why);
    if (done == TSweep::Removed)
      lines.push_back("***Removed the unfinished output " + path + " of an earlier run");
    else if (done == TSweep::Kept && !why.empty())
      lines.push_back("***Cannot remove the unfinished output " + path + ": " + why);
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

int RenameReplacing(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace qv

