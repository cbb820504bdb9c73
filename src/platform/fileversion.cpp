/*
 * Reads a four-part version from an ELF file's note and converts versions to and from "a.b.c.d"
 * text. ReadFileVersion checks the ELF identification and takes the header table fields in the
 * file's class and byte order through TElfReader. It collects note blocks from the section
 * headers, or from the program headers when no note section is listed, and hands each block to
 * ScanNotes, which stops at the first note with the expected owner name and type. FileVersionText
 * maps the three outcomes to text.
 */
#include "platform/fileversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/buildversion.h"

namespace qv {

namespace {

// sizeof kNoteOwner counts the terminating zero, and ScanNotes compares both namesz and the name
// bytes against exactly that length.
constexpr char kNoteOwner[] = "Quorvia";  // with its terminating zero: 8 bytes
constexpr uint32_t kNoteTypeVersion = 1;
// ELF type codes: SHT_NOTE for section headers here, PT_NOTE for program headers below.
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
// A note section larger than this is not ours to read.
constexpr uint64_t kMaxNoteBlock = 1 << 20;

// Owns one file descriptor and closes it on destruction unless it is negative (a failed open);
// copying is deleted so it is closed only once.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly n bytes at offset; false on a short read or an error.
bool ReadAt(int fd, uint64_t offset, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  // pread may return fewer bytes than asked, so buffer and offset advance until n reaches zero;
  // EINTR retries, and end of file (0) counts as failure.
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Field access in the file's byte order.
struct TElfReader {
  bool is64 = false;
  bool bigEndian = false;

  // Assembles size bytes into one number: bytes 01 02 give 0x0201 little-endian and 0x0102
  // big-endian.
  uint64_t Uint(const unsigned char* p, int size) const {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      int shift = bigEndian ? (size - 1 - i) * 8 : i * 8;
      v |= static_cast<uint64_t>(p[i]) << shift;
    }
    return v;
  }
  uint64_t Addr(const unsigned char* p) const { return Uint(p, is64 ? 8 : 4); }
};

enum class TNoteScan { found, none, damaged };

// Looks for our note in one block of notes.
TNoteScan ScanNotes(const TElfReader& elf, const std::vector<unsigned char>& block,
                    TVersionParts& parts) {
  size_t pos = 0;
  // Each note is a 12-byte header (name size, descriptor size, type), then the name and the
  // descriptor, each padded to a multiple of 4; with namesz 8 and descsz 8 at pos 0, the
  // descriptor starts at 20 and the next note at 28.
  while (pos + 12 <= block.size()) {
    uint64_t namesz = elf.Uint(&block[pos], 4);
    uint64_t descsz = elf.Uint(&block[pos + 4], 4);
    uint64_t type = elf.Uint(&block[pos + 8], 4);
    uint64_t nameStart = pos + 12;
    uint64_t descStart = nameStart + ((namesz + 3) & ~uint64_t{3});
    uint64_t next = descStart + ((descsz + 3) & ~uint64_t{3});
    bool ours = namesz == sizeof kNoteOwner && nameStart + namesz <= block.size() &&
                std::memcmp(&block[nameStart], kNoteOwner, sizeof kNoteOwner) == 0 &&
                type == kNoteTypeVersion;
    if (ours) {
      // A note with the right owner and type but not exactly 8 descriptor bytes inside the block
      // is damaged, not skipped.
      if (descsz != 8 || descStart + 8 > block.size()) return TNoteScan::damaged;
      for (int i = 0; i < 4; ++i)
        parts[i] = static_cast<uint16_t>(elf.Uint(&block[descStart + 2 * i], 2));
      return TNoteScan::found;
    }
    // A note whose padded end runs past the block ends the scan with none.
    if (next <= pos || next > block.size()) break;
    pos = static_cast<size_t>(next);
  }
  return TNoteScan::none;
}

}  // namespace

TFileVersionInfo ReadFileVersion(const std::string& path) {
  TFileVersionInfo info;
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened or is not a regular file is unreadable, whereas a file that is
  // not ELF only has no version.
  if (fd.get() < 0) {
    info.kind = TFileVersionInfo::fvUnreadable;
    return info;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    info.kind = TFileVersionInfo::fvUnreadable;
    return info;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  unsigned char ident[64] = {};
  // A 32-bit header is 52 bytes and a 64-bit one 64, so a shorter file gets only 52 read; a file
  // under 52 bytes, without the ELF magic, or with an unknown class (byte 4) or data encoding
  // (byte 5) keeps the default kind fvNone.
  if (fileSize < 52 || !ReadAt(fd.get(), 0, ident, fileSize < 64 ? 52 : 64) ||
      std::memcmp(ident, "\x7f" "ELF", 4) != 0 || (ident[4] != 1 && ident[4] != 2) ||
      (ident[5] != 1 && ident[5] != 2))
    return info;  // no ELF file: no version
  TElfReader elf;
  elf.is64 = ident[4] == 2;
  elf.bigEndian = ident[5] == 2;
  // The 64-bit fields read below need the full 64-byte header.
  if (elf.is64 && fileSize < 64) return info;

  // Header fields: section and program header tables.
  uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum;
  if (elf.is64) {
    phoff = elf.Uint(ident + 32, 8);
    shoff = elf.Uint(ident + 40, 8);
    phentsize = elf.Uint(ident + 54, 2);
    phnum = elf.Uint(ident + 56, 2);
    shentsize = elf.Uint(ident + 58, 2);
    shnum = elf.Uint(ident + 60, 2);
  } else {
    phoff = elf.Uint(ident + 28, 4);
    shoff = elf.Uint(ident + 32, 4);
    phentsize = elf.Uint(ident + 42, 2);
    phnum = elf.Uint(ident + 44, 2);
    shentsize = elf.Uint(ident + 46, 2);
    shnum = elf.Uint(ident + 48, 2);
  }

  // (offset, size) of every note block: the note sections, else the note segments.
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  const uint64_t shMin = elf.is64 ? 64 : 40;
  // Section entries are read only when the table exists and each entry is at least as large as the
  // fields taken from it.
  if (shoff != 0 && shentsize >= shMin) {
    if (shnum == 0) {  // extended numbering: the count is in section 0's size
      unsigned char sh0[64];
      // If this read fails, shnum stays 0 and no section is walked.
      if (ReadAt(fd.get(), shoff, sh0, shMin))
        shnum = elf.is64 ? elf.Uint(sh0 + 32, 8) : elf.Uint(sh0 + 20, 4);
    }
    // At most 65536 entries are read whatever the count says; a failing read ends the walk with
    // the blocks found so far.
    for (uint64_t i = 0; i < shnum && i < 65536; ++i) {
      unsigned char sh[64];
      if (!ReadAt(fd.get(), shoff + i * shentsize, sh, shMin)) break;
      if (elf.Uint(sh + 4, 4) != kShtNote) continue;
      uint64_t off = elf.is64 ? elf.Uint(sh + 24, 8) : elf.Uint(sh + 16, 4);
      uint64_t size = elf.is64 ? elf.Uint(sh + 32, 8) : elf.Uint(sh + 20, 4);
      blocks.emplace_back(off, size);
    }
  }
  const uint64_t phMin = elf.is64 ? 56 : 32;
  if (blocks.empty() && phoff != 0 && phentsize >= phMin) {
    for (uint64_t i = 0; i < phnum; ++i) {
      unsigned char ph[56];
      if (!ReadAt(fd.get(), phoff + i * phentsize, ph, phMin)) break;
      if (elf.Uint(ph, 4) != kPtNote) continue;
      uint64_t off = elf.is64 ? elf.Uint(ph + 8, 8) : elf.Uint(ph + 4, 4);
      uint64_t size = elf.is64 ? elf.Uint(ph + 32, 8) : elf.Uint(ph + 16, 4);
      blocks.emplace_back(off, size);
    }
  }

  for (auto [off, size] : blocks) {
    // Empty blocks, blocks over kMaxNoteBlock and blocks not wholly inside the file are skipped;
    // writing the test as size > fileSize - off keeps it from overflowing.
    if (size == 0 || size > kMaxNoteBlock || off > fileSize || size > fileSize - off) continue;
    std::vector<unsigned char> block(static_cast<size_t>(size));
    if (!ReadAt(fd.get(), off, block.data(), block.size())) {
      info.kind = TFileVersionInfo::fvUnreadable;
      return info;
    }
    // The first block holding the note decides, and a damaged note ends the search as unreadable
    // even if a later block holds a good one.
    switch (ScanNotes(elf, block, info.parts)) {
      case TNoteScan::found:
        info.kind = TFileVersionInfo::fvVersion;
        return info;
      case TNoteScan::damaged:
        info.kind = TFileVersionInfo::fvUnreadable;
        return info;
      case TNoteScan::none:
        break;
    }
  }
  return info;
}

std::string VersionText(const TVersionParts& parts) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::string FileVersionText(const std::string& path) {
  TFileVersionInfo info = ReadFileVersion(path);
  switch (info.kind) {
    case TFileVersionInfo::fvVersion:
      return VersionText(info.parts);
    case TFileVersionInfo::fvNone:
      return "unknown";
    case TFileVersionInfo::fvUnreadable:
      break;
  }
  return "0.0.0.0";
}

std::string ProgramFilePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so its returned length builds the string; a failure gives
  // an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

TVersionParts BuildVersion() {
  return {QV_BUILD_VERSION_0, QV_BUILD_VERSION_1, QV_BUILD_VERSION_2, QV_BUILD_VERSION_3};
}

std::optional<TVersionParts> ParseVersionText(const std::string& text) {
  TVersionParts parts{};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // Each part must start with a digit, so empty parts, blanks and signs fail here.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value > 65535 || next - p > 5) return std::nullopt;
    parts[i] = static_cast<uint16_t>(value);
    p = next;
  }
  // Text after the fourth part, as in "1.2.3.4.5", fails.
  if (p != end) return std::nullopt;
  return parts;
}

}  // namespace qv
