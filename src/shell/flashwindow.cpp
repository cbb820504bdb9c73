/*
 * Shows a splash window that plays an animation. Formats the toolkit can animate use QMovie, while
 * animated PNG and anything else the toolkit cannot read use TMovieDecoder, paced by a single-shot
 * precise timer. LoadMovie always calls stopMovie first, so only one of movie_ and decoder_ is
 * active. Show and hide events pause and resume whichever is active. The window can be dragged
 * with the left button, closed with Escape, closed from its right-click menu, or closed by a
 * "quit" command.
 */
#include "shell/flashwindow.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include "media/moviedecoder.h"
#include "shell/uiservices.h"

namespace qv {
namespace shell {

namespace {

// An animated PNG: its animation chunk comes before the first picture data.
bool IsAnimatedPng(const QString& file) {
  // Only the first 64 KiB are read. An acTL chunk found before any IDAT counts as animated, and an
  // acTL beyond that range is missed.
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(1 << 16);
  // A file that does not start with the PNG signature is never treated as animated.
  if (!head.startsWith("\x89PNG\r\n\x1a\n")) return false;
  const qsizetype actl = head.indexOf("acTL");
  const qsizetype idat = head.indexOf("IDAT");
  return actl >= 0 && (idat < 0 || actl < idat);
}

// Waiting time when the decoder has no picture ready yet.
constexpr int kPollMs = 5;

}  // namespace

TFrmFlash::TFrmFlash(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("FrmFlash"));
  setWindowTitle(ApplicationTitle());
  setFixedSize(kClientWidth, kClientHeight);
  // The window's size and position are fixed constants; dragging later moves it.
  move(kLeft, kTop);

  MovieView = new QLabel(this);
  MovieView->setObjectName(QStringLiteral("MovieView"));
  MovieView->setAlignment(Qt::AlignCenter);
  MovieView->setAttribute(Qt::WA_TranslucentBackground, true);
  MovieView->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(MovieView);

  PopupMenu = new QMenu(this);
  ActClose = PopupMenu->addAction(tr("关闭"));
  connect(ActClose, &QAction::triggered, this, &QWidget::close);
  connect(this, &TFrmFlash::CommandReceived, this, &TFrmFlash::MovieCommand);

  frameTimer_ = new QTimer(this);
  frameTimer_->setSingleShot(true);
  // A single-shot precise timer: each frame schedules the next one from its own duration.
  frameTimer_->setTimerType(Qt::PreciseTimer);
  connect(frameTimer_, &QTimer::timeout, this, &TFrmFlash::nextDecodedFrame);
  clock_.start();
}

TFrmFlash::~TFrmFlash() { stopMovie(); }

void TFrmFlash::stopMovie() {
  if (movie_) {
    // The label lets go of the movie before the movie is stopped and deleted, so it never paints
    // from a dead movie.
    MovieView->setMovie(nullptr);
    movie_->stop();
    movie_->deleteLater();
    movie_ = nullptr;
  }
  frameTimer_->stop();
  decoder_.reset();  // stops its thread
  // Resetting the schedule and the frame count means the next movie times itself from its first
  // frame.
  nextDue_ = -1;
  framesShown_ = 0;
  MovieView->clear();
}

bool TFrmFlash::LoadMovie(const QString& file) {
  stopMovie();
  movieFile_ = file;
  // Animated pictures the toolkit reads, and still pictures, go through its movie support;
  // APNG (a still picture to the toolkit) and video through our decoder.
  QImageReader reader(file);
  const bool toolkitReads = reader.canRead();
  // Example routing: an animated GIF goes to QMovie. A file the toolkit cannot read goes to the
  // decoder, and false comes back if the decoder also fails. An APNG tries the decoder first and
  // falls back to a still picture in QMovie. An ordinary still picture goes to QMovie.
  if (toolkitReads && reader.supportsAnimation()) return playWithToolkit(file);
  if (!toolkitReads || IsAnimatedPng(file)) {
    auto decoder = std::make_unique<TMovieDecoder>();
    if (decoder->Open(file.toStdString(), kClientWidth, kClientHeight)) {
      decoder_ = std::move(decoder);
      // The first frame is shown right away; every later one comes from the timer.
      nextDecodedFrame();
      return true;
    }
    if (!toolkitReads) return false;
  }
  return playWithToolkit(file);
}

bool TFrmFlash::playWithToolkit(const QString& file) {
  auto* movie = new QMovie(file, QByteArray(), this);
  // An unreadable movie is deleted at once and nothing is kept.
  if (!movie->isValid()) {
    delete movie;
    return false;
  }
  movie_ = movie;
  movie_->setCacheMode(QMovie::CacheAll);
  // Looping whatever loop count the file asks for.
  connect(movie_, &QMovie::finished, movie_, &QMovie::start);
  MovieView->setMovie(movie_);
  // Jumping to frame 0 loads the first image so that fitMovie can read its size before playback
  // starts.
  movie_->jumpToFrame(0);
  fitMovie();
  movie_->start();
  return true;
}

void TFrmFlash::nextDecodedFrame() {
  if (!decoder_) return;
  TMovieFrame frame;
  if (!decoder_->TakeFrame(frame)) {
    // Nothing ready: the decoder is behind (wait a little, then go on from that moment), or the
    // movie has ended for good (the last picture stays).
    if (!decoder_->Finished()) {
      nextDue_ = -1;
      frameTimer_->start(kPollMs);
    }
    // A decoder that failed before showing any frame leaves the view empty instead of showing a
    // stale picture.
    if (decoder_->Failed() && framesShown_ == 0) MovieView->clear();
    return;
  }
  // The image wraps the frame's buffer as 4 bytes per pixel without copying. That only holds until
  // setPixmap copies it.
  const QImage picture(frame.Pixels.data(), frame.Width, frame.Height, frame.Width * 4,
                       QImage::Format_ARGB32);
  MovieView->setPixmap(QPixmap::fromImage(picture));  // copies the pixels
  ++framesShown_;
  const qint64 now = clock_.elapsed();
  if (nextDue_ < 0) nextDue_ = now;
  // The duration divided by 1000 is added to the millisecond schedule. Example: a duration of
  // 40000 starts the next frame 40 ms after this one was due.
  nextDue_ += frame.Duration / 1000;
  // A window that fell far behind (it was busy) does not race to catch up.
  if (nextDue_ < now - 1000) nextDue_ = now;
  // A frame that is already late is shown at once, with a 0 ms wait.
  frameTimer_->start(int(std::max<qint64>(0, nextDue_ - now)));
}

void TFrmFlash::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (movie_) movie_->setPaused(false);
  // After a hide, which stopped the timer, playback restarts from the present moment instead of
  // replaying the missed time.
  if (decoder_ && !frameTimer_->isActive()) {
    nextDue_ = -1;
    nextDecodedFrame();
  }
}

void TFrmFlash::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Only a running movie is paused, and the frame timer always stops.
  if (movie_ && movie_->state() == QMovie::Running) movie_->setPaused(true);
  frameTimer_->stop();
}

void TFrmFlash::fitMovie() {
  QSize frame = movie_->currentImage().size();
  if (frame.isEmpty()) frame = QImageReader(movieFile_).size();
  if (frame.isEmpty()) return;
  // The movie is scaled to fit the window and keeps its aspect ratio. Example: 800×400 in a
  // 400×300 window becomes 400×200.
  movie_->setScaledSize(frame.scaled(size(), Qt::KeepAspectRatio));
}

void TFrmFlash::MovieCommand(const QString& command, const QString&) {
  // Any command other than "quit" is ignored, along with its argument.
  if (command == QLatin1String("quit")) close();
}

void TFrmFlash::mousePressEvent(QMouseEvent* event) {
  // A right-button press goes to the base class, so the context menu can open instead of a drag
  // starting.
  if (event->button() == Qt::RightButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  if (dragging_) return;
  dragging_ = true;
  // Grabbing the mouse keeps move events coming while the pointer is outside the window. The
  // pointer and corner are stored so each move offsets the corner by the pointer's total travel.
  grabMouse();
  dragPointer_ = event->globalPosition().toPoint();
  dragCorner_ = pos();
}

void TFrmFlash::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  move(dragCorner_ + (event->globalPosition().toPoint() - dragPointer_));
}

void TFrmFlash::mouseReleaseEvent(QMouseEvent*) {
  if (!dragging_) return;
  dragging_ = false;
  // The grab is released only when this widget started a drag.
  releaseMouse();
}

void TFrmFlash::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TFrmFlash::contextMenuEvent(QContextMenuEvent* event) { PopupMenu->popup(event->globalPos()); }

}  // namespace shell
}  // namespace qv
