#include "media/playback.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "media/dispatcher.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/player.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

namespace {

TPlayerEvents gEvents;
std::once_flag gEventsOnce;
std::atomic<bool> gEventsOk{false};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void wakeMain() {
  if (Dispatcher* d = MainDispatcher()) d->wake();
}

int interruptCallback(void* opaque) {
  return static_cast<TPlayback*>(opaque)->abortRequest.load() ? 1 : 0;
}

int readThreadEntry(void* opaque) { return static_cast<TPlayback*>(opaque)->ReadThread(); }
int videoThreadEntry(void* opaque) { return static_cast<TPlayback*>(opaque)->VideoThread(); }
void audioCallbackEntry(void* opaque, Uint8* stream, int len) {
  static_cast<TPlayback*>(opaque)->AudioCallback(stream, len);
}

Uint32 refreshTimer(Uint32, void* opaque) {
  SDL_Event ev{};
  ev.type = gEvents.RefreshEvent;
  ev.user.data1 = opaque;
  ff::sdl.SDL_PushEvent(&ev);
  return 0;  // one shot
}

void pushEvent(uint32_t type, void* playback) {
  SDL_Event ev{};
  ev.type = type;
  ev.user.data1 = playback;
  ff::sdl.SDL_PushEvent(&ev);
}

void freeCodec(AVCodecContext*& ctx) {
  if (!ctx) return;
  CodecLockGuard lock;
  ff::avcodec.avcodec_free_context(&ctx);
}

const uint8_t kSilence[TPlayback::kSilenceBlock] = {};

// A named pipe or a socket: opening one waits for a writer without end, out of reach of any
// stop, so they are refused. Devices (capture devices a user names on purpose), regular files
// and addresses the libraries open themselves go through.
bool refusedInput(const std::string& name) {
  std::string path = name;
  if (path.compare(0, 5, "file:") == 0) path.erase(0, 5);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

int64_t NowMicroseconds() { return ff::avutil.av_gettime_relative(); }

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

// ---- packet queue ----------------------------------------------------------------------------

void TPacketQueue::Init(const uint8_t* flushData) {
  End();
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = false;
  flushData_ = flushData;
}

int TPacketQueue::Put(const AVPacket* pkt) {
  AVPacket* own = nullptr;
  if (pkt->data != flushData_ || !flushData_) {
    own = ff::avcodec.av_packet_alloc();
    if (!own) return -1;
    if (ff::avcodec.av_packet_ref(own, pkt) < 0) {
      ff::avcodec.av_packet_free(&own);
      return -1;
    }
  }
  Node* node = new (std::nothrow) Node{own, nullptr, own ? AV_NOPTS_VALUE : pkt->pts};
  if (!node) {
    ff::avcodec.av_packet_free(&own);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_)
    last_->next = node;
  else
    first_ = node;
  last_ = node;
  ++count_;
  size_ += (own ? own->size : 0) + kNodeCharge;
  cond_.notify_all();
  return 0;
}

int TPacketQueue::Get(AVPacket* pkt, bool block) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (abort_) return -1;
    if (Node* node = first_) {
      first_ = node->next;
      if (!first_) last_ = nullptr;
      --count_;
      size_ -= (node->pkt ? node->pkt->size : 0) + kNodeCharge;
      ff::avcodec.av_packet_unref(pkt);
      if (node->pkt) {
        ff::avcodec.av_packet_move_ref(pkt, node->pkt);
        ff::avcodec.av_packet_free(&node->pkt);
      } else {
        pkt->data = const_cast<uint8_t*>(flushData_);
        pkt->size = 0;
        pkt->pts = node->flushPts;
      }
      delete node;
      return 1;
    }
    if (!block) return 0;
    cond_.wait(lock);
  }
}

void TPacketQueue::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (Node* node = first_) {
    first_ = node->next;
    if (node->pkt) ff::avcodec.av_packet_free(&node->pkt);
    delete node;
  }
  last_ = nullptr;
  count_ = 0;
  size_ = 0;
}

void TPacketQueue::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = true;
  cond_.notify_all();
}

void TPacketQueue::End() { Flush(); }

int TPacketQueue::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

int64_t TPacketQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

bool TPacketQueue::Aborted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

// ---- picture buffers -------------------------------------------------------------------------

bool TPictureBuffer::Allocate(int w, int h) {
  Free();
  if (w <= 0 || h <= 0) return false;
  if (ff::avutil.av_image_alloc(data, linesize, w, h, AV_PIX_FMT_YUV420P, 32) < 0) {
    data[0] = nullptr;
    return false;
  }
  width = w;
  height = h;
  return true;
}

void TPictureBuffer::Free() {
  if (data[0]) ff::avutil.av_freep(&data[0]);
  for (int i = 0; i < 4; ++i) {
    data[i] = nullptr;
    linesize[i] = 0;
  }
  width = height = 0;
}

// ---- playback --------------------------------------------------------------------------------

TPlayback::TPlayback(TCustomPlayer* owner) : player(owner), wave(kWaveSamples, 0) {}

TPlayback::~TPlayback() {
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

// ---- read thread -----------------------------------------------------------------------------

int TPlayback::ReadThread() {
  bool failed = true;
  bool eof = false;
  bool eofLogged = false;
  bool drainSent = false;
  bool lastPaused = false;
  AVPacket* pkt = nullptr;
  const std::string& name = fileName;

  AVFormatContext* ctx = ff::avformat.avformat_alloc_context();
  if (!ctx) {
    player->SetLastError(OpenErrorText(name, AVERROR(ENOMEM)));
  } else {
    ctx->interrupt_callback.callback = interruptCallback;
    ctx->interrupt_callback.opaque = this;
    AVDictionary* opts = nullptr;
    if (player->FrameWidth > 0 && player->FrameHeight > 0) {
      ff::avutil.av_dict_set(
          &opts, "video_size",
          format("%dx%d", int(player->FrameWidth), int(player->FrameHeight)).c_str(), 0);
      ff::avutil.av_dict_set(&opts, "framerate", "25", 0);
    }
    int r = refusedInput(name) ? AVERROR(EPERM) : 0;
    if (r < 0) {
      ff::avformat.avformat_free_context(ctx);
      ff::avutil.av_dict_free(&opts);
      player->SetLastError(format("%s: a pipe or socket, not a file that can be played",
                                  name.c_str()));
      goto end;
    }
    r = OpenInputFile(&ctx, EncodeFileName(name), nullptr, &opts);
    ff::avutil.av_dict_free(&opts);
    if (r < 0) {
      player->SetLastError(OpenErrorText(name, r));
      goto end;
    }
    ic = ctx;
    {
      CodecLockGuard lock;
      r = ff::avformat.avformat_find_stream_info(ic, nullptr);
    }
    if (r < 0) {
      player->SetLastError(format("%s: could not find codec parameters", name.c_str()));
      goto end;
    }
    if (ic->pb) ic->pb->eof_reached = 0;
    const char* fmt = ic->iformat ? ic->iformat->name : "";
    imageSequence = std::strcmp(fmt, "image2") == 0;
    captureDevice = std::strcmp(fmt, "video4linux2,v4l2") == 0 || std::strcmp(fmt, "vfwcap") == 0;
    startTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    duration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;
    // Both clocks stand at the file's start until its first sound or picture.
    audioClock.store(startTime / 1e6);
    {
      std::lock_guard<std::mutex> lock(clockMutex);
      shownPts = startTime / 1e6;
    }

    int audio = -1, video = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      AVStream* st = ic->streams[i];
      st->discard = AVDISCARD_ALL;
      AVMediaType type = st->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO && audio < 0 && !player->DisableAudio) audio = int(i);
      // A cover picture is no video to play: it would stop the picture clock at its first frame.
      if (type == AVMEDIA_TYPE_VIDEO && video < 0 && !player->DisableVideo &&
          !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        video = int(i);
    }
    bool deviceFailed = false;
    if (audio >= 0 && video >= 0) {
      // The sound starts with the first picture.
      audioHoldSince.store(NowMicroseconds());
      audioHold.store(true);
    }
    if (audio >= 0) OpenStream(audio, deviceFailed);
    if (video >= 0) {
      bool unused = false;
      OpenStream(video, unused);
    }
    if (videoIndex < 0) ReleaseAudioHold();
    if (audioIndex >= 0 && deviceFailed) {
      // No sound device: with pictures the sound is not played and the pictures keep their own
      // time; without pictures the sound is decoded at its own pace for the waveform.
      if (videoIndex >= 0)
        CloseStream(audioIndex);
      else
        StartFeeder();
    }
    if (videoIndex < 0 && !player->DisableDisplay) waveformMode = true;
    if (audioIndex < 0 && videoIndex < 0) {
      player->SetLastError(
          format("%s: could not open codecs, no stream to play.", name.c_str()));
      goto end;
    }
  }

  // What the host is told about the file is taken now, while nothing else reads the context:
  // from the first packet on the library changes it (programs, metadata) as it reads.
  player->TakeFileSnapshot(ic);
  failed = false;
  openResult.store(1);
  wakeMain();

  pkt = ff::avcodec.av_packet_alloc();
  while (pkt && !abortRequest.load()) {
    bool p = paused.load();
    if (p != lastPaused) {
      lastPaused = p;
      if (p)
        ff::avformat.av_read_pause(ic);
      else
        ff::avformat.av_read_play(ic);
    }
    if (seekPending.load()) {
      int64_t target, rel;
      int flags;
      {
        std::lock_guard<std::mutex> lock(seekMutex);
        target = seekTarget;
        rel = seekRel;
        flags = seekFlags;
      }
      SeekInput(target, rel, flags);
      seekPending.store(false);
      eofLogged = false;
      eof = false;
      drainSent = false;
      eofReached.store(false);
    }
    if (audioq.Size() > kAudioQueueLimit || videoq.Size() > kVideoQueueLimit) {
      sleepMs(10);
      continue;
    }
    if (eof) {
      // One empty packet lets the decoder give out the pictures it still holds.
      if (videoIndex >= 0 && !drainSent) {
        AVPacket* empty = ff::avcodec.av_packet_alloc();
        if (empty) {
          videoq.Put(empty);
          ff::avcodec.av_packet_free(&empty);
        }
        drainSent = true;
      }
      eofReached.store(true);
      sleepMs(10);
      continue;
    }
    reading.store(true);
    int r = ff::avformat.av_read_frame(ic, pkt);
    reading.store(false);
    if (r < 0) {
      if (!imageSequence && !eofLogged) {
        // At the normal end it is a note, not an error.
        LogMessage(player, r == AVERROR_EOF ? llInfo : llError,
                   format("%s: error or end of file", name.c_str()));
        eofLogged = true;
      }
      if (r == AVERROR_EOF || (ic->pb && ff::avformat.avio_feof(ic->pb))) eof = true;
      if (ic->pb && ic->pb->error && ic->pb->error != AVERROR_EOF) {
        eofReached.store(true);
        break;
      }
      if (!eof) sleepMs(100);
      continue;
    }
    if (pkt->stream_index == audioIndex)
      audioq.Put(pkt);
    else if (pkt->stream_index == videoIndex)
      videoq.Put(pkt);
    ff::avcodec.av_packet_unref(pkt);
  }
  ff::avcodec.av_packet_free(&pkt);
  while (!abortRequest.load()) sleepMs(100);

end:
  if (openResult.load() != 1) openResult.store(-1);
  if (audioIndex >= 0) CloseStream(audioIndex);
  if (videoIndex >= 0) CloseStream(videoIndex);
  CloseInputFile(&ic);  // a context that failed to open was freed by the library already
  ic = nullptr;
  if (failed) pushEvent(gEvents.QuitEvent, this);
  if (openResult.load() == -1) openResult.store(-2);
  wakeMain();
  return 0;
}

void TPlayback::SeekInput(int64_t target, int64_t rel, int flags) {
  // By time the demuxer lands on the key frame at or before the target (a place before the first
  // key frame lands on the start), and the decoders go forward from there: pictures and sound
  // before the target are decoded and dropped, so that both start at the target. Seeks by byte
  // or by frame number go where the library puts them.
  const bool byTime = !(flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME));
  int r;
  if (byTime) {
    const int keyFlags = flags & ~(AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    int64_t land = target;
    if (videoIndex >= 0 && !keyIndex) land = std::max(target - kSeekPreroll, startTime);
    r = ff::avformat.avformat_seek_file(ic, -1, INT64_MIN, land, land, keyFlags);
    if (r < 0)
      r = ff::avformat.avformat_seek_file(ic, -1, INT64_MIN, startTime, INT64_MAX, keyFlags);
  } else {
    int64_t lo = rel > 0 ? target - rel + 2 : INT64_MIN;
    int64_t hi = rel < 0 ? target - rel - 2 : INT64_MAX;
    r = ff::avformat.avformat_seek_file(ic, -1, lo, target, hi, flags);
  }
  if (r < 0) {
    LogMessage(player, llError, format("%s: error while seeking", fileName.c_str()));
    return;
  }
  {
    // Pictures decoded before the seek are not shown any more.
    std::lock_guard<std::mutex> lock(pictMutex);
    pictqSize = 0;
    if (videoIndex >= 0) discardPictures = true;
    pictCond.notify_all();
  }
  // The flush packets carry the target to the decoders.
  AVPacket* flush = ff::avcodec.av_packet_alloc();
  if (flush) {
    flush->data = flushData;
    flush->pts = byTime ? target : AV_NOPTS_VALUE;
    if (audioIndex >= 0) {
      audioq.Flush();
      audioq.Put(flush);
    }
    if (videoIndex >= 0) {
      videoq.Flush();
      videoq.Put(flush);
    }
    flush->data = nullptr;
    ff::avcodec.av_packet_free(&flush);
  }
  // The clocks stand at the target until the first sound or picture from there arrives, so that
  // the position follows the seek at once, also where nothing is left to show; the next picture
  // starts the picture timing afresh, and the sound waits for it.
  if (!(flags & AVSEEK_FLAG_BYTE)) {
    double t = target / 1e6;
    if (audioIndex >= 0 && videoIndex >= 0) {
      audioHoldSince.store(NowMicroseconds());
      holdBlockReady.store(false);  // a block waiting from before the seek is not played
      audioHold.store(true);
    }
    audioClock.store(t);
    std::lock_guard<std::mutex> lock(clockMutex);
    shownPts = t;
    shownTime = NowMicroseconds();
    pictureShown = false;
    holdTarget = byTime ? t : std::numeric_limits<double>::quiet_NaN();
  } else {
    std::lock_guard<std::mutex> lock(clockMutex);
    pictureShown = false;
    holdTarget = std::numeric_limits<double>::quiet_NaN();
  }
}

void TPlayback::ReleaseAudioHold() { audioHold.store(false); }

// ---- streams ---------------------------------------------------------------------------------

bool TPlayback::OpenStream(int index, bool& deviceFailed) {
  AVStream* st = ic->streams[index];
  const AVCodec* codec = ff::avcodec.avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = ff::avcodec.avcodec_alloc_context3(codec);
  if (!ctx) {
    LogMessage(player, llError, "avcodec_open() failed.");
    return false;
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
    return false;
  }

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

// ---- video thread ----------------------------------------------------------------------------

int TPlayback::VideoThread() {
  AVFrame* frame = ff::avutil.av_frame_alloc();
  AVPacket* pkt = ff::avcodec.av_packet_alloc();
  // After a seek: pictures before the target are decoded and dropped; the last one dropped is
  // kept, to be shown when the stream ends before the target.
  AVFrame* held = ff::avutil.av_frame_alloc();
  double heldPts = 0, heldDelay = 0;
  bool haveHeld = false;
  double skipUntil = 0;
  bool skipping = false;
  // Turning: the picture in YUV 4:2:0 as stored, and upright.
  AVFrame* work = rotation ? ff::avutil.av_frame_alloc() : nullptr;
  AVFrame* upright = rotation ? ff::avutil.av_frame_alloc() : nullptr;
  SwsContext* turnScaler = nullptr;
  const AVRational tb = videoStream->time_base;

  // Hands one decoded picture on, turned when the stream says so; false ends the thread.
  auto queue = [&](AVFrame* f, double pts, double delay) {
    AVFrame* shownFrame = f;
    if (rotation) {
      if (!work || !upright || !TurnPicture(f, work, upright, turnScaler)) {
        LogMessage(player, llError, "Cannot initialize the conversion context.");
        return false;
      }
      shownFrame = upright;
    }
    return QueuePicture(shownFrame, pts, delay) >= 0;
  };

  while (frame && pkt && held && (!rotation || (work && upright))) {
    while (paused.load() && !videoq.Aborted()) sleepMs(10);
    if (videoq.Get(pkt, true) < 0) break;
    if (pkt->data == flushData) {
      ff::avcodec.avcodec_flush_buffers(videoCtx);
      {
        std::lock_guard<std::mutex> lock(pictMutex);
        discardPictures = false;
      }
      videoDrained.store(false);
      skipping = pkt->pts != AV_NOPTS_VALUE;
      skipUntil = skipping ? pkt->pts / 1e6 : 0;
      ff::avutil.av_frame_unref(held);
      haveHeld = false;
      pkt->data = nullptr;
      pkt->pts = AV_NOPTS_VALUE;
      continue;
    }
    bool drain = pkt->size == 0;  // the empty packet of the end of input
    ff::avcodec.avcodec_send_packet(videoCtx, drain ? nullptr : pkt);
    ff::avcodec.av_packet_unref(pkt);
    for (;;) {
      int r = ff::avcodec.avcodec_receive_frame(videoCtx, frame);
      if (r == AVERROR_EOF) {
        if (skipping && haveHeld) {
          // Nothing at or after the target: the last picture before it stays on screen.
          skipping = haveHeld = false;
          bool ok = queue(held, heldPts, heldDelay);
          ff::avutil.av_frame_unref(held);
          if (!ok) goto out;
        }
        videoDrained.store(true);
        break;
      }
      if (r < 0) break;
      int64_t ts = frame->best_effort_timestamp;
      double pts;
      if (ts != AV_NOPTS_VALUE) {
        pts = ts * av_q2d(tb);
        videoClock = pts;
      } else {
        pts = videoClock;
      }
      double delay;
      if (frame->pkt_duration > 0) {
        delay = frame->pkt_duration * av_q2d(tb);
      } else {
        AVRational fr = ff::avformat.av_guess_frame_rate(ic, videoStream, frame);
        delay = fr.num > 0 && fr.den > 0 ? double(fr.den) / fr.num : 0.04;
      }
      delay += frame->repeat_pict * delay * 0.5;
      videoClock += delay;
      if (skipping) {
        // Half a millisecond of slack for time stamps rounded to the container's clock.
        if (pts < skipUntil - 0.0005) {
          ff::avutil.av_frame_unref(held);
          ff::avutil.av_frame_move_ref(held, frame);
          heldPts = pts;
          heldDelay = delay;
          haveHeld = true;
          continue;
        }
        skipping = false;
        ff::avutil.av_frame_unref(held);
        haveHeld = false;
      }
      bool ok = queue(frame, pts, delay);
      ff::avutil.av_frame_unref(frame);
      if (!ok) goto out;
    }
  }
out:
  // A thread that ends early counts as drained, so that the end of the file is still noticed.
  videoDrained.store(true);
  ff::avcodec.av_packet_free(&pkt);
  ff::avutil.av_frame_free(&frame);
  ff::avutil.av_frame_free(&held);
  ff::avutil.av_frame_free(&work);
  ff::avutil.av_frame_free(&upright);
  if (turnScaler) ff::swscale.sws_freeContext(turnScaler);
  return 0;
}

namespace {

// Copies a w x h plane turned clockwise by rotation (90, 180, 270) into dst, in tiles so that
// the column-wise side stays in the cache.
void turnPlane(const uint8_t* src, int srcStride, int w, int h, uint8_t* dst, int dstStride,
               int rotation) {
  constexpr int kTile = 32;
  if (rotation == 180) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = src + ptrdiff_t(h - 1 - y) * srcStride;
      uint8_t* d = dst + ptrdiff_t(y) * dstStride;
      for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
    }
    return;
  }
  // The turned plane is h wide and w high.
  for (int ty = 0; ty < w; ty += kTile) {
    for (int tx = 0; tx < h; tx += kTile) {
      const int yEnd = std::min(ty + kTile, w), xEnd = std::min(tx + kTile, h);
      for (int y = ty; y < yEnd; ++y) {
        uint8_t* d = dst + ptrdiff_t(y) * dstStride;
        if (rotation == 90) {
          // Clockwise: the stored picture's left column becomes the top row, read bottom up.
          for (int x = tx; x < xEnd; ++x) d[x] = src[ptrdiff_t(h - 1 - x) * srcStride + y];
        } else {
          // Anticlockwise: its right column becomes the top row, read top down.
          for (int x = tx; x < xEnd; ++x) d[x] = src[ptrdiff_t(x) * srcStride + (w - 1 - y)];
        }
      }
    }
  }
}

// (Re)allocates f as a YUV 4:2:0 picture of w x h unless it is one already.
bool ensurePicture(AVFrame* f, int w, int h) {
  if (f->data[0] && f->width == w && f->height == h && f->format == AV_PIX_FMT_YUV420P)
    return true;
  ff::avutil.av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  return ff::avutil.av_frame_get_buffer(f, 32) >= 0;
}

}  // namespace

bool TPlayback::TurnPicture(const AVFrame* in, AVFrame* work, AVFrame* out,
                            SwsContext*& scaler) {
  const AVFrame* src = in;
  if (in->format != AV_PIX_FMT_YUV420P) {
    if (!ensurePicture(work, in->width, in->height)) return false;
    scaler = ff::swscale.sws_getCachedContext(scaler, in->width, in->height,
                                              AVPixelFormat(in->format), in->width, in->height,
                                              AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                              nullptr);
    if (!scaler) return false;
    ff::swscale.sws_scale(scaler, in->data, in->linesize, 0, in->height, work->data,
                          work->linesize);
    src = work;
  }
  const bool quarter = rotation == 90 || rotation == 270;
  if (!ensurePicture(out, quarter ? in->height : in->width, quarter ? in->width : in->height))
    return false;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (in->width + 1) / 2 : in->width;
    const int h = p ? (in->height + 1) / 2 : in->height;
    turnPlane(src->data[p], src->linesize[p], w, h, out->data[p], out->linesize[p], rotation);
  }
  out->pts = in->pts;
  out->best_effort_timestamp = in->best_effort_timestamp;
  AVRational sar = in->sample_aspect_ratio;
  out->sample_aspect_ratio = quarter && sar.num > 0 && sar.den > 0 ? AVRational{sar.den, sar.num}
                                                                    : sar;
  return true;
}

int TPlayback::QueuePicture(AVFrame* frame, double pts, double duration) {
  std::unique_lock<std::mutex> lock(pictMutex);
  pictCond.wait(lock, [&] { return pictqSize < 1 || videoq.Aborted(); });
  if (videoq.Aborted()) return -1;
  if (discardPictures) return 0;  // decoded before a seek
  if (!slot.data[0] || slot.width != frame->width || slot.height != frame->height) {
    slotAllocated = false;
    slotWantWidth = frame->width;
    slotWantHeight = frame->height;
    pushEvent(gEvents.AllocEvent, this);
    pictCond.wait(lock, [&] { return slotAllocated || videoq.Aborted(); });
    if (videoq.Aborted()) return -1;
    if (!slot.data[0]) return -1;
  }
  lock.unlock();

  int64_t ptsUs = std::llround(pts * 1000000.0) - startTime;
  bool hooked = player->HookPicture(frame, ptsUs, slot.data, slot.linesize);
  if (!hooked) {
    sws = ff::swscale.sws_getCachedContext(sws, frame->width, frame->height,
                                           AVPixelFormat(frame->format), frame->width,
                                           frame->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                           nullptr, nullptr, nullptr);
    if (!sws) {
      LogMessage(player, llError, "Cannot initialize the conversion context.");
      return -1;
    }
    ff::swscale.sws_scale(sws, frame->data, frame->linesize, 0, frame->height, slot.data,
                          slot.linesize);
  }
  lock.lock();
  if (discardPictures) return 0;
  slot.pts = pts;
  slot.duration = duration;
  slot.sar = frame->sample_aspect_ratio;
  pictqSize = 1;
  pictCond.notify_all();
  return 0;
}

bool TPlayback::VideoFinished() {
  if (videoIndex < 0) return true;
  if (!videoDrained.load()) return false;
  std::lock_guard<std::mutex> lock(pictMutex);
  return pictqSize == 0;
}

bool TPlayback::AudioFinished() const {
  if (audioIndex < 0) return true;
  return audioIdle.load();
}

// ---- audio -----------------------------------------------------------------------------------

void TPlayback::AudioCallback(uint8_t* stream, int len) {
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
    if (audioPkt->data == flushData) {
      ff::avcodec.avcodec_flush_buffers(audioCtx);
      holdBlockReady.store(false);
      audioSkipping = audioPkt->pts != AV_NOPTS_VALUE;
      audioSkipUntil = audioSkipping ? audioPkt->pts / 1e6 : 0;
      audioPkt->data = nullptr;
      audioPkt->pts = AV_NOPTS_VALUE;
      continue;
    }
    if (audioPkt->pts != AV_NOPTS_VALUE && !audioSkipping)
      audioClock.store(audioPkt->pts * av_q2d(audioStream->time_base));
    audioPktPending = true;
  }
}

// ---- clocks ----------------------------------------------------------------------------------

double TPlayback::AudioClock() const {
  double clock = audioClock.load();
  int bytesPerSecond = outRate * 2 * outChannels;
  if (bytesPerSecond > 0 && holdBlockReady.load()) {
    // The first block after a hold waits whole: the clock stands at its start.
    return clock - double(std::max(blockSize.load() - blockIndex.load(), 0)) / bytesPerSecond;
  }
  if (bytesPerSecond <= 0 || audioIdle.load()) return clock;
  int unplayed = blockSize.load() - blockIndex.load();
  clock -= double(std::max(unplayed, 0)) / bytesPerSecond;
  // What the last callback handed over is still being played out: the device takes it at the
  // sample rate from the time of that callback.
  int64_t cb = callbackTime.load();
  if (cb > 0 && hwBufSize > 0) {
    double pending = double(hwBufSize) / bytesPerSecond - (NowMicroseconds() - cb) / 1e6;
    if (pending > 0) clock -= pending;
  }
  return clock;
}

double TPlayback::VideoClock() const {
  std::lock_guard<std::mutex> lock(clockMutex);
  if (paused.load() || !pictureShown) return shownPts;
  // The picture on screen stands for at most its own duration: a late next picture holds the
  // clock instead of letting it run past that picture's time.
  double elapsed = (NowMicroseconds() - shownTime) / 1e6;
  return shownPts + std::min(elapsed, lastFrameDelay);
}

double TPlayback::MasterClock() const { return HasAudio() ? AudioClock() : VideoClock(); }

double TPlayback::TargetDelay(double pts) {
  double master = HasAudio() ? AudioClock() : 0;
  std::lock_guard<std::mutex> lock(clockMutex);
  double delay = pts - lastFramePts;
  if (delay <= 0 || delay >= 2.0)
    delay = lastFrameDelay;
  else
    lastFrameDelay = delay;
  lastFramePts = pts;
  // While the sound waits for the pictures there is nothing to keep up with.
  if (HasAudio() && !audioHold.load()) {
    double diff = pts - master;
    if (std::fabs(diff) < 10.0) {
      double threshold = std::max(delay, 0.01);
      if (diff <= -threshold)
        delay = 0;
      else if (diff >= threshold)
        delay = 2 * delay;
    }
  }
  frameTimer += delay;
  double actual = frameTimer - NowMicroseconds() / 1e6;
  return std::max(actual, 0.01);
}

// ---- play thread -----------------------------------------------------------------------------

void TPlayback::ScheduleRefresh(int delayMs) {
  ff::sdl.SDL_AddTimer(Uint32(std::max(delayMs, 1)), refreshTimer, this);
}

void TPlayback::DisplayRefresh() {
  if (HasVideo()) {
    std::unique_lock<std::mutex> lock(pictMutex);
    if (pictqSize == 0 || paused.load()) {
      // While paused the picture on screen stays; a decoded one waits for the resume.
      const bool empty = pictqSize == 0;
      lock.unlock();
      // No picture is coming (the pictures ended before the sound): the sound need not wait.
      if (empty && audioHold.load() && videoDrained.load()) ReleaseAudioHold();
      ScheduleRefresh(paused.load() ? 10 : 1);
    } else {
      std::swap(shown, slot);
      shownValid = true;
      pictqSize = 0;
      pictCond.notify_all();
      lock.unlock();
      {
        std::lock_guard<std::mutex> clock(clockMutex);
        shownPts = shown.pts;
        shownTime = NowMicroseconds();
        // The first picture after the open or a seek is shown at once and starts the picture
        // timing afresh: the time opening or seeking took, and the jump from the time stamps
        // before, are no picture's delay.
        if (!pictureShown) {
          frameTimer = shownTime / 1e6;
          lastFramePts = shown.pts;
          if (shown.duration > 0 && shown.duration < 2.0) lastFrameDelay = shown.duration;
          pictureShown = true;
          // The sound starts with this picture; after a seek whose first picture came later
          // than the target (the decoder waited for a key frame), from this picture's time.
          if (audioHold.load()) {
            const double late = std::max(lastFrameDelay, 0.04) * 1.5;
            if (!std::isnan(holdTarget) && shown.pts > holdTarget + late)
              audioCatchUp.store(shown.pts);
            else
              ReleaseAudioHold();
          }
          holdTarget = std::numeric_limits<double>::quiet_NaN();
        }
      }
      double delay = TargetDelay(shown.pts);
      ScheduleRefresh(int(delay * 1000 + 0.5));
      Display();
    }
  } else if (HasAudio()) {
    ScheduleRefresh(40);
    Display();
  } else {
    ScheduleRefresh(100);
    return;
  }
  player->UpdatePosition();
}

void TPlayback::AllocPicture() {
  std::lock_guard<std::mutex> lock(pictMutex);
  slot.Free();
  slot.Allocate(slotWantWidth, slotWantHeight);
  slotAllocated = true;
  pictCond.notify_all();
}

int TPlayback::OpenSurface() {
  int w, h;
  if (player->ScreenWidth.load() > 0) {
    w = player->ScreenWidth.load();
    h = player->ScreenHeight.load();
  } else if (videoCtx && shownWidth > 0) {
    w = shownWidth;
    h = shownHeight;
  } else {
    w = 640;
    h = 480;
  }
  if (surface && !surface->OpenSurface(w, h)) {
    LogMessage(player, llError, "SDL: could not set video mode.");
    return -1;
  }
  displayWidth = w;
  displayHeight = h;
  surfaceOpen = true;
  return 0;
}

void TPlayback::Display() {
  if (!surfaceOpen && OpenSurface() < 0) return;
  if (waveformMode && HasAudio())
    DisplayWaveform();
  else if (HasVideo() && shownValid)
    DisplayPicture();
}

void TPlayback::Redisplay() {
  if (OpenSurface() < 0) return;
  Display();
}

void TPlayback::DisplayPicture() {
  const int dw = displayWidth, dh = displayHeight;
  float ar = player->AspectRatio();
  double aspect = 0;
  if (ar < 0 && dw > 0 && dh > 0) {
    aspect = double(dw) / dh;
  } else if (ar > 0) {
    aspect = ar;
  } else {
    AVRational sar = shownSar;
    if (sar.num == 0) sar = shown.sar;
    double a = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 0;
    if (a <= 0) a = 1;
    aspect = shown.height > 0 ? a * shown.width / shown.height : 1;
  }
  int h = dh;
  int w = int(std::lrint(h * aspect)) & ~1;
  if (w > dw) {
    w = dw;
    h = int(std::lrint(w / aspect)) & ~1;
  }
  TSurfaceRect rect{(dw - w) / 2, (dh - h) / 2, w, h};
  if (!surface) return;
  TVideoPicture pic;
  for (int i = 0; i < 3; ++i) {
    pic.data[i] = shown.data[i];
    pic.linesize[i] = shown.linesize[i];
  }
  pic.width = shown.width;
  pic.height = shown.height;
  pic.pts = std::llround(shown.pts * 1000000.0) - startTime;
  if (HasAudio()) pic.clock = std::llround(AudioClock() * 1000000.0) - startTime;
  surface->DisplayPicture(pic, rect);
}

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
