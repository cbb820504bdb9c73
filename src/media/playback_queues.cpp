// The player engine's queues and clocks: the packet queues that carry the read thread's packets to
// the decoders, the picture buffers of the one-slot picture queue, the sound and picture clocks,
// and the delay of the next picture against them.
//
// Threads: a packet queue guards itself with its own lock (the read thread puts, the video and
// audio threads get). The clocks are read on the play thread: the sound clock from the audio
// thread's atomics, the picture clock and its timing under clockMutex (which the main thread also
// takes to move the picture timing on a pause and a resume).
#include "media/playback.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

namespace qv {

int64_t NowMicroseconds() { return ff::avutil.av_gettime_relative(); }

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

}  // namespace qv
