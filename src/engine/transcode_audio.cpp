// The audio half of the transcoding loop: the volume rule, conversion into the encoder's sample
// format, rate and channels, the sync and drift rules, the sample fifo and fixed frame sizes.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <vector>

#include "engine/transcoder.h"
#include "media/util.h"

namespace qv {

namespace {
// Clamps in 64-bit arithmetic before narrowing, so a product beyond T's range saturates at lo or
// hi instead of wrapping; 40000 clipped for int16_t gives 32767.
template <typename T>
T clipTo(int64_t v, int64_t lo, int64_t hi) {
  return T(std::min(std::max(v, lo), hi));
}

// Owns a block made by allocSamples: data[0] is the sample memory and data the array of plane
// pointers. The destructor frees them in that order, since the pointer array is needed to reach
// data[0].
struct SampleBuffer {
  uint8_t** data = nullptr;
  ~SampleBuffer() {
    if (data) {
      ff::avutil.av_freep(&data[0]);
      ff::avutil.av_freep(&data);
    }
  }
};

// Allocates planes for count samples; data[0] owns the samples and data the pointer array.
bool allocSamples(SampleBuffer& b, int channels, int count, AVSampleFormat fmt) {
  // Planar formats need one pointer per channel; packed formats need one for all channels
  // interleaved.
  int planes = ff::avutil.av_sample_fmt_is_planar(fmt) ? channels : 1;
  b.data = static_cast<uint8_t**>(ff::avutil.av_mallocz(sizeof(uint8_t*) * size_t(planes)));
  if (!b.data) return false;
  // At least one sample is allocated, so a zero count still yields valid planes. On failure the
  // zeroed pointer array stays in b and is released by its destructor.
  return ff::avutil.av_samples_alloc(b.data, nullptr, channels, std::max(count, 1), fmt, 0) >= 0;
}
}  // namespace

// Scales samples in place by AudioVolume/256. 256 is unity and returns at once, 512 doubles and
// 128 halves. Integer formats round by adding 128 before the shift and saturate at the type's
// range. Float formats are not clipped. Sample formats other than the five handled below, such as
// 64-bit integer, leave the frame unchanged.
void TTranscoder::applyVolume(AVFrame* frame) {
  int volume = opt_.AudioVolume;
  if (volume == 256) return;
  // The frame may share its buffer with other references. Making it writable first keeps the
  // scaling from changing data others still read. If that fails, the volume is left as it was.
  if (ff::avutil.av_frame_make_writable(frame) < 0) return;
  AVSampleFormat fmt = AVSampleFormat(frame->format);
  int channels = frame->ch_layout.nb_channels;
  bool planar = ff::avutil.av_sample_fmt_is_planar(fmt);
  int planes = planar ? channels : 1;
  // Each planar plane holds nb_samples values. Packed data has one plane with nb_samples ×
  // channels interleaved values, so 1024 stereo samples give 2048.
  int count = frame->nb_samples * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    uint8_t* d = frame->extended_data[p];
    // av_get_packed_sample_fmt maps planar formats onto their packed counterparts, so one case
    // serves both layouts.
    switch (ff::avutil.av_get_packed_sample_fmt(fmt)) {
      // Unsigned 8-bit samples are centred on 128, so each sample is made signed, scaled and
      // shifted back. With volume 512, a value of 160 becomes ((32×512+128)>>8)+128 = 192.
      case AV_SAMPLE_FMT_U8:
        for (int i = 0; i < count; ++i)
          d[i] = clipTo<uint8_t>((((int64_t(d[i]) - 128) * volume + 128) >> 8) + 128, 0, 255);
        break;
      // Volume 512 and a sample of 20000 give (20000×512+128)>>8 = 40000, which saturates to
      // 32767.
      case AV_SAMPLE_FMT_S16: {
        auto* s = reinterpret_cast<int16_t*>(d);
        for (int i = 0; i < count; ++i)
          s[i] = clipTo<int16_t>((int64_t(s[i]) * volume + 128) >> 8, -32768, 32767);
        break;
      }
      // The product is taken in int64_t, where any int32 sample times any int volume fits without
      // overflow.
      case AV_SAMPLE_FMT_S32: {
        auto* s = reinterpret_cast<int32_t*>(d);
        for (int i = 0; i < count; ++i)
          s[i] = clipTo<int32_t>((int64_t(s[i]) * volume + 128) >> 8, INT32_MIN, INT32_MAX);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        auto* s = reinterpret_cast<float*>(d);
        for (int i = 0; i < count; ++i) s[i] = s[i] * float(volume) / 256.0f;
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        auto* s = reinterpret_cast<double*>(d);
        for (int i = 0; i < count; ++i) s[i] = s[i] * volume / 256.0;
        break;
      }
      default:
        return;
    }
  }
}

// Channel mixing as users expect it: a down-mix is scaled so that the sum of its channels never
// clips (the library leaves float output unscaled, so two loud channels in one went past full
// scale), and one channel into a layout without a centre goes to the front left and right at its
// own level (the library's mix puts it there 3 dB lower).
static int setMixLevels(SwrContext* swr, const AVChannelLayout& in, const AVChannelLayout& out) {
  // rematrix_maxval 1.0 applies to every conversion this context does. The mono case below is the
  // only one that gets a hand-made matrix.
  int r = ff::avutil.av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
  // Only a mono input into two or more output channels gets its own matrix. Otherwise the result
  // of setting the first option is returned.
  if (r < 0 || in.nb_channels != 1 || out.nb_channels < 2) return r;
  auto index = [&](AVChannel c) { return ff::avutil.av_channel_layout_index_from_channel(&out, c); };
  int left = index(AV_CHAN_FRONT_LEFT), right = index(AV_CHAN_FRONT_RIGHT);
  // A layout with a centre channel keeps the library's mix. A layout lacking front left or front
  // right has no pair to place the channel in.
  if (index(AV_CHAN_FRONT_CENTER) >= 0 || left < 0 || right < 0) return r;
  // With stride 1, entry i is the gain from the mono input to output channel i. For stereo the
  // matrix is {1, 1}; any other channel stays silent.
  std::vector<double> matrix(size_t(out.nb_channels), 0.0);  // one column: the mono channel
  matrix[size_t(left)] = matrix[size_t(right)] = 1.0;
  // The matrix must be set before swr_init, which ensureResampler calls after this returns.
  return ff::swresample.swr_set_matrix(swr, matrix.data(), 1);
}

// Keeps ost.Resampler fitting the current frame. It is removed when no conversion is needed, and
// rebuilt only when the input rate, channel count or sample format differ from those it was made
// for. The encoder side stays fixed for the stream, so it is not part of that check.
void TTranscoder::ensureResampler(TOutputStream& ost, const AVFrame* frame) {
  AVCodecContext* enc = ost.Encoder.get();
  AVSampleFormat inFmt = AVSampleFormat(frame->format);
  int inCh = frame->ch_layout.nb_channels;
  // AudioSyncMethod above 1 forces a resampler even for identical formats, because audioOutput
  // compensates drift through swr_set_compensation.
  bool needed = frame->sample_rate != enc->sample_rate || inCh != enc->ch_layout.nb_channels ||
                inFmt != enc->sample_fmt || opt_.AudioSyncMethod > 1;
  if (!needed) {
    ost.Resampler.reset();
    return;
  }
  // The cache key is rate, channel count and format, so a layout change with the same count reuses
  // the old context.
  if (ost.Resampler && ost.ResamplerInRate == frame->sample_rate &&
      ost.ResamplerInChannels == inCh && ost.ResamplerInFormat == inFmt)
    return;
  ost.Resampler.reset();
  AVChannelLayout inLayout{};
  // An unspecified order carries only a count, so the library's default layout for that count is
  // used; 2 becomes stereo.
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    ff::avutil.av_channel_layout_default(&inLayout, inCh);
  else
    ff::avutil.av_channel_layout_copy(&inLayout, &frame->ch_layout);
  AVChannelLayout outLayout{};
  if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    ff::avutil.av_channel_layout_default(&outLayout, enc->ch_layout.nb_channels);
  else
    ff::avutil.av_channel_layout_copy(&outLayout, &enc->ch_layout);
  SwrContext* swr = nullptr;
  int r = ff::swresample.swr_alloc_set_opts2(&swr, &outLayout, enc->sample_fmt, enc->sample_rate,
                                             &inLayout, inFmt, frame->sample_rate, 0, nullptr);
  // setMixLevels reads both layouts, so they are released only after it. swr_alloc_set_opts2
  // stores its own copies.
  if (r >= 0 && swr) r = setMixLevels(swr, inLayout, outLayout);
  ff::avutil.av_channel_layout_uninit(&inLayout);
  ff::avutil.av_channel_layout_uninit(&outLayout);
  if (r >= 0 && swr) r = ff::swresample.swr_init(swr);
  if (r < 0 || !swr) {
    if (swr) ff::swresample.swr_free(&swr);
    // With rate and channels equal, the sample format is the only difference, so that message
    // names the two formats. Otherwise the rates and channel counts are reported.
    if (frame->sample_rate == enc->sample_rate && inCh == enc->ch_layout.nb_channels) {
      const char* a = ff::avutil.av_get_sample_fmt_name(inFmt);
      const char* b = ff::avutil.av_get_sample_fmt_name(enc->sample_fmt);
      fail(format("Cannot convert %s sample format to %s sample format", a ? a : "none",
                  b ? b : "none"));
    }
    fail(format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", inCh,
                frame->sample_rate, enc->ch_layout.nb_channels, enc->sample_rate));
  }
  // Records what the context was built for, which the cache check above compares against.
  ost.Resampler.reset(swr);
  ost.ResamplerInRate = frame->sample_rate;
  ost.ResamplerInChannels = inCh;
  ost.ResamplerInFormat = inFmt;
}

// Brings one decoded frame to the encoder. It keeps the output in step with pts by dropping input,
// inserting silence or letting the resampler stretch. It then converts the rest into the fifo and
// encodes the whole frames the fifo holds. ost.SyncOpts counts output samples already sent to the
// encoder.
void TTranscoder::audioOutput(TOutputStream& ost, TInputStream& ist, AVFrame* frame, int64_t pts) {
  AVCodecContext* enc = ost.Encoder.get();
  if (enc->codec_type != AVMEDIA_TYPE_AUDIO) fail("invalid codec_type");
  int outCh = enc->ch_layout.nb_channels;
  // The fifo is made once per stream in the encoder's format. 4096 is only its starting size,
  // since av_audio_fifo_write grows it.
  if (!ost.Fifo) {
    ost.Fifo.reset(ff::avutil.av_audio_fifo_alloc(enc->sample_fmt, outCh, 4096));
    if (!ost.Fifo) fail("av_fifo_realloc2() failed");
  }
  ensureResampler(ost, frame);
  SwrContext* swr = ost.Resampler.get();
  AVAudioFifo* fifo = ost.Fifo.get();
  int outRate = enc->sample_rate;
  int inRate = frame->sample_rate;
  int inCh = frame->ch_layout.nb_channels;
  AVSampleFormat inFmt = AVSampleFormat(frame->format);
  // t is the frame's time in seconds after StartTime; pts is in AV_TIME_BASE units.
  double t = double(pts - opt_.StartTime) / AV_TIME_BASE;
  // Samples in the fifo are output already produced but not yet encoded, so they count as position
  // just as SyncOpts does.
  int64_t waiting = ff::avutil.av_audio_fifo_size(fifo);
  int skipIn = 0;
  int64_t silence = 0;
  int inSamples = frame->nb_samples;

  if (opt_.AudioSyncMethod) {
    // delta is how many output samples the stream is behind (positive) or ahead (negative). With
    // outRate 48000, t 1.0, SyncOpts 47000 and 500 waiting, delta is 500. idelta rescales it to
    // input samples: 459.375 at 44100 Hz.
    double delta = t * outRate - double(ost.SyncOpts) - double(waiting);
    double idelta = delta * inRate / outRate;
    // Errors of 50 output samples or less are left alone.
    if (std::fabs(delta) > 50) {
      // A hard correction happens on the stream's first frame or when the error exceeds
      // AudioDriftThreshold seconds. Smaller errors later are only compensated.
      if (ist.IsStart || std::fabs(delta) > opt_.AudioDriftThreshold * outRate) {
        if (idelta < 0) {
          // Dropping is limited to this frame's samples, so a larger lead is worked off over
          // several frames.
          int64_t drop = std::min<int64_t>(int64_t(-idelta), inSamples);
          if (opt_.Verbose > 2)
            log(llVerbose, format("discarding %d audio samples", int(int64_t(-idelta))));
          skipIn = int(drop);
          // When the whole frame is dropped, nothing reaches the fifo and no encoding is tried for
          // it.
          if (skipIn >= inSamples) {
            ist.IsStart = false;
            return;
          }
        } else {
          // At most 131072 bytes of 16-bit input samples.
          int64_t cap = 131072 / (2 * std::max(inCh, 1));
          // For stereo input the cap is 131072 / 4 = 32768 input samples of silence per frame.
          silence = std::min<int64_t>(int64_t(idelta), cap);
          if (opt_.Verbose > 2)
            log(llVerbose, format("adding %d audio samples of silence", int(int64_t(idelta))));
        }
        // After any hard correction the start state ends, so later errors follow the threshold
        // rule.
        ist.IsStart = false;
      } else if (opt_.AudioSyncMethod > 1 && swr) {
        // Compensation is capped at AudioSyncMethod samples. With method 10 and delta 500, comp is
        // 10, spread by swr_set_compensation over the next outRate output samples.
        int comp =
            int(std::clamp<int64_t>(llround(delta), -opt_.AudioSyncMethod, opt_.AudioSyncMethod));
        if (opt_.Verbose > 2)
          log(llVerbose, format("compensating audio timestamp drift:%f compensation:%d in:%d",
                                -delta, comp, inSamples));
        ff::swresample.swr_set_compensation(swr, comp, outRate);
      }
    }
  } else {
    // The clock follows the input's timestamps; it never runs backwards, so jitter of the
    // input's timestamps cannot make the packets' times go back.
    int64_t delay = swr ? ff::swresample.swr_get_delay(swr, outRate) : 0;
    // swr_get_delay with outRate gives, in output samples, what the resampler still holds. Like
    // the fifo's contents, that lies before this frame's first sample.
    int64_t clock = llround(t * outRate) - waiting - delay;
    if (clock > ost.SyncOpts) ost.SyncOpts = clock;
  }

  if (silence > 0) {
    // Silence was measured in input samples and is added after conversion, so it is rescaled to
    // the output rate: 459 samples at 44100 Hz become 500 at 48000 Hz.
    int n = int(llround(double(silence) * outRate / std::max(inRate, 1)));
    SampleBuffer b;
    if (n > 0) {
      if (!allocSamples(b, outCh, n, enc->sample_fmt)) fail("av_malloc failed");
      // The silence enters the fifo before this frame's samples, so it fills the gap ahead of
      // them.
      ff::avutil.av_samples_set_silence(b.data, 0, n, outCh, enc->sample_fmt);
      if (ff::avutil.av_audio_fifo_write(fifo, reinterpret_cast<void**>(b.data), n) < n)
        fail("av_fifo_realloc2() failed");
    }
  }

  // The input samples after the discarded ones.
  const uint8_t* in[AV_NUM_DATA_POINTERS] = {};
  bool planar = ff::avutil.av_sample_fmt_is_planar(inFmt);
  int bps = ff::avutil.av_get_bytes_per_sample(inFmt);
  int planes = planar ? inCh : 1;
  std::vector<const uint8_t*> inPlanes(size_t(std::max(planes, 1)));
  // The skip is in samples. Packed data interleaves every channel in one plane, so skipping 100
  // samples of packed 16-bit stereo moves 100×2×2 = 400 bytes. Each planar plane moves 200.
  for (int p = 0; p < planes; ++p)
    inPlanes[size_t(p)] = frame->extended_data[p] + size_t(skipIn) * bps * (planar ? 1 : inCh);
  (void)in;
  int count = inSamples - skipIn;

  if (swr) {
    // swr_get_out_samples bounds the output for count new samples plus what the resampler still
    // buffers, which the buffer must hold.
    int capacity = ff::swresample.swr_get_out_samples(swr, count);
    if (capacity < 0) fail("av_audio_convert() failed");
    SampleBuffer b;
    if (!allocSamples(b, outCh, capacity, enc->sample_fmt)) fail("av_malloc failed");
    // With compensation active the resampler may give more or fewer samples than the rate ratio
    // implies, so only got samples are queued.
    int got = ff::swresample.swr_convert(swr, b.data, capacity, inPlanes.data(), count);
    if (got < 0) fail("av_audio_convert() failed");
    if (got > 0 &&
        ff::avutil.av_audio_fifo_write(fifo, reinterpret_cast<void**>(b.data), got) < got)
      fail("av_fifo_realloc2() failed");
  } else if (count > 0) {
    // Without a resampler the input already has the encoder's rate, channels and format, so it is
    // queued as it is.
    if (ff::avutil.av_audio_fifo_write(
            fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(inPlanes.data())), count) < count)
      fail("av_fifo_realloc2() failed");
  }
  // Encoding runs after every frame. Samples short of a full encoder frame stay in the fifo for
  // the next call.
  encodeAudioFromFifo(ost, false);
}

// Sends fifo samples to the encoder in frames of the encoder's size and advances SyncOpts by each
// frame's samples. Outside a flush a partial frame waits. With flush it is sent, padded with
// silence when the codec lacks the small-last-frame capability.
void TTranscoder::encodeAudioFromFifo(TOutputStream& ost, bool flush) {
  AVCodecContext* enc = ost.Encoder.get();
  if (flush && ost.Resampler && ost.Fifo) {
    // What the resampler still holds.
    SwrContext* swr = ost.Resampler.get();
    // A zero input count asks only for the resampler's buffered tail.
    int capacity = ff::swresample.swr_get_out_samples(swr, 0);
    if (capacity > 0) {
      SampleBuffer b;
      if (!allocSamples(b, enc->ch_layout.nb_channels, capacity, enc->sample_fmt))
        fail("av_malloc failed");
      // Passing no input makes swr_convert return the samples it had buffered.
      int got = ff::swresample.swr_convert(swr, b.data, capacity, nullptr, 0);
      if (got > 0)
        ff::avutil.av_audio_fifo_write(ost.Fifo.get(), reinterpret_cast<void**>(b.data), got);
    }
  }
  AVAudioFifo* fifo = ost.Fifo.get();
  if (!fifo) return;
  const AVCodec* codec = enc->codec;
  // Variable-frame-size codecs take whatever the fifo holds, which the frame size of 0 below
  // stands for.
  bool variable = codec && (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  bool smallLast = codec && (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  int frameSize = variable ? 0 : enc->frame_size;
  if (frameSize < 0) {
    log(llError, "frame_bytes invalid.");
    return;
  }
  // The recording time ends the stream at its sample: what lies beyond is dropped, and the
  // frame that reaches it is the last one.
  int64_t end = INT64_MAX;
  // end is the recording time in output samples: 10 s at 48000 Hz is 480000.
  if (opt_.RecordingTime != INT64_MAX)
    end = ff::avutil.av_rescale(opt_.RecordingTime, enc->sample_rate, AV_TIME_BASE);
  for (;;) {
    int available = ff::avutil.av_audio_fifo_size(fifo);
    if (available <= 0) return;
    if (ost.FrameNumber >= opt_.MaxFrames[1]) {  // "aframes": no frame after the last one
      // Once the frame limit is met, new samples are discarded at every call so the fifo does not
      // grow.
      ff::avutil.av_audio_fifo_drain(fifo, available);
      return;
    }
    bool last = flush;
    // With SyncOpts 479000, 2048 available and end 480000, only 1000 samples are taken and this
    // frame is the last.
    if (ost.SyncOpts + available >= end) {
      // Already at or past the end, the rest is discarded and the stream is marked done.
      if (ost.SyncOpts >= end) {
        ff::avutil.av_audio_fifo_drain(fifo, available);
        ost.Done = true;
        return;
      }
      // The samples past end stay in the fifo and are discarded on the loop's next pass, once
      // SyncOpts has reached end.
      available = int(end - ost.SyncOpts);
      last = true;
    }
    int take, samples;
    if (frameSize == 0) {
      take = samples = available;
    } else if (available >= frameSize) {
      take = samples = frameSize;
    } else if (last) {
      take = available;
      // With a frame size of 1024 and 1000 samples left, a small-last-frame codec gets 1000. Any
      // other codec gets 1024 with 24 silent samples at the end.
      samples = smallLast ? available : frameSize;  // the last frame, padded with silence
    } else {
      // Fewer samples than a frame and not the last, so they stay for the next call.
      return;
    }
    FramePtr f(ff::avutil.av_frame_alloc());
    if (!f) fail("av_malloc failed");
    f->nb_samples = samples;
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    ff::avutil.av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
    if (ff::avutil.av_frame_get_buffer(f.get(), 0) < 0) fail("av_malloc failed");
    // Reading into extended_data serves planar formats with many channels as well as packed ones.
    if (ff::avutil.av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->extended_data), take) <
        take)
      fail("Audio encoding failed");
    if (samples > take)
      ff::avutil.av_samples_set_silence(f->extended_data, take, samples - take,
                                        enc->ch_layout.nb_channels, enc->sample_fmt);
    // SyncOpts counts samples, so the pts is SyncOpts rescaled from 1/sample_rate to the encoder's
    // time base.
    f->pts = ff::avutil.av_rescale_q(ost.SyncOpts, AVRational{1, enc->sample_rate}, enc->time_base);
    job_.Control.Gate.Pass(job_.Control.StopRequested);
    if (ff::avcodec.avcodec_send_frame(enc, f.get()) < 0) fail("Audio encoding failed");
    receivePackets(ost);
    // Padding counts too, so SyncOpts follows the samples the encoder actually received.
    ost.SyncOpts += samples;
    ost.FrameNumber++;
  }
}

}  // namespace qv
