#include "engine/subtitletext.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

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
                                 bool truncated) {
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
  const LocaleCharsets local = charsetsFor(language);
  // A double-byte East Asian encoding when the bytes read as one and give East Asian text: text
  // of a single-byte code page hardly ever does (its letters stand before blanks and stops,
  // which no double-byte character has as its second byte). Of several, the best reading; the
  // language's own, then the most common, where they read equally well.
  const char* best = nullptr;
  double bestShare = 0.9;
  for (const char* cs : {local.MultiByte, "GB18030", "BIG5", "SHIFT_JIS", "CP949"}) {
    std::string text;
    if (!cs || !decode(bytes, cs, truncated, &text)) continue;
    const double share = eastAsianShare(text);
    if (share > bestShare + 1e-9) {
      best = cs;
      bestShare = share;
    }
  }
  if (best) {
    result.Charset = best;
    return result;
  }
  for (const char* cs : {local.SingleByte, "WINDOWS-1252"})
    if (decode(bytes, cs, truncated, nullptr)) {
      result.Charset = cs;
      return result;
    }
  result.Charset = "ISO-8859-1";  // every byte is a character
  return result;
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
