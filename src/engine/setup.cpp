// Input and output set-up: opening inputs, creating outputs and their streams, and the set-up
// phase that starts every run.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/burnin.h"
#include "engine/job.h"
#include "engine/presets.h"
#include "engine/subtitletext.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

namespace {

// The video codec a container gets when none is named. Audio containers of today's libraries
// name a picture codec only to carry cover art (mp3, flac, aiff): a conversion into them makes
// no video stream, as it did when those containers had no video codec at all.
AVCodecID DefaultVideoCodec(const AVOutputFormat* fmt) {
  if (fmt->video_codec == AV_CODEC_ID_PNG && fmt->audio_codec != AV_CODEC_ID_NONE)
    return AV_CODEC_ID_NONE;
  return fmt->video_codec;
}

// The pixel format an encoder gets for pictures of format src: src itself when the encoder takes
// it, else the closest one it takes. The JPEG encoder lists the limited-range YUV formats but
// refuses them at the default compliance; it gets their full-range twins.
AVPixelFormat EncoderPixelFormat(const AVCodec* codec, AVPixelFormat src) {
  if (codec->id == AV_CODEC_ID_MJPEG) {
    switch (src) {
      case AV_PIX_FMT_YUV420P: src = AV_PIX_FMT_YUVJ420P; break;
      case AV_PIX_FMT_YUV422P: src = AV_PIX_FMT_YUVJ422P; break;
      case AV_PIX_FMT_YUV444P: src = AV_PIX_FMT_YUVJ444P; break;
      default: break;
    }
  }
  if (!codec->pix_fmts) return src;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == src) return src;
  if (src == AV_PIX_FMT_NONE) return codec->pix_fmts[0];
  AVPixelFormat best =
      ff::avcodec.avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, src, 0, nullptr);
  return best == AV_PIX_FMT_NONE ? codec->pix_fmts[0] : best;
}

// A video stream's picture as the option fields describe it: its size, turned upright when it is
// stored on its side and autorotate is on, and the shape it is shown at (stored size x sample
// aspect; 4:3 when the size is unknown and no aspect is stored).
struct TShownVideo {
  int Width = 0, Height = 0;
  float Aspect = 0;
  int Rotation = 0;  // of the stream, degrees clockwise
};
TShownVideo shownVideo(const AVStream* st, bool autoRotate) {
  const AVCodecParameters* par = st->codecpar;
  TShownVideo v;
  v.Width = par->width;
  v.Height = par->height;
  AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  if (par->width > 0 && par->height > 0)
    v.Aspect = static_cast<float>(av_q2d(sar) * par->width / par->height);
  else if (!sar.num)
    v.Aspect = 4.0f / 3.0f;
  v.Rotation = DisplayRotation(st);
  if (autoRotate && (v.Rotation == 90 || v.Rotation == 270)) {
    std::swap(v.Width, v.Height);
    if (v.Aspect > 0) v.Aspect = 1.0f / v.Aspect;
  }
  return v;
}

}  // namespace

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* mediaTypeName(AVMediaType t) {
  const char* s = ff::avutil.av_get_media_type_string(t);
  return s ? s : "unknown";
}

void dictSet(AVDictionary** d, const std::string& k, const std::string& v) {
  ff::avutil.av_dict_set(d, k.c_str(), v.c_str(), 0);
}

// Keys of earlier generations that today's muxers know under their generic names.
std::string genericMetadataKey(const std::string& key) {
  if (key == "author") return "artist";
  if (key == "year") return "date";
  return key;
}

bool hasPrivateOption(const AVClass* cls, const char* name) {
  return cls && ff::avutil.av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// The absolute form of a local file name with its folder's links, "." and ".." resolved (the
// name itself may not exist yet); empty when its folder cannot be found (addresses among them).
std::string resolvedPath(const std::string& name) {
  if (name.empty()) return "";
  char buf[PATH_MAX];
  if (realpath(name.c_str(), buf)) return buf;
  size_t slash = name.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "";
  if (!realpath(folder.c_str(), buf)) return "";
  std::string dir = buf;
  return dir == "/" ? "/" + base : dir + "/" + base;
}

// True when the two names lead to one file: the same device and inode when both exist (links of
// either kind, "./" and other spellings), else the same resolved path.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  std::string ra = resolvedPath(a), rb = resolvedPath(b);
  return !ra.empty() && ra == rb;
}

}  // namespace

// Copies the options set so far on the option context of a kind into a real codec context.
void TCustomFFmpeg::setCodecOptionsFromContext(AVCodecContext* dst, TOptionKind kind, int flags) {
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

void TCustomFFmpeg::setFormatOptions(AVFormatContext* dst) {
  AVFormatContext* src = ctx_.Format.get();
  for (const std::string& name : ctx_.SetNames) {
    if (!ff::avutil.av_opt_find(src, name.c_str(), nullptr, 0, 0)) continue;
    uint8_t* value = nullptr;
    if (ff::avutil.av_opt_get(src, name.c_str(), 0, &value) >= 0 && value) {
      ff::avutil.av_opt_set(dst, name.c_str(), reinterpret_cast<char*>(value), 0);
      ff::avutil.av_free(value);
    }
  }
}

DictionaryPtr TCustomFFmpeg::privateOptions(
    const std::vector<std::pair<std::string, std::string>>& list) {
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : list) dictSet(&d, k, v);
  return DictionaryPtr(d);
}

const AVCodec* TCustomFFmpeg::lookupCodec(const std::string& name, AVMediaType type, bool encoder) {
  if (name.empty()) return nullptr;
  const AVCodec* c = FindCodecByName(name, encoder);
  const char* what = encoder ? "encoder" : "decoder";
  if (!c) fail(format("Unknown %s '%s'", what, name.c_str()));
  if (c->type != type) fail(format("Invalid %s type '%s'", what, name.c_str()));
  return c;
}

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
  auto matrix = [](const uint16_t* m) -> uint16_t* {
    if (!m) return nullptr;
    auto* p = static_cast<uint16_t*>(ff::avutil.av_malloc(64 * sizeof(uint16_t)));
    if (p) memcpy(p, m, 64 * sizeof(uint16_t));
    return p;
  };
  d->intra_matrix = matrix(src->intra_matrix);
  d->inter_matrix = matrix(src->inter_matrix);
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

// ---------------------------------------------------------------------------------------------
// OpenInput

bool TCustomFFmpeg::formatOptionsSet() {
  AVFormatContext* src = ctx_.Format.get();
  for (const std::string& name : ctx_.SetNames)
    if (ff::avutil.av_opt_find(src, name.c_str(), nullptr, 0, 0)) return true;
  return false;
}

bool TCustomFFmpeg::OpenInput(const std::string& fileName, AVFormatContext* probed,
                              const std::string& probedFormat) {
  // The probed context is this call's on every way out: taken over or closed.
  InputContextPtr probedHolder(probed);
  auto clearPending = [this] {
    opt_.InputFormat = nullptr;
    opt_.OutputFormat = nullptr;
    opt_.VideoChannel = 0;
    opt_.VideoCodecName.clear();
    opt_.AudioCodecName.clear();
    opt_.SubtitleCodecName.clear();
  };
  try {
    if (inputs_.size() >= size_t(kMaxFiles)) fail("Too many input files");
    InputContextPtr holder;  // takes the context once it is opened

    // Parameters of raw inputs and devices are options of their demuxers today.
    DictionaryPtr opts(nullptr);
    {
      AVDictionary* d = nullptr;
      const AVClass* cls = opt_.InputFormat ? opt_.InputFormat->priv_class : nullptr;
      if (hasPrivateOption(cls, "sample_rate"))
        dictSet(&d, "sample_rate", std::to_string(opt_.AudioSampleRate));
      if (hasPrivateOption(cls, "ch_layout")) {
        AVChannelLayout l{};
        ff::avutil.av_channel_layout_default(&l, opt_.AudioChannels);
        char buf[64] = "";
        ff::avutil.av_channel_layout_describe(&l, buf, sizeof buf);
        dictSet(&d, "ch_layout", buf);
      }
      if (hasPrivateOption(cls, "framerate") && opt_.FrameRate.num > 0)
        dictSet(&d, "framerate", format("%d/%d", opt_.FrameRate.num, opt_.FrameRate.den));
      int w = opt_.FrameWidth + opt_.PadLeft + opt_.PadRight;
      int h = opt_.FrameHeight + opt_.PadTop + opt_.PadBottom;
      if (hasPrivateOption(cls, "video_size") && w > 0 && h > 0)
        dictSet(&d, "video_size", format("%dx%d", w, h));
      if (hasPrivateOption(cls, "pixel_format") && opt_.FramePixFmt != AV_PIX_FMT_NONE)
        dictSet(&d, "pixel_format", ff::avutil.av_get_pix_fmt_name(opt_.FramePixFmt));
      if (hasPrivateOption(cls, "channel") && opt_.VideoChannel)
        dictSet(&d, "channel", std::to_string(opt_.VideoChannel));
      if (hasPrivateOption(cls, "standard") && !opt_.VideoStandard.empty())
        dictSet(&d, "standard", opt_.VideoStandard);
      if (opt_.LoopInput) dictSet(&d, "loop", "1");
      for (const auto& [k, v] : ctx_.DemuxerPrivate) dictSet(&d, k, v);
      opts.reset(d);
    }

    const AVCodec* vdec = nullptr;
    const AVCodec* adec = nullptr;
    const AVCodec* sdec = nullptr;
    try {
      vdec = lookupCodec(opt_.VideoCodecName, AVMEDIA_TYPE_VIDEO, false);
      adec = lookupCodec(opt_.AudioCodecName, AVMEDIA_TYPE_AUDIO, false);
      sdec = lookupCodec(opt_.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, false);
    } catch (const FFmpegException& e) {
      errorText_ = e.what();
      clearPending();
      return false;
    }
    if (opt_.ImageCompat && !vdec) vdec = ff::avcodec.avcodec_find_decoder(AV_CODEC_ID_PGMYUV);

    // A context the prober has just opened and analysed is what this open would make, as long
    // as nothing asked for here changes how the file is opened or analysed: the same demuxer
    // (forced by the same name, or detected both times), no demuxer, format or decoder options,
    // no program chosen (its streams are left out of the analysis).
    const AVInputFormat* probedFmt =
        probedFormat.empty() ? nullptr : ff::avformat.av_find_input_format(probedFormat.c_str());
    const bool takeProbed = probedHolder && !opts && !vdec && !adec && !sdec &&
                            opt_.ProgramId < 0 && probedFmt == opt_.InputFormat &&
                            (probedFormat.empty() || probedFmt) && !formatOptionsSet();
    int ret = 0;
    AVFormatContext* ic = nullptr;
    if (takeProbed) {
      ic = probedHolder.release();
      holder.reset(ic);
      ic->flags |= AVFMT_FLAG_NONBLOCK;
    } else {
      probedHolder.reset();
      ic = ff::avformat.avformat_alloc_context();
      if (!ic) fail("avformat_alloc_context failed");
      setFormatOptions(ic);
      if (vdec) {
        ic->video_codec_id = vdec->id;
        ic->video_codec = vdec;
      }
      if (adec) {
        ic->audio_codec_id = adec->id;
        ic->audio_codec = adec;
      }
      if (sdec) {
        ic->subtitle_codec_id = sdec->id;
        ic->subtitle_codec = sdec;
      }
      ic->flags |= AVFMT_FLAG_NONBLOCK;

      AVDictionary* o = opts.release();
      int r = OpenInputFile(&ic, EncodeFileName(fileName), opt_.InputFormat, &o);
      opts.reset(o);
      if (r < 0) {
        // ic was freed by the library.
        errorText_ = OpenErrorText(fileName, r);
        clearPending();
        return false;
      }
      holder.reset(ic);

      if (opt_.ProgramId >= 0) {
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
          AVProgram* prog = ic->programs[p];
          if (prog->id == opt_.ProgramId) continue;
          for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
            ic->streams[prog->stream_index[k]]->discard = AVDISCARD_ALL;
        }
        bool found = false;
        for (unsigned p = 0; p < ic->nb_programs; ++p)
          if (ic->programs[p]->id == opt_.ProgramId) {
            found = true;
            for (unsigned k = 0; k < ic->programs[p]->nb_stream_indexes; ++k)
              ic->streams[ic->programs[p]->stream_index[k]]->discard = AVDISCARD_DEFAULT;
          }
        if (!found && ic->nb_programs > 0)
          for (unsigned s = 0; s < ic->nb_streams; ++s) ic->streams[s]->discard = AVDISCARD_ALL;
      }

      {
        CodecLockGuard lock;
        ret = ff::avformat.avformat_find_stream_info(ic, nullptr);
      }
    }
    // The pass succeeds as long as it can read; the file is only usable when at least one stream
    // came out with the parameters a decoder needs.
    bool usable = false;
    for (unsigned s = 0; ret >= 0 && s < ic->nb_streams && !usable; ++s)
      usable = HasCodecParameters(ic->streams[s]->codecpar);
    if (!usable) {
      errorText_ = format("%s: could not find codec parameters", fileName.c_str());
      if (opt_.Verbose >= 0) log(llVerbose, errorText_);
      clearPending();
      return false;
    }

    int64_t timestamp = opt_.StartTime;
    if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
    if (opt_.StartTime != 0) {
      int sr = ff::avformat.av_seek_frame(ic, -1, timestamp, AVSEEK_FLAG_BACKWARD);
      if (sr < 0)
        log(llWarning, format("%s: could not seek to position %0.3f", fileName.c_str(),
                              timestamp / 1000000.0));
      opt_.StartTime = 0;
    }

    TInputFile file;
    file.FileName = fileName;
    file.RequestedDecoders.resize(ic->nb_streams);
    // The option fields take the values of the streams an output maps by default: the first
    // video stream that is not a cover picture (a cover picture only when there is nothing
    // else), and the first audio stream.
    bool videoTaken = false, videoTakenIsPicture = false, audioTaken = false;
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      AVStream* st = ic->streams[s];
      AVCodecParameters* par = st->codecpar;
      bool picture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
      bool takeVideo = !videoTaken || (videoTakenIsPicture && !picture);
      switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
          file.RequestedDecoders[s] = vdec ? vdec->name : "";
          if (opt_.VideoDisable)
            st->discard = AVDISCARD_ALL;
          else if (opt_.VideoDiscard)
            st->discard = static_cast<AVDiscard>(opt_.VideoDiscard);
          if (!takeVideo) break;
          videoTaken = true;
          videoTakenIsPicture = picture;
          {
            const TShownVideo shown = shownVideo(st, opt_.AutoRotate);
            opt_.FrameWidth = shown.Width;
            opt_.FrameHeight = shown.Height;
            opt_.FrameAspectRatio = shown.Aspect;
            opt_.InputRotation = shown.Rotation;
          }
          opt_.FrameSizeAsked = opt_.FrameAspectAsked = false;
          opt_.FrameRateAsked = opt_.FramePixFmtAsked = false;
          opt_.VideoDefaultsFile = int(inputs_.size());
          opt_.VideoDefaultsStream = int(s);
          opt_.FramePixFmt = par->format < 0 ? static_cast<AVPixelFormat>(0)
                                             : static_cast<AVPixelFormat>(par->format);
          AVRational rate = st->r_frame_rate;
          AVRational avg = st->avg_frame_rate;
          if (opt_.Verbose >= 0 && avg.num > 0 && avg.den > 0 && rate.num > 0 &&
              av_cmp_q(avg, rate) != 0)
            log(llInfo,
                format("Seems stream %d codec frame rate differs from container frame rate: "
                       "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                       s, av_q2d(avg), avg.num, avg.den, av_q2d(rate), rate.num, rate.den));
          if (rate.num > 0 && rate.den > 0) opt_.FrameRate = rate;
          break;
        }
        case AVMEDIA_TYPE_AUDIO:
          file.RequestedDecoders[s] = adec ? adec->name : "";
          if (opt_.AudioDisable) st->discard = AVDISCARD_ALL;
          if (audioTaken) break;
          audioTaken = true;
          if (par->ch_layout.nb_channels > 0) opt_.AudioChannels = par->ch_layout.nb_channels;
          opt_.ChannelLayout =
              par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
          if (par->sample_rate > 0) opt_.AudioSampleRate = par->sample_rate;
          opt_.AudioSampleFmt = static_cast<AVSampleFormat>(par->format);
          break;
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_SUBTITLE:
        case AVMEDIA_TYPE_ATTACHMENT:
        case AVMEDIA_TYPE_UNKNOWN:
          file.RequestedDecoders[s] = sdec ? sdec->name : "";
          if (opt_.SubtitleDisable) st->discard = AVDISCARD_ALL;
          break;
        default:
          fail("invalid codec_type");
      }
    }

    // The audio fields now hold this input's values, not what an option asked for.
    opt_.AudioSampleRateAsked = false;
    opt_.AudioChannelsAsked = false;

    if (ic->duration > 0 && totalOutputDuration_ < ic->duration / 1000)
      totalOutputDuration_ = ic->duration / 1000;

    file.TsOffset = opt_.InputTsOffset - (opt_.CopyTs ? 0 : timestamp);
    std::copy(std::begin(opt_.InputTsScale), std::end(opt_.InputTsScale), file.TsScale);
    std::fill(std::begin(opt_.InputTsScale), std::end(opt_.InputTsScale), 0.0);
    if (opt_.Verbose >= 0)
      ff::avformat.av_dump_format(ic, int(inputs_.size()), fileName.c_str(), 0);
    file.Ctx = std::move(holder);
    inputs_.push_back(std::move(file));
    clearPending();
    // Files named by "addinput" before the job had an input follow it now.
    std::vector<std::string> pending;
    pending.swap(opt_.PendingInputs);
    for (const std::string& name : pending) openExtraInput(name);
    return true;
  } catch (const FFmpegException& e) {
    errorText_ = e.what();
    clearPending();
    return false;
  }
}

void TCustomFFmpeg::AddInputFile(const std::string& fileName) {
  if (fileName.empty()) fail("addinput: no file name");
  if (inputs_.empty())
    opt_.PendingInputs.push_back(fileName);
  else
    openExtraInput(fileName);
}

void TCustomFFmpeg::openExtraInput(const std::string& fileName) {
  // The file is opened as it is, detected and from its start; whatever the options pending for
  // the output (encoders, formats, times, rates) stays for the output.
  const TOptionState saved = opt_;
  const int64_t savedTotal = totalOutputDuration_;
  opt_.InputFormat = nullptr;
  opt_.VideoCodecName.clear();
  opt_.AudioCodecName.clear();
  opt_.SubtitleCodecName.clear();
  opt_.StartTime = 0;
  opt_.InputTsOffset = 0;
  opt_.ProgramId = -1;
  opt_.VideoDisable = opt_.AudioDisable = opt_.SubtitleDisable = false;
  std::fill(std::begin(opt_.InputTsScale), std::end(opt_.InputTsScale), 0.0);
  const bool opened = OpenInput(fileName);
  opt_ = saved;
  totalOutputDuration_ = savedTotal;
  if (!opened) fail(errorText_);

  // Its times count from where the job's first input starts showing.
  TInputFile& file = inputs_.back();
  const AVFormatContext* first = inputs_.front().Ctx.get();
  file.TsOffset = inputs_.front().TsOffset +
                  (first->start_time != AV_NOPTS_VALUE ? first->start_time : 0);

  // Text subtitles in a legacy encoding: the decoders convert them, in the encoding the bytes
  // suggest; the guess is said, so that a wrong one is never silent.
  const AVFormatContext* ic = file.Ctx.get();
  bool text = ic->nb_streams > 0;
  for (unsigned k = 0; k < ic->nb_streams; ++k) {
    const AVCodecDescriptor* d =
        ff::avcodec.avcodec_descriptor_get(ic->streams[k]->codecpar->codec_id);
    if (ic->streams[k]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || !d ||
        !(d->props & AV_CODEC_PROP_TEXT_SUB))
      text = false;
  }
  std::string bytes;
  const size_t limit = 16 << 20;
  if (!text || !ReadFileStart(fileName, limit, bytes)) return;
  const TTextEncoding enc = DetectTextEncoding(bytes, MessageLanguage(), bytes.size() == limit);
  if (enc.Charset.empty()) return;
  file.SubtitleCharset = enc.Charset;
  log(llWarning, format("Subtitle file '%s' is not UTF-8 text: it is read as %s, the encoding its "
                        "bytes and the system's language suggest",
                        fileName.c_str(), enc.Charset.c_str()));
}

// ---------------------------------------------------------------------------------------------
// New streams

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

namespace {
AVRational sarFromDisplay(float aspect, int width, int height) {
  double sar = width > 0 && height > 0 ? aspect * height / width : aspect * 3.0 / 4.0;
  if (!(sar > 0)) return AVRational{0, 1};
  return ff::avutil.av_d2q(sar, 255);
}
}  // namespace

// The encoder context of a new output stream: the named encoder, else the one the container
// suggests for the file name; the options set so far for that kind are copied into it.
AVCodecContext* TCustomFFmpeg::newEncoderContext(TOutputStreamSetup& s, AVFormatContext* oc,
                                                 const std::string& codecName, AVMediaType type,
                                                 TOptionKind kind, int paramFlag) {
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
  setCodecOptionsFromContext(c, kind, paramFlag | AV_OPT_FLAG_ENCODING_PARAM);
  return c;
}

// The frame rate a video encoder gets for pictures of `rate`: the nearest one it takes when it
// takes a fixed list (unless the rate is forced), with a warning when that is another.
AVRational TCustomFFmpeg::encoderFrameRate(const TOutputStreamSetup& s, const AVCodecContext* c,
                                           AVRational rate) {
  const AVCodec* codec = s.Codec;
  if (!codec || !codec->supported_framerates || s.ForceFps) return rate;
  // MPEG-1 lists five rates after its eight standard ones that it refuses unless unofficial
  // streams are allowed.
  std::vector<AVRational> rates;
  for (const AVRational* r = codec->supported_framerates; r->num; ++r) rates.push_back(*r);
  if (codec->id == AV_CODEC_ID_MPEG1VIDEO && c->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL &&
      rates.size() > 8)
    rates.resize(8);
  rates.push_back(AVRational{0, 0});
  AVRational chosen = rates[size_t(ff::avutil.av_find_nearest_q_idx(rate, rates.data()))];
  if (av_cmp_q(chosen, rate) != 0)
    log(llWarning, format("Encoder %s does not take %d/%d fps; the output uses %d/%d fps",
                          codec->name, rate.num, rate.den, chosen.num, chosen.den));
  return chosen;
}

void TCustomFFmpeg::newVideoStream(AVFormatContext* oc) {
  TOutputStreamSetup& s = newStream(oc, AVMEDIA_TYPE_VIDEO);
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
  opt_.BurnFile = opt_.BurnStream = -1;

  if (opt_.VideoStreamCopy) {
    s.StreamCopy = true;
    s.Stream->sample_aspect_ratio = sar;
  } else {
    AVRational rate =
        opt_.FrameRate.num > 0 && opt_.FrameRate.den > 0 ? opt_.FrameRate : AVRational{25, 1};
    AVCodecContext* c = newEncoderContext(s, oc, opt_.VideoCodecName, AVMEDIA_TYPE_VIDEO, okVideo,
                                          AV_OPT_FLAG_VIDEO_PARAM);
    const AVCodec* codec = s.Codec;
    rate = encoderFrameRate(s, c, rate);
    c->framerate = rate;
    c->time_base = av_inv_q(rate);
    c->width = width;
    c->height = height;
    c->sample_aspect_ratio = sar;
    c->pix_fmt = opt_.FramePixFmt;
    if (codec) c->pix_fmt = EncoderPixelFormat(codec, c->pix_fmt);
    if (opt_.IntraOnly) c->gop_size = 0;
    if (opt_.VideoQscale > 0 || opt_.SameQuality) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = static_cast<int>(FF_QP2LAMBDA * opt_.VideoQscale);
    }
    auto matrix = [](const std::vector<uint16_t>& m) -> uint16_t* {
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
    if (!c->rc_initial_buffer_occupancy) c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    c->intra_dc_precision = opt_.IntraDcPrecision - 8;
    if (opt_.Psnr) c->flags |= AV_CODEC_FLAG_PSNR;
    if (opt_.Pass == 1) c->flags |= AV_CODEC_FLAG_PASS1;
    if (opt_.Pass == 2) c->flags |= AV_CODEC_FLAG_PASS2;
    c->thread_count = opt_.ThreadCount;
    if (opt_.VideoCodecTag) c->codec_tag = opt_.VideoCodecTag;
    if ((opt_.VideoGlobalHeader & 1) ||
        (opt_.VideoGlobalHeader == 0 && (oc->oformat->flags & AVFMT_GLOBALHEADER)))
      c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (opt_.VideoGlobalHeader & 2) c->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[okVideo]);
    s.Stream->sample_aspect_ratio = sar;
  }
  if (opt_.VideoCodecTag) s.Stream->codecpar->codec_tag = opt_.VideoCodecTag;
  opt_.VideoDisable = false;
  opt_.VideoCodecName.clear();
  opt_.VideoStreamCopy = false;
}

void TCustomFFmpeg::newAudioStream(AVFormatContext* oc) {
  TOutputStreamSetup& s = newStream(oc, AVMEDIA_TYPE_AUDIO);
  s.BitstreamFilters = std::move(opt_.BitstreamFilters[1]);
  opt_.BitstreamFilters[1].clear();
  int rate = opt_.AudioSampleRate;
  if (opt_.AudioStreamCopy) {
    s.StreamCopy = true;
  } else {
    AVCodecContext* c = newEncoderContext(s, oc, opt_.AudioCodecName, AVMEDIA_TYPE_AUDIO, okAudio,
                                          AV_OPT_FLAG_AUDIO_PARAM);
    const AVCodec* codec = s.Codec;
    if (opt_.AudioQscale > -99999.0f) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = static_cast<int>(FF_QP2LAMBDA * opt_.AudioQscale);
    }
    ff::avutil.av_channel_layout_uninit(&c->ch_layout);
    // Nothing asked and an input there: the set-up of the run takes the rate and the channels
    // of the input stream mapped to this one (an input of several audio streams leaves those of
    // its last stream in the option fields).
    bool fromInput = !inputs_.empty();
    if (!fromInput || opt_.AudioChannelsAsked) {
      AVChannelLayout layout{};
      if (opt_.ChannelLayout) ff::avutil.av_channel_layout_from_mask(&layout, opt_.ChannelLayout);
      if (layout.nb_channels != opt_.AudioChannels) {
        ff::avutil.av_channel_layout_uninit(&layout);
        ff::avutil.av_channel_layout_default(&layout, opt_.AudioChannels);
      }
      c->ch_layout = layout;
    }
    if (fromInput && !opt_.AudioSampleRateAsked) rate = 0;
    c->sample_fmt = opt_.AudioSampleFmt;
    if (codec && codec->sample_fmts) {
      bool listed = false;
      for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
        if (*p == c->sample_fmt) listed = true;
      if (!listed) c->sample_fmt = codec->sample_fmts[0];
    }
    c->sample_rate = rate;
    c->time_base = AVRational{1, rate > 0 ? rate : 1};
    c->thread_count = opt_.ThreadCount;
    if (opt_.AudioCodecTag) c->codec_tag = opt_.AudioCodecTag;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[okAudio]);
  }
  if (opt_.AudioCodecTag) s.Stream->codecpar->codec_tag = opt_.AudioCodecTag;
  s.Stream->time_base = AVRational{1, rate > 0 ? rate : 1};
  if (!opt_.AudioLanguage.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "language", opt_.AudioLanguage.c_str(), 0);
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
    c->time_base = AVRational{1, 1000};
    if (opt_.SubtitleCodecTag) c->codec_tag = opt_.SubtitleCodecTag;
    s.EncoderOptions = privateOptions(ctx_.EncoderPrivate[2]);
  }
  if (!opt_.SubtitleLanguage.empty())
    ff::avutil.av_dict_set(&s.Stream->metadata, "language", opt_.SubtitleLanguage.c_str(), 0);
  opt_.SubtitleDisable = false;
  opt_.SubtitleCodecName.clear();
  opt_.SubtitleStreamCopy = false;
  opt_.SubtitleLanguage.clear();
}

void TCustomFFmpeg::NewVideoStream() {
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

// ---------------------------------------------------------------------------------------------
// OpenOutput

void TCustomFFmpeg::checkInputKinds(bool& video, bool& audio, bool& subtitle) {
  if (inputs_.empty()) return;
  bool hv = false, ha = false, hs = false;
  size_t count = join_ || inputs_.size() == 1 ? 1 : inputs_.size();
  for (size_t f = 0; f < count; ++f) {
    AVFormatContext* ic = inputs_[f].Ctx.get();
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      switch (ic->streams[s]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          hv = true;
          break;
        case AVMEDIA_TYPE_AUDIO:
          ha = true;
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          hs = true;
          break;
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT:
        case AVMEDIA_TYPE_UNKNOWN:
          break;
        default:
          fail("check_audio_video_sub_inputs fail: invalid codec_type of input file");
      }
    }
  }
  video = video && hv;
  audio = audio && ha;
  subtitle = subtitle && hs;
}

int TCustomFFmpeg::OpenOutput(const std::string& fileName, bool join) {
  size_t slot = outputs_.size();
  try {
    if (join_) fail("Cannot join more than one output file.");
    if (outputs_.size() >= size_t(kMaxFiles)) fail("Too many output files");
    // Writing starts by emptying the file: an output that is one of the inputs would destroy it.
    for (size_t i = 0; i < inputs_.size(); ++i)
      if (SameFile(fileName, inputs_[i].FileName))
        fail(format("Output file '%s' is the same file as input #%d '%s'; choose another output "
                    "name so that the input is not overwritten",
                    fileName.c_str(), int(i), inputs_[i].FileName.c_str()));
    bool crop = opt_.CropTop || opt_.CropBottom || opt_.CropLeft || opt_.CropRight;
    bool pad = opt_.PadTop || opt_.PadBottom || opt_.PadLeft || opt_.PadRight;
    if (!opt_.VideoFilters.empty() && crop)
      fail("Cannot enable crop options and filters at the same time.");
    if (pad && !opt_.VideoFilters.empty()) {
      std::string filters = lower(opt_.VideoFilters);
      size_t pos = 0;
      while (pos <= filters.size()) {
        size_t comma = filters.find(',', pos);
        std::string piece =
            filters.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::string name = piece.substr(0, piece.find('='));
        if (!name.empty() && std::string(",crop,rotate,scale,transpose,").find("," + name + ",") !=
                                 std::string::npos)
          fail(
              "Cannot enable pad options and the filters which resize frame at the same time. "
              "(crop, rotate, scale, transpose, etc.)");
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }

    const AVOutputFormat* fmt = opt_.OutputFormat;
    if (!fmt) fmt = ff::avformat.av_guess_format(nullptr, fileName.c_str(), nullptr);
    if (!fmt) fail(format("Unable to find a suitable output format for '%s'", fileName.c_str()));
    std::string encoded = EncodeFileName(fileName);
    AVFormatContext* raw = nullptr;
    int r = ff::avformat.avformat_alloc_output_context2(&raw, fmt, nullptr, encoded.c_str());
    if (r < 0 || !raw) fail("avformat_alloc_context failed");
    auto out = std::make_shared<TOutputContext>();
    out->Ctx.reset(raw);
    out->FileName = fileName;
    outputs_.push_back(TOutputFile{out});
    AVFormatContext* oc = raw;

    bool useVideo = DefaultVideoCodec(fmt) != AV_CODEC_ID_NONE || opt_.VideoStreamCopy ||
                    !opt_.VideoCodecName.empty();
    bool useAudio = fmt->audio_codec != AV_CODEC_ID_NONE || opt_.AudioStreamCopy ||
                    !opt_.AudioCodecName.empty();
    bool useSubtitle = fmt->subtitle_codec != AV_CODEC_ID_NONE || opt_.SubtitleStreamCopy ||
                       !opt_.SubtitleCodecName.empty();
    if (join && inputs_.size() > 1) {
      // Only the first input decides in join mode.
      bool saved = join_;
      join_ = true;
      checkInputKinds(useVideo, useAudio, useSubtitle);
      join_ = saved;
    } else {
      checkInputKinds(useVideo, useAudio, useSubtitle);
    }
    if (opt_.VideoDisable) useVideo = false;
    if (opt_.AudioDisable) useAudio = false;
    if (opt_.SubtitleDisable) useSubtitle = false;

    auto create = [this, oc](void (TCustomFFmpeg::*fn)(AVFormatContext*), const char* what) {
      try {
        (this->*fn)(oc);
      } catch (const FFmpegException& e) {
        fail(format("%s fail: %s", what, e.what()));
      }
    };
    if (useVideo) create(&TCustomFFmpeg::newVideoStream, "new_video_stream");
    if (useAudio) create(&TCustomFFmpeg::newAudioStream, "new_audio_stream");
    if (useSubtitle) create(&TCustomFFmpeg::newSubtitleStream, "new_subtitle_stream");

    if (opt_.RecordingTimestampSet) {
      time_t t = static_cast<time_t>(opt_.RecordingTimestamp);
      struct tm tmv;
      gmtime_r(&t, &tmv);
      char buf[64];
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tmv);
      dictSet(&oc->metadata, "creation_time", buf);
    }
    // Last pair first, each overwriting: of two pairs with one key the earlier one stays.
    for (auto it = opt_.Metadata.rbegin(); it != opt_.Metadata.rend(); ++it)
      dictSet(&oc->metadata, genericMetadataKey(it->first), it->second);
    opt_.Metadata.clear();

    if ((fmt->flags & AVFMT_NEEDNUMBER) &&
        ff::avformat.av_filename_number_test(encoded.c_str()) <= 0)
      fail(format("%s: %s", fileName.c_str(), ff::errorText(AVERROR(EDOM)).c_str()));

    // Muxer options: the ones set by name, and what the fields of earlier context versions
    // became.
    AVDictionary* mo = nullptr;
    for (const auto& [k, v] : ctx_.MuxerPrivate)
      if (hasPrivateOption(fmt->priv_class, k.c_str())) dictSet(&mo, k, v);
    if (hasPrivateOption(fmt->priv_class, "preload"))
      dictSet(&mo, "preload", std::to_string(int64_t(opt_.MuxPreload * 1000000)));
    if (hasPrivateOption(fmt->priv_class, "loop"))
      dictSet(&mo, "loop", std::to_string(opt_.LoopOutput));
    // A picture writer given one plain name keeps overwriting it, as it did before it wanted a
    // number pattern.
    if (hasPrivateOption(fmt->priv_class, "update") &&
        ff::avformat.av_filename_number_test(encoded.c_str()) <= 0)
      dictSet(&mo, "update", "1");
    out->MuxerOptions.reset(mo);
    oc->max_delay = static_cast<int>(opt_.MuxMaxDelay * 1000000);
    setFormatOptions(oc);

    AVDictionary* ioOpts = nullptr;
    r = OpenOutputIO(oc, encoded, &ioOpts);
    if (ioOpts) ff::avutil.av_dict_free(&ioOpts);
    if (r < 0) fail(format("Could not open '%s': %s", fileName.c_str(), ff::errorText(r).c_str()));
    out->IOOpen = true;
    out->RememberFile();

    if (join && inputs_.size() > 1) {
      join_ = true;
      int64_t sum = 0;
      for (auto& in : inputs_)
        if (in.Ctx->duration > 0) sum += in.Ctx->duration / 1000;
      totalOutputDuration_ = sum > 0 ? sum : -1;
      for (size_t i = 1; i < inputs_.size(); ++i) outputs_.push_back(TOutputFile{out});
    }
    opt_.InputFormat = nullptr;
    opt_.OutputFormat = nullptr;
    return int(outputs_.size());
  } catch (const FFmpegException& e) {
    if (outputs_.size() > slot) outputs_.resize(slot);
    errorText_ = e.what();
    return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up phase of a run

namespace {
// Pictures that leave the job as they are stored keep the turn they are shown with.
void copyDisplayMatrix(const AVStream* from, AVStream* to) {
  size_t size = 0;
  const uint8_t* m =
      ff::avformat.av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!m || !size || ff::avformat.av_stream_get_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
    return;
  uint8_t* copy = ff::avformat.av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (copy) memcpy(copy, m, size);
}
}  // namespace

void TCustomFFmpeg::setupStreamCopy(TOutputStream& ost, TInputStream& ist, AVFormatContext* oc) {
  AVCodecParameters* in = ist.Stream->codecpar;
  AVCodecParameters* par = ost.Stream->codecpar;
  if (in->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (Control.CustomHook)
      fail("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
    if (opt_.UseVHook) fail("-vcodec copy and -vhook are incompatible (frames are not decoded)");
    if (Control.Flags.load() & (kFlagPreview | kFlagPreviewBitmap)) fail("-vcodec copy and PostHooks are incompatible (frames are not decoded)");
  } else if (in->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (opt_.AudioVolume != 256)
      fail("-acodec copy and -vol are incompatible (frames are not decoded)");
  } else if (in->codec_type != AVMEDIA_TYPE_SUBTITLE) {
    fail("invalid codec_type of output stream");
  }
  uint32_t wantedTag = par->codec_tag;
  AVRational sar = ost.Stream->sample_aspect_ratio;
  // The aspect in the option fields is another stream's unless an option asked for it.
  const TOutputStreamSetup& s = *ost.Setup;
  if (s.AspectFromInput && mappedElsewhere(s, ist)) sar = AVRational{0, 1};
  if (ff::avcodec.avcodec_parameters_copy(par, in) < 0) fail("Could not copy stream parameters");
  // Keep the input's tag only when the output format accepts it for this codec.
  unsigned tag = in->codec_tag;
  if (oc->oformat->codec_tag) {
    AVCodecID id = ff::avformat.av_codec_get_id(oc->oformat->codec_tag, tag);
    unsigned dummy = 0;
    if (!(id == par->codec_id ||
          !ff::avformat.av_codec_get_tag2(oc->oformat->codec_tag, par->codec_id, &dummy)))
      tag = 0;
  }
  par->codec_tag = wantedTag ? wantedTag : tag;
  ost.Stream->time_base = ist.Stream->time_base;
  // Containers that count frames instead of storing times (AVI and its kin) need the frame
  // rate as their time base, or every tick of a fine input clock becomes a frame.
  AVRational rate = ist.Stream->r_frame_rate;
  if (in->codec_type == AVMEDIA_TYPE_VIDEO && !(oc->oformat->flags & AVFMT_VARIABLE_FPS) &&
      !(oc->oformat->flags & AVFMT_NOTIMESTAMPS) && rate.num > 0 && rate.den > 0)
    ost.Stream->time_base = av_inv_q(rate);
  if (in->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (sar.num) {
      ost.Stream->sample_aspect_ratio = sar;
      par->sample_aspect_ratio = sar;
    } else {
      ost.Stream->sample_aspect_ratio = ist.Stream->sample_aspect_ratio;
    }
    ost.Stream->avg_frame_rate = ist.Stream->avg_frame_rate;
    ost.Stream->r_frame_rate = ist.Stream->r_frame_rate;
    copyDisplayMatrix(ist.Stream, ost.Stream);  // the pictures stay as stored
  } else if (in->codec_type == AVMEDIA_TYPE_AUDIO) {
    if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) ||
        par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
  }
}

namespace {

bool rateListed(const AVCodec* codec, int rate) {
  if (!codec || !codec->supported_samplerates) return true;
  for (const int* r = codec->supported_samplerates; *r; ++r)
    if (*r == rate) return true;
  return false;
}

// The listed rate closest to rate (the higher one of two equally close).
int nearestListedRate(const AVCodec* codec, int rate) {
  int best = 0;
  for (const int* r = codec->supported_samplerates; *r; ++r) {
    int64_t d = std::llabs(int64_t(*r) - rate), bd = std::llabs(int64_t(best) - rate);
    if (!best || d < bd || (d == bd && *r > best)) best = *r;
  }
  return best ? best : rate;
}

// The listed layout for a stream of layout want: want itself, else one of the same channel
// count, else the largest below it (a down-mix), else the smallest there is. Null when the
// encoder lists none or takes want.
const AVChannelLayout* listedLayout(const AVCodec* codec, const AVChannelLayout& want) {
  if (!codec || !codec->ch_layouts || !codec->ch_layouts[0].nb_channels) return nullptr;
  const AVChannelLayout *same = nullptr, *below = nullptr, *smallest = nullptr;
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
    if (!ff::avutil.av_channel_layout_compare(l, &want)) return nullptr;
    if (l->nb_channels == want.nb_channels && !same) same = l;
    if (l->nb_channels < want.nb_channels && (!below || l->nb_channels > below->nb_channels))
      below = l;
    if (!smallest || l->nb_channels < smallest->nb_channels) smallest = l;
  }
  return same ? same : below ? below : smallest;
}

std::string layoutName(const AVChannelLayout& l) {
  char buf[128] = "";
  ff::avutil.av_channel_layout_describe(&l, buf, sizeof buf);
  return buf;
}

}  // namespace

// The rate and channel layout of an audio encoder. What was not asked for comes from the input
// stream, moved to the nearest rate and a layout the encoder takes (with a warning); what was
// asked for and is not taken fails with the reason.
void TCustomFFmpeg::chooseAudioFormat(TOutputStream& ost, const AVCodecParameters& in) {
  AVCodecContext* enc = ost.Encoder.get();
  const AVCodec* codec = ost.Setup->Codec;
  const char* name = codec ? codec->name : "?";
  if (enc->sample_rate <= 0) {
    int rate = in.sample_rate;
    if (!rateListed(codec, rate)) {
      int chosen = nearestListedRate(codec, rate);
      log(llWarning, format("Encoder %s does not take %d Hz; output stream #%d.%d uses %d Hz",
                            name, rate, ost.FileIndex, ost.Index, chosen));
      rate = chosen;
    }
    enc->sample_rate = rate;
    enc->time_base = AVRational{1, rate};
  } else if (!rateListed(codec, enc->sample_rate)) {
    fail(format("Encoder %s does not support the sample rate %d Hz asked for output stream "
                "#%d.%d (nearest it takes: %d Hz)",
                name, enc->sample_rate, ost.FileIndex, ost.Index,
                nearestListedRate(codec, enc->sample_rate)));
  }

  bool asked = enc->ch_layout.nb_channels > 0;
  if (!asked) {
    if (in.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || in.ch_layout.nb_channels <= 0)
      ff::avutil.av_channel_layout_default(&enc->ch_layout, std::max(in.ch_layout.nb_channels, 1));
    else
      ff::avutil.av_channel_layout_copy(&enc->ch_layout, &in.ch_layout);
  }
  const AVChannelLayout* listed = listedLayout(codec, enc->ch_layout);
  if (!listed) return;
  std::string from = layoutName(enc->ch_layout);
  if (asked && listed->nb_channels != enc->ch_layout.nb_channels)
    fail(format("Encoder %s does not support the channel layout '%s' asked for output stream "
                "#%d.%d",
                name, from.c_str(), ost.FileIndex, ost.Index));
  ff::avutil.av_channel_layout_uninit(&enc->ch_layout);
  ff::avutil.av_channel_layout_copy(&enc->ch_layout, listed);
  if (!asked || listed->nb_channels != in.ch_layout.nb_channels)
    log(llWarning, format("Encoder %s does not take the channel layout '%s'; output stream #%d.%d "
                          "is mixed to '%s'",
                          name, from.c_str(), ost.FileIndex, ost.Index,
                          layoutName(*listed).c_str()));
}

// Whether an explicit map sends another video stream into this output stream than the one whose
// values stood in the option fields when the stream was made. (Without maps the fields keep
// their classic meaning: the last input's first video stream.)
bool TCustomFFmpeg::mappedElsewhere(const TOutputStreamSetup& s, const TInputStream& ist) const {
  return !opt_.StreamMaps.empty() && s.DefaultsFile >= 0 &&
         (ist.FileIndex != s.DefaultsFile || ist.Index != s.DefaultsStream);
}

// The option fields held another input stream's picture values than the one this output stream
// is mapped to (an explicit map to a second video stream): what no option asked for comes from
// the mapped stream.
void TCustomFFmpeg::takeVideoDefaults(TOutputStream& ost, const TInputStream& ist) {
  AVCodecContext* enc = ost.Encoder.get();
  const TOutputStreamSetup& s = *ost.Setup;
  const TShownVideo shown = shownVideo(ist.Stream, opt_.AutoRotate);
  int w = enc->width - s.PadLeft - s.PadRight, h = enc->height - s.PadTop - s.PadBottom;
  if (s.SizeFromInput && shown.Width > 0 && shown.Height > 0) {
    w = shown.Width;
    h = shown.Height;
    enc->width = w + s.PadLeft + s.PadRight;
    enc->height = h + s.PadTop + s.PadBottom;
  }
  const AVRational sar = sarFromDisplay(s.AspectFromInput ? shown.Aspect : s.DisplayAspect, w, h);
  enc->sample_aspect_ratio = sar;
  ost.Stream->sample_aspect_ratio = sar;
  const AVRational rate = ist.Stream->r_frame_rate;
  if (s.RateFromInput && rate.num > 0 && rate.den > 0) {
    enc->framerate = encoderFrameRate(s, enc, rate);
    enc->time_base = av_inv_q(enc->framerate);
  }
  const auto pixFmt = static_cast<AVPixelFormat>(ist.Stream->codecpar->format);
  if (s.PixFmtFromInput && pixFmt != AV_PIX_FMT_NONE && s.Codec)
    enc->pix_fmt = EncoderPixelFormat(s.Codec, pixFmt);
}

void TCustomFFmpeg::setupEncoding(TOutputStream& ost, TInputStream& ist, int number) {
  AVCodecContext* enc = ost.Encoder.get();
  AVCodecParameters* in = ist.Stream->codecpar;
  ist.DecodingNeeded = true;
  if (enc->thread_count == 0) enc->thread_count = Control.CodecThreads.load();
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    chooseAudioFormat(ost, *in);
    if (enc->sample_fmt == AV_SAMPLE_FMT_NONE) enc->sample_fmt = AVSampleFormat(in->format);
    ost.AudioResample = enc->sample_rate != in->sample_rate ||
                        enc->ch_layout.nb_channels != in->ch_layout.nb_channels ||
                        enc->sample_fmt != in->format;
  } else if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (in->format == AV_PIX_FMT_NONE)
      fail("Video pixel format is unknown, stream cannot be decoded");
    TOutputStreamSetup& s = *ost.Setup;
    if (mappedElsewhere(s, ist)) takeVideoDefaults(ost, ist);
    ost.VideoCrop = s.CropTop || s.CropBottom || s.CropLeft || s.CropRight;
    ost.VideoPad = s.PadTop || s.PadBottom || s.PadLeft || s.PadRight;
    // Pictures reach the output turned upright (see the loop's input filters).
    ist.Rotation = opt_.AutoRotate ? DisplayRotation(ist.Stream) : 0;
    bool quarter = ist.Rotation == 90 || ist.Rotation == 270;
    int shownW = quarter ? in->height : in->width, shownH = quarter ? in->width : in->height;
    if (enc->width <= 0 || enc->height <= 0) {
      enc->width = shownW - s.CropLeft - s.CropRight + s.PadLeft + s.PadRight;
      enc->height = shownH - s.CropTop - s.CropBottom + s.PadTop + s.PadBottom;
    }
    if (enc->pix_fmt == AV_PIX_FMT_NONE) enc->pix_fmt = AVPixelFormat(in->format);
    ost.ResampleWidth = shownW - s.CropLeft - s.CropRight;
    ost.ResampleHeight = shownH - s.CropTop - s.CropBottom;
    if (!ist.Rotation) copyDisplayMatrix(ist.Stream, ost.Stream);
    ost.ResamplePixFmt = AVPixelFormat(in->format);
    ost.VideoResample = enc->width != ost.ResampleWidth + s.PadLeft + s.PadRight ||
                        enc->height != ost.ResampleHeight + s.PadTop + s.PadBottom ||
                        enc->pix_fmt != in->format;
    if (ost.ResampleWidth <= 0 || ost.ResampleHeight <= 0 || enc->width <= 0 || enc->height <= 0)
      fail("Cannot allocate temp picture, check pix fmt");
  }
  // Two-pass statistics.
  if (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
    std::string prefix = opt_.PassLogFileName.empty() ? "ffmpeg2pass" : opt_.PassLogFileName;
    std::string name = format("%s-%d.log", prefix.c_str(), number);
    if (name.size() > 1023) name.resize(1023);
    // Encoders that keep their statistics in a file of their own (x264's "stats") are told the
    // job's name; left alone they would all share one file in the working folder.
    const AVCodec* codec = ost.Setup->Codec;
    bool ownFile = codec && hasPrivateOption(codec->priv_class, "stats");
    if (ownFile && enc->priv_data)
      ff::avutil.av_opt_set(enc->priv_data, "stats", name.c_str(), 0);
    if (enc->flags & AV_CODEC_FLAG_PASS1) {
      ost.PassLog.reset(fopen(name.c_str(), "wb"));
      if (!ost.PassLog) fail(format("Cannot write log file %s for pass-1 encoding", name.c_str()));
      if (ownFile) ost.PassLog.reset();  // the encoder writes it
    } else {
      std::ifstream f(name, std::ios::binary);
      if (!f) fail(format("Cannot read log file %s for pass-2 encoding", name.c_str()));
      std::ostringstream ss;
      ss << f.rdbuf();
      ost.StatsIn = ss.str();
      enc->stats_in = ost.StatsIn.data();
    }
  }
}

void TCustomFFmpeg::openEncoder(TOutputStream& ost) {
  AVCodecContext* enc = ost.Encoder.get();
  const AVCodec* codec = ost.Setup->Codec;
  if (!codec) codec = ff::avcodec.avcodec_find_encoder(ost.Stream->codecpar->codec_id);
  AVCodecID id = codec ? codec->id : ost.Stream->codecpar->codec_id;
  if (!codec)
    fail(format("Encoder (codec id %d) not found for output stream #%d.%d (%s)", int(id),
                ost.FileIndex, ost.Index, ff::avcodec.avcodec_get_name(id)));
  AVDictionary* opts = nullptr;
  if (ost.Setup->EncoderOptions) ff::avutil.av_dict_copy(&opts, ost.Setup->EncoderOptions.get(), 0);
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(enc, codec, &opts);
  }
  DictionaryPtr left(opts);
  if (r < 0)
    fail(
        format("Error while opening encoder for output stream #%d.%d (%s) - maybe incorrect "
               "parameters such as bit_rate, rate, width or height",
               ost.FileIndex, ost.Index, codec->name));
  for (AVDictionaryEntry* e = nullptr;
       (e = ff::avutil.av_dict_get(left.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    log(llWarning, format("Option \"%s\" was not used by encoder %s of output stream #%d.%d",
                          e->key, codec->name, ost.FileIndex, ost.Index));
  ost.Codec = codec;
  if (ff::avcodec.avcodec_parameters_from_context(ost.Stream->codecpar, enc) < 0)
    fail(format("Could not copy encoder parameters of output stream #%d.%d", ost.FileIndex,
                ost.Index));
  ost.Stream->time_base = enc->time_base;
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    ost.Stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    ost.Stream->avg_frame_rate = enc->framerate;
  }
}

void TCustomFFmpeg::openSubtitleEncoder(TOutputStream& ost) {
  TInputStream& ist = *ist_[ost.SourceIndex];
  if (!ist.Decoder && !ist.SubtitleFailed) {
    try {
      openDecoder(ist);
    } catch (const FFmpegException& e) {
      ist.Decoder.reset();
      ist.SubtitleFailed = true;
      log(llWarning, format("Subtitle stream #%d.%d is left out: %s", ist.FileIndex, ist.Index,
                            e.what()));
    }
  }
  AVCodecContext* enc = ost.Encoder.get();
  const AVCodecContext* dec = ist.Decoder.get();
  if (dec && dec->subtitle_header && dec->subtitle_header_size > 0 && !enc->subtitle_header) {
    enc->subtitle_header =
        static_cast<uint8_t*>(ff::avutil.av_mallocz(size_t(dec->subtitle_header_size) + 1));
    if (!enc->subtitle_header) fail("av_malloc failed");
    memcpy(enc->subtitle_header, dec->subtitle_header, size_t(dec->subtitle_header_size));
    enc->subtitle_header_size = dec->subtitle_header_size;
  }
  openEncoder(ost);
}

// The subtitle stream an output video stream burns into its pictures: text through the
// libraries' renderer, which reads it from its file; bitmaps decoded by the job. A stream that
// cannot be burned in is said in the log, and the pictures go out without it.
void TCustomFFmpeg::setupBurnIn(TOutputStream& ost) {
  const int file = ost.Setup->BurnFile, stream = ost.Setup->BurnStream;
  auto refuse = [&](const std::string& why) {
    log(llWarning, format("Subtitle stream #%d.%d is not burned in: %s", file, stream, why.c_str()));
  };
  if (ost.StreamCopy || !ost.Encoder) return refuse("the video is not encoded");
  if (file < 0 || file >= int(inputs_.size())) return refuse("no such input");
  const AVFormatContext* ic = inputs_[size_t(file)].Ctx.get();
  if (stream < 0 || stream >= int(ic->nb_streams)) return refuse("no such stream");
  const AVStream* st = ic->streams[stream];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) return refuse("not a subtitle stream");
  const AVCodecDescriptor* d = ff::avcodec.avcodec_descriptor_get(st->codecpar->codec_id);
  if (d && (d->props & AV_CODEC_PROP_TEXT_SUB)) {
    int ordinal = 0;
    for (int k = 0; k < stream; ++k)
      if (ic->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) ++ordinal;
    const TInputFile& in = inputs_[size_t(file)];
    ost.Burner = TSubtitleBurner::Text(in.FileName, ordinal, in.SubtitleCharset, -in.TsOffset);
    return;
  }
  if (!d || !(d->props & AV_CODEC_PROP_BITMAP_SUB)) return refuse("neither text nor pictures");
  int index = -1;
  for (size_t i = 0; i < ist_.size(); ++i)
    if (ist_[i]->FileIndex == file && ist_[i]->Index == stream) index = int(i);
  if (index < 0) return refuse("no such stream");
  TInputStream& src = *ist_[size_t(index)];
  // The positions of bitmap subtitles refer to the picture they were made for.
  int w = st->codecpar->width, h = st->codecpar->height;
  if (w <= 0 || h <= 0) {
    const AVCodecParameters* video = ist_[ost.SourceIndex]->Stream->codecpar;
    w = video->width;
    h = video->height;
  }
  ost.Burner = TSubtitleBurner::Bitmap(w, h);
  ost.BurnSource = index;
  src.Discard = false;
  src.DecodingNeeded = true;
}

void TCustomFFmpeg::openDecoder(TInputStream& ist) {
  AVCodecParameters* par = ist.Stream->codecpar;
  const std::string& requested = inputs_[ist.FileIndex].RequestedDecoders[ist.Index];
  const AVCodec* codec = requested.empty() ? nullptr : FindCodecByName(requested, false);
  if (!codec) codec = ff::avcodec.avcodec_find_decoder(par->codec_id);
  if (!codec)
    fail(format("Decoder (codec id %d) not found for input stream #%d.%d (%s)", int(par->codec_id),
                ist.FileIndex, ist.Index, ff::avcodec.avcodec_get_name(par->codec_id)));
  ist.Codec = codec;
  ist.Decoder.reset(ff::avcodec.avcodec_alloc_context3(codec));
  AVCodecContext* dec = ist.Decoder.get();
  if (!dec || ff::avcodec.avcodec_parameters_to_context(dec, par) < 0)
    fail(format("Error while opening decoder for input stream #%d.%d (%s)", ist.FileIndex,
                ist.Index, codec->name));
  dec->pkt_timebase = ist.Stream->time_base;
  dec->thread_count = opt_.ThreadCount ? opt_.ThreadCount : Control.CodecThreads.load();
  TOptionKind kind = par->codec_type == AVMEDIA_TYPE_VIDEO   ? okVideo
                     : par->codec_type == AVMEDIA_TYPE_AUDIO ? okAudio
                                                             : okSubtitle;
  int flags = (kind == okVideo   ? AV_OPT_FLAG_VIDEO_PARAM
               : kind == okAudio ? AV_OPT_FLAG_AUDIO_PARAM
                                 : AV_OPT_FLAG_SUBTITLE_PARAM) |
              AV_OPT_FLAG_DECODING_PARAM;
  setCodecOptionsFromContext(dec, kind, flags);
  const std::string& charset = inputs_[ist.FileIndex].SubtitleCharset;
  const AVCodecDescriptor* desc = ff::avcodec.avcodec_descriptor_get(par->codec_id);
  if (!charset.empty() && kind == okSubtitle && desc && (desc->props & AV_CODEC_PROP_TEXT_SUB))
    ff::avutil.av_opt_set(dec, "sub_charenc", charset.c_str(), 0);
  DictionaryPtr opts = privateOptions(ctx_.DecoderPrivate[kind == okVideo   ? 0
                                                          : kind == okAudio ? 1
                                                                            : 2]);
  AVDictionary* o = opts.release();
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(dec, codec, &o);
  }
  opts.reset(o);
  if (r < 0)
    fail(format("Error while opening decoder for input stream #%d.%d (%s)", ist.FileIndex,
                ist.Index, codec->name));
}

void TCustomFFmpeg::SetupRun() {
  ist_.clear();
  ost_.clear();
  mappingLines_.clear();

  // 1. Input streams.
  for (size_t f = 0; f < inputs_.size(); ++f) {
    AVFormatContext* ic = inputs_[f].Ctx.get();
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      auto ist = std::make_unique<TInputStream>();
      ist->FileIndex = int(f);
      ist->Index = int(s);
      ist->Stream = ic->streams[s];
      ist_.push_back(std::move(ist));
    }
  }
  auto findInput = [this](int file, int stream) -> int {
    for (size_t i = 0; i < ist_.size(); ++i)
      if (ist_[i]->FileIndex == file && ist_[i]->Index == stream) return int(i);
    return -1;
  };

  // 2. Output streams and checks.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    AVFormatContext* oc = outputs_[f].ctx();
    if (!oc->nb_streams) {
      ff::avformat.av_dump_format(oc, int(f), outputs_[f].Out->FileName.c_str(), 1);
      fail(format("Output file #%d does not contain any stream", int(f)));
    }
    for (unsigned s = 0; s < oc->nb_streams; ++s) {
      auto ost = std::make_unique<TOutputStream>();
      ost->FileIndex = int(f);
      ost->Index = int(s);
      ost->Stream = oc->streams[s];
      ost->Setup = outputs_[f].Out->Streams[s].get();
      ost->StreamCopy = ost->Setup->StreamCopy;
      ost_.push_back(std::move(ost));
    }
  }
  const auto& maps = opt_.StreamMaps;
  if (!maps.empty()) {
    if (maps.size() != ost_.size())
      fail("Number of stream maps must match number of output streams");
    for (const TStreamMap& m : maps) {
      if (findInput(m.FileIndex, m.StreamIndex) < 0)
        fail(format("Could not find input stream #%d.%d", m.FileIndex, m.StreamIndex));
      if (findInput(m.SyncFileIndex, m.SyncStreamIndex) < 0)
        fail(format("Could not find sync stream #%d.%d", m.SyncFileIndex, m.SyncStreamIndex));
    }
  }

  // 3. Mapping.
  auto inProgram = [this](const TInputStream& ist) {
    if (opt_.ProgramId < 0) return true;
    AVFormatContext* ic = inputs_[ist.FileIndex].Ctx.get();
    if (!ic->nb_programs) return true;
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      if (ic->programs[p]->id != opt_.ProgramId) continue;
      for (unsigned k = 0; k < ic->programs[p]->nb_stream_indexes; ++k)
        if (int(ic->programs[p]->stream_index[k]) == ist.Index) return true;
    }
    return false;
  };
  for (size_t o = 0; o < ost_.size(); ++o) {
    TOutputStream& ost = *ost_[o];
    AVMediaType type = ost.Setup->Type;
    if (!maps.empty()) {
      const TStreamMap& m = maps[o];
      int src = findInput(m.FileIndex, m.StreamIndex);
      AVMediaType inType = ist_[src]->Stream->codecpar->codec_type;
      if (inType != type)
        fail(format("Codec type mismatch for mapping #%d.%d (%s) -> #%d.%d (%s)", m.FileIndex,
                    m.StreamIndex, mediaTypeName(inType), ost.FileIndex, ost.Index,
                    mediaTypeName(type)));
      ost.SourceIndex = src;
      ost.SyncIndex = findInput(m.SyncFileIndex, m.SyncStreamIndex);
    } else {
      int chosen = -1;
      for (size_t i = 0; i < ist_.size() && chosen < 0; ++i) {
        TInputStream& ist = *ist_[i];
        if (ist.Stream->codecpar->codec_type != type || !ist.Discard) continue;
        if (ist.Stream->discard == AVDISCARD_ALL) continue;
        if (!inProgram(ist)) continue;
        if (join_ && ist.FileIndex != ost.FileIndex) continue;
        chosen = int(i);
      }
      if (chosen < 0 && opt_.ProgramId < 0 && !join_) {
        for (size_t i = 0; i < ist_.size(); ++i)
          if (ist_[i]->Stream->codecpar->codec_type == type) chosen = int(i);
      }
      if (chosen < 0)
        fail(format("Could not find input stream matching output stream #%d.%d (%s)", ost.FileIndex,
                    ost.Index, mediaTypeName(type)));
      ost.SourceIndex = chosen;
      ost.SyncIndex = chosen;
    }
    ist_[ost.SourceIndex]->Discard = false;
  }

  // 4./5. Stream copy or encoding decisions.
  for (size_t o = 0; o < ost_.size(); ++o) {
    TOutputStream& ost = *ost_[o];
    TInputStream& ist = *ist_[ost.SourceIndex];
    AVFormatContext* oc = outputs_[ost.FileIndex].ctx();
    if (ost.StreamCopy) {
      // In join mode a shared stream takes its parameters from the first segment only.
      if (!join_ || ost.FileIndex == 0) setupStreamCopy(ost, ist, oc);
      continue;
    }
    if (!ost.Setup->Encoder && !(join_ && ost.FileIndex > 0))
      fail(format("Encoder (codec id %d) not found for output stream #%d.%d (%s)",
                  int(ost.Stream->codecpar->codec_id), ost.FileIndex, ost.Index,
                  ff::avcodec.avcodec_get_name(ost.Stream->codecpar->codec_id)));
    if (join_ && ost.FileIndex > 0) {
      // Later segments encode into the same stream with an encoder of the same settings; the
      // loop opens it when the segment starts.
      ist.DecodingNeeded = true;
      continue;
    }
    ost.Encoder = CloneEncoderContext(ost.Setup->Encoder.get(), ost.Setup->Codec);
    if (!ost.Encoder) fail("Could not alloc stream");
    setupEncoding(ost, ist, int(o));
    if (join_ && ost.Encoder->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The later segments' encoders write into this stream: the first segment's choice holds.
      AVCodecContext* later = ost.Setup->Encoder.get();
      later->sample_rate = ost.Encoder->sample_rate;
      later->time_base = ost.Encoder->time_base;
      ff::avutil.av_channel_layout_uninit(&later->ch_layout);
      ff::avutil.av_channel_layout_copy(&later->ch_layout, &ost.Encoder->ch_layout);
    }
  }

  // Subtitles burned into the pictures.
  for (auto& ost : ost_)
    if (ost->Setup->Type == AVMEDIA_TYPE_VIDEO && ost->Setup->BurnFile >= 0) setupBurnIn(*ost);

  // 6. Languages, titles and what the streams are for (default, forced, commentary, ...), from
  // the stream each output stream is made of, unless an option set them.
  const int kept = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB | AV_DISPOSITION_ORIGINAL |
                   AV_DISPOSITION_COMMENT | AV_DISPOSITION_LYRICS | AV_DISPOSITION_KARAOKE |
                   AV_DISPOSITION_FORCED | AV_DISPOSITION_HEARING_IMPAIRED |
                   AV_DISPOSITION_VISUAL_IMPAIRED | AV_DISPOSITION_CAPTIONS |
                   AV_DISPOSITION_DESCRIPTIONS;
  for (auto& ost : ost_) {
    const AVStream* in = ist_[ost->SourceIndex]->Stream;
    for (const char* key : {"language", "title"}) {
      if (ff::avutil.av_dict_get(ost->Stream->metadata, key, nullptr, 0)) continue;
      AVDictionaryEntry* e = ff::avutil.av_dict_get(in->metadata, key, nullptr, 0);
      if (e) ff::avutil.av_dict_set(&ost->Stream->metadata, key, e->value, 0);
    }
    if (!ost->Stream->disposition) ost->Stream->disposition = in->disposition & kept;
    // The MP4 family keeps a track's name as its handler's name, which players show.
    const char* muxer = outputs_[size_t(ost->FileIndex)].ctx()->oformat->name;
    AVDictionaryEntry* title = ff::avutil.av_dict_get(ost->Stream->metadata, "title", nullptr, 0);
    if (title && !ff::avutil.av_dict_get(ost->Stream->metadata, "handler_name", nullptr, 0))
      for (const char* mov : {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "f4v", "ismv"})
        if (strcmp(muxer, mov) == 0)
          ff::avutil.av_dict_set(&ost->Stream->metadata, "handler_name", title->value, 0);
  }
  // Players start with the stream marked default: every output has one picture and one sound
  // stream marked so (the first, when its source marked none). Subtitles stay as their sources
  // say, since a default subtitle is shown without being asked for.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    if (join_ && f > 0) break;
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      TOutputStream* first = nullptr;
      bool marked = false;
      for (auto& ost : ost_) {
        if (ost->FileIndex != int(f) || ost->Setup->Type != type) continue;
        if (!first) first = ost.get();
        if (ost->Stream->disposition & AV_DISPOSITION_DEFAULT) {
          // One default of a kind: the first marked one keeps it.
          if (marked) ost->Stream->disposition &= ~AV_DISPOSITION_DEFAULT;
          marked = true;
        }
      }
      if (first && !marked) first->Stream->disposition |= AV_DISPOSITION_DEFAULT;
    }
  }

  // 7. Encoders. A subtitle encoder takes the styles its source's decoder gives (the ASS header
  // every text subtitle decoder makes), so that decoder opens first.
  for (auto& ost : ost_) {
    if (!ost->Encoder) continue;
    if (ost->Encoder->codec_type == AVMEDIA_TYPE_SUBTITLE)
      openSubtitleEncoder(*ost);
    else
      openEncoder(*ost);
  }

  // 8. Decoders of the streams in use. A subtitle stream whose decoder does not open is left
  // out of the output (its stream stays empty) with one line in the log; the rest goes on.
  for (auto& ist : ist_) {
    if (!ist->DecodingNeeded || ist->Discard || ist->Decoder || ist->SubtitleFailed) continue;
    if (ist->Stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
      openDecoder(*ist);
      continue;
    }
    try {
      openDecoder(*ist);
    } catch (const FFmpegException& e) {
      ist->Decoder.reset();
      ist->SubtitleFailed = true;
      log(llWarning, format("Subtitle stream #%d.%d is left out: %s", ist->FileIndex, ist->Index,
                            e.what()));
    }
  }

  // 9. Timestamps.
  for (auto& ist : ist_) {
    ist->Pts = 0;
    ist->NextPts = AV_NOPTS_VALUE;
    ist->IsStart = true;
  }

  // 10. Metadata maps.
  for (const TMetaDataMap& m : opt_.MetaDataMaps) {
    if (m.OutFile < 0 || m.OutFile >= int(outputs_.size()))
      fail(format("Invalid output file index %d map_meta_data(%d,%d)", m.OutFile, m.OutFile,
                  m.InFile));
    if (m.InFile < 0 || m.InFile >= int(inputs_.size()))
      fail(format("Invalid input file index %d map_meta_data(%d,%d)", m.InFile, m.OutFile,
                  m.InFile));
    ff::avutil.av_dict_copy(&outputs_[m.OutFile].ctx()->metadata, inputs_[m.InFile].Ctx->metadata,
                            0);
  }

  // 11. Headers.
  bool allRtp = !outputs_.empty();
  for (size_t f = 0; f < outputs_.size(); ++f) {
    TOutputContext& out = *outputs_[f].Out;
    if (strcmp(out.Ctx->oformat->name, "rtp") != 0) allRtp = false;
    if (out.HeaderWritten) continue;
    AVDictionary* opts = nullptr;
    if (out.MuxerOptions) ff::avutil.av_dict_copy(&opts, out.MuxerOptions.get(), 0);
    int r = ff::avformat.avformat_write_header(out.Ctx.get(), &opts);
    DictionaryPtr left(opts);
    if (r < 0)
      fail(format("Could not write header for output file #%d (incorrect codec parameters ?)",
                  int(f)));
    out.HeaderWritten = true;
    for (AVDictionaryEntry* e = nullptr;
         (e = ff::avutil.av_dict_get(left.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
      log(llWarning,
          format("Option \"%s\" was not used by the %s muxer", e->key, out.Ctx->oformat->name));
  }
  if (allRtp) {
    std::vector<AVFormatContext*> list;
    for (auto& f : outputs_) list.push_back(f.ctx());
    char sdp[2048] = "";
    ff::avformat.av_sdp_create(list.data(), int(list.size()), sdp, sizeof sdp);
    log(llInfo, std::string("SDP:\r\n") + sdp);
  }

  // 12. Dumps and the stream mapping.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    if (join_ && f > 0) break;
    ff::avformat.av_dump_format(outputs_[f].ctx(), int(f), outputs_[f].Out->FileName.c_str(), 1);
  }
  for (auto& ost : ost_) {
    const TInputStream& src = *ist_[ost->SourceIndex];
    const TInputStream& sync = *ist_[ost->SyncIndex];
    const AVCodec* codec = ost->Codec ? ost->Codec : ost->Setup->Codec;
    const char* codecName = ost->StreamCopy ? "copy"
                            : codec         ? codec->name
                                    : ff::avcodec.avcodec_get_name(ost->Stream->codecpar->codec_id);
    std::string line = format("  Stream #%d.%d -> #%d.%d (%s)", src.FileIndex, src.Index,
                              join_ ? 0 : ost->FileIndex, ost->Index, codecName);
    if (ost->SyncIndex != ost->SourceIndex)
      line += format(" [sync #%d.%d (%s)]", sync.FileIndex, sync.Index, codecName);
    mappingLines_.push_back(line);
  }
  if (opt_.Verbose >= 0) {
    log(llVerbose, "Stream mapping:");
    for (const std::string& l : mappingLines_) log(llVerbose, l);
  }
}

}  // namespace qv
