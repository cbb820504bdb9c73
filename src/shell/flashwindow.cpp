#include "shell/flashwindow.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QVBoxLayout>

#include "shell/uiservices.h"

namespace qv {
namespace shell {

TFrmFlash::TFrmFlash(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("FrmFlash"));
  setWindowTitle(ApplicationTitle());
  setFixedSize(kClientWidth, kClientHeight);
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
}

TFrmFlash::~TFrmFlash() = default;

bool TFrmFlash::LoadMovie(const QString& file) {
  if (movie_) {
    MovieView->setMovie(nullptr);
    movie_->stop();
    movie_->deleteLater();
    movie_ = nullptr;
  }
  MovieView->clear();
  movieFile_ = file;
  auto* movie = new QMovie(file, QByteArray(), this);
  if (!movie->isValid()) {
    delete movie;
    return false;
  }
  movie_ = movie;
  movie_->setCacheMode(QMovie::CacheAll);
  // Looping whatever loop count the file asks for.
  connect(movie_, &QMovie::finished, movie_, &QMovie::start);
  MovieView->setMovie(movie_);
  movie_->jumpToFrame(0);
  fitMovie();
  movie_->start();
  return true;
}

void TFrmFlash::fitMovie() {
  QSize frame = movie_->currentImage().size();
  if (frame.isEmpty()) frame = QImageReader(movieFile_).size();
  if (frame.isEmpty()) return;
  movie_->setScaledSize(frame.scaled(size(), Qt::KeepAspectRatio));
}

void TFrmFlash::MovieCommand(const QString& command, const QString&) {
  if (command == QLatin1String("quit")) close();
}

void TFrmFlash::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  if (dragging_) return;
  dragging_ = true;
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
