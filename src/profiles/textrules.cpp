/*
 * Small text helpers shared by the profile code: trimming, ASCII case handling, strict integer and
 * float parsing, and half-to-even rounding. Each throwing parser wraps its Try form and raises
 * EConvertError where the Try form gives nullopt.
 */
#include "profiles/textrules.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

// Strips every byte up to 0x20, that is spaces and control characters, from both ends; bytes above
// 0x7F are kept.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

// An empty part never counts as occurring, though find would report an empty view anywhere.
bool OccursInside(std::string_view part, std::string_view whole) {
  return !part.empty() && whole.find(part) != std::string_view::npos;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lengths are compared first; only A to Z are folded, and other bytes must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// Accepts leading spaces only (no tabs, no trailing spaces), an optional sign and at least one
// digit. The running value is capped at INT32_MAX + 1, so "-2147483648" parses while "2147483648"
// is rejected once the sign is applied.
std::optional<int32_t> TryStrToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return std::nullopt;
  return static_cast<int32_t>(v);
}

int32_t StrToInt(std::string_view s) {
  if (auto v = TryStrToInt(s)) return *v;
  throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

std::optional<double> TryStrToFloat(std::string_view s) {
  std::string t = Trim(s);
  std::string_view v = t;
  // from_chars takes no leading '+', so it is removed here; "+-1" is rejected.
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  // The whole text must be consumed, and "inf" or "nan", which from_chars reads, are rejected as
  // not finite.
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

double StrToFloat(std::string_view s) {
  if (auto v = TryStrToFloat(s)) return *v;
  throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
}

// 2.5 gives 2 and 3.5 gives 4. NaN fails the range test and throws, as does anything beyond
// ±9.2e18, which keeps the cast inside int64.
int64_t RoundHalfEven(double v) {
  double r = std::nearbyint(v);  // the default rounding mode rounds halves to even
  if (!(r >= -9.2e18 && r <= 9.2e18)) throw EConvertError("number out of range");
  return static_cast<int64_t>(r);
}

}  // namespace qv
