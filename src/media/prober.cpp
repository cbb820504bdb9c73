/*
 * Describes a media file for display through the loaded media libraries. TCustomAVProbe opens a
 * file itself (and owns it) or attaches a context owned by someone else, then accepts the file
 * only when at least one stream has the parameters a decoder needs, and counts the streams by
 * kind. Its getters read the live context until Snapshot copies the report text, name, size, file
 * details and per-stream video details and closes the file; from then on they answer from that
 * copy. FileInfoText assembles the report from file metadata and one streamInfoLine per stream.
 * The free routines format times, sizes, rates, codec names and open errors for the rest of the
 * engine.
 */
#include "media/prober.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

namespace {

// Decoder contexts made for describing a stream; freed under CodecLock like every codec close.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const {
    if (!c) return;
    // The lock is taken only after the null check, so freeing an empty pointer never waits for it.
    CodecLockGuard lock;
    ff::avcodec.avcodec_free_context(&c);
  }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// A fresh, unopened decoder-side context holding the stream's parameters, as the stream's own
// context looked after the stream-information pass. Null when it cannot be made.
CodecContextPtr streamCodecContext(const AVStream* st) {
  // A context allocated without a codec is generic; if copying the parameters fails, returning
  // null lets the deleter free it. pkt_timebase tells a later decoder which time base the stream's
  // packet times are in.
  CodecContextPtr c(ff::avcodec.avcodec_alloc_context3(nullptr));
  if (!c) return nullptr;
  if (ff::avcodec.avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return nullptr;
  c->pkt_timebase = st->time_base;
  return c;
}

// Sends one line to the library log (it reaches the log bridge like the libraries' own lines);
// falls back to the bridge directly when avutil is not bound.
void libraryLog(const void* sender, int level, const std::string& line) {
  if (ff::avutil.av_log) {
    // The line goes in as an argument to "%s\n", so a percent sign inside it is printed, never
    // read as a format directive.
    ff::avutil.av_log(nullptr, level, "%s\n", line.c_str());
    return;
  }
  LogMessage(sender, LibraryToLevel(level), line);
}

std::string trim(const std::string& s) {
  // Both ends move inward until they meet, so "  h264 " gives "h264" and an all-space text gives
  // an empty string; the unsigned char cast keeps isspace defined for bytes above 127.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// First value under any of the keys, in the order given (whole key, any letter case).
std::string metaValue(const AVDictionary* m, std::initializer_list<const char*> keys) {
  if (!m) return {};
  for (const char* key : keys) {
    const AVDictionaryEntry* e = ff::avutil.av_dict_get(m, key, nullptr, 0);
    // The first key whose entry exists ends the search, so with {"date", "year"} a file carrying
    // both gives the date.
    if (e && e->value) return e->value;
  }
  return {};
}

// Unlike metaValue, tells an absent key apart from one that is present; value is left untouched
// when false is returned.
bool hasMeta(const AVDictionary* m, const char* key, std::string& value) {
  if (!m) return false;
  const AVDictionaryEntry* e = ff::avutil.av_dict_get(m, key, nullptr, 0);
  if (!e || !e->value) return false;
  value = e->value;
  return true;
}

// Leading decimal number of a text such as "2009-05-01" or "3/12"; 0 when there is none.
int32_t leadingNumber(const std::string& s) {
  // Only spaces are skipped, and a sign is not a digit, so "-5" gives 0 while "3/12" gives 3 and
  // "2009-05-01" gives 2009. strtol stops at the first non-digit; a value too big for int32, such
  // as "99999999999", becomes INT32_MAX.
  const char* p = s.c_str();
  while (*p == ' ') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  long v = std::strtol(p, nullptr, 10);
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// "2009-01-02T03:04:05.000000Z" or "2009-01-02 03:04:05" (UTC) to seconds since 1970; 0 when
// the text is no such time.
int64_t parseCreationTime(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // %*1[T ] consumes exactly one 'T' or space without counting it, so "2009-01-02 03:04:05" fills
  // all six fields (n = 6) and "2009-01-02" fills three, giving midnight; the trailing ".000000Z"
  // is never read.
  int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec);
  if (n != 3 && n != 6) return 0;
  // Seconds may reach 60 so that a leap second still passes.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return 0;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // timegm reads the fields as UTC, unlike mktime; a result at or before the epoch becomes 0,
  // which callers treat as no time stamp.
  time_t r = timegm(&t);
  return r > 0 ? static_cast<int64_t>(r) : 0;
}

// Time base with a usable denominator: 0 becomes the numerator, and 1 when that is 0 too.
AVRational safeTimeBase(AVRational tb) {
  // For example {5, 0} becomes {5, 5} and {0, 0} becomes {0, 1}, so later rescaling never divides
  // by zero.
  if (tb.den == 0) tb.den = tb.num != 0 ? tb.num : 1;
  return tb;
}

int64_t toMicroseconds(int64_t t, AVRational tb) {
  if (t == AV_NOPTS_VALUE) return -1;
  // Rescales to one-microsecond ticks: 90000 ticks in a 1/90000 base give 1000000.
  return ff::avutil.av_rescale_q(t, safeTimeBase(tb), AVRational{1, 1000000});
}

// "%d.%.6d" of seconds and microseconds, with the sign in front for times before zero.
std::string secondsText(int64_t us) {
  const char* sign = us < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing; -1500000 becomes
  // "-1.500000".
  uint64_t a = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  return format("%s%" PRIu64 ".%.6" PRIu64, sign, a / 1000000, a % 1000000);
}

std::string localTimeText(int64_t utcSeconds) {
  // tzset fills timezone with the standard offset in seconds west of UTC; subtracting it shifts
  // the instant so that gmtime_r yields local standard clock fields. With timezone = -3600, 12:00
  // UTC prints as 13:00.
  tzset();
  time_t t = static_cast<time_t>(utcSeconds - timezone);  // standard offset, no daylight saving
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool isPrintableTag(uint32_t tag) {
  // Each of the four bytes must lie in printable ASCII, 32 to 126, before the tag is shown as
  // characters.
  for (int i = 0; i < 4; ++i) {
    unsigned c = (tag >> (8 * i)) & 0xFF;
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// Falls back step by step: a registered encoder or decoder as "name(long name)", the fixed text
// for MPEG2TS, the name passed in, the descriptor name for the identifier, the tag as four
// characters with its hex value, and last the bare hex tag.
std::string codecDisplayName(AVCodecID id, uint32_t tag, const char* knownName, bool encoder) {
  const AVCodec* codec =
      encoder ? ff::avcodec.avcodec_find_encoder(id) : ff::avcodec.avcodec_find_decoder(id);
  if (codec) {
    std::string longName = trim(codec->long_name ? codec->long_name : "");
    if (longName.empty()) return codec->name;
    return format("%s(%s)", codec->name, longName.c_str());
  }
  if (id == AV_CODEC_ID_MPEG2TS) return "mpeg2ts";
  // Today's contexts keep no name of their own: the codec attached to it or the name the
  // libraries know for the identifier stand in for it.
  std::string name = trim(knownName ? knownName : "");
  if (name.empty() && id != AV_CODEC_ID_NONE) {
    const AVCodecDescriptor* desc = ff::avcodec.avcodec_descriptor_get(id);
    if (desc && desc->name) name = trim(desc->name);
  }
  if (!name.empty()) return name;
  // Characters print from the lowest byte up: a tag whose bytes from the low end are 'a', 'b',
  // 'c', 'd' gives "abcd / 0x64636261".
  if (isPrintableTag(tag))
    return format("%c%c%c%c / 0x%04X", static_cast<char>(tag & 0xFF),
                  static_cast<char>((tag >> 8) & 0xFF), static_cast<char>((tag >> 16) & 0xFF),
                  static_cast<char>((tag >> 24) & 0xFF), tag);
  return format("0x%04x", tag);
}

}  // namespace

// ---- shared routines ------------------------------------------------------------------------

// What the stream-information pass needs at least for one stream to count as usable.
bool HasCodecParameters(const AVCodecParameters* par) {
  // Audio needs a sample rate, a channel count and a known sample format; video needs a width and
  // a known pixel format; other kinds need only a codec identifier.
  if (par->codec_id == AV_CODEC_ID_NONE) return false;
  switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      return par->sample_rate > 0 && par->ch_layout.nb_channels > 0 && par->format >= 0;
    case AVMEDIA_TYPE_VIDEO:
      return par->width > 0 && par->format >= 0;
    default:
      return true;
  }
}

int DisplayRotation(const AVStream* stream) {
  // Both an unbound side-data function and a missing stream give 0, the same as no rotation.
  if (!stream || !ff::avformat.av_stream_get_side_data) return 0;
  size_t size = 0;
  const uint8_t* data = ff::avformat.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX,
                                                             &size);
  // The display matrix holds nine int32 values; shorter side data is ignored.
  if (!data || size < 9 * sizeof(int32_t)) return 0;
  // The matrix turns anticlockwise; showing turns the other way.
  double turn = -ff::avutil.av_display_rotation_get(reinterpret_cast<const int32_t*>(data));
  if (std::isnan(turn)) return 0;
  // Only turns within one degree of a quarter turn count. A library angle of 90 gives turn -90,
  // quarters -1, and ((-1 % 4) + 4) % 4 = 3, so 270; an angle of 45.5 is more than a degree from
  // any quarter and gives 0.
  long quarters = std::lround(turn / 90.0);
  if (std::fabs(turn - quarters * 90.0) > 1.0) return 0;
  return int(((quarters % 4) + 4) % 4) * 90;
}

std::string OpenErrorText(const std::string& fileName, int code) {
  const char* fmt;
  switch (code) {
    // The format could not be recognised: no demuxer, no protocol for the name, or the old
    // "illegal byte sequence" code that meant the same.
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR(EILSEQ):
      fmt = "%s: Unknown format";
      break;
    // A name that needed an image number; today's image reader no longer returns it, but an
    // argument-domain error still means that.
    case AVERROR(EDOM):
      fmt =
          "%s: Incorrect image filename syntax.\r\n"
          "Use '%%d' to specify the image number:\r\n"
          "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\r\n"
          "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.";
      break;
    // Invalid data: what a header that cannot be parsed (or probed) gives today, and the invalid
    // argument code that meant the same in earlier libraries.
    case AVERROR_INVALIDDATA:
    case AVERROR(EINVAL):
      fmt = "%s: Error while parsing header";
      break;
    case AVERROR(ENOMEM):
      fmt = "%s: memory allocation error occurred";
      break;
    // A read error, or the input ended before the header did.
    case AVERROR(EIO):
    case AVERROR_EOF:
      fmt =
          "%s: I/O error occurred\r\n"
          "Usually that means that input file is truncated and/or corrupted.";
      break;
    case AVERROR(ENOENT):
      fmt = "%s: no such file or directory";
      break;
    // Everything else: a folder (EISDIR), no permission (EACCES), a name too long, ... The
    // system's reason follows, or the user could not tell these apart.
    default:
      // Codes from -4095 to -1 are negated errno values and go to strerror, so AVERROR(EACCES)
      // prints the system's permission text; other codes are library tags and go to ff::errorText.
      return format("%s: Error while opening file: %s", fileName.c_str(),
                    code < 0 && code > -4096 ? std::strerror(-code) : ff::errorText(code).c_str());
  }
  // The format holds "%%" for literal percent signs and exactly one "%s".
  return format(fmt, fileName.c_str());
}

// Hours do not wrap at 24 and milliseconds are truncated: 3723456789 microseconds gives s = 3723
// and "01:02:03.456".
std::string FormatTimestamp(int64_t microseconds) {
  const char* sign = microseconds < 0 ? "-" : "";
  uint64_t t = microseconds < 0 ? 0 - static_cast<uint64_t>(microseconds)
                                : static_cast<uint64_t>(microseconds);
  uint64_t s = t / 1000000;
  return format("%s%.2" PRIu64 ":%.2" PRIu64 ":%.2" PRIu64 ".%.3" PRIu64, sign, s / 3600,
                (s / 60) % 60, s % 60, (t % 1000000) * 1000 / 1000000);
}

std::string FormatFileSize(int64_t bytes) {
  // Comparisons are strict, so exactly 1024 bytes prints "1024 Byte", while 1536 prints "1.50 KB".
  if (bytes > 1073741824) return format("%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  if (bytes > 1048576) return format("%.2f MB", static_cast<double>(bytes) / 1048576.0);
  if (bytes > 1024) return format("%.2f KB", static_cast<double>(bytes) / 1024.0);
  return format("%" PRId64 " Byte", bytes);
}

int64_t DiskFileSize(const std::string& fileName) {
  struct stat st {};
  // -1 covers an empty name, a failed stat and a directory, so callers can tell "no size" from a
  // real size of 0.
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string CodecDisplayName(const AVCodecContext* context, bool encoder) {
  if (!context) return {};
  // A context can name its attached codec, which is used when no registered codec is found;
  // parameters carry no such name.
  return codecDisplayName(context->codec_id, context->codec_tag,
                          context->codec ? context->codec->name : nullptr, encoder);
}

std::string CodecDisplayName(const AVCodecParameters* parameters, bool encoder) {
  if (!parameters) return {};
  return codecDisplayName(parameters->codec_id, parameters->codec_tag, nullptr, encoder);
}

std::string FormatRate(int num, int den, const char* unit) {
  // Either part being 0 gives empty text; otherwise the text begins with ", " so it can be
  // appended to a stream line.
  if (num == 0 || den == 0) return {};
  double r = static_cast<double>(num) / den;
  // The rate is rounded to hundredths: 30000/1001 gives v = 2997 and ", 29.97 tbr"; 25/1 gives v =
  // 2500 and ", 25 tbr"; 90000/1 gives v = 9000000, a multiple of 100000, and ", 90k tbn".
  long long v = std::llround(r * 100);
  if (v % 100 != 0) return format(", %3.2f %s", r, unit);
  if (v % 100000 != 0) return format(", %1.0f %s", r, unit);
  return format(", %1.0fk %s", r / 1000, unit);
}

// ---- the prober ---------------------------------------------------------------------------

struct TCustomAVProbe::TSnapshot {
  // Everything the getters may be asked for after the file is closed: the report text, name, size
  // and file-level details.
  std::string text;
  std::string fileName;
  int64_t fileSize = -1;
  TFileStreamInfo fileInfo;
  std::vector<TVideoStreamInfo> videoInfo;  // by stream index; cleared records for other kinds
};

TCustomAVProbe::TCustomAVProbe() = default;

// The qualified call runs this class's Close even when a derived class overrides it.
TCustomAVProbe::~TCustomAVProbe() { TCustomAVProbe::Close(); }

void TCustomAVProbe::CheckLibraries() {
  static const struct {
    TLibraryKind kind;
    const char* text;
  } kNeeded[] = {{lkAVCodec, "LibAVCodec not loaded."},
                 {lkAVFormat, "LibAVFormat not loaded."},
                 {lkAVUtil, "LibAVUtil not loaded."},
                 {lkSwScale, "LibSwScale not loaded."}};
  // Libraries are checked in the listed order, so the exception names the first missing one.
  for (const auto& n : kNeeded)
    if (!FFLoader().IsLoaded(n.kind)) throw std::runtime_error(n.text);
}

void TCustomAVProbe::resetCounts() {
  // -1 marks "no file"; countStreams replaces the counts with real values, and a first-stream
  // index stays -1 when no stream of that kind exists.
  streamCount_ = programCount_ = -1;
  audioStreamCount_ = videoStreamCount_ = subtitleStreamCount_ = -1;
  firstAudioStream_ = firstVideoStream_ = firstSubtitleStream_ = -1;
}

void TCustomAVProbe::Close() {
  snapshot_.reset();
  inputFormatName_.clear();
  // An attached context is only forgotten, never closed, because the prober does not own it.
  if (context_ && ownsContext_) CloseInputFile(&context_);
  context_ = nullptr;
  ownsContext_ = false;
  resetCounts();
}

AVFormatContext* TCustomAVProbe::ReleaseContext() {
  // Hands an owned context to the caller, who must close it; for no context or an attached one it
  // returns null and changes nothing.
  if (!context_ || !ownsContext_) return nullptr;
  AVFormatContext* context = context_;
  context_ = nullptr;
  ownsContext_ = false;
  inputFormatName_.clear();
  resetCounts();
  return context;
}

bool TCustomAVProbe::Open(const std::string& fileName, const std::string& inputFormatName) {
  CheckLibraries();
  // Closing first means any failure below leaves the prober closed rather than holding the
  // previous file.
  Close();

  const AVInputFormat* fmt = nullptr;
  // An empty name passes a null format; a name the libraries do not know fails before anything is
  // opened.
  if (!inputFormatName.empty()) {
    fmt = ff::avformat.av_find_input_format(inputFormatName.c_str());
    if (!fmt) {
      lastError_ = format("Unknown input format: %s", inputFormatName.c_str());
      return false;
    }
  }

  AVFormatContext* ic = nullptr;
  int r = OpenInputFile(&ic, EncodeFileName(fileName), fmt, nullptr);
  // On failure the context is not stored, and lastError_ holds the text from OpenErrorText.
  if (r < 0) {
    lastError_ = OpenErrorText(fileName, r);
    return false;
  }
  context_ = ic;
  ownsContext_ = true;

  // Without CodecLock: the pass reads this prober's own context, and the libraries serialize
  // the decoder initializations among it that are not thread-safe themselves, so probers on
  // several threads (adding many files on every core) run side by side.
  r = ff::avformat.avformat_find_stream_info(ic, nullptr);
  // The pass succeeds as long as it can read; a file is only usable when at least one of its
  // streams came out with the parameters a decoder needs.
  bool usable = false;
  // A failed pass leaves usable false; otherwise the loop stops at the first stream with decoder
  // parameters.
  if (r >= 0)
    for (unsigned i = 0; i < ic->nb_streams && !usable; ++i)
      usable = HasCodecParameters(ic->streams[i]->codecpar);
  if (!usable) {
    lastError_ = format("%s: could not find codec parameters", fileName.c_str());
    // ownsContext_ is already true here, so Close frees the file that was just opened.
    Close();
    return false;
  }

  countStreams();
  inputFormatName_ = inputFormatName;
  return true;
}

void TCustomAVProbe::AttachContext(AVFormatContext* context) {
  CheckLibraries();
  Close();
  // A null context leaves the prober closed; a non-null one is read by the getters until Close or
  // the next Open, so it must stay alive until then.
  if (!context) return;
  context_ = context;
  ownsContext_ = false;
  countStreams();
}

void TCustomAVProbe::Snapshot() {
  if (!context_) return;
  auto snap = std::make_unique<TSnapshot>();
  // snapshot_ is still empty and context_ still set, so each getter reads the live file; snapshot_
  // is set only after the context has been closed.
  snap->text = FileInfoText();
  snap->fileName = MediaFileName();
  snap->fileSize = FileSize();
  GetFileStreamInfo(snap->fileInfo);
  // One record per stream index; records for streams that are not video are left as cleared, which
  // GetVideoStreamInfo later recognises.
  snap->videoInfo.resize(size_t(std::max(streamCount_, 0)));
  for (int i = 0; i < streamCount_; ++i)
    if (context_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      GetVideoStreamInfo(i, snap->videoInfo[size_t(i)]);
  if (ownsContext_) CloseInputFile(&context_);
  context_ = nullptr;
  ownsContext_ = false;
  snapshot_ = std::move(snap);
}

void TCustomAVProbe::countStreams() {
  resetCounts();
  // Counts start at 0 here, unlike the -1 of resetCounts; the first index of each kind is the
  // lowest stream index of that kind.
  streamCount_ = static_cast<int>(context_->nb_streams);
  programCount_ = static_cast<int>(context_->nb_programs);
  audioStreamCount_ = videoStreamCount_ = subtitleStreamCount_ = 0;
  for (int i = 0; i < streamCount_; ++i) {
    switch (context_->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++videoStreamCount_;
        if (firstVideoStream_ < 0) firstVideoStream_ = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++audioStreamCount_;
        if (firstAudioStream_ < 0) firstAudioStream_ = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ++subtitleStreamCount_;
        if (firstSubtitleStream_ < 0) firstSubtitleStream_ = i;
        break;
      default:
        break;
    }
  }
}

bool TCustomAVProbe::requireFile() {
  // Either a live context or a snapshot satisfies every getter; with neither, the warning is
  // logged and lastError_ set.
  if (context_ || snapshot_) return true;
  libraryLog(this, AV_LOG_WARNING, "file not loaded.");
  lastError_ = "file not loaded.";
  return false;
}

std::string TCustomAVProbe::MediaFileName() {
  if (!requireFile()) return {};
  if (snapshot_) return snapshot_->fileName;
  // The url is decoded back into the name form callers passed to Open.
  return DecodeFileName(context_->url ? context_->url : "");
}

int64_t TCustomAVProbe::FileSize() {
  if (!requireFile()) return -1;
  if (snapshot_) return snapshot_->fileSize;
  // avio_size can give 0 or less when the size is unknown; then the size on disk is tried, and 0
  // is returned when neither is known.
  int64_t size = context_->pb ? ff::avformat.avio_size(context_->pb) : 0;
  if (size <= 0) {
    int64_t onDisk = DiskFileSize(DecodeFileName(context_->url ? context_->url : ""));
    if (onDisk >= 0) return onDisk;
  }
  return size > 0 ? size : 0;
}

void TCustomAVProbe::GetFileStreamInfo(TFileStreamInfo& info) {
  info.Clear();
  if (!requireFile()) return;
  if (snapshot_) {
    info = snapshot_->fileInfo;
    return;
  }
  const AVFormatContext* ic = context_;
  // Unknown start and duration become -1; the bit rate is clamped into int32, with negative values
  // becoming 0.
  info.StartTime = ic->start_time == AV_NOPTS_VALUE ? -1 : ic->start_time;
  info.Duration = ic->duration == AV_NOPTS_VALUE ? -1 : ic->duration;
  info.BitRate = ic->bit_rate > INT32_MAX ? INT32_MAX
                 : ic->bit_rate < 0       ? 0
                                          : static_cast<int32_t>(ic->bit_rate);
  const AVDictionary* m = ic->metadata;
  // Today's libraries name some of these keys differently; the earlier names are still looked
  // up after them for files that carry them as they are.
  info.TimeStamp = parseCreationTime(metaValue(m, {"creation_time"}));
  info.Year = leadingNumber(metaValue(m, {"date", "year"}));
  info.Track = leadingNumber(metaValue(m, {"track"}));
  info.Title = metaValue(m, {"title"});
  info.Author = metaValue(m, {"artist", "author"});
  info.Copyright = metaValue(m, {"copyright"});
  info.Comment = metaValue(m, {"comment"});
  info.Album = metaValue(m, {"album"});
  info.Genre = metaValue(m, {"genre"});
}

void TCustomAVProbe::GetVideoStreamInfo(int index, TVideoStreamInfo& info) {
  info.Clear();
  if (!requireFile()) return;
  // Index -1 asks for the first video stream; a file without one logs an error and leaves info
  // cleared.
  if (index == -1) {
    index = firstVideoStream_;
    if (index == -1) {
      libraryLog(this, AV_LOG_ERROR, "no video stream.");
      lastError_ = "no video stream.";
      return;
    }
  }
  if (index < 0 || index >= streamCount_) {
    std::string text = format("stream index #%d is invalid.", index);
    libraryLog(this, AV_LOG_ERROR, text);
    lastError_ = text;
    return;
  }
  if (snapshot_) {
    info = snapshot_->videoInfo[size_t(index)];
    // A cleared record, width -1 with no codec name, marks a stream that was not video when the
    // snapshot was taken.
    if (info.Width == -1 && info.CodecName.empty()) {
      std::string text = format("stream #%d is not video stream.", index);
      libraryLog(this, AV_LOG_ERROR, text);
      lastError_ = text;
    }
    return;
  }
  const AVStream* st = context_->streams[index];
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_VIDEO) {
    std::string text = format("stream #%d is not video stream.", index);
    libraryLog(this, AV_LOG_ERROR, text);
    lastError_ = text;
    return;
  }
  info.Language = metaValue(st->metadata, {"language"});
  info.CodecName = CodecDisplayName(par);
  info.StartTime = st->start_time;
  info.Duration = st->duration;
  // StartTime and Duration stay in the stream's time base; the Us fields are microseconds, with -1
  // for an unknown time.
  info.StartTimeUs = toMicroseconds(st->start_time, st->time_base);
  info.DurationUs = toMicroseconds(st->duration, st->time_base);
  info.BitRate = par->bit_rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(par->bit_rate);
  info.CodedHeight = par->height;
  info.CodedWidth = par->width;
  info.Rotation = DisplayRotation(st);
  // For a quarter turn the shown width and height swap, while the Coded fields keep the stored
  // size.
  bool quarter = info.Rotation == 90 || info.Rotation == 270;
  info.Height = quarter ? par->width : par->height;
  info.Width = quarter ? par->height : par->width;
  // Pixels of unknown shape count as square.
  AVRational sar = par->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  if (par->height > 0 && par->width > 0) {
    // 720 by 480 with pixels 8:9 gives 720 * 8/9 / 480 = 1.333; turned a quarter, the shown ratio
    // becomes 0.75.
    double dar = av_q2d(sar) * par->width / static_cast<double>(par->height);
    info.DisplayAspectRatio = static_cast<float>(quarter ? 1.0 / dar : dar);
  }
  info.PixelFormat = par->format;
  info.FrameRateNum = st->r_frame_rate.num;
  info.FrameRateDen = st->r_frame_rate.den;
}

std::string TCustomAVProbe::streamInfoLine(int index) {
  // Reads the live context only; FileInfoText calls it after checking there is no snapshot, with a
  // valid index.
  const AVFormatContext* ic = context_;
  const AVStream* st = ic->streams[index];
  std::string line = format("Stream #%d", index);
  if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS)) line += format("[0x%x]", st->id);
  std::string language;
  if (hasMeta(st->metadata, "language", language)) line += format("(%s)", language.c_str());

  AVRational tb = safeTimeBase(st->time_base);
  // Reduces the time base for display: {2, 180000} prints as "1/90000".
  int64_t g = ff::avutil.av_gcd(tb.num, tb.den);
  if (g == 0) g = 1;
  line += format(", %d/%d", static_cast<int>(tb.num / g), static_cast<int>(tb.den / g));

  CodecContextPtr codec = streamCodecContext(st);
  // The zeroed buffer keeps the description empty when no context could be made.
  char buf[256] = {0};
  if (codec) ff::avcodec.avcodec_string(buf, sizeof buf, codec.get(), 0);
  line += ": ";
  line += buf;

  const AVRational codecSar =
      codec ? codec->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
  const int width = codec ? codec->width : st->codecpar->width;
  const int height = codec ? codec->height : st->codecpar->height;
  // PAR and DAR appear only when the stream's ratio is set and differs from the codec's; 720 by
  // 576 with PAR 16:15 reduces 11520:8640 to DAR 4:3.
  if (st->sample_aspect_ratio.num != 0 && av_cmp_q(st->sample_aspect_ratio, codecSar) != 0) {
    int darNum = 0, darDen = 0;
    ff::avutil.av_reduce(&darNum, &darDen,
                         static_cast<int64_t>(width) * st->sample_aspect_ratio.num,
                         static_cast<int64_t>(height) * st->sample_aspect_ratio.den, 1024 * 1024);
    line += format(", PAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
                   st->sample_aspect_ratio.den, darNum, darDen);
  }

  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    int rotation = DisplayRotation(st);
    if (rotation) {
      bool quarter = rotation == 90 || rotation == 270;
      line += format(", rotated %d (shown %dx%d)", rotation, quarter ? height : width,
                     quarter ? width : height);
    }
    line += FormatRate(st->r_frame_rate.num, st->r_frame_rate.den, "tbr");
    // Numerator and denominator are swapped to print ticks per second: a 1/90000 base gives ", 90k
    // tbn".
    line += FormatRate(tb.den, tb.num, "tbn");
    // The codec time base is a decoder-side fact: the decoder sets it from the frame rate and
    // its ticks per frame when it opens.
    if (codec) {
      // The average frame rate is preferred, and the real base rate is used when the average is
      // unknown.
      AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0
                            ? st->avg_frame_rate
                            : st->r_frame_rate;
      const AVCodec* decoder = ff::avcodec.avcodec_find_decoder(codec->codec_id);
      if (decoder && rate.num > 0 && rate.den > 0) {
        codec->framerate = rate;
        // One thread keeps the open light; the open runs under CodecLock, and the deleter frees
        // the opened context under the same lock.
        codec->thread_count = 1;
        int r;
        {
          CodecLockGuard lock;
          r = ff::avcodec.avcodec_open2(codec.get(), decoder, nullptr);
        }
        // The time base is read only after a successful open, because the decoder sets it then.
        if (r >= 0) line += FormatRate(codec->time_base.den, codec->time_base.num, "tbc");
      }
    }
  }

  // Start time prints as signed seconds with six decimals; duration prints as hh:mm:ss.mmm.
  if (st->start_time != AV_NOPTS_VALUE)
    line += ", StartTime: " + secondsText(toMicroseconds(st->start_time, st->time_base));
  if (st->duration != AV_NOPTS_VALUE)
    line += ", Duration: " + FormatTimestamp(toMicroseconds(st->duration, st->time_base));
  else
    line += ", Duration: N/A";
  return line;
}

std::string TCustomAVProbe::FileInfoText() {
  if (!requireFile()) return {};
  // After Snapshot the stored report is returned as it was built from the live file.
  if (snapshot_) return snapshot_->text;
  const AVFormatContext* ic = context_;
  std::vector<std::string> lines;
  lines.push_back("File Name: " + MediaFileName());
  const AVInputFormat* iformat = ic->iformat;
  lines.push_back(format("Format Name: %s", iformat && iformat->name ? iformat->name : ""));
  lines.push_back(
      format("Format Long Name: %s", iformat && iformat->long_name ? iformat->long_name : ""));
  lines.push_back("File Size: " + FormatFileSize(FileSize()));

  TFileStreamInfo info;
  GetFileStreamInfo(info);
  if (info.StartTime != -1) lines.push_back("StartTime: " + secondsText(info.StartTime));
  lines.push_back(info.Duration != -1 ? "Duration: " + FormatTimestamp(info.Duration)
                                      : "Duration: N/A");
  // Integer division truncates, so 1500 bits per second prints "1 Kbps"; a rate below 1 prints
  // N/A.
  lines.push_back(info.BitRate >= 1 ? format("Bit Rate: %d Kbps", info.BitRate / 1000)
                                    : "Bit Rate: N/A");
  if (info.TimeStamp > 0) lines.push_back("Time Stamp: " + localTimeText(info.TimeStamp));
  // The references bind to info's strings, which live until the end of this function.
  const struct {
    const char* label;
    const std::string& value;
  } texts[] = {{"Title", info.Title},     {"Author", info.Author}, {"Copyright", info.Copyright},
               {"Comment", info.Comment}, {"Album", info.Album},   {"Genre", info.Genre}};
  for (const auto& t : texts)
    if (!t.value.empty()) lines.push_back(format("%s: %s", t.label, t.value.c_str()));
  if (info.Year > 0) lines.push_back(format("Year: %d", info.Year));
  if (info.Track > 0) lines.push_back(format("Track: #%d", info.Track));

  // Without programs every stream is listed in index order; with programs each program's streams
  // follow its header, so a stream in two programs appears twice and one in none is not listed.
  if (ic->nb_programs == 0) {
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      lines.push_back(streamInfoLine(static_cast<int>(i)));
  } else {
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      const AVProgram* program = ic->programs[p];
      std::string provider = metaValue(program->metadata, {"service_provider", "provider_name"});
      std::string name = metaValue(program->metadata, {"service_name", "name"});
      lines.push_back(format("Program %d %s@%s", program->id,
                             provider.empty() ? "N/A" : provider.c_str(),
                             name.empty() ? "N/A" : name.c_str()));
      for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
        unsigned idx = program->stream_index[k];
        // Stream indexes outside the file's streams are skipped.
        if (idx < ic->nb_streams) lines.push_back(streamInfoLine(static_cast<int>(idx)));
      }
    }
  }

  std::string text;
  // Every line, the last one included, ends with CR LF.
  for (const std::string& l : lines) {
    text += l;
    text += "\r\n";
  }
  return text;
}

}  // namespace qv
