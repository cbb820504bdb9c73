// Input files of a job: the first input opened with the pending input options (demuxer
// options, forced decoders, a program, the start seek), or the prober's context taken over, and
// the option fields its streams fill; further inputs added with "addinput", with the encoding
// of their text subtitles guessed.
//
// Threads: one thread at a time: the host's main thread while the job's inputs are added, or the
// job's own thread when a job made by AddJob opens its files as it runs (see component.h).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/setup_internal.h"
#include "engine/subtitletext.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

// Copies the options set so far on the format option context into a real format context (an
// input's before it is opened, an output's).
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

bool TCustomFFmpeg::formatOptionsSet() {
  AVFormatContext* src = ctx_.Format.get();
  for (const std::string& name : ctx_.SetNames)
    if (ff::avutil.av_opt_find(src, name.c_str(), nullptr, 0, 0)) return true;
  return false;
}

// The size of a video stream is the size of its pictures. The header a container or parser
// reads may declare another (a damaged or lying header; a cut that starts after the size
// changed), so the first picture is decoded here, from where the job starts reading, and its
// size and pixel shape stand for the stream's. The packets read on the way wait in the file's
// queue for the loop. Nothing decoded within the bounds below leaves the header's values.
void TCustomFFmpeg::sizeFromFirstPicture(TInputFile& file, int stream, const AVCodec* decoder) {
  constexpr int kMostPackets = 600;
  constexpr int64_t kMostBytes = 64 << 20;
  AVFormatContext* ic = file.Ctx.get();
  AVStream* st = ic->streams[stream];
  AVCodecParameters* par = st->codecpar;
  const AVCodec* codec = decoder ? decoder : ff::avcodec.avcodec_find_decoder(par->codec_id);
  if (!codec) return;
  CodecContextPtr dec(ff::avcodec.avcodec_alloc_context3(codec));
  if (!dec || ff::avcodec.avcodec_parameters_to_context(dec.get(), par) < 0) return;
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 1;  // one picture: frame threads would only hold it back
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(dec.get(), codec, nullptr);
  }
  if (r < 0) return;
  FramePtr picture(ff::avutil.av_frame_alloc());
  if (!picture) return;
  auto decode = [&](const AVPacket* pkt) {
    if (ff::avcodec.avcodec_send_packet(dec.get(), pkt) < 0 && pkt) return false;
    return ff::avcodec.avcodec_receive_frame(dec.get(), picture.get()) >= 0;
  };
  bool got = false, ended = false;
  int64_t bytes = 0;
  for (int n = 0; !got && n < kMostPackets && bytes < kMostBytes; ++n) {
    PacketPtr pkt(ff::avcodec.av_packet_alloc());
    if (!pkt) return;
    r = ff::avformat.av_read_frame(ic, pkt.get());
    if (r < 0) {
      // The loop reads on by itself after a pause (EAGAIN); at the end the decoder gives up
      // what it holds.
      ended = r != AVERROR(EAGAIN);
      break;
    }
    bytes += pkt->size;
    if (pkt->stream_index == stream) got = decode(pkt.get());
    file.Pending.push_back(std::move(pkt));
  }
  if (!got && ended) got = decode(nullptr);
  if (!got || picture->width <= 0 || picture->height <= 0) return;
  file.PictureSizedStream = stream;
  if (picture->width != par->width || picture->height != par->height)
    log(llWarning, format("Input stream #%d.%d: the pictures are %dx%d, not the %dx%d its header "
                          "declares; the pictures' size is used",
                          int(inputs_.size()), stream, picture->width, picture->height, par->width,
                          par->height));
  par->width = picture->width;
  par->height = picture->height;
  if (picture->sample_aspect_ratio.num > 0 && picture->sample_aspect_ratio.den > 0)
    par->sample_aspect_ratio = picture->sample_aspect_ratio;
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
    file.Ctx = std::move(holder);
    // The stream the option fields will take the picture values of is sized by its pictures.
    if (!opt_.VideoDisable) {
      int video = -1;
      for (unsigned s = 0; s < ic->nb_streams; ++s) {
        const AVStream* st = ic->streams[s];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const bool picture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        if (video < 0 || (!picture && (ic->streams[video]->disposition &
                                       AV_DISPOSITION_ATTACHED_PIC)))
          video = int(s);
      }
      if (video >= 0 && !(ic->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        sizeFromFirstPicture(file, video, vdec);
    }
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
  if (!opt_.NextSubtitleCharset.empty()) {
    opt_.SubtitleCharsets[fileName] = opt_.NextSubtitleCharset;
    opt_.NextSubtitleCharset.clear();
  }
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
  if (!text) return;
  // An encoding named for the file (found with the language its name gives) stands.
  if (auto named = opt_.SubtitleCharsets.find(fileName); named != opt_.SubtitleCharsets.end()) {
    file.SubtitleCharset = named->second;
    log(llWarning, format("Subtitle file '%s' is not UTF-8 text: it is read as %s",
                          fileName.c_str(), named->second.c_str()));
    return;
  }
  if (!ReadFileStart(fileName, limit, bytes)) return;
  const TTextEncoding enc = DetectTextEncoding(bytes, MessageLanguage(), bytes.size() == limit);
  if (enc.Charset.empty()) return;
  file.SubtitleCharset = enc.Charset;
  log(llWarning, format("Subtitle file '%s' is not UTF-8 text: it is read as %s, the encoding its "
                        "bytes and the system's language suggest",
                        fileName.c_str(), enc.Charset.c_str()));
}

}  // namespace qv
