/*
 * Paints into a BGRA buffer: either a decoded picture scaled into a clipped rectangle on an opaque
 * black background, or a gray image copied into all three colour bytes. OpenSurface sets the size
 * and must come before DisplayPicture, which does nothing while the size is 0. Each painted image
 * goes to OnImage.
 */
#include "media/rgbsurface.h"

#include <cstring>

#include "media/ffapi.h"

namespace qv {

TRGBSurface::TRGBSurface(int clientWidth, int clientHeight)
    : clientWidth_(clientWidth), clientHeight_(clientHeight) {}

TRGBSurface::~TRGBSurface() {
  if (sws_) ff::swscale.sws_freeContext(sws_);
}

void TRGBSurface::ClientSize(int& width, int& height) {
  width = clientWidth_;
  height = clientHeight_;
}

bool TRGBSurface::OpenSurface(int width, int height) {
  // The limit caps the buffer at 16384 x 16384 x 4 bytes, 1 GiB.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
  width_ = width;
  height_ = height;
  clear();
  return true;
}

void TRGBSurface::clear() {
  pixels_.assign(size_t(width_) * size_t(height_) * 4, 0);
  // Every fourth byte is alpha, set to 255 so the black background is opaque.
  for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
  lastRect_ = TSurfaceRect{};
}

void TRGBSurface::DisplayPicture(const TVideoPicture& picture, const TSurfaceRect& rect) {
  if (width_ <= 0 || height_ <= 0) return;
  // Keep the picture inside the surface.
  TSurfaceRect r = rect;
  if (r.x < 0) r.x = 0;
  if (r.y < 0) r.y = 0;
  // Clipping trace: x=-10, width 100 on an 80-wide surface gives x=0, then 0+100 > 80 cuts width
  // to 80.
  if (r.x + r.width > width_) r.width = width_ - r.x;
  if (r.y + r.height > height_) r.height = height_ - r.y;
  if (r.width <= 0 || r.height <= 0) return;
  // The buffer is cleared only when the rectangle moves or resizes, so the black borders left by
  // an earlier rectangle are removed.
  if (r.x != lastRect_.x || r.y != lastRect_.y || r.width != lastRect_.width ||
      r.height != lastRect_.height) {
    clear();
    lastRect_ = r;
  }
  // The input is read as YUV420P whatever the picture's real format.
  sws_ = ff::swscale.sws_getCachedContext(sws_, picture.width, picture.height, AV_PIX_FMT_YUV420P,
                                          r.width, r.height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                          nullptr, nullptr, nullptr);
  if (!sws_) return;
  const int stride = width_ * 4;
  uint8_t* dst[4] = {pixels_.data() + size_t(r.y) * size_t(stride) + size_t(r.x) * 4, nullptr,
                     nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  ff::swscale.sws_scale(sws_, picture.data, picture.linesize, 0, picture.height, dst, dstStride);
  if (OnImage) OnImage(pixels_.data(), stride, width_, height_, picture.pts);
}

void TRGBSurface::DisplayGray(const uint8_t* pixels, int stride, int width, int height) {
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    clear();
  }
  // Resetting the rectangle makes the next picture clear the gray image first.
  lastRect_ = TSurfaceRect{};
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = pixels + size_t(y) * size_t(stride);
    uint8_t* d = pixels_.data() + size_t(y) * size_t(width) * 4;
    for (int x = 0; x < width; ++x, d += 4) d[0] = d[1] = d[2] = s[x];
  }
  if (OnImage) OnImage(pixels_.data(), width_ * 4, width_, height_, INT64_MIN);
}

}  // namespace qv
