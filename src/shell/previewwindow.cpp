/*
 * Shows the engine's conversion preview pictures in a small tool window that stays on top and does
 * not take focus when shown. The previewer drives it through the host interface: Show fixes the
 * window's size and centres it on the primary screen, SetCaption sets the title, and each
 * DrawBitmap copies a frame into a reused QImage that paintEvent draws over black. A left press
 * anywhere drags the window, and closing it calls the callback it was built with.
 * InstallPreviewWindows registers a factory whose PreviewHost owns one window and deletes it with
 * itself.
 */
#include "shell/previewwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <cstring>

#include "media/rgbbitmap.h"

namespace qv {

TPreviewWindow::TPreviewWindow(std::function<void()> onClosed)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      onClosed_(std::move(onClosed)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_ShowWithoutActivating);
}

void TPreviewWindow::Show(int width, int height) {
  // The client area keeps the size of the first picture.
  setFixedSize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For a 640×360 picture the window's top left is the centre of the screen's free area minus
    // (320, 180).
    move(area.center() - QPoint(width / 2, height / 2));
  }
  show();
}

void TPreviewWindow::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}

void TPreviewWindow::DrawBitmap(const TBitmap& bitmap) {
  // Four bytes per pixel are read as 32-bit RGB; any other pixel size is read as three bytes in
  // BGR order.
  const QImage::Format format =
      bitmap.BytesPerPixel() == 4 ? QImage::Format_RGB32 : QImage::Format_BGR888;
  // The image is reallocated only when the frame's size or pixel format changes, so a steady
  // stream of frames reuses one buffer.
  if (picture_.width() != bitmap.Width() || picture_.height() != bitmap.Height() ||
      picture_.format() != format)
    picture_ = QImage(bitmap.Width(), bitmap.Height(), format);
  const size_t rowBytes = size_t(bitmap.Width()) * size_t(bitmap.BytesPerPixel());
  // Rows are copied one at a time because QImage pads each row to a multiple of 4 bytes. A
  // 641-pixel BGR row is 1923 bytes in the bitmap but takes 1924 in the image.
  for (int y = 0; y < bitmap.Height(); ++y)
    std::memcpy(picture_.scanLine(y), bitmap.ScanLine(y), rowBytes);
  update();
}

void TPreviewWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!picture_.isNull()) p.drawImage(QPoint(0, 0), picture_);
}

void TPreviewWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // A press anywhere moves the window, as its caption would; the window manager does it where
  // it can, otherwise the window follows the cursor itself.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  // The offset is taken from the frame's top left, the same point that move() places, so the
  // window does not jump when the drag starts.
  dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void TPreviewWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton))
    move(event->globalPosition().toPoint() - dragOffset_);
}

void TPreviewWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

void TPreviewWindow::closeEvent(QCloseEvent* event) {
  // The callback runs before the close is accepted.
  if (onClosed_) onClosed_();
  event->accept();
}

namespace {

// The previewer owns its host; the window is a top-level widget without a parent, freed with it.
class PreviewHost : public TPreviewWindowHost {
 public:
  explicit PreviewHost(std::function<void()> onClosed)
      : window_(new TPreviewWindow(std::move(onClosed))) {}
  // The window has no parent, so nothing else deletes it.
  ~PreviewHost() override { delete window_; }
  void Show(int width, int height) override { window_->Show(width, height); }
  void SetCaption(const std::string& caption) override { window_->SetCaption(caption); }
  void DrawBitmap(const TBitmap& bitmap) override { window_->DrawBitmap(bitmap); }

 private:
  TPreviewWindow* window_;
};

}  // namespace

void InstallPreviewWindows() {
  SetPreviewHostFactory([](std::function<void()> onClosed) -> std::unique_ptr<TPreviewWindowHost> {
    return std::make_unique<PreviewHost>(std::move(onClosed));
  });
}

}  // namespace qv
