// Small text helpers shared by the media services and the engine.
#pragma once

#include <cstdarg>
#include <string>

namespace qv {

// printf-style formatting into a std::string (C locale numbers: the process keeps LC_NUMERIC "C").
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

}  // namespace qv
