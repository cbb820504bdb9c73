// The preview player: plays one media file at a time. Pictures go to a video surface that the host
// implements (the window paints them in its preview panel), sound goes to SDL's audio device, and
// the host follows playback through events.
//
// Threads (see playback.h for the pipeline behind them):
//   main thread   Open, Stop, TogglePause, Seek, the property setters; OnFileOpen and OnPosition
//                 run here (through the dispatcher: the play thread waits for the handler).
//   play thread   SDL's event loop: display refreshes, picture slots, surface changes, position
//                 updates; OnState for psPlay, psEnd and psStop; every TVideoSurface call.
//   read thread, video thread, SDL's audio thread: the pipeline. OnHook runs on the video thread.
// OnState for psPause and psResume runs on the thread that called TogglePause.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/prober.h"

struct AVFrame;

namespace qv {

class TBitmap;
class TBitmapConverter;
struct TPlayback;

enum TPlayState : uint8_t { psPlay, psPause, psResume, psStep, psStop, psEnd };

// "psPlay", "psPause", ...
const char* PlayStateName(TPlayState state);

// One picture for the surface: planar YUV 4:2:0 (Y, U, V) of width x height, valid only during
// the call that hands it over.
struct TVideoPicture {
  const uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int linesize[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
  int64_t pts = 0;  // microseconds from the file start
  // The sound clock when the picture was shown, microseconds from the file start; INT64_MIN when
  // no sound plays. pts - clock is how far the picture is off the sound.
  int64_t clock = INT64_MIN;
};

struct TSurfaceRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The drawing surface in the host's window. Every call but ClientSize comes on the play thread.
class TVideoSurface {
 public:
  virtual ~TVideoSurface() = default;
  // Size of the host's picture area, used when the host answers OnFileOpen with a 0 size. Called
  // on the main thread, right after OnFileOpen.
  virtual void ClientSize(int& width, int& height) = 0;
  // (Re)creates the drawing surface with this size. False when it cannot be made.
  virtual bool OpenSurface(int width, int height) = 0;
  // Shows the picture scaled into rect of the surface; the rest of the surface is black.
  virtual void DisplayPicture(const TVideoPicture& picture, const TSurfaceRect& rect) = 0;
  // Shows a gray picture of the whole surface (0 black, 255 white), rows from the top.
  virtual void DisplayGray(const uint8_t* pixels, int stride, int width, int height) = 0;
};

// Events. Handlers are assigned before Open and not changed while a file plays.
using TFileOpenEvent = std::function<void(int64_t ADuration, int32_t AFrameWidth,
                                          int32_t AFrameHeight, int32_t& AScreenWidth,
                                          int32_t& AScreenHeight)>;
using TPositionEvent = std::function<void(int64_t APTS)>;
using TPlayStateEvent = std::function<void(TPlayState AState)>;
// The bitmap is the player's and is reused for the next picture; changes made to it are shown.
using THookEvent = std::function<void(TBitmap& ABitmap, int64_t APTS)>;

// Seek flag bits. A seek by time (neither kSeekByte nor kSeekFrame) always lands on the key frame
// at or before the target and decodes forward from there: the first picture shown is the first
// at or after the target, the sound starts at the target (kSeekAny and kSeekBackward do not
// change that). Byte and frame seeks hand the bits to the library as they are.
constexpr int kSeekBackward = 1;
constexpr int kSeekByte = 2;
constexpr int kSeekAny = 4;
constexpr int kSeekFrame = 8;

class TCustomPlayer {
 public:
  TCustomPlayer();
  virtual ~TCustomPlayer();
  TCustomPlayer(const TCustomPlayer&) = delete;
  TCustomPlayer& operator=(const TCustomPlayer&) = delete;

  // ---- libraries
  bool LibrariesLoaded() const;
  bool LoadLibraries(const std::string& folder);

  // ---- operations (main thread)
  // Stops what plays, opens the file and starts playing into surface (may be null: no pictures
  // are shown, timing is the same). False with the reason in LastError.
  bool Open(const std::string& fileName, TVideoSurface* surface);
  // Asks playback to end; with wait, returns once the play thread has ended (serving main-thread
  // deliveries meanwhile). Without wait it returns at once and the play thread ends on its own;
  // that form may be called on any thread, and also ends an Open still opening its file (Open
  // then returns false).
  void Stop(bool wait);
  void TogglePause();
  // Microseconds from the file start; beyond the duration means the duration. See the seek
  // flags above for where it lands.
  void Seek(int64_t position);

  // ---- properties
  std::string About;
  static constexpr const char* kVersion = "1.3";
  const char* Version() const { return kVersion; }

  float AspectRatio() const { return aspectRatio_.load(); }
  // A different value redraws while playing; 0 follows the video, below 0 fills the surface.
  void SetAspectRatio(float value);
  // 0..128; values outside are clamped (128 is full volume).
  int AudioVolume() const { return audioVolume_.load(); }
  void SetAudioVolume(int value);
  bool Mute() const { return mute_.load(); }
  void SetMute(bool value) { mute_.store(value); }

  // The sound track: a stream index of the file; -1 (the default) plays the first sound stream.
  // Set before Open it chooses the track the file starts with; while a file plays the player
  // switches to it where the playback stands (the file stays open, the pictures go on from the
  // same place, the sound of the other track comes in with them). An index that is no sound
  // stream of the file is ignored. Main thread.
  void SetAudioStream(int index);
  int AudioStream() const { return audioStream_.load(); }
  // The stream index of the sound that plays, -1 when none (also while a switch is on its way).
  int PlayingAudioStream();

  // The text subtitle drawn on the pictures as a conversion burns it in (the same renderer, the
  // same times): subtitle stream `ordinal` (counted from 0 among the subtitle streams of
  // `fileName`; "" is the file that plays, and a subtitle file beside it may be given) in the
  // encoding `charset` ("" for UTF-8). -1, the default, draws none. Before Open or while playing
  // (from the next picture on). False, with the reason in LastError, when the libraries cannot
  // draw subtitles. Main thread.
  bool SetSubtitle(int ordinal, const std::string& fileName = "", const std::string& charset = "");
  int Subtitle() const;

  // Read at Open.
  // An image sequence (a picture file, "seq_%03d.png") ends this many microseconds after its
  // last picture is shown (0: at once); -1, the default, raises no end: the window's preview
  // keeps showing the picture. Set before Open.
  int64_t ImageSequenceEnd = -1;
  bool DisableAudio = false;
  bool DisableVideo = false;
  bool DisableDisplay = false;
  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  std::atomic<int32_t> ScreenWidth{0};
  std::atomic<int32_t> ScreenHeight{0};
  std::atomic<bool> Hook{false};

  bool SeekBackware() const { return seekFlags_ & kSeekBackward; }
  bool SeekByByte() const { return seekFlags_ & kSeekByte; }
  bool SeekToAny() const { return seekFlags_ & kSeekAny; }
  bool SeekByFrame() const { return seekFlags_ & kSeekFrame; }
  void SetSeekBackware(bool v) { setSeekFlag(kSeekBackward, v); }
  void SetSeekByByte(bool v) { setSeekFlag(kSeekByte, v); }
  void SetSeekToAny(bool v) { setSeekFlag(kSeekAny, v); }
  void SetSeekByFrame(bool v) { setSeekFlag(kSeekFrame, v); }
  int SeekFlags() const { return seekFlags_.load(); }

  TFileOpenEvent OnFileOpen;
  TPositionEvent OnPosition;
  TPlayStateEvent OnState;
  THookEvent OnHook;

  std::string LastError() const;
  // The player's own prober: describes the file that plays (or played last) from a snapshot
  // taken when it opened, before anything was read from it; it never reads the open file. Main
  // thread; cleared by Stop with wait and by the next Open.
  TAVProbe& Prober() { return prober_; }
  // True while a file is open (from a successful Open until the playback is closed).
  bool Playing() const;
  // True while a play thread exists (until psStop has been raised).
  bool PlayThreadRunning() const { return playThreadRunning_.load(); }

 private:
  friend struct TPlayback;
  friend class TPlayerAccess;

  void setSeekFlag(int bit, bool on);
  void ReportError(const std::string& text, bool keep);
  void SetLastError(const std::string& text);
  void DoState(TPlayState state);
  void DoFileOpen();
  void UpdatePosition();
  void RunEventLoop();
  void PlayThreadBody();
  void StopThreadBody();
  void ClosePlayback();
  void ResetFileState();
  void PushEvent(uint32_t type);
  // Read thread, while Open waits for it: the prober's snapshot of the just opened file.
  void TakeFileSnapshot(AVFormatContext* context);
  bool HookPicture(const AVFrame* frame, int64_t ptsUs, uint8_t* const data[4],
                   const int linesize[4]);

  TAVProbe prober_;
  mutable std::mutex errorMutex_;  // guards lastError_
  std::string lastError_;

  std::atomic<float> aspectRatio_{0.0f};
  std::atomic<int> audioVolume_{128};
  std::atomic<bool> mute_{false};
  std::atomic<int> seekFlags_{kSeekAny};
  std::atomic<int> audioStream_{-1};

  // The subtitle asked for (subtitleMutex_); each change counts up subtitleSerial_, which the
  // video thread compares with the one it draws.
  struct TSubtitleChoice {
    int Ordinal = -1;
    std::string FileName;
    std::string Charset;
  };
  mutable std::mutex subtitleMutex_;
  TSubtitleChoice subtitle_;
  std::atomic<uint64_t> subtitleSerial_{0};
  TSubtitleChoice SubtitleChoice() const;

  // The playback and its lifetime. playback_ is set by Open (main thread) and cleared by
  // ClosePlayback (play thread, or the stop thread when the play thread does not end).
  // playbackMutex_ is held by main-thread operations that use the playback and by whoever frees
  // it; eventMutex_ is held by the play thread while it handles one event and by the stop
  // thread's last resort. Order: eventMutex_, then playbackMutex_.
  std::atomic<TPlayback*> playback_{nullptr};
  std::recursive_mutex playbackMutex_;
  std::mutex eventMutex_;
  TVideoSurface* surface_ = nullptr;  // set by Open before the play thread starts
  // The playback that Open is opening (null otherwise), for Stop to end the open.
  std::mutex openingMutex_;  // guards opening_
  TPlayback* opening_ = nullptr;
  std::string fileName_;              // main thread

  // Play thread: started by Open, joined by Stop with wait, Open and the destructor.
  std::thread playThread_;
  std::atomic<bool> playThreadRunning_{false};
  std::atomic<std::thread::id> playThreadId_{};
  // Set on the main thread while it runs a handler that the play thread waits for (OnPosition).
  std::atomic<bool> inPlayDelivery_{false};
  std::atomic<bool> silenced_{false};  // set by the destructor: no more events

  // Positions: play thread.
  int64_t lastPosition_ = INT64_MIN;  // INT64_MIN: none reported yet
  // Set by DoFileOpen before the play thread starts; the play thread raises it when the pictures
  // or the sound go on past it (a header that guessed the duration wrong); Seek reads it.
  std::atomic<int64_t> fileDuration_{-1};
  bool durationGrown_ = false;  // play thread (and DoFileOpen before it starts)
  // Since when (NowMicroseconds) an image sequence has shown its last picture; INT64_MIN while
  // it has not. Play thread.
  int64_t sequenceEndSince_ = INT64_MIN;
  // How far the position may pass the duration at the end and still count as the end.
  static constexpr int64_t kDurationSlack = 500000;

  // OnHook conversions: video thread.
  std::unique_ptr<TBitmap> hookBitmap_;
  std::unique_ptr<TBitmapConverter> hookConverter_;

  // For tests only (set through TPlayerAccess before Open, never changed while a file plays):
  // called by the pipeline's threads at the named points below, so that a test can hold a thread
  // there and force an order of events that is otherwise a matter of luck.
  //   "audio packet"  the audio thread has taken a packet from the sound queue and has neither
  //                   decoded it nor moved the sound clock by it yet.
  std::function<void(const char* point)> testHook_;
};

// The component as the host uses it.
class TFFPlayer : public TCustomPlayer {
 public:
  TFFPlayer() = default;
};

}  // namespace qv
