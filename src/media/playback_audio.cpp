// The player engine's sound: the audio callback, decoding and converting the sound to 16-bit
// samples, the hold that makes the sound wait for the first picture, the silent feeder that stands
// in for a missing sound device, and the waveform shown in place of pictures.
//
// Threads: AudioCallback and DecodeAudio run on the audio thread (SDL's, or the feeder's) and own
// the decoder's state, under audioMutex for a whole callback; a seek resets that state on the read
// thread under the same lock (ResetAudioForSeek). What the clocks read of it are atomics.
// StartFeeder runs on the read thread, AudioFinished and DisplayWaveform on the play thread. The
// waveform ring is written on the audio thread and read on the play thread under waveMutex.
#include "media/playback.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "media/fflogger.h"
#include "media/player.h"
#include "media/util.h"

namespace qv {

namespace {

const uint8_t kSilence[TPlayback::kSilenceBlock] = {};

}  // namespace

// ---- audio -----------------------------------------------------------------------------------

void TPlayback::AudioCallback(uint8_t* stream, int len) {
  std::lock_guard<std::mutex> audioLock(audioMutex);
  const int64_t now = NowMicroseconds();
  callbackTime.store(now);
  std::memset(stream, 0, size_t(len));
  if (audioHold.load()) {
    if (now - audioHoldSince.load() < kAudioHoldLimit) {
      // Waiting for the first picture: silence, and the clock stands. The first block to play is
      // decoded meanwhile (after a seek that drops the sound before the target, so that its
      // packets do not fill the queue while the pictures catch up).
      const double catchUp = audioCatchUp.exchange(std::numeric_limits<double>::quiet_NaN());
      if (!std::isnan(catchUp)) {
        // The pictures start later than the target: so does the sound.
        holdBlockReady.store(false);
        blockIndex.store(blockSize.load());
        audioSkipping = true;
        audioSkipUntil = catchUp;
        audioCatchingUp = true;
      }
      if (!holdBlockReady.load() && !paused.load()) {
        blockIndex.store(blockSize.load());
        int n = DecodeAudio();
        if (audioq.Aborted()) return;
        if (n >= 0) {
          block = audioBuf.data();
          blockSize.store(n);
          blockIndex.store(0);
          holdBlockReady.store(true);
        }
      }
      audioIdle.store(true);
      if (!(audioCatchingUp && holdBlockReady.load())) return;
      // There: the picture is on screen already, the sound goes on from here.
    }
    ReleaseAudioHold();
  }
  audioCatchingUp = false;
  holdBlockReady.store(false);
  while (len > 0) {
    if (blockIndex.load() >= blockSize.load()) {
      int n = DecodeAudio();
      if (audioq.Aborted()) return;
      if (n < 0) {
        block = kSilence;
        blockSize.store(kSilenceBlock);
        audioIdle.store(true);
      } else {
        block = audioBuf.data();
        blockSize.store(n);
        audioIdle.store(false);
        if (waveformMode) {
          std::lock_guard<std::mutex> lock(waveMutex);
          const int16_t* s = reinterpret_cast<const int16_t*>(block);
          for (int i = 0; i < n / 2; ++i) {
            wave[size_t(waveIndex)] = s[i];
            if (++waveIndex >= kWaveSamples) waveIndex = 0;
          }
        }
      }
      blockIndex.store(0);
    }
    int index = blockIndex.load();
    int chunk = std::min(blockSize.load() - index, len);
    if (!player->Mute() && block != kSilence)
      ff::sdl.SDL_MixAudioFormat(stream, block + index, AUDIO_S16SYS, Uint32(chunk),
                                 player->AudioVolume());
    len -= chunk;
    stream += chunk;
    blockIndex.store(index + chunk);
  }
}

int TPlayback::DecodeAudio() {
  for (;;) {
    if (audioPktPending) {
      int r = ff::avcodec.avcodec_send_packet(audioCtx, audioPkt);
      if (r == AVERROR(EAGAIN)) {
        // The decoder holds output first; the packet stays pending.
      } else {
        if (r < 0 && r != AVERROR_EOF)
          LogMessage(player, llInfo, "avcodec_decode_audio2() failed");
        audioPktPending = false;
        ff::avcodec.av_packet_unref(audioPkt);
      }
    }
    int r = ff::avcodec.avcodec_receive_frame(audioCtx, audioFrame);
    if (r == 0) {
      AVFrame* f = audioFrame;
      if (f->format != swrFormat || f->sample_rate != swrRate ||
          ff::avutil.av_channel_layout_compare(&f->ch_layout, &swrLayout) != 0) {
        if (swr) ff::swresample.swr_free(&swr);
        AVChannelLayout out{};
        ff::avutil.av_channel_layout_default(&out, outChannels);
        int e = ff::swresample.swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, outRate,
                                                   &f->ch_layout, AVSampleFormat(f->format),
                                                   f->sample_rate, 0, nullptr);
        if (e >= 0) e = ff::swresample.swr_init(swr);
        ff::avutil.av_channel_layout_uninit(&out);
        if (e < 0) {
          const char* from = ff::avutil.av_get_sample_fmt_name(AVSampleFormat(f->format));
          LogMessage(player, llError,
                     format("Cannot convert %s sample format to %s sample format",
                            from ? from : "none", "s16"));
          if (swr) ff::swresample.swr_free(&swr);
          swrFormat = -1;
          ff::avutil.av_frame_unref(f);
          continue;
        }
        swrFormat = f->format;
        swrRate = f->sample_rate;
        ff::avutil.av_channel_layout_uninit(&swrLayout);
        ff::avutil.av_channel_layout_copy(&swrLayout, &f->ch_layout);
      }
      int capacity = ff::swresample.swr_get_out_samples(swr, f->nb_samples);
      if (capacity <= 0) capacity = f->nb_samples + 32;
      audioBuf.resize(size_t(capacity) * 2 * size_t(outChannels));
      uint8_t* out = audioBuf.data();
      int n = ff::swresample.swr_convert(swr, &out, capacity,
                                         const_cast<const uint8_t**>(f->extended_data),
                                         f->nb_samples);
      const bool timed = f->pts != AV_NOPTS_VALUE;
      const double start = timed ? f->pts * av_q2d(audioStream->time_base) : audioClock.load();
      ff::avutil.av_frame_unref(f);
      if (n < 0) {
        LogMessage(player, llError, "av_audio_convert() failed");
        continue;
      }
      if (n == 0) continue;
      const int frameBytes = 2 * outChannels;
      int first = 0;  // samples dropped from the front
      if (audioSkipping) {
        // After a seek: the sound before the target is left out, to the sample.
        if (!timed) {
          audioSkipping = false;
        } else if (start + double(n) / outRate <= audioSkipUntil) {
          continue;
        } else {
          first = std::clamp(int(std::lround((audioSkipUntil - start) * outRate)), 0, n - 1);
          audioSkipping = false;
        }
      }
      audioClock.store(start + double(n) / outRate);
      if (first > 0)
        std::memmove(audioBuf.data(), audioBuf.data() + size_t(first) * size_t(frameBytes),
                     size_t(n - first) * size_t(frameBytes));
      return (n - first) * frameBytes;
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
      LogMessage(player, llInfo, "avcodec_decode_audio2() failed");
      continue;
    }
    if (audioPktPending) continue;
    // The packet is used up: the next one, without waiting.
    if (paused.load() || audioq.Aborted()) return -1;
    if (audioq.Get(audioPkt, false) <= 0) return -1;
    if (player->testHook_) player->testHook_("audio packet");
    if (audioPkt->pts != AV_NOPTS_VALUE && !audioSkipping)
      audioClock.store(audioPkt->pts * av_q2d(audioStream->time_base));
    audioPktPending = true;
  }
}

// Read thread, from SeekInput, under audioMutex (no callback runs): what the audio thread holds
// from before the seek is dropped, and the sound starts afresh at `target` (seconds; NaN for a
// seek by byte, where the sound is played from wherever the library lands).
void TPlayback::ResetAudioForSeek(double target) {
  audioq.Flush();
  if (audioPktPending) {
    ff::avcodec.av_packet_unref(audioPkt);
    audioPktPending = false;
  }
  ff::avcodec.avcodec_flush_buffers(audioCtx);
  block = nullptr;
  blockSize.store(0);
  blockIndex.store(0);
  holdBlockReady.store(false);
  audioCatchUp.store(std::numeric_limits<double>::quiet_NaN());
  audioCatchingUp = false;
  audioSkipping = !std::isnan(target);
  audioSkipUntil = audioSkipping ? target : 0;
}

// ---- hold, silent feeder, end ----------------------------------------------------------------

void TPlayback::ReleaseAudioHold() { audioHold.store(false); }

void TPlayback::StartFeeder() {
  feederStop.store(false);
  feeder = std::thread([this] {
    std::vector<uint8_t> buf(static_cast<size_t>(hwBufSize));
    auto period = std::chrono::microseconds(int64_t(1024) * 1000000 / std::max(outRate, 1));
    auto next = std::chrono::steady_clock::now();
    while (!feederStop.load()) {
      AudioCallback(buf.data(), int(buf.size()));
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
}

bool TPlayback::AudioFinished() const {
  if (audioIndex < 0) return true;
  return audioIdle.load();
}

// ---- waveform (play thread) ------------------------------------------------------------------

void TPlayback::DisplayWaveform() {
  const int w = displayWidth, dh = displayHeight;
  const int c = std::max(outChannels, 1);
  if (w <= 0 || dh <= 0) return;
  gray.assign(size_t(w) * size_t(dh), 0);
  auto wrap = [](int64_t i) {
    int64_t m = i % kWaveSamples;
    return int(m < 0 ? m + kWaveSamples : m);
  };
  {
    std::lock_guard<std::mutex> lock(waveMutex);
    int start;
    if (paused.load()) {
      start = waveStart;
    } else {
      int64_t delay = std::max(blockSize.load() - blockIndex.load(), 0) / (2 * c);
      int64_t cb = callbackTime.load();
      if (cb) delay += (NowMicroseconds() - cb) * outRate / 1000000;
      delay -= w / 2;
      if (delay < w) delay = w;
      start = wrap(int64_t(waveIndex) - delay * c);
      // Settle on a rising zero crossing with the steepest slope nearby, so that a steady tone
      // stands still on screen.
      int best = INT_MIN;
      int chosen = start;
      for (int i = 0; i < 1000; i += c) {
        int pos = wrap(int64_t(start) - i);
        int a = wave[size_t(pos)];
        int b = wave[size_t(wrap(pos + 4 * c))];
        int d = wave[size_t(wrap(pos + 5 * c))];
        int e = wave[size_t(wrap(pos + 9 * c))];
        int score = a - e;
        if ((b < 0) != (d < 0) && score > best) {
          best = score;
          chosen = pos;
        }
      }
      start = chosen;
      waveStart = start;
    }
    const int h = dh / c;
    for (int ch = 0; ch < c; ++ch) {
      int i = wrap(int64_t(start) + ch);
      const int middle = ch * h + h / 2;
      for (int x = 0; x < w; ++x) {
        int v = (int(wave[size_t(i)]) * (h * 9 / 20)) >> 15;
        int top = v >= 0 ? middle : middle + v;
        int len = v >= 0 ? v : -v;
        for (int y = top; y < top + len; ++y)
          if (y >= 0 && y < dh) gray[size_t(y) * size_t(w) + size_t(x)] = 255;
        i = wrap(int64_t(i) + c);
      }
    }
    for (int ch = 1; ch < c; ++ch) {
      int y = ch * h;
      if (y < dh) std::memset(&gray[size_t(y) * size_t(w)], 255, size_t(w));
    }
  }
  if (surface) surface->DisplayGray(gray.data(), w, w, dh);
}

}  // namespace qv
