// Progress reports of a run and the end-of-run summary.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/transcoder.h"
#include "media/util.h"

namespace qv {

namespace {
// Quantiser histogram, kept once for the whole process and shared by every job.
std::atomic<int64_t> qpHistogram[52];

double psnr(double d) { return -10.0 * log10(d); }
}  // namespace

void TTranscoder::maybeReport() {
  int64_t now = ff::avutil.av_gettime_relative();
  if (now - lastReport_ > job_.Control.ProgressIntervalUs) {
    report(false);
    lastReport_ = now;
  }
}

void TTranscoder::report(bool last) {
  if (outputs_.empty()) return;
  AVFormatContext* oc = outputs_[0].ctx();
  // What the run wrote into the output so far: the write position counts the bytes still in
  // the output's buffer, which the file on disk does not show yet; after a muxer went back to
  // patch its headers, the file's size is the larger.
  int64_t size = 0;
  if (oc && oc->pb) {
    size = std::max<int64_t>(0, ff::avformat.avio_seek(oc->pb, 0, SEEK_CUR));
    size = std::max(size, ff::avformat.avio_size(oc->pb));
  }

  TProgressValues v;
  v.TotalOutputDuration = int32_t(job_.TotalOutputDuration());
  std::string text;
  double T = 1e10;
  bool firstVideo = true;
  for (auto& o : ost_) {
    TOutputStream& ost = *o;
    if (!inCurrentSegment(ost)) continue;
    AVCodecContext* enc = ost.StreamCopy ? nullptr : ost.Encoder.get();
    float q = enc ? float(ost.LastQuality) / float(FF_QP2LAMBDA) : -1.0f;
    if (ost.Setup->Type == AVMEDIA_TYPE_VIDEO) {
      if (!firstVideo) {
        text += format("q=%2.1f ", q);
      } else {
        if (ost.FrameNumber < 1) return;  // nothing before the first picture
        firstVideo = false;
        int frames = int(ost.FrameNumber);
        float t = float(ff::avutil.av_gettime_relative() - startTime_) / 1000000.0f;
        int fps = t > 1 ? int(float(frames) / t + 0.5f) : 0;
        text += format("frame=%5d fps=%3d q=%3.1f ", frames, fps, q);
        if (last) text += "L";
        if (opt_.QpHist && enc) {
          int qp = int(lrintf(q));
          if (qp >= 0 && qp < 52) qpHistogram[qp]++;
          for (int j = 0; j < 32; ++j)
            text += format("%X", int(lrint(log2(double(qpHistogram[j].load()) + 1))));
        }
        if (enc && (enc->flags & AV_CODEC_FLAG_PSNR) && ost.HasError) {
          double errorSum = 0, scaleSum = 0;
          text += "PSNR=";
          for (int j = 0; j < 3; ++j) {
            double error = last ? double(ost.TotalError[j]) : double(ost.FrameError[j]);
            double scale = double(enc->width) * enc->height * 255.0 * 255.0;
            if (last) scale *= double(frames);
            if (j) scale /= 4;
            errorSum += error;
            scaleSum += scale;
            text += format("%c:%2.2f ", "YUV"[j], psnr(error / scale));
          }
          text += format("*:%2.2f ", psnr(errorSum / scaleSum));
        }
        v.FrameNumber = frames;
        v.FPS = fps;
        v.Quality = q;
      }
    }
    double ot = outputTime(ost);
    if (ot < T && ot > 0) T = ot;
  }
  if (T < 0.01) T = 0.01;

  TJobEvents* progress = job_.Control.Progress;
  if (progress || opt_.Verbose > 0 || last) {
    double bitrate = double(size) * 8 / T / 1000;
    text += format("size=%8.0fkB time=%0.2f bitrate=%6.1fkbits/s", double(size) / 1024, T, bitrate);
    if (opt_.Verbose > 1) text += format(" dup=%d drop=%d", dupFrames_, dropFrames_);
    v.CurrentDuration = int32_t(T * 1000);
    v.BitRate = float(bitrate);
    v.CurrentSize = size;
    if (progress)
      progress->DispatchProgress(job_, v);
    else if (opt_.Verbose >= 0)
      log(llVerbose, text);
  }

  if (last && opt_.Verbose >= 0) {
    double total = videoBytes_ + audioBytes_ + extraBytes_;
    double overhead = total > 0 ? (double(size) - total) * 100.0 / total : 0.0;
    log(llVerbose,
        format("video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
               videoBytes_ / 1024, audioBytes_ / 1024, extraBytes_ / 1024, overhead));
  }
}

}  // namespace qv
