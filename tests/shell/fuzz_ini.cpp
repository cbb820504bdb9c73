// Fuzz target for the settings file reader and writer: any bytes as the file's text. The input
// is split at its first NUL byte into the text and a section/key/value triple (separated by
// "\x01"); without one a fixed triple is used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input, rest;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    text = input.substr(0, nul);
    rest = input.substr(nul + 1);
  }
  std::string_view section = "Preference", key = "LastProfile", value = "A - b";
  if (!rest.empty()) {
    size_t a = rest.find('\x01');
    section = rest.substr(0, a);
    if (a != std::string_view::npos) {
      rest = rest.substr(a + 1);
      size_t b = rest.find('\x01');
      key = rest.substr(0, b);
      value = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
    }
  }
  (void)qv::IniFindValue(text, section, key);
  const std::string written = qv::IniSetValue(text, section, key, value);
  // A name or value that holds no line break or reserved character reads back as written.
  auto plain = [](std::string_view s, const char* reserved) {
    return s.find_first_of(reserved) == std::string_view::npos;
  };
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  const std::string_view k = trimmed(key), sec = trimmed(section);
  if (plain(section, "\r\n]") && plain(key, "\r\n=[") && plain(value, "\r\n") && !k.empty() &&
      k.front() != ';' && k.front() != '#' && !sec.empty()) {
    auto back = qv::IniFindValue(written, section, key);
    if (!back || *back != trimmed(value)) std::abort();
  }
  return 0;
}
