// The player engine's pictures: the video thread (decodes, drops what a seek passed over, turns a
// picture stored turned, and puts each picture into the one-slot picture queue through the host's
// picture hook or the scaler) and the play thread's side (the refresh timer, showing each picture
// at its time, the surface).
//
// Threads: VideoThread, TurnPicture and QueuePicture run on the video thread, refreshTimer on SDL's
// timer thread, the rest on the play thread. The picture slot passes between the video and play
// threads under pictMutex; the picture timing is guarded by clockMutex.
#include "media/playback.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "media/burnin.h"
#include "media/fflogger.h"
#include "media/playback_internal.h"
#include "media/player.h"

namespace qv {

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
  // The subtitle drawn on the pictures: the player's choice of serial burnerSerial, drawn into a
  // reference of the picture (the decoder keeps its own).
  std::unique_ptr<TSubtitleBurner> burner;
  uint64_t burnerSerial = 0;
  int64_t burnerShift = 0;  // microseconds from a picture's time to the subtitle's clock
  AVFrame* drawn = ff::avutil.av_frame_alloc();

  // Hands one decoded picture on, turned when the stream says so, with the chosen subtitle;
  // false ends the thread.
  auto queue = [&](AVFrame* f, double pts, double delay) {
    AVFrame* shownFrame = f;
    if (rotation) {
      if (!work || !upright || !TurnPicture(f, work, upright, turnScaler)) {
        LogMessage(player, llError, "Cannot initialize the conversion context.");
        return false;
      }
      shownFrame = upright;
    }
    const uint64_t serial = player->subtitleSerial_.load();
    if (serial != burnerSerial) {
      burnerSerial = serial;
      const TCustomPlayer::TSubtitleChoice choice = player->SubtitleChoice();
      burner.reset();
      // The film's own subtitles go by its clock; a subtitle file beside it starts with the
      // film's first picture, as a conversion lines it up.
      const bool own = choice.FileName.empty() || choice.FileName == fileName;
      burnerShift = own ? 0 : -startTime;
      if (choice.Ordinal >= 0)
        burner = TSubtitleBurner::Text(own ? fileName : choice.FileName, choice.Ordinal,
                                       choice.Charset, 0, fontsDir);
    }
    if (burner && drawn && ff::avutil.av_frame_ref(drawn, shownFrame) >= 0) {
      // At the picture's own time in the file, as the burn-in draws it.
      std::string error;
      if (burner->Draw(drawn, 0, 0, drawn->width, drawn->height,
                       std::llround(pts * 1000000.0) + burnerShift, error)) {
        shownFrame = drawn;
      } else {
        LogMessage(player, llError, "Subtitles cannot be drawn: " + error);
        burner.reset();
      }
    }
    const bool ok = QueuePicture(shownFrame, pts, delay) >= 0;
    if (drawn) ff::avutil.av_frame_unref(drawn);
    return ok;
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
  ff::avutil.av_frame_free(&drawn);
  burner.reset();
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

// ---- play thread -----------------------------------------------------------------------------

namespace {

Uint32 refreshTimer(Uint32, void* opaque) {
  SDL_Event ev{};
  ev.type = gEvents.RefreshEvent;
  ev.user.data1 = opaque;
  ff::sdl.SDL_PushEvent(&ev);
  return 0;  // one shot
}

}  // namespace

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

}  // namespace qv
