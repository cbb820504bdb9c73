#include "media/player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/playback.h"
#include "media/rgbbitmap.h"

namespace qv {

namespace {
void wakeMain() {
  if (Dispatcher* d = MainDispatcher()) d->wake();
}
}  // namespace

const char* PlayStateName(TPlayState state) {
  switch (state) {
    case psPlay: return "psPlay";
    case psPause: return "psPause";
    case psResume: return "psResume";
    case psStep: return "psStep";
    case psStop: return "psStop";
    case psEnd: return "psEnd";
  }
  return "?";
}

TCustomPlayer::TCustomPlayer() = default;

TCustomPlayer::~TCustomPlayer() {
  // No more OnPosition, OnState or OnHook from here on; the handlers themselves are left alone
  // because the player's threads may be reading them until Stop has ended them.
  silenced_.store(true);
  Stop(true);
  if (playThread_.joinable()) playThread_.join();
}

bool TCustomPlayer::LibrariesLoaded() const { return FFLoader().AreLoaded(PlayerLibraries); }

bool TCustomPlayer::LoadLibraries(const std::string& folder) {
  TFFmpegLoader& loader = FFLoader();
  loader.SetLibraryPath(folder);
  if (!loader.LoadSet(PlayerLibraries)) {
    SetLastError(loader.LastError());
    return false;
  }
  return true;
}

std::string TCustomPlayer::LastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

void TCustomPlayer::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = text;
}

void TCustomPlayer::ReportError(const std::string& text, bool keep) {
  LogMessage(this, llError, text);
  if (keep) SetLastError(text);
}

bool TCustomPlayer::Playing() const { return playback_.load() != nullptr; }

void TCustomPlayer::setSeekFlag(int bit, bool on) {
  int v = seekFlags_.load();
  seekFlags_.store(on ? (v | bit) : (v & ~bit));
}

void TCustomPlayer::SetAudioVolume(int value) {
  audioVolume_.store(value < 0 ? 0 : value > SDL_MIX_MAXVOLUME ? SDL_MIX_MAXVOLUME : value);
}

void TCustomPlayer::SetAudioStream(int index) {
  audioStream_.store(index < 0 ? -1 : index);
  if (index < 0) return;
  std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
  if (TPlayback* pb = playback_.load()) pb->RequestAudioStream(index);
}

int TCustomPlayer::PlayingAudioStream() {
  std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
  TPlayback* pb = playback_.load();
  return pb && pb->audioSwitchTo.load() < 0 ? pb->audioIndex.load() : -1;
}

bool TCustomPlayer::SetSubtitle(int ordinal, const std::string& fileName,
                                const std::string& charset) {
  if (ordinal >= 0 && !FFLoader().IsLoaded(lkAVFilter)) {
    // The renderer is the filter library's; the player loads it only when it is needed.
    TFFmpegLoader& loader = FFLoader();
    if (!loader.LoadSet(TLibraryKinds{lkAVFilter})) {
      SetLastError(loader.LastError());
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(subtitleMutex_);
    subtitle_ = TSubtitleChoice{ordinal < 0 ? -1 : ordinal, ordinal < 0 ? "" : fileName,
                                ordinal < 0 ? "" : charset};
  }
  subtitleSerial_.fetch_add(1);
  return true;
}

int TCustomPlayer::Subtitle() const {
  std::lock_guard<std::mutex> lock(subtitleMutex_);
  return subtitle_.Ordinal;
}

TCustomPlayer::TSubtitleChoice TCustomPlayer::SubtitleChoice() const {
  std::lock_guard<std::mutex> lock(subtitleMutex_);
  return subtitle_;
}

void TCustomPlayer::SetAspectRatio(float value) {
  if (value == aspectRatio_.load()) return;
  aspectRatio_.store(value);
  std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
  if (playback_.load()) PushEvent(PlayerEvents().RedisplayEvent);
}

void TCustomPlayer::PushEvent(uint32_t type) {
  SDL_Event ev{};
  ev.type = type;
  ev.user.data1 = playback_.load();
  ff::sdl.SDL_PushEvent(&ev);
}

void TCustomPlayer::DoState(TPlayState state) {
  if (OnState && !silenced_.load()) OnState(state);
}

// ---- open ------------------------------------------------------------------------------------

bool TCustomPlayer::Open(const std::string& fileName, TVideoSurface* surface) {
  if (!LibrariesLoaded()) {
    ReportError("libav or libsdl not loaded.", true);
    return false;
  }
  Stop(true);

  // Events and timers only: pictures go to the host's surface, and the process's signals stay
  // the host's own. A machine without sound still plays pictures (the sound stream is then
  // reported as not played).
  ff::sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (ff::sdl.SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
    ReportError(std::string("Could not initialize SDL: ") + ff::sdl.SDL_GetError(), true);
    return false;
  }
  if (!RegisterPlayerEvents()) {
    ReportError(std::string("Could not initialize SDL: ") + ff::sdl.SDL_GetError(), true);
    ff::sdl.SDL_Quit();
    return false;
  }
  ff::sdl.SDL_InitSubSystem(SDL_INIT_AUDIO);
  if (DisableDisplay) DisableVideo = true;

  TPlayback* pb = new (std::nothrow) TPlayback(this);
  if (!pb) {
    ReportError("av_mallocz() failed.", true);
    ff::sdl.SDL_Quit();
    return false;
  }
  ResetFileState();
  prober_.Close();
  surface_ = surface;
  pb->surface = surface;
  {
    std::lock_guard<std::mutex> lock(openingMutex_);
    opening_ = pb;
  }
  bool opened = pb->Open(fileName);
  if (opened) {
    std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
    playback_.store(pb);
  }
  {
    // From here on a stop finds the playback (and pushes its quit event).
    std::lock_guard<std::mutex> lock(openingMutex_);
    opening_ = nullptr;
  }
  if (opened && pb->abortRequest.load()) {
    // Stopped while it opened: it is not started.
    {
      std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
      playback_.store(nullptr);
    }
    pb->StopPlayback();
    SetLastError(fileName + ": stopped while opening");
    opened = false;
  }
  if (!opened) {
    delete pb;
    ff::sdl.SDL_Quit();
    ResetFileState();
    prober_.Close();
    return false;
  }
  fileName_ = fileName;
  DoFileOpen();

  playThreadRunning_.store(true);
  playThread_ = std::thread([this] { PlayThreadBody(); });
  playThreadId_.store(playThread_.get_id());
  return true;
}

void TCustomPlayer::TakeFileSnapshot(AVFormatContext* context) {
  try {
    prober_.AttachContext(context);
    prober_.Snapshot();
  } catch (const std::exception&) {
  }
}

void TCustomPlayer::DoFileOpen() {
  TPlayback* pb = playback_.load();
  if (!pb) return;
  fileDuration_.store(pb->duration);
  durationGrown_ = false;
  if (OnFileOpen) {
    // The size the pictures are shown with (turned as the stream says).
    int32_t fw = -1, fh = -1;
    if (pb->videoCtx && pb->shownWidth > 0) {
      fw = pb->shownWidth;
      fh = pb->shownHeight;
    }
    int32_t sw = ScreenWidth.load(), sh = ScreenHeight.load();
    OnFileOpen(pb->imageSequence ? 0 : pb->duration, fw, fh, sw, sh);
    ScreenWidth.store(sw);
    ScreenHeight.store(sh);
  }
  if (surface_ && (ScreenWidth.load() == 0 || ScreenHeight.load() == 0)) {
    int w = 0, h = 0;
    surface_->ClientSize(w, h);
    ScreenWidth.store(w);
    ScreenHeight.store(h);
  }
}

void TCustomPlayer::ResetFileState() {
  lastPosition_ = INT64_MIN;
  fileDuration_.store(-1);
  durationGrown_ = false;
  sequenceEndSince_ = INT64_MIN;
}

// ---- play thread -----------------------------------------------------------------------------

void TCustomPlayer::PlayThreadBody() {
  OwnThreadScope own;  // waits for the main thread's OnPosition handler
  DoState(psPlay);
  RunEventLoop();
  ff::sdl.SDL_Quit();
  DoState(psStop);
  playThreadRunning_.store(false);
  wakeMain();
}

void TCustomPlayer::RunEventLoop() {
  const TPlayerEvents& ev = PlayerEvents();
  for (;;) {
    SDL_Event e;
    int got = ff::sdl.SDL_WaitEventTimeout(&e, 100);
    std::lock_guard<std::mutex> lock(eventMutex_);
    TPlayback* pb = playback_.load();
    if (!pb) return;
    if (!got) continue;
    uint32_t t = e.type;
    bool ours = t == ev.AllocEvent || t == ev.RefreshEvent || t == ev.QuitEvent ||
                t == ev.RedisplayEvent;
    if (ours && e.user.data1 != pb) continue;  // left over from an earlier file
    if (t == SDL_QUIT || t == ev.QuitEvent) {
      ClosePlayback();
      return;
    }
    if (t == ev.AllocEvent) {
      pb->OpenSurface();
      pb->AllocPicture();
    } else if (t == ev.RefreshEvent) {
      pb->DisplayRefresh();
    } else if (t == ev.RedisplayEvent) {
      pb->Redisplay();
    }
  }
}

void TCustomPlayer::ClosePlayback() {
  TPlayback* pb;
  {
    std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
    pb = playback_.exchange(nullptr);
  }
  if (!pb) return;
  pb->StopPlayback();
  delete pb;
  ResetFileState();
}

void TCustomPlayer::UpdatePosition() {
  TPlayback* pb = playback_.load();
  if (!pb) return;
  if (pb->imageSequence) {
    // No positions; the end when the host asked for one, once the last picture has been shown
    // for the asked time.
    if (ImageSequenceEnd < 0) return;
    if (pb->videoq.Count() != 0 || !pb->EndOfInput() || !pb->VideoFinished()) {
      sequenceEndSince_ = INT64_MIN;
      return;
    }
    const int64_t now = NowMicroseconds();
    if (sequenceEndSince_ == INT64_MIN) sequenceEndSince_ = now;
    if (now - sequenceEndSince_ >= ImageSequenceEnd) DoState(psEnd);
    return;
  }
  if (!pb->HasVideo() && !pb->HasAudio()) return;
  int64_t duration = fileDuration_.load();
  int64_t pos;
  if (pb->HasVideo()) {
    pos = std::llround(pb->VideoClock() * 1000000.0) - pb->startTime;
  } else {
    pos = std::llround(pb->AudioClock() * 1000000.0) - pb->startTime;
    if (pb->audioDuration > 0 && pos >= pb->audioDuration && pos < duration) pos = duration;
  }
  // Positions count from the file's start (a stream may start before the file's start time).
  if (pos < 0) pos = 0;
  if (duration > 0 && pos >= duration) {
    if (!durationGrown_ && pos - duration <= kDurationSlack) {
      // The end: the last picture or sound block ends at the duration.
      if (pos != duration && lastPosition_ != duration) lastPosition_ = 0;
      pos = duration;
    } else {
      // The header guessed the duration short: the position follows the pictures and the sound,
      // and the duration grows with it.
      durationGrown_ = true;
      duration = pos;
      fileDuration_.store(pos);
    }
  }
  if (lastPosition_ == INT64_MIN || std::llabs(pos - lastPosition_) > 10000) {
    lastPosition_ = pos;
    if (OnPosition && !silenced_.load()) {
      RunOnMainThread([this, pos] {
        inPlayDelivery_.store(true);
        try {
          if (OnPosition) OnPosition(pos);
        } catch (...) {
          inPlayDelivery_.store(false);
          throw;
        }
        inPlayDelivery_.store(false);
      });
    }
  }
  // The end: nothing left to read, decode or show. Raised at every refresh until the host stops.
  if (pb->audioq.Count() == 0 && pb->videoq.Count() == 0 && !pb->captureDevice &&
      (!pb->reading.load() || pos == duration) && pb->EndOfInput() && pb->VideoFinished() &&
      pb->AudioFinished())
    DoState(psEnd);
}

// ---- stop, pause, seek -----------------------------------------------------------------------

void TCustomPlayer::Stop(bool wait) {
  {
    // An open still under way ends (the library's waits end on the abort request).
    std::lock_guard<std::mutex> lock(openingMutex_);
    if (opening_) opening_->abortRequest.store(true);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
    if (playback_.load()) PushEvent(PlayerEvents().QuitEvent);
  }
  if (!wait) return;
  // Waiting here would wait for ourselves: on the play thread, or inside a handler the play
  // thread is waiting for.
  if (std::this_thread::get_id() == playThreadId_.load() || inPlayDelivery_.load()) return;
  prober_.Close();
  if (!playThread_.joinable() && !playback_.load()) return;

  std::atomic<bool> done{false};
  std::thread stopThread([this, &done] {
    StopThreadBody();
    done.store(true);
    wakeMain();
  });
  WaitServing([&done] { return done.load(); });
  stopThread.join();
  if (playThread_.joinable()) {
    WaitServing([this] { return !playThreadRunning_.load(); });
    playThread_.join();
  }
  playThreadId_.store(std::thread::id());
}

void TCustomPlayer::StopThreadBody() {
  auto pushQuit = [this] {
    std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
    if (playback_.load()) PushEvent(PlayerEvents().QuitEvent);
  };
  pushQuit();
  for (int i = 1; i <= 100 && playThreadRunning_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i > 20) {
      std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
      TPlayback* pb = playback_.load();
      if (pb && pb->reading.load()) break;
    }
    if (i % 20 == 0) pushQuit();
  }
  if (playback_.load()) {
    // The play thread did not close it in time: close it here, between two of its events.
    std::lock_guard<std::mutex> lock(eventMutex_);
    ClosePlayback();
  }
}

void TCustomPlayer::TogglePause() {
  bool nowPaused;
  {
    std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
    TPlayback* pb = playback_.load();
    if (!pb) return;
    pb->TogglePlaybackPause();
    nowPaused = pb->paused.load();
  }
  DoState(nowPaused ? psPause : psResume);
}

void TCustomPlayer::Seek(int64_t position) {
  std::lock_guard<std::recursive_mutex> lock(playbackMutex_);
  TPlayback* pb = playback_.load();
  if (!pb) return;
  const int64_t duration = std::max(pb->duration, fileDuration_.load());
  if (duration >= 0 && position > duration) position = duration;
  position += pb->startTime;
  pb->RequestSeek(0, position, seekFlags_.load());
}

// ---- picture hook ----------------------------------------------------------------------------

bool TCustomPlayer::HookPicture(const AVFrame* frame, int64_t ptsUs, uint8_t* const data[4],
                                const int linesize[4]) {
  if (!Hook.load() || !OnHook || silenced_.load()) return false;
  if (!hookBitmap_) hookBitmap_ = std::make_unique<TBitmap>();
  if (!hookConverter_) hookConverter_ = std::make_unique<TBitmapConverter>();
  if (!hookConverter_->ToBitmap(frame, *hookBitmap_)) {
    LogMessage(this, llError, kToRGBErrorText);
    return false;
  }
  try {
    OnHook(*hookBitmap_, ptsUs);
  } catch (const std::exception& e) {
    LogMessage(this, llError, std::string("Error occurs OnHook: ") + e.what());
    return false;
  } catch (...) {
    LogMessage(this, llError, "Error occurs OnHook: unknown error");
    return false;
  }
  if (!hookConverter_->FromBitmap(*hookBitmap_, data, linesize, AV_PIX_FMT_YUV420P, frame->width,
                                  frame->height)) {
    LogMessage(this, llError, kFromRGBErrorText);
    return false;
  }
  return true;
}

}  // namespace qv
