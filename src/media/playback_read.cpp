// The player engine's read thread: opens the file and its streams (OpenStream, in playback.cpp),
// reads packets into the two packet queues, carries out seeks and pauses, and at the end closes
// the streams and the file.
//
// Threads: everything here runs on the read thread, the only one that reads packets from the file.
// The seek request comes from the main thread under seekMutex; of what a seek resets, the picture
// queue is guarded by pictMutex, the picture clock by clockMutex, and the sound side (its queue,
// decoder, clock and hold) by audioMutex, which the audio thread holds for each callback.
#include "media/playback.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "media/burnin.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/playback_internal.h"
#include "media/player.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

namespace {

int interruptCallback(void* opaque) {
  return static_cast<TPlayback*>(opaque)->abortRequest.load() ? 1 : 0;
}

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

    // The sound track asked for, else the first.
    int audio = -1, video = -1;
    const int wantedAudio = player->AudioStream();
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      AVStream* st = ic->streams[i];
      st->discard = AVDISCARD_ALL;
      AVMediaType type = st->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO && !player->DisableAudio &&
          (audio < 0 || int(i) == wantedAudio))
        audio = int(i);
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

  // The film's own fonts, for subtitles drawn on its pictures (written once, whichever track is
  // chosen, while nothing else reads the context).
  if (videoIndex >= 0) fontsDir = WriteFontFolder(ic);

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
    const int switchTo = audioSwitchTo.exchange(-1);
    if (switchTo >= 0 && SwitchAudio(switchTo)) {
      eofLogged = false;
      eof = false;
      drainSent = false;
      eofReached.store(false);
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
  // The flush packet carries the target to the video decoder.
  if (videoIndex >= 0) {
    AVPacket* flush = ff::avcodec.av_packet_alloc();
    if (flush) {
      flush->data = flushData;
      flush->pts = byTime ? target : AV_NOPTS_VALUE;
      videoq.Flush();
      videoq.Put(flush);
      flush->data = nullptr;
      ff::avcodec.av_packet_free(&flush);
    }
  }
  // The sound is reset here, between two callbacks: the packet or block the audio thread holds
  // from before the seek goes, so that nothing from there moves the clock or plays any more.
  // The clocks stand at the target until the first sound or picture from there arrives, so that
  // the position follows the seek at once, also where nothing is left to show; the next picture
  // starts the picture timing afresh, and the sound waits for it.
  const double t = target / 1e6;
  if (audioIndex >= 0) {
    std::lock_guard<std::mutex> audioLock(audioMutex);
    ResetAudioForSeek(byTime ? t : std::numeric_limits<double>::quiet_NaN());
    if (!(flags & AVSEEK_FLAG_BYTE)) {
      if (videoIndex >= 0) {
        audioHoldSince.store(NowMicroseconds());
        audioHold.store(true);
      }
      audioClock.store(t);
    }
  }
  if (!(flags & AVSEEK_FLAG_BYTE)) {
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

}  // namespace qv
