/*
 * Generates synthetic media files for tests from a FixtureRecipe and caches them by recipe.
 * Writer::Run checks the recipe, resolves a container row and encoders, creates every stream, and
 * writes the header. Encode then interleaves, by timestamp, video frames of a drawn test pattern,
 * audio frames of a sine tone and timed subtitle events, and passes each through Drain to the
 * muxer. A mid-stream size change, a gap, a synchronisation flash with a tone burst, repeatable
 * packet damage and truncation of the closed file all ride along that same path. Fixture maps each
 * recipe key to a file, optionally through a shared on-disk cache, and writes through a temporary
 * name and a rename; SrtDocument, Reencode and ReadFrameCounter help tests build inputs and read
 * the counter back.
 */
#include "fixturegen.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "testsupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// ---- owners ----------------------------------------------------------------------------------

struct CodecCtxFree {
  // Each deleter hands the pointer's address to the libav free function, which nulls only that
  // local copy; the unique_ptr drops its own pointer anyway.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
// The output context owns its AVIO only while the file is open; see Writer::Close.
struct OutputFree {
  void operator()(AVFormatContext* oc) const {
    // avio_closep nulls pb, so a file already closed in Run is not closed a second time here; for
    // AVFMT_NOFILE muxers this code never opened a pb.
    if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
};

using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// Turns a libav error code into its message text through a fixed buffer of
// AV_ERROR_MAX_STRING_SIZE bytes.
std::string ErrText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Most failures of the generator throw through here: the message names the fixture path, and only
// a negative libav code adds its text, so code 0 adds nothing.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int code = 0) {
  std::string msg = "fixture " + path + ": " + what;
  if (code < 0) msg += ": " + ErrText(code);
  throw std::runtime_error(msg);
}

// ---- containers ------------------------------------------------------------------------------

struct ContainerInfo {
  // Matched against the recipe's container after it is lowercased.
  const char* key;
  const char* muxer;
  // May be a comma-separated list when the row comes from libavformat; callers take the first
  // entry through FirstExtension.
  const char* ext;
  const char* video;  // nullptr: audio only
  const char* audio;  // nullptr: no audio
  bool picture;       // one still picture
};

// Searched in order by key; several keys share one muxer, e.g. "mpg", "mpeg" and "vob" all use the
// vob muxer with MPEG-2 video and MP2 audio.
const ContainerInfo kContainers[] = {
    {"mp4", "mp4", "mp4", "libx264", "aac", false},
    {"mov", "mov", "mov", "libx264", "aac", false},
    {"m4a", "ipod", "m4a", nullptr, "aac", false},
    {"mkv", "matroska", "mkv", "libx264", "aac", false},
    {"matroska", "matroska", "mkv", "libx264", "aac", false},
    {"mka", "matroska", "mka", nullptr, "libvorbis", false},
    {"avi", "avi", "avi", "mpeg4", "libmp3lame", false},
    {"flv", "flv", "flv", "flv", "libmp3lame", false},
    {"wmv", "asf", "wmv", "wmv2", "wmav2", false},
    {"asf", "asf", "asf", "wmv2", "wmav2", false},
    {"wma", "asf", "wma", nullptr, "wmav2", false},
    {"mpg", "vob", "mpg", "mpeg2video", "mp2", false},
    {"mpeg", "vob", "mpg", "mpeg2video", "mp2", false},
    {"vob", "vob", "vob", "mpeg2video", "mp2", false},
    {"ts", "mpegts", "ts", "mpeg2video", "mp2", false},
    {"mpegts", "mpegts", "ts", "mpeg2video", "mp2", false},
    {"ogg", "ogg", "ogg", "libtheora", "libvorbis", false},
    {"ogv", "ogg", "ogv", "libtheora", "libvorbis", false},
    {"oga", "ogg", "oga", nullptr, "libvorbis", false},
    {"webm", "webm", "webm", "libvpx", "libvorbis", false},
    {"nut", "nut", "nut", "rawvideo", "pcm_s16le", false},
    {"wav", "wav", "wav", nullptr, "pcm_s16le", false},
    {"mp3", "mp3", "mp3", nullptr, "libmp3lame", false},
    {"aac", "adts", "aac", nullptr, "aac", false},
    {"flac", "flac", "flac", nullptr, "flac", false},
    {"png", "image2", "png", "png", nullptr, true},
    {"jpg", "image2", "jpg", "mjpeg", nullptr, true},
    {"jpeg", "image2", "jpg", "mjpeg", nullptr, true},
    {"bmp", "image2", "bmp", "bmp", nullptr, true},
    {"gif", "gif", "gif", "gif", nullptr, false},
};

// The table row for a container, or a row made up from what libavformat guesses for an
// extension or muxer name it knows.
ContainerInfo LookUpContainer(const std::string& container, const std::string& path) {
  std::string key = container;
  for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& info : kContainers)
    if (key == info.key) return info;
  // Lookup order: the table by lowercased key, then libavformat by muxer short name, then by a
  // dummy file name "x.<key>", so that a bare extension is recognised too.
  const AVOutputFormat* fmt = av_guess_format(key.c_str(), nullptr, nullptr);
  if (!fmt) fmt = av_guess_format(nullptr, ("x." + key).c_str(), nullptr);
  if (!fmt) Fail("unknown container \"" + container + "\"", path);
  // A guessed muxer's default codec IDs become encoder names only when an encoder is installed;
  // otherwise that stream kind is left out, just as with a nullptr row.
  auto codecName = [](AVCodecID id) -> const char* {
    const AVCodec* c = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    return c ? c->name : nullptr;
  };
  // The strings live in libavformat/libavcodec for the life of the process.
  return {fmt->name,
          fmt->name,
          fmt->extensions ? fmt->extensions : fmt->name,
          codecName(fmt->video_codec),
          codecName(fmt->audio_codec),
          false};
}

// "mkv,mk3d" gives "mkv"; a list without a comma comes back whole.
std::string FirstExtension(const char* list) {
  std::string s = list;
  return s.substr(0, s.find(','));
}

// ---- the pattern -----------------------------------------------------------------------------

constexpr int kCounterBits = 16;

// Height of the counter band at the top of each frame: h/16 rows but at least 2, so 240 rows give
// 15; ReadFrameCounter finds the band with the same rule.
int CounterBandHeight(int height) { return std::max(2, height / 16); }

// Frame n in RGB24: a scrolling diagonal gradient, a box gliding across, static colour bars at the
// bottom, and the frame counter along the top edge. Every frame differs from the one before,
// while most of the picture moves smoothly, which keeps every encoder fast and small.
void DrawPattern(uint8_t* rgb, int linesize, int w, int h, int64_t n) {
  // Gradient offset that advances 2 per frame and wraps at 256.
  const int shift = int((n * 2) % 256);
  const int barsTop = h - std::max(1, h / 6);
  const int box = std::max(2, h / 4);
  const int span = std::max(1, w - box);
  // The box moves back and forth over span pixels at 4 per frame. For w 320 and h 240: box 60,
  // span 260, and frame 100 gives 400 % 520 = 400, folded to 520 - 400 = 120.
  int boxX = int((n * 4) % (2 * span));
  if (boxX >= span) boxX = 2 * span - boxX;  // back and forth
  const int boxY = std::max(0, h / 2 - box / 2);
  static const uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                      {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                      {16, 16, 235},   {16, 16, 16}};
  const int band = CounterBandHeight(h);
  // The counter holds 16 bits, most significant first, each bit a block of w/16 columns; only the
  // low 16 bits of n are kept, so it wraps after 65535.
  const int blockW = std::max(1, w / kCounterBits);
  const uint16_t counter = uint16_t(n);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = rgb + ptrdiff_t(y) * linesize;
    for (int x = 0; x < w; ++x, p += 3) {
      // Layers by priority: counter band, then bars, then box, then the gradient beneath them.
      if (y < band) {
        int bit = x / blockW;
        // Columns past the 16th block, which are left over when w is not a multiple of 16, stay
        // black.
        bool on = bit < kCounterBits && ((counter >> (kCounterBits - 1 - bit)) & 1);
        p[0] = p[1] = p[2] = on ? 255 : 0;
      } else if (y >= barsTop) {
        const uint8_t* c = kBars[std::min(7, x * 8 / w)];
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
      } else if (x >= boxX && x < boxX + box && y >= boxY && y < boxY + box) {
        // A two-pixel border in red (240, 40, 40) around a near-white core.
        bool edge = x < boxX + 2 || x >= boxX + box - 2 || y < boxY + 2 || y >= boxY + box - 2;
        p[0] = 240, p[1] = edge ? 40 : 240, p[2] = edge ? 40 : 240;
      } else {
        // Red runs diagonally and scrolls with shift, green ramps from 0 on the top row to 255 on
        // the bottom row, and blue stays at mid level.
        p[0] = uint8_t((x + y + shift) & 255);
        p[1] = uint8_t(y * 255 / std::max(1, h - 1));
        p[2] = 128;
      }
    }
  }
}

// ---- the tone --------------------------------------------------------------------------------

// Writes samples [first, first + count) of the tone into frame, in the encoder's sample format.
void FillTone(AVFrame* frame, int64_t first, int count, int channels, int rate, double hz) {
  const auto fmt = AVSampleFormat(frame->format);
  // Planar formats keep one plane per channel in extended_data[c]; packed formats interleave the
  // channels in plane 0.
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int bytes = av_get_bytes_per_sample(fmt);
  for (int i = 0; i < count; ++i) {
    // The phase comes from the absolute sample index first + i, so consecutive frames continue one
    // unbroken sine at half of full scale.
    double v = 0.5 * std::sin(2 * 3.14159265358979323846 * hz * double(first + i) / rate);
    for (int c = 0; c < channels; ++c) {
      uint8_t* dst = planar ? frame->extended_data[c] + ptrdiff_t(i) * bytes
                            : frame->extended_data[0] + (ptrdiff_t(i) * channels + c) * bytes;
      // Planar and packed variants share a case through their packed format; any other format
      // leaves the bytes as the caller set them.
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
          *dst = uint8_t(128 + std::lround(v * 127));
          break;
        case AV_SAMPLE_FMT_S16: {
          int16_t s = int16_t(std::lround(v * 32767));
          // memcpy stores into the byte buffer without needing alignment.
          std::memcpy(dst, &s, 2);
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          int32_t s = int32_t(std::lround(v * 2147483647.0));
          std::memcpy(dst, &s, 4);
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          int64_t s = int64_t(std::llround(v * 9.2233720368547758e18 / 2)) * 2;
          std::memcpy(dst, &s, 8);
          break;
        }
        case AV_SAMPLE_FMT_FLT: {
          float s = float(v);
          std::memcpy(dst, &s, 4);
          break;
        }
        case AV_SAMPLE_FMT_DBL:
          std::memcpy(dst, &v, 8);
          break;
        default:
          break;
      }
    }
  }
}

// ---- writing ---------------------------------------------------------------------------------

AVDictionary* ToDict(const std::map<std::string, std::string>& options) {
  // The caller owns the returned dictionary, which is nullptr when options is empty.
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : options) av_dict_set(&d, k.c_str(), v.c_str(), 0);
  return d;
}

// Options an encoder or muxer did not take are a mistake in the test's recipe: say so.
void CheckConsumed(AVDictionary* left, const std::string& who, const std::string& path) {
  // An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, so this finds the first leftover; a
  // nullptr dictionary means every option was used.
  const AVDictionaryEntry* e = av_dict_get(left, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (e) Fail(who + " does not know the option \"" + e->key + "\"", path);
}

// Which packets of the damaged stream get garbage (packet indexes counted from 0).
std::set<int64_t> CorruptIndexes(int n, int64_t packets) {
  // Spreads n hits evenly and never touches packet 0. For n 2 and 30 packets the hits are 10 and
  // 20; indexes that clamp to the same value merge in the set, so fewer than n can result.
  std::set<int64_t> out;
  if (n <= 0 || packets < 2) return out;
  for (int k = 1; k <= n; ++k)
    out.insert(std::clamp<int64_t>(k * packets / (n + 1), 1, packets - 1));
  return out;
}

struct AudioTrack {
  CodecCtxPtr enc;
  AVStream* st = nullptr;  // owned by the output context
  // Reused for every send; SendAudio unrefs it and gives it fresh buffers each time.
  FramePtr frame;
  // Tone frequency of this track, set by OpenAudio.
  double hz = 440;
};

// Writes one fixture. Single-threaded; every field belongs to the calling thread.
class Writer {
  // One subtitle stream: the recipe's wish, its encoder and stream, and whether the encoder takes
  // bitmaps instead of ASS text.
  struct SubtitleTrack {
    FixtureSubtitle wanted;
    CodecCtxPtr enc;
    AVStream* st = nullptr;
    bool bitmap = false;
  };

 public:
  // Keeps a reference to recipe, so the recipe must outlive the Writer.
  Writer(const FixtureRecipe& recipe, const std::string& path) : recipe_(recipe), path_(path) {}

  // Order matters here. The muxer must exist before the encoders, which read its flags. Streams,
  // chapters and attachments must be in place before the header. PlanDamage needs the stream
  // indexes. The file is opened only after every encoder has opened.
  void Run() {
    Validate();
    const ContainerInfo info = LookUpContainer(recipe_.container, path_);
    picture_ = info.picture;
    if (picture_ && recipe_.sizeChangeAt > 0) Fail("a still picture cannot change its size", path_);
    const std::string vname = Choose(recipe_.videoCodec, info.video);
    // Still pictures never get audio, and they get no subtitles below either.
    const std::string aname = picture_ ? "" : Choose(recipe_.audioCodec, info.audio);
    std::vector<FixtureSubtitle> subtitles;
    if (!picture_) {
      // The recipe's single subtitleCodec, when set, becomes the first track, ahead of the
      // subtitles list.
      if (const std::string first = Choose(recipe_.subtitleCodec, nullptr); !first.empty())
        subtitles.push_back(FixtureSubtitle{first, recipe_.subtitleLanguage, "", "", "Subtitle"});
      for (const FixtureSubtitle& t : recipe_.subtitles) subtitles.push_back(t);
    }
    if (vname.empty() && aname.empty()) Fail("neither a video nor an audio stream", path_);

    AVFormatContext* raw = nullptr;
    // From here oc_ owns the context, so any later Fail frees it along with its streams.
    int ret = avformat_alloc_output_context2(&raw, nullptr, info.muxer, path_.c_str());
    if (ret < 0 || !raw) Fail(std::string("no muxer \"") + info.muxer + "\"", path_, ret);
    oc_.reset(raw);
    // Recipe tags become the file's global metadata.
    for (const auto& [k, v] : recipe_.tags) av_dict_set(&oc_->metadata, k.c_str(), v.c_str(), 0);

    if (!vname.empty()) OpenVideo(vname);
    // audioStreams tracks of the same encoder; 0 gives no audio even when an encoder was chosen.
    if (!aname.empty())
      for (int k = 0; k < recipe_.audioStreams; ++k) OpenAudio(aname, k);
    for (const FixtureSubtitle& t : subtitles) OpenSubtitles(t);
    AddChaptersAndAttachments();
    PlanDamage();

    // AVFMT_NOFILE muxers open their own output; every other muxer writes through the pb opened
    // here.
    if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
      ret = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE);
      if (ret < 0) Fail("cannot create the file", path_, ret);
    }
    AVDictionary* mopts = ToDict(recipe_.muxerOptions);
    // One picture into one file of exactly this name, whatever characters it holds.
    if (std::string(info.muxer) == "image2") av_dict_set(&mopts, "update", "1", 0);
    // avformat_write_header removes the options it used from mopts and may change each stream's
    // time base; Drain rescales every packet to whatever that time base then is.
    ret = avformat_write_header(oc_.get(), &mopts);
    // Takes ownership before the error check, so the dictionary is freed on both paths.
    std::unique_ptr<AVDictionary, DictFree> left(mopts);
    if (ret < 0) Fail("avformat_write_header", path_, ret);
    CheckConsumed(left.get(), std::string("muxer ") + info.muxer, path_);

    Encode();

    ret = av_write_trailer(oc_.get());
    if (ret < 0) Fail("av_write_trailer", path_, ret);
    if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
      ret = avio_closep(&oc_->pb);
      if (ret < 0) Fail("closing the file", path_, ret);
    }
    // Frees the context now, so the file is fully closed before it is truncated.
    oc_.reset();

    // truncateAt 0 keeps the whole file; otherwise the file keeps that fraction of its bytes, e.g.
    // 0.5 of 10000 bytes leaves 5000.
    if (recipe_.truncateAt > 0 && recipe_.truncateAt < 1) {
      std::error_code ec;
      auto size = fs::file_size(path_, ec);
      if (!ec) fs::resize_file(path_, uintmax_t(double(size) * recipe_.truncateAt), ec);
      if (ec) Fail("cannot truncate: " + ec.message(), path_);
    }
  }

 private:
  // Rejects bad numbers before anything is allocated; a gap whose end is not after its start is
  // not rejected here, and InGap simply ignores it.
  void Validate() {
    if (recipe_.width <= 0 || recipe_.height <= 0) Fail("bad picture size", path_);
    if (recipe_.frameRate.num <= 0 || recipe_.frameRate.den <= 0) Fail("bad frame rate", path_);
    if (recipe_.sampleRate <= 0 || recipe_.channels <= 0) Fail("bad audio format", path_);
    // Either a duration or a frame count must be positive.
    if (recipe_.duration <= 0 && recipe_.frames <= 0) Fail("bad duration", path_);
    if (recipe_.truncateAt < 0 || recipe_.truncateAt >= 1) Fail("truncateAt must lie in [0, 1)", path_);
    if (recipe_.audioStreams < 0) Fail("bad number of audio streams", path_);
    if (recipe_.sizeChangeAt < 0) Fail("bad time of the size change", path_);
    if (recipe_.sizeChangeAt > 0 && (recipe_.sizeChangeTo.width <= 0 || recipe_.sizeChangeTo.height <= 0))
      Fail("bad picture size after the size change", path_);
  }

  // "none" switches a stream off; empty takes the container's usual encoder, or nothing for a
  // nullptr row; any other text is used as given.
  static std::string Choose(const std::string& asked, const char* usual) {
    if (asked == "none") return "";
    if (!asked.empty()) return asked;
    return usual ? usual : "";
  }

  // Each chapter is appended to the context's own array, which av_realloc grows by one, and the
  // context frees the chapters with itself. Ids start at 1 and times are in milliseconds, so a
  // start of 1.5 s becomes 1500.
  void AddChaptersAndAttachments() {
    for (const FixtureChapter& c : recipe_.chapters) {
      auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
      auto** list = static_cast<AVChapter**>(
          av_realloc(oc_->chapters, (oc_->nb_chapters + 1) * sizeof(AVChapter*)));
      if (!chapter || !list) Fail("chapters", path_, AVERROR(ENOMEM));
      oc_->chapters = list;
      chapter->id = int64_t(oc_->nb_chapters) + 1;
      chapter->time_base = AVRational{1, 1000};
      chapter->start = llround(c.start * 1000);
      chapter->end = llround(c.end * 1000);
      if (!c.title.empty()) av_dict_set(&chapter->metadata, "title", c.title.c_str(), 0);
      oc_->chapters[oc_->nb_chapters++] = chapter;
    }
    for (const FixtureAttachment& a : recipe_.attachments) {
      // Each attachment becomes a stream of type attachment that carries its bytes as extradata,
      // followed by the zeroed padding libav requires after extradata.
      AVStream* st = avformat_new_stream(oc_.get(), nullptr);
      if (!st) Fail("avformat_new_stream", path_, AVERROR(ENOMEM));
      st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
      st->codecpar->extradata =
          static_cast<uint8_t*>(av_mallocz(a.bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!st->codecpar->extradata) Fail("attachment", path_, AVERROR(ENOMEM));
      memcpy(st->codecpar->extradata, a.bytes.data(), a.bytes.size());
      st->codecpar->extradata_size = int(a.bytes.size());
      av_dict_set(&st->metadata, "filename", a.fileName.c_str(), 0);
      av_dict_set(&st->metadata, "mimetype", a.mimeType.c_str(), 0);
    }
  }

  // The stream index doubles as its id; the encoder's time base is only a starting value, which
  // the muxer may replace in avformat_write_header.
  AVStream* NewStream(AVCodecContext* ctx) {
    AVStream* st = avformat_new_stream(oc_.get(), nullptr);
    if (!st) Fail("avformat_new_stream", path_, AVERROR(ENOMEM));
    st->id = int(oc_->nb_streams - 1);
    st->time_base = ctx->time_base;
    return st;
  }

  // Tries the text as an encoder name first, then as a codec name such as "h264", taking that
  // codec's default encoder.
  const AVCodec* FindEncoder(const std::string& name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
      const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str());
      if (d) codec = avcodec_find_encoder(d->id);
    }
    if (!codec) Fail("no encoder \"" + name + "\" in the installed libraries", path_);
    return codec;
  }

  void OpenCodec(AVCodecContext* ctx, const std::map<std::string, std::string>& options,
                 AVStream* st) {
    // Muxers that keep codec headers out of band need them in extradata; the flag asks the encoder
    // for that, and it must be set before avcodec_open2.
    if (oc_->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A failed open clears ctx->codec: take the name first.
    const std::string who = std::string("encoder ") + ctx->codec->name;
    AVDictionary* opts = ToDict(options);
    // avcodec_open2 removes the options it used from opts, which leaves the unknown ones for
    // CheckConsumed.
    int ret = avcodec_open2(ctx, ctx->codec, &opts);
    std::unique_ptr<AVDictionary, DictFree> left(opts);
    if (ret < 0) Fail("avcodec_open2 (" + who + ")", path_, ret);
    CheckConsumed(left.get(), who, path_);
    // Copies the opened encoder's parameters, extradata included, into the stream the muxer
    // describes in its header.
    ret = avcodec_parameters_from_context(st->codecpar, ctx);
    if (ret < 0) Fail("avcodec_parameters_from_context (" + who + ")", path_, ret);
  }

  void OpenVideo(const std::string& name) {
    const AVCodec* codec = FindEncoder(name);
    if (codec->type != AVMEDIA_TYPE_VIDEO) Fail("\"" + name + "\" is not a video encoder", path_);
    // Checked before any encoder exists: the second encoder opened by ChangeSize never gets the
    // global-header flag, and its parameters never reach the stream.
    if (recipe_.sizeChangeAt > 0 && (oc_->oformat->flags & AVFMT_GLOBALHEADER))
      Fail(std::string("a size change needs in-band headers, which muxer ") + oc_->oformat->name +
               " does not keep",
           path_);
    AVCodecContext* c = NewVideoEncoder(codec, recipe_.width, recipe_.height);
    vst_ = NewStream(c);
    // Copied from the encoder, where NewVideoEncoder set it from the recipe when the recipe gives
    // one.
    vst_->sample_aspect_ratio = c->sample_aspect_ratio;
    vst_->avg_frame_rate = c->framerate;
    // Stored as display-matrix side data on the stream; % keeps the sign, so -90 and 270 are both
    // accepted.
    if (recipe_.rotate) {
      if (recipe_.rotate % 90 != 0) Fail("rotation must be a multiple of 90 degrees", path_);
      auto* matrix = reinterpret_cast<int32_t*>(
          av_stream_new_side_data(vst_, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
      if (!matrix) Fail("av_stream_new_side_data", path_, AVERROR(ENOMEM));
      av_display_rotation_set(matrix, double(recipe_.rotate));
    }
    OpenCodec(c, VideoOptions(name), vst_);
    NewVideoBuffers();

    // One frame for a still picture, else the recipe's frame count, else duration times rate
    // rounded, at least 1: 1.5 s at 30000/1001 is 44.96, so 45.
    const double rate = recipe_.frameRate.value();
    videoFrames_ = picture_           ? 1
                   : recipe_.frames > 0 ? recipe_.frames
                                      : std::max<int64_t>(1, std::llround(recipe_.duration * rate));
  }

  // The size change: the first encoder is drained into the stream, then a second one of the new
  // size continues it. The stream's parameters keep the first size, as a broadcast recording's
  // would.
  void ChangeSize() {
    // Flushing the first encoder writes all its delayed packets before any packet of the new size;
    // NewVideoEncoder then destroys it by replacing venc_.
    Drain(venc_.get(), vst_, nullptr);
    const AVCodec* codec = venc_->codec;
    AVCodecContext* c = NewVideoEncoder(codec, recipe_.sizeChangeTo.width, recipe_.sizeChangeTo.height);
    const std::string who = std::string("encoder ") + codec->name + " (after the size change)";
    AVDictionary* opts = ToDict(VideoOptions(codec->name));
    // Opened directly instead of through OpenCodec, so vst_->codecpar keeps the first encoder's
    // parameters.
    int ret = avcodec_open2(c, codec, &opts);
    std::unique_ptr<AVDictionary, DictFree> left(opts);
    if (ret < 0) Fail("avcodec_open2 (" + who + ")", path_, ret);
    CheckConsumed(left.get(), who, path_);
    // The frames and the converter must match the new size before the next SendVideo.
    NewVideoBuffers();
  }

  // Replaces the video encoder with a new, unopened one of the recipe's settings and this size.
  AVCodecContext* NewVideoEncoder(const AVCodec* codec, int width, int height) {
    // Resetting venc_ frees any previous encoder. The time base is one frame, so frame n gets pts
    // n.
    venc_.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = venc_.get();
    if (!c) Fail("avcodec_alloc_context3", path_, AVERROR(ENOMEM));
    c->width = width;
    c->height = height;
    c->time_base = AVRational{recipe_.frameRate.den, recipe_.frameRate.num};
    c->framerate = AVRational{recipe_.frameRate.num, recipe_.frameRate.den};
    c->gop_size = recipe_.gopSize;
    if (recipe_.videoBitRate > 0) c->bit_rate = recipe_.videoBitRate;
    c->pix_fmt = PickPixFmt(codec);
    if (recipe_.sampleAspect.num > 0 && recipe_.sampleAspect.den > 0)
      c->sample_aspect_ratio = AVRational{recipe_.sampleAspect.num, recipe_.sampleAspect.den};
    return c;
  }

  std::map<std::string, std::string> VideoOptions(const std::string& name) const {
    std::map<std::string, std::string> opts = recipe_.videoOptions;
    // Speed first: the fixtures are short and small, quality hardly matters.
    if (name == "libx264" || name == "h264") opts.try_emplace("preset", "ultrafast");
    if (name == "libvpx") {
      opts.try_emplace("deadline", "realtime");
      opts.try_emplace("cpu-used", "8");
    }
    // An MPEG decoder holds one picture back unless the stream says it has no delay, and drops
    // that picture when a sequence of another size begins: with low delay, every frame decodes.
    if (recipe_.sizeChangeAt > 0 && (name == "mpeg2video" || name == "mpeg1video"))
      opts.try_emplace("flags", "+low_delay");
    return opts;
  }

  // The picture buffers and the converter for the current encoder's size.
  void NewVideoBuffers() {
    // Both frames get fresh buffers: the pattern is drawn into the RGB one, and the other goes to
    // the encoder after conversion.
    const AVCodecContext* c = venc_.get();
    vframe_.reset(av_frame_alloc());
    rgb_.reset(av_frame_alloc());
    if (!vframe_ || !rgb_) Fail("av_frame_alloc", path_, AVERROR(ENOMEM));
    vframe_->format = c->pix_fmt;
    vframe_->width = c->width;
    vframe_->height = c->height;
    int ret = av_frame_get_buffer(vframe_.get(), 0);
    if (ret < 0) Fail("av_frame_get_buffer (video)", path_, ret);
    rgb_->format = AV_PIX_FMT_RGB24;
    rgb_->width = c->width;
    rgb_->height = c->height;
    ret = av_frame_get_buffer(rgb_.get(), 0);
    if (ret < 0) Fail("av_frame_get_buffer (pattern)", path_, ret);
    // Converts the colour format only, since source and destination sizes are equal.
    sws_.reset(sws_getContext(c->width, c->height, AV_PIX_FMT_RGB24, c->width, c->height,
                              c->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_)
      Fail(std::string("no conversion from rgb24 to ") + av_get_pix_fmt_name(c->pix_fmt), path_);
  }

  // Order: the recipe's own format, then yuv420p for encoders without a list, yuvj420p when the
  // encoder lists it first, yuv420p when listed anywhere, otherwise the encoder's first format.
  AVPixelFormat PickPixFmt(const AVCodec* codec) {
    if (!recipe_.pixFmt.empty()) {
      AVPixelFormat f = av_get_pix_fmt(recipe_.pixFmt.c_str());
      if (f == AV_PIX_FMT_NONE) Fail("unknown pixel format \"" + recipe_.pixFmt + "\"", path_);
      return f;
    }
    if (!codec->pix_fmts) return AV_PIX_FMT_YUV420P;
    // JPEG encoders want full range first: limited range needs unofficial compliance.
    if (codec->pix_fmts[0] == AV_PIX_FMT_YUVJ420P) return AV_PIX_FMT_YUVJ420P;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_YUV420P) return *f;
    return codec->pix_fmts[0];
  }

  // Audio stream k plays the tone at k + 1 times the asked frequency, so that tests can tell
  // the streams apart.
  void OpenAudio(const std::string& name, int k) {
    const AVCodec* codec = FindEncoder(name);
    if (codec->type != AVMEDIA_TYPE_AUDIO) Fail("\"" + name + "\" is not an audio encoder", path_);
    // The reference is used only inside this call, because a later emplace_back may move the
    // tracks.
    AudioTrack& t = audio_.emplace_back();
    t.hz = recipe_.toneHz * (k + 1);
    t.enc.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = t.enc.get();
    c->sample_rate = recipe_.sampleRate;
    av_channel_layout_default(&c->ch_layout, recipe_.channels);
    // The encoder's first listed sample format, or s16 when it lists none; FillTone writes any of
    // the common ones.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    // A time base of one sample, so each frame's pts is the index of its first sample.
    c->time_base = AVRational{1, recipe_.sampleRate};
    if (recipe_.audioBitRate > 0) c->bit_rate = recipe_.audioBitRate;
    t.st = NewStream(c);
    // The per-track lists may be shorter than audioStreams; missing or empty entries set nothing.
    if (size_t(k) < recipe_.audioLanguages.size() && !recipe_.audioLanguages[k].empty())
      av_dict_set(&t.st->metadata, "language", recipe_.audioLanguages[k].c_str(), 0);
    if (size_t(k) < recipe_.audioTitles.size() && !recipe_.audioTitles[k].empty())
      av_dict_set(&t.st->metadata, "title", recipe_.audioTitles[k].c_str(), 0);
    if (size_t(k) < recipe_.audioDispositions.size())
      t.st->disposition = ParseDisposition(recipe_.audioDispositions[k]);
    OpenCodec(c, recipe_.audioOptions, t.st);

    // Every track has the same codec, so the same frame size.
    const bool variable = codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    // Variable-size encoders and those reporting no frame size get 1024-sample frames; each track
    // writes the same values here.
    frameSize_ = (c->frame_size > 0 && !variable) ? c->frame_size : 1024;
    // When false, SendAudio pads the short last frame up to frameSize_.
    smallLast_ =
        variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) || c->frame_size <= 0;
    // Audio length follows duration only, not frames: with duration 0 and a frame count, each
    // track holds a single sample.
    audioSamples_ = std::max<int64_t>(1, std::llround(recipe_.duration * recipe_.sampleRate));
    t.frame.reset(av_frame_alloc());
  }

  // Words joined by '+', such as "default+forced", OR their flags together; empty words, as in ""
  // or "dub++comment", are skipped, and an unknown word fails.
  int ParseDisposition(const std::string& text) {
    static const std::pair<const char*, int> kFlags[] = {
        {"default", AV_DISPOSITION_DEFAULT},
        {"forced", AV_DISPOSITION_FORCED},
        {"comment", AV_DISPOSITION_COMMENT},
        {"hearing_impaired", AV_DISPOSITION_HEARING_IMPAIRED},
        {"visual_impaired", AV_DISPOSITION_VISUAL_IMPAIRED},
        {"original", AV_DISPOSITION_ORIGINAL},
        {"dub", AV_DISPOSITION_DUB}};
    int flags = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t plus = text.find('+', pos);
      const std::string word = text.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
      bool known = false;
      for (const auto& [name, flag] : kFlags)
        if (word == name) {
          flags |= flag;
          known = true;
        }
      if (!known && !word.empty()) Fail("unknown disposition \"" + word + "\"", path_);
      if (plus == std::string::npos) break;
      pos = plus + 1;
    }
    return flags;
  }

  // Subtitles: one event a second, "<text> 1", "<text> 2", ..., each shown 0.8 s.
  void OpenSubtitles(const FixtureSubtitle& wanted) {
    const AVCodec* codec = FindEncoder(wanted.codec);
    if (codec->type != AVMEDIA_TYPE_SUBTITLE)
      Fail("\"" + wanted.codec + "\" is not a subtitle encoder", path_);
    SubtitleTrack& t = subtitles_.emplace_back();
    t.wanted = wanted;
    t.enc.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = t.enc.get();
    // Millisecond time base, matching the packet times SendSubtitle computes from n * 1000.
    c->time_base = AVRational{1, 1000};
    // Only the DVD subtitle encoder is fed bitmaps; every other subtitle encoder gets ASS events.
    t.bitmap = codec->id == AV_CODEC_ID_DVD_SUBTITLE;
    if (t.bitmap) {
      // The positions refer to a canvas of the picture's size.
      c->width = recipe_.width;
      c->height = recipe_.height;
    } else {
      // The text encoders read their styles from an ASS header.
      static const char kHeader[] =
          "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
          "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
          "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
          "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
          "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0"
          "\r\n\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
          "Effect, Text\r\n";
      // The context frees subtitle_header with itself, so it must come from av_malloc; the size
      // leaves out the terminating zero, which is still copied.
      c->subtitle_header = static_cast<uint8_t*>(av_malloc(sizeof kHeader));
      if (!c->subtitle_header) Fail("out of memory", path_);
      std::memcpy(c->subtitle_header, kHeader, sizeof kHeader);
      c->subtitle_header_size = int(sizeof kHeader - 1);
    }
    t.st = NewStream(c);
    if (!wanted.language.empty()) av_dict_set(&t.st->metadata, "language", wanted.language.c_str(), 0);
    if (!wanted.title.empty()) av_dict_set(&t.st->metadata, "title", wanted.title.c_str(), 0);
    // An empty disposition gives 0.
    t.st->disposition = ParseDisposition(wanted.disposition);
    // Subtitle encoders get no options.
    OpenCodec(c, {}, t.st);
    // One event per started second: 2.5 s gives 3, and exactly 3 s also gives 3 thanks to the
    // tolerance, never fewer than 1.
    subtitleEvents_ = std::max<int64_t>(1, int64_t(std::ceil(recipe_.duration - 1e-9)));
  }

  // Half-open gap [gapStart, gapEnd) with a 1e-9 tolerance. With video present and gapAudio off,
  // audio is left whole; without video, the gap always cuts audio.
  bool InGap(double t, bool audio) const {
    if (recipe_.gapEnd <= recipe_.gapStart) return false;
    if (audio && venc_ && !recipe_.gapAudio) return false;
    return t >= recipe_.gapStart - 1e-9 && t < recipe_.gapEnd - 1e-9;
  }

  void PlanDamage() {
    if (recipe_.corruptPackets <= 0) return;
    if (venc_) {
      int64_t kept = 0;
      for (int64_t i = 0; i < videoFrames_; ++i)
        kept += !InGap(double(i) * recipe_.frameRate.den / recipe_.frameRate.num, false);
      corruptStream_ = vst_->index;
      corrupt_ = CorruptIndexes(recipe_.corruptPackets, kept);
    } else {
      // Without video, the first audio track takes the damage; its count is the number of audio
      // frames, with no gaps subtracted.
      corruptStream_ = audio_.front().st->index;
      corrupt_ =
          CorruptIndexes(recipe_.corruptPackets, (audioSamples_ + frameSize_ - 1) / frameSize_);
    }
  }

  void Encode() {
    pkt_.reset(av_packet_alloc());
    int64_t vi = 0, ai = 0, si = 0;
    // Audio frames are the samples divided by frameSize_, rounded up: 96000 samples at 1024 give
    // 94, the last of them holding 768.
    const int64_t aframes = audio_.empty() ? 0 : (audioSamples_ + frameSize_ - 1) / frameSize_;
    int64_t afi = 0;
    // Each turn handles the earliest pending item. On equal times subtitles go first, then video,
    // then audio, and a stream that has run out reports infinity.
    for (;;) {
      const double vt = venc_ && vi < videoFrames_
                            ? double(vi) * recipe_.frameRate.den / recipe_.frameRate.num
                            : INFINITY;
      // The time comes from the samples sent so far, ai, while afi counts frames against aframes.
      const double at = afi < aframes ? double(ai) / recipe_.sampleRate : INFINITY;
      const double st = !subtitles_.empty() && si < subtitleEvents_ ? double(si) : INFINITY;
      if (std::isinf(vt) && std::isinf(at) && std::isinf(st)) break;
      if (st <= vt && st <= at) {
        for (SubtitleTrack& t : subtitles_) SendSubtitle(t, si);
        ++si;
      } else if (vt <= at) {
        // The switch happens just before the first frame at or after sizeChangeAt, even when that
        // frame falls in a gap.
        if (!sizeChanged_ && recipe_.sizeChangeAt > 0 && vt >= recipe_.sizeChangeAt - 1e-9) {
          ChangeSize();
          sizeChanged_ = true;
        }
        // A gap frame is skipped but still counted, so pts and the drawn counter treat the gap as
        // missing time.
        if (!InGap(vt, false)) SendVideo(vi);
        ++vi;
      } else {
        int count = int(std::min<int64_t>(frameSize_, audioSamples_ - ai));
        if (!InGap(at, true))
          for (auto& t : audio_) SendAudio(t, ai, count);
        ai += count;
        ++afi;
      }
    }
    // Final flush of the video encoder (the second one after a size change) and of each audio
    // encoder; subtitles are written as they are encoded and need no flush.
    if (venc_) Drain(venc_.get(), vst_, nullptr);
    for (auto& t : audio_) Drain(t.enc.get(), t.st, nullptr);
  }

  void SendSubtitle(SubtitleTrack& t, int64_t n) {
    // The fields before the text fill the ASS event columns that precede Text, with default
    // values; events are numbered from 1.
    std::string text = "0,0,Default,,0,0,0,," + t.wanted.text + " " + std::to_string(n + 1);
    AVSubtitleRect rect{};
    std::vector<uint8_t> pixels;
    uint32_t palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    if (t.bitmap) {
      // A white box with a black frame, 60 % of the picture wide, in its lower part.
      rect.type = SUBTITLE_BITMAP;
      // Sizes are even and at least 8: a 320x240 picture gives a 192x30 box at x 64, y 190, with
      // index 1 filling it and index 2 drawing its 3-pixel frame.
      rect.w = std::max(8, recipe_.width * 6 / 10) & ~1;
      rect.h = std::max(8, recipe_.height / 8) & ~1;
      rect.x = (recipe_.width - rect.w) / 2;
      rect.y = recipe_.height - rect.h - recipe_.height / 12;
      pixels.assign(size_t(rect.w) * rect.h, 1);
      for (int y = 0; y < rect.h; ++y)
        for (int x = 0; x < rect.w; ++x)
          if (x < 3 || y < 3 || x >= rect.w - 3 || y >= rect.h - 3) pixels[size_t(y) * rect.w + x] = 2;
      rect.data[0] = pixels.data();
      rect.linesize[0] = rect.w;
      rect.data[1] = reinterpret_cast<uint8_t*>(palette);
      rect.nb_colors = 4;
      // forcedEvents counts from 1, like the displayed event numbers.
      const auto& forced = t.wanted.forcedEvents;
      if (std::find(forced.begin(), forced.end(), int(n + 1)) != forced.end())
        rect.flags |= AV_SUBTITLE_FLAG_FORCED;
    } else {
      rect.type = SUBTITLE_ASS;
      rect.ass = text.data();
    }
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    // In AVSubtitle, format 0 means bitmap and 1 means text.
    sub.format = t.bitmap ? 0 : 1;
    sub.start_display_time = 0;
    // Display times are milliseconds relative to pts, so each event shows from its second for 0.8
    // s.
    sub.end_display_time = 800;
    sub.num_rects = 1;
    sub.rects = rects;
    // sub.pts is in AV_TIME_BASE units, whole seconds here.
    sub.pts = n * AV_TIME_BASE;
    // A 64 KiB buffer for one encoded event; an encoder that needs more fails through the size
    // check.
    std::vector<uint8_t> buf(1 << 16);
    int size = avcodec_encode_subtitle(t.enc.get(), buf.data(), int(buf.size()), &sub);
    if (size < 0)
      Fail(std::string("avcodec_encode_subtitle (") + t.enc->codec->name + ")", path_, size);
    int ret = av_new_packet(pkt_.get(), size);
    if (ret < 0) Fail("av_new_packet", path_, ret);
    std::memcpy(pkt_->data, buf.data(), size_t(size));
    pkt_->stream_index = t.st->index;
    // Millisecond times rescaled to the stream's time base, which the muxer may have changed in
    // the header.
    pkt_->pts = pkt_->dts = av_rescale_q(n * 1000, AVRational{1, 1000}, t.st->time_base);
    pkt_->duration = av_rescale_q(800, AVRational{1, 1000}, t.st->time_base);
    pkt_->flags |= AV_PKT_FLAG_KEY;
    // av_interleaved_write_frame takes over the packet's data and leaves pkt_ blank for the next
    // use.
    ret = av_interleaved_write_frame(oc_.get(), pkt_.get());
    if (ret < 0) Fail("av_interleaved_write_frame (subtitle)", path_, ret);
  }

  void SendVideo(int64_t n) {
    // The encoder may still hold a reference to the last frame's buffer; this gives the frame a
    // private one before sws_scale overwrites it.
    int ret = av_frame_make_writable(vframe_.get());
    if (ret < 0) Fail("av_frame_make_writable (video)", path_, ret);
    DrawPattern(rgb_->data[0], rgb_->linesize[0], rgb_->width, rgb_->height, n);
    // The flash paints the whole frame white, counter band included.
    if (IsFlash(n))
      for (int y = 0; y < rgb_->height; ++y)
        std::memset(rgb_->data[0] + ptrdiff_t(y) * rgb_->linesize[0], 255, size_t(rgb_->width) * 3);
    sws_scale(sws_.get(), rgb_->data, rgb_->linesize, 0, rgb_->height, vframe_->data,
              vframe_->linesize);
    vframe_->pts = n;
    // The encoder's aspect ratio is also carried on every frame it receives.
    vframe_->sample_aspect_ratio = venc_->sample_aspect_ratio;
    Drain(venc_.get(), vst_, vframe_.get());
  }

  void SendAudio(AudioTrack& t, int64_t first, int count) {
    AVFrame* f = t.frame.get();
    // Unref drops the buffers the encoder may still reference; av_frame_get_buffer below provides
    // new ones.
    av_frame_unref(f);
    f->format = t.enc->sample_fmt;
    f->sample_rate = t.enc->sample_rate;
    int ret = av_channel_layout_copy(&f->ch_layout, &t.enc->ch_layout);
    if (ret < 0) Fail("av_channel_layout_copy", path_, ret);
    // Encoders without a short last frame get it padded with silence.
    f->nb_samples = (count < frameSize_ && !smallLast_) ? frameSize_ : count;
    ret = av_frame_get_buffer(f, 0);
    if (ret < 0) Fail("av_frame_get_buffer (audio)", path_, ret);
    // Silence first, so that padding past count and every sample FillBurst leaves out are silent.
    av_samples_set_silence(f->extended_data, 0, f->nb_samples, recipe_.channels,
                           AVSampleFormat(f->format));
    // With a sync mark, the tracks carry only the burst and no continuous tone.
    if (recipe_.syncMarkAt > 0)
      FillBurst(f, first, count, t.hz);
    else
      FillTone(f, first, count, recipe_.channels, recipe_.sampleRate, t.hz);
    f->pts = first;
    Drain(t.enc.get(), t.st, f);
  }

  // The flash of the synchronisation mark: the first frame at or after its time.
  bool IsFlash(int64_t n) const {
    if (recipe_.syncMarkAt <= 0) return false;
    // Frame index of the mark, rounded up with a tolerance: 1.0 s at 30000/1001 is 29.97, so frame
    // 30, while at 25 fps it is exactly frame 25.
    const int64_t first = int64_t(
        std::ceil(recipe_.syncMarkAt * recipe_.frameRate.num / recipe_.frameRate.den - 1e-9));
    return n == first;
  }

  // The burst of the synchronisation mark: the tone from its first sample for 0.1 s, silence
  // elsewhere (the frame was filled with silence before).
  void FillBurst(AVFrame* f, int64_t first, int count, double hz) {
    const int64_t start = std::llround(recipe_.syncMarkAt * recipe_.sampleRate);
    const int64_t end = start + recipe_.sampleRate / 10;
    // The burst covers rate/10 samples from the mark, intersected with the frame's [first, first +
    // count). At 48000 Hz and mark 1.0 the burst is 48000..52800, so a frame at 47104 of 1024
    // samples gets 48000..48128, placed at offset 896.
    const int64_t from = std::max(first, start), to = std::min(first + count, end);
    if (from >= to) return;
    // The tone of FillTone, shifted so that the burst starts at phase 0.
    FramePtr part(av_frame_alloc());
    if (!part) Fail("av_frame_alloc", path_, AVERROR(ENOMEM));
    part->format = f->format;
    part->nb_samples = int(to - from);
    int ret = av_channel_layout_copy(&part->ch_layout, &f->ch_layout);
    if (ret >= 0) ret = av_frame_get_buffer(part.get(), 0);
    if (ret < 0) Fail("av_frame_get_buffer (burst)", path_, ret);
    FillTone(part.get(), from - start, int(to - from), recipe_.channels, recipe_.sampleRate, hz);
    ret = av_samples_copy(f->extended_data, part->extended_data, int(from - first), 0,
                          int(to - from), recipe_.channels, AVSampleFormat(f->format));
    if (ret < 0) Fail("av_samples_copy (burst)", path_, ret);
  }

  // Sends one frame (nullptr: end of stream) and writes every packet the encoder returns.
  void Drain(AVCodecContext* enc, AVStream* st, AVFrame* frame) {
    // AVERROR_EOF on send means the encoder was already flushed, as when a nullptr is sent again,
    // and is not treated as an error here.
    int ret = avcodec_send_frame(enc, frame);
    if (ret < 0 && ret != AVERROR_EOF)
      Fail(std::string("avcodec_send_frame (") + enc->codec->name + ")", path_, ret);
    for (;;) {
      ret = avcodec_receive_packet(enc, pkt_.get());
      // EAGAIN means the encoder needs more input; EOF means it is fully drained.
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
      if (ret < 0)
        Fail(std::string("avcodec_receive_packet (") + enc->codec->name + ")", path_, ret);
      pkt_->stream_index = st->index;
      av_packet_rescale_ts(pkt_.get(), enc->time_base, st->time_base);
      // Damage is applied after rescaling and before the packet reaches the muxer.
      if (st->index == corruptStream_) Damage(pkt_.get());
      ret = av_interleaved_write_frame(oc_.get(), pkt_.get());
      if (ret < 0) Fail("av_interleaved_write_frame", path_, ret);
    }
  }

  // Overwrites the payload after the first bytes (start codes, NAL and frame headers stay) with
  // garbage from a fixed generator, so the same recipe always gives the same file.
  void Damage(AVPacket* pkt) {
    // Counts every packet of the damaged stream, in the order the encoder returns them.
    const int64_t index = packetsSeen_++;
    if (!pending_ && corrupt_.count(index)) pending_ = true;
    // A planned hit on a packet under 24 bytes stays pending and falls on the next packet that is
    // large enough.
    if (!pending_ || pkt->size < 24) return;  // too small: the next one takes the damage
    int ret = av_packet_make_writable(pkt);
    if (ret < 0) Fail("av_packet_make_writable", path_, ret);
    // The first 8 bytes stay intact. The rest comes from a 64-bit linear congruential generator,
    // one top byte per step; seed_ carries on between packets, so each packet gets different
    // garbage while every run repeats it.
    for (int i = 8; i < pkt->size; ++i) {
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      pkt->data[i] = uint8_t(seed_ >> 56);
    }
    pending_ = false;
  }

  const FixtureRecipe& recipe_;
  const std::string path_;
  bool picture_ = false;
  OutputPtr oc_;
  CodecCtxPtr venc_;
  // Owned by oc_; nullptr when the file has no video.
  AVStream* vst_ = nullptr;
  std::vector<SubtitleTrack> subtitles_;
  std::vector<AudioTrack> audio_;
  // Events per subtitle track; 0 until a subtitle track opens.
  int64_t subtitleEvents_ = 0;
  FramePtr vframe_, rgb_;
  SwsPtr sws_;
  PacketPtr pkt_;
  // Frames to produce, including the ones a gap skips.
  int64_t videoFrames_ = 0;
  bool sizeChanged_ = false;
  // Samples per audio track.
  int64_t audioSamples_ = 0;
  // Frame size and short-last-frame ability, set from the audio encoder in OpenAudio.
  int frameSize_ = 1024;
  bool smallLast_ = true;
  // Index of the stream that takes damage, or -1 when there is none.
  int corruptStream_ = -1;
  std::set<int64_t> corrupt_;
  int64_t packetsSeen_ = 0;
  // Set while a planned hit waits for a packet big enough to take it.
  bool pending_ = false;
  // Fixed starting value, so the same recipe always gives the same garbage.
  uint64_t seed_ = 0x5eed;
};

// ---- the cache -------------------------------------------------------------------------------

uint64_t Fnv1a(const std::string& s) {
  // FNV-1a in 64 bits: each byte is xored in, then the state is multiplied by the FNV prime.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// 16 lowercase hex digits, zero-padded; the buffer holds them plus the terminating zero.
std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The environment variable QV_FIXTURE_CACHE wins over the build-time default; an empty value from
// either means no shared cache.
std::string SharedCacheDir() {
  if (const char* env = std::getenv("QV_FIXTURE_CACHE")) return env;
#ifdef QV_FIXTURE_CACHE_DEFAULT
  return QV_FIXTURE_CACHE_DEFAULT;
#else
  return "";
#endif
}

// The shared cache keeps the files of this build of the generator in a folder named after the
// build stamp, so that an older generator's files are never reused; the first process of a new
// build removes the folders of older ones.
std::string SharedCacheFolder(const std::string& root) {
  // Hashes the compile date, time and file name, so the stamp changes each time this file is
  // compiled again.
  static const std::string stamp = Hex(Fnv1a(__DATE__ " " __TIME__ " " __FILE__));
  static std::once_flag once;
  // Once per process: when this build's folder already exists nothing is removed; otherwise it is
  // created, and every other entry under root, file or folder, is deleted. Errors are ignored.
  std::call_once(once, [&] {
    std::error_code ec;
    if (fs::exists(root + "/" + stamp, ec)) return;
    fs::create_directories(root + "/" + stamp, ec);
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (entry.path().filename() != stamp) fs::remove_all(entry.path(), ec);
  });
  return root + "/" + stamp + "/";
}

// Writes through a temporary name beside the target, so that a reader never sees half a file
// and concurrent writers of the same fixture do not disturb each other.
void WriteAtomically(const FixtureRecipe& recipe, const std::string& path) {
  static std::atomic<int> serial{0};
  // The process id and a per-process serial make the name unique, e.g. "a.mkv.part-1234-1", so
  // writers in different processes or threads never share one.
  std::string tmp = path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  try {
    WriteFixture(recipe, tmp);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  std::error_code ec;
  // On POSIX a rename replaces an existing target in one step.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("fixture " + path + ": cannot rename into place: " + ec.message());
  }
}

}  // namespace

// Writes one fixture straight to path with no caching; failures throw std::runtime_error.
void WriteFixture(const FixtureRecipe& recipe, const std::string& path) {
  Writer(recipe, path).Run();
}

std::string FixtureExtension(const FixtureRecipe& recipe) {
  // The container name doubles as the path in error messages; the result is the table's extension,
  // or the first of libavformat's list.
  return FirstExtension(LookUpContainer(recipe.container, recipe.container).ext);
}

// Builds a text that changes whenever a field that shapes the file changes; %.17g prints distinct
// doubles distinctly. The name comes last, and Fixture clears it to get a key for the content
// alone.
std::string FixtureKey(const FixtureRecipe& s) {
  auto map = [](const std::map<std::string, std::string>& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) out += k + "=" + v + ";";
    return out + "}";
  };
  char num[512];
  std::snprintf(num, sizeof num,
                "%dx%d@%d/%d sar%d:%d gop%d fr%d vb%lld|%dHz %dch tone%.17g ab%lld|dur%.17g "
                "gap%.17g-%.17g%s corrupt%d trunc%.17g",
                s.width, s.height, s.frameRate.num, s.frameRate.den, s.sampleAspect.num,
                s.sampleAspect.den, s.gopSize, s.frames, static_cast<long long>(s.videoBitRate),
                s.sampleRate, s.channels, s.toneHz, static_cast<long long>(s.audioBitRate),
                s.duration, s.gapStart, s.gapEnd, s.gapAudio ? "+a" : "", s.corruptPackets,
                s.truncateAt);
  std::string langs;
  for (const auto& l : s.audioLanguages) langs += l + ",";
  for (const auto& l : s.audioTitles) langs += "t:" + l + ",";
  for (const auto& l : s.audioDispositions) langs += "d:" + l + ",";
  std::string subs;
  for (const FixtureSubtitle& t : s.subtitles) {
    subs += "|s" + t.codec + ":" + t.language + ":" + t.title + ":" + t.disposition + ":" + t.text;
    for (int e : t.forcedEvents) subs += ":f" + std::to_string(e);
  }
  for (const FixtureChapter& c : s.chapters) {
    char text[64];
    std::snprintf(text, sizeof text, "|ch%.17g-%.17g:", c.start, c.end);
    subs += text + c.title;
  }
  // Attachment bytes enter the key only through their size and std::hash, not in full.
  for (const FixtureAttachment& a : s.attachments)
    subs += "|at" + a.fileName + ":" + a.mimeType + ":" + std::to_string(a.bytes.size()) + ":" +
            std::to_string(std::hash<std::string>()(a.bytes));
  char change[96] = "";
  if (s.sizeChangeAt > 0)
    std::snprintf(change, sizeof change, "|resize%.17g:%dx%d", s.sizeChangeAt, s.sizeChangeTo.width,
                  s.sizeChangeTo.height);
  // The rotation is appended after any size-change text in the same buffer.
  if (s.rotate) std::snprintf(change + std::strlen(change), sizeof change - std::strlen(change),
                              "|rot%d", s.rotate);
  char mark[48] = "";
  if (s.syncMarkAt > 0) std::snprintf(mark, sizeof mark, "|mark%.17g", s.syncMarkAt);
  return s.container + "|" + s.videoCodec + "|" + s.audioCodec + "|" + s.pixFmt + "|" + num +
         "|audio" + std::to_string(s.audioStreams) + ":" + langs + "|sub" + s.subtitleCodec + ":" +
         s.subtitleLanguage + subs + "|tags" + map(s.tags) + "|v" + map(s.videoOptions) + "|a" +
         map(s.audioOptions) + "|m" + map(s.muxerOptions) + change + mark + "|name=" + s.name;
}

// Memoises per process under one mutex, so concurrent callers wait while a file is made. The
// returned reference points into byKey, whose nodes never move, and remaking a key later reassigns
// that same string.
const std::string& Fixture(const FixtureRecipe& recipe) {
  static std::mutex mutex;
  static std::map<std::string, std::string> byKey;   // guarded by mutex
  static std::map<std::string, std::string> byPath;  // path -> key, guarded by mutex
  std::lock_guard lock(mutex);

  const std::string key = FixtureKey(recipe);
  std::error_code ec;
  // A test may have removed or renamed its fixture: then it is made again.
  if (auto it = byKey.find(key); it != byKey.end() && fs::exists(it->second, ec)) return it->second;

  // The same recipe with another name is the same content: the shared cache ignores the name.
  FixtureRecipe content = recipe;
  content.name.clear();
  const std::string contentKey = FixtureKey(content);
  const std::string ext = FixtureExtension(recipe);

  std::string path;
  // Unnamed fixtures get a name from the content hash, a name starting with '/' is used as an
  // absolute path, and any other name goes under the temporary fixtures folder.
  if (recipe.name.empty())
    path = TempPath("fixtures/fx-" + Hex(Fnv1a(contentKey)) + "." + ext);
  else if (recipe.name.front() == '/')
    path = recipe.name;
  else
    path = TempPath("fixtures/" + recipe.name);
  // One path may serve only one recipe key; asking again with the same key is fine.
  if (auto it = byPath.find(path); it != byPath.end() && it->second != key)
    throw std::logic_error("fixture name " + path + " is already taken by another recipe");

  // Errors are ignored here, since a missing folder shows up later as a write failure.
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string shared = SharedCacheDir();
  if (shared.empty()) {
    WriteAtomically(recipe, path);
  } else {
    // The shared copy is written from the nameless recipe, so recipes that differ only by name
    // share it; each test then gets its own copy at path.
    const std::string cached = SharedCacheFolder(shared) + Hex(Fnv1a(contentKey)) + "." + ext;
    if (!fs::exists(cached, ec)) WriteAtomically(content, cached);
    fs::copy_file(cached, path, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw std::runtime_error("fixture " + path + ": cannot copy from the cache " + cached + ": " +
                               ec.message());
  }
  // Recorded only after the file exists, so a throw above leaves both maps untouched.
  byPath[path] = key;
  return byKey.insert_or_assign(key, path).first->second;
}

std::string SrtDocument(const std::vector<std::string>& texts, double step) {
  // SRT time stamp HH:MM:SS,mmm from seconds: 3723.5 gives 01:02:03,500.
  auto stamp = [](double t) {
    const int64_t ms = std::llround(t * 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return std::string(buf);
  };
  std::string doc;
  for (size_t n = 0; n < texts.size(); ++n) {
    // Cue n + 1 starts at n * step and lasts 0.8 step, so with step 2 the second cue runs
    // 00:00:02,000 --> 00:00:03,600; lines end in CRLF, with a blank line after each cue.
    const double start = double(n) * step;
    doc += std::to_string(n + 1) + "\r\n" + stamp(start) + " --> " + stamp(start + 0.8 * step) +
           "\r\n" + texts[n] + "\r\n\r\n";
  }
  return doc;
}

std::string Reencode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(std::string("no conversion to ") + charset);
  // One iconv call does the conversion; the output has room for four bytes per input byte plus 16.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t oLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  // Unconvertible or incomplete input makes iconv return -1, which is reported as text not
  // representable.
  if (r == size_t(-1)) throw std::runtime_error(std::string("text not representable in ") + charset);
  // Trims the buffer to the bytes iconv wrote.
  out.resize(out.size() - oLeft);
  return out;
}

// Reads back the counter DrawPattern draws, from a decoded luma plane: 0..65535, or -1 when the
// picture is too small or a sample is neither clearly dark nor clearly bright.
int ReadFrameCounter(const uint8_t* luma, int linesize, int width, int height) {
  const int blockW = width / kCounterBits;
  if (blockW < 1 || height < 2) return -1;
  // Samples the middle row of the band at the centre of each block: for 320x240, row 7 at columns
  // 10, 30, ..., 310.
  const int y = CounterBandHeight(height) / 2;
  int value = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const uint8_t v = luma[ptrdiff_t(y) * linesize + bit * blockW + blockW / 2];
    // A value strictly between 64 and 192, as in a blurred or damaged block, fails the whole read.
    if (v > 64 && v < 192) return -1;
    // Most significant bit first, matching the drawing order.
    value = (value << 1) | (v >= 192);
  }
  return value;
}

}  // namespace qv::test
