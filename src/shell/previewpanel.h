// The preview player panel in the lower right corner of the main window: a black picture area,
// the position bar whose thumb follows the position and whose selection shows the part played, the current and total time, play/pause,
// stop and mute buttons, the volume bar and the track menu. It plays the source of the selected
// task (play button) or its converted output (PlayOutput) with its own player component. The
// source plays with the sound track and the text subtitle the task's output will hold (the
// subtitle drawn as the conversion burns it in); the track menu chooses others while it plays.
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
#include <vector>

#include "media/player.h"
#include "platform/paths.h"

class QLabel;
class QMenu;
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

// The tracks the track menu offers for a source: its sound tracks and its text subtitles (its
// own and the files beside it), and the ones its task's output holds.
struct TPreviewTrack {
  QString Text;        // as the menu shows it
  int Stream = -1;     // sound: the stream index in the source
  std::string File;    // subtitle: the file ("" for the source itself)
  int Ordinal = -1;    // subtitle: counted from 0 among the subtitle streams of its file
  std::string Charset;  // subtitle: the encoding it is read in ("" for UTF-8)
};
struct TPreviewTracks {
  std::vector<TPreviewTrack> Audio, Subtitles;
  int AudioChosen = -1;     // into Audio; -1: the first sound stream plays
  int SubtitleChosen = -1;  // into Subtitles; -1: none is drawn
};

class TPreviewPanel : public QWidget {
  Q_OBJECT
 public:
  // Answers the selected task's source and output file, or row 0's when none is selected; false
  // when the task list is empty.
  using TTaskSource = std::function<bool(std::string& inputFile, std::string& outputFile)>;
  using TLogWriter = std::function<void(const std::string& line)>;
  // Answers the tracks of the selected task's source and the ones its output holds; false when
  // they are not known (the file plays with its first sound track and no subtitle).
  using TTrackSource = std::function<bool(const std::string& inputFile, TPreviewTracks& tracks)>;

  // paths: where the pictures and the library folder are.
  explicit TPreviewPanel(const TAppPaths& paths, QWidget* parent = nullptr);
  // appDir: a portable program folder with a trailing "/".
  explicit TPreviewPanel(const std::string& appDir, QWidget* parent = nullptr)
      : TPreviewPanel(PortablePaths(appDir), parent) {}
  ~TPreviewPanel() override;

  void SetTaskSource(TTaskSource source) { taskSource_ = std::move(source); }
  void SetTrackSource(TTrackSource source) { trackSource_ = std::move(source); }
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
  QToolButton* RzBtnTracks;  // opens TracksMenu
  QMenu* TracksMenu;         // "音轨": the sound tracks; "字幕": "无" and the text subtitles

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
  // Plays sound track k / draws subtitle k of the menu's tracks (-1: none), also while playing.
  void ChooseAudio(int k);
  void ChooseSubtitle(int k);
  const TPreviewTracks& Tracks() const { return tracks_; }

 public:
  // The player's events (public for tests that drive the panel with synthetic ones).
  void FileOpened(int64_t duration, int32_t frameWidth, int32_t frameHeight, int32_t& screenWidth,
                  int32_t& screenHeight);
  void PositionChanged(int64_t pts);
  void StateChanged(TPlayState state);

 private:
  void startPlay(const std::string& file, bool source);
  void fillTracksMenu();
  void setTag(int tag);
  void positionBarChanged();
  void writeLog(const std::string& line);

  const TAppPaths paths_;
  TTaskSource taskSource_;
  TTrackSource trackSource_;
  TPreviewTracks tracks_;  // of the source that plays; empty for an output
  TLogWriter logWriter_;
  int tag_ = 0;
  // Events of a playback that ended before the current one are dropped: each open gets a number.
  std::atomic<int> serial_{0};
  std::unique_ptr<TRGBSurface> surface_;
  std::unique_ptr<TFFPlayer> player_;
};

}  // namespace shell
}  // namespace qv
