// The player engine's control: the player's event types, making and freeing a TPlayback, opening
// the file (Open starts the read thread, which opens it; OpenStream and CloseStream set up and end
// a stream's decoder with its video thread or sound device), seek requests, pause and stop.
//
// Threads: Open, RequestSeek and TogglePlaybackPause run on the main thread; StopPlayback on the
// thread that closes the playback (the play thread, the player's stop thread, or the main thread
// when the open fails); OpenStream and CloseStream on the read thread.
#include "media/playback.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "media/burnin.h"
#include "media/dispatcher.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/playback_internal.h"
#include "media/player.h"
#include "media/prober.h"

namespace qv {

namespace {

std::once_flag gEventsOnce;
std::atomic<bool> gEventsOk{false};

int readThreadEntry(void* opaque) { return static_cast<TPlayback*>(opaque)->ReadThread(); }
int videoThreadEntry(void* opaque) { return static_cast<TPlayback*>(opaque)->VideoThread(); }
void audioCallbackEntry(void* opaque, Uint8* stream, int len) {
  static_cast<TPlayback*>(opaque)->AudioCallback(stream, len);
}

void freeCodec(AVCodecContext*& ctx) {
  if (!ctx) return;
  CodecLockGuard lock;
  ff::avcodec.avcodec_free_context(&ctx);
}

}  // namespace

// ---- events and helpers ----------------------------------------------------------------------

TPlayerEvents gEvents;

bool RegisterPlayerEvents() {
  std::call_once(gEventsOnce, [] {
    Uint32 base = ff::sdl.SDL_RegisterEvents(4);
    if (base == static_cast<Uint32>(-1)) return;
    gEvents.AllocEvent = base;
    gEvents.RefreshEvent = base + 1;
    gEvents.QuitEvent = base + 2;
    gEvents.RedisplayEvent = base + 3;
    gEventsOk.store(true);
  });
  return gEventsOk.load();
}

const TPlayerEvents& PlayerEvents() { return gEvents; }

void pushEvent(uint32_t type, void* playback) {
  SDL_Event ev{};
  ev.type = type;
  ev.user.data1 = playback;
  ff::sdl.SDL_PushEvent(&ev);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void wakeMain() {
  if (Dispatcher* d = MainDispatcher()) d->wake();
}

// ---- playback --------------------------------------------------------------------------------

TPlayback::TPlayback(TCustomPlayer* owner) : player(owner), wave(kWaveSamples, 0) {}

TPlayback::~TPlayback() {
  if (!fontsDir.empty()) RemoveFontFolder(fontsDir);
  slot.Free();
  shown.Free();
  if (sws) ff::swscale.sws_freeContext(sws);
  ff::avutil.av_channel_layout_uninit(&swrLayout);
}

bool TPlayback::Open(const std::string& name) {
  fileName = name;
  ScheduleRefresh(40);
  readThread = ff::sdl.SDL_CreateThread(readThreadEntry, "qv-read", this);
  if (!readThread) {
    player->ReportError("SDL_CreateThread() failed.", true);
    return false;
  }
  WaitServing([this] { return openResult.load() != 0; });
  if (openResult.load() == 1) return true;
  WaitServing([this] { return openResult.load() == -2; });
  ff::sdl.SDL_WaitThread(readThread, nullptr);
  readThread = nullptr;
  return false;
}

void TPlayback::StopPlayback() {
  abortRequest.store(true);
  if (readThread) {
    ff::sdl.SDL_WaitThread(readThread, nullptr);
    readThread = nullptr;
  }
  std::lock_guard<std::mutex> lock(pictMutex);
  slot.Free();
  shown.Free();
  shownValid = false;
}

void TPlayback::RequestSeek(int64_t rel, int64_t target, int flags) {
  if (seekPending.load()) return;
  std::lock_guard<std::mutex> lock(seekMutex);
  seekTarget = target;
  seekRel = rel;
  seekFlags = flags;
  seekPending.store(true);
}

void TPlayback::TogglePlaybackPause() {
  if (!paused.load()) {
    // A pending seek is carried out before the pause takes effect.
    std::atomic<bool> done{false};
    std::thread pauseThread([this, &done] {
      for (int step = 0; step <= 100; ++step) {
        if (!seekPending.load()) break;
        if (step > 20 && reading.load()) break;
        sleepMs(10);
      }
      done.store(true);
      wakeMain();
    });
    WaitServing([&done] { return done.load(); });
    pauseThread.join();
    // Freeze the picture clock where it stands, so that the position neither steps back to the
    // picture on screen nor runs on while paused.
    std::lock_guard<std::mutex> lock(clockMutex);
    int64_t now = NowMicroseconds();
    shownPts += (now - shownTime) / 1e6;
    shownTime = now;
    paused.store(true);
  } else {
    std::lock_guard<std::mutex> lock(clockMutex);
    int64_t now = NowMicroseconds();
    frameTimer += (now - shownTime) / 1e6;
    shownTime = now;
    paused.store(false);
  }
}

// ---- streams ---------------------------------------------------------------------------------

AVCodecContext* TPlayback::OpenDecoder(AVStream* st) {
  const AVCodec* codec = ff::avcodec.avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = ff::avcodec.avcodec_alloc_context3(codec);
  if (!ctx) {
    LogMessage(player, llError, "avcodec_open() failed.");
    return nullptr;
  }
  ff::avcodec.avcodec_parameters_to_context(ctx, st->codecpar);
  ctx->pkt_timebase = st->time_base;
  // Decoder settings: bug workarounds detected, no low resolution, no fast shortcuts, automatic
  // IDCT, default skipping, careful error recognition, concealment by motion guess and deblocking,
  // one decoding thread.
  ctx->debug = 0;
  ctx->workaround_bugs = FF_BUG_AUTODETECT;
  ctx->lowres = 0;
  ctx->flags2 &= ~AV_CODEC_FLAG2_FAST;
  ctx->idct_algo = FF_IDCT_AUTO;
  ctx->skip_frame = AVDISCARD_DEFAULT;
  ctx->skip_idct = AVDISCARD_DEFAULT;
  ctx->skip_loop_filter = AVDISCARD_DEFAULT;
  ctx->err_recognition = AV_EF_CAREFUL;
  ctx->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
  ctx->thread_count = 1;
  int r;
  {
    CodecLockGuard lock;
    r = codec ? ff::avcodec.avcodec_open2(ctx, codec, nullptr) : -1;
  }
  if (r < 0) {
    LogMessage(player, llError, "avcodec_open() failed.");
    freeCodec(ctx);
    return nullptr;
  }
  return ctx;
}

bool TPlayback::OpenStream(int index, bool& deviceFailed) {
  AVStream* st = ic->streams[index];
  AVCodecContext* ctx = OpenDecoder(st);
  if (!ctx) return false;

  if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    int channels = ctx->ch_layout.nb_channels;
    outChannels = channels >= 1 && channels <= 2 ? channels : 2;
    outRate = ctx->sample_rate > 0 ? ctx->sample_rate : 44100;
    SDL_AudioSpec want{}, have{};
    want.freq = outRate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(outChannels);
    want.silence = 0;
    want.samples = 1024;
    want.callback = audioCallbackEntry;
    want.userdata = this;
    audioDevice = ff::sdl.SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audioDevice == 0) {
      LogMessage(player, llError, std::string("SDL_OpenAudio() failed: ") + ff::sdl.SDL_GetError());
      deviceFailed = true;
      hwBufSize = 1024 * 2 * outChannels;
    } else {
      hwBufSize = int(have.size);
    }
  }

  st->discard = AVDISCARD_DEFAULT;
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    videoCtx = ctx;
    videoStream = st;
    // A picture stored turned (a phone held upright) is shown as the display matrix says.
    rotation = DisplayRotation(st);
    // Demuxers with a seek of their own find key frames; the others search by time stamps and
    // land on whatever packet is there.
    keyIndex = ic->iformat && (ic->iformat->read_seek || ic->iformat->read_seek2);
    const bool quarter = rotation == 90 || rotation == 270;
    shownWidth = quarter ? ctx->height : ctx->width;
    shownHeight = quarter ? ctx->width : ctx->height;
    AVRational sar = st->sample_aspect_ratio;
    shownSar = quarter && sar.num > 0 && sar.den > 0 ? AVRational{sar.den, sar.num} : sar;
    {
      std::lock_guard<std::mutex> lock(clockMutex);
      frameTimer = NowMicroseconds() / 1e6;
      shownTime = NowMicroseconds();
    }
    videoq.Init(flushData);
    videoIndex = index;
    videoThread = ff::sdl.SDL_CreateThread(videoThreadEntry, "qv-video", this);
    if (!videoThread) {
      LogMessage(player, llError, "SDL_CreateThread() failed.");
      CloseStream(index);
      return false;
    }
  } else {
    audioCtx = ctx;
    audioStream = st;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      audioDuration = ff::avutil.av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
    block = nullptr;
    blockSize.store(0);
    blockIndex.store(0);
    audioPkt = ff::avcodec.av_packet_alloc();
    audioFrame = ff::avutil.av_frame_alloc();
    audioq.Init(flushData);
    audioIndex = index;
    if (audioDevice) ff::sdl.SDL_PauseAudioDevice(audioDevice, 0);
  }
  return true;
}

bool TPlayback::SwitchAudio(int index) {
  if (audioIndex < 0 || index == audioIndex || index < 0 || index >= int(ic->nb_streams))
    return false;
  AVStream* st = ic->streams[index];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return false;
  AVCodecContext* ctx = OpenDecoder(st);
  if (!ctx) return false;
  // Where the playback stands: the picture's clock, else the sound's.
  const double position = videoIndex >= 0 ? VideoClock() : AudioClock();
  AVCodecContext* old = nullptr;
  {
    // Between two callbacks: the old track's packets and decoder go, the other's come. The sound
    // is converted to the device's format as it stands, so the device stays open.
    std::lock_guard<std::mutex> audioLock(audioMutex);
    audioq.Flush();
    if (audioPktPending) {
      ff::avcodec.av_packet_unref(audioPkt);
      audioPktPending = false;
    }
    ic->streams[audioIndex]->discard = AVDISCARD_ALL;
    st->discard = AVDISCARD_DEFAULT;
    old = audioCtx;
    audioCtx = ctx;
    audioStream = st;
    audioIndex = index;
    audioDuration = st->duration != AV_NOPTS_VALUE && st->duration > 0
                        ? ff::avutil.av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000})
                        : -1;
  }
  freeCodec(old);
  // The demuxer has read past the other track's packets up to here: back to the place that
  // plays, from where both go on (the pictures from the key frame before it, shown from there).
  SeekInput(std::llround(position * 1000000.0), 0, 0);
  return true;
}

void TPlayback::CloseStream(int index) {
  if (index < 0) return;
  if (index == videoIndex) {
    videoq.Abort();
    {
      std::lock_guard<std::mutex> lock(pictMutex);
      pictCond.notify_all();
    }
    if (videoThread) ff::sdl.SDL_WaitThread(videoThread, nullptr);
    videoThread = nullptr;
    videoq.End();
    freeCodec(videoCtx);
    videoStream = nullptr;
    videoIndex = -1;
  } else if (index == audioIndex) {
    audioq.Abort();
    if (audioDevice) {
      ff::sdl.SDL_CloseAudioDevice(audioDevice);
      audioDevice = 0;
    }
    if (feeder.joinable()) {
      feederStop.store(true);
      feeder.join();
    }
    audioq.End();
    if (swr) ff::swresample.swr_free(&swr);
    ff::avcodec.av_packet_free(&audioPkt);
    ff::avutil.av_frame_free(&audioFrame);
    freeCodec(audioCtx);
    audioStream = nullptr;
    audioIndex = -1;
  }
  if (ic && index < int(ic->nb_streams)) ic->streams[index]->discard = AVDISCARD_ALL;
}

}  // namespace qv
