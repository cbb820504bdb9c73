// Settings files in the classic INI form: "[Section]" lines, then "key=value" lines.
//
// Every access opens the file afresh; nothing is cached between calls, so a value written by
// another program (or another copy) is seen at the next read. Section and key names are matched
// without regard to ASCII letter case, the first matching section and, inside it, the first
// matching key win. Names and values are trimmed of blanks and tabs. Lines starting with ";" or
// "#" are comments. A write replaces only the line of its key (or adds one at the end of the
// section, or appends a new section at the end of the file) and keeps every other line, comment
// and line end as it was. The new text is written to a temporary file beside the old one, flushed
// to the disk and renamed over it, so the file is always either the old or the new text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// A settings file that cannot be read back or written: the reason names the file.
class EIniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of `key` in `section` of the INI text, trimmed; nullopt when the section or the key
// is absent. Never throws: text that is not INI at all simply holds no keys.
std::optional<std::string> IniFindValue(std::string_view text, std::string_view section,
                                        std::string_view key);

// The INI text with `key` = `value` in `section`: the key's first line in its first section is
// replaced, else the line is added after the section's last key line, else the section is
// appended at the end. Lines end as the text's first line ends ("\n" for a text without one).
std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// One settings file, addressed by path.
class TIniFile {
 public:
  explicit TIniFile(std::string path) : path_(std::move(path)) {}
  const std::string& FileName() const { return path_; }

  // The trimmed value, or `fallback` when the file, the section or the key is missing (also when
  // the file cannot be read).
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  // Writes the key, creating the file (and its folder, when only the last level is missing).
  // Throws EIniError when the system refuses.
  void WriteString(std::string_view section, std::string_view key, std::string_view value) const;

 private:
  std::string path_;
};

}  // namespace qv
