// File versions of program files. The build writes the version of the project into every program
// as an ELF note (owner "Quorvia", type 1, four 16-bit parts in the file's byte order, in section
// ".note.quorvia.version"); FileVersionText reads such a note back from any ELF file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

using TVersionParts = std::array<uint16_t, 4>;

// What a file says about its version.
struct TFileVersionInfo {
  enum Kind {
    fvVersion,     // the note is there: parts holds the version
    fvNone,        // the file was read and has no version note (or is no ELF file)
    fvUnreadable,  // the file cannot be opened or read, or its note is damaged
  } kind = fvNone;
  TVersionParts parts{};
};

TFileVersionInfo ReadFileVersion(const std::string& path);

// "a.b.c.d" from the file's version note; "unknown" when the file has none; "0.0.0.0" when the
// file cannot be read or its note is damaged.
std::string FileVersionText(const std::string& path);

// Full path of the running program file.
std::string ProgramFilePath();

// The version this build was made with (the one its program files carry in their note).
TVersionParts BuildVersion();

// "a.b.c.d".
std::string VersionText(const TVersionParts& parts);

// Parses "a.b.c.d" (exactly four decimal parts, each 0..65535, nothing else).
std::optional<TVersionParts> ParseVersionText(const std::string& text);

}  // namespace qv
