// Pictures to bitmaps and back with the real libswscale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/rgbbitmap.h"

namespace {

// A unique_ptr deleter, so frames are freed on every exit path, including a failed ASSERT.
struct FrameFree {
  void operator()(AVFrame* f) const { ff::avutil.av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Returns null when the buffers cannot be allocated; the half-built frame is freed by FrameFree.
// Align 0 lets the library choose the line padding.
FramePtr newFrame(AVPixelFormat format, int width, int height) {
  FramePtr f(ff::avutil.av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  if (ff::avutil.av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

// 4:4:4 keeps the full width, and the other formats round the half up; for example, a width of 33
// gives 17.
int chromaWidth(const AVFrame* f) {
  return f->format == AV_PIX_FMT_YUV444P ? f->width : (f->width + 1) / 2;
}
// Only 4:2:0 halves the height, so 4:2:2 keeps all rows; for example, a height of 17 gives 9 in
// 4:2:0.
int chromaHeight(const AVFrame* f) {
  return f->format == AV_PIX_FMT_YUV420P ? (f->height + 1) / 2 : f->height;
}

// Smooth gradients of colours that RGB can hold, so that neither chroma subsampling nor clipping
// loses anything worth mentioning.
void fillGradient(AVFrame* f) {
  // Luma stays between 60 and 199, because c*120/width stays below 120 and r*20/height stays below
  // 20.
  for (int r = 0; r < f->height; ++r)
    for (int c = 0; c < f->width; ++c)
      f->data[0][r * f->linesize[0] + c] = uint8_t(60 + c * 120 / f->width + r * 20 / f->height);
  for (int r = 0; r < chromaHeight(f); ++r) {
    for (int c = 0; c < chromaWidth(f); ++c) {
      // Cb runs from 112 to 143 across each row, and Cr falls from 140 towards 113 down the plane.
      f->data[1][r * f->linesize[1] + c] = uint8_t(112 + c * 32 / chromaWidth(f));
      f->data[2][r * f->linesize[2] + c] = uint8_t(140 - r * 28 / chromaHeight(f));
    }
  }
}

// Reads only the first w columns of each line, because the two frames may pad their lines
// differently.
int maxDifference(const AVFrame* a, const AVFrame* b, int plane, int w, int h) {
  int worst = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      worst = std::max(worst, std::abs(a->data[plane][r * a->linesize[plane] + c] -
                                       b->data[plane][r * b->linesize[plane] + c]));
  return worst;
}

class BitmapConversion : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv::FFLoader().LoadSet(qv::EngineLibraries)) << qv::FFLoader().LastError();
  }
};

TEST_F(BitmapConversion, RoundTripKeepsThePicture) {
  struct Case {
    AVPixelFormat format;
    int width, height;
    qv::TBitmapPixelFormat bitmapFormat;
  };
  // Odd sizes test the rounded-up chroma planes, and 7x5 is smaller than one chroma block in
  // several places.
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, 64, 48, qv::bpf24bit}, {AV_PIX_FMT_YUV420P, 33, 17, qv::bpf24bit},
      {AV_PIX_FMT_YUV420P, 7, 5, qv::bpf24bit},   {AV_PIX_FMT_YUV420P, 35, 19, qv::bpf32bit},
      {AV_PIX_FMT_YUV422P, 21, 9, qv::bpf24bit},  {AV_PIX_FMT_YUV444P, 64, 48, qv::bpf32bit},
  };
  // One converter for all: its cached scalers must follow every change of size and format.
  qv::TBitmapConverter converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ff::avutil.av_get_pix_fmt_name(c.format) << " " << c.width
                                    << "x" << c.height << " bitmap " << (c.bitmapFormat ? 32 : 24));
    FramePtr source = newFrame(c.format, c.width, c.height);
    FramePtr back = newFrame(c.format, c.width, c.height);
    ASSERT_TRUE(source && back);
    fillGradient(source.get());

    // Starts at 3x3, so ToBitmap must resize the bitmap to the frame; the checks below confirm
    // that it did.
    qv::TBitmap bitmap(3, 3, c.bitmapFormat);
    ASSERT_TRUE(converter.ToBitmap(source.get(), bitmap));
    EXPECT_EQ(bitmap.Width(), c.width);
    EXPECT_EQ(bitmap.Height(), c.height);
    EXPECT_EQ(bitmap.PixelFormat(), c.bitmapFormat);
    // The stride may include padding but never less than one row of pixels.
    EXPECT_GE(bitmap.Stride(), c.width * bitmap.BytesPerPixel());
    ASSERT_TRUE(converter.FromBitmap(bitmap, back.get()));

    // Allows up to 3 levels of difference for rounding in the two colour conversions.
    EXPECT_LE(maxDifference(source.get(), back.get(), 0, c.width, c.height), 3);
    for (int plane = 1; plane < 3; ++plane)
      EXPECT_LE(maxDifference(source.get(), back.get(), plane, chromaWidth(source.get()),
                              chromaHeight(source.get())),
                3)
          << "plane " << plane;
  }
}

TEST_F(BitmapConversion, BitmapRowsAreBlueGreenRedAndEditsComeBack) {
  // Video-range red: Y 81, Cb 90, Cr 240.
  FramePtr frame = newFrame(AV_PIX_FMT_YUV420P, 16, 8);
  ASSERT_TRUE(frame);
  // Luma gets 8 rows of 16 samples, and each chroma plane gets 4 rows of 8, because 4:2:0 halves
  // both directions.
  for (int p = 0; p < 3; ++p) {
    int value = p == 0 ? 81 : p == 1 ? 90 : 240;
    int rows = p == 0 ? 8 : 4;
    for (int r = 0; r < rows; ++r)
      std::memset(frame->data[p] + r * frame->linesize[p], value, p == 0 ? 16 : 8);
  }
  qv::TBitmapConverter converter;
  qv::TBitmap bitmap;
  ASSERT_TRUE(converter.ToBitmap(frame.get(), bitmap));
  // Indexes at 3 bytes per pixel, so column 5 starts at byte 15 of row 4.
  const uint8_t* px = bitmap.ScanLine(4) + 5 * 3;
  EXPECT_LT(px[0], 30);   // blue
  EXPECT_LT(px[1], 30);   // green
  EXPECT_GT(px[2], 225);  // red

  // A hook paints the top half white; the picture gets white luma and neutral chroma there.
  for (int r = 0; r < 4; ++r) std::memset(bitmap.ScanLine(r), 255, 16 * 3);
  ASSERT_TRUE(converter.FromBitmap(bitmap, frame.get()));
  // Row 1 lies in the painted half, so it gets video-range white, 235.
  EXPECT_NEAR(frame->data[0][1 * frame->linesize[0] + 3], 235, 2);
  // Chroma sample 0 covers rows 0 and 1, which are both white, so it is neutral (128).
  EXPECT_NEAR(frame->data[1][0], 128, 2);
  // Row 7 was not painted and keeps the red's luma of 81.
  EXPECT_NEAR(frame->data[0][7 * frame->linesize[0] + 3], 81, 3);
}

// Refuses a hardware format, a zero width, an empty bitmap and a null frame, each through the
// overload it applies to.
TEST_F(BitmapConversion, UnusablePicturesAreRefused) {
  qv::TBitmapConverter converter;
  qv::TBitmap bitmap(8, 8);
  FramePtr frame = newFrame(AV_PIX_FMT_YUV420P, 8, 8);
  ASSERT_TRUE(frame);

  // A hardware surface format that the scaler cannot read or write.
  EXPECT_FALSE(converter.ToBitmap(frame->data, frame->linesize, AV_PIX_FMT_VAAPI, 8, 8, bitmap));
  EXPECT_FALSE(converter.FromBitmap(bitmap, frame->data, frame->linesize, AV_PIX_FMT_VAAPI, 8, 8));
  EXPECT_FALSE(converter.ToBitmap(frame->data, frame->linesize, AV_PIX_FMT_YUV420P, 0, 8, bitmap));
  EXPECT_FALSE(converter.FromBitmap(qv::TBitmap(), frame.get()));
  EXPECT_FALSE(converter.ToBitmap(nullptr, bitmap));
  // After a refusal the converter still works.
  EXPECT_TRUE(converter.ToBitmap(frame.get(), bitmap));
  EXPECT_TRUE(converter.FromBitmap(bitmap, frame.get()));
}

}  // namespace
