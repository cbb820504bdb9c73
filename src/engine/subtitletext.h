// Text subtitle files in legacy encodings: which encoding a file's bytes are in, so that the
// decoder converts them ("sub_charenc") instead of refusing them or showing them garbled.
//
// No state; every routine may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct TTextEncoding {
  // The iconv name of the encoding the bytes are in; empty when they need no conversion (UTF-8,
  // or UTF-16 with a byte-order mark, which the subtitle readers of the libraries convert).
  std::string Charset;
  // A legacy encoding was chosen from the bytes and the system's language: the text may still
  // come out wrong, and the user should be told which encoding was taken.
  bool Guessed = false;
  // NUL bytes or control characters that no subtitle text has: not a text file.
  bool Binary = false;
};

// The encoding of a text file's bytes. `language` is the system's message language as
// MessageLanguage gives it ("zh_cn", "fr_fr", "en"); it decides between legacy encodings that
// the bytes allow equally well. `truncated`: the bytes are only the start of the file.
// `textLanguage` is the language the text is said to be in (the file's name, "film.ja.srt", or
// the track's tag), as a locale or ISO 639 code ("ja", "jpn", "zh_tw"): its encodings are tried
// before anything else, since the bytes of short texts often read well in several.
TTextEncoding DetectTextEncoding(std::string_view bytes, const std::string& language,
                                 bool truncated = false, const std::string& textLanguage = "");

// True when the character set detector (libuchardet) could be opened; without it the encoding
// is found by the rules alone.
bool TextEncodingDetectorLoaded();

// The message locale's language and territory, lower case, without codeset ("zh_cn", "de_de",
// "c"): LC_ALL, else LC_MESSAGES, else LANG.
std::string MessageLanguage();

// Reads at most `limit` bytes of a file; false when it cannot be read.
bool ReadFileStart(const std::string& path, size_t limit, std::string& bytes);

}  // namespace qv
