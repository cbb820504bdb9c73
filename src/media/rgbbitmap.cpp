/*
 * Keeps bitmap pixels in one zeroed block whose rows start on 64-byte boundaries, with spare bytes
 * after the last row, and converts between decoded pictures and bitmaps. Each converter direction
 * keeps its own scaler context and rebuilds it only when the sizes, formats or flags change.
 * SetSize, SetPixelFormat and copying all end in allocate, which replaces the whole block.
 */
#include "media/rgbbitmap.h"

#include <cassert>
#include <cstring>
#include <new>

#include "media/ffapi.h"

namespace qv {

namespace {

constexpr size_t kRowAlign = 64;
// The scaler's vector code may read or write a little past the last row's end.
constexpr size_t kTailPadding = 64;

}  // namespace

// ---- TBitmap ----------------------------------------------------------------------------------

void TBitmap::Free::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{kRowAlign});
}

TBitmap::TBitmap(int width, int height, TBitmapPixelFormat format) : format_(format) {
  SetSize(width, height);
}

TBitmap::TBitmap(const TBitmap& other) : format_(other.format_) {
  SetSize(other.width_, other.height_);
  if (!Empty()) std::memcpy(pixels_.get(), other.pixels_.get(), size_t(stride_) * height_);
}

TBitmap& TBitmap::operator=(const TBitmap& other) {
  if (this != &other) {
    // The copy is built before *this changes, so a failed allocation leaves this bitmap as it was.
    TBitmap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TBitmap::SetSize(int width, int height) {
  if (width < 1 || height < 1) {
    width = 0;
    height = 0;
  }
  // Skips reallocation, and so keeps the pixels, only when the size is unchanged and a block
  // exists; an empty bitmap never holds one.
  if (width == width_ && height == height_ && (pixels_ || width == 0)) return;
  width_ = width;
  height_ = height;
  allocate();
}

void TBitmap::SetPixelFormat(TBitmapPixelFormat format) {
  if (format == format_) return;
  format_ = format;
  allocate();
}

void TBitmap::allocate() {
  pixels_.reset();
  stride_ = 0;
  if (width_ <= 0 || height_ <= 0) return;
  // Each row is rounded up to a multiple of 64 bytes: 100 pixels at 3 bytes make 300, rounded to
  // 320; 10 rows then need 3200 plus 64 padding bytes, 3264 in all.
  size_t row = (size_t(width_) * BytesPerPixel() + kRowAlign - 1) / kRowAlign * kRowAlign;
  size_t bytes = row * size_t(height_) + kTailPadding;
  auto* p = static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{kRowAlign}));
  std::memset(p, 0, bytes);
  pixels_.reset(p);
  stride_ = static_cast<int>(row);
}

uint8_t* TBitmap::ScanLine(int y) {
  assert(y >= 0 && y < height_);
  return pixels_.get() + size_t(stride_) * size_t(y);
}

const uint8_t* TBitmap::ScanLine(int y) const {
  assert(y >= 0 && y < height_);
  return pixels_.get() + size_t(stride_) * size_t(y);
}

AVPixelFormat TBitmap::LibraryPixelFormat() const {
  return format_ == bpf32bit ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
}

// ---- TBitmapConverter -------------------------------------------------------------------------

void TBitmapConverter::SwsFree::operator()(SwsContext* c) const {
  // The scaler library may not be bound when a converter is destroyed, so the free function is
  // checked first.
  if (c && ff::swscale.sws_freeContext) ff::swscale.sws_freeContext(c);
}

TBitmapConverter::TBitmapConverter(int flags) : flags_(flags) {}

TBitmapConverter::~TBitmapConverter() = default;

namespace {

bool usable(AVPixelFormat format, int width, int height) {
  if (!ff::swscale.sws_getCachedContext || !ff::swscale.sws_scale) return false;
  // Formats outside the library's enumeration range are refused before the scaler sees them.
  if (width < 1 || height < 1 || format <= AV_PIX_FMT_NONE || format >= AV_PIX_FMT_NB) return false;
  return true;
}

// Rebuilds the cached scaler when the parameters changed. The library frees the old context when
// it builds a new one, and returns null (with the old one gone) when it cannot.
SwsContext* cached(SwsContext* old, int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                   AVPixelFormat dstFormat, int flags) {
  return ff::swscale.sws_getCachedContext(old, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags,
                                          nullptr, nullptr, nullptr);
}

}  // namespace

bool TBitmapConverter::ToBitmap(const uint8_t* const data[4], const int linesize[4],
                                AVPixelFormat format, int width, int height, TBitmap& bitmap) {
  if (!usable(format, width, height) || !data || !linesize || !data[0]) return false;
  const AVPixelFormat dstFormat = bitmap.LibraryPixelFormat();
  // The old context goes to the library with release, because the library either reuses it or
  // frees it itself; the pointer then holds only what the library returned, and keeping ownership
  // of the old one as well would free it twice.
  toRGB_.reset(cached(toRGB_.release(), width, height, format, width, height, dstFormat, flags_));
  if (!toRGB_) return false;
  // The bitmap is resized only after the scaler is ready, so a failed setup leaves its size
  // unchanged.
  bitmap.SetSize(width, height);
  uint8_t* dst[4] = {bitmap.ScanLine(0), nullptr, nullptr, nullptr};
  int dstStride[4] = {bitmap.Stride(), 0, 0, 0};
  int rows = ff::swscale.sws_scale(toRGB_.get(), data, linesize, 0, height, dst, dstStride);
  // The scaler returns the number of output rows written; the output has the input's height here,
  // so anything less means the conversion stopped early.
  return rows == height;
}

bool TBitmapConverter::ToBitmap(const AVFrame* frame, TBitmap& bitmap) {
  if (!frame) return false;
  return ToBitmap(frame->data, frame->linesize, static_cast<AVPixelFormat>(frame->format),
                  frame->width, frame->height, bitmap);
}

bool TBitmapConverter::FromBitmap(const TBitmap& bitmap, uint8_t* const data[4],
                                  const int linesize[4], AVPixelFormat format, int width,
                                  int height) {
  if (!usable(format, width, height) || bitmap.Empty() || !data || !linesize || !data[0])
    return false;
  // The source is the bitmap's own size and format, so one cached context serves a bitmap scaled
  // into a picture of another size.
  fromRGB_.reset(cached(fromRGB_.release(), bitmap.Width(), bitmap.Height(),
                        bitmap.LibraryPixelFormat(), width, height, format, flags_));
  if (!fromRGB_) return false;
  const uint8_t* src[4] = {bitmap.ScanLine(0), nullptr, nullptr, nullptr};
  int srcStride[4] = {bitmap.Stride(), 0, 0, 0};
  int rows =
      ff::swscale.sws_scale(fromRGB_.get(), src, srcStride, 0, bitmap.Height(), data, linesize);
  return rows == height;
}

bool TBitmapConverter::FromBitmap(const TBitmap& bitmap, AVFrame* frame) {
  if (!frame) return false;
  return FromBitmap(bitmap, frame->data, frame->linesize, static_cast<AVPixelFormat>(frame->format),
                    frame->width, frame->height);
}

}  // namespace qv
