/*
 * Patches bytes of generated media files and writes the result as a copy. The source is read whole
 * into a string and edited in memory. The copy is stored at dst only once a patch has been made,
 * so a failed search throws and leaves dst unwritten. The ASF patch finds the file properties and
 * data objects by their GUIDs. It then walks the fixed-size packets, stepping over each packet's
 * variable-length fields through field and le to reach the payload headers. The MPEG patch
 * rewrites the size bytes after every sequence header start code.
 */
#include "damage.h"

#include <cstring>
#include <stdexcept>

#include "testsupport.h"

namespace qv::test {
namespace {

std::string load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) throw std::runtime_error("cannot read " + path);
  return *data;
}

void store(const std::string& path, const std::string& data) {
  if (!WriteFile(path, data)) throw std::runtime_error("cannot write " + path);
}

// Reads a little-endian number of 0 to 4 bytes starting at at; for example, bytes 34 12 with
// bytes=2 give 0x1234. It throws instead of reading past the end of the string.
uint32_t le(const std::string& d, size_t at, int bytes) {
  if (at + size_t(bytes) > d.size()) throw std::runtime_error("ASF: field past the end");
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(uint8_t(d[at + size_t(i)])) << (8 * i);
  return v;
}

// An ASF variable-length field of length type t (0: none, 1: byte, 2: word, 3: dword).
uint32_t field(const std::string& d, size_t& at, int t) {
  // Only the low two bits of t count, so callers can pass a shifted flags byte without masking it.
  // A type 0 field reads nothing, returns 0 and leaves at where it was.
  static const int kBytes[4] = {0, 1, 2, 4};
  uint32_t v = le(d, at, kBytes[t & 3]);
  at += size_t(kBytes[t & 3]);
  return v;
}

size_t findGuid(const std::string& d, const char* hex) {
  std::string guid;
  // hex must hold 32 hex digits, which become the 16 raw bytes to search for. Only the first
  // occurrence anywhere in the file is used.
  for (int i = 0; i < 16; ++i) guid += char(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  size_t at = d.find(guid);
  if (at == std::string::npos) throw std::runtime_error("ASF: object not found");
  return at;
}

}  // namespace

void PatchAsfVideoTime(const std::string& src, const std::string& dst, int frame, uint32_t addMs) {
  std::string d = load(src);
  // File properties object: the fixed packet size; data object: the packets after its header.
  size_t props = findGuid(d, "a1dcab8c47a9cf118ee400c00c205365");
  // 24 steps over the object's GUID and 64-bit size; the rest of the sum skips the fixed fields
  // that come before the 32-bit packet size.
  uint32_t packetSize = le(d, props + 24 + 16 + 8 + 8 + 8 + 8 + 8 + 8 + 4, 4);
  size_t data = findGuid(d, "3626b2758e66cf11a6d900aa0062ce6c");
  if (packetSize == 0) throw std::runtime_error("ASF: no packet size");
  int seen = 0;
  // Packets begin 50 bytes after the data object's GUID. A trailing partial packet is never
  // parsed, because the loop needs a whole packetSize before it.
  for (size_t packet = data + 50; packet + packetSize <= d.size(); packet += packetSize) {
    size_t p = packet;
    // When the top bit is set, an error correction block comes first; its length is in the low
    // nibble, plus one byte for the flags themselves.
    if (uint8_t(d[p]) & 0x80) p += 1 + (uint8_t(d[p]) & 0x0f);  // error correction data
    int lengthFlags = uint8_t(d[p]), property = uint8_t(d[p + 1]);
    p += 2;
    field(d, p, lengthFlags >> 5);  // packet length
    field(d, p, lengthFlags >> 1);  // sequence
    field(d, p, lengthFlags >> 3);  // padding length
    p += 6;                         // send time, duration
    bool multiple = lengthFlags & 1;
    int payloads = 1, payloadFlags = 0;
    if (multiple) {
      payloadFlags = uint8_t(d[p++]);
      // Multiple payloads: the low six bits give their count, and the top two bits give the length
      // type of each payload's size field.
      payloads = payloadFlags & 0x3f;
    }
    for (int i = 0; i < payloads; ++i) {
      int stream = uint8_t(d[p++]) & 0x7f;
      field(d, p, property >> 4);                    // media object number
      uint32_t offset = field(d, p, property >> 2);  // offset into the media object
      uint32_t replicated = field(d, p, property);
      // Counts only payloads of stream 1 that start a media object and carry at least 8 replicated
      // bytes. Because of the post-increment, frame 0 selects the first of them. The time is read
      // as the second dword of the replicated data, and the addition wraps modulo 2^32.
      if (stream == 1 && offset == 0 && replicated >= 8 && seen++ == frame) {
        uint32_t t = le(d, p + 4, 4) + addMs;
        for (int b = 0; b < 4; ++b) d[p + 4 + size_t(b)] = char((t >> (8 * b)) & 0xff);
        store(dst, d);
        return;
      }
      p += replicated;
      if (!multiple) break;
      // In a single-payload packet the payload fills the rest of the packet, so there is nothing
      // left to skip.
      p += field(d, p, payloadFlags >> 6);  // payload data
    }
  }
  throw std::runtime_error("ASF: picture not found");
}

void PatchMpegVideoSize(const std::string& src, const std::string& dst, int width, int height) {
  std::string d = load(src);
  static const std::string kSequenceHeader("\x00\x00\x01\xb3", 4);
  int patched = 0;
  // at + 7 <= size makes sure the three size bytes after the 4-byte code exist. Each new search
  // starts past the code just patched.
  for (size_t at = d.find(kSequenceHeader); at != std::string::npos && at + 7 <= d.size();
       at = d.find(kSequenceHeader, at + 4)) {
    // Width and height take 12 bits each; for example, 352x288 gives the bytes 0x16, 0x01, 0x20.
    d[at + 4] = char((width >> 4) & 0xff);
    d[at + 5] = char(((width & 0x0f) << 4) | ((height >> 8) & 0x0f));
    d[at + 6] = char(height & 0xff);
    ++patched;
  }
  if (!patched) throw std::runtime_error("MPEG video: no sequence header");
  store(dst, d);
}

}  // namespace qv::test
