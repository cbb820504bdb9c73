#include "media/previewer.h"

#include <exception>
#include <mutex>

#include "media/dispatcher.h"
#include "media/ffheaders.h"
#include "media/prober.h"
#include "media/rgbbitmap.h"

namespace qv {

namespace {

std::mutex gFactoryMutex;  // guards gFactory
TPreviewHostFactory gFactory;

TPreviewHostFactory currentFactory() {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  return gFactory;
}

}  // namespace

void SetPreviewHostFactory(TPreviewHostFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

std::string PreviewCaption(int64_t time) {
  return time == AV_NOPTS_VALUE ? std::string("N/A") : FormatTimestamp(time);
}

TPreviewer::~TPreviewer() {
  // host_ is touched only by the display step, which has finished before the job lets go of us.
  if (!host_) return;
  try {
    RunOnMainThread([this] { host_.reset(); });
  } catch (...) {
    // A host that fails while closing its window must not take the job down with it.
  }
}

bool TPreviewer::ShowPreview(const TBitmap* bitmap, int32_t frameNumber, int64_t time) {
  if (closed_.load()) return false;
  if (!bitmap || bitmap->Empty()) return true;
  bitmap_ = bitmap;
  frameNumber_ = frameNumber;
  time_ = time;
  try {
    RunOnMainThread([this] { display(); });
  } catch (...) {
    // Preview problems are not reported: they end the preview.
    closed_.store(true);
  }
  bitmap_ = nullptr;
  return !closed_.load();
}

void TPreviewer::display() {
  if (closed_.load()) return;
  try {
    if (!host_) {
      TPreviewHostFactory factory = currentFactory();
      if (factory) host_ = factory([this] { closed_.store(true); });
      if (!host_) {
        closed_.store(true);
        return;
      }
      // The window keeps the size of the first picture.
      host_->Show(bitmap_->Width(), bitmap_->Height());
      if (closed_.load()) return;
    }
    host_->SetCaption(PreviewCaption(time_));
    host_->DrawBitmap(*bitmap_);
  } catch (const std::exception&) {
    closed_.store(true);
  }
}

}  // namespace qv
