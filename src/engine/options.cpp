// The option table of a job and the option machinery behind it.
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "engine/job.h"
#include "engine/presets.h"
#include "media/fflogger.h"
#include "media/util.h"
#include "platform/paths.h"

namespace qv {

namespace {

// Strips every byte up to and including the space (blanks, tabs, line ends and other control
// bytes) from both ends, and a text made only of such bytes gives "". Bytes are compared unsigned,
// so UTF-8 letters above 127 are kept.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Decimal 32-bit integer, blanks around it allowed; anything else is a conversion error.
int toInt(const std::string& text) {
  std::string t = trim(text);
  const char* b = t.c_str();
  const char* e = b + t.size();
  // std::from_chars takes no leading plus sign, so one is stepped over here: " +42 " reads as 42.
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto r = std::from_chars(b, e, v);
  // The whole trimmed text must be one number. "42x" leaves r.ptr short of e, "3000000000" gives
  // result_out_of_range, and "" is caught by t.empty(). Each of these throws with the untrimmed
  // text in the message.
  if (t.empty() || r.ec != std::errc() || r.ptr != e)
    throw FFmpegException(format("'%s' is not a valid integer value", text.c_str()));
  return v;
}

// The same rules as toInt, for a 64-bit value, so "3000000000" is accepted here; the "fs" option
// reads its byte limit with it.
int64_t toInt64(const std::string& text) {
  std::string t = trim(text);
  const char* b = t.c_str();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (t.empty() || r.ec != std::errc() || r.ptr != e)
    throw FFmpegException(format("'%s' is not a valid integer value", text.c_str()));
  return v;
}

// Decimal floating point with a decimal point, whatever the locale.
double toFloat(const std::string& text) {
  std::string t = trim(text);
  const char* b = t.c_str();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  double v = 0;
  // std::from_chars does not consult the locale, so "2.5" is read the same way everywhere and
  // "2,5" fails.
  auto r = std::from_chars(b, e, v);
  // "inf" and "nan" parse but are refused by isfinite, and "1e400" fails as out of range.
  if (t.empty() || r.ec != std::errc() || r.ptr != e || !std::isfinite(v))
    throw FFmpegException(format("'%s' is not a valid floating point value", text.c_str()));
  return v;
}

// Any text that toInt refuses yields def instead of an error, so toIntDef("x", 0) is 0.
int toIntDef(const std::string& text, int def) {
  try {
    return toInt(text);
  } catch (const FFmpegException&) {
    return def;
  }
}

// Like toIntDef, but for toFloat: unreadable or non-finite text gives def.
double toFloatDef(const std::string& text, double def) {
  try {
    return toFloat(text);
  } catch (const FFmpegException&) {
    return def;
  }
}

// Every value other than exactly "0" switches the flag on, so "1", "yes" and "" all set it.
bool toSwitch(const std::string& value) { return value != "0"; }

// A C integer (decimal, 0x hexadecimal, leading-0 octal) at p; advances p. Out of range and
// missing digits read as 0, as the C library does.
long cInteger(const char*& p) {
  // Base 0 lets strtol choose the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
  // When no digits are found, end equals p, so p does not move and the result is 0.
  char* end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 0);
  // Values outside 32 bits become 0, so "99999999999:1" reads its first number as 0.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) v = 0;
  p = end;
  return v;
}

// Only an existing regular file counts. A directory, a device or a missing path gives false.
bool fileExists(const std::string& name) {
  struct stat st;
  return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Old names of bitstream filters that today's libraries spell differently.
std::string bsfName(const std::string& name) {
  // Only these two names are rewritten; any other name passes unchanged and is then checked by
  // addBitstreamFilter.
  if (name == "dump_extradata") return "dump_extra";
  if (name == "remove_extradata") return "remove_extra";
  return name;
}

}  // namespace

int64_t TCustomFFmpeg::ParseTime(const std::string& optionName, const std::string& text,
                                 bool isDuration) {
  // av_parse_time gives microseconds. As a duration, "90" and "1:30" both give 90000000; as a date
  // it gives microseconds since 1970. Text it cannot read fails, with the option's name in the
  // message.
  int64_t t = 0;
  if (ff::avutil.av_parse_time(&t, text.c_str(), isDuration ? 1 : 0) < 0)
    fail(format("Invalid %s specification for %s: %s", isDuration ? "duration" : "date",
                optionName.c_str(), text.c_str()));
  return t;
}

// ---------------------------------------------------------------------------------------------
// Direct setters

void TCustomFFmpeg::SetInputFormat(const std::string& name0) {
  // An empty name keeps the format chosen before. "pgmyuv" is read as "image2" and ImageCompat is
  // marked, the same rewrite that SetOutputFormat and the "f" option make.
  if (name0.empty()) return;
  std::string name = name0;
  if (name == "pgmyuv") {
    opt_.ImageCompat = true;
    log(llInfo, "pgmyuv format is deprecated, use image2");
    name = "image2";
  }
  opt_.InputFormat = ff::avformat.av_find_input_format(name.c_str());
  if (!opt_.InputFormat) fail(format("Unknown input format: %s", name.c_str()));
}

void TCustomFFmpeg::SetOutputFormat(const std::string& name0) {
  if (name0.empty()) return;
  std::string name = name0;
  if (name == "pgmyuv") {
    opt_.ImageCompat = true;
    log(llInfo, "pgmyuv format is deprecated, use image2");
    name = "image2";
  }
  // av_guess_format looks the short name up among the muxers, and a name it does not know fails.
  opt_.OutputFormat = ff::avformat.av_guess_format(name.c_str(), nullptr, nullptr);
  if (!opt_.OutputFormat) fail(format("Unknown output format: %s", name.c_str()));
}

void TCustomFFmpeg::SetFrameRate(const std::string& value) {
  AVRational q{0, 0};
  // av_parse_video_rate accepts "25", "30000/1001" and named rates such as "ntsc". The asked mark
  // tells later steps that the rate came from an option and not from an input.
  if (ff::avutil.av_parse_video_rate(&q, value.c_str()) < 0) fail("Incorrect frame rate");
  opt_.FrameRate = q;
  opt_.FrameRateAsked = true;
}

void TCustomFFmpeg::SetFrameSize(const std::string& value) {
  int w = 0, h = 0;
  // Sizes such as "640x480" and abbreviations such as "vga" are accepted. Either side odd, as in
  // "641x480", fails before the fields change.
  if (ff::avutil.av_parse_video_size(&w, &h, value.c_str()) < 0) fail("Incorrect frame size");
  if ((w % 2) != 0 || (h % 2) != 0) fail("Frame size must be a multiple of 2");
  opt_.FrameWidth = w;
  opt_.FrameHeight = h;
  opt_.FrameSizeAsked = true;
}

void TCustomFFmpeg::SetAutoRotate(bool on) {
  // Nothing happens unless the switch really flips, so turning it on twice does not swap the size
  // twice.
  if (on == opt_.AutoRotate) return;
  opt_.AutoRotate = on;
  // The input's shown size stands in the frame fields: it follows the switch.
  if ((opt_.InputRotation == 90 || opt_.InputRotation == 270) && !opt_.FrameSizeAsked) {
    std::swap(opt_.FrameWidth, opt_.FrameHeight);
    if (opt_.FrameAspectRatio > 0) opt_.FrameAspectRatio = 1.0f / opt_.FrameAspectRatio;
  }
}

void TCustomFFmpeg::SetFrameAspectRatio(const std::string& value) {
  double ratio = 0;
  size_t colon = value.find(':');
  // "16:9" gives 1.777 and "4:3" gives 1.333. A zero or negative denominator, or an unreadable
  // half, leaves ratio at 0, so "16:0" fails below. Without a colon the text is read as one
  // decimal number, such as "1.85".
  if (colon != std::string::npos) {
    int x = toIntDef(value.substr(0, colon), 0);
    int y = toIntDef(value.substr(colon + 1), 0);
    if (y > 0) ratio = static_cast<double>(x) / y;
  } else {
    ratio = toFloatDef(value, 0);
  }
  // A negative or absurd ratio is as unusable as none.
  if (!(ratio > 0) || !std::isfinite(static_cast<float>(ratio)))
    fail("Incorrect aspect ratio specification.");
  opt_.FrameAspectRatio = static_cast<float>(ratio);
  opt_.FrameAspectAsked = true;
}

void TCustomFFmpeg::SetCrop(char side, int value) {
  // Negative values are ignored and leave the crop unchanged.
  if (value < 0) return;
  static const char* kVertical =
      "Vertical crop dimensions are outside the range of the original image.\n"
      "Remember to crop first and scale second.";
  static const char* kHorizontal =
      "Horizontal crop dimensions are outside the range of the original image.\n"
      "Remember to crop first and scale second.";
  if (side == 't' || side == 'b') {
    // Each crop is taken off the current frame size at once, so the size must be known first. With
    // a height of 480, "croptop 16" leaves 464, and a following "cropbottom 16" leaves 448. A
    // value not below the remaining height fails, and that includes any value while the height is
    // still 0.
    if (value >= opt_.FrameHeight) fail(kVertical);
    (side == 't' ? opt_.CropTop : opt_.CropBottom) = value;
    opt_.FrameHeight -= value;
  } else {
    if (value >= opt_.FrameWidth) fail(kHorizontal);
    (side == 'l' ? opt_.CropLeft : opt_.CropRight) = value;
    opt_.FrameWidth -= value;
  }
}

void TCustomFFmpeg::SetPad(char side, int value) {
  // Negative values are ignored, and any side letter other than t, b or l sets the right pad.
  if (value < 0) return;
  switch (side) {
    case 't':
      opt_.PadTop = value;
      break;
    case 'b':
      opt_.PadBottom = value;
      break;
    case 'l':
      opt_.PadLeft = value;
      break;
    default:
      opt_.PadRight = value;
      break;
  }
}

void TCustomFFmpeg::SetPadColor(int colorValue) {
  // Converts an RGB colour to Y, U and V using the BT.601 weights held in 10-bit fixed point,
  // where the lambda turns 0.299 into 306, 0.587 into 601 and 0.114 into 117. The red byte is the
  // lowest byte of colorValue.
  auto fix = [](double x) { return static_cast<int>(x * 1024 + 0.5); };
  int r = colorValue & 0xFF, g = (colorValue >> 8) & 0xFF, b = (colorValue >> 16) & 0xFF;
  // Adding 512 rounds to the nearest value before the shift by 10. For white, 0xFFFFFF, the three
  // weights sum to 1024, so Y is (1024*255+512)>>10, which is 255.
  opt_.PadColor[0] = (fix(0.299) * r + fix(0.587) * g + fix(0.114) * b + 512) >> 10;
  // For white the chroma weights cancel to 0 (-173-339+512 here and 512-429-83 below). So
  // (0+511)>>10 is 0, and both U and V come out at the neutral 128.
  opt_.PadColor[1] = ((-fix(0.16874) * r - fix(0.33126) * g + fix(0.5) * b + 512 - 1) >> 10) + 128;
  opt_.PadColor[2] = ((fix(0.5) * r - fix(0.41869) * g - fix(0.08131) * b + 512 - 1) >> 10) + 128;
}

void TCustomFFmpeg::SetCodecName(AVMediaType type, const std::string& name) {
  // Any type other than video or audio is handled as subtitle.
  std::string* codecName = type == AVMEDIA_TYPE_VIDEO   ? &opt_.VideoCodecName
                           : type == AVMEDIA_TYPE_AUDIO ? &opt_.AudioCodecName
                                                        : &opt_.SubtitleCodecName;
  bool* copy = type == AVMEDIA_TYPE_VIDEO   ? &opt_.VideoStreamCopy
               : type == AVMEDIA_TYPE_AUDIO ? &opt_.AudioStreamCopy
                                            : &opt_.SubtitleStreamCopy;
  // "copy" marks the kind as a stream copy and leaves the codec name empty. Any other name is
  // stored, but it does not clear a copy mark set earlier.
  codecName->clear();
  if (name == "copy")
    *copy = true;
  else
    *codecName = name;
}

void TCustomFFmpeg::SetCodecTag(AVMediaType type, const std::string& tag) {
  const char* kind = type == AVMEDIA_TYPE_VIDEO   ? "video"
                     : type == AVMEDIA_TYPE_AUDIO ? "audio"
                                                  : "subtitle";
  // The tag must be exactly four bytes, and the first one becomes the lowest byte, so "avc1" gives
  // 'a' | 'v'<<8 | 'c'<<16 | '1'<<24.
  if (tag.size() != 4) fail(format("%s tag parameter must be 4 chars", kind));
  uint32_t v = uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 |
               uint32_t(uint8_t(tag[2])) << 16 | uint32_t(uint8_t(tag[3])) << 24;
  (type == AVMEDIA_TYPE_VIDEO   ? opt_.VideoCodecTag
   : type == AVMEDIA_TYPE_AUDIO ? opt_.AudioCodecTag
                                : opt_.SubtitleCodecTag) = v;
}

void TCustomFFmpeg::SetAudioSampleRate(int rate) {
  // Rates of zero or less are ignored and do not set the asked mark, so an input's rate can still
  // stand in for them.
  if (rate <= 0) return;
  opt_.AudioSampleRate = rate;
  opt_.AudioSampleRateAsked = true;
}

void TCustomFFmpeg::SetAudioChannels(int channels) {
  // Channel counts of zero or less are ignored the same way and leave the asked mark unset.
  if (channels <= 0) return;
  opt_.AudioChannels = channels;
  opt_.AudioChannelsAsked = true;
}

void TCustomFFmpeg::SetRecordingTime(int64_t us) {
  opt_.RecordingTime = us;
  // totalOutputDuration_ is kept in milliseconds: "-t 90" gives 90000000 microseconds, which
  // becomes 90000 here. A duration of 0 or less leaves it as it was.
  if (us > 0) totalOutputDuration_ = us / 1000;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the table rows

void TCustomFFmpeg::bitrateWarning(const std::string& name) {
  // A name starting with 'a' ("ab") reads the audio context's bit rate, and any other name reads
  // the video context's. This runs after GenericOption has written there, and values under 1000
  // bits/s, such as "-b 800" meant as kbit/s, draw the warning.
  AVCodecContext* c = ctx_.Codec[!name.empty() && name[0] == 'a' ? okAudio : okVideo].get();
  int64_t b = 0;
  if (ff::avutil.av_opt_get_int(c, "b", 0, &b) >= 0 && b < 1000)
    log(llWarning,
        "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not "
        "kbits/s");
}

void TCustomFFmpeg::setMatrix(std::vector<uint16_t>& matrix, const std::string& text) {
  // The matrix gets 64 zeros first, then each coefficient is read with atoi from the text after
  // the previous comma. Values after the 64th are ignored.
  matrix.assign(64, 0);
  const char* p = text.c_str();
  for (int i = 0;; ++i) {
    matrix[i] = static_cast<uint16_t>(atoi(p));
    if (i == 63) break;
    p = strchr(p, ',');
    // If a comma is missing before all 64 values are read, the matrix is cleared, so a failed
    // option leaves no matrix behind; "8,16" fails at coeff 1.
    if (!p) {
      matrix.clear();
      fail(format("Syntax error in matrix \"%s\" at coeff %d", text.c_str(), i));
    }
    ++p;
  }
}

void TCustomFFmpeg::addStreamMap(const std::string& text) {
  // The table is capped at kMaxStreamMaps entries, which is kMaxFiles * kMaxStreams.
  if (opt_.StreamMaps.size() >= size_t(kMaxStreamMaps))
    fail(format("Too many stream maps (at most %d)", kMaxStreamMaps));
  TStreamMap m;
  const char* p = text.c_str();
  m.FileIndex = cInteger(p);
  // One character after each number is skipped, whatever it is. "0:1" maps stream 1 of file 0 and
  // syncs it to itself, while "0:1:1:0" syncs it to stream 0 of file 1.
  if (*p) ++p;
  m.StreamIndex = cInteger(p);
  if (*p) {
    ++p;
    m.SyncFileIndex = cInteger(p);
    if (*p) ++p;
    m.SyncStreamIndex = cInteger(p);
  } else {
    m.SyncFileIndex = m.FileIndex;
    m.SyncStreamIndex = m.StreamIndex;
  }
  opt_.StreamMaps.push_back(m);
}

void TCustomFFmpeg::setBurnSubtitle(const std::string& text) {
  // Each "burnsub" replaces the earlier choice, and "" or "-1" turns burning off for the next
  // video stream.
  opt_.BurnForcedOnly = false;
  if (text.empty() || text == "-1") {
    opt_.BurnFile = opt_.BurnStream = -1;
    return;
  }
  const char* p = text.c_str();
  opt_.BurnFile = int(cInteger(p));
  if (*p) ++p;
  // Trace of "1:2:forced": file 1 is read, p skips the colon, stream 2 is read, and p is left at
  // ":forced", which sets BurnForcedOnly. "1:2" leaves it false.
  opt_.BurnStream = int(cInteger(p));
  // "F:S:forced": only the parts of the stream marked forced.
  opt_.BurnForcedOnly = std::string(p) == ":forced";
}

void TCustomFFmpeg::addMetaDataMap(const std::string& text) {
  // Capped at kMaxMetaDataMaps; "1:0" is read as OutFile 1 and InFile 0.
  if (opt_.MetaDataMaps.size() >= size_t(kMaxMetaDataMaps))
    fail(format("Too many metadata maps (at most %d)", kMaxMetaDataMaps));
  TMetaDataMap m;
  const char* p = text.c_str();
  m.OutFile = cInteger(p);
  if (*p) ++p;
  m.InFile = cInteger(p);
  opt_.MetaDataMaps.push_back(m);
}

void TCustomFFmpeg::setTsScale(const std::string& text) {
  const char* p = text.c_str();
  long stream = cInteger(p);
  if (*p) ++p;
  // "1:0.5" gives stream 1 a scale of 0.5. Text after the separator that is not a number reads as
  // 0, which the table treats as no scale.
  double scale = strtod(p, nullptr);
  // Negative indices would address memory outside the table: refused like those too large.
  if (stream >= kMaxStreams || stream < 0)
    fail(format("stream index over MAX_STREAMS(%d)", kMaxStreams));
  opt_.InputTsScale[stream] = scale;
}

void TCustomFFmpeg::addBitstreamFilter(const std::string& name, const std::string& value) {
  // An empty value, or one with no filter name before '=', is ignored.
  if (value.empty() || value[0] == '=') return;
  size_t eq = value.find('=');
  // Only the name before '=' is looked up and renamed, and its arguments are kept as given, so
  // "dump_extradata=k" is stored as "dump_extra=k".
  std::string filter = bsfName(eq == std::string::npos ? value : value.substr(0, eq));
  if (!ff::avcodec.av_bsf_get_by_name(filter.c_str()))
    fail(format("Unknown bitstream filter %s", trim(value).c_str()));
  std::string entry = eq == std::string::npos ? filter : filter + value.substr(eq);
  // The first letter of the option picks the chain: "vbsf" is video, "absf" is audio and anything
  // else ("sbsf") is subtitle. Filters pile up in that chain for the next stream of that kind.
  int kind = name[0] == 'v' ? 0 : name[0] == 'a' ? 1 : 2;
  opt_.BitstreamFilters[kind].push_back(entry);
}

void TCustomFFmpeg::addVHook(const std::string& text) {
  std::vector<std::string> words;
  // When the text holds a '|', it is split at '|', so words may contain spaces; otherwise it is
  // split at spaces. Empty words from doubled separators are dropped, and at most 254 words are
  // taken.
  char sep = text.find('|') != std::string::npos ? '|' : ' ';
  size_t pos = 0;
  while (pos < text.size() && words.size() < 254) {
    size_t next = text.find(sep, pos);
    std::string w = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!w.empty()) words.push_back(w);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // AddFrameHook gets the words of one hook. No words, or a non-zero return, fails with the whole
  // text.
  if (words.empty() || AddFrameHook(frameHooks_, words) != 0)
    fail("Failed to add video hook function: " + text);
  opt_.UseVHook = true;
}

void TCustomFFmpeg::listPixelFormats() {
  char buf[128];
  // Index -1 makes av_get_pix_fmt_string write the column heading, and the formats follow by
  // number up to the fixed bound.
  for (int i = -1; i < 60; ++i) {
    ff::avutil.av_get_pix_fmt_string(buf, sizeof buf, static_cast<AVPixelFormat>(i));
    log(llInfo, buf);
  }
}

void TCustomFFmpeg::listSampleFormats() {
  char buf[128];
  // The same listing as listPixelFormats, for sample formats, with the heading from index -1.
  for (int i = -1; i < 5; ++i) {
    ff::avutil.av_get_sample_fmt_string(buf, sizeof buf, static_cast<AVSampleFormat>(i));
    log(llInfo, buf);
  }
}

// ---------------------------------------------------------------------------------------------
// SetOption

void TCustomFFmpeg::SetOption(const std::string& name, const std::string& value) {
  const std::string& n = name;
  const std::string& v = value;
  // Names are matched case-sensitively and the first matching branch wins. A name that no branch
  // knows falls through to GenericOption at the end.
  auto is = [&n](std::initializer_list<const char*> names) {
    for (const char* x : names)
      if (n == x) return true;
    return false;
  };
  auto doNothing = [&] { log(llInfo, "Do nothing: option - " + n); };

  // Options that only make sense on a command line are logged and ignored.
  if (is({"L", "h", "version", "formats"})) return doNothing();
  if (n == "f") {
    std::string fmt = v;
    if (fmt == "pgmyuv") {
      opt_.ImageCompat = true;
      log(llInfo, "pgmyuv format is deprecated, use image2");
      fmt = "image2";
    }
    // "f" is tried as both a demuxer name and a muxer name, and each one found replaces the
    // pending choice. Only a name that neither knows fails, so a name that is only a muxer leaves
    // the input format as it was.
    const AVInputFormat* in = ff::avformat.av_find_input_format(fmt.c_str());
    const AVOutputFormat* out = ff::avformat.av_guess_format(fmt.c_str(), nullptr, nullptr);
    if (!in && !out) fail(format("Unknown input or output format: %s", fmt.c_str()));
    if (in) opt_.InputFormat = in;
    if (out) opt_.OutputFormat = out;
    return;
  }
  if (is({"i", "y"})) return doNothing();
  if (n == "map") return addStreamMap(v);
  if (n == "subcharenc") {
    opt_.NextSubtitleCharset = v;
    return;
  }
  if (n == "addinput") return AddInputFile(v);
  if (n == "burnsub") return setBurnSubtitle(v);
  if (n == "map_meta_data") return addMetaDataMap(v);
  // For "t" the duration goes through SetRecordingTime, so the progress total follows it.
  if (n == "t") return SetRecordingTime(ParseTime(n, v, true));
  if (n == "fs") {
    opt_.LimitFileSize = toInt64(v);
    return;
  }
  if (n == "ss") {
    opt_.StartTime = ParseTime(n, v, true);
    return;
  }
  if (n == "itsoffset") {
    opt_.InputTsOffset = ParseTime(n, v, true);
    return;
  }
  if (n == "itsscale") return setTsScale(v);
  if (n == "timestamp") {
    // ParseTime gives microseconds since 1970. Dividing by 1e6 and rounding stores whole seconds,
    // so 1500000 microseconds becomes 2.
    opt_.RecordingTimestamp = llround(ParseTime(n, v, false) / 1000000.0);
    opt_.RecordingTimestampSet = true;
    return;
  }
  if (n == "metadata") {
    size_t eq = v.find('=');
    if (eq == std::string::npos) fail("Missing =");
    opt_.Metadata.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    return;
  }
  if (n == "dframes") {
    opt_.MaxFrames[2] = toInt(v);
    return;
  }
  if (n == "benchmark") return doNothing();
  if (n == "dump") {
    opt_.PacketDump = toSwitch(v);
    return;
  }
  if (n == "hex") {
    opt_.HexDump = toSwitch(v);
    return;
  }
  if (n == "re") {
    opt_.RateEmu = toSwitch(v);
    return;
  }
  if (n == "loop_input") {
    opt_.LoopInput = toSwitch(v);
    return;
  }
  if (n == "loop_output") {
    opt_.LoopOutput = toInt(v);
    return;
  }
  if (n == "v") {
    opt_.Verbose = toInt(v);
    return;
  }
  if (n == "loglevel") {
    try {
      LoggerInstance().SetLogLevelByName(v);
    } catch (const std::exception&) {
      fail(format("Invalid loglevel \"%s\"", v.c_str()));
    }
    return;
  }
  if (n == "target") {
    // "pal-dvd" splits into norm "pal" and type "dvd". A value without any of the prefixes keeps
    // the norm "auto" and passes whole as the type.
    std::string norm = "auto", type = v;
    for (const char* prefix : {"pal-", "ntsc-", "film-"}) {
      if (v.rfind(prefix, 0) == 0) {
        norm = std::string(prefix, strlen(prefix) - 1);
        type = v.substr(strlen(prefix));
        break;
      }
    }
    return SetTarget(type, norm, "ntsc");
  }
  // "threads" always fails.
  if (n == "threads") fail("TODO: option - " + n);
  if (n == "vsync") {
    opt_.VideoSyncMethod = toInt(v);
    return;
  }
  if (n == "async") {
    opt_.AudioSyncMethod = toInt(v);
    return;
  }
  if (n == "adrift_threshold") {
    opt_.AudioDriftThreshold = float(toFloat(v));
    return;
  }
  if (n == "vglobal") {
    opt_.VideoGlobalHeader = toInt(v);
    return;
  }
  // "copyts" and "xerror" switch on whatever value is given.
  if (n == "copyts") {
    opt_.CopyTs = true;
    return;
  }
  if (n == "shortest") {
    opt_.Shortest = toSwitch(v);
    return;
  }
  if (n == "dts_delta_threshold") {
    opt_.DtsDeltaThreshold = float(toFloat(v));
    return;
  }
  if (n == "programid") {
    opt_.ProgramId = toInt(v);
    return;
  }
  if (n == "xerror") {
    opt_.ExitOnError = true;
    return;
  }
  if (n == "copyinkf") {
    opt_.CopyInitialNonKeyFrames = toInt(v);
    return;
  }
  // The bit rate is set through GenericOption and then checked for having been given in kbit/s.
  if (is({"b", "vb"})) {
    GenericOption(n, v);
    return bitrateWarning(n);
  }
  if (n == "vframes") {
    opt_.MaxFrames[0] = toInt(v);
    return;
  }
  if (n == "r") return SetFrameRate(v);
  if (n == "s") return SetFrameSize(v);
  if (n == "aspect") return SetFrameAspectRatio(v);
  if (n == "pix_fmt") {
    // "list" prints the known formats instead of setting one. An unknown name fails, and the asked
    // mark is set only after a valid one.
    if (v == "list") return listPixelFormats();
    opt_.FramePixFmt = ff::avutil.av_get_pix_fmt(v.c_str());
    if (opt_.FramePixFmt == AV_PIX_FMT_NONE)
      fail(format("Unknown pixel format requested: %s", v.c_str()));
    opt_.FramePixFmtAsked = true;
    return;
  }
  if (n == "croptop") return SetCrop('t', toInt(v));
  if (n == "cropbottom") return SetCrop('b', toInt(v));
  if (n == "cropleft") return SetCrop('l', toInt(v));
  if (n == "cropright") return SetCrop('r', toInt(v));
  if (n == "padtop") return SetPad('t', toInt(v));
  if (n == "padbottom") return SetPad('b', toInt(v));
  if (n == "padleft") return SetPad('l', toInt(v));
  if (n == "padright") return SetPad('r', toInt(v));
  if (n == "padcolor") return SetPadColor(toInt(v));
  if (n == "intra") {
    opt_.IntraOnly = toSwitch(v);
    return;
  }
  if (n == "vn") {
    opt_.VideoDisable = toSwitch(v);
    return;
  }
  if (n == "vdt") {
    opt_.VideoDiscard = toInt(v);
    return;
  }
  if (n == "qscale") {
    double q = toFloat(v);
    // The allowed range is above 0 and at most 255, so "0" and "300" both fail.
    if (!(q > 0.0) || q > 255.0) fail("qscale must be > 0.0 and <= 255");
    opt_.VideoQscale = float(q);
    return;
  }
  if (n == "rc_override") {
    opt_.RcOverride = v;
    return;
  }
  if (n == "vcodec") return SetCodecName(AVMEDIA_TYPE_VIDEO, v);
  if (n == "me_threshold") {
    opt_.MeThreshold = toInt(v);
    return;
  }
  if (n == "sameq") {
    opt_.SameQuality = toSwitch(v);
    return;
  }
  if (n == "pass") {
    int p = toInt(v);
    // Only passes 1 and 2 exist, and any other number fails.
    if (p != 1 && p != 2) fail("pass number can be only 1 or 2");
    opt_.Pass = p;
    return;
  }
  if (n == "passlogfile") {
    opt_.PassLogFileName = v;
    return;
  }
  if (n == "autorotate") return SetAutoRotate(toSwitch(v));
  if (n == "deinterlace") {
    opt_.Deinterlace = toSwitch(v);
    return;
  }
  if (n == "psnr") {
    opt_.Psnr = toSwitch(v);
    return;
  }
  if (n == "vstats") {
    // The statistics file is named after the current local time and placed in the report
    // directory, for example vstats_142503.log at 14:25:03. "vstats_file" sets the name directly
    // instead.
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    opt_.VStatsFileName =
        format("%svstats_%02d%02d%02d.log", ProgramPaths().ReportDir.c_str(), tmv.tm_hour,
               tmv.tm_min, tmv.tm_sec);
    return;
  }
  if (n == "vstats_file") {
    opt_.VStatsFileName = v;
    return;
  }
  if (n == "vhook") return addVHook(v);
  if (n == "vfilters") {
    opt_.VideoFilters = v;
    return;
  }
  if (n == "intra_matrix") return setMatrix(opt_.IntraMatrix, v);
  if (n == "inter_matrix") return setMatrix(opt_.InterMatrix, v);
  if (n == "top") {
    opt_.TopFieldFirst = toInt(v);
    return;
  }
  if (n == "dc") {
    opt_.IntraDcPrecision = toInt(v);
    return;
  }
  if (n == "vtag") return SetCodecTag(AVMEDIA_TYPE_VIDEO, v);
  if (n == "newvideo") return NewVideoStream();
  if (n == "qphist") {
    opt_.QpHist = toSwitch(v);
    return;
  }
  if (n == "force_fps") {
    opt_.ForceFps = toSwitch(v);
    return;
  }
  // When no context knows "ab" itself, GenericOption's prefix rule sets "b" on the audio context,
  // which is the value bitrateWarning then reads.
  if (n == "ab") {
    GenericOption(n, v);
    return bitrateWarning(n);
  }
  if (n == "aframes") {
    opt_.MaxFrames[1] = toInt(v);
    return;
  }
  if (n == "aq") {
    opt_.AudioQscale = float(toFloat(v));
    return;
  }
  if (n == "ar") return SetAudioSampleRate(toInt(v));
  if (n == "ac") return SetAudioChannels(toInt(v));
  if (n == "an") {
    opt_.AudioDisable = toSwitch(v);
    return;
  }
  if (n == "acodec") return SetCodecName(AVMEDIA_TYPE_AUDIO, v);
  if (n == "atag") return SetCodecTag(AVMEDIA_TYPE_AUDIO, v);
  if (n == "vol") {
    opt_.AudioVolume = toInt(v);
    return;
  }
  if (n == "newaudio") return NewAudioStream();
  if (n == "alang") {
    opt_.AudioLanguage = v;
    return;
  }
  if (n == "atitle") {
    opt_.AudioTitle = v;
    return;
  }
  if (n == "sample_fmt") {
    if (v == "list") return listSampleFormats();
    // The name is looked up with av_get_sample_fmt, and "list" prints the formats instead.
    opt_.AudioSampleFmt = ff::avutil.av_get_sample_fmt(v.c_str());
    return;
  }
  if (n == "sn") {
    opt_.SubtitleDisable = toSwitch(v);
    return;
  }
  if (n == "scodec") return SetCodecName(AVMEDIA_TYPE_SUBTITLE, v);
  if (n == "newsubtitle") return NewSubtitleStream();
  if (n == "slang") {
    opt_.SubtitleLanguage = v;
    return;
  }
  if (n == "stitle") {
    opt_.SubtitleTitle = v;
    return;
  }
  if (n == "sdisposition") {
    opt_.SubtitleDisposition = v;
    return;
  }
  if (n == "stag") return SetCodecTag(AVMEDIA_TYPE_SUBTITLE, v);
  if (n == "vc") {
    opt_.VideoChannel = toInt(v);
    return;
  }
  if (n == "tvstd") {
    opt_.VideoStandard = v;
    return;
  }
  if (n == "isync") {
    opt_.InputSync = toSwitch(v);
    return;
  }
  if (n == "muxdelay") {
    opt_.MuxMaxDelay = float(toFloat(v));
    return;
  }
  if (n == "muxpreload") {
    opt_.MuxPreload = float(toFloat(v));
    return;
  }
  // The bitstream-filter options share one handler and the preset options share another; both read
  // the first letter of the option name.
  if (is({"absf", "vbsf", "sbsf"})) return addBitstreamFilter(n, v);
  if (is({"apre", "vpre", "spre"})) return LoadPreset(n, v);
  // Every other name is tried as a library option, and its result is not checked here.
  GenericOption(n, v);
}

// ---------------------------------------------------------------------------------------------
// GenericOption

namespace {

// Which kinds of private class know the name: bit 0..2 encoders (video, audio, subtitle),
// bit 3..5 decoders, bit 6 muxers, bit 7 demuxers.
unsigned privateOwners(const std::string& name) {
  // Bits 0 to 2 are encoders and bits 3 to 5 are decoders, each for video, audio and subtitle; bit
  // 6 is muxers and bit 7 is demuxers. A name known only to one audio decoder's private class
  // gives 1u << 4.
  unsigned owners = 0;
  void* it = nullptr;
  while (const AVCodec* c = ff::avcodec.av_codec_iterate(&it)) {
    if (!c->priv_class) continue;
    int kind = c->type == AVMEDIA_TYPE_VIDEO      ? 0
               : c->type == AVMEDIA_TYPE_AUDIO    ? 1
               : c->type == AVMEDIA_TYPE_SUBTITLE ? 2
                                                  : -1;
    // Codecs of other media types, such as data, are skipped.
    if (kind < 0) continue;
    unsigned bit = 1u << (kind + (ff::avcodec.av_codec_is_encoder(c) ? 0 : 3));
    // Once one codec of a kind has the name, the rest of that kind are not searched.
    if (owners & bit) continue;
    const AVClass* cls = c->priv_class;
    // AV_OPT_SEARCH_FAKE_OBJ lets av_opt_find search a class without an allocated object.
    if (ff::avutil.av_opt_find(&cls, name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      owners |= bit;
  }
  it = nullptr;
  // For muxers and demuxers one hit settles the bit, so the search stops there.
  while (const AVOutputFormat* f = ff::avformat.av_muxer_iterate(&it)) {
    const AVClass* cls = f->priv_class;
    if (cls && ff::avutil.av_opt_find(&cls, name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)) {
      owners |= 1u << 6;
      break;
    }
  }
  it = nullptr;
  while (const AVInputFormat* f = ff::avformat.av_demuxer_iterate(&it)) {
    const AVClass* cls = f->priv_class;
    if (cls && ff::avutil.av_opt_find(&cls, name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)) {
      owners |= 1u << 7;
      break;
    }
  }
  return owners;
}

void putOption(std::vector<std::pair<std::string, std::string>>& list, const std::string& name,
               const std::string& value) {
  // A name already in the list gets the new value in its old place, and a new name is appended, so
  // repeating an option keeps one entry holding the last value.
  for (auto& p : list)
    if (p.first == name) {
      p.second = value;
      return;
    }
  list.emplace_back(name, value);
}

}  // namespace

// Checks a private option's value against the encoder already chosen for that kind; true when
// the value is accepted or no chosen encoder has the option.
bool TCustomFFmpeg::validatePrivate(const std::string& name, const std::string& value,
                                    TOptionKind kind) {
  const std::string& codecName = kind == okVideo   ? opt_.VideoCodecName
                                 : kind == okAudio ? opt_.AudioCodecName
                                                   : opt_.SubtitleCodecName;
  // This is the codec named for the kind so far. With none, with one that has no private options,
  // or with one that lacks this option, there is nothing to check yet and the value is taken.
  const AVCodec* codec = FindCodecByName(codecName, true);
  if (!codec || !codec->priv_class) return true;
  const AVClass* cls = codec->priv_class;
  if (!ff::avutil.av_opt_find(&cls, name.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)) return true;
  // A throwaway context of that encoder holds its default private settings, and setting the value
  // on it tests the text. The probe is released by its deleter at return.
  CodecContextPtr probe(ff::avcodec.avcodec_alloc_context3(codec));
  if (!probe || !probe->priv_data) return true;
  return ff::avutil.av_opt_set(probe->priv_data, name.c_str(), value.c_str(), 0) >= 0;
}

bool TCustomFFmpeg::GenericOption(const std::string& name0, const std::string& value0) {
  // Blanks around the name and value are ignored, and an empty name or value is not an option.
  std::string name = trim(name0), value = trim(value0);
  if (name.empty() || value.empty()) return false;
  if (!ctx_.Format) return false;  // no contexts: the libraries are not bound
  // These are the flags each kind's context must carry for the name. Data and attachment have 0,
  // which av_opt_find treats as matching any option.
  static const int kMasks[kOptionKinds] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                                           AV_OPT_FLAG_SUBTITLE_PARAM, 0};
  bool found = false;
  int ret = 0;
  const char* n = name.c_str();
  // Rate settings that once belonged to video alone now carry the audio flag as well; audio has
  // its own names for them ("ab", ...), so a video bit rate never becomes the audio's.
  bool videoOnly = name == "b" || name == "maxrate" || name == "minrate" || name == "bufsize";
  // The name is looked up on the video context with each kind's flags, and the value is written
  // into the context of every kind that matches. So "g", a video-only option, also reaches the
  // data and attachment contexts. The first failed write ends the loop.
  for (int kind = 0; kind < kOptionKinds && ret >= 0; ++kind) {
    if (videoOnly && kind == okAudio) continue;
    if (ff::avutil.av_opt_find(ctx_.Codec[okVideo].get(), n, nullptr, kMasks[kind], 0)) {
      found = true;
      ret = ff::avutil.av_opt_set(ctx_.Codec[kind].get(), n, value.c_str(), 0);
    }
  }
  // Next, the format context and then the scaler context each get the value if they know the name,
  // unless an earlier write failed.
  if (ret >= 0 && ff::avutil.av_opt_find(ctx_.Format.get(), n, nullptr, 0, 0)) {
    found = true;
    ret = ff::avutil.av_opt_set(ctx_.Format.get(), n, value.c_str(), 0);
  }
  if (ret >= 0 && ff::avutil.av_opt_find(ctx_.Scaler.get(), n, nullptr, 0, 0)) {
    found = true;
    ret = ff::avutil.av_opt_set(ctx_.Scaler.get(), n, value.c_str(), 0);
  }
  // This applies only when no context knew the full name. A leading a, v or s picks the kind and
  // the rest is the option, so "vb" becomes "b" on the video context.
  if (!found && (name[0] == 'a' || name[0] == 'v' || name[0] == 's') && name.size() > 1) {
    TOptionKind kind = name[0] == 'a' ? okAudio : name[0] == 'v' ? okVideo : okSubtitle;
    const char* rest = n + 1;
    if (ff::avutil.av_opt_find(ctx_.Codec[kind].get(), rest, nullptr, 0, 0)) {
      found = true;
      ret = ff::avutil.av_opt_set(ctx_.Codec[kind].get(), rest, value.c_str(), 0);
    }
  }
  // Only names set on the generic contexts are recorded in SetNames and can raise the log level;
  // private options are kept as text.
  bool generic = found;
  if (!found) {
    // Options that moved into one encoder, decoder or (de)muxer of today's libraries.
    unsigned owners = privateOwners(name);
    static const TOptionKind kKinds[3] = {okVideo, okAudio, okSubtitle};
    for (int k = 0; k < 3 && ret >= 0; ++k) {
      if (owners & (1u << k)) {
        found = true;
        // An encoder value is checked against the encoder already chosen for its kind; decoder and
        // (de)muxer values are only stored.
        if (!validatePrivate(name, value, kKinds[k]))
          ret = AVERROR(EINVAL);
        else
          putOption(ctx_.EncoderPrivate[k], name, value);
      }
      if (owners & (1u << (k + 3))) {
        found = true;
        putOption(ctx_.DecoderPrivate[k], name, value);
      }
    }
    if (owners & (1u << 6)) {
      found = true;
      putOption(ctx_.MuxerPrivate, name, value);
    }
    if (owners & (1u << 7)) {
      found = true;
      putOption(ctx_.DemuxerPrivate, name, value);
    }
  }
  // An unknown name returns false without a message, and an invalid value returns false after
  // logging it. SetOption ignores the result, while LoadPresetText fails on it.
  if (found && ret < 0) {
    LogMessage(this, llError,
               format("Invalid value \"%s\" for option \"%s\"\n", value.c_str(), name.c_str()));
    return false;
  }
  if (!found) return false;
  if (generic) {
    ctx_.SetNames.push_back(name);
    int64_t debug = 0, fdebug = 0;
    ff::avutil.av_opt_get_int(ctx_.Codec[okVideo].get(), "debug", 0, &debug);
    ff::avutil.av_opt_get_int(ctx_.Format.get(), "fdebug", 0, &fdebug);
    // A non-zero "debug" on the video context or "fdebug" on the format context switches the
    // logger to debug level; the level is never lowered here.
    if (debug || fdebug) LoggerInstance().SetLogLevel(llDebug);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Presets

void TCustomFFmpeg::LoadPreset(const std::string& kind, const std::string& name) {
  if (kind.empty() || name.empty()) return;
  std::string tried = name;
  std::string text;
  bool have = false;
  // Lookup order: first a built-in preset named exactly name, then a built-in named
  // "<codec>-<name>" after the codec chosen so far, then a regular file at the path name. For
  // example, "vpre fast" after "vcodec libx264" tries "fast", then "libx264-fast".
  if (const TOptionsPreset* p = FindBuiltinPreset(name)) {
    text = p->Options;
    have = true;
  }
  if (!have) {
    std::string codec;
    if (kind[0] == 'v' && !opt_.VideoCodecName.empty())
      codec = opt_.VideoCodecName;
    else if (kind[0] == 'a' && !opt_.AudioCodecName.empty())
      codec = opt_.AudioCodecName;
    else if (!opt_.SubtitleCodecName.empty())
      codec = opt_.SubtitleCodecName;
    if (!codec.empty()) {
      tried = codec + "-" + name;
      if (const TOptionsPreset* p = FindBuiltinPreset(tried)) {
        text = p->Options;
        have = true;
      }
    }
  }
  // The name is taken as a file path only when no built-in matched, and a directory does not
  // count.
  if (!have && fileExists(name)) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) fail(format("Preset \"%s\" cannot be read", name.c_str()));
    text = ss.str();
    tried = name;
    have = true;
  }
  // The message names the last name tried, which is the codec-prefixed one when a codec was
  // chosen.
  if (!have) fail(format("Preset \"%s\" not found", tried.c_str()));
  LoadPresetText(tried, text);
}

void TCustomFFmpeg::LoadPresetText(const std::string& tried, const std::string& text) {
  // Line ends of any style become '\n': "\r\n" and a lone "\r" each count as one line end.
  std::string t = trim(text);
  std::string lines;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      lines += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      lines += t[i];
    }
  }
  std::istringstream ls(lines);
  std::string raw;
  while (std::getline(ls, raw)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // The line splits at its first '=', so a value may itself contain '='. A line without '=', or
    // with nothing on either side of it, fails with the preset's name.
    std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (key.empty() || value.empty())
      fail(format("%s: Invalid syntax: \"%s\"", tried.c_str(), line.c_str()));
    // Codec keys are matched without regard to case and set directly, so "vcodec=copy" marks a
    // stream copy. Every other key must be one that GenericOption accepts, or the preset fails at
    // that line with the lines before it already applied.
    if (strcasecmp(key.c_str(), "acodec") == 0)
      SetCodecName(AVMEDIA_TYPE_AUDIO, value);
    else if (strcasecmp(key.c_str(), "vcodec") == 0)
      SetCodecName(AVMEDIA_TYPE_VIDEO, value);
    else if (strcasecmp(key.c_str(), "scodec") == 0)
      SetCodecName(AVMEDIA_TYPE_SUBTITLE, value);
    else if (!GenericOption(key, value))
      fail(format("%s: Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                  tried.c_str(), line.c_str(), key.c_str(), value.c_str()));
  }
}

}  // namespace qv
