// Subtitles burned into pictures: those of an output video stream, drawn at the output's size
// into the scaled picture (inside its bars), and the preview player's, drawn the same way so that
// the preview shows what the output will hold.
//
// Text subtitles are rendered by the libraries' "subtitles" filter (libass), which reads the
// subtitle stream from its file itself. Bitmap subtitles (DVD, PGS, DVB) come from the job's own
// decoder as they are decoded, and are laid over the picture with the "overlay" filter.
//
// Threads: one object per output stream (or per playback), used by one thread only. The font
// folder functions read the context they are given: call them while nothing else reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  // The same with the fonts already written out into `fontsDir` ("" for none), a folder the
  // caller keeps while the burner lives.
  static std::unique_ptr<TSubtitleBurner> Text(const std::string& fileName, int ordinal,
                                               const std::string& charset, int64_t shiftUs,
                                               const std::string& fontsDir);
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

// The attachment streams of `in` whose file is a font (by MIME type or name: ".ttf", ".otf",
// ".ttc", ...).
std::vector<int> FontAttachments(const AVFormatContext* in);

// Writes the fonts attached to `in` into `folder` (made when missing), under their own file
// names stripped of any folder part. Returns how many were written.
int WriteFontAttachments(const AVFormatContext* in, const std::string& folder);

// A new private folder below $TMPDIR (else /tmp) holding the fonts attached to `in`; "" when it
// has none or the folder cannot be made. RemoveFontFolder removes such a folder with its files.
std::string WriteFontFolder(const AVFormatContext* in);
void RemoveFontFolder(const std::string& folder);

}  // namespace qv
