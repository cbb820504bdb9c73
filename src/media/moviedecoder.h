// A silent, looping movie for small windows: decodes the first video stream of a file (a short
// video, or an animated picture such as APNG) on a thread of its own and hands out its pictures
// as 32-bit images fitted into a box, each with the time it stays on screen. When the file ends
// it starts over from its beginning, for as long as the decoder lives; a file of one picture is
// decoded once (its picture stays).
//
// The files come from a server (advertisements), so the decoder is confined: it reads the named
// regular file itself and nothing else (no other file or address is ever opened, whatever the
// file says), through the demuxers of animated pictures (GIF, APNG, PNG, WebP) and of the
// single-file video containers MP4/MOV, Matroska/WebM and FLV only.
//
// The media libraries avformat, avcodec, avutil and swscale must be bound (FFLoader) first.
//
// Threads: Open, Close, TakeFrame and the getters on the owner's thread; the decoding thread
// fills a short queue and sleeps while it is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {

struct TMovieFrame {
  std::vector<uint8_t> Pixels;  // B, G, R, A bytes (alpha not premultiplied), rows from the top
  int Width = 0;
  int Height = 0;
  int64_t Duration = 0;  // microseconds the picture stays on screen
};

class TMovieDecoder {
 public:
  static constexpr size_t kQueueFrames = 6;
  // A picture shown for less than this is shown for this long; a file without timing gets it.
  static constexpr int64_t kMinFrameDuration = 10000;
  static constexpr int64_t kDefaultFrameDuration = 100000;
  // Longest time a single picture stays (a broken time stamp must not stop the movie).
  static constexpr int64_t kMaxFrameDuration = 10000000;

  TMovieDecoder();
  ~TMovieDecoder();  // Close()
  TMovieDecoder(const TMovieDecoder&) = delete;
  TMovieDecoder& operator=(const TMovieDecoder&) = delete;

  // Stops what plays and starts decoding the file, its pictures fitted into boxWidth x boxHeight
  // with their shape kept. Waits at most openWait for the file to open: false when it could not
  // be opened or holds no playable video (LastError says why), true when it opened or is still
  // opening. A file that fails later ends the movie; Failed() then answers true.
  bool Open(const std::string& fileName, int boxWidth, int boxHeight,
            std::chrono::milliseconds openWait = std::chrono::milliseconds(2000));
  // Stops the decoding thread and drops the queued pictures.
  void Close();

  // Takes the next picture when one is ready; false when none is (yet).
  bool TakeFrame(TMovieFrame& frame);

  bool Active() const { return thread_.joinable(); }
  // The decoding thread has ended (a still picture decoded, a failure) and every picture it made
  // has been taken: nothing more will come.
  bool Finished() const;
  bool Failed() const { return failed_.load(); }
  std::string LastError() const;
  // The size of the pictures handed out; 0 until the file has opened.
  int FrameWidth() const { return frameWidth_.load(); }
  int FrameHeight() const { return frameHeight_.load(); }
  // How many times the file has started over.
  int Loops() const { return loops_.load(); }

 private:
  void run(std::string fileName, int boxWidth, int boxHeight);
  void fail(const std::string& text);
  // Queues a picture, waiting while the queue is full. False when asked to stop.
  bool push(TMovieFrame&& frame);

  std::thread thread_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> frameWidth_{0};
  std::atomic<int> frameHeight_{0};
  std::atomic<int> loops_{0};

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<TMovieFrame> queue_;
  std::string lastError_;
  bool openDone_ = false;  // the open step ended (opened or failed)
  bool ended_ = false;     // the decoding thread has ended
};

}  // namespace qv
