// Text subtitle files in legacy encodings: which encoding a file's bytes are in, so that the
// decoder converts them ("sub_charenc") instead of refusing them or showing them garbled.
//
// No state; every routine may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Text subtitle events that may overlap (a sign shown during a line of dialogue), turned into
// consecutive ones that each carry every line shown in their span, for formats whose samples
// cannot overlap (MP4 text). Events are ASS event lines ("ReadOrder,Layer,Style,Name,MarginL,
// MarginR,MarginV,Effect,Text"); a span carries the first line's fields and the texts of all,
// joined by line breaks, in the order the events came.
class TSubtitleTimeline {
 public:
  struct TSpan {
    int64_t Start = 0, End = 0;  // microseconds
    std::string Ass;
  };
  // Adds the event shown in [start, end); returns the spans that are complete before `start`.
  std::vector<TSpan> Add(int64_t start, int64_t end, const std::string& ass);
  // The spans of the events still shown.
  std::vector<TSpan> Finish();

 private:
  struct TEvent {
    int64_t End;
    std::string Ass;
  };
  std::vector<TSpan> spansUntil(int64_t t);
  std::vector<TEvent> shown_;
  int64_t from_ = 0;  // where the next span starts
};

// Reads at most `limit` bytes of a file; false when it cannot be read.
bool ReadFileStart(const std::string& path, size_t limit, std::string& bytes);

}  // namespace qv
