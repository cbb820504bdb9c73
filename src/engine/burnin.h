// Subtitles burned into the pictures of an output video stream, drawn at the output's size into
// the scaled picture (inside its bars).
//
// Text subtitles are rendered by the libraries' "subtitles" filter (libass), which reads the
// subtitle stream from its file itself. Bitmap subtitles (DVD, PGS, DVB) come from the job's own
// decoder as they are decoded, and are laid over the picture with the "overlay" filter.
//
// Threads: one object per output stream, used by the job's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/ffapi.h"

namespace qv {

class TSubtitleBurner {
 public:
  virtual ~TSubtitleBurner() = default;

  // Text subtitle stream number `ordinal` (counted among the subtitle streams of the file) of
  // `fileName`, in encoding `charset` ("" for UTF-8). A picture at time t of the job shows what
  // the file shows at t + shiftUs. The fonts attached to `fontSource` (the film; may be null)
  // are used before the system's.
  static std::unique_ptr<TSubtitleBurner> Text(const std::string& fileName, int ordinal,
                                               const std::string& charset, int64_t shiftUs,
                                               const AVFormatContext* fontSource = nullptr);
  // Bitmap subtitles whose positions refer to a canvas of that size. With forcedOnly only the
  // parts marked forced (AV_SUBTITLE_FLAG_FORCED) are drawn: the lines in another language than
  // the film's, which its viewers need even without subtitles.
  static std::unique_ptr<TSubtitleBurner> Bitmap(int canvasWidth, int canvasHeight,
                                                 bool forcedOnly = false);

  // A decoded subtitle of the burned stream; `ptsUs` is its time in the job's clock.
  virtual void AddSubtitle(const AVSubtitle& /*sub*/, int64_t /*ptsUs*/) {}

  // Draws what is shown at `timeUs` (the job's clock) into the rectangle x, y, w, h of `picture`
  // (its buffers may be replaced by drawn ones). False with the reason when rendering failed;
  // the picture may then be lost (empty).
  virtual bool Draw(AVFrame* picture, int x, int y, int w, int h, int64_t timeUs,
                    std::string& error) = 0;
};

}  // namespace qv
