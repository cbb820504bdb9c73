// The version note: written by the build into programs and libraries, read back from ELF files of
// either class and byte order, with "unknown" and "0.0.0.0" for files without a readable note.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fileversion.h"
#include "testsupport.h"

namespace {

using qv::FileVersionText;

// A minimal ELF file (no program headers) with one note section holding `notes`.
std::string MakeElf(bool is64, bool bigEndian, const std::string& notes) {
  // Writes v at byte offset `at` as `size` bytes in the file's byte order, growing the string with
  // zeros when the offset lies past its end.
  auto put = [&](std::string& s, size_t at, uint64_t v, int size) {
    if (s.size() < at + size) s.resize(at + size, '\0');
    for (int i = 0; i < size; ++i) {
      int shift = bigEndian ? (size - 1 - i) * 8 : i * 8;
      s[at + i] = static_cast<char>((v >> shift) & 0xff);
    }
  };
  // The header and section-header sizes are 64 and 64 bytes for 64-bit ELF, and 52 and 40 for
  // 32-bit ELF.
  const size_t ehsize = is64 ? 64 : 52, shentsize = is64 ? 64 : 40;
  std::string f(ehsize, '\0');
  std::memcpy(f.data(), "\x7f" "ELF", 4);
  // Identification bytes: class 2 is 64-bit, data 2 is big-endian, and byte 6 holds version 1.
  f[4] = is64 ? 2 : 1;
  f[5] = bigEndian ? 2 : 1;
  f[6] = 1;
  // The notes follow the header directly, and the padding after them aligns the section table to 8
  // bytes.
  size_t notesAt = f.size();
  f += notes;
  while (f.size() % 8) f += '\0';
  size_t shoff = f.size();
  // Section 0 stays all zeros, as ELF requires; section 1 describes the notes.
  f.resize(shoff + 2 * shentsize, '\0');  // section 0 (null), section 1 (the notes)
  size_t sh1 = shoff + shentsize;
  put(f, sh1 + 4, 7, 4);  // SHT_NOTE
  if (is64) {
    // 64-bit offsets: e_shoff at 40, e_shentsize at 58, e_shnum at 60, and sh_offset and sh_size
    // at 24 and 32 within the section header.
    put(f, 40, shoff, 8);
    put(f, 58, shentsize, 2);
    put(f, 60, 2, 2);
    put(f, sh1 + 24, notesAt, 8);
    put(f, sh1 + 32, notes.size(), 8);
  } else {
    // 32-bit offsets: e_shoff at 32, e_shentsize at 46, e_shnum at 48, and sh_offset and sh_size
    // at 16 and 20.
    put(f, 32, shoff, 4);
    put(f, 46, shentsize, 2);
    put(f, 48, 2, 2);
    put(f, sh1 + 16, notesAt, 4);
    put(f, sh1 + 20, notes.size(), 4);
  }
  return f;
}

std::string Note(bool bigEndian, const std::string& owner, uint32_t type,
                 const std::string& desc) {
  std::string n;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = bigEndian ? (3 - i) * 8 : i * 8;
      n += static_cast<char>((v >> shift) & 0xff);
    }
  };
  // The note header holds the name size counting the terminating zero, the descriptor size and the
  // type. The name and the descriptor are each padded to 4 bytes.
  u32(static_cast<uint32_t>(owner.size() + 1));
  u32(static_cast<uint32_t>(desc.size()));
  u32(type);
  n += owner;
  n += '\0';
  while (n.size() % 4) n += '\0';
  n += desc;
  while (n.size() % 4) n += '\0';
  return n;
}

// Four 16-bit parts in the given byte order.
std::string Parts(bool bigEndian, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  std::string s;
  for (uint16_t v : {a, b, c, d}) {
    char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xff);
    // Each 16-bit part goes high byte first for big-endian and low byte first otherwise.
    s += bigEndian ? hi : lo;
    s += bigEndian ? lo : hi;
  }
  return s;
}

// A note whose size runs far past its section, followed by ours: the reader stops, nothing more.
std::string RunawayNote() {
  std::string n = Note(false, "GNU", 3, "abcd");
  // Bytes 4 to 7 are the descriptor size. This one runs far past the section, so the reader must
  // stop before reaching the valid note after it.
  n.replace(4, 4, std::string("\xff\xff\xff\x0f", 4));
  return n + Note(false, "Quorvia", 1, Parts(false, 1, 2, 3, 4));
}

TEST(FileVersionTest, BuiltProgramsAndLibrariesCarryTheirVersion) {
  std::string project = QV_PROJECT_VERSION;
  while (std::count(project.begin(), project.end(), '.') < 3) project += ".0";
  EXPECT_EQ(FileVersionText(QV_CLI_FILE), project);
  EXPECT_EQ(qv::VersionText(qv::BuildVersion()), project);
  EXPECT_EQ(FileVersionText(QV_VERSIONED_LIB), "1.0.65535.7");

  // Stripping keeps the note: it is part of the loaded image.
  std::string stripped = qv::test::TempPath("stripped.so");
  // strip writes a copy, which leaves the library that the other tests read untouched.
  auto r = qv::test::RunCommand({"strip", "--strip-all", "-o", stripped, QV_VERSIONED_LIB});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(FileVersionText(stripped), "1.0.65535.7");
}

TEST(FileVersionTest, CraftedFilesOfEveryClassAndByteOrder) {
  struct Case {
    const char* what;
    bool is64, bigEndian;
    std::string notes;
    const char* expected;
  };
  // Owner "Quorvi" and type 2 both fail to match, so the third case finds nothing. The fourth case
  // matches, but its 4-byte descriptor is too short for four parts.
  const Case cases[] = {
      {"64-bit little-endian", true, false, Note(false, "Quorvia", 1, Parts(false, 1, 0, 1, 0)),
       "1.0.1.0"},
      {"32-bit big-endian after another note", false, true,
       Note(true, "GNU", 3, std::string(20, 'x')) + Note(true, "Quorvia", 1, Parts(true, 2, 300, 4, 65535)),
       "2.300.4.65535"},
      {"other owner and other type only", true, false,
       Note(false, "Quorvi", 1, Parts(false, 9, 9, 9, 9)) + Note(false, "Quorvia", 2, Parts(false, 9, 9, 9, 9)),
       "unknown"},
      {"our note with a short version", true, false, Note(false, "Quorvia", 1, "\1\0\2\0"), "0.0.0.0"},
      {"a note size running past the section", false, false, RunawayNote(), "unknown"},
  };
  for (const Case& c : cases) {
    std::string path = qv::test::TempPath(std::string("crafted-") + c.what);
    // Each case writes its own file, named after its label.
    ASSERT_TRUE(qv::test::WriteFile(path, MakeElf(c.is64, c.bigEndian, c.notes)));
    EXPECT_EQ(FileVersionText(path), c.expected) << c.what;
  }
}

TEST(FileVersionTest, FilesWithoutAReadableNote) {
  std::string text = qv::test::TempPath("readme.txt");
  ASSERT_TRUE(qv::test::WriteFile(text, "just text, longer than an ELF header would be ........."));
  std::string empty = qv::test::TempPath("empty");
  ASSERT_TRUE(qv::test::WriteFile(empty, ""));
  std::string headerOnly = qv::test::TempPath("cut.so");
  ASSERT_TRUE(qv::test::WriteFile(headerOnly, qv::test::ReadFile(QV_VERSIONED_LIB)->substr(0, 64)));

  EXPECT_EQ(FileVersionText(text), "unknown");
  EXPECT_EQ(FileVersionText(empty), "unknown");
  EXPECT_EQ(FileVersionText("/bin/sh"), "unknown");  // an ELF program of the system
  EXPECT_EQ(FileVersionText(headerOnly), "unknown");  // tables cut off: nothing to find
  EXPECT_EQ(FileVersionText(qv::test::TempPath("missing")), "0.0.0.0");
  EXPECT_EQ(FileVersionText(qv::test::TempDir()), "0.0.0.0");
}

TEST(FileVersionTest, VersionTextParsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A version must have exactly four dot-separated decimal parts, each at most 65535. Leading
  // zeros are accepted; spaces, signs, empty parts and other separators are not.
  for (const Case& c : std::initializer_list<Case>{{"1.0.1.0", true},
                                                   {"65535.0.0.65535", true},
                                                   {"01.2.3.4", true},
                                                   {"1.0.1", false},
                                                   {"1.0.1.0.0", false},
                                                   {"1.0.65536.0", false},
                                                   {"1.0.-1.0", false},
                                                   {" 1.0.1.0", false},
                                                   {"1.0.1.0 ", false},
                                                   {"1..1.0", false},
                                                   {"11/23/2009", false},
                                                   {"", false}}) {
    EXPECT_EQ(qv::ParseVersionText(c.text).has_value(), c.ok) << c.text;
  }
  // Printing drops leading zeros, so "01" reads as 1.
  EXPECT_EQ(qv::VersionText(*qv::ParseVersionText("65535.0.7.01")), "65535.0.7.1");
}

}  // namespace
