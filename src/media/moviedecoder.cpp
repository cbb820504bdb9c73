#include "media/moviedecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/prober.h"

namespace qv {

namespace {

int interruptCallback(void* opaque) {
  return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}

int64_t toMicroseconds(int64_t value, AVRational timeBase) {
  if (value == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) return AV_NOPTS_VALUE;
  return ff::avutil.av_rescale_q(value, timeBase, AVRational{1, 1000000});
}

// The only demuxers a movie may go through: animated pictures and single-file video containers.
// None of them reads anything but the file itself (no playlists, no concatenation, no picture
// sequences, no references to other files).
constexpr const char* kMovieFormats = "gif,apng,png_pipe,webp_pipe,mov,matroska,flv";

// Any other file or address the demuxer would open besides the movie itself is refused.
int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The movie file, read through an I/O context of our own: the demuxer gets its bytes and no name
// to open.
struct TFileSource {
  int fd = -1;
  AVIOContext* pb = nullptr;

  static int read(void* opaque, uint8_t* buf, int size) {
    const int fd = static_cast<TFileSource*>(opaque)->fd;
    for (;;) {
      ssize_t n = ::read(fd, buf, size_t(size));
      if (n > 0) return int(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<TFileSource*>(opaque)->fd;
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }

  // 0 or a library error code.
  int open(const std::string& name) {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return AVERROR(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    constexpr int kBufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(ff::avutil.av_malloc(kBufferSize));
    if (!buffer) return AVERROR(ENOMEM);
    pb = ff::avformat.avio_alloc_context(buffer, kBufferSize, 0, this, &TFileSource::read,
                                         nullptr, &TFileSource::seek);
    if (!pb) {
      ff::avutil.av_free(buffer);
      return AVERROR(ENOMEM);
    }
    return 0;
  }
  void close() {
    if (pb) {
      ff::avutil.av_freep(&pb->buffer);
      ff::avformat.avio_context_free(&pb);
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The file's input side: one open demuxer and the stream that is shown.
struct TMovieInput {
  AVFormatContext* ic = nullptr;
  TFileSource source;
  int stream = -1;

  ~TMovieInput() { close(); }
  void close() {
    if (ic) ff::avformat.avformat_close_input(&ic);  // leaves our I/O context alone
    ic = nullptr;
    source.close();
    stream = -1;
  }
  // Opens the file and finds its video stream; the other streams are not read. Error text or "".
  std::string open(const std::string& name, std::atomic<bool>* abort) {
    close();
    int r = source.open(name);
    if (r < 0) return OpenErrorText(name, r);
    AVFormatContext* ctx = ff::avformat.avformat_alloc_context();
    if (!ctx) return OpenErrorText(name, AVERROR(ENOMEM));
    ctx->interrupt_callback.callback = interruptCallback;
    ctx->interrupt_callback.opaque = abort;
    ctx->pb = source.pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = refuseOtherFiles;
    AVDictionary* options = nullptr;
    ff::avutil.av_dict_set(&options, "format_whitelist", kMovieFormats, 0);
    ff::avutil.av_dict_set(&options, "protocol_whitelist", "file", 0);
    r = ff::avformat.avformat_open_input(&ctx, name.c_str(), nullptr, &options);
    ff::avutil.av_dict_free(&options);
    if (r < 0) {
      // The library has freed the context; the I/O context is still ours.
      source.close();
      if (r == AVERROR(EINVAL)) return name + ": not a movie that can be shown here";
      return OpenErrorText(name, r);
    }
    ic = ctx;
    {
      CodecLockGuard lock;
      r = ff::avformat.avformat_find_stream_info(ic, nullptr);
    }
    if (r < 0) return name + ": could not find codec parameters";
    stream = ff::avformat.av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return name + ": no video stream to show";
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      if (int(i) != stream) ic->streams[i]->discard = AVDISCARD_ALL;
    }
    return {};
  }
};

}  // namespace

TMovieDecoder::TMovieDecoder() = default;

TMovieDecoder::~TMovieDecoder() { Close(); }

bool TMovieDecoder::Open(const std::string& fileName, int boxWidth, int boxHeight,
                         std::chrono::milliseconds openWait) {
  Close();
  if (!FFLoader().AreLoaded({lkAVCodec, lkAVFormat, lkAVUtil, lkSwScale})) {
    fail("The media libraries are not loaded");
    return false;
  }
  if (boxWidth <= 0 || boxHeight <= 0) {
    fail("No room to show the movie in");
    return false;
  }
  thread_ = std::thread(&TMovieDecoder::run, this, fileName, boxWidth, boxHeight);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, openWait, [this] { return openDone_; });
  return !failed_.load();
}

void TMovieDecoder::Close() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abort_.store(true);
    }
    changed_.notify_all();
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  abort_.store(false);
  failed_.store(false);
  frameWidth_.store(0);
  frameHeight_.store(0);
  loops_.store(0);
  queue_.clear();
  lastError_.clear();
  openDone_ = false;
  ended_ = false;
}

bool TMovieDecoder::TakeFrame(TMovieFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
  }
  changed_.notify_all();
  return true;
}

bool TMovieDecoder::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ && queue_.empty();
}

std::string TMovieDecoder::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void TMovieDecoder::fail(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
    failed_.store(true);
    openDone_ = true;
  }
  changed_.notify_all();
}

bool TMovieDecoder::push(TMovieFrame&& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return abort_.load() || queue_.size() < kQueueFrames; });
  if (abort_.load()) return false;
  queue_.push_back(std::move(frame));
  return true;
}

void TMovieDecoder::run(std::string name, int boxWidth, int boxHeight) {
  TMovieInput input;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = ff::avcodec.av_packet_alloc();
  AVFrame* picture = ff::avutil.av_frame_alloc();
  SwsContext* sws = nullptr;
  int outWidth = 0, outHeight = 0;
  AVRational timeBase{0, 1};
  int64_t rateDuration = kDefaultFrameDuration;  // one frame at the stream's rate

  // The picture waiting for the next one's time to know how long it stays.
  TMovieFrame pending;
  bool havePending = false;
  int64_t pendingPts = AV_NOPTS_VALUE;
  int64_t pendingOwnDuration = 0;  // what the file says for it; 0 when nothing

  auto release = [&] {
    if (dec) {
      CodecLockGuard lock;
      ff::avcodec.avcodec_free_context(&dec);
    }
    if (sws) ff::swscale.sws_freeContext(sws);
    ff::avcodec.av_packet_free(&pkt);
    ff::avutil.av_frame_free(&picture);
    input.close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  };
  auto clampDuration = [](int64_t d) {
    return std::clamp<int64_t>(d, kMinFrameDuration, kMaxFrameDuration);
  };
  // Hands the pending picture on with the given duration; false when asked to stop.
  auto flushPending = [&](int64_t duration) {
    if (!havePending) return true;
    havePending = false;
    pending.Duration = clampDuration(duration);
    return push(std::move(pending));
  };
  // Converts one decoded picture; false when asked to stop.
  auto takePicture = [&]() -> bool {
    const int64_t pts = toMicroseconds(picture->best_effort_timestamp, timeBase);
    int64_t next = pendingOwnDuration > 0 ? pendingOwnDuration : rateDuration;
    if (pts != AV_NOPTS_VALUE && pendingPts != AV_NOPTS_VALUE && pts > pendingPts &&
        pts - pendingPts <= kMaxFrameDuration) {
      next = pts - pendingPts;
    }
    if (!flushPending(next)) return false;
    sws = ff::swscale.sws_getCachedContext(sws, picture->width, picture->height,
                                           AVPixelFormat(picture->format), outWidth, outHeight,
                                           AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return true;  // a picture that cannot be converted is left out
    pending.Width = outWidth;
    pending.Height = outHeight;
    pending.Pixels.resize(size_t(outWidth) * size_t(outHeight) * 4);
    uint8_t* dst[4] = {pending.Pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {outWidth * 4, 0, 0, 0};
    ff::swscale.sws_scale(sws, picture->data, picture->linesize, 0, picture->height, dst,
                          dstStride);
    havePending = true;
    pendingPts = pts;
    pendingOwnDuration = toMicroseconds(picture->pkt_duration, timeBase);
    if (pendingOwnDuration == AV_NOPTS_VALUE) pendingOwnDuration = 0;
    return true;
  };

  std::string error = pkt && picture ? input.open(name, &abort_) : "Out of memory";
  if (error.empty()) {
    AVStream* st = input.ic->streams[input.stream];
    const AVCodec* codec = ff::avcodec.avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec || st->codecpar->width <= 0 || st->codecpar->height <= 0) {
      error = name + ": no decoder for its video";
    } else {
      CodecLockGuard lock;
      dec = ff::avcodec.avcodec_alloc_context3(codec);
      if (!dec || ff::avcodec.avcodec_parameters_to_context(dec, st->codecpar) < 0) {
        error = name + ": no decoder for its video";
      } else {
        dec->pkt_timebase = st->time_base;
        if (ff::avcodec.avcodec_open2(dec, codec, nullptr) < 0) {
          error = name + ": the video decoder could not be opened";
        }
      }
    }
    if (error.empty()) {
      timeBase = st->time_base;
      AVRational rate = ff::avformat.av_guess_frame_rate(input.ic, st, nullptr);
      if (rate.num > 0 && rate.den > 0) {
        rateDuration = clampDuration(int64_t(1000000.0 * rate.den / rate.num));
      }
      // Fitted into the box with the shape the picture is shown with.
      AVRational sar = ff::avformat.av_guess_sample_aspect_ratio(input.ic, st, nullptr);
      double shownWidth = st->codecpar->width;
      if (sar.num > 0 && sar.den > 0) shownWidth = shownWidth * sar.num / sar.den;
      const double scale =
          std::min(boxWidth / shownWidth, double(boxHeight) / st->codecpar->height);
      outWidth = std::max(1, int(std::lround(shownWidth * scale)));
      outHeight = std::max(1, int(std::lround(st->codecpar->height * scale)));
      outWidth = std::min(outWidth, boxWidth);
      outHeight = std::min(outHeight, boxHeight);
      frameWidth_.store(outWidth);
      frameHeight_.store(outHeight);
    }
  }
  if (!error.empty()) {
    fail(abort_.load() ? name + ": stopped" : error);
    release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    openDone_ = true;
  }
  changed_.notify_all();

  // Passes over the file until asked to stop.
  bool stop = false;
  while (!stop && !abort_.load()) {
    int64_t shown = 0;
    bool draining = false;
    for (;;) {
      int r;
      if (!draining) {
        r = ff::avformat.av_read_frame(input.ic, pkt);
        if (r < 0) {
          if (abort_.load()) {
            stop = true;
            break;
          }
          // The end, or a damaged tail: what was read is shown, then the file starts over.
          draining = true;
          ff::avcodec.avcodec_send_packet(dec, nullptr);
        } else {
          if (pkt->stream_index == input.stream) ff::avcodec.avcodec_send_packet(dec, pkt);
          ff::avcodec.av_packet_unref(pkt);
        }
      }
      while ((r = ff::avcodec.avcodec_receive_frame(dec, picture)) >= 0) {
        ++shown;
        const bool go = takePicture();
        ff::avutil.av_frame_unref(picture);
        if (!go) {
          stop = true;
          break;
        }
      }
      if (stop || draining) break;  // after the drain everything has come out
    }
    if (stop || abort_.load()) break;
    if (!flushPending(pendingOwnDuration > 0 ? pendingOwnDuration : rateDuration)) break;
    if (shown == 0) {
      fail(name + ": no picture could be decoded");
      break;
    }
    if (shown == 1) break;  // a still picture: it stays
    pendingPts = AV_NOPTS_VALUE;
    pendingOwnDuration = 0;
    // Again from the beginning: the demuxer is opened anew (animated pictures cannot seek), the
    // decoder keeps going after a flush.
    ff::avcodec.avcodec_flush_buffers(dec);
    const int previous = input.stream;
    error = input.open(name, &abort_);
    if (error.empty() && input.stream != previous) error = name + ": the file has changed";
    if (!error.empty()) {
      if (!abort_.load()) fail(error);
      break;
    }
    loops_.fetch_add(1);
  }
  release();
}

}  // namespace qv
