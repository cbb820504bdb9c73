// A video surface that paints into a 32-bit RGB image of its own size (B, G, R, A bytes, i.e. the
// toolkit's RGB32 on little-endian machines): black, with the picture scaled into its rectangle,
// or the gray waveform. Every finished image is handed to a callback on the play thread; a host
// that shows it elsewhere copies it there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/player.h"

struct SwsContext;

namespace qv {

class TRGBSurface : public TVideoSurface {
 public:
  // pixels, stride in bytes, width, height, and the picture's time (INT64_MIN for the waveform).
  using TImageEvent =
      std::function<void(const uint8_t* pixels, int stride, int width, int height, int64_t pts)>;

  // clientWidth x clientHeight: the host's picture area, used when the host answers OnFileOpen
  // with a 0 size.
  TRGBSurface(int clientWidth, int clientHeight);
  ~TRGBSurface() override;
  TRGBSurface(const TRGBSurface&) = delete;
  TRGBSurface& operator=(const TRGBSurface&) = delete;

  TImageEvent OnImage;  // assigned before playback starts

  void ClientSize(int& width, int& height) override;
  bool OpenSurface(int width, int height) override;
  void DisplayPicture(const TVideoPicture& picture, const TSurfaceRect& rect) override;
  void DisplayGray(const uint8_t* pixels, int stride, int width, int height) override;

  // Play thread: the surface as last painted.
  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<uint8_t>& Pixels() const { return pixels_; }

 private:
  void clear();

  const int clientWidth_, clientHeight_;
  // Play thread.
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
  TSurfaceRect lastRect_;
  SwsContext* sws_ = nullptr;
};

}  // namespace qv
