// The picture advertisement of the "资源推荐" page: a picture (animated when it has several
// frames) centred and not stretched, its link kept as the hint, the hand cursor over it, and a
// click that opens the link when it is a web address.
//
// Threads: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

class QMovie;

namespace qv {
namespace shell {

class TPicAds : public QLabel {
  Q_OBJECT
 public:
  static constexpr int kWidth = 542;
  static constexpr int kHeight = 77;

  explicit TPicAds(QWidget* parent = nullptr);

  // Shows a picture file; false when it cannot be read (the previous picture stays).
  bool LoadPicture(const QString& file);
  QString PictureFile() const { return pictureFile_; }
  QMovie* Movie() const { return movie_; }

  // The link of the picture on show, kept as the control's hint (shown as its characters, even
  // when it looks like markup).
  void SetLink(const QString& link);
  QString Link() const { return link_; }

  // True when the first four characters of link are "http", in any case.
  static bool IsOpenableLink(const QString& link);

  // What a click does: opens the link through the desktop when it is openable. True when it
  // was handed to the desktop.
  bool OpenLink();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QMovie* movie_ = nullptr;
  QString pictureFile_;
  QString link_;
};

}  // namespace shell
}  // namespace qv
