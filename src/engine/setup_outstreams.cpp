// Output streams as the options make them: the stream of each kind an output gets, its encoder
// context with the options set so far for that kind, the frame rate and pixel format its encoder
// takes, and the copy of such a context that a run opens.
//
// Threads: the streams are made on the thread that opens the output (see setup_output.cpp);
// CloneEncoderContext runs on the job's thread during a run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/presets.h"
#include "engine/setup_internal.h"
#include "media/ffloader.h"
#include "media/util.h"

namespace qv {

// Copies the options set so far on the option context of a kind into a real codec context.
void TCustomFFmpeg::setCodecOptionsFromContext(AVCodecContext* dst, TOptionKind kind, int flags) {
  // The first pass copies, for each option name set so far, the value held on this kind's option
  // context into `dst`. A name counts only when `av_opt_find` matches it under `flags`, so a
  // caller that passes encoding or decoding flags for the kind gets only the options meant for
  // that side. `av_opt_get` hands back an allocated string, which is freed after each set.
  AVCodecContext* src = ctx_.Codec[kind].get();
  for (const std::string& name : ctx_.SetNames) {
    const AVOption* o = ff::avutil.av_opt_find(src, name.c_str(), nullptr, flags, 0);
    if (!o) continue;
    uint8_t* value = nullptr;
    if (ff::avutil.av_opt_get(src, name.c_str(), 0, &value) >= 0 && value) {
      ff::avutil.av_opt_set(dst, name.c_str(), reinterpret_cast<char*>(value), 0);
      ff::avutil.av_free(value);
    }
  }
  // Names given with a kind letter in front ("ab", "vb", "abt") live under the rest of the name.
  char letter = kind == okAudio ? 'a' : kind == okVideo ? 'v' : kind == okSubtitle ? 's' : 0;
  // The second pass skips everything when the kind has no letter, and skips any name that is
  // itself an option. For example, with kind okAudio and "ab" set, "ab" is not an option but "b"
  // is, so the value that "b" holds on the option context is copied into `dst` as "b".
  for (const std::string& name : ctx_.SetNames) {
    if (!letter || name.size() < 2 || name[0] != letter) continue;
    const char* rest = name.c_str() + 1;
    if (ff::avutil.av_opt_find(src, name.c_str(), nullptr, 0, 0)) continue;
    if (!ff::avutil.av_opt_find(src, rest, nullptr, 0, 0)) continue;
    uint8_t* value = nullptr;
    if (ff::avutil.av_opt_get(src, rest, 0, &value) >= 0 && value) {
      ff::avutil.av_opt_set(dst, rest, reinterpret_cast<char*>(value), 0);
      ff::avutil.av_free(value);
    }
  }
}

// Builds a dictionary from the pairs in list order. An empty list yields a pointer that holds
// nothing.
DictionaryPtr TCustomFFmpeg::privateOptions(
    const std::vector<std::pair<std::string, std::string>>& list) {
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : list) dictSet(&d, k, v);
  return DictionaryPtr(d);
}

// An empty name returns null and means no encoder was named, so the caller guesses one. A name
// that is unknown, or that names a codec of another media type, goes to fail.
const AVCodec* TCustomFFmpeg::lookupCodec(const std::string& name, AVMediaType type, bool encoder) {
  if (name.empty()) return nullptr;
  const AVCodec* c = FindCodecByName(name, encoder);
  const char* what = encoder ? "encoder" : "decoder";
  if (!c) fail(format("Unknown %s '%s'", what, name.c_str()));
  if (c->type != type) fail(format("Invalid %s type '%s'", what, name.c_str()));
  return c;
}

// Allocates a fresh context for `codec`; when `src` is null, that context is returned untouched.
// `av_opt_copy` brings over the AVOption-backed fields, and the fields below are copied one by
// one. The layout is uninitialised before the copy, so the copy starts from an empty layout.
CodecContextPtr CloneEncoderContext(const AVCodecContext* src, const AVCodec* codec) {
  CodecContextPtr c(ff::avcodec.avcodec_alloc_context3(codec));
  if (!c || !src) return c;
  AVCodecContext* d = c.get();
  ff::avutil.av_opt_copy(d, src);
  d->codec_type = src->codec_type;
  d->codec_id = src->codec_id;
  d->codec_tag = src->codec_tag;
  d->time_base = src->time_base;
  d->framerate = src->framerate;
  d->width = src->width;
  d->height = src->height;
  d->sample_aspect_ratio = src->sample_aspect_ratio;
  d->pix_fmt = src->pix_fmt;
  d->sample_fmt = src->sample_fmt;
  d->sample_rate = src->sample_rate;
  ff::avutil.av_channel_layout_uninit(&d->ch_layout);
  ff::avutil.av_channel_layout_copy(&d->ch_layout, &src->ch_layout);
  d->flags = src->flags;
  d->flags2 = src->flags2;
  d->global_quality = src->global_quality;
  d->gop_size = src->gop_size;
  d->thread_count = src->thread_count;
  d->intra_dc_precision = src->intra_dc_precision;
  d->rc_initial_buffer_occupancy = src->rc_initial_buffer_occupancy;
  // Matrices are deep-copied, 64 entries each. `avcodec_free_context` frees these buffers, so
  // sharing the source's pointers would free the same buffer once for each context.
  auto matrix = [](const uint16_t* m) -> uint16_t* {
    if (!m) return nullptr;
    auto* p = static_cast<uint16_t*>(ff::avutil.av_malloc(64 * sizeof(uint16_t)));
    if (p) memcpy(p, m, 64 * sizeof(uint16_t));
    return p;
  };
  d->intra_matrix = matrix(src->intra_matrix);
  d->inter_matrix = matrix(src->inter_matrix);
  // Overrides are copied only when the source has a positive count and an array. If the allocation
  // fails, the clone simply has no overrides and keeps a count of zero.
  if (src->rc_override_count > 0 && src->rc_override) {
    size_t bytes = size_t(src->rc_override_count) * sizeof(RcOverride);
    auto* p = static_cast<RcOverride*>(ff::avutil.av_malloc(bytes));
    if (p) {
      memcpy(p, src->rc_override, bytes);
      d->rc_override = p;
      d->rc_override_count = src->rc_override_count;
    }
  }
  return c;
}

// Checks the stream cap before allocating. `avformat_new_stream` has already counted the new
// stream, so the first stream gets id 0. The setup is owned through a unique_ptr in the matching
// output's Streams, so the returned reference stays valid when that vector grows.
TOutputStreamSetup& TCustomFFmpeg::newStream(AVFormatContext* oc, AVMediaType type) {
  if (oc->nb_streams >= unsigned(kMaxStreams)) fail("Could not alloc stream");
  AVStream* st = ff::avformat.avformat_new_stream(oc, nullptr);
  if (!st) fail("Could not alloc stream");
  st->id = int(oc->nb_streams) - 1;
  TOutputContext* out = nullptr;
  for (auto& f : outputs_)
    if (f.ctx() == oc) out = f.Out.get();
  if (!out) fail("Could not alloc stream");
  auto setup = std::make_unique<TOutputStreamSetup>();
  setup->Stream = st;
  setup->Type = type;
  st->codecpar->codec_type = type;
  out->Streams.push_back(std::move(setup));
  return *out->Streams.back();
}

// The encoder context of a new output stream: the named encoder, else the one the container
// suggests for the file name; the options set so far for that kind are copied into it.
AVCodecContext* TCustomFFmpeg::newEncoderContext(TOutputStreamSetup& s, AVFormatContext* oc,
                                                 const std::string& codecName, AVMediaType type,
                                                 TOptionKind kind, int paramFlag) {
  // With no name given, the container's format and file name choose the codec id. If no encoder
  // exists for that id, the id is still written to codecpar and `s.Codec` stays null; openEncoder
  // later fails on that id.
  const AVCodec* codec = lookupCodec(codecName, type, true);
  if (!codec) {
    AVCodecID id = ff::avformat.av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
    codec = ff::avcodec.avcodec_find_encoder(id);
    if (!codec) s.Stream->codecpar->codec_id = id;
  }
  s.Codec = codec;
  s.Encoder.reset(ff::avcodec.avcodec_alloc_context3(codec));
  if (!s.Encoder) fail("Could not alloc stream");
  AVCodecContext* c = s.Encoder.get();
  c->codec_type = type;
  if (codec) c->codec_id = codec->id;
  // OR-ing in the encoding flag limits the first pass of setCodecOptionsFromContext to this kind's
  // encoder options.
  setCodecOptionsFromContext(c, kind, paramFlag | AV_OPT_FLAG_ENCODING_PARAM);
  return c;
}

// The frame rate a video encoder gets for pictures of `rate`: the nearest one it takes when it
// takes a fixed list (unless the rate is forced), with a warning when that is another.
AVRational TCustomFFmpeg::encoderFrameRate(const TOutputStreamSetup& s, const AVCodecContext* c,
                                           AVRational rate) {
  const AVCodec* codec = s.Codec;
  // The rate is returned unchanged when there is no codec, when the codec takes any rate, or when
  // the rate is forced.
  if (!codec || !codec->supported_framerates || s.ForceFps) return rate;
  // MPEG-1 lists five rates after its eight standard ones that it refuses unless unofficial
  // streams are allowed.
  std::vector<AVRational> rates;
  // The codec's list ends at the first entry with a zero numerator. Cutting it to eight happens
  // only when compliance is stricter than unofficial.
  for (const AVRational* r = codec->supported_framerates; r->num; ++r) rates.push_back(*r);
  if (codec->id == AV_CODEC_ID_MPEG1VIDEO && c->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL &&
      rates.size() > 8)
    rates.resize(8);
  // Puts the terminator back after the copy and the cut, since `av_find_nearest_q_idx` scans until
  // it finds one.
  rates.push_back(AVRational{0, 0});
  // For example, a codec listing 25/1 and 30/1 that is given 24/1 picks 25/1, and the warning is
  // logged because 25/1 differs from 24/1.
  AVRational chosen = rates[size_t(ff::avutil.av_find_nearest_q_idx(rate, rates.data()))];
  if (av_cmp_q(chosen, rate) != 0)
    log(llWarning, format("Encoder %s does not take %d/%d fps; the output uses %d/%d fps",
                          codec->name, rate.num, rate.den, chosen.num, chosen.den));
  return chosen;
}

void TCustomFFmpeg::newVideoStream(AVFormatContext* oc) {
  TOutputStreamSetup& s = newStream(oc, AVMEDIA_TYPE_VIDEO);
  // The pending video filters move to this stream. The clear makes sure the next video stream
  // starts with none.
  s.BitstreamFilters = std::move(opt_.BitstreamFilters[0]);
  opt_.BitstreamFilters[0].clear();
  s.CropTop = opt_.CropTop;
  s.CropBottom = opt_.CropBottom;
  s.CropLeft = opt_.CropLeft;
  s.CropRight = opt_.CropRight;
  s.PadTop = opt_.PadTop;
  s.PadBottom = opt_.PadBottom;
  s.PadLeft = opt_.PadLeft;
  s.PadRight = opt_.PadRight;
  std::copy(std::begin(opt_.PadColor), std::end(opt_.PadColor), s.PadColor);
  s.ForceFps = opt_.ForceFps;
  // Padding enlarges the encoded frame: 720x576 with PadTop and PadBottom of 8 gives 720x592. The
  // sample aspect ratio is still worked out from the unpadded size.
  int width = opt_.FrameWidth + opt_.PadLeft + opt_.PadRight;
  int height = opt_.FrameHeight + opt_.PadTop + opt_.PadBottom;
  AVRational sar = sarFromDisplay(opt_.FrameAspectRatio, opt_.FrameWidth, opt_.FrameHeight);
  s.DefaultsFile = opt_.VideoDefaultsFile;
  s.DefaultsStream = opt_.VideoDefaultsStream;
  s.SizeFromInput = !opt_.FrameSizeAsked;
  s.RateFromInput = !opt_.FrameRateAsked;
  s.AspectFromInput = !opt_.FrameAspectAsked;
  s.PixFmtFromInput = !opt_.FramePixFmtAsked;
  s.DisplayAspect = opt_.FrameAspectRatio;
  s.BurnFile = opt_.BurnFile;
  s.BurnStream = opt_.BurnStream;
  s.BurnForcedOnly = opt_.BurnForcedOnly;
  // Burn-in settings apply to this one stream only and are reset to "none".
  opt_.BurnFile = opt_.BurnStream = -1;
  opt_.BurnForcedOnly = false;

  if (opt_.VideoStreamCopy) {
    s.StreamCopy = true;
    // A copied stream gets only the sample aspect ratio here; no encoder context is made.
    s.Stream->sample_aspect_ratio = sar;
  } else {
    // A rate that is unset or has a non-positive part falls back to 25/1.
    AVRational rate =
        opt_.FrameRate.num > 0 && opt_.FrameRate.den > 0 ? opt_.FrameRate : AVRational{25, 1};
    AVCodecContext* c = newEncoderContext(s, oc, opt_.VideoCodecName, AVMEDIA_TYPE_VIDEO, okVideo,
                                          AV_OPT_FLAG_VIDEO_PARAM);
    const AVCodec* codec = s.Codec;
    rate = encoderFrameRate(s, c, rate);
    c->framerate = rate;
    // The time base is one frame: a rate of 30000/1001 gives 1001/30000.
    c->time_base = av_inv_q(rate);
    c->width = width;
    c->height = height;
    c->sample_aspect_ratio = sar;
    c->pix_fmt = opt_.FramePixFmt;
    // When the encoder is known, the asked pixel format goes through EncoderPixelFormat.
    if (codec) c->pix_fmt = EncoderPixelFormat(codec, c->pix_fmt);
    if (opt_.IntraOnly) c->gop_size = 0;
    // SameQuality sets the qscale flag even when VideoQscale is 0, which leaves global_quality at
    // 0. Otherwise the quality is the qscale times FF_QP2LAMBDA.
    if (opt_.VideoQscale > 0 || opt_.SameQuality) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = static_cast<int>(FF_QP2LAMBDA * opt_.VideoQscale);
    }
    auto matrix = [](const std::vector<uint16_t>& m) -> uint16_t* {
      // A matrix is used only when it has exactly 64 entries; any other size leaves the field
      // null.
      if (m.size() != 64) return nullptr;
      auto* p = static_cast<uint16_t*>(ff::avutil.av_malloc(64 * sizeof(uint16_t)));
      if (p) std::copy(m.begin(), m.end(), p);
      return p;
    };
    c->intra_matrix = matrix(opt_.IntraMatrix);
    c->inter_matrix = matrix(opt_.InterMatrix);
    // Rate-control override: start,end,q entries separated by "/".
    std::vector<RcOverride> overrides;
    if (!opt_.RcOverride.empty()) {
      const char* p = opt_.RcOverride.c_str();
      for (;;) {
        int start, end, q;
        // Parsing "0,100,5/101,200,-50" gives frames 0–100 at qscale 5, then frames 101–200 with
        // qscale 0 and quality factor 0.5. A malformed entry, including an empty one after a
        // trailing "/", fails.
        if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) fail("error parsing rc_override");
        RcOverride o{};
        o.start_frame = start;
        o.end_frame = end;
        if (q > 0) {
          o.qscale = q;
          o.quality_factor = 1.0f;
        } else {
          o.qscale = 0;
          o.quality_factor = -q / 100.0f;
        }
        overrides.push_back(o);
        p = strchr(p, '/');
        if (!p) break;
        ++p;
      }
      auto* arr =
          static_cast<RcOverride*>(ff::avutil.av_malloc(overrides.size() * sizeof(RcOverride)));
      if (!arr) fail("error parsing rc_override");
      std::copy(overrides.begin(), overrides.end(), arr);
      c->rc_override = arr;
      c->rc_override_count = int(overrides.size());
    }
    // An unset initial occupancy becomes three quarters of the buffer: a buffer of 1000000 gives
    // 750000.
    if (!c->rc_initial_buffer_occupancy) c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    // The option holds the precision in bits, and the encoder takes it as an offset from 8: a
    // value of 10 gives 2.
    c->intra_dc_precision = opt_.IntraDcPrecision - 8;
    if (opt_.Psnr) c->flags |= AV_CODEC_FLAG_PSNR;
    if (opt_.Pass == 1) c->flags |= AV_CODEC_FLAG_PASS1;
    if (opt_.Pass == 2) c->flags |= AV_CODEC_FLAG_PASS2;
    c->thread_count = opt_.ThreadCount;
    if (opt_.VideoCodecTag) c->codec_tag = opt_.VideoCodecTag;
    // Bit 1 forces a global header, and a value of 0 defers to the container's AVFMT_GLOBALHEADER.
    // Bit 2 adds a local header, so a value of 3 sets both.
    if ((opt_.VideoGlobalHeader & 1) ||
        (opt_.VideoGlobalHeader == 0 && (oc->oformat->flags & AVFMT_GLOBALHEADER)))
      c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (opt_.VideoGlobalHeader & 2) c->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[okVideo]);
    s.Stream->sample_aspect_ratio = sar;
  }
  // The tag also goes on codecpar, so a copied stream carries it too.
  if (opt_.VideoCodecTag) s.Stream->codecpar->codec_tag = opt_.VideoCodecTag;
  // These per-stream choices are reset so the next video stream starts without them.
  opt_.VideoDisable = false;
  opt_.VideoCodecName.clear();
  opt_.VideoStreamCopy = false;
}

void TCustomFFmpeg::newAudioStream(AVFormatContext* oc) {
  TOutputStreamSetup& s = newStream(oc, AVMEDIA_TYPE_AUDIO);
  // Audio filters sit in slot 1, moved out and cleared just as for video.
  s.BitstreamFilters = std::move(opt_.BitstreamFilters[1]);
  opt_.BitstreamFilters[1].clear();
  int rate = opt_.AudioSampleRate;
  if (opt_.AudioStreamCopy) {
    s.StreamCopy = true;
  } else {
    AVCodecContext* c = newEncoderContext(s, oc, opt_.AudioCodecName, AVMEDIA_TYPE_AUDIO, okAudio,
                                          AV_OPT_FLAG_AUDIO_PARAM);
    const AVCodec* codec = s.Codec;
    // Any qscale above -99999 counts as asked.
    if (opt_.AudioQscale > -99999.0f) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = static_cast<int>(FF_QP2LAMBDA * opt_.AudioQscale);
    }
    // The layout is emptied first. It then either gets set from the options below or stays empty
    // for the run's set-up to fill.
    ff::avutil.av_channel_layout_uninit(&c->ch_layout);
    // Nothing asked and an input there: the set-up of the run takes the rate and the channels
    // of the input stream mapped to this one (an input of several audio streams leaves those of
    // its last stream in the option fields).
    bool fromInput = !inputs_.empty();
    // A layout is built from the mask when one is given. If its channel count differs from
    // AudioChannels, or there is no mask so the count is 0, the default layout for that count
    // replaces it; for example, a stereo mask with 6 channels asked gives the default 6-channel
    // layout.
    if (!fromInput || opt_.AudioChannelsAsked) {
      AVChannelLayout layout{};
      if (opt_.ChannelLayout) ff::avutil.av_channel_layout_from_mask(&layout, opt_.ChannelLayout);
      if (layout.nb_channels != opt_.AudioChannels) {
        ff::avutil.av_channel_layout_uninit(&layout);
        ff::avutil.av_channel_layout_default(&layout, opt_.AudioChannels);
      }
      // The struct assignment hands the layout's contents to the context; the local variable is
      // not freed afterwards.
      c->ch_layout = layout;
    }
    // A rate of 0 leaves the sample rate for the run's set-up to take from the input.
    if (fromInput && !opt_.AudioSampleRateAsked) rate = 0;
    c->sample_fmt = opt_.AudioSampleFmt;
    if (codec && codec->sample_fmts) {
      bool listed = false;
      for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
        if (*p == c->sample_fmt) listed = true;
      // A sample format the encoder does not list gives way to the first one it lists.
      if (!listed) c->sample_fmt = codec->sample_fmts[0];
    }
    c->sample_rate = rate;
    // The time base is one sample: 48000 gives 1/48000. An unknown rate gives the placeholder 1/1.
    c->time_base = AVRational{1, rate > 0 ? rate : 1};
    c->thread_count = opt_.ThreadCount;
    if (opt_.AudioCodecTag) c->codec_tag = opt_.AudioCodecTag;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[okAudio]);
  }
  if (opt_.AudioCodecTag) s.Stream->codecpar->codec_tag = opt_.AudioCodecTag;
  // Set for copied streams as well, with the same 1/1 placeholder when the rate is 0.
  s.Stream->time_base = AVRational{1, rate > 0 ? rate : 1};
  if (!opt_.AudioLanguage.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "language", opt_.AudioLanguage.c_str(), 0);
  if (!opt_.AudioTitle.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "title", opt_.AudioTitle.c_str(), 0);
  opt_.AudioTitle.clear();
  opt_.AudioDisable = false;
  opt_.AudioCodecName.clear();
  opt_.AudioStreamCopy = false;
}

void TCustomFFmpeg::newSubtitleStream(AVFormatContext* oc) {
  TOutputStreamSetup& s = newStream(oc, AVMEDIA_TYPE_SUBTITLE);
  s.BitstreamFilters = std::move(opt_.BitstreamFilters[2]);
  opt_.BitstreamFilters[2].clear();
  if (opt_.SubtitleStreamCopy) {
    s.StreamCopy = true;
  } else {
    AVCodecContext* c = newEncoderContext(s, oc, opt_.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE,
                                          okSubtitle, AV_OPT_FLAG_SUBTITLE_PARAM);
    // Subtitle timing is kept in milliseconds.
    c->time_base = AVRational{1, 1000};
    if (opt_.SubtitleCodecTag) c->codec_tag = opt_.SubtitleCodecTag;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[2]);
  }
  if (!opt_.SubtitleLanguage.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "language", opt_.SubtitleLanguage.c_str(), 0);
  if (!opt_.SubtitleTitle.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "title", opt_.SubtitleTitle.c_str(), 0);
  // Flags joined by "+"; names the libraries do not know are left out with a warning.
  for (size_t pos = 0; pos < opt_.SubtitleDisposition.size();) {
    size_t plus = opt_.SubtitleDisposition.find('+', pos);
    if (plus == std::string::npos) plus = opt_.SubtitleDisposition.size();
    const std::string flag = opt_.SubtitleDisposition.substr(pos, plus - pos);
    // "default+forced" sets two bits. An empty piece, as in "a++b", is skipped silently. A name
    // the library rejects returns a non-positive value and is warned about.
    const int bit = flag.empty() ? 0 : ff::avformat.av_disposition_from_string(flag.c_str());
    if (bit > 0)
      s.Stream->disposition |= bit;
    else if (!flag.empty())
      log(llWarning, format("Unknown subtitle flag \"%s\" is left out", flag.c_str()));
    // When the last piece has been read, `plus` equals the length, so this step ends the loop.
    pos = plus + 1;
  }
  // Every subtitle option is reset so it applies to one stream only.
  opt_.SubtitleDisable = false;
  opt_.SubtitleCodecName.clear();
  opt_.SubtitleStreamCopy = false;
  opt_.SubtitleLanguage.clear();
  opt_.SubtitleTitle.clear();
  opt_.SubtitleDisposition.clear();
}

void TCustomFFmpeg::NewVideoStream() {
  // Each public entry adds its stream to the most recently added output and fails when there is
  // none.
  if (outputs_.empty()) fail("At least one output file must be specified");
  newVideoStream(outputs_.back().ctx());
}
void TCustomFFmpeg::NewAudioStream() {
  if (outputs_.empty()) fail("At least one output file must be specified");
  newAudioStream(outputs_.back().ctx());
}
void TCustomFFmpeg::NewSubtitleStream() {
  if (outputs_.empty()) fail("At least one output file must be specified");
  newSubtitleStream(outputs_.back().ctx());
}

}  // namespace qv
