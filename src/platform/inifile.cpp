#include "platform/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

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
  if (t.empty() || t.front() == ';' || t.front() == '#') return {};
  if (t.front() == '[') {
    t.remove_prefix(1);
    size_t close = t.find(']');
    return {Kind::Section, trim(close == std::string_view::npos ? t : t.substr(0, close)), {}};
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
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
  const std::string eol = (!lines.empty() && !lines.front().end.empty())
                              ? std::string(lines.front().end)
                              : std::string("\n");
  const std::string keyLine = std::string(trim(key)) + "=" + std::string(trim(value));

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
    out.append(l.end.empty() && forceEnd ? std::string_view(eol) : l.end);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (static_cast<int>(i) == keyAt) {
      out += keyLine;
      out.append(lines[i].end);
      continue;
    }
    const bool insertHere = keyAt < 0 && static_cast<int>(i) == insertAfter;
    emit(lines[i], insertHere);
    if (insertHere) out += keyLine + eol;
  }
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
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      fail(errnoText(errno));
  }

  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail(errnoText(errno));
  std::string text;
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
  const std::string out = IniSetValue(text, section, key, value);
  if (out == text) {
    ::close(fd);
    return;
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      fail(errnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(out.size())) != 0) {
    int e = errno;
    ::close(fd);
    fail(errnoText(e));
  }
  if (::close(fd) != 0) fail(errnoText(errno));
}

}  // namespace qv
