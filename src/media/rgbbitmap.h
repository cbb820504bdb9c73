// A plain RGB image with scan-line access, and the conversions between decoded pictures and it.
//
// TBitmap is what the engine's hooks, the preview window and the player's picture hook receive:
// width, height, 24-bit (B, G, R) or 32-bit (B, G, R, A) pixels in rows from the top, each row
// starting on a 64-byte boundary. The bitmap owns its pixels.
//
// TBitmapConverter turns a decoded picture into a bitmap of the same size and a bitmap back into
// a picture of the picture's own pixel format, each direction with a cached scaler. It belongs to
// one thread (the engine job's or the player's video thread) and needs libswscale bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/ffheaders.h"

struct SwsContext;

namespace qv {

enum TBitmapPixelFormat : uint8_t {
  bpf24bit,  // B, G, R
  bpf32bit,  // B, G, R, A
};

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(int width, int height, TBitmapPixelFormat format = bpf24bit);
  TBitmap(const TBitmap& other);
  TBitmap& operator=(const TBitmap& other);
  TBitmap(TBitmap&&) noexcept = default;
  TBitmap& operator=(TBitmap&&) noexcept = default;

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ <= 0 || height_ <= 0; }
  TBitmapPixelFormat PixelFormat() const { return format_; }
  int BytesPerPixel() const { return format_ == bpf32bit ? 4 : 3; }
  // Distance in bytes from one row to the next.
  int Stride() const { return stride_; }

  // Reallocates when the size or format changes; the pixel contents are then undefined (zero on
  // a new allocation). Sizes below 1 make the bitmap empty. Throws std::bad_alloc.
  void SetSize(int width, int height);
  void SetPixelFormat(TBitmapPixelFormat format);

  // Row y, 0 at the top. No range check beyond a debug assertion.
  uint8_t* ScanLine(int y);
  const uint8_t* ScanLine(int y) const;

  // The library's pixel format of the rows (AV_PIX_FMT_BGR24 or AV_PIX_FMT_BGRA).
  AVPixelFormat LibraryPixelFormat() const;

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  void allocate();

  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  TBitmapPixelFormat format_ = bpf24bit;
  std::unique_ptr<uint8_t, Free> pixels_;
};

// The messages callers log when a conversion fails.
inline constexpr const char* kToRGBErrorText = "Cannot initialize the toRGB conversion context";
inline constexpr const char* kFromRGBErrorText = "Cannot initialize the fromRGB conversion context";

class TBitmapConverter {
 public:
  // Bicubic, with chroma taken and given at full horizontal resolution: without the latter the
  // scaler pairs chroma of neighbouring RGB pixels, which shifts colours on every round trip and
  // leaves a wrongly coloured last column in pictures of odd width.
  static constexpr int kDefaultFlags = SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

  // flags: the scaler's algorithm flags.
  explicit TBitmapConverter(int flags = kDefaultFlags);
  ~TBitmapConverter();
  TBitmapConverter(const TBitmapConverter&) = delete;
  TBitmapConverter& operator=(const TBitmapConverter&) = delete;

  // Converts the picture into the bitmap, which takes the picture's size and keeps its own pixel
  // format. False when the scaler cannot be set up for the format or size, or scaling fails.
  bool ToBitmap(const uint8_t* const data[4], const int linesize[4], AVPixelFormat format,
                int width, int height, TBitmap& bitmap);
  bool ToBitmap(const AVFrame* frame, TBitmap& bitmap);

  // Converts the bitmap's rows into the picture's planes in its pixel format, scaling when the
  // bitmap's size differs from the picture's. False as above, and for an empty bitmap.
  bool FromBitmap(const TBitmap& bitmap, uint8_t* const data[4], const int linesize[4],
                  AVPixelFormat format, int width, int height);
  bool FromBitmap(const TBitmap& bitmap, AVFrame* frame);

 private:
  struct SwsFree {
    void operator()(SwsContext* c) const;
  };
  const int flags_;  // fixed after construction
  std::unique_ptr<SwsContext, SwsFree> toRGB_;
  std::unique_ptr<SwsContext, SwsFree> fromRGB_;
};

}  // namespace qv
