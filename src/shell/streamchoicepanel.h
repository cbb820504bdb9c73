// The choice of audio tracks and subtitles for one task ("音轨", "字幕"), shown in the properties
// dialog: the source's tracks by number, language, format and channels, the subtitle files beside
// it, and what to do with them. A changed choice is reported; the owner rebuilds the task.
//
// Threads: GUI thread only.
#pragma once

#include <QComboBox>
#include <QString>
#include <QWidget>
#include <string>

#include "shell/previewpanel.h"
#include "tasks/streamchoice.h"

class QLabel;

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {

class TAVProbe;

// A combo box that shows its current entry cut short with "..." where the entry is wider than
// the box (the whole text is its tip).
class TElidingComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class TStreamChoicePanel : public QWidget {
  Q_OBJECT
 public:
  explicit TStreamChoicePanel(QWidget* parent = nullptr);

  // Lists the tracks of `source` and selects `choice` (a track the source does not have shows
  // as the automatic choice).
  void Load(const TStreamSource& source, const TStreamChoice& choice);
  // Probes `path` with `prober` (closed again afterwards) for its tracks and the subtitle files
  // beside it, then Load. False when the file cannot be opened: only the choices that need no
  // track list are offered then.
  bool LoadSource(TAVProbe& prober, const std::string& path, const TStreamChoice& choice);
  TStreamChoice Choice() const;

  // "#1 English, AAC 5.1", "#2 Chinese, SubRip (film.chs.srt)": a track as the lists show it.
  static QString TrackText(const TSourceStream& stream, int number, const TStreamSource& source);
  // The name of a stream's language ("eng" -> "English"); the code itself for others.
  static QString LanguageName(const std::string& code);

  QLabel* lblAudio;
  QComboBox* ComAudioTrack;
  QLabel* lblSubtitles;
  QComboBox* ComSubtitleTrack;

 signals:
  // The user picked another entry.
  void ChoiceChanged();

 private:
  bool loading_ = false;
};

// The preview's track menu for a source open in `prober`: its sound tracks and text subtitles
// (with the files beside it), and the ones the task's output holds, read from the output's
// stream lines: its first sound track and the subtitle it burns in. Without such lines the
// output takes the first sound, as the player does, and no subtitle.
shell::TPreviewTracks PreviewTracksOf(TAVProbe& prober, const std::string& input,
                                      const TOutputOptions& output);

}  // namespace qv
