// The video half of the transcoding loop: deinterlacing, the hook decision, the custom hook and
// frame hook modules, the "vfilters" graph, the frame-count decision of the sync methods,
// cropping, scaling and padding, encoding, the preview step and the video statistics file.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "media/burnin.h"
#include "engine/transcoder.h"
#include "media/previewer.h"
#include "media/util.h"

namespace qv {

namespace {
// Pictures move between these functions with times in AV_TIME_BASE units, and every graph source
// here uses this time base.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// The planes of a picture moved by top rows and left columns. False for formats whose pixels
// cannot be addressed that way.
bool offsetPlanes(uint8_t* const data[4], const int linesize[4], AVPixelFormat fmt, int top,
                  int left, uint8_t* out[4]) {
  const AVPixFmtDescriptor* desc = ff::avutil.av_pix_fmt_desc_get(fmt);
  if (!desc) return false;
  // Zero offsets need no knowledge of the pixel layout, so any described format passes.
  if (!top && !left) {
    for (int p = 0; p < 4; ++p) out[p] = data[p];
    return true;
  }
  // Bitstream, palette and hardware formats cannot be offset with per-pixel byte arithmetic. Only
  // unmoved pictures of those formats succeed.
  if (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))
    return false;
  for (int p = 0; p < 4; ++p) {
    out[p] = data[p];
    if (!data[p]) continue;
    int step = 0;
    // step is the byte distance between neighbouring pixels in this plane, taken from a component
    // stored there. A plane holding no component keeps its pointer.
    for (int c = 0; c < desc->nb_components; ++c)
      if (desc->comp[c].plane == p) step = desc->comp[c].step;
    if (!step) continue;
    // Planes 1 and 2 are the subsampled chroma planes. In yuv420p, top 10 and left 20 move plane 0
    // by 10 rows and 20 bytes, and planes 1 and 2 by 5 rows and 10 bytes.
    int sw = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
    int sh = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
    out[p] = data[p] + ptrdiff_t(top >> sh) * linesize[p] + ptrdiff_t(left >> sw) * step;
  }
  return true;
}

// Fills the whole picture with the pad colour (Y, U, V) in planar 8-bit YUV formats, with black
// in any other.
void fillPadColour(AVFrame* f, const int colour[3]) {
  AVPixelFormat fmt = AVPixelFormat(f->format);
  const AVPixFmtDescriptor* desc = ff::avutil.av_pix_fmt_desc_get(fmt);
  // The colour is written byte by byte. It is used only where the first three planes each hold one
  // 8-bit component (Y, U, V); other formats get av_image_fill_black.
  bool planarYuv8 = desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
                    (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && desc->nb_components >= 3 &&
                    desc->comp[0].depth == 8 && desc->comp[1].plane == 1 &&
                    desc->comp[2].plane == 2;
  if (!planarYuv8) {
    ptrdiff_t ls[4];
    for (int p = 0; p < 4; ++p) ls[p] = f->linesize[p];
    ff::avutil.av_image_fill_black(f->data, ls, fmt, f->color_range, f->width, f->height);
    return;
  }
  for (int p = 0; p < 4 && f->data[p]; ++p) {
    int sw = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
    int sh = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
    // Subsampled sizes round up. A width of 101 with a chroma shift of 1 gives 51 bytes, because
    // shifting the negated value rounds toward minus infinity.
    int w = -((-f->width) >> sw), h = -((-f->height) >> sh);
    // A fourth plane, alpha, is filled opaque.
    int value = p < 3 ? colour[p] : 255;
    for (int y = 0; y < h; ++y)
      memset(f->data[p] + ptrdiff_t(y) * f->linesize[p], value, size_t(w));
  }
}

// Flags come from the job's "sws_flags" option when a scaler options context exists; bicubic is
// the default.
int scalerFlags(TCustomFFmpeg& job) {
  int64_t flags = SWS_BICUBIC;
  SwsContext* s = job.OptionContexts().Scaler.get();
  if (s) ff::avutil.av_opt_get_int(s, "sws_flags", 0, &flags);
  return int(flags);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter graphs

namespace {
// A graph from a buffer source named "src" through the chain text to a sink named "out" that
// accepts only sinkFormat (any format when NONE).
bool buildGraph(TVideoGraph& g, const AVFrame* frame, const std::string& chain,
                AVPixelFormat sinkFormat, const std::string& swsOptions, std::string& error) {
  // The graph is replaced whole. On any failure below, g keeps the partly built state, and callers
  // either reset it or fail.
  g = TVideoGraph{};
  g.Graph.reset(ff::avfilter.avfilter_graph_alloc());
  if (!g.Graph) {
    error = "avfilter_graph_alloc failed";
    return false;
  }
  AVFilterGraph* graph = g.Graph.get();
  // scale_sws_opts gives scalers the graph inserts on its own the same flags as explicit ones.
  if (!swsOptions.empty()) graph->scale_sws_opts = ff::avutil.av_strdup(swsOptions.c_str());
  AVRational sar = frame->sample_aspect_ratio;
  // An invalid aspect ratio is passed as 0/1, FFmpeg's value for an unknown ratio.
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{0, 1};
  // The source's time base is 1/AV_TIME_BASE, so callers set frame->pts to microseconds before
  // adding a picture.
  std::string args =
      format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", frame->width,
             frame->height, frame->format, AV_TIME_BASE, sar.num, sar.den);
  int r = ff::avfilter.avfilter_graph_create_filter(
      &g.Source, ff::avfilter.avfilter_get_by_name("buffer"), "src", args.c_str(), nullptr, graph);
  if (r < 0) {
    error = format("buffer source: %s", ff::errorText(r).c_str());
    return false;
  }
  // The sink is allocated and initialised in two steps because its pixel format list must be set
  // before initialisation.
  g.Sink = ff::avfilter.avfilter_graph_alloc_filter(
      graph, ff::avfilter.avfilter_get_by_name("buffersink"), "out");
  if (!g.Sink) {
    error = "buffer sink: cannot allocate";
    return false;
  }
  if (sinkFormat != AV_PIX_FMT_NONE) {
    AVPixelFormat list[1] = {sinkFormat};
    ff::avutil.av_opt_set_bin(g.Sink, "pix_fmts", reinterpret_cast<const uint8_t*>(list),
                              int(sizeof list), AV_OPT_SEARCH_CHILDREN);
  }
  r = ff::avfilter.avfilter_init_str(g.Sink, nullptr);
  if (r < 0) {
    error = format("buffer sink: %s", ff::errorText(r).c_str());
    return false;
  }
  AVFilterInOut* outputs = ff::avfilter.avfilter_inout_alloc();
  AVFilterInOut* inputs = ff::avfilter.avfilter_inout_alloc();
  if (!outputs || !inputs) {
    ff::avfilter.avfilter_inout_free(&outputs);
    ff::avfilter.avfilter_inout_free(&inputs);
    error = "avfilter_inout_alloc failed";
    return false;
  }
  // These descriptors join the chain's open ends to the graph: outputs offers the source's output
  // as "in", and inputs offers the sink's input as "out".
  outputs->name = ff::avutil.av_strdup("in");
  outputs->filter_ctx = g.Source;
  outputs->pad_idx = 0;
  inputs->name = ff::avutil.av_strdup("out");
  inputs->filter_ctx = g.Sink;
  inputs->pad_idx = 0;
  // An empty chain becomes the null filter, which passes pictures through unchanged.
  r = ff::avfilter.avfilter_graph_parse_ptr(graph, chain.empty() ? "null" : chain.c_str(), &inputs,
                                            &outputs, nullptr);
  ff::avfilter.avfilter_inout_free(&outputs);
  ff::avfilter.avfilter_inout_free(&inputs);
  if (r < 0) {
    error = format("%s: %s", chain.c_str(), ff::errorText(r).c_str());
    return false;
  }
  // Configuration negotiates formats. With a sink format set, a conversion to it is inserted where
  // needed.
  r = ff::avfilter.avfilter_graph_config(graph, nullptr);
  if (r < 0) {
    error = format("%s: %s", chain.c_str(), ff::errorText(r).c_str());
    return false;
  }
  // The input geometry is kept so that geometryChanged can tell when the graph no longer fits.
  g.Width = frame->width;
  g.Height = frame->height;
  g.PixFmt = AVPixelFormat(frame->format);
  return true;
}

bool geometryChanged(const TVideoGraph& g, const AVFrame* f) {
  return g.Width != f->width || g.Height != f->height || g.PixFmt != f->format;
}
}  // namespace

// Builds an input-side graph that deinterlaces, turns the picture upright, or both; its sink
// accepts any format. On failure the graph is left empty, and processDecodedPicture then passes
// pictures on unchanged.
void TTranscoder::buildDeinterlacer(TInputStream& ist, const AVFrame* frame) {
  // yadif with send_frame gives one picture per input picture, and deint=all treats every picture
  // as interlaced.
  std::string chain = opt_.Deinterlace ? "yadif=mode=send_frame:parity=auto:deint=all" : "";
  // Pictures stored turned are set upright here, before hooks, filters and scaling see them.
  const char* turn = ist.Rotation == 90    ? "transpose=clock"
                     : ist.Rotation == 180 ? "hflip,vflip"
                     : ist.Rotation == 270 ? "transpose=cclock"
                                           : "";
  // With both steps, deinterlacing comes first, e.g. "yadif=...,transpose=clock" for 90 degrees.
  // Rotations other than 90, 180 and 270 add nothing.
  if (*turn) chain += (chain.empty() ? "" : ",") + std::string(turn);
  std::string error;
  if (!buildGraph(ist.Deinterlacer, frame, chain, AV_PIX_FMT_NONE, "", error)) {
    ist.Deinterlacer = TVideoGraph{};
    log(llError, opt_.Deinterlace ? "Deinterlacing failed." : "Turning the picture failed.");
  }
}

// Builds the "vfilters" graph behind any crop and a scale to the area inside the pads. Padding
// itself is done later in convertPicture, so the graph must end at exactly that inner size.
void TTranscoder::buildFilterGraph(TOutputStream& ost, const AVFrame* frame) {
  AVCodecContext* enc = ost.Encoder.get();
  const TOutputStreamSetup& s = *ost.Setup;
  int flags = scalerFlags(job_);
  std::string chain;
  int w = frame->width, h = frame->height;
  if (s.CropTop || s.CropBottom || s.CropLeft || s.CropRight) {
    w -= s.CropLeft + s.CropRight;
    h -= s.CropTop + s.CropBottom;
    chain += format("crop=%d:%d:%d:%d,", w, h, s.CropLeft, s.CropTop);
  }
  int innerW = enc->width - s.PadLeft - s.PadRight;
  int innerH = enc->height - s.PadTop - s.PadBottom;
  // A 1920×1080 input for a 1280×720 encoder with 40 rows of pad above and below gives
  // "scale=1280:640:flags=N,". The user's chain always follows, so the trailing comma joins onto
  // it.
  if (w != innerW || h != innerH) chain += format("scale=%d:%d:flags=%d,", innerW, innerH, flags);
  chain += opt_.VideoFilters;
  std::string error;
  if (!buildGraph(ost.Filters, frame, chain, enc->pix_fmt, format("flags=%d", flags), error))
    fail(format("Error configuring the video filters %s", error.c_str()));
  // The sink's size is known only after configuration, so the pad check comes last.
  int outW = ff::avfilter.av_buffersink_get_w(ost.Filters.Sink);
  int outH = ff::avfilter.av_buffersink_get_h(ost.Filters.Sink);
  bool pad = s.PadTop || s.PadBottom || s.PadLeft || s.PadRight;
  if (pad &&
      (outW + s.PadLeft + s.PadRight != enc->width || outH + s.PadTop + s.PadBottom != enc->height))
    fail(
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
        "rotate, scale, transpose, etc.)");
}

// Pulls every picture the graph has ready (all of them, after its end when end is set) and hands
// each with its time in microseconds to take; a picture without time gets the input's clock.
template <class Take>
void TTranscoder::drainGraph(TVideoGraph& g, TInputStream& ist, bool end, Take take) {
  // A stream that never built its graph has nothing to drain.
  if (!g.Graph) return;
  // The end marker is sent once per graph. Later calls with end set only collect what remains.
  if (end && !g.Ended) {
    g.Ended = true;
    if (ff::avfilter.av_buffersrc_add_frame_flags(g.Source, nullptr, 0) < 0) return;
  }
  // One frame is reused for every picture. It is unreferenced after take so the next read starts
  // empty.
  FramePtr f(ff::avutil.av_frame_alloc());
  if (!f) fail("av_malloc failed");
  AVRational tb = ff::avfilter.av_buffersink_get_time_base(g.Sink);
  // The loop stops when the sink has nothing ready, or at its end of stream.
  while (ff::avfilter.av_buffersink_get_frame(g.Sink, f.get()) >= 0) {
    int64_t pts =
        f->pts != AV_NOPTS_VALUE ? ff::avutil.av_rescale_q(f->pts, tb, kMicroseconds) : ist.Pts;
    take(f.get(), pts);
    ff::avutil.av_frame_unref(f.get());
  }
}

void TTranscoder::drainDeinterlacer(TInputStream& ist, bool end) {
  drainGraph(ist.Deinterlacer, ist, end,
             [&](AVFrame* f, int64_t pts) { hookPicture(ist, f, pts); });
}

void TTranscoder::drainFilterGraph(TOutputStream& ost, TInputStream& ist, bool end) {
  drainGraph(ost.Filters, ist, end,
             [&](AVFrame* f, int64_t pts) { videoOutput(ost, ist, f, pts); });
}

// ---------------------------------------------------------------------------------------------
// Frame processing

void TTranscoder::processDecodedPicture(TInputStream& ist, AVFrame* frame, int64_t pts) {
  // Without deinterlacing or rotation no graph is needed.
  if (!opt_.Deinterlace && !ist.Rotation) {
    hookPicture(ist, frame, pts);
    return;
  }
  // A changed size or format flushes the old graph first, so pictures it still holds come out
  // before it is rebuilt.
  if (ist.Deinterlacer.Graph && geometryChanged(ist.Deinterlacer, frame)) {
    drainDeinterlacer(ist, true);
    ist.Deinterlacer = TVideoGraph{};
  }
  if (!ist.Deinterlacer.Graph) buildDeinterlacer(ist, frame);
  if (!ist.Deinterlacer.Graph) {
    hookPicture(ist, frame, pts);
    return;
  }
  // The graph's source expects microsecond times.
  frame->pts = pts;
  // KEEP_REF leaves the caller's frame intact, since the caller still owns it.
  int r = ff::avfilter.av_buffersrc_add_frame_flags(ist.Deinterlacer.Source, frame,
                                                    AV_BUFFERSRC_FLAG_KEEP_REF);
  // A picture the graph refuses is passed on as it is rather than lost.
  if (r < 0) {
    log(llError, "Deinterlacing failed.");
    hookPicture(ist, frame, pts);
    return;
  }
  drainDeinterlacer(ist, false);
}

// Decides whether frame hooks run on this picture, runs the custom hook or the frame hooks on it,
// and passes it on in every case. A custom hook that is on takes precedence and ignores the range
// decision.
void TTranscoder::hookPicture(TInputStream& ist, AVFrame* frame, int64_t pts) {
  TJobControl& c = job_.Control;
  // The counter advances for every picture, hooked or not, and is given to the custom hook and the
  // preview.
  c.HookFrameCounter++;
  THookAction action = haContinue;
  if (!customHookOn_ && frameHooksOn_) {
    // The before-hook callback chooses the action. A throw stops frame hooks for the rest of the
    // job.
    if (c.BeforeHook) {
      try {
        c.BeforeHook->DispatchBeforeHook(job_, pts, action);
      } catch (const std::exception& e) {
        log(llError, std::string("Error occurs OnBeforeHook: ") + e.what());
        action = haStop;
      } catch (...) {
        log(llError, "Error occurs OnBeforeHook: unknown exception");
        action = haStop;
      }
      if (action == haStop) frameHooksOn_ = false;
    } else if (!c.HookRanges.empty()) {
      action = haIgnore;
      // The search starts at the range last matched, so ranges before it are not tested again.
      for (size_t i = c.CurrentRange; i < c.HookRanges.size(); ++i)
        if (c.HookRanges[i].first <= pts && pts <= c.HookRanges[i].second) {
          c.CurrentRange = i;
          action = haContinue;
          break;
        }
      if (pts > c.HookRanges.back().second) {
        action = haStop;
        frameHooksOn_ = false;
      }
    }
    c.HookAction = action;
  }

  bool hooking = customHookOn_ || (frameHooksOn_ && action == haContinue);
  // Hooks change pixels in place, so a shared buffer is copied first. If that fails, this picture
  // goes unhooked.
  if (hooking && ff::avutil.av_frame_make_writable(frame) < 0) {
    log(llError, "hook buf malloc error.");
    hooking = false;
  }
  if (hooking && customHookOn_) {
    // A failed conversion to the bitmap turns off both kinds of hook for the rest of the job.
    if (!bitmapConverter_.ToBitmap(frame, hookBitmap_)) {
      log(llError, kToRGBErrorText);
      customHookOn_ = false;
      frameHooksOn_ = false;
    } else {
      // The hook's bitmap is written back unless the hook clears update or throws. A throw skips
      // the write-back but leaves hooking on.
      bool update = true, stop = false;
      try {
        c.CustomHook->DispatchCustomHook(job_, hookBitmap_, c.HookFrameCounter, pts, update, stop);
      } catch (const std::exception& e) {
        log(llError, std::string("Error occurs OnCustomHook: ") + e.what());
        update = false;
      } catch (...) {
        log(llError, "Error occurs OnCustomHook: unknown exception");
        update = false;
      }
      // A failed write-back stops hooking just as a stop request from the hook does.
      if (update && !bitmapConverter_.FromBitmap(hookBitmap_, frame)) {
        log(llError, kFromRGBErrorText);
        stop = true;
      }
      if (stop) {
        customHookOn_ = false;
        frameHooksOn_ = false;
      }
    }
  } else if (hooking) {
    ProcessFrameHooks(job_.frameHooks_, frame, pts);
  }
  filterAndOutput(ist, frame, pts);
}

// Hands the picture to every output stream fed by ist that encodes video in the current segment,
// either directly or through that stream's filter graph.
void TTranscoder::filterAndOutput(TInputStream& ist, AVFrame* frame, int64_t pts) {
  for (TOutputStream* o : consumers(ist)) {
    TOutputStream& ost = *o;
    if (ost.StreamCopy || !ost.Encoder || !inCurrentSegment(ost)) continue;
    if (ost.Encoder->codec_type != AVMEDIA_TYPE_VIDEO) fail("invalid codec_type");
    // Pictures before the start time are not encoded.
    if (pts < opt_.StartTime) continue;
    if (opt_.VideoFilters.empty()) {
      videoOutput(ost, ist, frame, pts);
      continue;
    }
    if (ost.Filters.Graph && geometryChanged(ost.Filters, frame)) {
      // The graph was configured for the old picture; pictures already in it leave it first.
      logSizeChange(ist, frame);
      drainFilterGraph(ost, ist, true);
      ost.Filters = TVideoGraph{};
    }
    if (!ost.Filters.Graph) buildFilterGraph(ost, frame);
    // The frame is shared by all outputs and belongs to the caller, so its pts is changed only for
    // the hand-over and restored after it.
    int64_t saved = frame->pts;
    frame->pts = pts;
    int r = ff::avfilter.av_buffersrc_add_frame_flags(ost.Filters.Source, frame,
                                                      AV_BUFFERSRC_FLAG_KEEP_REF);
    frame->pts = saved;
    if (r < 0) fail(format("Error while feeding the video filters: %s", ff::errorText(r).c_str()));
    drainFilterGraph(ost, ist, false);
  }
}

// ---------------------------------------------------------------------------------------------
// Video output step

void TTranscoder::logSizeChange(const TInputStream& ist, const AVFrame* frame) {
  const char* name = ff::avutil.av_get_pix_fmt_name(AVPixelFormat(frame->format));
  log(llQuiet, format("Input Stream #%d.%d frame size changed to %dx%d, %s", ist.FileIndex,
                      ist.Index, frame->width, frame->height, name ? name : "none"));
}

// Decides how many times this picture is encoded (0 drops it, more than 1 repeats it) and limits
// that by the frame and time limits. It then converts the picture and encodes the copies.
// ost.SyncOpts is the encoder-time-base index of the next output frame.
void TTranscoder::videoOutput(TOutputStream& ost, TInputStream& ist, AVFrame* frame, int64_t pts) {
  AVCodecContext* enc = ost.Encoder.get();
  double t = double(pts - opt_.StartTime) / AV_TIME_BASE;
  double tb = av_q2d(enc->time_base);
  int method = opt_.VideoSyncMethod;
  const AVOutputFormat* ofmt = outputs_[ost.FileIndex].ctx()->oformat;
  bool variableRate = ofmt && (ofmt->flags & AVFMT_VARIABLE_FPS);
  int64_t count = 1;
  // A positive method always syncs. A negative one syncs only when the time base is longer than a
  // millisecond. Method 0 and fine time bases pass times through.
  if (method > 0 || (method != 0 && tb > 0.001)) {
    // With a 1/25 time base, t 2.0 and SyncOpts 48, delta is 50 − 48 = 2, so the picture is
    // encoded twice to fill the gap. A delta below −1.1 drops it.
    double delta = t / tb - double(ost.SyncOpts);
    if (delta < -1.1) {
      count = 0;
    } else if (method == 2 || (method == -1 && variableRate)) {
      if (delta <= -0.6)
        count = 0;
      else if (delta > 0.6)
        ost.SyncOpts = llround(t / tb);
    } else if (delta > 1.1) {
      count = llround(delta);
    }
  } else {
    // Timestamps pass through; a picture that is not later than the last one cannot be encoded.
    int64_t clock = llround(t / tb);
    if (clock < ost.SyncOpts)
      count = 0;
    else
      ost.SyncOpts = clock;
  }
  if (count == 0) {
    dropFrames_++;
    if (opt_.Verbose > 2) log(llVerbose, "*** drop!");
    return;
  }
  // One picture fills a gap of at most the jump bound; beyond it the output's clock moves on
  // (a stream whose times really jumped days ahead must not write millions of copies).
  int64_t most = std::max<int64_t>(1, llround(jumpBound() / tb));
  if (count > most) {
    // The warning is given once per stream.
    if (!ost.GapNotFilledSaid)
      log(llWarning, format("Output stream #%d.%d: a gap of %.3f s in the input is longer than "
                            "one picture may fill; the output's time moves on past it",
                            ost.FileIndex, ost.Index, double(count) * tb));
    ost.GapNotFilledSaid = true;
    // With count 1000 and a bound of 250, the clock skips 750 frames and 250 copies are encoded.
    ost.SyncOpts += count - most;
    count = most;
  }
  if (count > 1) {
    dupFrames_ += int(count - 1);
    if (opt_.Verbose > 2) log(llVerbose, format("*** %d dup!", int(count - 1)));
  }
  // MaxFrames[0] caps the video frames written to this stream.
  int64_t left = int64_t(opt_.MaxFrames[0]) - ost.FrameNumber;
  if (count > left) count = left;
  if (opt_.RecordingTime != INT64_MAX) {
    // Only frames that start before the recording time; pictures the decoder still held when
    // the loop ended do not lengthen the output.
    int64_t end = ff::avutil.av_rescale_q_rnd(opt_.RecordingTime, kMicroseconds, enc->time_base,
                                              AV_ROUND_UP);
    // The end is rounded up so a frame starting before it is kept. 10 s at a 1/25 time base gives
    // 250; with SyncOpts 248 and count 5, only 2 are encoded.
    if (count > end - ost.SyncOpts) count = end - ost.SyncOpts;
    // The stream is marked done once its clock reaches the end.
    if (ost.SyncOpts >= end) ost.Done = true;
  }
  if (count <= 0) return;

  bool skip = false;
  FramePtr picture = convertPicture(ost, ist, frame, skip);
  if (skip || !picture) return;
  // burnSubtitles returns false when the picture lost its buffer, so nothing is encoded.
  if (ost.Burner && !burnSubtitles(ost, picture.get(), pts)) return;
  encodeVideoFrames(ost, picture.get(), frame, int(count), pts);
}

// Draws the burned-in subtitles into the scaled picture, inside its bars. A renderer that fails
// is said once and dropped: the pictures go on without subtitles. False when the picture itself
// was lost with it (it is not encoded then).
bool TTranscoder::burnSubtitles(TOutputStream& ost, AVFrame* picture, int64_t pts) {
  // The drawing area is the picture minus its pads, so subtitles stay out of the bars.
  const TOutputStreamSetup& s = *ost.Setup;
  std::string error;
  if (ost.Burner->Draw(picture, s.PadLeft, s.PadTop, picture->width - s.PadLeft - s.PadRight,
                       picture->height - s.PadTop - s.PadBottom, pts, error))
    return true;
  if (opt_.ExitOnError) fail("Burning in subtitles failed: " + error);
  log(llWarning, format("Output stream #%d.%d: subtitles are not burned in: %s", ost.FileIndex,
                        ost.Index, error.c_str()));
  ost.Burner.reset();
  // After a failed draw the picture is used only if it still has its buffer.
  return picture->buf[0] != nullptr;
}

// Turns a picture into one of the encoder's size and format. Without a filter graph it crops here,
// then copies or scales into the area inside the pads. When cropping or padding is impossible and
// ExitOnError is off, it sets skip and returns null.
FramePtr TTranscoder::convertPicture(TOutputStream& ost, TInputStream& ist, AVFrame* frame,
                                     bool& skip) {
  AVCodecContext* enc = ost.Encoder.get();
  const TOutputStreamSetup& s = *ost.Setup;
  bool graph = ost.Filters.Graph != nullptr;
  AVPixelFormat inFmt = AVPixelFormat(frame->format);
  if (!graph) {
    // The crop is tracked only without a graph; with one, the graph's crop filter does it.
    if (!ost.GeometryKnown) {
      ost.CurCropTop = s.CropTop;
      ost.CurCropBottom = s.CropBottom;
      ost.CurCropLeft = s.CropLeft;
      ost.CurCropRight = s.CropRight;
      ost.GeometryKnown = true;
      ost.ScalerInWidth = frame->width;
      ost.ScalerInHeight = frame->height;
      ost.ScalerInPixFmt = inFmt;
    } else if (frame->width != ost.ScalerInWidth || frame->height != ost.ScalerInHeight ||
               inFmt != ost.ScalerInPixFmt) {
      logSizeChange(ist, frame);
      // Crop bands follow the picture's new size in proportion to the stream's declared size,
      // rounded down to even. A top crop of 20 at 1080 rows becomes 20×720/1080 = 13, then 12, at
      // 720 rows.
      auto scale = [](int band, int now, int before) {
        return before > 0 ? int(int64_t(band) * now / before) & ~1 : band;
      };
      ost.CurCropTop = scale(s.CropTop, frame->height, ist.Stream->codecpar->height);
      ost.CurCropBottom = scale(s.CropBottom, frame->height, ist.Stream->codecpar->height);
      ost.CurCropLeft = scale(s.CropLeft, frame->width, ist.Stream->codecpar->width);
      ost.CurCropRight = scale(s.CropRight, frame->width, ist.Stream->codecpar->width);
      ost.ScalerInWidth = frame->width;
      ost.ScalerInHeight = frame->height;
      ost.ScalerInPixFmt = inFmt;
      // The scaler is dropped so the next scale builds a context for the new input.
      ost.Scaler.reset();
    }
  }
  int cropT = graph ? 0 : ost.CurCropTop, cropB = graph ? 0 : ost.CurCropBottom;
  int cropL = graph ? 0 : ost.CurCropLeft, cropR = graph ? 0 : ost.CurCropRight;
  int inW = frame->width - cropL - cropR, inH = frame->height - cropT - cropB;
  bool pad = s.PadTop || s.PadBottom || s.PadLeft || s.PadRight;
  int innerW = enc->width - s.PadLeft - s.PadRight;
  int innerH = enc->height - s.PadTop - s.PadBottom;
  auto failOrSkip = [&](const char* text) {
    if (opt_.ExitOnError) fail(text);
    log(llError, text);
    skip = true;
  };
  // With nothing to crop, pad, scale or convert, a new reference to the frame is enough.
  if (!pad && !cropT && !cropL && !cropB && !cropR && inW == enc->width && inH == enc->height &&
      inFmt == enc->pix_fmt)
    return FramePtr(ff::avutil.av_frame_clone(frame));
  // Crops as large as the picture leave no area.
  if (inW <= 0 || inH <= 0) {
    failOrSkip("error cropping picture");
    return nullptr;
  }
  uint8_t* src[4];
  if (!offsetPlanes(frame->data, frame->linesize, inFmt, cropT, cropL, src)) {
    failOrSkip("error cropping picture");
    return nullptr;
  }
  FramePtr out(ff::avutil.av_frame_alloc());
  if (!out) fail("av_malloc failed");
  out->format = enc->pix_fmt;
  out->width = enc->width;
  out->height = enc->height;
  if (ff::avutil.av_frame_get_buffer(out.get(), 0) < 0) fail("Cannot allocate temp picture");
  // Copying the props keeps the source's timing and metadata. The colour range is then set to the
  // encoder's.
  ff::avutil.av_frame_copy_props(out.get(), frame);
  out->color_range = enc->color_range;
  uint8_t* dst[4];
  if (pad) {
    // The whole picture is painted first and dst then points at the inner area, so only the bars
    // keep the pad colour.
    fillPadColour(out.get(), s.PadColor);
    if (!offsetPlanes(out->data, out->linesize, enc->pix_fmt, s.PadTop, s.PadLeft, dst)) {
      failOrSkip("error padding picture");
      return nullptr;
    }
  } else {
    for (int p = 0; p < 4; ++p) dst[p] = out->data[p];
  }
  // With equal size and format a plain copy is enough; otherwise swscale converts.
  if (inW == innerW && inH == innerH && inFmt == enc->pix_fmt) {
    const uint8_t* csrc[4] = {src[0], src[1], src[2], src[3]};
    ff::avutil.av_image_copy(dst, out->linesize, csrc, frame->linesize, inFmt, inW, inH);
  } else {
    // The old context goes into sws_getCachedContext, which returns it when the parameters still
    // match and a new context otherwise. ost.Scaler owns whatever comes back.
    SwsContext* sws = ff::swscale.sws_getCachedContext(
        ost.Scaler.release(), inW, inH, inFmt, innerW, innerH, enc->pix_fmt, scalerFlags(job_),
        nullptr, nullptr, nullptr);
    ost.Scaler.reset(sws);
    if (!sws) fail("Cannot get resampling context");
    ff::swscale.sws_scale(sws, src, frame->linesize, 0, inH, dst, out->linesize);
  }
  return out;
}

// Encodes the same picture count times with consecutive pts starting at SyncOpts, collecting
// packets and offering a preview after each copy.
void TTranscoder::encodeVideoFrames(TOutputStream& ost, AVFrame* picture, const AVFrame* source,
                                    int count, int64_t pts) {
  AVCodecContext* enc = ost.Encoder.get();
  TJobControl& c = job_.Control;
  for (int i = 0; i < count; ++i) {
    // The first copy is always sent; a stop request only cuts later repeats.
    if (i > 0) {
      c.Gate.Pass(c.StopRequested);
      if (c.StopRequested.load()) break;
    }
    picture->pts = ost.SyncOpts;
    // Picture type and key flag are cleared so the encoder decides them itself rather than taking
    // the copied source properties.
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    picture->key_frame = 0;
    picture->interlaced_frame = source->interlaced_frame;
    // A TopFieldFirst of −1 keeps the source's field order.
    picture->top_field_first =
        opt_.TopFieldFirst == -1 ? source->top_field_first : opt_.TopFieldFirst;
    picture->quality = opt_.SameQuality ? source->quality : enc->global_quality;
    int r = ff::avcodec.avcodec_send_frame(enc, picture);
    if (r < 0) fail("Video encoding failed");
    receivePackets(ost);
    previewStep(picture, pts);
    ost.SyncOpts++;
    ost.FrameNumber++;
  }
}

// ---------------------------------------------------------------------------------------------
// Preview and statistics

void TTranscoder::previewStep(AVFrame* picture, int64_t pts) {
  TJobControl& c = job_.Control;
  // A cheap atomic check avoids the lock and the clock when no preview is wanted.
  if (!(c.Flags.load() & (kFlagPreview | kFlagPreviewBitmap))) return;
  int64_t now = ff::avutil.av_gettime_relative();
  // At most one preview per kPreviewIntervalUs. INT64_MIN means none was shown yet.
  if (lastPreview_ != INT64_MIN && now - lastPreview_ < TJobControl::kPreviewIntervalUs) return;
  lastPreview_ = now;
  // The flags and the previewer are read under the engine-wide lock; the picture is handed over
  // outside it, since the main thread that draws it may be waiting for that lock.
  std::shared_ptr<TPreviewer> previewer;
  uint8_t flags;
  {
    std::lock_guard<std::mutex> lock(*c.FlagsLock);
    flags = c.Flags.load();
    // The bitmap callback takes precedence. The previewer is created on first use, and the local
    // shared copy keeps it alive after the lock is released.
    if (!(flags & kFlagPreviewBitmap) && (flags & kFlagPreview)) {
      if (!c.Previewer) c.Previewer = std::make_shared<TPreviewer>();
      previewer = c.Previewer;
    }
  }
  if ((flags & kFlagPreviewBitmap) && c.PreviewBitmap) {
    if (!bitmapConverter_.ToBitmap(picture, previewBitmap_)) {
      log(llError, kToRGBErrorText);
      // A failed conversion turns that kind of preview off.
      c.Flags.fetch_and(uint8_t(~kFlagPreviewBitmap));
      return;
    }
    c.PreviewBitmap->DispatchPreviewBitmap(job_, previewBitmap_, c.HookFrameCounter, pts);
  } else if (previewer) {
    if (!bitmapConverter_.ToBitmap(picture, previewBitmap_)) {
      log(llError, kToRGBErrorText);
      c.Flags.fetch_and(uint8_t(~kFlagPreview));
      return;
    }
    // A false return from ShowPreview turns the preview off.
    if (!previewer->ShowPreview(&previewBitmap_, c.HookFrameCounter, pts))
      c.Flags.fetch_and(uint8_t(~kFlagPreview));
  }
}

// Writes one line per call to the statistics file, which is opened on first use; "w" truncates any
// earlier file.
void TTranscoder::writeVideoStats(TOutputStream& ost, int frameSize, bool withError) {
  AVCodecContext* enc = ost.Encoder.get();
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  if (!vstats_) {
    vstats_.reset(fopen(opt_.VStatsFileName.c_str(), "w"));
    if (!vstats_) fail("fopen fail: " + opt_.VStatsFileName);
  }
  // The line counts coded frames and ends its time after this one: an encoder that holds frames
  // back (B-frames, look-ahead) returns them later, flushed ones included, but never more than
  // it was given.
  FILE* f = vstats_.get();
  fprintf(f, "frame= %5d q= %2.1f ", int(ost.CodedFrames), ost.LastQuality / double(FF_QP2LAMBDA));
  // PSNR compares the squared error with width × height × 255². An error of one thousandth of that
  // gives 30 dB.
  if ((enc->flags & AV_CODEC_FLAG_PSNR) && withError)
    fprintf(f, "PSNR= %6.2f ",
            -10.0 * log10(double(ost.FrameError[0]) /
                          (double(enc->width) * enc->height * 255.0 * 255.0)));
  fprintf(f, "f_size= %6d ", frameSize);
  double tb = av_q2d(enc->time_base);
  double time = double(ost.CodedFrames) * tb;
  // The time is at least 0.01 s, so the average rate never divides by zero.
  if (time < 0.01) time = 0.01;
  // 5000 bytes at a 1/25 time base give 5000×8×25/1000 = 1000 kbit/s.
  double bitrate = frameSize * 8 / tb / 1000.0;
  double avg = videoBytes_ * 8 / time / 1000.0;
  fprintf(f, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
          videoBytes_ / 1024, time, bitrate, avg);
  fprintf(f, "type= %c\n", ff::avutil.av_get_picture_type_char(AVPictureType(ost.LastPictType)));
  // Each line is flushed, so the file is complete up to the last frame written.
  fflush(f);
}

}  // namespace qv
