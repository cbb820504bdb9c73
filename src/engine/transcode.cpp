// The transcoding loop of a run: stream choice, reading, timestamps, decoding, stream copy, the
// write step, segment switches of joined outputs, flushing and trailers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "media/burnin.h"
#include "engine/chapters.h"
#include "engine/transcoder.h"
#include "media/ffloader.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

// Each deleter ignores null and frees through the loaded library's own release call.
void SwrContextDeleter::operator()(SwrContext* c) const {
  if (c) ff::swresample.swr_free(&c);
}
void AudioFifoDeleter::operator()(AVAudioFifo* f) const {
  if (f) ff::avutil.av_audio_fifo_free(f);
}
void FilterGraphDeleter::operator()(AVFilterGraph* g) const {
  if (g) ff::avfilter.avfilter_graph_free(&g);
}
void FrameDeleter::operator()(AVFrame* f) const {
  if (f) ff::avutil.av_frame_free(&f);
}
void PacketDeleter::operator()(AVPacket* p) const {
  if (p) ff::avcodec.av_packet_free(&p);
}

// ---------------------------------------------------------------------------------------------
// Outputs that received nothing

void TOutputContext::RememberFile() {
  // The device and inode of the regular file at FileName are kept so DiscardUnwrittenOutputs can
  // later remove that same file and no other.
  struct stat st;
  FileKnown = !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!FileKnown) return;
  FileDevice = st.st_dev;
  FileInode = st.st_ino;
}

// Several output entries may share one context, so each context is handled once, by its first
// entry. The outcomes come in that order.
std::vector<TOutputOutcome> DiscardUnwrittenOutputs(std::vector<TOutputFile>& outputs) {
  std::vector<TOutputOutcome> outcomes;
  std::vector<TOutputContext*> seen;
  for (auto& f : outputs) {
    TOutputContext* out = f.Out.get();
    if (!out || std::find(seen.begin(), seen.end(), out) != seen.end()) continue;
    seen.push_back(out);
    TOutputOutcome o;
    o.FileName = out->FileName;
    // MediaPackets is counted by muxPacket for each packet handed to the muxer.
    o.Written = out->MediaPackets > 0;
    if (!o.Written) {
      // The output's IO is closed before its file is removed.
      if (out->IOOpen && out->Ctx) {
        CloseOutputIO(out->Ctx.get());
        out->IOOpen = false;
      }
      // The name may have been given to another file meanwhile: only the file created here goes.
      struct stat st;
      if (out->FileKnown && ::lstat(out->FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == out->FileDevice && st.st_ino == out->FileInode)
        o.Removed = ::unlink(out->FileName.c_str()) == 0;
      // Cleared so that a later call removes nothing more.
      out->FileKnown = false;
    }
    outcomes.push_back(o);
  }
  return outcomes;
}

// The parts are joined with "; ". The note is empty when no file was removed and either the run
// did not fail or nothing was written.
std::string OutputOutcomeNote(const std::vector<TOutputOutcome>& outcomes, bool failed) {
  std::string note;
  for (const TOutputOutcome& o : outcomes) {
    std::string part;
    if (o.Removed)
      part = format("nothing was written, '%s' was removed", o.FileName.c_str());
    else if (o.Written && failed)
      part = format("what was written so far is kept in '%s'", o.FileName.c_str());
    if (part.empty()) continue;
    if (!note.empty()) note += "; ";
    note += part;
  }
  return note;
}

void TCustomFFmpeg::Transcode() {
  TTranscoder loop(*this);
  loop.Run();
}

namespace {
// The microsecond time base that input and output times are kept in.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// The opened codec's name when there is one, else the name of the parameters' codec id; `par` must
// then be non-null.
const char* codecName(const AVCodecContext* c, const AVCodecParameters* par) {
  if (c && c->codec) return c->codec->name;
  return ff::avcodec.avcodec_get_name(par->codec_id);
}
}  // namespace

// Whether a container takes audio that starts before zero by the encoder's priming without
// starting the pictures late. The frame-counting ones (and those whose players take the first
// picture's time as the start) do not.
static bool CarriesPriming(const AVOutputFormat* fmt) {
  // A missing format counts as one that does not carry priming, so its audio streams play the
  // priming as sound.
  if (!fmt) return false;
  static const char* const kFrameCounting[] = {"avi", "flv", "asf", "asf_stream", "swf", "rm"};
  for (const char* name : kFrameCounting)
    if (strcmp(fmt->name, name) == 0) return false;
  return true;
}

// The loop is set up from the job's options, input files, output files and stream tables, and
// works on them for the whole run.
TTranscoder::TTranscoder(TCustomFFmpeg& job)
    : job_(job),
      opt_(job.opt_),
      inputs_(job.inputs_),
      outputs_(job.outputs_),
      ist_(job.ist_),
      ost_(job.ost_) {}

TTranscoder::~TTranscoder() = default;

void TTranscoder::log(TLogLevel level, const std::string& text) const {
  LogMessage(&job_, level, text);
}

void TTranscoder::fail(const std::string& text) const { throw FFmpegException(text); }

// Without joining, every stream takes part. When joining, only the streams whose FileIndex is the
// segment being read take part.
bool TTranscoder::inCurrentSegment(const TOutputStream& ost) const {
  return !job_.join_ || ost.FileIndex == segment_;
}

// Video: 250 frames counted in a 1/25 time base give 10.0 s; audio: 441000 samples at 44100 Hz
// give 10.0 s. Copied streams, and streams without such an encoder, use the end time muxPacket
// last recorded.
double TTranscoder::outputTime(const TOutputStream& ost) const {
  if (ost.Encoder && !ost.StreamCopy) {
    // Video counts frames in the encoder's time base, audio counts samples.
    if (ost.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
      return double(ost.SyncOpts) * av_q2d(ost.Encoder->time_base);
    if (ost.Encoder->codec_type == AVMEDIA_TYPE_AUDIO && ost.Encoder->sample_rate > 0)
      return double(ost.SyncOpts) / ost.Encoder->sample_rate;
  }
  return ost.LastTime;
}

// The output streams fed by `ist`, in table order; the table is scanned on each call.
std::vector<TOutputStream*> TTranscoder::consumers(const TInputStream& ist) {
  std::vector<TOutputStream*> list;
  for (auto& o : ost_)
    if (ist_[o->SourceIndex].get() == &ist) list.push_back(o.get());
  return list;
}

// ---------------------------------------------------------------------------------------------
// Start and end of the run

void TTranscoder::prepare() {
  decoded_.reset(ff::avutil.av_frame_alloc());
  encodedPacket_.reset(ff::avcodec.av_packet_alloc());
  if (!decoded_ || !encodedPacket_) fail("av_malloc failed");
  customHookOn_ = job_.Control.CustomHook != nullptr;
  frameHooksOn_ = opt_.UseVHook && !job_.frameHooks_.Empty();
  job_.Control.HookFrameCounter = 0;
  job_.Control.CurrentRange = 0;
  job_.Control.HookAction = haContinue;
  // One flag per input stream, so the multiple-frames note is logged once for each stream.
  warnedMultipleFrames_.assign(ist_.size(), 0);

  for (auto& f : inputs_) {
    f.Eof = false;
    f.NoPacket = false;
  }
  for (auto& o : ost_) {
    TOutputStream& ost = *o;
    // Bitstream filters, on the stream's parameters as the header was written.
    if (ost.BitstreamFilters.empty() && !ost.Setup->BitstreamFilters.empty()) {
      for (const std::string& name : ost.Setup->BitstreamFilters) {
        const AVBitStreamFilter* f = ff::avcodec.av_bsf_get_by_name(name.c_str());
        if (!f) fail(format("Unknown bitstream filter %s", name.c_str()));
        AVBSFContext* b = nullptr;
        if (ff::avcodec.av_bsf_alloc(f, &b) < 0) fail("av_malloc failed");
        ost.BitstreamFilters.push_back(b);
        ff::avcodec.avcodec_parameters_copy(b->par_in, ost.Stream->codecpar);
        b->time_base_in = ost.Stream->time_base;
        int r = ff::avcodec.av_bsf_init(b);
        if (r < 0)
          fail(format("%s failed for stream %d, codec %s", name.c_str(), ost.Stream->index,
                      ff::avcodec.avcodec_get_name(ost.Stream->codecpar->codec_id)));
      }
    }
    // When joining, only the first segment's encoders add their extradata to the total.
    if (ost.Encoder && (!job_.join_ || ost.FileIndex == 0))
      extraBytes_ += ost.Encoder->extradata_size;
    // Set here so receivePackets knows whether to move audio priming to zero for this output's
    // container.
    ost.PrimingAsSound = !CarriesPriming(outputs_[ost.FileIndex].ctx()->oformat);
  }
}

// No subtitle of an MP4 output is shown unasked unless one is marked default (the writer
// switches the first one on otherwise).
void TTranscoder::keepSubtitlesOff(TOutputContext& out) {
  // Only MP4 outputs whose file was recorded are rewritten, and none where some subtitle stream is
  // already marked default. The IO is flushed first so the file on disk is complete before it is
  // edited.
  const AVFormatContext* oc = out.Ctx.get();
  if (!IsMp4Muxer(oc->oformat->name) || !out.FileKnown) return;
  int first = -1;
  for (unsigned i = 0; i < oc->nb_streams; ++i) {
    if (oc->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
    if (oc->streams[i]->disposition & AV_DISPOSITION_DEFAULT) return;
    if (first < 0) first = int(i);
  }
  if (first < 0) return;
  if (oc->pb) ff::avformat.avio_flush(oc->pb);
  if (!SwitchOffMp4Track(out.FileName, first))
    log(llWarning, format("'%s': the first subtitle track stays switched on",
                          out.FileName.c_str()));
}

// Each context gets its trailer once. HeaderWritten is cleared before the result is checked, so a
// failed trailer is not tried again. The MP4 edit runs only after the trailer is written.
void TTranscoder::writeTrailers() {
  std::vector<TOutputContext*> done;
  for (auto& f : outputs_) {
    TOutputContext* out = f.Out.get();
    if (!out || std::find(done.begin(), done.end(), out) != done.end()) continue;
    done.push_back(out);
    if (!out->HeaderWritten) continue;
    int r = ff::avformat.av_write_trailer(out->Ctx.get());
    out->HeaderWritten = false;
    if (r < 0)
      fail(format("Could not write trailer of '%s': %s", out->FileName.c_str(),
                  ff::errorText(r).c_str()));
    keepSubtitlesOff(*out);
  }
}

void TTranscoder::Run() {
  prepare();
  startTime_ = ff::avutil.av_gettime_relative();
  lastReport_ = startTime_;
  TJobControl& control = job_.Control;

  PacketPtr pkt(ff::avcodec.av_packet_alloc());
  if (!pkt) fail("av_malloc failed");
  bool joinDone = false;

  while (!control.StopRequested.load() && !joinDone) {
    // A stop may arrive while passing the gate, so the request is checked again before any work.
    control.Gate.Pass(control.StopRequested);
    if (control.StopRequested.load()) break;

    bool maxFrames = false;
    TOutputStream* chosen = chooseStream(maxFrames);
    // Any stream at its frame limit ends the run for all streams.
    if (maxFrames) break;
    // No stream could be chosen. Inputs that said "try again" get another turn: after a 10 ms
    // sleep when not joining, at once when joining. When no input said so, the run is over.
    if (!chosen) {
      bool retry = false;
      for (auto& f : inputs_)
        if (f.NoPacket) {
          f.NoPacket = false;
          retry = true;
        }
      if (retry && !job_.join_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (retry) continue;
      break;
    }
    // RecordingTime is in microseconds and the output time in seconds, hence the division.
    if (opt_.RecordingTime != INT64_MAX && outputTime(*chosen) >= opt_.RecordingTime / 1e6) break;
    if (sizeLimitReached()) break;

    int fileIndex = ist_[chosen->SourceIndex]->FileIndex;
    TInputFile& file = inputs_[fileIndex];
    int r = 0;
    if (!file.Pending.empty()) {
      // What the open read ahead to size the pictures comes first.
      ff::avcodec.av_packet_move_ref(pkt.get(), file.Pending.front().get());
      file.Pending.pop_front();
    } else {
      r = ff::avformat.av_read_frame(file.Ctx.get(), pkt.get());
    }
    if (r == AVERROR(EAGAIN)) {
      file.NoPacket = true;
      continue;
    }
    // Any other read error counts as the end of that input. With -shortest outside a join the
    // whole run stops. When joining, the segment is closed and the next one begins. Two inputs:
    // the end of input 0 moves segment_ to 1; the end of input 1 leaves it at 1, which is the
    // last, so the join is done.
    if (r < 0) {
      file.Eof = true;
      if (opt_.Shortest && !job_.join_) break;
      if (job_.join_) {
        switchSegment();
        if (segment_ >= int(inputs_.size()) - 1 && inputs_[segment_].Eof) joinDone = true;
      }
      continue;
    }
    {
      // Packets of streams outside the table or of discarded streams are dropped.
      int base = 0;
      // Input streams are numbered across all files in order, so a packet's table index is the
      // number of streams in the earlier files plus its own index.
      for (int f = 0; f < fileIndex; ++f) base += int(inputs_[f].Ctx->nb_streams);
      AVPacket* p = pkt.get();
      if (p->stream_index >= 0 && p->stream_index < int(file.Ctx->nb_streams) &&
          base + p->stream_index < int(ist_.size())) {
        TInputStream& ist = *ist_[base + p->stream_index];
        if (!ist.Discard) {
          if (opt_.PacketDump)
            ff::avformat.av_pkt_dump_log2(nullptr, AV_LOG_INFO, p, opt_.HexDump ? 1 : 0,
                                          ist.Stream);
          adjustTimestamps(p, file, ist);
          handlePacket(ist, p);
        }
      }
    }
    // handlePacket keeps no reference to the packet; copies are clones, so the packet is released
    // for the next read.
    ff::avcodec.av_packet_unref(pkt.get());
    maybeReport();
  }

  // Flush what the decoders, filters, fifos and encoders still hold. A stopped run decodes
  // nothing more: only what already reached the encoders is written out.
  bool stopped = control.StopRequested.load();
  if (!stopped) {
    // From here on the run needs no more than its encoders' threads and ends soon: the host may
    // start its next job beside it.
    control.Draining = true;
    if (control.Terminate) control.Terminate->DispatchDraining(job_);
    // When joining, only the segment still being read has decoders left to flush.
    flushInputs(job_.join_ ? segment_ : -1);
  }
  // The encoders are flushed even after a stop, so what they hold is still written before the
  // trailers.
  flushOutputs(job_.join_ ? segment_ : -1);
  writeTrailers();
  report(true);
  for (auto& f : outputs_) {
    TOutputContext* out = f.Out.get();
    if (out && out->IOOpen) {
      CloseOutputIO(out->Ctx.get());
      out->IOOpen = false;
    }
  }
  vstats_.reset();
  job_.CloseCodecs();
  // Only a run that was not stopped counts as finished and gets the checks for missing media and
  // failed decoding.
  control.Finished = !control.StopRequested.load();
  if (control.Finished) {
    checkMediaWritten();
    checkDecodeErrors();
  }
}

// Flush calls pass no packet and are not counted. The failure flag is reset after each call, so it
// covers only the frames of one packet.
void TTranscoder::countDecodedPacket(const AVPacket* pkt) {
  if (pkt) {
    ++packetsDecoded_;
    if (packetFailed_) ++packetsFailed_;
  }
  packetFailed_ = false;
}

// A run that could decode less than a third of its packets finished, but what it wrote is mostly
// concealment or silence: the run ends with a warning that the row, the day log and the command
// line's exit status carry.
void TTranscoder::checkDecodeErrors() {
  // The warning comes when more than two thirds of the packets failed. For 100 decoded, 67 failed
  // gives 201 > 200 and warns; 66 failed gives 198 and does not.
  if (packetsDecoded_ == 0 || packetsFailed_ * 3 <= packetsDecoded_ * 2) return;
  std::string text = format("finished with errors: %" PRId64 " of %" PRId64
                            " packets could not be decoded",
                            packetsFailed_, packetsDecoded_);
  log(llWarning, text);
  job_.Control.TerminateMessage = text;
  job_.Control.FinishedWithErrors = true;
}

// A run that reached its end without any media data in an output did not convert anything:
// every stream failed or the input held nothing to take.
void TTranscoder::checkMediaWritten() {
  // The first output without media data fails the run; Finished is cleared before that.
  for (size_t k = 0; k < outputs_.size(); ++k) {
    const TOutputContext* out = outputs_[k].Out.get();
    if (!out || out->MediaPackets > 0) continue;
    job_.Control.Finished = false;
    fail(format("Output file #%d ('%s') received no media data: %s", int(k), out->FileName.c_str(),
                lastDecodingError_.empty() ? "the input gave nothing to convert"
                                           : lastDecodingError_.c_str()));
  }
}

// ---------------------------------------------------------------------------------------------
// Main loop steps

TOutputStream* TTranscoder::chooseStream(bool& maxFramesReached) {
  // The stream furthest behind is chosen: by its input time with InputSync, else by its output
  // time; on a tie the earlier stream in the table wins. Kinds 0, 1 and 2 pick the video, audio
  // and other frame limit.
  TOutputStream* best = nullptr;
  double bestTime = 1e100;
  for (auto& o : ost_) {
    TOutputStream& ost = *o;
    if (!inCurrentSegment(ost)) continue;
    TInputStream& ist = *ist_[ost.SourceIndex];
    const TInputFile& file = inputs_[ist.FileIndex];
    AVMediaType type = ost.Setup->Type;
    int kind = type == AVMEDIA_TYPE_VIDEO ? 0 : type == AVMEDIA_TYPE_AUDIO ? 1 : 2;
    if (ost.FrameNumber >= opt_.MaxFrames[kind]) {
      maxFramesReached = true;
      return nullptr;
    }
    // Finished streams, and streams whose file has ended or has nothing ready, are passed over.
    if (ost.Done || file.Eof || file.NoPacket) continue;
    double t = opt_.InputSync ? double(ist.Pts) / AV_TIME_BASE : outputTime(ost);
    if (t < bestTime) {
      bestTime = t;
      best = &ost;
    }
  }
  return best;
}

// Only the first output file's current write position is compared with the size limit.
bool TTranscoder::sizeLimitReached() {
  if (opt_.LimitFileSize <= 0 || outputs_.empty()) return false;
  AVFormatContext* oc = outputs_[0].ctx();
  if (!oc || !oc->pb) return false;
  int64_t pos = ff::avformat.avio_seek(oc->pb, 0, SEEK_CUR);
  return pos > opt_.LimitFileSize;
}

// The file's offset is added first, then the per-stream scale is applied, the latter only for
// stream indexes below kMaxStreams. With copyts the times are left as read. Formats that allow
// breaks have jumps folded into the file's offset. Other formats are checked packet by packet in
// checkTimestampJump.
void TTranscoder::adjustTimestamps(AVPacket* pkt, TInputFile& file, TInputStream& ist) {
  AVRational tb = ist.Stream->time_base;
  int64_t offset = ff::avutil.av_rescale_q(file.TsOffset, kMicroseconds, tb);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;
  double scale = pkt->stream_index < kMaxStreams ? file.TsScale[pkt->stream_index] : 0.0;
  if (scale > 0) {
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = int64_t(double(pkt->dts) * scale);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = int64_t(double(pkt->pts) * scale);
  }
  // Formats whose timestamps may jump (MPEG transport and program streams): bring a jump back
  // onto the stream's expected time. Other formats: see checkTimestampJump.
  const AVInputFormat* ifmt = file.Ctx->iformat;
  if (opt_.CopyTs) return;
  if (!ifmt || !(ifmt->flags & AVFMT_TS_DISCONT)) {
    checkTimestampJump(pkt, ist);
    return;
  }
  if (pkt->dts != AV_NOPTS_VALUE && ist.NextPts != AV_NOPTS_VALUE) {
    int64_t dtsUs = ff::avutil.av_rescale_q(pkt->dts, tb, kMicroseconds);
    int64_t delta = dtsUs - ist.NextPts;
    // A break is either a gap beyond the threshold or a decoding time more than 1 µs before the
    // stream's current time. With a 10 s threshold, expected 100 s and a read of 3600 s, the delta
    // is 3500 s: the file's offset drops by 3500 s, and this packet and all later ones come back
    // to about 100 s.
    if (std::llabs(delta) > int64_t(opt_.DtsDeltaThreshold * AV_TIME_BASE) || dtsUs + 1 < ist.Pts) {
      file.TsOffset -= delta;
      int64_t d = ff::avutil.av_rescale_q(delta, kMicroseconds, tb);
      pkt->dts -= d;
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= d;
      if (opt_.Verbose >= 3)
        log(llVerbose, format("timestamp discontinuity %" PRId64 ", new offset= %" PRId64, delta,
                              file.TsOffset));
    }
  }
}

// Never less than one second, however small the threshold.
double TTranscoder::jumpBound() const {
  return std::max(1.0, double(opt_.DtsDeltaThreshold));
}

// Formats that declare no timestamp breaks: a packet of a picture or sound stream whose time is
// further than the bound from its stream's last packet is taken as damaged (a flipped bit in a
// stored time makes a packet days late) and put back in line, with a warning. When the next
// packet continues from the jumped time, the stream really moved on and keeps its new times.
void TTranscoder::checkTimestampJump(AVPacket* pkt, TInputStream& ist) {
  AVMediaType type = ist.Stream->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return;
  int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (ts == AV_NOPTS_VALUE) return;
  AVRational tb = ist.Stream->time_base;
  int64_t tsUs = ff::avutil.av_rescale_q(ts, tb, kMicroseconds);
  int64_t last = ist.LastPacketTime;
  // A stream's first packet has no last time, so its delta is 0 and it is accepted.
  int64_t delta = last == AV_NOPTS_VALUE ? 0 : tsUs - last;
  int64_t bound = int64_t(jumpBound() * AV_TIME_BASE);
  if (std::llabs(delta) <= bound) {
    ist.LastPacketTime = tsUs;
    ist.JumpTakenBack = AV_NOPTS_VALUE;
    return;
  }
  // With a 1 s bound, packets at 10.00 s then 3610.00 s: the second is moved to 10.00 s plus its
  // duration, say 10.04 s, with 3600 s remembered. When the next one reads 3610.04 s, its delta
  // from 10.04 s is again 3600 s, so the stream is taken to have moved on and keeps its times.
  if (ist.JumpTakenBack != AV_NOPTS_VALUE && std::llabs(delta - ist.JumpTakenBack) <= bound) {
    ist.LastPacketTime = tsUs;
    ist.JumpTakenBack = AV_NOPTS_VALUE;
    log(llWarning, format("Input stream #%d.%d: the timestamps go on %.3f s from where they "
                          "stood; taken as a break in the stream",
                          ist.FileIndex, ist.Index, double(delta) / AV_TIME_BASE));
    return;
  }
  // Put right after the last packet in line.
  int64_t duration =
      pkt->duration > 0 ? ff::avutil.av_rescale_q(pkt->duration, tb, kMicroseconds) : 0;
  // The shift is the jump less the packet's own duration, so the packet lands right after the last
  // one.
  int64_t d = ff::avutil.av_rescale_q(delta - duration, kMicroseconds, tb);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= d;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= d;
  ist.JumpTakenBack = delta;
  ist.LastPacketTime = last + duration;
  // The counter goes up on every jump, but only the first five are logged unless verbosity is
  // above 1.
  if (ist.JumpsTakenBack++ < 5 || opt_.Verbose > 1)
    log(llWarning, format("Input stream #%d.%d: timestamp %.3f s jumps %.3f s from %.3f s; "
                          "taken as damaged and put back in line",
                          ist.FileIndex, ist.Index, double(tsUs) / AV_TIME_BASE,
                          double(delta) / AV_TIME_BASE, double(last) / AV_TIME_BASE));
}

// The failure is counted for the current packet, and its text is kept for checkMediaWritten. With
// ExitOnError it goes to fail before anything is logged.
void TTranscoder::decodingError(const TInputStream& ist, int code) {
  packetFailed_ = true;
  std::string text = format("Error while decoding stream #%d.%d (%s)", ist.FileIndex, ist.Index,
                            ff::errorText(code).c_str());
  lastDecodingError_ = text;
  if (opt_.ExitOnError) fail(text);
  if (opt_.Verbose >= 0) log(llError, text);
}

// The wait is in steps of at most 100 ms until the wall time since the start reaches the stream's
// time; a stop ends it early.
void TTranscoder::rateEmulation(const TInputStream& ist) {
  if (!opt_.RateEmu) return;
  for (;;) {
    int64_t elapsed = ff::avutil.av_gettime_relative() - startTime_;
    int64_t wait = ist.Pts - elapsed;
    if (wait <= 0 || job_.Control.StopRequested.load()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(wait, 100000)));
  }
}

// The expected time starts from the first packet's decoding time, or 0 when it has none, and each
// packet with a decoding time then sets it. A null packet flushes the decoder and copies nothing.
void TTranscoder::handlePacket(TInputStream& ist, AVPacket* pkt) {
  AVRational tb = ist.Stream->time_base;
  if (pkt) {
    if (ist.NextPts == AV_NOPTS_VALUE)
      ist.NextPts =
          pkt->dts != AV_NOPTS_VALUE ? ff::avutil.av_rescale_q(pkt->dts, tb, kMicroseconds) : 0;
    if (pkt->dts != AV_NOPTS_VALUE)
      ist.NextPts = ff::avutil.av_rescale_q(pkt->dts, tb, kMicroseconds);
  }
  if (ist.Decoder) {
    switch (ist.Stream->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        decodeVideo(ist, pkt);
        countDecodedPacket(pkt);
        break;
      case AVMEDIA_TYPE_AUDIO:
        decodeAudio(ist, pkt);
        countDecodedPacket(pkt);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        decodeSubtitle(ist, pkt);
        break;
      default:
        break;
    }
  } else if (pkt) {
    // Copied only: the stream's time follows the packets.
    ist.Pts = ist.NextPts;
    if (pkt->duration > 0) ist.NextPts += ff::avutil.av_rescale_q(pkt->duration, tb, kMicroseconds);
  }
  if (!pkt) return;
  // Copying comes after decoding, so the copy's checks see the stream time of this packet.
  rateEmulation(ist);
  copyPacket(ist, pkt);
}

// One packet is sent and every frame it yields is taken; a null packet drains the decoder. Frames
// the decoder marks as damaged count the packet as failed, and with ExitOnError they go to
// decodingError.
void TTranscoder::decodeVideo(TInputStream& ist, AVPacket* pkt) {
  AVCodecContext* dec = ist.Decoder.get();
  int r = ff::avcodec.avcodec_send_packet(dec, pkt);
  if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
    decodingError(ist, r);
    return;
  }
  AVFrame* frame = decoded_.get();
  for (;;) {
    r = ff::avcodec.avcodec_receive_frame(dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      decodingError(ist, r);
      break;
    }
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      packetFailed_ = true;
      if (opt_.ExitOnError) {
        ff::avutil.av_frame_unref(frame);
        decodingError(ist, AVERROR_INVALIDDATA);
        continue;
      }
    }
    AVRational tb = ist.Stream->time_base;
    int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                      ? ff::avutil.av_rescale_q(frame->best_effort_timestamp, tb, kMicroseconds)
                      : ist.NextPts;
    // A frame's time is the decoder's best estimate, else the expected time, else the stream's
    // current time.
    if (pts == AV_NOPTS_VALUE) pts = ist.Pts;
    ist.Pts = pts;
    int64_t duration = 0;
    if (frame->pkt_duration > 0) {
      duration = ff::avutil.av_rescale_q(frame->pkt_duration, tb, kMicroseconds);
    } else {
      AVRational rate = dec->framerate.num > 0 ? dec->framerate : ist.Stream->avg_frame_rate;
      if (rate.num <= 0 || rate.den <= 0) rate = ist.Stream->r_frame_rate;
      // Without a packet duration, one frame period is used, stretched by repeat_pict halves: at
      // 25 fps, 1e6 × 0.04 × 2 / 2 gives 40000 µs, and repeat_pict 1 gives 60000 µs.
      if (rate.num > 0 && rate.den > 0)
        duration = int64_t(AV_TIME_BASE * av_q2d(av_inv_q(rate)) * (2 + frame->repeat_pict) / 2);
    }
    ist.NextPts = pts + duration;
    ist.SawDecodedFrame = true;
    job_.Control.Gate.Pass(job_.Control.StopRequested);
    processDecodedPicture(ist, frame, pts);
    ff::avutil.av_frame_unref(frame);
  }
  // The deinterlacer's held pictures are drained only when the decoder is flushed.
  if (!pkt) drainDeinterlacer(ist, true);
}

void TTranscoder::decodeAudio(TInputStream& ist, AVPacket* pkt) {
  AVCodecContext* dec = ist.Decoder.get();
  int r = ff::avcodec.avcodec_send_packet(dec, pkt);
  if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
    decodingError(ist, r);
    return;
  }
  AVFrame* frame = decoded_.get();
  int frames = 0;
  for (;;) {
    r = ff::avcodec.avcodec_receive_frame(dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      decodingError(ist, r);
      break;
    }
    // On a packet's second frame, with verbosity on, the note is logged once for the stream; its
    // flag is found by its place in the input table.
    if (++frames == 2 && pkt && opt_.Verbose > 0) {
      for (size_t k = 0; k < ist_.size() && k < warnedMultipleFrames_.size(); ++k)
        if (ist_[k].get() == &ist && !warnedMultipleFrames_[k]) {
          warnedMultipleFrames_[k] = 1;
          log(llVerbose, format("Multiple frames in a packet from stream %d", ist.Index));
        }
    }
    // Frames without samples or without a sample rate are dropped.
    if (frame->sample_rate <= 0 || frame->nb_samples <= 0) {
      ff::avutil.av_frame_unref(frame);
      continue;
    }
    AVRational tb = ist.Stream->time_base;
    int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                      ? ff::avutil.av_rescale_q(frame->best_effort_timestamp, tb, kMicroseconds)
                      : ist.NextPts;
    if (pts == AV_NOPTS_VALUE) pts = ist.Pts;
    ist.Pts = pts;
    // 1152 samples at 48000 Hz advance the expected time by 24000 µs.
    ist.NextPts = pts + int64_t(frame->nb_samples) * AV_TIME_BASE / frame->sample_rate;
    job_.Control.Gate.Pass(job_.Control.StopRequested);
    applyVolume(frame);
    for (TOutputStream* ost : consumers(ist)) {
      if (ost->StreamCopy || !ost->Encoder || !inCurrentSegment(*ost)) continue;
      // Frames before the start time are not encoded.
      if (pts < opt_.StartTime) continue;
      audioOutput(*ost, ist, frame, pts);
    }
    ff::avutil.av_frame_unref(frame);
  }
}

// Subtitle decoders are not flushed: a null packet returns at once.
void TTranscoder::decodeSubtitle(TInputStream& ist, AVPacket* pkt) {
  if (!pkt || ist.SubtitleFailed) return;
  AVSubtitle sub{};
  int got = 0;
  int r = ff::avcodec.avcodec_decode_subtitle2(ist.Decoder.get(), &sub, &got, pkt);
  if (r < 0) {
    // Subtitles that cannot be decoded (damaged, or text in an unknown encoding) are left out,
    // said once per stream; the pictures and the sound go on.
    if (opt_.ExitOnError) decodingError(ist, r);
    if (!ist.SubtitleErrorSaid)
      log(llWarning, format("Subtitle stream #%d.%d cannot be decoded (%s): the output goes on "
                            "without what cannot be read",
                            ist.FileIndex, ist.Index, ff::errorText(r).c_str()));
    ist.SubtitleErrorSaid = true;
    return;
  }
  if (!got) return;
  // Frees the decoded subtitle on every return from here on.
  struct Free {
    AVSubtitle* s;
    ~Free() { ff::avcodec.avsubtitle_free(s); }
  } release{&sub};
  if (sub.pts != AV_NOPTS_VALUE) ist.Pts = sub.pts;
  for (TOutputStream* ost : consumers(ist)) {
    if (ost->StreamCopy || !ost->Encoder || !inCurrentSegment(*ost)) continue;
    if (ist.Pts < opt_.StartTime) continue;
    subtitleOutput(*ost, ist, &sub);
  }
  // Bitmap subtitles burned into a video stream.
  for (auto& o : ost_)
    if (o->Burner && o->BurnSource >= 0 && ist_[size_t(o->BurnSource)].get() == &ist)
      o->Burner->AddSubtitle(sub, sub.pts != AV_NOPTS_VALUE ? sub.pts : ist.Pts);
}

// The start time is removed and the display start, in milliseconds, is added to the time. With pts
// 10,000,000 µs, a display start of 500 ms and a start time of 2,000,000 µs, the time becomes
// 8,500,000 µs; a display end of 3500 ms becomes a duration of 3000 ms.
void TTranscoder::subtitleOutput(TOutputStream& ost, TInputStream& ist, AVSubtitle* sub) {
  if (sub->pts == AV_NOPTS_VALUE) {
    if (opt_.ExitOnError) fail("Subtitle packets must have a pts");
    log(llError, "Subtitle packets must have a pts");
    return;
  }
  AVCodecContext* enc = ost.Encoder.get();
  if (enc->codec_type != AVMEDIA_TYPE_SUBTITLE) fail("invalid codec_type");
  AVSubtitle s = *sub;
  s.pts = sub->pts - opt_.StartTime +
          ff::avutil.av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kMicroseconds);
  s.end_display_time = sub->end_display_time - sub->start_display_time;
  s.start_display_time = 0;
  // MP4 text samples cannot overlap: events shown at once become consecutive samples that
  // each carry every line shown in their span.
  if (enc->codec_id == AV_CODEC_ID_MOV_TEXT && s.num_rects == 1 && s.rects[0]->ass &&
      s.end_display_time > 0 && s.end_display_time != UINT32_MAX) {
    if (!ost.Timeline) ost.Timeline = std::make_unique<TSubtitleTimeline>();
    const int64_t end = s.pts + int64_t(s.end_display_time) * 1000;
    for (const TSubtitleTimeline::TSpan& span : ost.Timeline->Add(s.pts, end, s.rects[0]->ass))
      encodeSubtitleSpan(ost, span);
    return;
  }
  encodeSubtitle(ost, s);
}

// A one-event ASS subtitle built around the span's text, which must outlive the encode call. Its
// duration is kept below UINT32_MAX, the value subtitleOutput treats as no end.
void TTranscoder::encodeSubtitleSpan(TOutputStream& ost, const TSubtitleTimeline::TSpan& span) {
  AVSubtitleRect rect{};
  rect.type = SUBTITLE_ASS;
  rect.ass = const_cast<char*>(span.Ass.c_str());
  AVSubtitleRect* rects[] = {&rect};
  AVSubtitle s{};
  s.format = 1;
  s.num_rects = 1;
  s.rects = rects;
  s.pts = span.Start;
  s.end_display_time = uint32_t(std::min<int64_t>((span.End - span.Start) / 1000, UINT32_MAX - 1));
  encodeSubtitle(ost, s);
}

// Subtitles at or after the stream's end are dropped, and those crossing it are shortened: with
// the end at 60 s, one at 59.0 s lasting 3000 ms keeps 1000 ms.
void TTranscoder::encodeSubtitle(TOutputStream& ost, AVSubtitle& s) {
  AVCodecContext* enc = ost.Encoder.get();
  // Subtitles end with the picture and the sound (see TOutputStream::EndUs).
  if (s.pts >= ost.EndUs) return;
  if (ost.EndUs != INT64_MAX && s.pts + int64_t(s.end_display_time) * 1000 > ost.EndUs)
    s.end_display_time = uint32_t((ost.EndUs - s.pts) / 1000);
  // Each subtitle is encoded into a fresh 1 MiB buffer.
  std::vector<uint8_t> buf(1 << 20);
  int size = ff::avcodec.avcodec_encode_subtitle(enc, buf.data(), int(buf.size()), &s);
  if (size < 0) {
    // One subtitle the encoder cannot take (a picture for a text format, say) is left out; the
    // stream goes on with the others. Said once per stream.
    if (opt_.ExitOnError) fail("Subtitle encoding failed");
    if (!ost.SubtitleFailed)
      log(llWarning, format("Output stream #%d.%d: a subtitle could not be converted (%s) and is "
                            "left out",
                            ost.FileIndex, ost.Index, ff::errorText(size).c_str()));
    ost.SubtitleFailed = true;
    return;
  }
  // An encoded size of zero writes nothing.
  if (size == 0) return;
  PacketPtr p(ff::avcodec.av_packet_alloc());
  if (!p || ff::avcodec.av_new_packet(p.get(), size) < 0) fail("av_malloc failed");
  memcpy(p->data, buf.data(), size_t(size));
  AVRational tb = ost.Stream->time_base;
  p->pts = ff::avutil.av_rescale_q(s.pts, kMicroseconds, tb);
  p->dts = p->pts;
  // The duration is converted from milliseconds into the stream's time base; each subtitle packet
  // is a key packet.
  p->duration = ff::avutil.av_rescale_q(s.end_display_time, AVRational{1, 1000}, tb);
  p->flags |= AV_PKT_FLAG_KEY;
  ost.FrameNumber++;
  writePacket(ost, p.get());
}

// Every copying consumer of the current segment gets its own clone of the packet, with the start
// time removed from its times.
void TTranscoder::copyPacket(TInputStream& ist, AVPacket* pkt) {
  for (TOutputStream* o : consumers(ist)) {
    TOutputStream& ost = *o;
    if (!ost.StreamCopy || !inCurrentSegment(ost) || ost.Done) continue;
    // Packets before the start are cut only when a start was asked for: without one, packets
    // timed before zero (an audio encoder's priming) belong to the stream.
    if (opt_.StartTime > 0 && ist.Pts < opt_.StartTime) continue;
    // A copy that reaches the recording time is marked done, so chooseStream no longer picks it.
    if (opt_.RecordingTime != INT64_MAX && ist.Pts - opt_.StartTime >= opt_.RecordingTime) {
      ost.Done = true;
      continue;
    }
    // Subtitles end with the picture and the sound (see TOutputStream::EndUs).
    if (ost.EndUs != INT64_MAX && ist.Pts - opt_.StartTime >= ost.EndUs) continue;
    // Unless asked otherwise, a copy begins at its first key packet; the packets before it are
    // dropped.
    if (!ost.SeenKeyFrame && !(pkt->flags & AV_PKT_FLAG_KEY) && !opt_.CopyInitialNonKeyFrames)
      continue;
    ost.SeenKeyFrame = true;
    PacketPtr p(ff::avcodec.av_packet_clone(pkt));
    if (!p) fail("av_malloc failed");
    AVRational itb = ist.Stream->time_base;
    AVRational otb = ost.Stream->time_base;
    int64_t start = ff::avutil.av_rescale_q(opt_.StartTime, kMicroseconds, otb);
    p->pts = pkt->pts != AV_NOPTS_VALUE ? ff::avutil.av_rescale_q(pkt->pts, itb, otb) - start
                                        : AV_NOPTS_VALUE;
    // Without a decoding time, the stream's current time stands in for it.
    p->dts = (pkt->dts != AV_NOPTS_VALUE ? ff::avutil.av_rescale_q(pkt->dts, itb, otb)
                                         : ff::avutil.av_rescale_q(ist.Pts, kMicroseconds, otb)) -
             start;
    p->duration = ff::avutil.av_rescale_q(pkt->duration, itb, otb);
    // Packets reaching past the stream's end are shortened to it, never below zero.
    if (ost.EndUs != INT64_MAX && p->pts != AV_NOPTS_VALUE)
      p->duration = std::max<int64_t>(
          0, std::min(p->duration,
                      ff::avutil.av_rescale_q(ost.EndUs, kMicroseconds, otb) - p->pts));
    if (ost.Setup->Type == AVMEDIA_TYPE_VIDEO)
      videoBytes_ += p->size;
    else if (ost.Setup->Type == AVMEDIA_TYPE_AUDIO)
      audioBytes_ += p->size;
    ost.FrameNumber++;
    writePacket(ost, p.get());
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

void TTranscoder::writePacket(TOutputStream& ost, AVPacket* pkt) {
  if (ost.BitstreamFilters.empty()) {
    muxPacket(ost, pkt);
    return;
  }
  // Run the chain: each filter may turn one packet into none or several.
  std::vector<PacketPtr> current;
  // The caller's packet is moved into the chain and left empty.
  current.emplace_back(ff::avcodec.av_packet_alloc());
  ff::avcodec.av_packet_move_ref(current.back().get(), pkt);
  for (AVBSFContext* b : ost.BitstreamFilters) {
    std::vector<PacketPtr> next;
    for (PacketPtr& in : current) {
      int r = ff::avcodec.av_bsf_send_packet(b, in.get());
      // Every packet the filter returns is taken until it asks for more or ends. Any other result
      // is reported, and the chain goes on with what came out.
      while (r >= 0) {
        PacketPtr out(ff::avcodec.av_packet_alloc());
        r = ff::avcodec.av_bsf_receive_packet(b, out.get());
        if (r >= 0) next.push_back(std::move(out));
      }
      if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        std::string text =
            format("%s failed for stream %d, codec %s", b->filter->name, ost.Stream->index,
                   codecName(ost.Encoder.get(), ost.Stream->codecpar));
        if (opt_.ExitOnError) fail(text);
        log(llError, text);
      }
    }
    current = std::move(next);
  }
  for (PacketPtr& p : current) muxPacket(ost, p.get());
}

void TTranscoder::muxPacket(TOutputStream& ost, AVPacket* pkt) {
  AVFormatContext* oc = outputs_[ost.FileIndex].ctx();
  pkt->stream_index = ost.Stream->index;
  if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
  // A later segment of a joined output starts behind everything the earlier one wrote (an
  // encoder's delayed packets may reach past the segment's own end).
  if (ost.FileIndex > 0 && !ost.SegmentShiftKnown && pkt->dts != AV_NOPTS_VALUE) {
    ost.SegmentShiftKnown = true;
    if (ost.EndDts != AV_NOPTS_VALUE && pkt->dts < ost.EndDts)
      ost.SegmentShift = ost.EndDts - pkt->dts;
  }
  if (ost.SegmentShift) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += ost.SegmentShift;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += ost.SegmentShift;
  }
  // Muxers refuse decoding times that go back; a damaged source can produce them.
  if (pkt->dts != AV_NOPTS_VALUE && ost.LastDts != AV_NOPTS_VALUE) {
    // Strict formats need each decoding time to be greater than the last one; formats that allow
    // it accept an equal one.
    bool nonStrict = oc->oformat->flags & AVFMT_TS_NONSTRICT;
    int64_t least = nonStrict ? ost.LastDts : ost.LastDts + 1;
    if (pkt->dts < least) {
      if (opt_.Verbose > 0)
        log(llWarning, format("Output stream #%d.%d: decoding time %" PRId64
                              " is not after %" PRId64 ", written as %" PRId64,
                              ost.FileIndex, ost.Index, pkt->dts, ost.LastDts, least));
      // The presentation time is raised too, so it is never earlier than the decoding time.
      if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < least) pkt->pts = least;
      pkt->dts = least;
    }
  }
  if (pkt->dts != AV_NOPTS_VALUE) {
    ost.LastDts = pkt->dts;
    // EndDts is the furthest decoding time plus duration written so far, which switchSegment
    // carries into the next segment.
    ost.EndDts = std::max(ost.EndDts == AV_NOPTS_VALUE ? INT64_MIN : ost.EndDts,
                          pkt->dts + std::max<int64_t>(pkt->duration, 0));
  }
  int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (ts != AV_NOPTS_VALUE) {
    // LastTime is in seconds and never goes back; outputTime uses it for copied streams.
    double end = double(ts + std::max<int64_t>(pkt->duration, 0)) * av_q2d(ost.Stream->time_base);
    if (end > ost.LastTime) ost.LastTime = end;
  }
  int r = ff::avformat.av_interleaved_write_frame(oc, pkt);
  if (r < 0) fail(format("av_interleaved_write_frame(): %s", ff::errorText(r).c_str()));
  // The context's packet count is what DiscardUnwrittenOutputs and checkMediaWritten look at.
  outputs_[ost.FileIndex].Out->MediaPackets++;
}

void TTranscoder::receivePackets(TOutputStream& ost) {
  AVCodecContext* enc = ost.Encoder.get();
  AVPacket* pkt = encodedPacket_.get();
  bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  for (;;) {
    int r = ff::avcodec.avcodec_receive_packet(enc, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) fail(video ? "Video encoding failed" : "Audio encoding failed");
    if (video) {
      size_t sideSize = 0;
      const uint8_t* stats =
          ff::avcodec.av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sideSize);
      bool withError = false;  // this packet carries the encoder's squared errors
      // The side data holds a 32-bit little-endian quality in bytes 0–3, the picture type in byte
      // 4 and the error count in byte 5, then 8-byte errors from byte 8. At most four errors are
      // read, each only when the data reaches that far.
      if (stats && sideSize >= 6) {
        ost.LastQuality = int(uint32_t(stats[0]) | uint32_t(stats[1]) << 8 |
                              uint32_t(stats[2]) << 16 | uint32_t(stats[3]) << 24);
        ost.LastPictType = stats[4];
        int errors = stats[5];
        for (int i = 0; i < errors && i < 4 && sideSize >= size_t(8 + 8 * (i + 1)); ++i) {
          uint64_t e = 0;
          for (int b = 0; b < 8; ++b) e |= uint64_t(stats[8 + 8 * i + b]) << (8 * b);
          ost.FrameError[i] = e;
          ost.TotalError[i] += e;
          ost.HasError = true;
          withError = true;
        }
      }
      ost.LastPacketSize = pkt->size;
      videoBytes_ += pkt->size;
      // The encoder's first-pass statistics go to the pass log after each packet.
      if (ost.PassLog && enc->stats_out) fputs(enc->stats_out, ost.PassLog.get());
      if (pkt->size > 0) {
        ost.CodedFrames++;
        if (!opt_.VStatsFileName.empty()) writeVideoStats(ost, pkt->size, withError);
      }
    } else {
      // "aframes" counts the frames of the output: what the encoder still returns after the last
      // one (its delayed packets) is left out.
      if (ost.CodedFrames >= opt_.MaxFrames[1]) {
        ff::avcodec.av_packet_unref(pkt);
        continue;
      }
      ost.CodedFrames++;
      audioBytes_ += pkt->size;
      // The encoder's priming samples come first, so its packets start before zero by its
      // start-up delay. Containers that carry that (an edit list, or times that may start
      // anywhere) get it as it is and play the sound on time. Frame-counting containers would
      // move every other stream later instead: there the packets start at zero and the priming
      // plays as sound, less than one audio frame late.
      if (ost.PrimingAsSound && enc->initial_padding > 0 && enc->sample_rate > 0) {
        int64_t delay = ff::avutil.av_rescale_q(enc->initial_padding,
                                                AVRational{1, enc->sample_rate}, enc->time_base);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += delay;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += delay;
      }
    }
    // Encoder times become stream times only after the counters and the priming shift are applied.
    ff::avcodec.av_packet_rescale_ts(pkt, enc->time_base, ost.Stream->time_base);
    writePacket(ost, pkt);
    ff::avcodec.av_packet_unref(pkt);
  }
}

// ---------------------------------------------------------------------------------------------
// Flushing and joined segments

void TTranscoder::flushInputs(int onlyFile) {
  // A value of -1 flushes every file's decoders. Each decoder is flushed once: DecoderFlushed
  // keeps a later call from sending a second null packet.
  for (auto& i : ist_) {
    TInputStream& ist = *i;
    if (onlyFile >= 0 && ist.FileIndex != onlyFile) continue;
    if (!ist.Decoder || ist.Discard || ist.DecoderFlushed) continue;
    ist.DecoderFlushed = true;
    handlePacket(ist, nullptr);
  }
}

// Video first drains its filter graph and audio empties its FIFO; subtitle streams only send out
// what their timeline still holds. Encoders marked flushed, such as the audio ones switchSegment
// carries over, are skipped.
void TTranscoder::flushOutputs(int onlySlot) {
  for (auto& o : ost_) {
    TOutputStream& ost = *o;
    if (onlySlot >= 0 && ost.FileIndex != onlySlot) continue;
    if (ost.StreamCopy || !ost.Encoder || ost.EncoderFlushed) continue;
    AVCodecContext* enc = ost.Encoder.get();
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (ost.Filters.Graph) drainFilterGraph(ost, *ist_[ost.SourceIndex], true);
    } else if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
      encodeAudioFromFifo(ost, true);
    } else {
      ost.EncoderFlushed = true;
      if (ost.Timeline)
        for (const TSubtitleTimeline::TSpan& span : ost.Timeline->Finish())
          encodeSubtitleSpan(ost, span);
      continue;
    }
    ost.EncoderFlushed = true;
    int r = ff::avcodec.avcodec_send_frame(enc, nullptr);
    if (r < 0 && r != AVERROR_EOF)
      fail(enc->codec_type == AVMEDIA_TYPE_VIDEO ? "Video encoding failed"
                                                 : "Audio encoding failed");
    receivePackets(ost);
  }
}

// The encoder is a fresh clone of the stream's set-up context, opened under the codec lock. Its
// number is its place in the output table, and its options are copied so the set-up keeps its own.
// Options the encoder does not take are freed afterwards.
void TTranscoder::openSegmentEncoder(TOutputStream& ost) {
  TInputStream& ist = *ist_[ost.SourceIndex];
  const AVCodec* codec = ost.Setup->Codec;
  const char* name =
      codec ? codec->name : ff::avcodec.avcodec_get_name(ost.Stream->codecpar->codec_id);
  if (!codec || !ost.Setup->Encoder)
    fail(format("Unsupported codec for output stream #%d.%d (%s)", 0, ost.Index, name));
  ost.Encoder = CloneEncoderContext(ost.Setup->Encoder.get(), codec);
  if (!ost.Encoder) fail("Could not alloc stream");
  int number = 0;
  for (size_t k = 0; k < ost_.size(); ++k)
    if (ost_[k].get() == &ost) number = int(k);
  job_.setupEncoding(ost, ist, number);
  AVDictionary* opts = nullptr;
  if (ost.Setup->EncoderOptions) ff::avutil.av_dict_copy(&opts, ost.Setup->EncoderOptions.get(), 0);
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(ost.Encoder.get(), codec, &opts);
  }
  DictionaryPtr left(opts);
  if (r < 0)
    fail(
        format("Error while opening codec for output stream #%d.%d (%s) - maybe incorrect "
               "parameters such as bit_rate, rate, width or height",
               0, ost.Index, name));
  ost.Codec = codec;
}

void TTranscoder::switchSegment() {
  int k = segment_;
  bool more = k + 1 < int(inputs_.size());
  flushInputs(k);
  // Audio encoders go on into the next segment: a fresh one would put its start-up delay into
  // the middle of the stream at every join and make the audio longer than the sum of the
  // inputs. Video encoders start afresh with each segment.
  if (more)
    for (auto& o : ost_)
      if (o->FileIndex == k && o->Encoder && o->Encoder->codec_type == AVMEDIA_TYPE_AUDIO)
        o->EncoderFlushed = true;
  flushOutputs(k);
  if (!more) return;
  // The finished segment's furthest output time, in seconds, becomes the offset added to the next
  // input's timestamps.
  double end = 0;
  for (auto& o : ost_)
    if (o->FileIndex == k) end = std::max(end, outputTime(*o));
  segment_ = k + 1;
  for (auto& o : ost_) {
    TOutputStream& ost = *o;
    if (ost.FileIndex != segment_) continue;
    TOutputStream* prev = nullptr;
    for (auto& p : ost_)
      if (p->FileIndex == k && p->Index == ost.Index) prev = p.get();
    // The next segment's stream of the same index continues the counters, times and error totals
    // of the one before.
    if (prev) {
      ost.FrameNumber = prev->FrameNumber;
      ost.SyncOpts = prev->SyncOpts;
      ost.LastTime = prev->LastTime;
      ost.LastDts = prev->LastDts;
      ost.EndDts = prev->EndDts;
      ost.LastQuality = prev->LastQuality;
      for (int e = 0; e < 4; ++e) ost.TotalError[e] = prev->TotalError[e];
    }
    if (ost.StreamCopy) continue;
    if (prev && prev->Encoder && prev->Encoder->codec_type == AVMEDIA_TYPE_AUDIO) {
      ost.Encoder = std::move(prev->Encoder);
      ost.Codec = prev->Codec;
      ost.Fifo = std::move(prev->Fifo);
      ost.Resampler = std::move(prev->Resampler);
      ost.ResamplerInRate = prev->ResamplerInRate;
      ost.ResamplerInChannels = prev->ResamplerInChannels;
      ost.ResamplerInFormat = prev->ResamplerInFormat;
      continue;
    }
    openSegmentEncoder(ost);
    // The frame count is moved into the new encoder's time base: 250 frames in 1/25 become 300000
    // in 1/30000.
    if (prev && prev->Encoder)
      ost.SyncOpts =
          ff::avutil.av_rescale_q(prev->SyncOpts, prev->Encoder->time_base, ost.Encoder->time_base);
  }
  // 10.5 s becomes an offset of 10,500,000 µs.
  inputs_[segment_].TsOffset += int64_t(llround(end * AV_TIME_BASE));
  // The finished segment's coders are no longer needed.
  {
    CodecLockGuard lock;
    // The finished segment's decoders are released under the codec lock, as they were opened.
    for (auto& i : ist_)
      if (i->FileIndex == k) i->Decoder.reset();
  }
}

}  // namespace qv
