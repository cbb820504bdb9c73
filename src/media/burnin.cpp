/*
 * Burns subtitles into decoded pictures, working in place on a caller-chosen rectangle of each
 * picture. Text subtitles go through libavfilter's "subtitles" renderer and bitmap subtitles
 * through a scale, crop and overlay graph. Each burner builds its graph lazily and rebuilds it
 * when the rectangle's size or pixel format changes, or, for bitmaps, when another event becomes
 * visible. Both hand each picture to filterRegion, which sends one frame through the graph and
 * puts the result back into the picture. Fonts attached to the film are written to a private
 * temporary folder for the text renderer and deleted along with a burner that owns them.
 */
#include "media/burnin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/util.h"

namespace qv {

namespace {

// av_frame_free needs the address of a pointer, so the deleter passes the address of its own copy.
struct FrameFree {
  void operator()(AVFrame* f) const { ff::avutil.av_frame_free(&f); }
};
struct GraphFree {
  void operator()(AVFilterGraph* g) const { ff::avfilter.avfilter_graph_free(&g); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

// Lowercases ASCII letters only, so the result does not depend on the locale; all other bytes pass
// unchanged.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A missing key or a null value gives "", so callers compare against strings without null checks.
std::string tag(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = ff::avutil.av_dict_get(d, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

// A frame that shows the rectangle x, y, w, h of `picture` (sharing its buffers). Null for
// formats whose pixels cannot be addressed that way.
FramePtr regionOf(AVFrame* picture, int x, int y, int w, int h) {
  // Bitstream, palette and hardware formats are refused because their pixels cannot be reached by
  // a byte offset into each plane.
  const AVPixFmtDescriptor* desc =
      ff::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL |
                               AV_PIX_FMT_FLAG_HWACCEL)))
    return nullptr;
  FramePtr view(ff::avutil.av_frame_alloc());
  // av_frame_ref makes the view share the picture's buffers, so writing through the view changes
  // the picture.
  if (!view || ff::avutil.av_frame_ref(view.get(), picture) < 0) return nullptr;
  for (int p = 0; p < 4 && view->data[p]; ++p) {
    int step = 0;
    // step is the byte distance between neighbouring pixels of a component on plane p; for
    // semi-planar chroma, U and V share plane 1 with step 2.
    for (int c = 0; c < desc->nb_components; ++c)
      if (desc->comp[c].plane == p) step = desc->comp[c].step;
    // Only planes 1 and 2 are subsampled; plane 0 and plane 3 (alpha) are not. Example for yuv420p
    // with x=10, y=6: plane 1 moves down 3 lines and across 5 bytes.
    const int sw = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
    const int sh = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
    view->data[p] += ptrdiff_t(y >> sh) * view->linesize[p] + ptrdiff_t(x >> sw) * step;
  }
  // Only the size changes; the linesizes stay the picture's, so the view stays inside it only
  // while x+w and y+h fit.
  view->width = w;
  view->height = h;
  return view;
}

// Copies `from` (w x h) into the rectangle of `picture` at x, y.
void copyInto(AVFrame* picture, const AVFrame* from, int x, int y) {
  // For formats regionOf refuses, nothing is copied and no error is reported.
  FramePtr target = regionOf(picture, x, y, from->width, from->height);
  if (!target) return;
  ff::avutil.av_image_copy(target->data, target->linesize,
                           const_cast<const uint8_t**>(from->data), from->linesize,
                           static_cast<AVPixelFormat>(from->format), from->width, from->height);
}

// A buffer source for pictures of that geometry, in microseconds.
AVFilterContext* bufferSource(AVFilterGraph* graph, const char* name, int w, int h, int pixFmt,
                              std::string& error) {
  AVFilterContext* src = nullptr;
  // With a time base of 1/AV_TIME_BASE the graph's timestamps are in microseconds, the unit Draw
  // receives.
  const std::string args = format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=1/1",
                                  w, h, pixFmt, AV_TIME_BASE);
  int r = ff::avfilter.avfilter_graph_create_filter(
      &src, ff::avfilter.avfilter_get_by_name("buffer"), name, args.c_str(), nullptr, graph);
  if (r < 0) error = format("buffer source: %s", ff::errorText(r).c_str());
  return r < 0 ? nullptr : src;
}

// A sink that takes only `format`.
AVFilterContext* bufferSink(AVFilterGraph* graph, int pixFmt, std::string& error) {
  // The sink is allocated rather than created because pix_fmts has to be set before init. Limiting
  // it to the picture's format makes the graph convert back before handing the result out.
  AVFilterContext* sink = ff::avfilter.avfilter_graph_alloc_filter(
      graph, ff::avfilter.avfilter_get_by_name("buffersink"), "out");
  if (!sink) {
    error = "buffer sink: cannot allocate";
    return nullptr;
  }
  const auto fmt = static_cast<AVPixelFormat>(pixFmt);
  // pix_fmts is a binary list; here it holds a single AVPixelFormat value.
  ff::avutil.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&fmt),
                            int(sizeof fmt), AV_OPT_SEARCH_CHILDREN);
  int r = ff::avfilter.avfilter_init_str(sink, nullptr);
  if (r < 0) {
    error = format("buffer sink: %s", ff::errorText(r).c_str());
    return nullptr;
  }
  return sink;
}

bool link(AVFilterContext* a, unsigned pa, AVFilterContext* b, unsigned pb, std::string& error) {
  int r = ff::avfilter.avfilter_link(a, pa, b, pb);
  // The error message names both filter instances, so a failure in a longer chain shows which link
  // broke.
  if (r < 0) error = format("linking %s to %s: %s", a->name, b->name, ff::errorText(r).c_str());
  return r >= 0;
}

// Runs the rectangle x, y, w, h of `picture` through a graph whose main source is `main` and
// puts the result back into the picture. The whole picture goes through the graph itself (the
// filters draw into it when nobody else holds it); a part goes as a view of it, drawn into a
// copy that is copied back.
bool filterRegion(AVFilterContext* main, AVFilterContext* sink, AVFrame* picture, int x, int y,
                  int w, int h, int64_t pts, std::string& error) {
  // A whole picture is moved into region, which leaves picture empty until the graph's output is
  // moved back into it.
  const bool whole = x == 0 && y == 0 && w == picture->width && h == picture->height;
  FramePtr region;
  if (whole) {
    region.reset(ff::avutil.av_frame_alloc());
    if (region) ff::avutil.av_frame_move_ref(region.get(), picture);
  } else {
    // Making the picture writable first gives it its own buffers, so drawing through the view
    // cannot change frames that share the old ones.
    if (ff::avutil.av_frame_make_writable(picture) < 0) {
      error = "out of memory";
      return false;
    }
    region = regionOf(picture, x, y, w, h);
  }
  if (!region) {
    error = "pictures of this pixel format cannot get subtitles";
    return false;
  }
  region->pts = pts;
  // at records where the region's first plane starts, so that afterwards it is known whether the
  // filters drew into the view itself.
  const uint8_t* at = region->data[0];
  int r = ff::avfilter.av_buffersrc_add_frame_flags(main, region.get(), 0);
  if (r < 0) {
    // The buffers go back to picture only when the source left them in region.
    if (whole && region->buf[0]) ff::avutil.av_frame_move_ref(picture, region.get());
    error = format("feeding the subtitle renderer: %s", ff::errorText(r).c_str());
    return false;
  }
  FramePtr out(ff::avutil.av_frame_alloc());
  if (!out) {
    error = "out of memory";
    return false;
  }
  // Exactly one picture is expected out for the one fed in; a graph that holds it back counts as
  // an error.
  r = ff::avfilter.av_buffersink_get_frame(sink, out.get());
  if (r < 0) {
    error = format("the subtitle renderer gave no picture: %s", ff::errorText(r).c_str());
    return false;
  }
  if (whole) {
    ff::avutil.av_frame_move_ref(picture, out.get());
    // The output's timestamp is set back to the caller's value.
    picture->pts = pts;
  } else if (out->data[0] != at) {
    copyInto(picture, out.get(), x, y);
  }
  return true;
}

// ---- text: the "subtitles" filter ----------------------------------------------------------

class TTextBurner : public TSubtitleBurner {
 public:
  // The fonts are in `fontsDir`, which the burner removes at its end when `ownFonts`.
  TTextBurner(std::string fileName, int ordinal, std::string charset, int64_t shiftUs,
              std::string fontsDir, bool ownFonts)
      : fileName_(std::move(fileName)),
        ordinal_(ordinal),
        charset_(std::move(charset)),
        shiftUs_(shiftUs),
        fontsDir_(std::move(fontsDir)),
        ownFonts_(ownFonts) {}
  // The font folder is deleted only when this burner created it.
  ~TTextBurner() override {
    if (ownFonts_) RemoveFontFolder(fontsDir_);
  }

  // The graph is built for the rectangle's size and the picture's format; a change in any of them
  // rebuilds it.
  bool Draw(AVFrame* picture, int x, int y, int w, int h, int64_t timeUs,
            std::string& error) override {
    if (!graph_ || w != width_ || h != height_ || picture->format != format_) {
      if (!build(w, h, picture->format, error)) return false;
    }
    // The renderer picks events by pts, so shiftUs_ offsets subtitle time: with a shift of
    // 2000000, a picture at 5 s shows what the file times at 7 s.
    return filterRegion(source_, sink_, picture, x, y, w, h, timeUs + shiftUs_, error);
  }

 private:
  bool build(int w, int h, int pixFmt, std::string& error) {
    // Resetting frees the old graph and its filters, which is why source_ and sink_ are reassigned
    // below.
    graph_.reset(ff::avfilter.avfilter_graph_alloc());
    if (!graph_) {
      error = "out of memory";
      return false;
    }
    AVFilterGraph* g = graph_.get();
    source_ = bufferSource(g, "main", w, h, pixFmt, error);
    if (!source_) return false;
    const AVFilter* renderer = ff::avfilter.avfilter_get_by_name("subtitles");
    if (!renderer) {
      error = "the media libraries have no text subtitle renderer (libass)";
      return false;
    }
    AVFilterContext* subs = ff::avfilter.avfilter_graph_alloc_filter(g, renderer, "subtitles");
    if (!subs) {
      error = "out of memory";
      return false;
    }
    // Options set one by one: a file name needs no escaping this way.
    ff::avutil.av_opt_set(subs, "filename", fileName_.c_str(), AV_OPT_SEARCH_CHILDREN);
    // si picks which subtitle stream of the file the renderer reads.
    ff::avutil.av_opt_set_int(subs, "si", ordinal_, AV_OPT_SEARCH_CHILDREN);
    if (!charset_.empty())
      ff::avutil.av_opt_set(subs, "charenc", charset_.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (!fontsDir_.empty())
      ff::avutil.av_opt_set(subs, "fontsdir", fontsDir_.c_str(), AV_OPT_SEARCH_CHILDREN);
    int r = ff::avfilter.avfilter_init_str(subs, nullptr);
    if (r < 0) {
      error = format("cannot read the subtitles of '%s': %s", fileName_.c_str(),
                     ff::errorText(r).c_str());
      return false;
    }
    sink_ = bufferSink(g, pixFmt, error);
    // Chain: main source, then the renderer, then the sink that limits output to the picture's
    // format.
    if (!sink_ || !link(source_, 0, subs, 0, error) || !link(subs, 0, sink_, 0, error))
      return false;
    r = ff::avfilter.avfilter_graph_config(g, nullptr);
    if (r < 0) {
      error = format("subtitle renderer: %s", ff::errorText(r).c_str());
      return false;
    }
    // The geometry is recorded only after a successful build.
    width_ = w;
    height_ = h;
    format_ = pixFmt;
    return true;
  }

  const std::string fileName_;
  const int ordinal_;
  const std::string charset_;
  const int64_t shiftUs_;
  // The film's fonts, written out for the renderer ("" for none), kept while the renderer may be
  // built again.
  const std::string fontsDir_;
  const bool ownFonts_;
  FilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1;
};

// ---- bitmaps: "overlay" ----------------------------------------------------------------------

class TBitmapBurner : public TSubtitleBurner {
 public:
  // Both sizes are at least 1 because Draw divides by them when scaling boxes to the picture.
  TBitmapBurner(int canvasWidth, int canvasHeight, bool forcedOnly)
      : canvasWidth_(std::max(canvasWidth, 1)),
        canvasHeight_(std::max(canvasHeight, 1)),
        forcedOnly_(forcedOnly) {}

  void AddSubtitle(const AVSubtitle& sub, int64_t ptsUs) override {
    TEvent e;
    // Display times are milliseconds relative to the packet pts; for example, pts 10000000 us with
    // start 500 gives 10500000 us.
    e.Start = ptsUs + int64_t(sub.start_display_time) * 1000;
    // An end of 0, one not after the start, or UINT32_MAX means unknown, and the event stays open
    // with End = INT64_MAX.
    e.End = sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX
                ? ptsUs + int64_t(sub.end_display_time) * 1000
                : INT64_MAX;
    e.Canvas = paint(sub, e.Box);
    // The Id tells Draw whether the current graph already shows this event.
    e.Id = ++lastId_;
    // An event without an end lasts until the next one begins.
    for (TEvent& before : events_)
      if (before.End == INT64_MAX && before.Start <= e.Start) before.End = e.Start;
    events_.push_back(std::move(e));
    // A stable sort keeps insertion order for equal starts, so the later of two events that start
    // together is the one shown.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const TEvent& a, const TEvent& b) { return a.Start < b.Start; });
  }

  bool Draw(AVFrame* picture, int x, int y, int w, int h, int64_t timeUs,
            std::string& error) override {
    // Events over before this picture are no longer needed.
    events_.erase(std::remove_if(events_.begin(), events_.end(),
                                 [&](const TEvent& e) { return e.End <= timeUs; }),
                  events_.end());
    const TEvent* shown = nullptr;
    // The last match in start order wins: the most recently started event that covers timeUs.
    for (const TEvent& e : events_)
      if (e.Start <= timeUs && timeUs < e.End) shown = &e;
    if (!shown || !shown->Canvas) {
      // With nothing to show the graph is dropped, so the next event builds a fresh one; the
      // picture is left untouched.
      graph_.reset();
      graphEvent_ = 0;
      return true;
    }
    // Only the part of the picture the subtitle covers goes through the overlay (it is not
    // exact where nothing is laid over): the box of the drawn pixels at the picture's size, a
    // little larger, on even lines and columns.
    const TBox& b = shown->Box;
    // The canvas box is scaled to the picture, widened by two pixels, and rounded down to even so
    // subsampled chroma offsets in regionOf line up.
    const int x0 = std::max(0, (int(int64_t(b.X0) * w / canvasWidth_) - 2) & ~1);
    const int y0 = std::max(0, (int(int64_t(b.Y0) * h / canvasHeight_) - 2) & ~1);
    // Example: canvas 720 wide, w=1440, X1=301 gives ceil(433440/720)=602, plus 3 is 605, and
    // clearing the low bit gives 604.
    const int x1 = std::min(w, (int((int64_t(b.X1) * w + canvasWidth_ - 1) / canvasWidth_) + 3) & ~1);
    const int y1 = std::min(h, (int((int64_t(b.Y1) * h + canvasHeight_ - 1) / canvasHeight_) + 3) & ~1);
    // A box that clips to nothing leaves the picture as it is.
    if (x1 <= x0 || y1 <= y0) return true;
    const TBox area{x0, y0, x1, y1};
    if (!graph_ || graphEvent_ != shown->Id || w != width_ || h != height_ ||
        picture->format != format_ || !(area == area_)) {
      if (!build(*shown, w, h, area, picture->format, timeUs, error)) {
        graph_.reset();
        return false;
      }
    }
    // The area is relative to the caller's rectangle, so its origin is added to x and y.
    return filterRegion(main_, sink_, picture, x + x0, y + y0, x1 - x0, y1 - y0, timeUs, error);
  }

 private:
  struct TBox {
    // Half-open ranges, so X1-X0 is the width.
    int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // [X0, X1) x [Y0, Y1)
    bool operator==(const TBox&) const = default;
  };
  struct TEvent {
    int64_t Start = 0, End = INT64_MAX;
    // Null when the subtitle has no drawn rectangle, or when allocating the canvas failed.
    FramePtr Canvas;  // null: nothing shown
    TBox Box;         // of the drawn pixels, on the canvas
    uint64_t Id = 0;
  };

  // The subtitle's rectangles painted on a transparent canvas (32-bit, the palette's own layout).
  FramePtr paint(const AVSubtitle& sub, TBox& box) const {
    // The box starts inverted (X0 at the canvas width, X1 at 0) so min and max grow it; if it is
    // still inverted after the loop, nothing is drawn.
    box = TBox{canvasWidth_, canvasHeight_, 0, 0};
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      const AVSubtitleRect* r = sub.rects[i];
      if (!drawn(r) || r->w <= 0 || r->h <= 0) continue;
      box.X0 = std::min(box.X0, std::max(r->x, 0));
      box.Y0 = std::min(box.Y0, std::max(r->y, 0));
      // Edges are clipped to the canvas, so a rectangle hanging past it adds only its visible
      // part.
      box.X1 = std::max(box.X1, std::min(r->x + r->w, canvasWidth_));
      box.Y1 = std::max(box.Y1, std::min(r->y + r->h, canvasHeight_));
    }
    if (box.X1 <= box.X0 || box.Y1 <= box.Y0) return nullptr;
    FramePtr canvas(ff::avutil.av_frame_alloc());
    if (!canvas) return nullptr;
    // RGB32 is native-endian ARGB, the same layout as the rectangles' 32-bit palette entries, so
    // entries are copied without conversion.
    canvas->format = AV_PIX_FMT_RGB32;
    canvas->width = canvasWidth_;
    canvas->height = canvasHeight_;
    if (ff::avutil.av_frame_get_buffer(canvas.get(), 0) < 0) return nullptr;
    // Zero is fully transparent in ARGB, so everything outside the rectangles leaves the video
    // visible.
    for (int row = 0; row < canvasHeight_; ++row)
      std::memset(canvas->data[0] + ptrdiff_t(row) * canvas->linesize[0], 0,
                  size_t(canvasWidth_) * 4);
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      const AVSubtitleRect* r = sub.rects[i];
      if (!drawn(r) || !r->data[0] || !r->data[1]) continue;
      const auto* palette = reinterpret_cast<const uint32_t*>(r->data[1]);
      // Indexes at or above the palette size are skipped, which leaves those pixels transparent.
      const int colours = std::clamp(r->nb_colors, 0, 256);
      for (int ry = 0; ry < r->h; ++ry) {
        const int cy = r->y + ry;
        if (cy < 0 || cy >= canvasHeight_) continue;
        auto* line = reinterpret_cast<uint32_t*>(canvas->data[0] +
                                                 ptrdiff_t(cy) * canvas->linesize[0]);
        const uint8_t* src = r->data[0] + ptrdiff_t(ry) * r->linesize[0];
        for (int rx = 0; rx < r->w; ++rx) {
          const int cx = r->x + rx;
          if (cx < 0 || cx >= canvasWidth_ || src[rx] >= colours) continue;
          line[cx] = palette[src[rx]];
        }
      }
    }
    return canvas;
  }

  // main (the area of the picture) + (canvas scaled to the picture, cut to the area) -> overlay
  // -> sink. The canvas goes in once, then its end: the overlay keeps it for every picture that
  // follows.
  bool build(const TEvent& e, int w, int h, const TBox& area, int pixFmt, int64_t firstPts,
             std::string& error) {
    graph_.reset(ff::avfilter.avfilter_graph_alloc());
    if (!graph_) {
      error = "out of memory";
      return false;
    }
    AVFilterGraph* g = graph_.get();
    // The main source takes only the area, while the subtitle source takes the whole canvas, which
    // is scaled to the picture's size and then cropped to the same area.
    main_ = bufferSource(g, "main", area.X1 - area.X0, area.Y1 - area.Y0, pixFmt, error);
    AVFilterContext* sub =
        main_ ? bufferSource(g, "sub", canvasWidth_, canvasHeight_, AV_PIX_FMT_RGB32, error)
              : nullptr;
    if (!sub) return false;
    AVFilterContext* scale = nullptr;
    AVFilterContext* cut = nullptr;
    AVFilterContext* overlay = nullptr;
    const std::string size = format("w=%d:h=%d", w, h);
    const std::string window = format("w=%d:h=%d:x=%d:y=%d", area.X1 - area.X0,
                                      area.Y1 - area.Y0, area.X0, area.Y0);
    int r = ff::avfilter.avfilter_graph_create_filter(
        &scale, ff::avfilter.avfilter_get_by_name("scale"), "fit", size.c_str(), nullptr, g);
    if (r >= 0)
      r = ff::avfilter.avfilter_graph_create_filter(
          &cut, ff::avfilter.avfilter_get_by_name("crop"), "cut", window.c_str(), nullptr, g);
    if (r >= 0)
      r = ff::avfilter.avfilter_graph_create_filter(
          &overlay, ff::avfilter.avfilter_get_by_name("overlay"), "overlay",
          "x=0:y=0:eof_action=repeat:format=auto", nullptr, g);
    if (r < 0) {
      error = format("subtitle overlay: %s", ff::errorText(r).c_str());
      return false;
    }
    sink_ = bufferSink(g, pixFmt, error);
    if (!sink_ || !link(main_, 0, overlay, 0, error) || !link(sub, 0, scale, 0, error) ||
        !link(scale, 0, cut, 0, error) || !link(cut, 0, overlay, 1, error) ||
        !link(overlay, 0, sink_, 0, error))
      return false;
    r = ff::avfilter.avfilter_graph_config(g, nullptr);
    if (r < 0) {
      error = format("subtitle overlay: %s", ff::errorText(r).c_str());
      return false;
    }
    // A new reference is sent, so the event keeps its canvas for any later rebuild.
    FramePtr canvas(ff::avutil.av_frame_clone(e.Canvas.get()));
    if (!canvas) {
      error = "out of memory";
      return false;
    }
    canvas->pts = firstPts;
    r = ff::avfilter.av_buffersrc_add_frame_flags(sub, canvas.get(), 0);
    // The canvas is followed at once by end of stream, so the overlay never waits for further
    // subtitle frames.
    if (r >= 0) r = ff::avfilter.av_buffersrc_add_frame_flags(sub, nullptr, 0);
    if (r < 0) {
      error = format("subtitle overlay: %s", ff::errorText(r).c_str());
      return false;
    }
    // These values are what Draw compares to decide whether a rebuild is needed.
    graphEvent_ = e.Id;
    area_ = area;
    width_ = w;
    height_ = h;
    format_ = pixFmt;
    return true;
  }

  // A rectangle that is drawn: a bitmap, marked forced when only those are.
  bool drawn(const AVSubtitleRect* r) const {
    // Text and ASS rectangles are ignored here; with forcedOnly_, unforced bitmaps are skipped as
    // well.
    return r->type == SUBTITLE_BITMAP && (!forcedOnly_ || (r->flags & AV_SUBTITLE_FLAG_FORCED));
  }

  const int canvasWidth_, canvasHeight_;
  const bool forcedOnly_;
  std::vector<TEvent> events_;
  uint64_t lastId_ = 0;
  FilterGraphPtr graph_;
  uint64_t graphEvent_ = 0;  // the event the graph shows
  TBox area_;                // the part of the picture it works on
  AVFilterContext* main_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1;
};

}  // namespace

// The fonts go into a new temporary folder owned by the burner. With no fonts the folder name is
// "", and then neither the renderer option nor the removal happens.
std::unique_ptr<TSubtitleBurner> TSubtitleBurner::Text(const std::string& fileName, int ordinal,
                                                       const std::string& charset,
                                                       int64_t shiftUs,
                                                       const AVFormatContext* fontSource) {
  // The fonts attached to the film are the ones its styles name: the renderer finds them in a
  // folder of their own.
  return std::make_unique<TTextBurner>(fileName, ordinal, charset, shiftUs,
                                       WriteFontFolder(fontSource), true);
}

std::unique_ptr<TSubtitleBurner> TSubtitleBurner::Text(const std::string& fileName, int ordinal,
                                                       const std::string& charset,
                                                       int64_t shiftUs,
                                                       const std::string& fontsDir) {
  // The caller keeps the folder: ownFonts is false, so the burner never deletes it.
  return std::make_unique<TTextBurner>(fileName, ordinal, charset, shiftUs, fontsDir, false);
}

std::unique_ptr<TSubtitleBurner> TSubtitleBurner::Bitmap(int canvasWidth, int canvasHeight,
                                                         bool forcedOnly) {
  return std::make_unique<TBitmapBurner>(canvasWidth, canvasHeight, forcedOnly);
}

// ---- the film's fonts ---------------------------------------------------------------------------

std::vector<int> FontAttachments(const AVFormatContext* in) {
  std::vector<int> fonts;
  // A null context gives an empty list.
  for (unsigned i = 0; in && i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    // The font data is taken from the stream's extradata, so an attachment without any is passed
    // over.
    if (st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT || st->codecpar->extradata_size <= 0)
      continue;
    // Mime type and file name are lowercased so "Title.TTF" gives the extension "ttf".
    const std::string mime = lower(tag(st->metadata, "mimetype"));
    const std::string name = lower(tag(st->metadata, "filename"));
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    const bool font = st->codecpar->codec_id == AV_CODEC_ID_TTF ||
                      st->codecpar->codec_id == AV_CODEC_ID_OTF ||
                      mime.find("font") != std::string::npos ||
                      mime == "application/vnd.ms-opentype" || ext == "ttf" || ext == "otf" ||
                      ext == "ttc" || ext == "otc";
    if (font) fonts.push_back(int(i));
  }
  return fonts;
}

int WriteFontAttachments(const AVFormatContext* in, const std::string& folder) {
  int written = 0;
  ::mkdir(folder.c_str(), 0700);
  for (int index : FontAttachments(in)) {
    const AVStream* st = in->streams[index];
    std::string name = tag(st->metadata, "filename");
    // Directory parts of either slash style are cut, so "fonts/a.ttf" is written as "a.ttf" inside
    // the folder.
    name = name.substr(name.find_last_of("/\\") == std::string::npos
                           ? 0
                           : name.find_last_of("/\\") + 1);
    // Names that would not name a file inside the folder become "font<stream index>.ttf".
    if (name.empty() || name == "." || name == "..") name = "font" + std::to_string(index) + ".ttf";
    FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
    if (!f) continue;
    const size_t size = size_t(st->codecpar->extradata_size);
    const bool ok = std::fwrite(st->codecpar->extradata, 1, size, f) == size;
    // A file counts only when every byte was written and closing succeeded; a later attachment
    // with the same name overwrites an earlier one.
    if (std::fclose(f) == 0 && ok) ++written;
  }
  return written;
}

std::string WriteFontFolder(const AVFormatContext* in) {
  if (!in || FontAttachments(in).empty()) return "";
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX and creates the folder with mode 0700; TMPDIR is used
  // when set and non-empty, otherwise /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvia-fonts-XXXXXX";
  if (!::mkdtemp(pattern.data())) return "";
  // The number of fonts written is not checked, so the folder is returned even if some writes
  // fail.
  WriteFontAttachments(in, pattern);
  return pattern;
}

// Each entry except "." and ".." is unlinked, and then the folder itself is removed.
void RemoveFontFolder(const std::string& folder) {
  if (folder.empty()) return;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlink((folder + "/" + e->d_name).c_str());
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

}  // namespace qv
