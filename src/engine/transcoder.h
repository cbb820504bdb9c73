// The transcoding loop of one run: reads packets, decodes, processes pictures, keeps audio and
// video on the output clock, encodes and writes; reports progress and writes the end-of-run
// summary. Internal to the engine: TCustomFFmpeg::Transcode creates one for the run.
//
// Threads: one object per run, used only by the job's thread. It reads Control (atomics and the
// callbacks set before the run) and the job's tables, which belong to that thread during the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/subtitletext.h"
#include "media/rgbbitmap.h"

namespace qv {

class TTranscoder {
 public:
  explicit TTranscoder(TCustomFFmpeg& job);
  ~TTranscoder();
  TTranscoder(const TTranscoder&) = delete;
  TTranscoder& operator=(const TTranscoder&) = delete;

  void Run();

 private:
  // ---- main loop (transcode.cpp) ----
  void prepare();
  TOutputStream* chooseStream(bool& maxFramesReached);
  bool sizeLimitReached();
  bool recordingTimeReached();
  void adjustTimestamps(AVPacket* pkt, TInputFile& file, TInputStream& ist);
  void checkTimestampJump(AVPacket* pkt, TInputStream& ist);
  // Seconds a timestamp may move from its stream's time before it counts as a jump; also the
  // longest gap one picture fills with repeats.
  double jumpBound() const;
  void handlePacket(TInputStream& ist, AVPacket* pkt);  // pkt null: flush the decoder
  void decodeVideo(TInputStream& ist, AVPacket* pkt);
  void decodeAudio(TInputStream& ist, AVPacket* pkt);
  void decodeSubtitle(TInputStream& ist, AVPacket* pkt);
  void copyPacket(TInputStream& ist, AVPacket* pkt);
  void decodingError(const TInputStream& ist, int code);
  void rateEmulation(const TInputStream& ist);
  void switchSegment();
  void flushInputs(int onlyFile);   // -1: every input
  void flushOutputs(int onlySlot);  // -1: every output stream
  void writeTrailers();
  void keepSubtitlesOff(TOutputContext& out);
  void encodeSubtitle(TOutputStream& ost, AVSubtitle& s);
  void encodeSubtitleSpan(TOutputStream& ost, const TSubtitleTimeline::TSpan& span);
  void checkMediaWritten();
  bool inCurrentSegment(const TOutputStream& ost) const;
  double outputTime(const TOutputStream& ost) const;  // seconds
  std::vector<TOutputStream*> consumers(const TInputStream& ist);

  // ---- writing (transcode.cpp) ----
  void writePacket(TOutputStream& ost, AVPacket* pkt);  // takes the packet's data
  void muxPacket(TOutputStream& ost, AVPacket* pkt);
  void receivePackets(TOutputStream& ost);
  void openSegmentEncoder(TOutputStream& ost);

  // ---- video (transcode_video.cpp) ----
  void processDecodedPicture(TInputStream& ist, AVFrame* frame, int64_t pts);
  void hookPicture(TInputStream& ist, AVFrame* frame, int64_t pts);
  void filterAndOutput(TInputStream& ist, AVFrame* frame, int64_t pts);
  void videoOutput(TOutputStream& ost, TInputStream& ist, AVFrame* frame, int64_t pts);
  FramePtr convertPicture(TOutputStream& ost, TInputStream& ist, AVFrame* frame, bool& skip);
  // Logs that the pictures of ist now come at frame's size and pixel format.
  void logSizeChange(const TInputStream& ist, const AVFrame* frame);
  bool burnSubtitles(TOutputStream& ost, AVFrame* picture, int64_t pts);
  void encodeVideoFrames(TOutputStream& ost, AVFrame* picture, const AVFrame* source, int count,
                         int64_t pts);
  void previewStep(AVFrame* picture, int64_t pts);
  void buildDeinterlacer(TInputStream& ist, const AVFrame* frame);
  void buildFilterGraph(TOutputStream& ost, const AVFrame* frame);
  void drainFilterGraph(TOutputStream& ost, TInputStream& ist, bool end);
  void drainDeinterlacer(TInputStream& ist, bool end);
  template <class Take>
  void drainGraph(TVideoGraph& g, TInputStream& ist, bool end, Take take);
  // One line for the coded frame just received (the ost.CodedFrames-th); withError: the packet
  // carries the encoder's squared errors.
  void writeVideoStats(TOutputStream& ost, int frameSize, bool withError);

  // ---- audio (transcode_audio.cpp) ----
  void audioOutput(TOutputStream& ost, TInputStream& ist, AVFrame* frame, int64_t pts);
  void ensureResampler(TOutputStream& ost, const AVFrame* frame);
  void encodeAudioFromFifo(TOutputStream& ost, bool flush);
  void applyVolume(AVFrame* frame);

  // ---- subtitles (transcode.cpp) ----
  void subtitleOutput(TOutputStream& ost, TInputStream& ist, AVSubtitle* sub);

  // ---- progress (progress.cpp) ----
  void maybeReport();
  void report(bool last);

  void log(TLogLevel level, const std::string& text) const;
  [[noreturn]] void fail(const std::string& text) const;

  TCustomFFmpeg& job_;
  TOptionState& opt_;
  std::vector<TInputFile>& inputs_;
  std::vector<TOutputFile>& outputs_;
  std::vector<std::unique_ptr<TInputStream>>& ist_;
  std::vector<std::unique_ptr<TOutputStream>>& ost_;

  int segment_ = 0;         // join mode: the input being converted
  int64_t startTime_ = 0;   // wall clock at the start of the loop (us)
  int64_t lastReport_ = 0;  // wall clock of the last report
  int64_t lastPreview_ = INT64_MIN;
  int dupFrames_ = 0, dropFrames_ = 0;
  double videoBytes_ = 0, audioBytes_ = 0, extraBytes_ = 0;
  bool frameHooksOn_ = false;
  bool customHookOn_ = false;
  FramePtr decoded_;
  PacketPtr encodedPacket_;
  TBitmapConverter bitmapConverter_;
  TBitmap hookBitmap_;
  TBitmap previewBitmap_;
  FilePtr vstats_;
  std::vector<int> warnedMultipleFrames_;
  std::string lastDecodingError_;  // the last decoding error logged, for a run that wrote nothing
  // Packets handed to the picture and sound decoders, and those of them that could not be
  // decoded (refused, an error while receiving, or a picture marked damaged).
  int64_t packetsDecoded_ = 0, packetsFailed_ = 0;
  bool packetFailed_ = false;  // the packet being decoded failed
  void countDecodedPacket(const AVPacket* pkt);
  void checkDecodeErrors();
};

}  // namespace qv
