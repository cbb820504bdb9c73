// The preview player panel in the lower right corner of the main window: a black picture area,
// the position bar whose thumb follows the position and whose selection shows the part played, the current and total time, play/pause,
// stop and mute buttons and the volume bar. It plays the source of the selected task (play
// button) or its converted output (PlayOutput) with its own player component.
//
// Threads: GUI thread only. The player's events from its play thread (states, pictures) are
// handed to the GUI thread with queued calls; OnFileOpen and OnPosition arrive on the GUI thread
// through the process's dispatcher.
#pragma once

#include <QImage>
#include <QSlider>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "media/player.h"
#include "platform/paths.h"

class QLabel;
class QToolButton;

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {
class TRGBSurface;
namespace shell {

// The position bar: a slider that also shows a selection range (the part played) and can hide
// its thumb. A click beside the thumb moves it to the clicked place; userReleased is emitted
// when the mouse button is let go after it moved the thumb.
class TPositionBar : public QSlider {
  Q_OBJECT
 public:
  explicit TPositionBar(QWidget* parent = nullptr);
  void SetSelection(int start, int end);
  void SetSelStart(int start) { SetSelection(start, selEnd_); }
  void SetSelEnd(int end) { SetSelection(selStart_, end); }
  int SelStart() const { return selStart_; }
  int SelEnd() const { return selEnd_; }
  void SetThumbVisible(bool visible);
  bool ThumbVisible() const { return thumbVisible_; }

 signals:
  void userReleased();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int pressValue_ = 0;
  int selStart_ = 0;
  int selEnd_ = 0;
  bool thumbVisible_ = true;
};

// The black picture area; paints the last picture it was given.
class TVideoArea : public QWidget {
  Q_OBJECT
 public:
  explicit TVideoArea(QWidget* parent = nullptr);
  void SetImage(const QImage& image);
  void Clear();
  const QImage& Image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

class TPreviewPanel : public QWidget {
  Q_OBJECT
 public:
  // Answers the selected task's source and output file, or row 0's when none is selected; false
  // when the task list is empty.
  using TTaskSource = std::function<bool(std::string& inputFile, std::string& outputFile)>;
  using TLogWriter = std::function<void(const std::string& line)>;

  // paths: where the pictures and the library folder are.
  explicit TPreviewPanel(const TAppPaths& paths, QWidget* parent = nullptr);
  // appDir: a portable program folder with a trailing "/".
  explicit TPreviewPanel(const std::string& appDir, QWidget* parent = nullptr)
      : TPreviewPanel(PortablePaths(appDir), parent) {}
  ~TPreviewPanel() override;

  void SetTaskSource(TTaskSource source) { taskSource_ = std::move(source); }
  // Where the panel's log lines go (the day log); without one they are dropped.
  void SetLogWriter(TLogWriter writer) { logWriter_ = std::move(writer); }

  // ---- controls
  TVideoArea* RzPanPlay;
  TPositionBar* TrackPlay;
  QLabel* lbPts;
  QLabel* lbDelimiter;
  QLabel* lbDuration;
  QToolButton* RzBtnPlay;  // property "tag": 0 stopped, 1 playing, 2 paused
  QToolButton* RzBtnStop;
  QToolButton* RzBtnMute;
  QSlider* TrackVol;

  TFFPlayer& Player() { return *player_; }
  int Tag() const { return tag_; }
  int64_t PlayDuration = 0;  // microseconds, 0 before any file
  bool PositionUpdating = false;

 public slots:
  void PlayClicked();
  void StopClicked();
  void MuteClicked();
  // "播放输出的文件": plays the selected task's output, whatever the current state.
  void PlayOutput();

 public:
  // The player's events (public for tests that drive the panel with synthetic ones).
  void FileOpened(int64_t duration, int32_t frameWidth, int32_t frameHeight, int32_t& screenWidth,
                  int32_t& screenHeight);
  void PositionChanged(int64_t pts);
  void StateChanged(TPlayState state);

 private:
  void startPlay(const std::string& file);
  void setTag(int tag);
  void positionBarChanged();
  void writeLog(const std::string& line);

  const TAppPaths paths_;
  TTaskSource taskSource_;
  TLogWriter logWriter_;
  int tag_ = 0;
  // Events of a playback that ended before the current one are dropped: each open gets a number.
  std::atomic<int> serial_{0};
  std::unique_ptr<TRGBSurface> surface_;
  std::unique_ptr<TFFPlayer> player_;
};

}  // namespace shell
}  // namespace qv
