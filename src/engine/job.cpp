/*
 * Implements the set-up side of a conversion job: the deleters and destructors that free the media
 * libraries' objects, and the Reset, Cleanup and ResetOptions life cycle. It also turns option
 * text and the input and output option records into calls of the job's option setters.
 * ApplyOptionsText splits name=value text into lines and applies them in passes chosen by where
 * the first "new..." stream line falls. ApplyOutputOptions runs the record's fields between a
 * general pass and a preset pass of its extra options. Record dates become a recording timestamp
 * and metadata, and hook range text becomes sorted microsecond pairs.
 */
#include "engine/job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/burnin.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

// Codec contexts are freed inside the codec lock, as CloseCodecs also does; avcodec_free_context
// clears only this local copy of the pointer.
void CodecContextDeleter::operator()(AVCodecContext* c) const {
  if (!c) return;
  CodecLockGuard lock;
  ff::avcodec.avcodec_free_context(&c);
}
void FormatContextDeleter::operator()(AVFormatContext* c) const {
  if (c) ff::avformat.avformat_free_context(c);
}
// Opened input contexts are closed through CloseInputFile, unlike the merely allocated contexts of
// FormatContextDeleter.
void InputContextDeleter::operator()(AVFormatContext* c) const {
  if (c) CloseInputFile(&c);
}
void SwsContextDeleter::operator()(SwsContext* c) const {
  if (c) ff::swscale.sws_freeContext(c);
}
void DictionaryDeleter::operator()(AVDictionary* d) const {
  if (d) ff::avutil.av_dict_free(&d);
}
void FileDeleter::operator()(FILE* f) const {
  if (f) fclose(f);
}

TOutputContext::~TOutputContext() {
  Streams.clear();  // encoder settings first: they may point into the context's streams
  // The output I/O is closed only when it was opened, and only while the context still exists.
  if (IOOpen && Ctx) CloseOutputIO(Ctx.get());
}

TOutputStream::~TOutputStream() {
  // av_bsf_free takes each entry by reference and nulls it, so the vector holds no dangling
  // filters afterwards.
  for (AVBSFContext*& b : BitstreamFilters) ff::avcodec.av_bsf_free(&b);
}

void ResetStreamInfo(TStreamInfo& info) { info = TStreamInfo{}; }
void ResetInputOptions(TInputOptions& options) { options = TInputOptions{}; }
void ResetOutputOptions(TOutputOptions& options) { options = TOutputOptions{}; }

TCustomFFmpeg::TCustomFFmpeg() = default;

TCustomFFmpeg::~TCustomFFmpeg() { Cleanup(); }

void TCustomFFmpeg::log(TLogLevel level, const std::string& text) const {
  LogMessage(this, level, text);
}

void TCustomFFmpeg::fail(const std::string& text) const { throw FFmpegException(text); }

void TCustomFFmpeg::Reset() {
  // Every later step calls into the libraries, so without them Reset leaves the job untouched.
  if (!FFLoader().AreLoaded(EngineLibraries)) return;
  Cleanup();
  ResetOptions();
  join_ = false;
  Control.StopRequested = false;
  totalOutputDuration_ = -1;
  errorText_.clear();
  // All three kinds of context are allocated before any is checked, so a throw leaves the
  // successful ones held in ctx_.
  for (auto& c : ctx_.Codec) c.reset(ff::avcodec.avcodec_alloc_context3(nullptr));
  ctx_.Format.reset(ff::avformat.avformat_alloc_context());
  ctx_.Scaler.reset(ff::swscale.sws_alloc_context());
  for (auto& c : ctx_.Codec)
    if (!c) fail("avcodec_alloc_context3 failed");
  if (!ctx_.Format) fail("avformat_alloc_context failed");
  if (!ctx_.Scaler) fail("sws_alloc_context failed");
}

void TCustomFFmpeg::Cleanup() {
  // The codecs are closed before the stream tables that own them are cleared; the option state
  // (opt_) is left as it is.
  if (!FFLoader().AreLoaded(EngineLibraries)) return;
  CloseCodecs();
  ost_.clear();
  ist_.clear();
  mappingLines_.clear();
  ReleaseFrameHooks(frameHooks_);
  outputs_.clear();
  inputs_.clear();
  join_ = false;
}

void TCustomFFmpeg::ResetOptions() {
  opt_ = TOptionState{};
  ctx_.SetNames.clear();
  for (auto& l : ctx_.EncoderPrivate) l.clear();
  for (auto& l : ctx_.DecoderPrivate) l.clear();
  ctx_.MuxerPrivate.clear();
  ctx_.DemuxerPrivate.clear();
}

void TCustomFFmpeg::CloseCodecs() {
  CodecLockGuard lock;
  for (auto& o : ost_) o->Encoder.reset();
  for (auto& i : ist_) i->Decoder.reset();
}

namespace {
// Every byte up to and including space counts as blank, control characters too; the unsigned cast
// keeps bytes of 0x80 and above from comparing as negative. Example: "\t a=1 \r\n" gives "a=1".
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
}  // namespace

void TCustomFFmpeg::ApplyOptionsText(const std::string& text, TOptionPass pass) {
  std::string t = trim(text);
  std::string lines;
  lines.reserve(t.size());
  // CR and CRLF both become one LF, so "a=1\r\nb=2\rc" becomes "a=1\nb=2\nc".
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      lines += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      lines += t[i];
    }
  }
  struct Line {
    std::string Name, Value;
  };
  std::vector<Line> list;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(pos, end - pos);
    pos = end + 1;
    // The split is at the first '=', so values may hold further '='; a line without '=' gets an
    // empty value.
    size_t eq = line.find('=');
    list.push_back({eq == std::string::npos ? line : line.substr(0, eq),
                    eq == std::string::npos ? std::string() : line.substr(eq + 1)});
  }
  auto isNew = [](const std::string& n) {
    return n == "newvideo" || n == "newaudio" || n == "newsubtitle";
  };
  // Further streams: from the first "new..." line on, every line in order, the options in front
  // of a "new..." line belonging to the stream it adds. The options of that stream's kind right
  // in front of the first one are its own too; the lines before them are the output's.
  size_t section = list.size();
  for (size_t i = 0; i < list.size(); ++i)
    if (isNew(list[i].Name)) {
      section = i;
      break;
    }
  if (section < list.size()) {
    // Walking back claims the lines of the same kind. Example: "f=mp4", "ab=128k", "acodec=aac",
    // "newaudio": the kind is 'a', so section moves from 3 to 1, and "f" (kind 0) stays with the
    // output.
    const char kind = list[section].Name[3];  // 'v', 'a' or 's'
    while (section > 0 && StreamOptionKind(list[section - 1].Name) == kind) --section;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const Line& l = list[i];
    const bool presetName = l.Name == "apre" || l.Name == "vpre" || l.Name == "spre";
    const bool inSection = i >= section;
    // Each line before the section is applied in exactly one of opPreset (apre, vpre, spre) and
    // opGeneral; opStream applies every section line, preset names included.
    const bool apply = pass == opStream   ? inSection
                       : pass == opPreset ? presetName && !inSection
                                          : !inSection && !presetName;
    if (apply) SetOption(l.Name, l.Value);
  }
}

// Matching is exact and case-sensitive; no name is in two lists, so the order of the checks does
// not change the result.
char StreamOptionKind(const std::string& name) {
  static const char* const kAudio[] = {"acodec", "alang", "atitle", "ac", "ar", "ab", "aq",
                                       "atag", "apre", "absf", "sample_fmt", "vol"};
  static const char* const kVideo[] = {"vcodec", "vtag", "vpre", "vbsf", "s", "r", "aspect",
                                       "pix_fmt", "b", "vb", "qscale", "burnsub"};
  static const char* const kSubtitle[] = {"scodec", "slang", "stitle", "sdisposition",
                                          "stag",   "spre",  "sbsf"};
  for (const char* n : kAudio)
    if (name == n) return 'a';
  for (const char* n : kVideo)
    if (name == n) return 'v';
  for (const char* n : kSubtitle)
    if (name == n) return 's';
  return 0;
}

void TCustomFFmpeg::ApplyInputOptions(const TInputOptions& o) {
  ApplyOptionsText(o.ExtOptions, opGeneral);
  SetInputFormat(o.FileFormat);
  // When both fields are positive, the microsecond value wins because it is set last. Example:
  // 1500 ms gives 1500000, then StartTimeUs=2000000 replaces it.
  if (o.StartTimeMs > 0) SetStartTime(int64_t(o.StartTimeMs) * 1000);
  if (o.StartTimeUs > 0) SetStartTime(o.StartTimeUs);
  if (o.ProgramID >= 0) SetProgramId(o.ProgramID);
}

void TCustomFFmpeg::ApplyOutputOptions(const TOutputOptions& o) {
  static const char* const kTypes[] = {"", "vcd", "svcd", "dvd"};
  // Only types 1 to 3 select a target. The norm is 1 for pal, 2 for ntsc, anything else for auto,
  // and the fallback is pal only when TargetNormDefault is 1.
  if (o.TargetType >= 1 && o.TargetType <= 3) {
    const char* norm = o.TargetNorm == 1 ? "pal" : o.TargetNorm == 2 ? "ntsc" : "auto";
    SetTarget(kTypes[o.TargetType], norm, o.TargetNormDefault == 1 ? "pal" : "ntsc");
  }
  // The general lines go first, so the record fields below override them; the preset lines follow
  // only at the end.
  ApplyOptionsText(o.ExtOptions, opGeneral);
  auto num = [](int64_t v) { return std::to_string(v); };
  if (!o.FileFormat.empty()) SetOutputFormat(o.FileFormat);
  if (o.PacketSize > 0) GenericOption("packetsize", num(o.PacketSize));
  if (o.MuxRate > 0) GenericOption("muxrate", num(o.MuxRate));
  if (o.MuxDelay > 0) opt_.MuxMaxDelay = o.MuxDelay;
  if (o.MuxPreload > 0) opt_.MuxPreload = o.MuxPreload;
  if (!o.AudioCodec.empty()) SetCodecName(AVMEDIA_TYPE_AUDIO, o.AudioCodec);
  LoadPreset("apre", o.AudioPreset);
  if (o.DisableAudio) opt_.AudioDisable = true;
  if (o.AudioVolume >= 0) opt_.AudioVolume = o.AudioVolume;
  SetAudioChannels(o.AudioChannels);
  SetAudioSampleRate(o.AudioSampleRate);
  if (o.AudioBitrate > 0) GenericOption("ab", num(o.AudioBitrate));
  if (o.AudioBitrateTolerance > 0) GenericOption("abt", num(o.AudioBitrateTolerance));
  if (!o.AudioLanguage.empty()) opt_.AudioLanguage = o.AudioLanguage;
  opt_.AudioSyncMethod = o.AudioSyncMethod;
  if (!o.AudioTag.empty()) SetCodecTag(AVMEDIA_TYPE_AUDIO, o.AudioTag);
  if (!o.VideoCodec.empty()) SetCodecName(AVMEDIA_TYPE_VIDEO, o.VideoCodec);
  LoadPreset("vpre", o.VideoPreset);
  if (o.DisableVideo) opt_.VideoDisable = true;
  if (!o.FrameRate.empty()) SetFrameRate(o.FrameRate);
  if (!o.FrameSize.empty()) SetFrameSize(o.FrameSize);
  if (!o.FrameAspectRatio.empty()) SetFrameAspectRatio(o.FrameAspectRatio);
  SetCrop('t', o.CropTop);
  SetCrop('b', o.CropBottom);
  SetCrop('l', o.CropLeft);
  SetCrop('r', o.CropRight);
  SetPad('t', o.PadTop);
  SetPad('b', o.PadBottom);
  SetPad('l', o.PadLeft);
  SetPad('r', o.PadRight);
  SetPadColor(o.PadColor);
  // The group-of-pictures size is the "g" option of today's codec contexts.
  if (o.GroupPictureSize > 0) GenericOption("g", num(o.GroupPictureSize));
  if (o.VideoBitrate > 0) GenericOption("vb", num(o.VideoBitrate));
  if (o.VideoMaxRate > 0) GenericOption("maxrate", num(o.VideoMaxRate));
  if (o.VideoMinRate > 0) GenericOption("minrate", num(o.VideoMinRate));
  if (o.VideoBitrateTolerance > 0) GenericOption("bt", num(o.VideoBitrateTolerance));
  if (o.VideoBufSize > 0) GenericOption("bufsize", num(o.VideoBufSize));
  opt_.VideoSyncMethod = o.VideoSyncMethod;
  if (!o.VideoTag.empty()) SetCodecTag(AVMEDIA_TYPE_VIDEO, o.VideoTag);
  if (!o.VideoFilters.empty()) opt_.VideoFilters = o.VideoFilters;
  if (!o.SubtitleCodec.empty()) SetCodecName(AVMEDIA_TYPE_SUBTITLE, o.SubtitleCodec);
  LoadPreset("spre", o.SubtitlePreset);
  if (o.DisableSubtitle) opt_.SubtitleDisable = true;
  if (!o.SubtitleLanguage.empty()) opt_.SubtitleLanguage = o.SubtitleLanguage;
  if (o.CopyTimestamps) opt_.CopyTs = true;
  // As with the input, a positive microsecond value overrides the millisecond one, for both start
  // and duration.
  if (o.StartTimeMs > 0) SetStartTime(int64_t(o.StartTimeMs) * 1000);
  if (o.StartTimeUs > 0) SetStartTime(o.StartTimeUs);
  if (o.DurationMs > 0) SetRecordingTime(int64_t(o.DurationMs) * 1000);
  if (o.DurationUs > 0) SetRecordingTime(o.DurationUs);
  applyStreamInfo(o.Info);
  // Only the preset lines are applied here; the stream section is left to an opStream pass.
  ApplyOptionsText(o.ExtOptions, opPreset);
}

void TCustomFFmpeg::applyStreamInfo(const TStreamInfo& info) {
  // Zero means now, a positive value is a day count, and a negative value leaves the timestamp
  // unset.
  if (info.Date == 0) {
    opt_.RecordingTimestamp = time(nullptr);
    opt_.RecordingTimestampSet = true;
  } else if (info.Date > 0) {
    // Local days since 1899-12-30 -> seconds since 1970 UTC, with the zone of that moment.
    double localSeconds = (info.Date - 25569.0) * 86400.0;
    time_t guess = static_cast<time_t>(localSeconds);
    struct tm tmv;
    localtime_r(&guess, &tmv);
    opt_.RecordingTimestamp = llround(localSeconds - static_cast<double>(tmv.tm_gmtoff));
    opt_.RecordingTimestampSet = true;
  }
  auto add = [this](const char* key, const std::string& v) {
    // Empty values are skipped; entries are appended in call order without removing duplicate
    // keys.
    if (!v.empty()) opt_.Metadata.emplace_back(key, v);
  };
  if (info.Year > 0) add("year", std::to_string(info.Year));
  if (info.Track > 0) add("track", std::to_string(info.Track));
  add("title", info.Title);
  add("author", info.Author);
  add("copyright", info.Rights);
  add("comment", info.Comment);
  add("album", info.Album);
  add("genre", info.Genre);
}

std::vector<std::pair<int64_t, int64_t>> ParseHookRanges(const std::string& text) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::string t = trim(text);
  size_t pos = 0;
  // An empty, non-numeric or out-of-range side reads as -1.
  auto readSide = [](const std::string& s) -> int64_t {
    std::string v = trim(s);
    if (v.empty()) return -1;
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(v.c_str(), &end, 10);
    if (*end || errno == ERANGE) return -1;
    return n;
  };
  // An empty text gives no ranges. A trailing comma leaves an empty last piece, which is dropped
  // because its end is -1.
  while (pos <= t.size() && !t.empty()) {
    size_t comma = t.find(',', pos);
    std::string piece =
        trim(t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    size_t dash = piece.find('-');
    std::string a = dash == std::string::npos ? piece : piece.substr(0, dash);
    // Without a dash the end side is empty and reads -1, so a lone "500" is dropped. "-500" starts
    // with the dash, giving start -1 and end 500.
    std::string b = dash == std::string::npos ? std::string() : piece.substr(dash + 1);
    int64_t start = readSide(a), end = readSide(b);
    // Saturate instead of overflowing on absurd values.
    auto us = [](int64_t ms) {
      if (ms > INT64_MAX / 1000) return INT64_MAX;
      if (ms < INT64_MIN / 1000) return INT64_MIN;
      return ms * 1000;
    };
    start = us(start);
    end = us(end);
    // A range is kept only when its end is not negative and not before its start; a start of -1000
    // from "-500" is accepted.
    if (end >= start && end >= 0) ranges.emplace_back(start, end);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Example: "2000-3000,500-1000" gives (500000,1000000) then (2000000,3000000); stable_sort keeps
  // the text order of ranges with equal ends.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& x, const auto& y) { return x.second < y.second; });
  return ranges;
}

}  // namespace qv
