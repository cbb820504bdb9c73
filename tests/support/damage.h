// Byte patches that turn a generated file into the damaged kinds met in the field: a stored time
// with a flipped bit, a header that declares another picture size, packets garbled past their
// first bytes. Each reads a file the generator wrote and writes the patched copy; each throws
// std::runtime_error when the file does not have the expected layout.
#pragma once

#include <cstdint>
#include <string>

namespace qv::test {

// ASF/WMV: the presentation time of the frame-th picture (counted from 0, first fragment of each
// media object of ASF stream 1, the generator's video stream) plus addMs milliseconds. The time
// is stored as 32-bit milliseconds: 2147483648 is the jump of a flipped top bit (24.9 days),
// 2097152 that of bit 21 (2,097 s).
void PatchAsfVideoTime(const std::string& src, const std::string& dst, int frame, uint32_t addMs);

// MPEG-1/2 video (in an mpg or ts file): every sequence header declares width x height (at most
// 4095 x 4095) instead of the coded size.
void PatchMpegVideoSize(const std::string& src, const std::string& dst, int width, int height);

}  // namespace qv::test
