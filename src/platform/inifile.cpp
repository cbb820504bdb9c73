/*
 * Reads and rewrites keys of INI text while keeping untouched lines byte for byte. splitLines cuts
 * the text into bodies and line ends, parseLine classifies each body, and IniFindValue and
 * IniSetValue walk these in order. TIniFile reads the whole file on every call; a write runs
 * IniSetValue on the current text and replaces the file by renaming a synced temporary copy over
 * it.
 */
#include "platform/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv {

namespace {

// The process's file creation mask, read without changing it (other threads may be creating
// files); 022 when the system does not say.
mode_t currentUmask() {
  // umask() can only be read by setting it, so the Umask line of /proc/self/status is parsed
  // instead.
  FILE* f = ::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    ::fclose(f);
  }
  return mode_t(mask);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns go too, so a stray "\r" never ends up in a name or value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One line of the text: its content without the line end, and the line end itself.
struct Line {
  std::string_view body;
  std::string_view end;
};

// A last line without "\n" keeps an empty end, and a final "\n" adds no empty line: "a\r\nb" gives
// ("a", "\r\n") and ("b", "").
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    size_t bodyEnd = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({text.substr(pos, bodyEnd - pos), text.substr(bodyEnd, nl + 1 - bodyEnd)});
    pos = nl + 1;
  }
  return lines;
}

enum class Kind { Other, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed
};

Parsed parseLine(std::string_view body) {
  std::string_view t = trim(body);
  // Blank lines, comments and lines without "=" are Other and never end a section.
  if (t.empty() || t.front() == ';' || t.front() == '#') return {};
  if (t.front() == '[') {
    t.remove_prefix(1);
    size_t close = t.find(']');
    // Without "]" the rest of the line is the name; text after "]" is ignored.
    return {Kind::Section, trim(close == std::string_view::npos ? t : t.substr(0, close)), {}};
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  // Only the first "=" splits, so a value may hold "="; "=x" gives an empty key name.
  return {Kind::Key, trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
  const std::string_view wantSection = trim(section), wantKey = trim(key);
  bool inSection = false, seenSection = false;
  for (const Line& line : splitLines(text)) {
    Parsed p = parseLine(line.body);
    if (p.kind == Kind::Section) {
      // Only the first section of the name counts, as in the classic readers.
      if (inSection) return std::nullopt;
      // For "[A]", "[B]", "[A] k=2", a k missing from the first [A] yields nullopt at "[B]"; later
      // [A] sections are never entered.
      inSection = !seenSection && sameName(p.name, wantSection);
      seenSection = seenSection || inSection;
    } else if (p.kind == Kind::Key && inSection && sameName(p.name, wantKey)) {
      return std::string(p.value);
    }
  }
  return std::nullopt;
}

std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  const std::vector<Line> lines = splitLines(text);
  // New lines copy the first line's ending, so a CRLF text stays CRLF.
  const std::string eol = (!lines.empty() && !lines.front().end.empty())
                              ? std::string(lines.front().end)
                              : std::string("\n");
  const std::string keyLine = std::string(trim(key)) + "=" + std::string(trim(value));

  // sectionLine is the first matching header, keyAt the first matching key inside it, insertAfter
  // the section's last key line (or its header); the scan stops at the next header.
  int sectionLine = -1, keyAt = -1, insertAfter = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = parseLine(lines[i].body);
    if (p.kind == Kind::Section) {
      if (sectionLine >= 0) break;
      if (sameName(p.name, trim(section))) sectionLine = insertAfter = static_cast<int>(i);
    } else if (p.kind == Kind::Key && sectionLine >= 0) {
      if (sameName(p.name, trim(key))) {
        keyAt = static_cast<int>(i);
        break;
      }
      insertAfter = static_cast<int>(i);
    }
  }

  std::string out;
  out.reserve(text.size() + keyLine.size() + section.size() + 8);
  auto emit = [&](const Line& l, bool forceEnd) {
    out.append(l.body);
    // forceEnd ends a last line that has no line end, so a key line inserted after it starts on
    // its own line.
    out.append(l.end.empty() && forceEnd ? std::string_view(eol) : l.end);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // The replaced line loses its old spacing but keeps its own line end.
    if (static_cast<int>(i) == keyAt) {
      out += keyLine;
      out.append(lines[i].end);
      continue;
    }
    // For "[S]\na=1\n" with b=2, insertAfter is the "a=1" line and the result is
    // "[S]\na=1\nb=2\n".
    const bool insertHere = keyAt < 0 && static_cast<int>(i) == insertAfter;
    emit(lines[i], insertHere);
    if (insertHere) out += keyLine + eol;
  }
  // For empty text the result is just the "[section]" line and the key line, each ended with eol.
  if (sectionLine < 0) {
    if (!out.empty() && out.back() != '\n') out += eol;
    out += "[" + std::string(trim(section)) + "]" + eol + keyLine + eol;
  }
  return out;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& fallback) const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::optional<std::string> v = IniFindValue(text, section, key);
  return v ? *v : fallback;
}

void TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) const {
  auto fail = [&](const std::string& what) {
    throw EIniError("Cannot write settings file \"" + path_ + "\": " + what);
  };
  // These characters would split the line or parse back as another key or section, so they are
  // refused before anything is touched.
  if (value.find_first_of("\r\n") != std::string_view::npos ||
      key.find_first_of("\r\n=[") != std::string_view::npos ||
      section.find_first_of("\r\n]") != std::string_view::npos)
    fail("a name or value holds a line break or a reserved character");

  // The file's folder is made when it is the only missing level (a fresh program folder has
  // no settings yet).
  const size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path_.substr(0, slash);
    struct stat st;
    // mkdir fails with ENOENT when more than one level is missing; EEXIST from a concurrent
    // creation is accepted.
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      fail(errnoText(errno));
  }

  // A settings file reached through a symbolic link is replaced where the link points.
  std::string target = path_;
  struct stat link;
  if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Resolving the link makes the rename below replace the target rather than the link.
    char* real = ::realpath(path_.c_str(), nullptr);
    if (!real) fail(errnoText(errno));
    target = real;
    ::free(real);
  }
  std::string text;
  // A new file gets 0666 minus the umask; an existing one keeps its permission bits.
  mode_t mode = 0666 & ~currentUmask();
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) fail(errnoText(errno));
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0) mode = st.st_mode & 07777;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        fail(errnoText(e));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  const std::string out = IniSetValue(text, section, key, value);
  // fd is closed by now, but its value still tells whether the file existed; an existing file
  // whose text would not change is not rewritten.
  if (out == text && fd >= 0) return;

  // The new text goes to a temporary file beside the old one, reaches the disk, and replaces the
  // old file in one rename: a crash or a full disk leaves the old file or the new one, never a
  // torn one.
  static std::atomic<unsigned> serial{0};
  // The process id and a per-process counter keep concurrent writers apart; O_EXCL refuses a name
  // already taken.
  const std::string temp =
      target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(errnoText(errno));
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(errnoText(e));
  };
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as a full disk.
    if (n <= 0) abandon(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // The mode is set before the rename so the file never appears as 0600; fsync puts the data on
  // disk first.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    fail(errnoText(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    fail(errnoText(e));
  }
  const size_t cut = target.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : target.substr(0, cut);
  // Syncing the folder makes the rename durable; a failure here is ignored since the file is
  // already replaced.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qv
