// The player's decode and render pipeline: one TPlayback per playing file.
//
//   read thread    demultiplexes into the two packet queues, carries out seeks and pauses
//   video thread   decodes pictures into the one-slot picture queue
//   audio thread   SDL's (or our silent feeder when there is no device): decodes and plays sound
//   play thread    (the player's) shows pictures at their time against the audio clock
//
// The code, one concern a file: playback.cpp (control: the event types, open, seek requests,
// pause, stop, and opening and closing a stream's decoder), playback_queues.cpp (packet queues,
// picture buffers, clocks), playback_read.cpp (the read thread), playback_audio.cpp (the sound and
// the waveform), playback_video.cpp (the video thread and the play thread's picture timing and
// display). What they share besides this header is in playback_internal.h.
//
// Internal to the player; the host sees only player.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/ffapi.h"

namespace qv {

class TCustomPlayer;
class TVideoSurface;

// Our own SDL event types, registered once per process.
struct TPlayerEvents {
  uint32_t AllocEvent = 0;      // allocate the picture slot (play thread)
  uint32_t RefreshEvent = 0;    // display refresh
  uint32_t QuitEvent = 0;       // close the playback and leave the event loop
  uint32_t RedisplayEvent = 0;  // re-create the surface and draw again
};
// Registers the types on first use; false when SDL has no room for them.
bool RegisterPlayerEvents();
const TPlayerEvents& PlayerEvents();

// A packet queue with its byte accounting: each packet counts its data size plus a fixed charge
// for its node. All members are guarded by the queue's own lock.
class TPacketQueue {
 public:
  static constexpr int kNodeCharge = 72;

  TPacketQueue() = default;
  ~TPacketQueue() { End(); }
  TPacketQueue(const TPacketQueue&) = delete;
  TPacketQueue& operator=(const TPacketQueue&) = delete;

  // flushData marks the flush packet: a packet whose data pointer is it is queued as it is, with
  // its pts (the seek's target, or AV_NOPTS_VALUE) handed out again by Get.
  void Init(const uint8_t* flushData);
  // Queues a new reference to pkt (the caller keeps its own). 0, or -1 when out of memory.
  int Put(const AVPacket* pkt);
  // 1: a packet was moved into pkt; 0: empty (not blocking); -1: aborted.
  int Get(AVPacket* pkt, bool block);
  void Flush();
  void Abort();
  void End();

  int Count() const;
  int64_t Size() const;
  bool Aborted() const;

 private:
  struct Node {
    AVPacket* pkt;  // null for the flush packet
    Node* next;
    int64_t flushPts;  // the flush packet's pts
  };
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  int count_ = 0;
  int64_t size_ = 0;
  bool abort_ = false;
  const uint8_t* flushData_ = nullptr;  // fixed after Init
};

// One picture slot (and the picture on screen): an owned YUV 4:2:0 buffer.
struct TPictureBuffer {
  uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
  int linesize[4] = {0, 0, 0, 0};
  int width = 0;
  int height = 0;
  double pts = 0;           // seconds
  double duration = 0;      // seconds the picture stands for, 0 when unknown
  AVRational sar{0, 1};     // the decoder's sample aspect ratio of the picture (as shown)
  bool Allocate(int w, int h);
  void Free();
};

struct TPlayback {
  static constexpr int64_t kAudioQueueLimit = 327680;
  static constexpr int64_t kVideoQueueLimit = 1310720;
  static constexpr int kWaveSamples = 131072;
  static constexpr int kSilenceBlock = 1024;

  explicit TPlayback(TCustomPlayer* owner);
  ~TPlayback();

  // Creates the read thread and waits (serving main-thread deliveries) until the file is open or
  // has failed. True: streams run. False: LastError of the player says why; everything is freed.
  bool Open(const std::string& fileName);
  // Abort, wait for the read thread (which closes the streams and the file), free the pictures.
  void StopPlayback();
  void RequestSeek(int64_t rel, int64_t target, int flags);
  void RequestAudioStream(int index) { audioSwitchTo.store(index); }
  void TogglePlaybackPause();

  // Play thread.
  void ScheduleRefresh(int delayMs);
  void DisplayRefresh();
  void AllocPicture();
  int OpenSurface();
  void Display();
  void Redisplay();

  // Clocks in seconds.
  double AudioClock() const;
  double VideoClock() const;
  double MasterClock() const;
  double TargetDelay(double pts);

  bool HasAudio() const { return audioIndex >= 0; }
  bool HasVideo() const { return videoIndex >= 0; }
  // Every packet decoded and every picture shown (end-of-input test of the position update).
  bool EndOfInput() const { return eofReached.load(); }
  bool VideoFinished();
  bool AudioFinished() const;

  // ---- fixed after the open
  TCustomPlayer* const player;
  TVideoSurface* surface = nullptr;  // the player's, set before Open
  std::string fileName;
  std::atomic<int> openResult{0};  // 0 pending, 1 opened, -1 failed, -2 failed and cleaned up
  int64_t startTime = 0;           // microseconds
  int64_t duration = -1;           // microseconds, -1 when unknown
  std::atomic<int64_t> audioDuration{-1};  // microseconds, -1 when unknown (changes with the track)
  bool imageSequence = false;
  bool captureDevice = false;
  bool waveformMode = false;
  AVFormatContext* ic = nullptr;
  uint8_t flushData[8] = {'F', 'L', 'U', 'S', 'H', 0, 0, 0};

  // ---- cross-thread flags
  std::atomic<bool> reading{false};
  std::atomic<bool> abortRequest{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> eofReached{false};

  // ---- seek request (written by the main thread, carried out by the read thread)
  std::mutex seekMutex;  // guards the three values below
  std::atomic<bool> seekPending{false};
  int seekFlags = 0;
  int64_t seekTarget = 0;
  int64_t seekRel = 0;

  // ---- audio
  // The sound stream that plays (-1: none). Changed only by the read thread (a switch of track,
  // under audioMutex); read by the play thread.
  std::atomic<int> audioIndex{-1};
  // A switch of sound track asked for by the main thread (a stream index), -1 when none; the
  // read thread takes it.
  std::atomic<int> audioSwitchTo{-1};
  AVStream* audioStream = nullptr;
  AVCodecContext* audioCtx = nullptr;
  TPacketQueue audioq;
  int outChannels = 0;
  int outRate = 0;
  uint32_t audioDevice = 0;  // SDL device, 0 when the silent feeder plays
  int hwBufSize = 0;
  // Held by the audio thread for a whole callback and by the read thread while a seek resets the
  // sound side (queue, decoder, the block in hand, clock, hold): a packet the audio thread took
  // before the seek is then either done with before the reset or dropped by it, and never moves
  // the clock or plays after it.
  std::mutex audioMutex;
  // Audio thread, and the read thread under audioMutex.
  AVPacket* audioPkt = nullptr;
  bool audioPktPending = false;
  AVFrame* audioFrame = nullptr;
  SwrContext* swr = nullptr;
  int swrFormat = -1;
  int swrRate = 0;
  AVChannelLayout swrLayout{};
  std::vector<uint8_t> audioBuf;
  const uint8_t* block = nullptr;
  // Shared with the clocks (play thread).
  std::atomic<double> audioClock{0};
  std::atomic<int> blockSize{0};
  std::atomic<int> blockIndex{0};
  std::atomic<int64_t> callbackTime{0};  // monotonic microseconds of the last callback, 0: none
  std::atomic<bool> audioIdle{false};    // the last callback found nothing to decode
  // After the open and after a seek the sound waits (silence, its clock standing) until the first
  // picture from there is on screen, so that both start together; at most kAudioHoldLimit
  // microseconds, and not at all without pictures. Set by the read thread, cleared by the play
  // thread (or the audio thread when the limit has passed).
  static constexpr int64_t kAudioHoldLimit = 2000000;
  std::atomic<bool> audioHold{false};
  std::atomic<int64_t> audioHoldSince{0};  // monotonic microseconds
  // The first block to play after the hold is decoded and waits (audio thread; read by the clock).
  std::atomic<bool> holdBlockReady{false};
  // Set by the play thread when the first picture after a seek came later than the target (the
  // decoder waited for a key frame): the sound starts at that picture's time instead (seconds;
  // NaN: none). The audio thread takes it and ends the hold once it has got there.
  std::atomic<double> audioCatchUp{std::numeric_limits<double>::quiet_NaN()};
  bool audioCatchingUp = false;  // audio thread
  // The seek's target in seconds while its first picture is awaited, NaN after the open
  // (clockMutex).
  double holdTarget = std::numeric_limits<double>::quiet_NaN();
  // Audio thread: sound before this time (seconds, the seek's target) is decoded and dropped.
  double audioSkipUntil = -1;
  bool audioSkipping = false;
  // Silent feeder for a file with only sound on a machine without a sound device.
  std::thread feeder;
  std::atomic<bool> feederStop{false};

  // ---- waveform (ring written by the audio thread, read by the play thread)
  std::mutex waveMutex;
  std::vector<int16_t> wave;
  int waveIndex = 0;
  int waveStart = 0;  // play thread

  // ---- video
  int videoIndex = -1;
  AVStream* videoStream = nullptr;
  AVCodecContext* videoCtx = nullptr;
  TPacketQueue videoq;
  SDL_Thread* videoThread = nullptr;
  double videoClock = 0;  // video thread
  std::atomic<bool> videoDrained{false};
  // The turn the pictures get for showing (degrees clockwise: 0, 90, 180, 270) and the shown
  // picture's size and sample aspect; fixed after the open.
  int rotation = 0;
  int shownWidth = 0, shownHeight = 0;
  // The demuxer seeks to key frames; where it does not (MPEG program and transport streams) a
  // seek lands a little before the target, so that the decoder meets a key frame on its way.
  bool keyIndex = false;
  static constexpr int64_t kSeekPreroll = 1000000;
  AVRational shownSar{0, 1};
  // Picture timing; guarded by clockMutex (play thread, and the main thread on resume).
  mutable std::mutex clockMutex;
  double frameTimer = 0;
  double lastFramePts = 0;
  double lastFrameDelay = 0.04;
  double shownPts = 0;       // seconds
  int64_t shownTime = 0;     // monotonic microseconds
  // The picture clock runs from the first picture on; a seek clears it, so that the first picture
  // from the new place starts the picture timing afresh.
  bool pictureShown = false;
  // The picture queue (one slot) and the picture on screen; guarded by pictMutex.
  std::mutex pictMutex;
  std::condition_variable pictCond;
  TPictureBuffer slot;
  bool slotAllocated = false;
  int slotWantWidth = 0, slotWantHeight = 0;
  int pictqSize = 0;
  bool discardPictures = false;  // from a seek until the video thread meets its flush packet
  TPictureBuffer shown;  // play thread only (swapped with the slot under pictMutex)
  bool shownValid = false;
  SwsContext* sws = nullptr;  // video thread

  // ---- display (play thread)
  int displayWidth = 0;
  int displayHeight = 0;
  bool surfaceOpen = false;
  std::vector<uint8_t> gray;

  // ---- subtitles drawn on the pictures: the film's attached fonts, written out by the read
  // thread at the open for the renderer ("" when it has none); removed with the playback.
  std::string fontsDir;

  // ---- threads
  SDL_Thread* readThread = nullptr;

  // Pipeline internals (the playback*.cpp files).
  int ReadThread();
  int VideoThread();
  void AudioCallback(uint8_t* stream, int len);
  int DecodeAudio();
  int QueuePicture(AVFrame* frame, double pts, double duration);
  // The picture turned upright into `out` (YUV 4:2:0); false when it cannot be converted.
  bool TurnPicture(const AVFrame* frame, AVFrame* work, AVFrame* out, SwsContext*& scaler);
  void SeekInput(int64_t target, int64_t rel, int flags);
  void ReleaseAudioHold();
  void ResetAudioForSeek(double target);
  bool OpenStream(int index, bool& deviceFailed);
  // The decoder of a stream, opened with the player's settings; null (logged) when it cannot be.
  AVCodecContext* OpenDecoder(AVStream* st);
  // Read thread: plays sound stream `index` from where the playback stands (a seek to there with
  // the other stream's decoder; the file stays open). False when that is no sound stream, it
  // plays already, or its decoder cannot be opened (the track that played goes on).
  bool SwitchAudio(int index);
  void CloseStream(int index);
  void DisplayPicture();
  void DisplayWaveform();
  void StartFeeder();
};

// Monotonic microseconds.
int64_t NowMicroseconds();

}  // namespace qv
