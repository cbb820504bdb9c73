// Helpers shared by the set-up files of a job (setup_*.cpp): the picture a video stream shows,
// the shape and pixel format its output stream gets, and small dictionary and option look-ups.
// Internal to the engine; not installed.
//
// Threads: plain functions of their arguments that keep no state; they run on the thread that
// sets the job up (see job.h).
#pragma once

#include <string>
#include <utility>

#include "media/ffloader.h"
#include "media/prober.h"

namespace qv {

// The pixel format an encoder gets for pictures of format src: src itself when the encoder takes
// it, else the closest one it takes. The JPEG encoder lists the limited-range YUV formats but
// refuses them at the default compliance; it gets their full-range twins.
inline AVPixelFormat EncoderPixelFormat(const AVCodec* codec, AVPixelFormat src) {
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
inline TShownVideo shownVideo(const AVStream* st, bool autoRotate) {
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

// Sets key k of dictionary d to v.
inline void dictSet(AVDictionary** d, const std::string& k, const std::string& v) {
  ff::avutil.av_dict_set(d, k.c_str(), v.c_str(), 0);
}

// True when the private options of a muxer, demuxer or codec (its class cls) know the name.
inline bool hasPrivateOption(const AVClass* cls, const char* name) {
  return cls && ff::avutil.av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// The sample aspect ratio that shows a picture of width x height at the display aspect `aspect`
// (a 4:3 picture when the size is unknown); 0/1 when there is none.
inline AVRational sarFromDisplay(float aspect, int width, int height) {
  double sar = width > 0 && height > 0 ? aspect * height / width : aspect * 3.0 / 4.0;
  if (!(sar > 0)) return AVRational{0, 1};
  return ff::avutil.av_d2q(sar, 255);
}

}  // namespace qv
