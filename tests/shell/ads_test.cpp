// The advertisement widgets and the online services inside the real main window, under the
// offscreen platform, against the test's own HTTP and XML-RPC peers on 127.0.0.1.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

#include "fixturegen.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/moviedecoder.h"
#include "online/config.h"
#include "online/http.h"
#include "peers.h"
#include "shell/flashwindow.h"
#include "shell/mainwindow.h"
#include "shell/onlineservices.h"
#include "shell/picads.h"
#include "shell/uiservices.h"
#include "testsupport.h"

using namespace qv;
using namespace qv::shell;
namespace fs = std::filesystem;

namespace {

// Records what would have been shown or opened.
struct RecordingUi : TUiServices {
  // Each list collects the text of every call of its kind; cleanup empties them between tests so
  // counts start at zero.
  QStringList errors, warnings, infos, opened;
  bool confirm = false;
  // The answer is whatever the test put in confirm, whatever the question.
  bool Confirm(QWidget*, const QString&, bool) override { return confirm; }
  void ShowError(QWidget*, const QString& text) override { errors << text; }
  void ShowWarning(QWidget*, const QString& text) override { warnings << text; }
  void ShowInformation(QWidget*, const QString&, const QString& text) override { infos << text; }
  // The URL is only recorded and reported as opened, so no browser starts.
  bool OpenLocation(const QUrl& url) override {
    opened << url.toString();
    return true;
  }
};

// An animated GIF of a few frames.
QString AnimatedGif() {
  // Five frames of 64x48 with no sound, used wherever the toolkit's own GIF player is wanted.
  return QString::fromStdString(test::Fixture(
      {.container = "gif", .audioCodec = "none", .width = 64, .height = 48, .frames = 5}));
}

// A program folder for the window: the built program's profiles and images, a settings file of
// the test's own.
std::string MakeWindowAppFolder(const std::string& configText) {
  // The built program's profiles and images are linked rather than copied. Only the settings file
  // is the test's own, so each test starts from fresh settings.
  std::string app = test::MakeAppFolder();
  const std::string built = test::AppDir();
  fs::create_directory_symlink(built + "data/Profiles", app + "data/Profiles");
  fs::create_directory_symlink(built + "images", app + "images");
  test::WriteFile(app + "data/config/config.ini", configText);
  return app;
}

}  // namespace

class AdsWidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  // HOME is pointed at a scratch folder before any window exists. The engine libraries are loaded
  // once for the whole run, and a failure aborts with the loader's own message.
  void initTestCase() {
    // The window wants a documents folder.
    const std::string home = test::MakeTempSubdir("home");
    fs::create_directory(home + "Documents");
    qputenv("HOME", QByteArray::fromStdString(home));
    QVERIFY2(FFLoader().LoadSet(EngineLibraries), FFLoader().LastError().c_str());
  }
  // Each test records into ui; cleanup clears the installed service again so no test sees
  // another's dialogs.
  void init() { SetUiServices(&ui); }
  void cleanup() {
    SetUiServices(nullptr);
    ui.errors.clear();
    ui.warnings.clear();
    ui.infos.clear();
    ui.opened.clear();
  }

  // The flash window has a fixed client size and position. A GIF goes through QMovie, fitted to
  // the client width.
  void flashWindowPlaysAnAnimatedPictureLooping() {
    TFrmFlash flash;
    QCOMPARE(flash.size(), QSize(TFrmFlash::kClientWidth, TFrmFlash::kClientHeight));
    QCOMPARE(flash.pos(), QPoint(930, 450));
    QVERIFY(flash.LoadMovie(AnimatedGif()));
    QMovie* movie = flash.Movie();
    QVERIFY(movie && movie->frameCount() == 5);
    QCOMPARE(movie->state(), QMovie::Running);
    // Fitted with its proportions kept: 64x48 fills the width (341 x 255.75).
    QCOMPARE(movie->scaledSize(), QSize(341, 255));
    // Plays past its last frame: it starts over.
    QSignalSpy frames(movie, &QMovie::frameChanged);
    // Eight frame changes of a five-frame movie can only happen if it wrapped past its last frame.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 8, 20000);
    QCOMPARE(movie->state(), QMovie::Running);

    // A file that cannot be played leaves the window empty.
    const QString text = QString::fromStdString(test::TempPath("not-a-movie.gif"));
    // The file has a picture's extension but text inside. A failed load must also drop any
    // previous movie.
    test::WriteFile(text.toStdString(), "FWS this is no picture");
    QVERIFY(!flash.LoadMovie(text));
    QVERIFY(flash.Movie() == nullptr);
  }

  // What the toolkit does not animate plays through our decoder: APNG, video (its sound left
  // out), fitted with the shape it is shown with, looping.
  void flashWindowPlaysApngAndVideoLooping() {
    // shown is the expected pixmap size after fitting to the 341-pixel width. APNG gives 256 rows
    // here, where the QMovie path above gives 255.
    struct Case {
      const char* what;
      test::FixtureRecipe recipe;
      QSize shown;
    };
    // For the anamorphic case, 160 pixels of 4:3 aspect display as 213.3 wide. So 341*120/213.3 =
    // 191.8, shown as 192 rows.
    const Case cases[] = {
        {"apng", {.container = "apng", .width = 64, .height = 48, .frames = 5}, {341, 256}},
        {"mp4 with sound",
         {.container = "mp4", .duration = 0.5, .width = 160, .height = 120, .frameRate = {10, 1}},
         {341, 256}},
        {"anamorphic 4:3 pixels",
         {.container = "mkv", .audioCodec = "none", .duration = 0.5, .width = 160, .height = 120,
          .frameRate = {10, 1}, .sampleAspect = {4, 3}},
         {341, 192}},
    };
    for (const Case& c : cases) {
      TFrmFlash flash;
      QVERIFY2(flash.LoadMovie(QString::fromStdString(test::Fixture(c.recipe))), c.what);
      // These formats must take the decoder path: no QMovie, a decoder present.
      QVERIFY2(flash.Movie() == nullptr && flash.Decoder() != nullptr, c.what);
      // Five pictures a pass: eleven shown means it started over at least twice.
      QTRY_VERIFY2_WITH_TIMEOUT(flash.FramesShown() >= 11, c.what, 20000);
      // Loops counts how many times the decoder restarted from the beginning.
      QVERIFY2(flash.Decoder()->Loops() >= 2, c.what);
      const QPixmap shown = flash.MovieView->pixmap();
      QCOMPARE(shown.size(), c.shown);
      const QImage image = shown.toImage();
      // A fully opaque centre pixel shows a picture was actually drawn into the view, not left
      // blank.
      QVERIFY2(qAlpha(image.pixel(c.shown.width() / 2, c.shown.height() / 2)) == 255, c.what);
    }

    // Nothing playable in it: no picture, false.
    TFrmFlash flash;
    // A sound-only file has nothing to show. The load fails with neither player created and the
    // view left without a pixmap.
    const QString sound = QString::fromStdString(
        test::Fixture({.container = "mp3", .videoCodec = "none", .duration = 0.3}));
    QVERIFY(!flash.LoadMovie(sound));
    QVERIFY(flash.Decoder() == nullptr && flash.Movie() == nullptr);
    QVERIFY(flash.MovieView->pixmap().isNull());
  }

  // A hidden window takes no pictures; shown again, it goes on.
  void flashWindowPausesWhileHidden() {
    TFrmFlash flash;
    QVERIFY(flash.LoadMovie(QString::fromStdString(test::Fixture(
        {.container = "apng", .width = 32, .height = 24, .frameRate = {25, 1}, .frames = 4}))));
    flash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&flash));
    QTRY_VERIFY(flash.FramesShown() >= 2);
    // Closing only hides the window. The frame count is read right after, then checked unchanged
    // after 300 ms.
    flash.close();
    const int hidden = flash.FramesShown();
    QTest::qWait(300);
    QCOMPARE(flash.FramesShown(), hidden);
    flash.show();
    // Shown again, it must advance by more than two frames, so playback resumed rather than
    // restarted from nothing.
    QTRY_VERIFY(flash.FramesShown() > hidden + 2);
  }

  // Each way of closing is tried on the same window, which is shown again before every attempt.
  void flashWindowClosesByEscapeQuitAndMenuAndComesBack() {
    TFrmFlash flash;
    struct Way {
      const char* what;
      std::function<void()> close;
    };
    const Way ways[] = {
        {"Escape", [&] { QTest::keyClick(&flash, Qt::Key_Escape); }},
        {"movie command quit", [&] { emit flash.CommandReceived("quit", ""); }},
        {"pop-up item", [&] { flash.ActClose->trigger(); }},
        {"frame close", [&] { flash.close(); }},
    };
    for (const Way& w : ways) {
      flash.show();
      QVERIFY(QTest::qWaitForWindowExposed(&flash));
      w.close();
      QVERIFY2(!flash.isVisible(), w.what);
    }
    flash.show();
    // Neither "Quit" nor "fullscreen" hides the window. The pop-up menu holds just the one close
    // item with the expected label.
    emit flash.CommandReceived("Quit", "");  // commands compare exactly
    emit flash.CommandReceived("fullscreen", "true");
    QVERIFY(flash.isVisible());
    QCOMPARE(flash.PopupMenu->actions().size(), 1);
    QCOMPARE(flash.ActClose->text(), QString("关闭"));
  }

  // A left press on the movie view followed by a move with the button held drags the window by the
  // mouse's offset: (40,25) minus (10,10) is (30,15). The move is sent to the window, not the
  // view.
  void flashWindowIsDraggedByItsMovie() {
    TFrmFlash flash;
    flash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&flash));
    const QPoint start = flash.pos();
    QTest::mousePress(flash.MovieView, Qt::LeftButton, {}, QPoint(10, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 25), flash.MovieView->mapToGlobal(QPointF(40, 25)),
                     Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&flash, &move);
    QCOMPARE(flash.pos(), start + QPoint(30, 15));
    QTest::mouseRelease(&flash, Qt::LeftButton, {}, QPoint(40, 25));
    // After the release, a move with no button held must leave the window where the drag put it.
    QMouseEvent after(QEvent::MouseMove, QPointF(90, 90), flash.mapToGlobal(QPointF(90, 90)),
                      Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(&flash, &after);
    QCOMPARE(flash.pos(), start + QPoint(30, 15));
  }

  // The picture advertisement uses a pointing-hand cursor, is centred and is not stretched. Only
  // http and https links open, in any letter case; ftp, empty, schemeless and truncated links do
  // nothing.
  void pictureOpensOnlyWebLinks() {
    TPicAds pic;
    pic.resize(TPicAds::kWidth, TPicAds::kHeight);
    QCOMPARE(pic.cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(pic.alignment(), Qt::AlignCenter);
    QVERIFY(!pic.hasScaledContents());
    QVERIFY(pic.LoadPicture(AnimatedGif()));
    QVERIFY(pic.Movie() != nullptr);

    struct Case {
      const char* link;
      bool opens;
    };
    const Case cases[] = {{"HTTP://Example.test/offer", true}, {"https://example.test/", true},
                          {"ftp://example.test/offer", false}, {"", false},
                          {"www.example.test", false},       {"htt", false},
                          {"http://x.test/<b>Pay</b><img src=/etc/hostname>", true}};
    for (const Case& c : cases) {
      ui.opened.clear();
      pic.SetLink(c.link);
      QCOMPARE(pic.Link(), QString(c.link));
      // The hint shows the link's characters, whatever markup they look like.
      QTextDocument shown;
      // The tooltip is read back the way Qt would show it. Escaped markup then reads as the link's
      // own characters, while raw markup would render and fail the comparison.
      if (Qt::mightBeRichText(pic.toolTip()))
        shown.setHtml(pic.toolTip());
      else
        shown.setPlainText(pic.toolTip());
      QCOMPARE(shown.toPlainText(), QString(c.link));
      QTest::mouseClick(&pic, Qt::LeftButton);
      QCOMPARE(ui.opened.size(), c.opens ? 1 : 0);
      if (c.opens) QCOMPARE(ui.opened[0], QUrl(QString(c.link)).toString());
    }
  }

  // The manifest URL goes through the peers' slow path. The reachability check is given 3000 ms
  // through the adjust hook.
  void slowServerDoesNotFreezeTheWindow() {
    test::TPeers peers;
    test::WriteFile(peers.Folder() + "update.xml", "<update/>");
    std::string app = MakeWindowAppFolder(
        "[System]\nStatisticsURL=\nReachabilityURL=" + peers.Url("/") +
        "\nupdateURL=" + peers.Url("/slow/1500/update.xml") + "\n");
    TFrmMain window({app, "data/Profiles/English"});
    TOnlineServices online(window, {.upgradeCheckAtStart = false,
                                    .programPath = app + "quorvia",
                                    .adjust = [](TOnlineContext& c) { c.reachableTimeoutMs = 3000; }});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int served = 0;
    // A 20 ms timer counts events handled while the tick waits. Five or more shows the event loop
    // kept running during the download.
    QTimer beat;
    connect(&beat, &QTimer::timeout, [&] { ++served; });
    beat.start(20);
    online.TimerAdsControlTimer();  // waits for the slow manifest
    QVERIFY2(served >= 5, qPrintable(QString("timer events served while waiting: %1").arg(served)));
    // An empty manifest ends the tick at stage 1, with the downloaded manifest saved under
    // data/config.
    QCOMPARE(window.TimerAdsControl->property("AdsStage").toInt(), 1);  // empty manifest: done
    QVERIFY(fs::exists(app + "data/config/update.xml"));
  }

  // A video advertisement plays even when nothing has loaded the media libraries before.
  void showingTickPlaysAVideo() {
    std::string app = MakeWindowAppFolder("[System]\nStatisticsURL=\n");
    fs::copy_file(test::Fixture({.container = "mp4", .duration = 0.5, .width = 160, .height = 120,
                                 .frameRate = {10, 1}}),
                  app + "data/ads/promo.mp4");
    test::WriteFile(app + "data/config/update.xml",
                    "<u><FlashAds><f url='http://h/promo.mp4'/></FlashAds></u>");
    // The libraries loaded in initTestCase are dropped here, so showing the video must load them
    // again by itself.
    FFLoader().UnloadSet(EngineLibraries);
    TFrmMain window({app, "data/Profiles/English"});
    TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
    window.show();
    // Stage 1 is where the download tick leaves things, as the slow-server test shows. This tick
    // therefore shows advertisements from the local manifest instead of downloading one.
    window.TimerAdsControl->setProperty("AdsStage", 1);
    online.TimerAdsControlTimer();
    TFrmFlash* flash = online.FlashWindow();
    QVERIFY(flash && flash->isVisible());
    QVERIFY(flash->Decoder() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(flash->FramesShown() >= 3, 20000);
    QVERIFY2(ui.errors.isEmpty(), qPrintable(ui.errors.join("; ")));
  }

  // The manifest lists two flash entries, a GIF and an SWF, plus one picture with a link. Both
  // files are copied into data/ads, where the tick looks them up by the URL's file name.
  void showingTickDrivesTheWindow() {
    std::string app = MakeWindowAppFolder("[System]\nStatisticsURL=\n");
    const std::string gif = AnimatedGif().toStdString();
    fs::copy_file(gif, app + "data/ads/a.gif");
    fs::copy_file(gif, app + "data/ads/p.gif");
    test::WriteFile(app + "data/config/update.xml",
                    "<u><FlashAds><f url='http://h/a.gif'/><f url='b.swf'/></FlashAds>"
                    "<ImageAds><i url='p.gif' linkurl='http://offer.test/'/></ImageAds></u>");
    TFrmMain window({app, "data/Profiles/English"});
    TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
    window.show();
    window.PageTask->setCurrentIndex(0);
    // The advertisement tab stays disabled until the tick has something to show.
    QVERIFY(!window.PageTask->isTabEnabled(1));  // nothing to show yet
    window.TimerAdsControl->setProperty("AdsStage", 1);
    online.TimerAdsControlTimer();
    QVERIFY(window.PageTask->isTabEnabled(1));

    // After showing, the timer's interval becomes 120000 ms.
    QCOMPARE(window.TimerAdsControl->interval(), 120000);
    QVERIFY(online.FlashWindow() && online.FlashWindow()->isVisible());
    QCOMPARE(online.FlashWindow()->MovieFile(), QString::fromStdString(app + "data/ads/a.gif"));
    // Entry 0 (a.gif) was shown and the index moved on to 1, so the next tick takes the SWF entry.
    QCOMPARE(window.FlashAdIndex, 1);
    QCOMPARE(online.PicAds->PictureFile(), QString::fromStdString(app + "data/ads/p.gif"));
    QCOMPARE(online.PicAds->Link(), QString("http://offer.test/"));
    QCOMPARE(window.PageTask->currentIndex(), 1);
    // The picture widget is moved into the advertisement tab.
    QCOMPARE(online.PicAds->parentWidget(), window.TabAds);

    // Closed by the user, shown again at the next tick; the SWF entry shows no movie.
    online.FlashWindow()->close();
    window.PageTask->setCurrentIndex(0);
    online.TimerAdsControlTimer();
    QVERIFY(online.FlashWindow()->isVisible());
    // Showing entry 1 wraps the index back to 0. The tab is switched to again even though the user
    // moved off it.
    QCOMPARE(window.FlashAdIndex, 0);
    QCOMPARE(window.PageTask->currentIndex(), 1);
    QVERIFY2(ui.errors.isEmpty(), qPrintable(ui.errors.join("; ")));

    // A manifest that is not XML goes to the error handler, once per tick.
    test::WriteFile(app + "data/config/update.xml", "<u><FlashAds>");
    // The truncated manifest gives exactly one error, whose text contains the XML parser's "not
    // well-formed".
    online.TimerAdsControlTimer();
    QCOMPARE(ui.errors.size(), 1);
    QVERIFY(ui.errors[0].contains("not well-formed"));
  }

  // A configured HelpCenter address is opened. An empty value opens nothing, and a missing key
  // falls back to kDefaultHelpCenter.
  void helpOpensTheConfiguredAddress() {
    struct Case {
      const char* what;
      std::string config;
      QStringList opened;
    };
    const Case cases[] = {
        {"configured", "[System]\nHelpCenter=http://127.0.0.1:9/help.html\n", {"http://127.0.0.1:9/help.html"}},
        {"empty", "[System]\nHelpCenter=\n", {}},
        {"absent", "[Preference]\n", {QString::fromLatin1(kDefaultHelpCenter)}},
    };
    for (const Case& c : cases) {
      std::string app = MakeWindowAppFolder(c.config);
      TFrmMain window({app, "data/Profiles/English"});
      TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
      ui.opened.clear();
      window.Act_Help->trigger();
      QCOMPARE(ui.opened, c.opened);
    }
  }

  // An advertisement is a file from a server: one that is a playlist or a list of other files
  // (here naming a local file outside data/ads) must not make the window read anything but the
  // advertisement itself. The advertisement comes from the test's server on 127.0.0.1 the way
  // the timer downloads it; the local file is watched for any open.
  void advertisementReadsNoOtherFile() {
    // A local file outside data/ads, named by a file URL inside each advertisement. The three
    // cases are an HLS playlist under an .mp4 name, a real .m3u8 playlist, and an ffconcat list
    // under a .webm name.
    const std::string secret = test::TempPath("private/secret.ts");
    fs::copy_file(test::Fixture({.container = "ts", .duration = 1, .width = 160, .height = 120}),
                  secret);
    const std::string secretUrl = "file://" + secret;
    struct Case {
      const char* name;
      std::string content;
    } cases[] = {
        {"promo.mp4", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" +
                          secretUrl + "\n#EXT-X-ENDLIST\n"},
        {"promo.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + secretUrl +
                           "\n#EXT-X-ENDLIST\n"},
        {"promo.webm", "ffconcat version 1.0\nfile '" + secretUrl + "'\n"},
    };
    test::TPeers peers;
    for (const Case& c : cases) test::WriteFile(peers.Folder() + c.name, c.content);

    // A non-blocking watch for any open or read of the local file, set up before any window
    // exists.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS) >= 0);
    std::vector<std::string> libraryLog;
    for (const Case& c : cases) {
      std::string app = MakeWindowAppFolder("[System]\nStatisticsURL=\n");
      THttpRequest request;
      request.url = peers.Url(std::string("/") + c.name);
      QVERIFY2(HttpDownload(request, app + "data/ads/" + c.name).ok, c.name);
      test::WriteFile(app + "data/config/update.xml",
                      "<u><FlashAds><f url='" + request.url + "'/></FlashAds></u>");
      TFrmMain window({app, "data/Profiles/English"});
      TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
      // Every line the media libraries log is kept, so a mention of the local path can be found
      // afterwards.
      LoggerInstance().SetOnLog([&](const void*, uint32_t, TLogLevel, const std::string& line) {
        libraryLog.push_back(line);
      });
      window.TimerAdsControl->setProperty("AdsStage", 1);
      online.TimerAdsControlTimer();
      TFrmFlash* flash = online.FlashWindow();
      QVERIFY2(flash && flash->isVisible(), c.name);
      QTest::qWait(300);
      // None of these files is a playable advertisement by itself, so no frame may be shown.
      QVERIFY2(flash->FramesShown() == 0, c.name);
      // The hook captures locals by reference and is cleared before they go out of scope.
      LoggerInstance().SetOnLog(nullptr);
    }
    char events[4096];
    // The watch is non-blocking, so a read with no events returns at most 0. Any positive count
    // means the file was touched.
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    QVERIFY2(got <= 0, "the local file was opened");
    for (const std::string& line : libraryLog)
      QVERIFY2(line.find(secret) == std::string::npos, line.c_str());
  }

  // Texts from a server (an upgrade info file's version mark and description) are shown in the
  // real message boxes as their characters, never as markup.
  void serverTextIsShownAsPlainText() {
    // The real message boxes are used so their text format can be checked, replacing the recorder
    // that init installed.
    SetUiServices(nullptr);  // the real boxes
    const std::string rich =
        "<h1><font color=red>Licence expired</font></h1><a href=http://pay.test/>Pay here</a>"
        "<img src=/etc/hostname>";
    test::TPeers peers;
    std::string app = MakeWindowAppFolder("[System]\nUpgradeInfoURL=" + peers.Url("/upgrade.inf") +
                                          "\n");
    TFrmMain window({app, "data/Profiles/English"});
    TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
    struct Seen {
      Qt::TextFormat format;
      QString text;
    };
    std::vector<Seen> seen;
    QTimer closer;
    // Every 20 ms, each visible message box is recorded and rejected. Without this, the modal
    // boxes would stop trigger() from returning.
    connect(&closer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        seen.push_back({box->textFormat(), box->text()});
        box->reject();
      }
    });
    closer.start(20);
    const std::string signature(128, '0');
    // The markup appears first as the version mark, then as the description of a newer version.
    const std::string infos[] = {
        "[Upgrade]\nVersion=" + rich + "\nProgram=x\nSignature=" + signature + "\n",
        "[Upgrade]\nVersion=9.0.0.0\nProgram=x\nSignature=" + signature + "\nDescription=" + rich +
            "\n",
    };
    for (const std::string& info : infos) {
      test::WriteFile(peers.Folder() + "upgrade.inf", info);
      window.Act_CheckUpdate->trigger();
    }
    closer.stop();
    // Exactly one box per check: one for the bad version mark, one for the description.
    QCOMPARE(int(seen.size()), 2);
    for (const Seen& s : seen) {
      QCOMPARE(s.format, Qt::PlainText);
      QVERIFY2(s.text.contains(QString::fromStdString(rich)), qPrintable(s.text));
    }
  }

  void checkUpdateCommandTellsTheOutcome() {
    test::TPeers peers;
    test::WriteFile(peers.Folder() + "upgrade.inf",
                    "[Upgrade]\nVersion=0.0.0.1\nProgram=x\nSignature=" + std::string(128, '0') + "\n");
    std::string app = MakeWindowAppFolder("[System]\nUpgradeInfoURL=" + peers.Url("/upgrade.inf") + "\n");
    TFrmMain window({app, "data/Profiles/English"});
    TOnlineServices online(window, {.upgradeCheckAtStart = false, .programPath = app + "quorvia"});
    window.Act_CheckUpdate->trigger();
    QCOMPARE(ui.infos, QStringList{"当前已是最新版本。"});

    fs::remove(peers.Folder() + "upgrade.inf");
    window.Act_CheckUpdate->trigger();
    QCOMPARE(ui.warnings, QStringList{"升级服务器上没有升级信息文件。"});
  }

 private:
  // Installed by init and removed by cleanup around every test slot.
  RecordingUi ui;
};

// Creates the application object the widgets need and runs each private slot as a test.
QTEST_MAIN(AdsWidgetsTest)
#include "ads_test.moc"
