// The engine's preview window: the picture being converted, with its time as the caption, in a
// small window that stays on top while a job with preview switched on runs.
//
// The engine's worker calls ShowPreview for a picture; the display step runs on the main thread
// through the dispatcher while the worker waits. The window itself belongs to the host program:
// it registers a factory of preview-window hosts, and the previewer creates one host at its first
// picture. Without a factory (the command-line tool) there is no window, and ShowPreview answers
// false at once, which ends previewing for the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv {

class TBitmap;

// One preview window, implemented by the host program. Every call comes on the main thread.
class TPreviewWindowHost {
 public:
  virtual ~TPreviewWindowHost() = default;
  // Creates and shows the window: it stays on top of the program's windows, has a tool-window
  // frame with only the close button, is centred on the screen, and its client area is
  // width x height. A left-button press anywhere inside starts moving the window. Called once.
  virtual void Show(int width, int height) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // Draws the bitmap at the top left corner of the client area. The bitmap is the engine's and is
  // reused for the next picture: keep a copy of what must outlive the call.
  virtual void DrawBitmap(const TBitmap& bitmap) = 0;
};

// Makes the host of a new preview window. onClosed must be called on the main thread when the user
// has closed the window; the host may do so until it is destroyed. May return null (no window).
using TPreviewHostFactory =
    std::function<std::unique_ptr<TPreviewWindowHost>(std::function<void()> onClosed)>;

// The process's factory; an empty function removes it. Set on the main thread before jobs run.
void SetPreviewHostFactory(TPreviewHostFactory factory);

// Caption for a picture time: "N/A" for AV_NOPTS_VALUE, otherwise "hh:mm:ss.mmm".
std::string PreviewCaption(int64_t time);

// The preview state of one engine job. ShowPreview is called from the job's worker thread; the
// window is created, used and destroyed only on the main thread.
class TPreviewer {
 public:
  TPreviewer() = default;
  // Destroys the window on the main thread (waiting for it there when called elsewhere).
  ~TPreviewer();
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Shows the picture with its number and time (microseconds, or AV_NOPTS_VALUE) and returns once
  // the main thread has drawn it. True while the window is open; false once the user closed it
  // (nothing more is shown) or when there is no window to show it in.
  bool ShowPreview(const TBitmap* bitmap, int32_t frameNumber, int64_t time);

  bool Closed() const { return closed_.load(); }
  // The values of the last ShowPreview. Read them on the main thread or the job's thread.
  int32_t FrameNumber() const { return frameNumber_; }
  int64_t Time() const { return time_; }

 private:
  void display();

  // Set on the main thread (window closed, no window possible); read by the worker.
  std::atomic<bool> closed_{false};
  // Written by the worker in ShowPreview before the display step and read by that step on the main
  // thread while the worker waits for it; the dispatcher's hand-over orders the accesses.
  const TBitmap* bitmap_ = nullptr;
  int32_t frameNumber_ = 0;
  int64_t time_ = 0;
  // Main thread only.
  std::unique_ptr<TPreviewWindowHost> host_;
};

}  // namespace qv
