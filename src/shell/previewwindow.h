// The conversion preview window: the picture a job is converting, with its time as caption, in
// a small tool window that stays on top. Registered with the engine's previewer as the factory
// of its windows (InstallPreviewWindows).
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <memory>

#include "media/previewer.h"

namespace qv {

class TPreviewWindow : public QWidget, public TPreviewWindowHost {
 public:
  explicit TPreviewWindow(std::function<void()> onClosed);

  void Show(int width, int height) override;
  void SetCaption(const std::string& caption) override;
  void DrawBitmap(const TBitmap& bitmap) override;

  const QImage& Picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClosed_;
  QImage picture_;
  bool dragging_ = false;
  QPoint dragOffset_;  // cursor position relative to the window's top left while dragging
};

// Makes the engine's preview pictures appear in TPreviewWindow windows.
void InstallPreviewWindows();

}  // namespace qv
