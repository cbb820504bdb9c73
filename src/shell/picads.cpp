/*
 * A clickable label that shows the picture advertisement: LoadPicture switches between a looping
 * QMovie and a still pixmap, SetLink stores the target and sets it as the hint, and a left-button
 * release inside the label opens the link through the UI services when it starts with "http".
 */
#include "shell/picads.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QTextDocument>
#include <QUrl>

#include "shell/uiservices.h"

namespace qv {
namespace shell {

TPicAds::TPicAds(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("PicAds"));
  setMinimumSize(kWidth, kHeight);
  setAlignment(Qt::AlignCenter);
  setScaledContents(false);
  setCursor(Qt::PointingHandCursor);
}

bool TPicAds::LoadPicture(const QString& file) {
  QImageReader reader(file);
  if (!reader.canRead()) return false;
  // Any frame count other than exactly 1 from a format that can animate plays as a movie.
  const bool animated = reader.supportsAnimation() && reader.imageCount() != 1;
  // The old movie is detached from the label before it is stopped and deleted later, so the label
  // never holds a deleted movie.
  if (movie_) {
    setMovie(nullptr);
    movie_->stop();
    movie_->deleteLater();
    movie_ = nullptr;
  }
  if (animated) {
    movie_ = new QMovie(file, QByteArray(), this);
    // Restarting on finished loops the movie however many times the file asks it to play.
    connect(movie_, &QMovie::finished, movie_, &QMovie::start);
    setMovie(movie_);
    movie_->start();
  } else {
    QPixmap picture(file);
    if (picture.isNull()) return false;
    setPixmap(picture);
  }
  pictureFile_ = file;
  return true;
}

void TPicAds::SetLink(const QString& link) {
  link_ = link;
  // A hint that looks like markup would be shown as markup: such a link is written out escaped.
  setToolTip(Qt::mightBeRichText(link)
                 ? QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(link.toHtmlEscaped())
                 : link);
}

bool TPicAds::IsOpenableLink(const QString& link) {
  return link.left(4).compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

bool TPicAds::OpenLink() {
  const QString link = Link();
  if (link.isEmpty() || !IsOpenableLink(link)) return false;
  Ui().OpenLocation(QUrl(link));
  return true;
}

void TPicAds::mouseReleaseEvent(QMouseEvent* event) {
  // The release must fall inside the label, so a press dragged off it opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OpenLink();
  QLabel::mouseReleaseEvent(event);
}

}  // namespace shell
}  // namespace qv
