// The preview player panel with the real player on generated media.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <memory>
#include <string>
#include <vector>

#include "fixturegen.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/prober.h"
#include "shell/previewpanel.h"
#include "shell/qtdispatcher.h"
#include "shell/streamchoicepanel.h"
#include "testsupport.h"

using qv::shell::TPreviewPanel;

class PreviewPanelTest : public QObject {
  Q_OBJECT

 private:
  // Owns the dispatcher that initTestCase installs as the main one; it lives for the whole run, so
  // every panel built in init can rely on it.
  std::unique_ptr<qv::shell::QtDispatcher> dispatcher_;
  // Rebuilt before each test by init and destroyed by cleanup, so no player state carries from one
  // test to the next.
  std::unique_ptr<TPreviewPanel> panel_;
  // Collects every line the panel writes through its log writer; logHas searches it and makePanel
  // empties it.
  std::vector<std::string> log_;
  std::string input_, output_;
  // Gates the task source: while false it reports no task, so play and PlayOutput have nothing to
  // open.
  bool haveTask_ = false;

  void makePanel() {
    panel_ = std::make_unique<TPreviewPanel>(qv::test::AppDir());
    log_.clear();
    // The log writer appends each line to log_ unchanged, so tests can match exact texts such as
    // the file-info lines.
    panel_->SetLogWriter([this](const std::string& line) { log_.push_back(line); });
    // The task source reads input_ and output_ when it is called rather than when the panel is
    // built, so a test may change them later, as playOutputAndOpenFailures does with a missing
    // output path.
    panel_->SetTaskSource([this](std::string& in, std::string& out) {
      if (!haveTask_) return false;
      in = input_;
      out = output_;
      return true;
    });
    panel_->show();
  }
  // Substring match over all collected lines, so a prefix such as the open-failure text matches
  // whatever reason follows it.
  bool logHas(const std::string& text) {
    for (auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A 160 x 120 picture is 4:3, the same shape as the 200 x 150 picture area, so the scaled frame
  // fills it exactly.
  static std::string clip(double seconds) {
    return qv::test::Fixture(
        {.container = "mp4", .duration = seconds, .width = 160, .height = 120});
  }
  // The play button's tooltip follows the state: one text at rest, another while playing and a
  // third while paused.
  QString hint() const { return panel_->RzBtnPlay->toolTip(); }

 private slots:
  void initTestCase() {
    dispatcher_ = std::make_unique<qv::shell::QtDispatcher>(qApp);
    // Installed before init builds the first panel, and removed in cleanupTestCase only after
    // cleanup has destroyed the last one.
    qv::SetMainDispatcher(dispatcher_.get());
    qv::LoggerInstance();
  }
  void init() {
    haveTask_ = false;
    makePanel();
  }
  void cleanup() { panel_.reset(); }
  void cleanupTestCase() { qv::SetMainDispatcher(nullptr); }

  void controlsAtRestAndWithoutTasks() {
    QCOMPARE(panel_->RzPanPlay->size(), QSize(200, 150));
    QCOMPARE(panel_->TrackPlay->width(), 200);
    QCOMPARE(panel_->TrackPlay->pageStep(), 1);
    QCOMPARE(panel_->RzBtnPlay->size(), QSize(20, 20));
    QCOMPARE(panel_->RzBtnStop->size(), QSize(20, 20));
    QCOMPARE(panel_->RzBtnMute->size(), QSize(20, 20));
    QCOMPARE(panel_->lbPts->text(), QStringLiteral("00:00:00"));
    QCOMPARE(panel_->lbDelimiter->text(), QStringLiteral("/"));
    QCOMPARE(panel_->lbDuration->text(), QStringLiteral("00:00:00"));
    // Tag 0 is the rest state; the tests below show 1 while playing and 2 while paused.
    QCOMPARE(panel_->RzBtnPlay->property("tag").toInt(), 0);
    QCOMPARE(hint(), QStringLiteral("开始播放"));
    QCOMPARE(panel_->RzBtnStop->toolTip(), QStringLiteral("停止播放"));
    QCOMPARE(panel_->RzBtnMute->toolTip(), QStringLiteral("静音"));
    QCOMPARE(panel_->TrackVol->minimum(), 0);
    QCOMPARE(panel_->TrackVol->maximum(), 255);
    // At rest the volume bar sits at 10; once playback starts it reads 128, the player's full
    // volume.
    QCOMPARE(panel_->TrackVol->value(), 10);
    QVERIFY(!panel_->RzBtnStop->isEnabled());
    QVERIFY(!panel_->RzBtnMute->isEnabled());
    QVERIFY(!panel_->RzBtnPlay->icon().isNull());

    // An empty task list: play and "播放输出的文件" do nothing.
    QTest::mouseClick(panel_->RzBtnPlay, Qt::LeftButton);
    // With haveTask_ false the task source returns false, so neither the click nor PlayOutput
    // starts the player or logs anything.
    panel_->PlayOutput();
    QCOMPARE(panel_->Tag(), 0);
    QVERIFY(!panel_->Player().Playing());
    QVERIFY(log_.empty());
    // Stop before any playback only resets the controls.
    panel_->StopClicked();
    QCOMPARE(panel_->Tag(), 0);
    // Stop with nothing playing still clears the played range on the bar.
    QCOMPARE(panel_->TrackPlay->SelEnd(), 0);
  }

  void playPauseResumeStop() {
    haveTask_ = true;
    input_ = clip(3);
    output_ = clip(1);
    QTest::mouseClick(panel_->RzBtnPlay, Qt::LeftButton);
    // On failure the message is the player's last error, which shows why the generated file did
    // not open.
    QVERIFY2(panel_->Player().Playing(), panel_->Player().LastError().c_str());
    QCOMPARE(panel_->Tag(), 1);
    QCOMPARE(hint(), QStringLiteral("暂停播放"));
    QVERIFY(panel_->RzBtnStop->isEnabled());
    QVERIFY(panel_->RzBtnMute->isEnabled());
    QCOMPARE(panel_->TrackVol->value(), 128);
    QCOMPARE(panel_->lbDuration->text(), QStringLiteral("00:00:03"));
    QVERIFY(logHas("***Play File info: File Name: " + input_));
    // The duration is logged in seconds with six decimals and the frame size as width x height.
    QVERIFY(logHas("***Play File info: duration: 3.000000, frame size: 160x120"));

    // Pictures reach the black area, scaled into it (4:3 fills 200 x 150).
    QTRY_VERIFY_WITH_TIMEOUT(!panel_->RzPanPlay->Image().isNull(), 5000);
    QImage img = panel_->RzPanPlay->Image();
    QCOMPARE(img.size(), QSize(200, 150));
    // Either of two points may be lit, so one dark spot in the generated picture does not fail the
    // check.
    QVERIFY(qGray(img.pixel(100, 75)) > 0 || qGray(img.pixel(20, 100)) > 0);
    // 20 of 200 steps is a tenth of the 3 s clip, about 0.3 s of playback.
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() > 20, 5000);
    // The time label has whole seconds only: below 67 steps (200 / 3, about 1 s) it may still read
    // zero, beyond that it must have moved.
    QVERIFY(panel_->lbPts->text() != QStringLiteral("00:00:00") ||
            panel_->TrackPlay->SelEnd() < 67);

    QTest::mouseClick(panel_->RzBtnPlay, Qt::LeftButton);
    QCOMPARE(panel_->Tag(), 2);
    QCOMPARE(hint(), QStringLiteral("继续播放"));
    QTest::mouseClick(panel_->RzBtnPlay, Qt::LeftButton);
    QCOMPARE(panel_->Tag(), 1);
    QCOMPARE(hint(), QStringLiteral("暂停播放"));

    QTest::mouseClick(panel_->RzBtnStop, Qt::LeftButton);
    // Checked at once, with no retry, because the stop click ends the play thread before it
    // returns.
    QVERIFY(!panel_->Player().PlayThreadRunning());
    QCOMPARE(panel_->Tag(), 0);
    QCOMPARE(hint(), QStringLiteral("开始播放"));
    QCOMPARE(panel_->lbPts->text(), QStringLiteral("00:00:00"));
    QCOMPARE(panel_->TrackPlay->SelEnd(), 0);
    QVERIFY(!panel_->RzBtnStop->isEnabled());
    // The last picture disappears when the player has stopped.
    QTRY_VERIFY_WITH_TIMEOUT(panel_->RzPanPlay->Image().isNull(), 2000);
  }

  void playOutputAndOpenFailures() {
    haveTask_ = true;
    input_ = clip(3);
    output_ = clip(1);
    // Plays the task's output (the 1 s clip) rather than its input, which the logged name and the
    // 00:00:01 duration confirm.
    panel_->PlayOutput();
    QCOMPARE(panel_->Tag(), 1);
    QVERIFY(logHas("***Play File info: File Name: " + output_));
    QCOMPARE(panel_->lbDuration->text(), QStringLiteral("00:00:01"));
    // From the paused state too.
    panel_->PlayClicked();
    QCOMPARE(panel_->Tag(), 2);
    output_ = qv::test::TempPath("not-converted-yet.mp4");
    // A missing output is not a silent no-op: the open failure is logged with the path and the
    // reason, even from the paused state.
    panel_->PlayOutput();
    QVERIFY(logHas("***Player Open File Fail: " + output_ + ": no such file or directory"));
  }

  void ninetyMinutesOnATwoHundredPixelBar() {
    int32_t w = 0, h = 0;
    // 90 minutes in microseconds; w and h return the picture size fitted into 200 x 150, and 640 x
    // 480 (4:3) fills it.
    panel_->FileOpened(int64_t(90) * 60 * 1000000, 640, 480, w, h);
    QCOMPARE(w, 200);
    QCOMPARE(h, 150);
    QCOMPARE(panel_->lbDuration->text(), QStringLiteral("01:30:00"));
    QCOMPARE(panel_->TrackPlay->maximum(), 200);
    QVERIFY(panel_->TrackPlay->ThumbVisible());
    panel_->PositionChanged(int64_t(45) * 60 * 1000000);
    // 45 of 90 minutes is half the duration: 200 * 45 / 90 = 100 steps.
    QCOMPARE(panel_->TrackPlay->SelEnd(), 100);
    QCOMPARE(panel_->lbPts->text(), QStringLiteral("00:45:00"));
    QCOMPARE(panel_->TrackPlay->value(), 100);  // the thumb follows the position
    QVERIFY(logHas("***Play File info: duration: 5400.000000, frame size: 640x480"));
    // ... except while the user holds it.
    panel_->TrackPlay->setSliderDown(true);
    panel_->PositionChanged(int64_t(60) * 60 * 1000000);
    QCOMPARE(panel_->TrackPlay->value(), 100);
    // The selection still tracks the position, 200 * 60 / 90 = 133.3 truncated to 133, while the
    // held thumb stays at 100.
    QCOMPARE(panel_->TrackPlay->SelEnd(), 133);
    panel_->TrackPlay->setSliderDown(false);
    // Moving the thumb from a position report must not be taken for a user seek.
    QVERIFY(!panel_->Player().Playing());  // moving the thumb for the position seeks nothing

    // A file that plays on past the duration its header claimed: the range grows with it.
    panel_->FileOpened(39000, 320, 240, w, h);
    // A position of 4 s past a claimed duration of 0.039 s raises PlayDuration to the position, so
    // the label reads 00:00:04 and the selection fills all 200 steps.
    panel_->PositionChanged(4000000);
    QCOMPARE(panel_->lbDuration->text(), QStringLiteral("00:00:04"));
    QCOMPARE(panel_->PlayDuration, int64_t(4000000));
    QCOMPARE(panel_->TrackPlay->SelEnd(), 200);

    // Without a known duration: no thumb, and the selection never grows.
    panel_->FileOpened(0, -1, -1, w, h);
    QVERIFY(!panel_->TrackPlay->ThumbVisible());
    panel_->PositionChanged(5000000);
    QCOMPARE(panel_->TrackPlay->SelEnd(), 0);
    QCOMPARE(panel_->lbPts->text(), QStringLiteral("00:00:05"));
  }

  void endOfFileResetsTheControls() {
    haveTask_ = true;
    input_ = clip(1);
    panel_->PlayClicked();
    QCOMPARE(panel_->Tag(), 1);
    // The 1 s clip ends by itself; the panel must notice the end of file and return to rest within
    // the timeout.
    QTRY_COMPARE_WITH_TIMEOUT(panel_->Tag(), 0, 8000);
    QCOMPARE(hint(), QStringLiteral("开始播放"));
    QVERIFY(!panel_->RzBtnStop->isEnabled());
    QVERIFY(!panel_->RzBtnMute->isEnabled());
    QCOMPARE(panel_->TrackPlay->SelStart(), 0);
    // 180 of 200 steps is 90 %, so the range played up to the end stays on the bar after the
    // reset.
    QVERIFY2(panel_->TrackPlay->SelEnd() >= 180, "the played range stays shown");
    // The play thread may finish after the controls have already reset, hence the separate wait.
    QTRY_VERIFY_WITH_TIMEOUT(!panel_->Player().PlayThreadRunning(), 3000);
  }

  void volumeAndMute() {
    haveTask_ = true;
    input_ = clip(3);
    panel_->PlayClicked();
    QVERIFY(panel_->Player().Playing());
    // Positions above the player's full volume play at full volume.
    panel_->TrackVol->setValue(200);
    // The bar goes up to 255 but the player takes no more than 128, so 200 is clamped to 128; 64
    // passes through unchanged.
    QCOMPARE(panel_->Player().AudioVolume(), 128);
    panel_->TrackVol->setValue(64);
    QCOMPARE(panel_->Player().AudioVolume(), 64);
    // While dragged the bar shows its position.
    panel_->TrackVol->setSliderDown(true);
    panel_->TrackVol->triggerAction(QAbstractSlider::SliderMove);
    emit panel_->TrackVol->sliderMoved(77);
    QCOMPARE(panel_->TrackVol->toolTip(), QStringLiteral("Pos: 77"));
    panel_->TrackVol->setSliderDown(false);
    QCOMPARE(panel_->TrackVol->toolTip(), QString());

    QVERIFY(!panel_->Player().Mute());
    QTest::mouseClick(panel_->RzBtnMute, Qt::LeftButton);
    QVERIFY(panel_->Player().Mute());
    QTest::mouseClick(panel_->RzBtnMute, Qt::LeftButton);
    QVERIFY(!panel_->Player().Mute());
  }

  // A click on the bar seeks to the clicked place (not one step from where the thumb stood).
  void clickSeeksToThePlaceClicked() {
    haveTask_ = true;
    input_ = clip(3);
    panel_->PlayClicked();
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() > 5, 5000);
    // Playback must still be short of halfway so that a click at three quarters is clearly ahead
    // of the thumb.
    QVERIFY(panel_->TrackPlay->SelEnd() < 100);
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->value() > 0, 2000);  // the thumb moves along
    // x = 150 on the 200-pixel bar is three quarters of the range, 2.25 s of the 3 s clip.
    QTest::mouseClick(panel_->TrackPlay, Qt::LeftButton, {}, QPoint(150, 11));
    // The thumb stands at the place clicked, or a little beyond once playback goes on from there.
    QVERIFY2(panel_->TrackPlay->value() >= 146 && panel_->TrackPlay->value() <= 175,
             std::to_string(panel_->TrackPlay->value()).c_str());
    // Playback goes on from three quarters of the 3 s.
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() >= 146, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() >= 170, 3000);
    QVERIFY(panel_->TrackPlay->value() >= 146);
  }

  // The source plays with the tracks its task's output holds (here the second sound track first,
  // and the subtitle burned in), which the track menu shows checked; picking others while it
  // plays switches the player without opening the file again. An output plays as it is.
  void trackMenuFollowsTheTaskAndSwitchesWhilePlaying() {
    // Streams: 0 video, 1 and 2 sound, 3 subtitle.
    input_ = qv::test::Fixture({.container = "mkv", .duration = 3, .width = 160, .height = 120,
                                .audioStreams = 2, .subtitleCodec = "subrip"});
    output_ = clip(1);
    haveTask_ = true;
    // The libraries must load before the prober can open the generated file.
    QVERIFY(panel_->Player().LoadLibraries(qv::test::AppDir() + "LibAV"));
    qv::TOutputOptions out;
    // The output keeps stream 0 as video, takes sound 2 before sound 1, and burns subtitle stream
    // 3 in.
    out.ExtOptions = "map=0:0\nmap=0:2\nmap=0:1\nburnsub=0:3";
    qv::TAVProbe prober;
    QVERIFY(prober.Open(input_, ""));
    const qv::shell::TPreviewTracks tracks = qv::PreviewTracksOf(prober, input_, out);
    prober.Close();
    QCOMPARE(int(tracks.Audio.size()), 2);
    QCOMPARE(tracks.Audio[0].Stream, 1);
    QCOMPARE(tracks.Audio[1].Stream, 2);
    // AudioChosen indexes the Audio list, not stream numbers: entry 1 is stream 2, the first sound
    // the output maps.
    QCOMPARE(tracks.AudioChosen, 1);
    QCOMPARE(int(tracks.Subtitles.size()), 1);
    QCOMPARE(tracks.Subtitles[0].Ordinal, 0);
    QVERIFY(tracks.Subtitles[0].File.empty());
    QCOMPARE(tracks.SubtitleChosen, 0);
    // Without stream lines: the first sound, no subtitle.
    QVERIFY(prober.Open(input_, ""));
    const qv::shell::TPreviewTracks plain = qv::PreviewTracksOf(prober, input_, {});
    prober.Close();
    // -1 means no choice came from the options, so the player falls back to its defaults.
    QCOMPARE(plain.AudioChosen, -1);
    QCOMPARE(plain.SubtitleChosen, -1);

    // Tracks are supplied only for the task's input, so playing the output finds none and the
    // tracks button is disabled.
    panel_->SetTrackSource([&](const std::string& in, qv::shell::TPreviewTracks& t) {
      t = tracks;
      return in == input_;
    });
    QTest::mouseClick(panel_->RzBtnPlay, Qt::LeftButton);
    QVERIFY2(panel_->Player().Playing(), panel_->Player().LastError().c_str());
    // Stream 2 is playing, the sound track the output lists first.
    QCOMPARE(panel_->Player().PlayingAudioStream(), 2);
    QCOMPARE(panel_->Player().Subtitle(), 0);
    QVERIFY(panel_->RzBtnTracks->isEnabled());
    auto checked = [&] {
      QStringList texts;
      for (QAction* a : panel_->TracksMenu->actions())
        if (a->isChecked()) texts << a->text();
      return texts;
    };
    // Only checkable entries are matched, so the lookup finds the track items and not other menu
    // entries with the same text.
    auto action = [&](const QString& text) -> QAction* {
      for (QAction* a : panel_->TracksMenu->actions())
        if (a->text() == text && a->isCheckable()) return a;
      return nullptr;
    };
    QCOMPARE(checked(), QStringList({tracks.Audio[1].Text, tracks.Subtitles[0].Text}));
    QVERIFY(action(QStringLiteral("无")));

    action(tracks.Audio[0].Text)->trigger();
    action(QStringLiteral("无"))->trigger();
    // The switch happens asynchronously in the player, hence the retry; Tag staying at 1 shows the
    // file was not reopened.
    QTRY_COMPARE_WITH_TIMEOUT(panel_->Player().PlayingAudioStream(), 1, 5000);
    QCOMPARE(panel_->Player().Subtitle(), -1);
    QCOMPARE(checked(), QStringList({tracks.Audio[0].Text, QStringLiteral("无")}));
    QCOMPARE(panel_->Tag(), 1);

    panel_->PlayOutput();
    QVERIFY(panel_->Player().Playing());
    QVERIFY(!panel_->RzBtnTracks->isEnabled());
    // The output plays as it is, so no subtitle from the input's choice is applied.
    QCOMPARE(panel_->Player().Subtitle(), -1);
  }

  void keyboardSeeksAtOnce() {
    haveTask_ = true;
    input_ = clip(3);
    panel_->PlayClicked();
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() > 5, 5000);
    // Below 120 of 200 steps, so the End key visibly moves the position forward.
    QVERIFY(panel_->TrackPlay->SelEnd() < 120);
    panel_->TrackPlay->setFocus();
    QTest::keyClick(panel_->TrackPlay, Qt::Key_End);
    // The key sets the value to the maximum at once, with no dragging step in between.
    QCOMPARE(panel_->TrackPlay->value(), 200);
    // The seek to the end shows the whole range played at once and ends the file.
    QTRY_VERIFY_WITH_TIMEOUT(panel_->TrackPlay->SelEnd() >= 190, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(panel_->Tag(), 0, 5000);
  }
};

// QTEST_MAIN provides the QApplication that the widgets and the dispatcher's qApp need.
QTEST_MAIN(PreviewPanelTest)
#include "preview_test.moc"
