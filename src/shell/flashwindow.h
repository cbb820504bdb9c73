// The animated advertisement window: a small window of its own that plays an animated picture
// or a short video, scaled to fit with its shape kept, looping, without sound. GIF, WebP and MNG
// go through the toolkit's movie support; APNG and video files through our own decoder; a still
// picture simply stays. Flash movies are not playable here; the window keeps the movie command
// callback, so a movie that says "quit" closes it. Closing only hides the window (playing pauses
// while it is hidden): the next showing tick shows it again.
//
// Threads: GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QAction;
class QMenu;
class QMovie;
class QTimer;

namespace qv {
class TMovieDecoder;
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
  // The toolkit's movie when it plays the file, else null.
  QMovie* Movie() const { return movie_; }
  // Our decoder when it plays the file (APNG, video), else null.
  TMovieDecoder* Decoder() const { return decoder_.get(); }
  // Pictures of the decoder's movie shown so far.
  int FramesShown() const { return framesShown_; }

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
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void stopMovie();
  void fitMovie();
  bool playWithToolkit(const QString& file);
  // Shows the decoder's next picture when its time has come and sets the timer for the one after.
  void nextDecodedFrame();

  QMovie* movie_ = nullptr;
  std::unique_ptr<TMovieDecoder> decoder_;
  QTimer* frameTimer_ = nullptr;
  QElapsedTimer clock_;
  qint64 nextDue_ = -1;  // clock_ time (ms) at which the next decoded picture is due; -1: now
  int framesShown_ = 0;
  QString movieFile_;
  bool dragging_ = false;
  QPoint dragPointer_;  // pointer position on the screen when the drag began
  QPoint dragCorner_;   // the window's top-left corner then
};

}  // namespace shell
}  // namespace qv
