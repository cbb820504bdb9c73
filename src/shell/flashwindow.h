// The animated advertisement window: a small window of its own that plays an animated picture
// (GIF, WebP, APNG, MNG: whatever the toolkit's movie support reads), scaled to fit, looping.
// Flash movies are not playable here; the window keeps the movie command callback, so a movie
// that says "quit" closes it. Closing only hides the window: the next showing tick shows it again.
//
// Threads: GUI thread only.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAction;
class QMenu;
class QMovie;

namespace qv {
namespace shell {

class TFrmFlash : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 341;
  static constexpr int kClientHeight = 285;
  static constexpr int kLeft = 930;
  static constexpr int kTop = 450;

  explicit TFrmFlash(QWidget* parent = nullptr);
  ~TFrmFlash() override;

  // Loads a movie file and starts playing it, looping, scaled to fit the window with its
  // proportions kept. False when the file cannot be played (the window then shows nothing).
  bool LoadMovie(const QString& file);
  QString MovieFile() const { return movieFile_; }
  QMovie* Movie() const { return movie_; }

  // A command of the movie: "quit" (exactly) closes the window; others are passed on.
  void MovieCommand(const QString& command, const QString& args);

  QLabel* MovieView;  // fills the window
  QMenu* PopupMenu;   // "关闭"
  QAction* ActClose;

 signals:
  void CommandReceived(const QString& command, const QString& args);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void fitMovie();

  QMovie* movie_ = nullptr;
  QString movieFile_;
  bool dragging_ = false;
  QPoint dragPointer_;  // pointer position on the screen when the drag began
  QPoint dragCorner_;   // the window's top-left corner then
};

}  // namespace shell
}  // namespace qv
