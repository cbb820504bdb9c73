/*
 * Two printf-style helpers that build a std::string, for text of any length; format gathers its
 * variable arguments and passes them to vformat.
 */
#include "media/util.h"

#include <cstdio>
#include <vector>

namespace qv {

// Tries a 512-byte stack buffer first; a result of 600 characters gives n = 600, so a 601-byte
// buffer is filled by a second pass.
std::string vformat(const char* fmt, va_list args) {
  char small[512];
  va_list copy;
  // The first pass consumes its va_list, so it works on a copy and leaves args whole for the
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

}  // namespace qv
