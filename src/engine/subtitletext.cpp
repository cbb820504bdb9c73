#include "engine/subtitletext.h"

#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <type_traits>
#include <vector>

// The character set detector (Debian libuchardet): its header gives the functions' types at
// build time; the library itself is opened when first needed, as the media libraries are, and
// the rules below do without it where it is missing.
#if __has_include(<uchardet/uchardet.h>)
#include <uchardet/uchardet.h>
#define QV_HAVE_UCHARDET_HEADER 1
#endif

namespace qv {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A sequence cut off by
// the end of a truncated read counts as whole.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + size_t(len) > n) return true;  // cut off by the read
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += size_t(len);
  }
  return true;
}

// The bytes read as `charset`, in UTF-8; false for an invalid sequence (one cut off at the end
// counts as whole when the bytes are only the start of the file).
bool decode(std::string_view bytes, const char* charset, bool truncated, std::string* text) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> out(4096);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  bool ok = true;
  while (inLeft > 0) {
    char* o = out.data();
    size_t oLeft = out.size();
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    if (text) text->append(out.data(), out.size() - oLeft);
    if (r == size_t(-1)) {
      if (errno == E2BIG) continue;
      ok = errno == EINVAL && truncated;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

#ifdef QV_HAVE_UCHARDET_HEADER
struct Detector {
  decltype(&uchardet_new) New = nullptr;
  decltype(&uchardet_delete) Delete = nullptr;
  decltype(&uchardet_handle_data) HandleData = nullptr;
  decltype(&uchardet_data_end) DataEnd = nullptr;
  decltype(&uchardet_get_charset) GetCharset = nullptr;
};

// The detector's functions, or null when the library cannot be opened. Opened once, kept for
// the process.
const Detector* detector() {
  static std::once_flag once;
  static Detector table;
  static bool loaded = false;
  std::call_once(once, [] {
    void* h = dlopen("libuchardet.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    auto bind = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    loaded = bind(table.New, "uchardet_new") && bind(table.Delete, "uchardet_delete") &&
             bind(table.HandleData, "uchardet_handle_data") &&
             bind(table.DataEnd, "uchardet_data_end") &&
             bind(table.GetCharset, "uchardet_get_charset");
  });
  return loaded ? &table : nullptr;
}
#endif

// What the detector makes of the bytes, as the iconv name the rules below use ("UHC" is CP949,
// ISO-8859-1 text is read as its superset Windows-1252); "" when it is missing or unsure.
std::string detectorGuess(std::string_view bytes) {
#ifdef QV_HAVE_UCHARDET_HEADER
  const Detector* d = detector();
  if (!d) return "";
  uchardet_t ud = d->New();
  if (!ud) return "";
  std::string name;
  if (d->HandleData(ud, bytes.data(), bytes.size()) == 0) {
    d->DataEnd(ud);
    const char* cs = d->GetCharset(ud);
    name = cs ? cs : "";
  }
  d->Delete(ud);
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (name == "UHC" || name == "EUC-KR") return "CP949";
  if (name == "GB2312" || name == "GBK") return "GB18030";
  if (name == "ISO-8859-1" || name == "ASCII") return "WINDOWS-1252";
  return name;
#else
  (void)bytes;
  return "";
#endif
}

// Of the characters beyond ASCII, the share that East Asian text is made of: ideographs, kana,
// hangul, their punctuation and full-width forms.
double eastAsianShare(const std::string& utf8) {
  size_t wide = 0, other = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    unsigned cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len && i + size_t(k) < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + size_t(k)]) & 0x3F);
    i += size_t(len);
    if (cp < 0x80) continue;
    const bool eastAsian = (cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) ||
                           (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xFF00 && cp <= 0xFFEF);
    (eastAsian ? wide : other)++;
  }
  return wide + other ? double(wide) / double(wide + other) : 0.0;
}

// Bytes that text never holds: NUL and the C0 controls other than tab, line feed, carriage
// return, form feed and escape.
bool looksBinary(std::string_view s) {
  size_t controls = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return true;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) ++controls;
  }
  return controls > 0 && controls * 100 > s.size();
}

struct LocaleCharsets {
  const char* MultiByte;   // the double-byte encoding of the language, or null
  const char* SingleByte;  // its single-byte code page
};

// ISO 639-2 codes of the languages with encodings of their own, as the locale's language.
std::string localeLanguage(const std::string& code) {
  static const std::pair<const char*, const char*> kCodes[] = {
      {"chi", "zh"}, {"zho", "zh"}, {"jpn", "ja"}, {"kor", "ko"}, {"rus", "ru"}, {"ukr", "uk"},
      {"bel", "be"}, {"bul", "bg"}, {"srp", "sr"}, {"mac", "mk"}, {"mkd", "mk"}, {"gre", "el"},
      {"ell", "el"}, {"tur", "tr"}, {"heb", "he"}, {"ara", "ar"}, {"per", "fa"}, {"fas", "fa"},
      {"urd", "ur"}, {"pol", "pl"}, {"cze", "cs"}, {"ces", "cs"}, {"slo", "sk"}, {"slk", "sk"},
      {"hun", "hu"}, {"slv", "sl"}, {"hrv", "hr"}, {"rum", "ro"}, {"ron", "ro"}, {"bos", "bs"}};
  std::string c;
  for (char ch : code) c += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch == '-' ? '_' : ch);
  // The names Chinese subtitle files carry for the traditional script.
  for (const char* traditional : {"cht", "tc", "big5", "zh_tw", "zh_hk", "zh_hant"})
    if (c == traditional) return "zh_tw";
  for (const char* simplified : {"chs", "sc", "gb", "chn", "zh_cn", "zh_hans", "zh_sg"})
    if (c == simplified) return "zh_cn";
  for (const auto& [iso, locale] : kCodes)
    if (c == iso) return locale;
  return c;
}

LocaleCharsets charsetsFor(const std::string& language) {
  auto is = [&](std::string_view prefix) { return startsWith(language, prefix); };
  if (is("zh_tw") || is("zh_hk") || is("zh_mo")) return {"BIG5", "WINDOWS-1252"};
  if (is("zh")) return {"GB18030", "WINDOWS-1252"};
  if (is("ja")) return {"SHIFT_JIS", "WINDOWS-1252"};
  if (is("ko")) return {"CP949", "WINDOWS-1252"};
  for (const char* l : {"ru", "uk", "be", "bg", "sr", "mk"})
    if (is(l)) return {nullptr, "WINDOWS-1251"};
  if (is("el")) return {nullptr, "WINDOWS-1253"};
  if (is("tr")) return {nullptr, "WINDOWS-1254"};
  if (is("he")) return {nullptr, "WINDOWS-1255"};
  for (const char* l : {"ar", "fa", "ur"})
    if (is(l)) return {nullptr, "WINDOWS-1256"};
  for (const char* l : {"pl", "cs", "sk", "hu", "sl", "hr", "ro", "bs"})
    if (is(l)) return {nullptr, "WINDOWS-1250"};
  return {nullptr, "WINDOWS-1252"};
}

}  // namespace

TTextEncoding DetectTextEncoding(std::string_view bytes, const std::string& language,
                                 bool truncated, const std::string& textLanguage) {
  TTextEncoding result;
  if (startsWith(bytes, "\xEF\xBB\xBF") || startsWith(bytes, "\xFF\xFE") ||
      startsWith(bytes, "\xFE\xFF"))
    return result;
  if (looksBinary(bytes)) {
    result.Binary = true;
    return result;
  }
  if (validUtf8(bytes)) return result;

  result.Guessed = true;
  // The text's own language comes first: Shift_JIS kana with a note sign read as GB18030 give
  // Chinese-looking text too. Its double-byte encoding where the bytes give its script; its code
  // page, not the system's, among the single-byte ones.
  std::string lang = language;
  if (!textLanguage.empty()) {
    lang = localeLanguage(textLanguage);
    if (const char* own = charsetsFor(lang).MultiByte) {
      std::string text;
      if (decode(bytes, own, truncated, &text) && eastAsianShare(text) > 0.5) {
        result.Charset = own;
        return result;
      }
    }
  }
  const LocaleCharsets local = charsetsFor(lang);
  // A double-byte East Asian encoding when the bytes read as one and give East Asian text: text
  // of a single-byte code page hardly ever does (its letters stand before blanks and stops,
  // which no double-byte character has as its second byte). Of several, the best reading; the
  // language's own, then the most common, where they read equally well.
  // The detector's reading, where it names one that gives mostly East Asian text, wins over
  // the others (Shift_JIS kana with note signs read as GB18030 on a Chinese system).
  const std::string guess = detectorGuess(bytes);
  const char* best = nullptr;
  double bestShare = 0.9;
  for (const char* cs : {local.MultiByte, "GB18030", "BIG5", "SHIFT_JIS", "CP949"}) {
    std::string text;
    if (!cs || !decode(bytes, cs, truncated, &text)) continue;
    const double share = eastAsianShare(text);
    if (share > 0.5 && guess == cs) {
      best = cs;
      break;
    }
    if (share > bestShare + 1e-9) {
      best = cs;
      bestShare = share;
    }
  }
  if (best) {
    result.Charset = best;
    return result;
  }
  // Single-byte code pages: the text's language's, else the detector's (Cyrillic text on an
  // English system), else the system language's.
  const bool singleByteGuess = guess.rfind("WINDOWS-125", 0) == 0 ||
                               guess.rfind("ISO-8859-", 0) == 0 || guess.rfind("KOI8-", 0) == 0;
  const char* detected = singleByteGuess ? guess.c_str() : nullptr;
  const char* order[] = {textLanguage.empty() ? detected : local.SingleByte,
                         textLanguage.empty() ? local.SingleByte : detected, "WINDOWS-1252"};
  for (const char* cs : order)
    if (cs && decode(bytes, cs, truncated, nullptr)) {
      result.Charset = cs;
      return result;
    }
  result.Charset = "ISO-8859-1";  // every byte is a character
  return result;
}

bool TextEncodingDetectorLoaded() {
#ifdef QV_HAVE_UCHARDET_HEADER
  return detector() != nullptr;
#else
  return false;
#endif
}

std::string MessageLanguage() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = std::getenv(name);
    if (value && *value) break;
  }
  std::string l = value && *value ? value : "c";
  l = l.substr(0, l.find_first_of(".@"));
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l;
}

std::vector<TSubtitleTimeline::TSpan> TSubtitleTimeline::spansUntil(int64_t t) {
  std::vector<TSpan> spans;
  while (!shown_.empty() && from_ < t) {
    int64_t next = t;
    for (const TEvent& e : shown_) next = std::min(next, e.End);
    if (next > from_) {
      TSpan span{from_, next, shown_.front().Ass};
      // The first line's fields, then every text (the ninth field on).
      for (size_t k = 1; k < shown_.size(); ++k) {
        const std::string& line = shown_[k].Ass;
        size_t text = 0;
        for (int field = 0; field < 8 && text != std::string::npos; ++field) {
          const size_t comma = line.find(',', text);
          text = comma == std::string::npos ? comma : comma + 1;
        }
        if (text != std::string::npos) span.Ass += "\\N" + line.substr(text);
      }
      spans.push_back(std::move(span));
    }
    from_ = next;
    shown_.erase(std::remove_if(shown_.begin(), shown_.end(),
                                [&](const TEvent& e) { return e.End <= next; }),
                 shown_.end());
  }
  if (shown_.empty() && from_ < t) from_ = t;
  return spans;
}

std::vector<TSubtitleTimeline::TSpan> TSubtitleTimeline::Add(int64_t start, int64_t end,
                                                             const std::string& ass) {
  std::vector<TSpan> spans = spansUntil(start);
  if (shown_.empty()) from_ = std::max(from_, start);
  if (end > from_) shown_.push_back({end, ass});
  return spans;
}

std::vector<TSubtitleTimeline::TSpan> TSubtitleTimeline::Finish() {
  return spansUntil(INT64_MAX);
}

bool ReadFileStart(const std::string& path, size_t limit, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(limit, '\0');
  in.read(bytes.data(), std::streamsize(limit));
  if (in.bad()) return false;
  bytes.resize(size_t(in.gcount()));
  return true;
}

}  // namespace qv
