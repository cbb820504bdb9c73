// One output stream's part of the set-up phase of a run (SetupRun, setup_run.cpp): the
// parameters of a stream copy, the encoder's parameters for the mapped input stream (audio rate
// and channel layout, the picture values of a stream mapped elsewhere, geometry, two-pass
// statistics) and the subtitles burned into its pictures.
//
// Threads: the job's own thread, during the set-up of its run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "media/burnin.h"
#include "engine/job.h"
#include "engine/setup_internal.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "media/util.h"

namespace qv {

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

namespace {

// The largest picture of an H.264 level, in macroblocks (MaxFS); 0 for a level not known.
int H264MaxFrameMacroblocks(int level) {
  static const struct {
    int level, macroblocks;
  } kLevels[] = {{9, 99},      {10, 99},     {11, 396},    {12, 396},    {13, 396},
                 {20, 396},    {21, 792},    {22, 1620},   {30, 1620},   {31, 3600},
                 {32, 5120},   {40, 8192},   {41, 8192},   {42, 8704},   {50, 22080},
                 {51, 36864},  {52, 36864},  {60, 139264}, {61, 139264}, {62, 139264}};
  for (const auto& l : kLevels)
    if (l.level == level) return l.macroblocks;
  return 0;
}

// The level an encoder is asked for: the context's, else its "level" option ("3.1" or "31").
int AskedLevel(const AVCodecContext* enc, const AVDictionary* options) {
  if (enc->level > 0) return enc->level;
  const AVDictionaryEntry* e =
      options ? ff::avutil.av_dict_get(options, "level", nullptr, 0) : nullptr;
  if (!e || !e->value) return 0;
  double v = std::atof(e->value);
  return strchr(e->value, '.') ? int(v * 10 + 0.5) : int(v);
}

}  // namespace

// Pictures nobody can play, or that would take hours and gigabytes to encode, are refused before
// anything is written: more than 8192 pixels a side, or more than the H.264 level asked for holds.
// A size taken from the source says whether its pictures have it or only its header declares it.
void TCustomFFmpeg::checkPictureSize(const TOutputStream& ost, const TInputStream& ist) {
  const AVCodecParameters& in = *ist.Stream->codecpar;
  constexpr int kMostPixels = 8192;
  const AVCodecContext* enc = ost.Encoder.get();
  std::string why;
  if (enc->width > kMostPixels || enc->height > kMostPixels) {
    why = format("at most %d pixels a side are encoded", kMostPixels);
  } else if (enc->codec_id == AV_CODEC_ID_H264) {
    int level = AskedLevel(enc, ost.Setup->EncoderOptions.get());
    int most = H264MaxFrameMacroblocks(level);
    int64_t mbW = (enc->width + 15) / 16, mbH = (enc->height + 15) / 16;
    // Besides the area, each side is bounded by the square root of 8 times it.
    if (most > 0 && (mbW * mbH > most || mbW * mbW > 8 * most || mbH * mbH > 8 * most))
      why = format("H.264 level %d.%d holds at most %d macroblocks a picture", level / 10,
                   level % 10, most);
  }
  if (why.empty()) return;
  std::string source;
  if (ost.Setup->SizeFromInput)
    source = format(inputs_[size_t(ist.FileIndex)].PictureSizedStream == ist.Index
                        ? " (the size of the source's pictures, %dx%d)"
                        : " (the size the source's header declares, %dx%d)",
                    in.width, in.height);
  fail(format("Output stream #%d.%d: a picture of %dx%d%s cannot be encoded: %s", ost.FileIndex,
              ost.Index, enc->width, enc->height, source.c_str(), why.c_str()));
}

void TCustomFFmpeg::setupEncoding(TOutputStream& ost, TInputStream& ist, int number) {
  AVCodecContext* enc = ost.Encoder.get();
  AVCodecParameters* in = ist.Stream->codecpar;
  ist.DecodingNeeded = true;
  if (enc->thread_count == 0) {
    const int32_t lent = Control.EncoderThreads.load();
    enc->thread_count = lent > 0 ? lent : Control.CodecThreads.load();
  }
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
    checkPictureSize(ost, ist);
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
    if (ost.Setup->BurnForcedOnly) return refuse("text subtitles mark no parts as forced");
    int ordinal = 0;
    for (int k = 0; k < stream; ++k)
      if (ic->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) ++ordinal;
    const TInputFile& in = inputs_[size_t(file)];
    ost.Burner = TSubtitleBurner::Text(in.FileName, ordinal, in.SubtitleCharset, -in.TsOffset,
                                       inputs_.front().Ctx.get());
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
  ost.Burner = TSubtitleBurner::Bitmap(w, h, ost.Setup->BurnForcedOnly);
  ost.BurnSource = index;
  src.Discard = false;
  src.DecodingNeeded = true;
}

}  // namespace qv
