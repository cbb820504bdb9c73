/*
 * Decodes a media file with the FFmpeg libraries and records when the first bright picture and the
 * first loud audio sample appear, plus when each stream's first frame lies. MeasureSyncMark makes
 * a Reader that writes straight into a SyncMarkTimes. Open opens the container and at most one
 * decoder per media type, then Run reads packets, routes each to its decoder and finally drains
 * both decoders. Video frames are converted to 8-bit gray and averaged, while audio frames are
 * scanned sample by sample. Once a time is found, later frames leave it unchanged.
 */
#include "syncmark.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace qv::test {

namespace {

// These deleters let std::unique_ptr release FFmpeg objects through their own free functions,
// which take the address of a local copy of the pointer.
struct InputClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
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

// One sample of a decoded frame as a number in [-1, 1].
double Sample(const AVFrame* f, int channel, int i) {
  const auto fmt = AVSampleFormat(f->format);
  const int channels = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int bytes = av_get_bytes_per_sample(fmt);
  // Planar audio keeps each channel in its own plane, while packed audio interleaves the channels.
  // For stereo S16, sample i=3 of channel 1 is at byte (3*2+1)*2 = 14.
  const uint8_t* p = planar ? f->extended_data[channel] + ptrdiff_t(i) * bytes
                            : f->extended_data[0] + (ptrdiff_t(i) * channels + channel) * bytes;
  // Planar formats are folded onto their packed form so one switch covers both layouts. Formats
  // not listed give 0, so they never count as a burst.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit audio is centred on 128, so 0 maps to -1 and 255 to about 0.992.
      return (double(*p) - 128) / 128;
    case AV_SAMPLE_FMT_S16: {
      int16_t v;
      // memcpy reads the value without needing the byte pointer to be aligned.
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default:
      return 0;
  }
}

// Reader holds the decoding state for one file and reports only through the caller's
// SyncMarkTimes, so an error text set in Open is visible even when Run never runs.
class Reader {
 public:
  explicit Reader(SyncMarkTimes& out) : out_(out) {}

  bool Open(const std::string& path) {
    AVFormatContext* raw = nullptr;
    // The "file:" protocol prefix makes FFmpeg read the path as a local file, even when it
    // contains ':'.
    if (avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr) < 0)
      return Error("cannot open " + path);
    in_.reset(raw);
    if (avformat_find_stream_info(in_.get(), nullptr) < 0) return Error("no stream information");
    // A missing stream or decoder leaves that index at -1 and that decoder empty, and Open still
    // succeeds, so a file with a single kind of stream can be measured.
    video_ = OpenDecoder(AVMEDIA_TYPE_VIDEO, vdec_);
    audio_ = OpenDecoder(AVMEDIA_TYPE_AUDIO, adec_);
    return true;
  }

  void Run() {
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // This one frame is reused by Decode for every output, so it must exist before the first
    // packet is sent.
    frame_.reset(av_frame_alloc());
    while (av_read_frame(in_.get(), pkt.get()) >= 0) {
      if (pkt->stream_index == video_ && vdec_) Decode(vdec_.get(), pkt.get(), true);
      if (pkt->stream_index == audio_ && adec_) Decode(adec_.get(), pkt.get(), false);
      av_packet_unref(pkt.get());
    }
    // A null packet puts the decoder into draining mode, so the frames it still buffers are
    // delivered.
    if (vdec_) Decode(vdec_.get(), nullptr, true);
    if (adec_) Decode(adec_.get(), nullptr, false);
    out_.ok = true;
  }

 private:
  bool Error(const std::string& text) {
    out_.error = text;
    return false;
  }

  // This returns the chosen stream index, or -1 when there is no such stream, no decoder, or
  // opening fails. dec stays set only on success.
  int OpenDecoder(AVMediaType type, std::unique_ptr<AVCodecContext, CodecFree>& dec) {
    int index = av_find_best_stream(in_.get(), type, -1, -1, nullptr, 0);
    if (index < 0) return -1;
    const AVStream* st = in_->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return -1;
    dec.reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    // pkt_timebase gives the decoder the unit of the packet timestamps, so best_effort_timestamp
    // comes out in the stream's time base.
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
      dec.reset();
      return -1;
    }
    return index;
  }

  void Decode(AVCodecContext* dec, const AVPacket* pkt, bool video) {
    if (avcodec_send_packet(dec, pkt) < 0) return;
    AVFrame* f = frame_.get();
    while (avcodec_receive_frame(dec, f) >= 0) {
      const AVStream* st = in_->streams[video ? video_ : audio_];
      // Frames without a timestamp get NaN. Otherwise ticks become seconds, so 3003 in a 1/30000
      // base gives 0.1001 s.
      const double t = f->best_effort_timestamp == AV_NOPTS_VALUE
                           ? 0.0 / 0.0
                           : double(f->best_effort_timestamp) * av_q2d(st->time_base);
      if (video)
        Picture(f, t);
      else
        Samples(f, t);
      // Unref frees the frame's buffers so the same frame can receive the next output.
      av_frame_unref(f);
    }
  }

  void Picture(const AVFrame* f, double t) {
    // When t is NaN, this field stays NaN and a later frame fills it.
    if (std::isnan(out_.firstPicture)) out_.firstPicture = t;
    if (!std::isnan(out_.flash)) return;
    gray_.resize(size_t(f->width) * size_t(f->height));
    // The cached call reuses the old context when the parameters match, or else frees it and
    // returns a new one. release() hands ownership over so the old context is not freed twice.
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height,
                                    AVPixelFormat(f->format), f->width, f->height,
                                    AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws_) return;
    uint8_t* dst[4] = {gray_.data(), nullptr, nullptr, nullptr};
    // The destination stride equals the width because gray_ is tightly packed.
    int lines[4] = {f->width, 0, 0, 0};
    sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, lines);
    double sum = 0;
    for (uint8_t v : gray_) sum += v;
    // A mean gray above 200 of 255 counts as the flash. A mid-gray picture averaging about 128 is
    // ignored.
    if (sum / double(gray_.size()) > 200) out_.flash = t;
  }

  void Samples(const AVFrame* f, double t) {
    if (std::isnan(out_.firstSample)) out_.firstSample = t;
    // A non-positive sample rate would make the offset division meaningless, so such frames are
    // skipped.
    if (!std::isnan(out_.burst) || f->sample_rate <= 0) return;
    for (int i = 0; i < f->nb_samples; ++i)
      for (int c = 0; c < f->ch_layout.nb_channels; ++c)
        if (std::fabs(Sample(f, c, i)) > 0.25) {
          // The sample's offset is added to the frame start, so i=480 at 48000 Hz in a frame at
          // 2.0 s gives 2.01 s.
          out_.burst = t + double(i) / f->sample_rate;
          return;
        }
  }

  SyncMarkTimes& out_;
  std::unique_ptr<AVFormatContext, InputClose> in_;
  std::unique_ptr<AVCodecContext, CodecFree> vdec_, adec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwsContext, SwsFree> sws_;
  std::vector<uint8_t> gray_;
  int video_ = -1, audio_ = -1;
};

}  // namespace

// On an open failure, ok stays false and error holds the reason. After Run, ok is true whether or
// not the marks were found, so callers must check the NaN fields.
SyncMarkTimes MeasureSyncMark(const std::string& path) {
  SyncMarkTimes out;
  Reader r(out);
  if (r.Open(path)) r.Run();
  return out;
}

}  // namespace qv::test
