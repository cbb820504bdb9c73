/*
 * Builds the two track lists of the properties dialog, and the preview's track menu, from a
 * described source. Load fills each combo with fixed entries and then one entry per track. Each
 * entry's item data is the value stored in the choice: empty for automatic, "all", "none", "keep",
 * "forced", a track number or "burn:N". Choice reads those values back. The loading_ flag keeps
 * Load's own changes from emitting ChoiceChanged.
 */
#include "shell/streamchoicepanel.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>
#include <map>

#include "engine/subtitletext.h"
#include "media/prober.h"

namespace qv {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// A codec as people call it.
QString formatName(const std::string& codec) {
  // Known codec ids map to usual names, any pcm_ variant shows as PCM, and every other id is
  // upper-cased.
  static const std::map<std::string, const char*> names = {
      {"aac", "AAC"},         {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},     {"mp3", "MP3"},
      {"mp2", "MP2"},         {"opus", "Opus"},
      {"vorbis", "Vorbis"},   {"flac", "FLAC"},
      {"dts", "DTS"},         {"truehd", "TrueHD"},
      {"alac", "ALAC"},       {"wmav2", "WMA"},
      {"subrip", "SubRip"},   {"ass", "ASS"},
      {"ssa", "SSA"},         {"webvtt", "WebVTT"},
      {"mov_text", "MP4 text"}, {"microdvd", "MicroDVD"},
      {"sami", "SAMI"},       {"dvd_subtitle", "DVD"},
      {"hdmv_pgs_subtitle", "PGS"}, {"dvb_subtitle", "DVB"}};
  auto it = names.find(codec);
  if (it != names.end()) return QString::fromLatin1(it->second);
  if (codec.rfind("pcm_", 0) == 0) return QStringLiteral("PCM");
  return text(codec).toUpper();
}

QString layoutName(const std::string& layout) {
  // A qualifier in parentheses is cut, e.g. "5.1(side)" gives "5.1"; with no parenthesis find
  // returns npos and the whole string stays.
  std::string l = layout.substr(0, layout.find('('));
  if (l == "stereo") return TStreamChoicePanel::tr("立体声");
  if (l == "mono") return TStreamChoicePanel::tr("单声道");
  return text(l);
}

// Every entry's whole text as its tip; the list that drops down as wide as the longest entry
// (within the screen).
void fitEntries(QComboBox* combo) {
  int widest = 0;
  for (int k = 0; k < combo->count(); ++k) {
    // A tip set before, such as the automatic entry's explanation, is kept.
    if (combo->itemData(k, Qt::ToolTipRole).toString().isEmpty())
      combo->setItemData(k, combo->itemText(k), Qt::ToolTipRole);
    widest = std::max(widest, combo->fontMetrics().horizontalAdvance(combo->itemText(k)));
  }
  // The widest text plus 40 pixels, capped at 900; e.g. a 300-pixel entry gives 340.
  combo->view()->setMinimumWidth(std::min(widest + 40, 900));
}

void select(QComboBox* combo, const std::string& value) {
  // A value that no entry carries, e.g. "3" when the source has two audio tracks, falls back to
  // entry 0, the automatic choice.
  const int at = combo->findData(text(value));
  combo->setCurrentIndex(at >= 0 ? at : 0);
}

}  // namespace

// Draws frame and arrow first, then the label with its text elided to the edit field's width.
void TElidingComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

TStreamChoicePanel::TStreamChoicePanel(QWidget* parent) : QWidget(parent) {
  lblAudio = new QLabel(tr("音轨："), this);
  lblSubtitles = new QLabel(tr("字幕："), this);
  ComAudioTrack = new TElidingComboBox(this);
  ComAudioTrack->setObjectName(QStringLiteral("ComAudioTrack"));
  ComSubtitleTrack = new TElidingComboBox(this);
  ComSubtitleTrack->setObjectName(QStringLiteral("ComSubtitleTrack"));
  for (QComboBox* c : {ComAudioTrack, ComSubtitleTrack}) {
    // The box's size rests on 16 characters, not on the longest entry, which is why entries are
    // elided and carry tips.
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(16);
    // Also runs for Load's own index changes: the tip always follows, while the signal is kept
    // back by loading_.
    connect(c, &QComboBox::currentIndexChanged, this, [this, c] {
      c->setToolTip(c->currentText());
      if (!loading_) emit ChoiceChanged();
    });
  }
  lblAudio->setBuddy(ComAudioTrack);
  lblSubtitles->setBuddy(ComSubtitleTrack);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(lblAudio, 0, 0);
  grid->addWidget(ComAudioTrack, 0, 1);
  grid->addWidget(lblSubtitles, 1, 0);
  grid->addWidget(ComSubtitleTrack, 1, 1);
  grid->setColumnStretch(1, 1);
  // Starts from an empty source, so both lists hold their fixed entries at once.
  Load(TStreamSource{}, TStreamChoice{});
}

QString TStreamChoicePanel::LanguageName(const std::string& code) {
  const std::string c = NormalizedLanguage(code);
  static const std::map<std::string, const char*> names = {
      {"eng", QT_TR_NOOP("英语")},     {"chi", QT_TR_NOOP("中文")},
      {"fre", QT_TR_NOOP("法语")},     {"ger", QT_TR_NOOP("德语")},
      {"spa", QT_TR_NOOP("西班牙语")}, {"ita", QT_TR_NOOP("意大利语")},
      {"jpn", QT_TR_NOOP("日语")},     {"kor", QT_TR_NOOP("韩语")},
      {"rus", QT_TR_NOOP("俄语")},     {"por", QT_TR_NOOP("葡萄牙语")},
      {"dut", QT_TR_NOOP("荷兰语")},   {"swe", QT_TR_NOOP("瑞典语")},
      {"pol", QT_TR_NOOP("波兰语")},   {"tur", QT_TR_NOOP("土耳其语")},
      {"ara", QT_TR_NOOP("阿拉伯语")}, {"tha", QT_TR_NOOP("泰语")},
      {"vie", QT_TR_NOOP("越南语")},   {"hin", QT_TR_NOOP("印地语")}};
  auto it = names.find(c);
  if (it != names.end()) return tr(it->second);
  // An empty code gives the unknown-language text; any other unknown code is shown as given, not
  // normalized.
  return code.empty() ? tr("未知语言") : text(code);
}

QString TStreamChoicePanel::TrackText(const TSourceStream& s, int number,
                                      const TStreamSource& source) {
  QString t = QStringLiteral("#%1 %2, %3").arg(number).arg(LanguageName(s.Language),
                                                           formatName(s.Codec));
  if (s.Kind == TSourceStream::skAudio && !s.Layout.empty()) t += " " + layoutName(s.Layout);
  // The title is shown only for streams of the source file itself.
  if (!s.Title.empty() && s.File == 0) t += QStringLiteral(" \"%1\"").arg(text(s.Title));
  if (s.Default) t += " " + tr("(默认)");
  if (s.Forced) t += " " + tr("(强制)");
  // Hearing-impaired and secondary exclude each other: a stream with both shows only the first
  // mark.
  if (s.HearingImpaired)
    t += " " + tr("(听障)");
  else if (s.Secondary)
    t += " " + tr("(评论)");
  // File numbers count from 1 into source.External, and 0 is the source itself; a number past the
  // list adds nothing, and only the name after the last slash is shown.
  if (s.File > 0 && size_t(s.File) <= source.External.size()) {
    const std::string& path = source.External[size_t(s.File - 1)].Path;
    t += QStringLiteral(" (%1)").arg(text(path.substr(path.find_last_of('/') + 1)));
  }
  return t;
}

void TStreamChoicePanel::Load(const TStreamSource& source, const TStreamChoice& choice) {
  loading_ = true;
  ComAudioTrack->clear();
  ComAudioTrack->addItem(tr("自动"), QString());
  ComAudioTrack->setItemData(0, tr("按目标格式和预置方案决定"), Qt::ToolTipRole);
  ComAudioTrack->addItem(tr("全部"), QStringLiteral("all"));
  const auto audio = source.Tracks(TSourceStream::skAudio);
  for (size_t k = 0; k < audio.size(); ++k)
    ComAudioTrack->addItem(TrackText(*audio[k], int(k) + 1, source), QString::number(k + 1));
  select(ComAudioTrack, choice.Audio);

  ComSubtitleTrack->clear();
  ComSubtitleTrack->addItem(tr("自动"), QString());
  ComSubtitleTrack->setItemData(0, tr("按目标格式和预置方案决定"), Qt::ToolTipRole);
  ComSubtitleTrack->addItem(tr("无"), QStringLiteral("none"));
  ComSubtitleTrack->addItem(tr("全部保留"), QStringLiteral("keep"));
  ComSubtitleTrack->addItem(tr("烧录强制字幕"), QStringLiteral("forced"));
  ComSubtitleTrack->setItemData(ComSubtitleTrack->count() - 1,
                                tr("烧录与音轨同语言的强制字幕（只翻译外语对白的部分）；没有则不烧录"),
                                Qt::ToolTipRole);
  const auto subs = source.Tracks(TSourceStream::skSubtitle);
  for (size_t k = 0; k < subs.size(); ++k)
    ComSubtitleTrack->addItem(tr("烧录 %1").arg(TrackText(*subs[k], int(k) + 1, source)),
                              QStringLiteral("burn:%1").arg(k + 1));
  select(ComSubtitleTrack, choice.Subtitles);
  for (QComboBox* c : {ComAudioTrack, ComSubtitleTrack}) {
    fitEntries(c);
    c->setToolTip(c->currentText());
  }
  loading_ = false;
}

bool TStreamChoicePanel::LoadSource(TAVProbe& prober, const std::string& path,
                                    const TStreamChoice& choice) {
  // With no source, a stored track number falls back to automatic.
  if (!prober.Open(path)) {
    Load(TStreamSource{}, choice);
    return false;
  }
  const TStreamSource source = DescribeSource(prober.FormatContext(), path, MessageLanguage());
  prober.Close();
  Load(source, choice);
  return true;
}

TStreamChoice TStreamChoicePanel::Choice() const {
  // Reads the item data, not the text, so the result does not depend on the display language.
  return {ComAudioTrack->currentData().toString().toStdString(),
          ComSubtitleTrack->currentData().toString().toStdString()};
}

// ---- the preview's tracks ------------------------------------------------------------------

shell::TPreviewTracks PreviewTracksOf(TAVProbe& prober, const std::string& input,
                                      const TOutputOptions& output) {
  using shell::TPreviewTrack;
  shell::TPreviewTracks tracks;
  const TStreamSource source = DescribeSource(prober.FormatContext(), input, MessageLanguage());
  const auto audio = source.Tracks(TSourceStream::skAudio);
  for (size_t k = 0; k < audio.size(); ++k) {
    // k still counts external tracks, so the numbers match the panel's.
    if (audio[k]->File != 0) continue;
    TPreviewTrack t;
    t.Text = TStreamChoicePanel::TrackText(*audio[k], int(k) + 1, source);
    t.Stream = audio[k]->Index;
    tracks.Audio.push_back(t);
  }
  std::vector<std::pair<int, int>> subtitleAt;  // file, stream index of each subtitle entry
  const auto subtitles = source.Tracks(TSourceStream::skSubtitle);
  for (size_t k = 0; k < subtitles.size(); ++k) {
    const TSourceStream& s = *subtitles[k];
    // Picture subtitles are left out.
    if (!s.TextSubtitle) continue;
    TPreviewTrack t;
    t.Text = TStreamChoicePanel::TrackText(s, int(k) + 1, source);
    if (s.File > 0) {
      const TExternalSubtitle& e = source.External[size_t(s.File - 1)];
      t.File = e.Path;
      t.Charset = e.Charset;
    }
    // Counted among the subtitle streams of its own file, as the renderer counts them.
    t.Ordinal = 0;
    // E.g. subtitle streams of one file at indices 2, 5 and 7 give the one at 7 ordinal 2.
    for (const TSourceStream& o : source.Streams)
      if (o.File == s.File && o.Kind == TSourceStream::skSubtitle && o.Index < s.Index)
        ++t.Ordinal;
    tracks.Subtitles.push_back(t);
    subtitleAt.emplace_back(s.File, s.Index);
  }

  std::vector<std::string> added;  // "addinput" files: input k + 1 of the job
  int firstAudio = -1, burnFile = -1, burnStream = -1;
  // The map lines of input 0 give the first of them that names a listed audio stream; the last
  // burnsub line gives the burned input and stream; addinput lines are collected in order.
  for (const TOptionLine& line : OptionLines(output.ExtOptions)) {
    int a = -1, b = -1;
    const bool pair = ParseStreamPair(line.Value, a, b);
    if (line.Name == "addinput") added.push_back(line.Value);
    if (line.Name == "map" && pair && a == 0 && firstAudio < 0) {
      for (const TPreviewTrack& t : tracks.Audio)
        if (t.Stream == b) firstAudio = b;
    }
    if (line.Name == "burnsub" && pair) {
      burnFile = a;
      burnStream = b;
    }
  }
  for (size_t k = 0; k < tracks.Audio.size(); ++k)
    if (tracks.Audio[k].Stream == firstAudio) tracks.AudioChosen = int(k);
  if (burnFile >= 0) {
    // The job's input k + 1 is the k-th added file: its file number among the source's.
    int file = 0;
    // Input 0 is the source, file 0; input k + 1 is matched by path against the external files,
    // and a path not among them gives file -1, which no entry has, so nothing is chosen.
    if (burnFile > 0 && size_t(burnFile) <= added.size()) {
      file = -1;
      for (size_t e = 0; e < source.External.size(); ++e)
        if (source.External[e].Path == added[size_t(burnFile - 1)]) file = int(e) + 1;
    }
    // E.g. burned input 1, stream 0, with the first added path equal to External[1], looks for the
    // entry at (2, 0).
    for (size_t k = 0; k < subtitleAt.size(); ++k)
      if (subtitleAt[k] == std::make_pair(file, burnStream)) tracks.SubtitleChosen = int(k);
  }
  return tracks;
}

}  // namespace qv
