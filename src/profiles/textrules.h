// Text rules shared by the profile catalogue, the option panel and task preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// A text that should be a number and is not; the message names the text.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Drops leading and trailing blanks and control characters (bytes up to 0x20).
std::string Trim(std::string_view s);

// True when `part` is not empty and stands in `whole` as a contiguous part. An empty text never
// occurs inside another.
bool OccursInside(std::string_view part, std::string_view whole);

std::string LowerAscii(std::string_view s);
bool SameTextAscii(std::string_view a, std::string_view b);

// Decimal integer: leading blanks, an optional sign, then digits only, within 32 bits.
std::optional<int32_t> TryStrToInt(std::string_view s);
// As TryStrToInt; throws EConvertError("'<text>' is not a valid integer value").
int32_t StrToInt(std::string_view s);

// Decimal number with a decimal point whatever the locale (optional sign, fraction, exponent);
// blanks around it are allowed. Infinities and NaN are not numbers here.
std::optional<double> TryStrToFloat(std::string_view s);
// Throws EConvertError("'<text>' is not a valid floating point value").
double StrToFloat(std::string_view s);

// Round to nearest, halves to even.
int64_t RoundHalfEven(double v);

}  // namespace qv
