/*
 * A compact media preview: a 200×150 picture area, a position bar that marks the played range,
 * time labels, play, stop and mute buttons, a volume bar and a track menu, all driving one
 * TFFPlayer. The play button's tag_ holds the state (0 stopped, 1 playing, 2 paused), and
 * PlayClicked steps it. Frames and state changes from the player are posted to the panel's thread
 * and carry serial_, which startPlay raises after each Open, so events of an earlier file are
 * dropped. Position values on the bar are pixels, mapped to and from the player's time by the
 * bar's maximum.
 */
#include "shell/previewpanel.h"

#include <QApplication>
#include <QActionGroup>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>

#include "media/rgbsurface.h"
#include "media/util.h"
#include "tasks/taskprep.h"

namespace qv::shell {

namespace {
constexpr int kAreaWidth = 200;
constexpr int kAreaHeight = 150;
constexpr int kButton = 20;
}  // namespace

// ---- position bar ----------------------------------------------------------------------------

TPositionBar::TPositionBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setTickPosition(QSlider::NoTicks);
  setPageStep(1);
  setSingleStep(1);
}

void TPositionBar::SetSelection(int start, int end) {
  // Repaints only when the range actually changes.
  if (start == selStart_ && end == selEnd_) return;
  selStart_ = start;
  selEnd_ = end;
  update();
}

void TPositionBar::SetThumbVisible(bool visible) {
  if (visible == thumbVisible_) return;
  thumbVisible_ = visible;
  update();
}

// Groove, then played band, then thumb, drawn as separate passes so the thumb can be left out for
// a file without a duration.
void TPositionBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  opt.subControls = QStyle::SC_SliderGroove;
  style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
  // The played range over the groove.
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
  const int range = maximum() - minimum();
  if (range > 0 && selEnd_ > selStart_) {
    auto at = [&](int v) {
      // 64-bit product against overflow; for example a groove 180 wide, range 200 and v 100 give
      // left + 90.
      return groove.left() + int(int64_t(groove.width()) * (v - minimum()) / range);
    };
    // The band spans from two pixels above the groove's centre to one below, four pixels high.
    QRect band(QPoint(at(selStart_), groove.center().y() - 2), QPoint(at(selEnd_), groove.center().y() + 1));
    p.fillRect(band, palette().color(QPalette::Highlight));
  }
  if (thumbVisible_) {
    opt.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
  }
}

void TPositionBar::mousePressEvent(QMouseEvent* event) {
  // Recorded on every press so that the release can tell whether the value moved.
  pressValue_ = value();
  if (event->button() == Qt::LeftButton && maximum() > minimum()) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const QPoint at = event->position().toPoint();
    if (!handle.contains(at)) {
      // A click beside the thumb puts it where the bar was clicked (not one step towards it);
      // the press then holds the thumb, so that it can be dragged on from there.
      const QRect groove =
          style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
      // At least 1, so a handle as wide as the groove cannot give a zero span; for example groove
      // 200 and handle 10 give span 190.
      const int span = std::max(groove.width() - handle.width(), 1);
      // Offset by half the handle so the thumb's centre lands under the cursor: a click 100 pixels
      // into that groove gives x 95, which with range 0..200 becomes value 100.
      const int x = at.x() - groove.left() - handle.width() / 2;
      setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), x, span,
                                               opt.upsideDown));
    }
  }
  QSlider::mousePressEvent(event);
}

void TPositionBar::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  // A click on the thumb that moves nothing emits nothing, so no seek follows.
  if (value() != pressValue_) emit userReleased();
}

// ---- picture area ----------------------------------------------------------------------------

TVideoArea::TVideoArea(QWidget* parent) : QWidget(parent) {
  // paintEvent fills every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void TVideoArea::SetImage(const QImage& image) {
  image_ = image;
  update();
}

void TVideoArea::Clear() {
  image_ = QImage();
  // repaint draws the black area at once rather than on a later event pass.
  repaint();
}

void TVideoArea::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  // Drawn unscaled at the top left; the surface is made the area's own size.
  if (!image_.isNull()) p.drawImage(QPoint(0, 0), image_);
}

// ---- panel -----------------------------------------------------------------------------------

TPreviewPanel::TPreviewPanel(const TAppPaths& paths, QWidget* parent)
    : QWidget(parent), paths_(paths) {
  setObjectName(QStringLiteral("PreviewPanel"));
  // 232 high to hold the 150-pixel area, the bar at 154, the labels at 180 and the 20-pixel
  // buttons at 204, ending at 224.
  setFixedSize(kAreaWidth, 232);

  RzPanPlay = new TVideoArea(this);
  RzPanPlay->setObjectName(QStringLiteral("RzPanPlay"));
  RzPanPlay->setGeometry(0, 0, kAreaWidth, kAreaHeight);

  TrackPlay = new TPositionBar(this);
  TrackPlay->setObjectName(QStringLiteral("TrackPlay"));
  TrackPlay->setGeometry(0, 154, kAreaWidth, 22);
  // A provisional range; FileOpened sets the maximum to the bar's width in pixels.
  TrackPlay->setRange(0, kAreaWidth);

  lbPts = new QLabel(QStringLiteral("00:00:00"), this);
  lbPts->setObjectName(QStringLiteral("lbPts"));
  lbDelimiter = new QLabel(QStringLiteral("/"), this);
  lbDelimiter->setObjectName(QStringLiteral("lbDelimiter"));
  lbDuration = new QLabel(QStringLiteral("00:00:00"), this);
  lbDuration->setObjectName(QStringLiteral("lbDuration"));
  for (QLabel* l : {lbPts, lbDelimiter, lbDuration})
    l->setStyleSheet(QStringLiteral("color: #e0e0e0;"));
  lbPts->setGeometry(4, 180, 60, 16);
  lbDelimiter->setGeometry(66, 180, 8, 16);
  lbDuration->setGeometry(76, 180, 60, 16);

  auto button = [this](const char* name, int x) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, 204, kButton, kButton);
    b->setIconSize(QSize(kButton, kButton));
    b->setAutoRaise(true);
    return b;
  };
  RzBtnPlay = button("RzBtnPlay", 2);
  RzBtnStop = button("RzBtnStop", 26);
  RzBtnMute = button("RzBtnMute", 50);
  RzBtnStop->setToolTip(tr("停止播放"));
  RzBtnMute->setToolTip(tr("静音"));
  RzBtnStop->setIcon(QIcon(QString::fromStdString(paths_.ShippedDir + "images/stop.bmp")));
  RzBtnMute->setIcon(QIcon(QString::fromStdString(paths_.ShippedDir + "images/mute.bmp")));
  RzBtnMute->setCheckable(true);
  RzBtnStop->setEnabled(false);
  RzBtnMute->setEnabled(false);
  // setTag needs RzBtnPlay, so it follows the buttons' creation.
  setTag(0);

  TrackVol = new QSlider(Qt::Horizontal, this);
  TrackVol->setObjectName(QStringLiteral("TrackVol"));
  TrackVol->setGeometry(78, 204, 96, kButton);

  // The track menu: the sound track and the subtitle the preview plays.
  RzBtnTracks = button("RzBtnTracks", 178);
  RzBtnTracks->setArrowType(Qt::DownArrow);
  RzBtnTracks->setToolTip(tr("音轨和字幕"));
  RzBtnTracks->setPopupMode(QToolButton::InstantPopup);
  TracksMenu = new QMenu(this);
  TracksMenu->setObjectName(QStringLiteral("TracksMenu"));
  RzBtnTracks->setMenu(TracksMenu);
  RzBtnTracks->setEnabled(false);
  TrackVol->setRange(0, 255);
  TrackVol->setValue(10);

  connect(RzBtnPlay, &QToolButton::clicked, this, &TPreviewPanel::PlayClicked);
  connect(RzBtnStop, &QToolButton::clicked, this, &TPreviewPanel::StopClicked);
  connect(RzBtnMute, &QToolButton::clicked, this, &TPreviewPanel::MuteClicked);
  // Connected after the initial value is set and used only once player_ exists below; a value
  // change before player_ is created would dereference a null pointer.
  connect(TrackVol, &QSlider::valueChanged, this,
          [this](int v) { player_->SetAudioVolume(v); });
  // While dragged the volume bar shows its position.
  auto showVolume = [this](int v) {
    const QString text = QStringLiteral("Pos: %1").arg(v);
    TrackVol->setToolTip(text);
    QToolTip::showText(TrackVol->mapToGlobal(QPoint(TrackVol->width() / 2, 0)), text, TrackVol);
  };
  connect(TrackVol, &QSlider::sliderMoved, this, showVolume);
  connect(TrackVol, &QSlider::sliderPressed, this, [this, showVolume] { showVolume(TrackVol->value()); });
  connect(TrackVol, &QSlider::sliderReleased, this, [this] {
    TrackVol->setToolTip(QString());
    QToolTip::hideText();
  });
  // Keyboard moves seek at once; a drag or click seeks once when the button is let go.
  connect(TrackPlay, &QSlider::valueChanged, this, [this] {
    // While the left button is down anywhere, intermediate values of a drag do not seek; the
    // release seeks through userReleased.
    if (QApplication::mouseButtons() & Qt::LeftButton) return;
    positionBarChanged();
  });
  connect(TrackPlay, &TPositionBar::userReleased, this, [this] { positionBarChanged(); });

  // The player and its picture surface.
  player_ = std::make_unique<TFFPlayer>();
  surface_ = std::make_unique<TRGBSurface>(kAreaWidth, kAreaHeight);
  surface_->OnImage = [this](const uint8_t* px, int stride, int w, int h, int64_t) {
    // This image only wraps the surface's buffer, so a deep copy is taken before the frame is
    // posted; the serial is read now, when the frame belongs to its file.
    QImage image(px, w, h, stride, QImage::Format_RGB32);
    QImage copy = image.copy();
    const int serial = serial_.load();
    QMetaObject::invokeMethod(
        this,
        [this, copy, serial] {
          if (serial == serial_.load()) RzPanPlay->SetImage(copy);
        },
        Qt::QueuedConnection);
  };
  // Called directly, not posted: the player reads the area's size back through the two reference
  // arguments.
  player_->OnFileOpen = [this](int64_t d, int32_t fw, int32_t fh, int32_t& sw, int32_t& sh) {
    FileOpened(d, fw, fh, sw, sh);
  };
  player_->OnPosition = [this](int64_t pts) { PositionChanged(pts); };
  player_->OnState = [this](TPlayState s) {
    const int serial = serial_.load();
    QMetaObject::invokeMethod(
        this,
        [this, s, serial] {
          if (serial == serial_.load()) StateChanged(s);
        },
        Qt::QueuedConnection);
  };
}

TPreviewPanel::~TPreviewPanel() {
  // Cleared before Stop so that no open callback reaches the panel while it is being torn down.
  player_->OnFileOpen = nullptr;
  player_->Stop(true);
  // Released here, in the body, before any member of the panel is destroyed.
  player_.reset();
}

void TPreviewPanel::writeLog(const std::string& line) {
  if (logWriter_) logWriter_(line);
}

void TPreviewPanel::setTag(int tag) {
  tag_ = tag;
  RzBtnPlay->setProperty("tag", tag);
  // Only the playing state shows the pause picture; stopped and paused show play.
  const char* picture = tag == 1 ? "images/pause.bmp" : "images/play.bmp";
  RzBtnPlay->setIcon(QIcon(QString::fromStdString(paths_.ShippedDir + picture)));
  RzBtnPlay->setToolTip(tag == 0 ? tr("开始播放") : tag == 1 ? tr("暂停播放") : tr("继续播放"));
}

void TPreviewPanel::startPlay(const std::string& file, bool source) {
  // The libraries are loaded at the first play; on failure the panel's state is left as it was.
  if (!player_->LibrariesLoaded() && !player_->LoadLibraries(paths_.LibraryDir())) {
    writeLog("***Load AVLib Fail: " + player_->LastError());
    return;
  }
  // A source plays with the tracks its output will hold; an output with its own first ones.
  tracks_ = TPreviewTracks();
  // Only a source asks trackSource_; when that fails, the tracks are reset to empty defaults.
  if (source && trackSource_ && !trackSource_(file, tracks_)) tracks_ = TPreviewTracks();
  const int audio = tracks_.AudioChosen;
  // An out-of-range choice, including the default of none chosen, sends -1.
  player_->SetAudioStream(audio >= 0 && size_t(audio) < tracks_.Audio.size()
                              ? tracks_.Audio[size_t(audio)].Stream
                              : -1);
  ChooseSubtitle(tracks_.SubtitleChosen);
  fillTracksMenu();
  RzPanPlay->Clear();
  bool ok = player_->Open(file, surface_.get());
  // Raised even when Open fails, so queued frames and states captured under the old serial are
  // dropped: a frame posted with serial 3 is ignored once the serial is 4.
  ++serial_;  // events of earlier files are stale from here on
  if (!ok) {
    writeLog("***Player Open File Fail: " + player_->LastError());
    return;
  }
  RzBtnStop->setEnabled(true);
  RzBtnMute->setEnabled(true);
  RzBtnMute->setChecked(player_->Mute());
  TrackVol->setValue(player_->AudioVolume());
  setTag(1);
}

void TPreviewPanel::PlayClicked() {
  std::string input, output;
  // Without a task, or when the task source declines, nothing happens.
  if (!taskSource_ || !taskSource_(input, output)) return;
  switch (tag_) {
    case 0:
      startPlay(input, true);
      break;
    case 1:
      player_->TogglePause();
      setTag(2);
      break;
    default:
      player_->TogglePause();
      setTag(1);
      break;
  }
}

void TPreviewPanel::PlayOutput() {
  std::string input, output;
  if (!taskSource_ || !taskSource_(input, output)) return;
  startPlay(output, false);
}

void TPreviewPanel::ChooseAudio(int k) {
  // Out-of-range indexes are ignored and the current choice stays.
  if (k < 0 || size_t(k) >= tracks_.Audio.size()) return;
  tracks_.AudioChosen = k;
  player_->SetAudioStream(tracks_.Audio[size_t(k)].Stream);
}

void TPreviewPanel::ChooseSubtitle(int k) {
  // Any out-of-range index, including -1 from the "none" entry, turns subtitles off.
  if (k < 0 || size_t(k) >= tracks_.Subtitles.size()) {
    tracks_.SubtitleChosen = -1;
    player_->SetSubtitle(-1);
    return;
  }
  const TPreviewTrack& t = tracks_.Subtitles[size_t(k)];
  // A failed library load returns without changing SubtitleChosen.
  if (!player_->LibrariesLoaded() && !player_->LoadLibraries(paths_.LibraryDir())) return;
  // On failure the choice falls back to none, so the menu built afterwards checks "none".
  if (!player_->SetSubtitle(t.Ordinal, t.File, t.Charset)) {
    writeLog("***Player Subtitle Fail: " + player_->LastError());
    tracks_.SubtitleChosen = -1;
    return;
  }
  tracks_.SubtitleChosen = k;
}

void TPreviewPanel::fillTracksMenu() {
  TracksMenu->clear();
  // The button is enabled only when there is at least one audio or subtitle track.
  RzBtnTracks->setEnabled(!tracks_.Audio.empty() || !tracks_.Subtitles.empty());
  if (tracks_.Audio.empty() && tracks_.Subtitles.empty()) return;
  // Headings as entries of their own: not every style writes a section's text.
  auto heading = [this](const QString& text) {
    QAction* a = TracksMenu->addAction(text);
    a->setEnabled(false);
    QFont font = a->font();
    font.setBold(true);
    a->setFont(font);
  };
  heading(tr("音轨"));
  auto* audio = new QActionGroup(TracksMenu);
  for (size_t k = 0; k < tracks_.Audio.size(); ++k) {
    QAction* a = TracksMenu->addAction(tracks_.Audio[k].Text);
    a->setCheckable(true);
    a->setChecked(int(k) == tracks_.AudioChosen ||
                  (tracks_.AudioChosen < 0 && k == 0));
    audio->addAction(a);
    connect(a, &QAction::triggered, this, [this, k] { ChooseAudio(int(k)); });
  }
  TracksMenu->addSeparator();
  heading(tr("字幕"));
  auto* subtitles = new QActionGroup(TracksMenu);
  QAction* none = TracksMenu->addAction(tr("无"));
  none->setCheckable(true);
  // Checked when no subtitle is chosen, so the group always has one checked entry.
  none->setChecked(tracks_.SubtitleChosen < 0);
  subtitles->addAction(none);
  connect(none, &QAction::triggered, this, [this] { ChooseSubtitle(-1); });
  for (size_t k = 0; k < tracks_.Subtitles.size(); ++k) {
    QAction* a = TracksMenu->addAction(tracks_.Subtitles[k].Text);
    a->setCheckable(true);
    a->setChecked(int(k) == tracks_.SubtitleChosen);
    subtitles->addAction(a);
    connect(a, &QAction::triggered, this, [this, k] { ChooseSubtitle(int(k)); });
  }
}

void TPreviewPanel::StopClicked() {
  player_->Stop(true);
  lbPts->setText(QStringLiteral("00:00:00"));
  RzBtnStop->setEnabled(false);
  RzBtnMute->setEnabled(false);
  setTag(0);
  TrackPlay->SetSelEnd(0);
}

void TPreviewPanel::MuteClicked() {
  player_->SetMute(!player_->Mute());
  RzBtnMute->setChecked(player_->Mute());
}

void TPreviewPanel::FileOpened(int64_t duration, int32_t frameWidth, int32_t frameHeight,
                               int32_t& screenWidth, int32_t& screenHeight) {
  writeLog("***Play File info: " + player_->Prober().FileInfoText());
  // The duration is printed divided by 1,000,000.
  writeLog("***Play File info: " + format("duration: %f, frame size: %dx%d", duration / 1000000.0,
                                          int(frameWidth), int(frameHeight)));
  // Tells the player to scale frames to the picture area's size.
  screenWidth = RzPanPlay->width();
  screenHeight = RzPanPlay->height();
  PlayDuration = duration;
  lbDuration->setText(QString::fromStdString(FormatDuration(duration)));
  TrackPlay->setTickInterval(5);
  TrackPlay->setTickPosition(QSlider::NoTicks);
  // Set around these programmatic changes so valueChanged does not turn them into a seek.
  PositionUpdating = true;
  // One step per pixel of the bar.
  TrackPlay->setMaximum(TrackPlay->width());
  TrackPlay->SetSelection(0, 0);
  // The thumb is hidden when the duration is not positive, as the position cannot be placed.
  TrackPlay->SetThumbVisible(duration > 0);
  TrackPlay->setValue(0);
  PositionUpdating = false;
}

void TPreviewPanel::PositionChanged(int64_t pts) {
  if (pts > 0) lbPts->setText(QString::fromStdString(FormatDuration(pts)));
  if (PlayDuration > 0 && pts > PlayDuration) {
    // The file plays on past the duration its header claimed: the range grows with it.
    PlayDuration = pts;
    lbDuration->setText(QString::fromStdString(FormatDuration(pts)));
  }
  if (pts >= 0 && PlayDuration > 0) {
    // For example a maximum of 200 and a position of 30 s into 120 s give 50.
    const int at = int(int64_t(TrackPlay->maximum()) * pts / PlayDuration);
    TrackPlay->SetSelEnd(at);
    // The thumb follows the position, except while the user holds it.
    if (!TrackPlay->isSliderDown() && !(QApplication::mouseButtons() & Qt::LeftButton &&
                                         TrackPlay->underMouse())) {
      PositionUpdating = true;
      TrackPlay->setValue(at);
      PositionUpdating = false;
    }
  }
}

void TPreviewPanel::StateChanged(TPlayState state) {
  switch (state) {
    case psEnd:
      // The end of a file returns to the stopped state, so the next Play click opens the file
      // afresh.
      player_->Stop(false);
      setTag(0);
      RzBtnStop->setEnabled(false);
      RzBtnMute->setEnabled(false);
      TrackPlay->SetSelStart(0);
      break;
    case psStop:
      RzPanPlay->Clear();
      break;
    default:
      break;
  }
}

void TPreviewPanel::positionBarChanged() {
  // Changes made by the panel itself, and a bar with no range, do not seek.
  if (PositionUpdating || TrackPlay->maximum() <= 0) return;
  if (QApplication::mouseButtons() & Qt::LeftButton) return;
  // For example a duration of 120,000,000, value 50 and maximum 200 seek to 30,000,000.
  player_->Seek(PlayDuration * TrackPlay->value() / TrackPlay->maximum());
}

}  // namespace qv::shell
