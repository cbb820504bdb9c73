// Adding files and folders (masks by group, their order, hidden names, cancelled dialogs, no
// profile, Escape), the settings, properties and about dialogs against a real config.ini, the
// conversion preview window, and the tray's fallback without a notification area.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <atomic>
#include <thread>

#include "media/ffheaders.h"
#include "media/previewer.h"
#include "media/rgbbitmap.h"
#include "platform/inifile.h"
#include "shell/dialogs.h"
#include "shell/previewwindow.h"
#include "shell/qtdispatcher.h"
#include "shell/tray.h"
#include "tasks_harness.h"

namespace fs = std::filesystem;
using qv::test::Fixture;
using qvtest::Harness;

namespace {

qv::test::FixtureRecipe recipe(const std::string& container, double seconds = 0.5) {
  qv::test::FixtureRecipe s;
  s.container = container;
  s.duration = seconds;
  s.width = 160;
  s.height = 120;
  return s;
}

// Puts a copy of a fixture of `container` at folder/rel.
void place(const std::string& folder, const std::string& rel, const std::string& container) {
  fs::path to = fs::path(folder) / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(Fixture(recipe(container)), to, fs::copy_options::overwrite_existing);
}

std::vector<std::string> captions(const qv::TTaskList& list) {
  // Rows sit at their job index: list order is the order of adding.
  std::vector<std::string> c;
  for (const qv::TTaskRow& r : list.Rows()) c.push_back(r.Caption);
  return c;
}

qv::TSettingsAccess iniAccess(const std::string& path) {
  qv::TSettingsAccess s;
  s.Read = [path](const std::string& sec, const std::string& key, const std::string& d) {
    return qv::TIniFile(path).ReadString(sec, key, d);
  };
  s.Write = [path](const std::string& sec, const std::string& key, const std::string& v) {
    qv::TIniFile(path).WriteString(sec, key, v);
  };
  return s;
}

}  // namespace

class TasksAddDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { qv::SetMainDispatcher(&dispatcher_); }
  void cleanupTestCase() { qv::SetMainDispatcher(nullptr); }

  // Mask order first, then breadth-first per mask; names beginning with "." are skipped.
  void addFolderOrderAndHiddenNames() {
    Harness h;
    const std::string dir = qv::test::MakeTempSubdir("tree");
    place(dir, "b.avi", "avi");
    place(dir, "a.mp4", "mp4");
    place(dir, "sub/c.avi", "avi");
    place(dir, ".x.avi", "avi");
    place(dir, ".hidden/d.avi", "avi");
    place(dir, "notes.wav", "wav");  // not a video mask
    h.prompts.folder = QString::fromStdString(dir);
    QSignalSpy done(h.adder.get(), &qv::TAddFilesController::Finished);
    h.adder->AddDir();
    QVERIFY(h.adder->Busy());
    QVERIFY(!h.actions.Start->isEnabled());  // nothing else changes the list meanwhile
    QVERIFY(done.wait(30000));
    QCOMPARE(done.front().front().toInt(), 3);
    QCOMPARE(captions(h.list), (std::vector<std::string>{"b.avi", "c.avi", "a.mp4"}));
    QCOMPARE(h.engine.JobCount(), 0);  // rows are recipes until the batch starts them
    QCOMPARE(h.statuses.last(), QString("共有 3 个项目"));
    QVERIFY(h.actions.Start->isEnabled());
    QCOMPARE(h.model->rowCount(), 3);
  }

  // An audio profile adds the audio files of every sub-folder, extensions in any case, and no
  // video.
  void audioGroupMasks() {
    Harness h;
    h.profile = qvtest::readProfile("13_audio/audio_01_mp3.pf");
    h.profileText = "MP3 - Music";
    QCOMPARE(h.profile->GroupName, std::string("Common Audio"));
    const std::string dir = qv::test::MakeTempSubdir("audio");
    place(dir, "song.mp3", "mp3");
    place(dir, "deep/er/LOUD.FLAC", "flac");
    place(dir, "clip.mp4", "mp4");
    h.prompts.folder = QString::fromStdString(dir);
    QSignalSpy done(h.adder.get(), &qv::TAddFilesController::Finished);
    h.adder->AddDir();
    QVERIFY(done.wait(30000));
    QCOMPARE(captions(h.list), (std::vector<std::string>{"song.mp3", "LOUD.FLAC"}));

    // The group lists, and a group in none of them.
    QCOMPARE(qv::GroupMasks("Picture and Animation").size(), size_t(5));
    QCOMPARE(qv::GroupMasks("Common Video").front(), std::string("*.AVI"));
    QVERIFY(qv::GroupMasks("Toasters").empty());
  }

  // Cancelled dialogs add and log nothing; without a profile no dialog opens; a file that does
  // not probe is logged; the open-file filter lists the video masks.
  void dialogsCancelNoProfileAndBadFiles() {
    Harness h;
    const size_t before = qvtest::logLines().size();
    h.adder->AddFile();
    h.adder->AddDir();
    QCOMPARE(h.list.Count(), size_t(0));
    QCOMPARE(qvtest::logLines().size(), before);
    QVERIFY(h.prompts.filters.front().startsWith("视频文件 ("));  // the window's language
    QVERIFY(h.prompts.filters.front().contains("*.RMVB"));
    QVERIFY(h.prompts.filters.front().contains("*.rmvb"));

    const std::string junk = qv::test::TempPath("junk.avi");
    qv::test::WriteFile(junk, "not a media file at all");
    h.prompts.file = QString::fromStdString(junk);
    QSignalSpy done(h.adder.get(), &qv::TAddFilesController::Finished);
    h.adder->AddFile();
    QVERIFY(done.wait(10000));
    QCOMPARE(h.list.Count(), size_t(0));
    QVERIFY(qvtest::logHas("***File load error: "));
    // Told once in the status bar, with the reason; one file needs no box.
    QVERIFY2(h.statuses.last().startsWith("1 个文件未能添加: junk.avi: "),
             qPrintable(h.statuses.last()));
    QVERIFY(h.prompts.warnings.isEmpty());
    QVERIFY(h.actions.AddDir->isEnabled());

    // A folder with files that do not add: one box at the end of that add names the count and
    // the first reasons; the good file is added.
    const std::string dir = qv::test::MakeTempSubdir("badfolder");
    for (const char* name : {"x1.avi", "x2.avi", "x3.avi", "x4.avi"})
      qv::test::WriteFile(dir + name, "junk");
    fs::copy_file(Fixture(recipe("avi")), dir + "good.avi");
    h.prompts.folder = QString::fromStdString(dir);
    h.adder->AddDir();
    QVERIFY(done.wait(10000));
    QCOMPARE(h.list.Count(), size_t(1));
    QCOMPARE(h.prompts.warnings.size(), 1);
    QVERIFY2(h.prompts.warnings[0].startsWith("4 个文件未能添加\n\nx1.avi: "),
             qPrintable(h.prompts.warnings[0]));
    QVERIFY(h.prompts.warnings[0].contains("x3.avi: "));
    QVERIFY(!h.prompts.warnings[0].contains("x4.avi"));  // the first few only
    QVERIFY(h.statuses.last().startsWith("4 个文件未能添加"));
    h.conversion->Clear();

    // A picture typed into the open-file dialog is taken as well.
    h.prompts.file = QString::fromStdString(Fixture(recipe("mp3")));
    h.adder->AddFile();
    QVERIFY(done.wait(10000));
    QCOMPARE(h.list.Count(), size_t(1));

    h.profile.reset();
    const int dialogs = h.prompts.folderDialogs;
    h.adder->AddDir();
    QCOMPARE(h.prompts.folderDialogs, dialogs);
    QVERIFY(h.prompts.informs.last().startsWith("提示|"));
  }

  // Escape ends adding after the file under way; what was added stays. Paths that come while a
  // batch runs wait for its end.
  void escapeCancelsAndDropsWait() {
    Harness h;
    // Far more files than one slice of adding takes, however fast the machine.
    const std::string dir = qv::test::MakeTempSubdir("many");
    const int files = 400;
    for (int i = 0; i < files; ++i) place(dir, "f" + std::to_string(1000 + i) + ".avi", "avi");
    QSignalSpy done(h.adder.get(), &qv::TAddFilesController::Finished);
    h.adder->AddPaths({QString::fromStdString(dir)});
    QVERIFY(h.adder->Busy());
    QTRY_VERIFY_WITH_TIMEOUT(h.list.Count() >= 1, 10000);
    QTest::keyClick(&h.parent, Qt::Key_Escape);
    QVERIFY(done.count() == 1 || done.wait(10000));
    const int added = done.front().front().toInt();
    QVERIFY(added >= 1 && added < files);
    QCOMPARE(int(h.list.Count()), added);

    // During a batch, dropped files wait until adding is possible again.
    h.conversion->Start();
    h.adder->AddPaths({QString::fromStdString(Fixture(recipe("mkv")))});
    QCOMPARE(int(h.list.Count()), added);
    QVERIFY(h.waitBatchEnd(60000));
    QVERIFY(h.waitFor([&] { return int(h.list.Count()) == added + 1; }));
  }

  // The settings dialog: shown values, OK writes in order, "TRUE" is unticked, Cancel writes
  // nothing.
  void optionDialogRules() {
    qvtest::ScriptedPrompts prompts;
    const std::string ini = qv::test::TempPath("cfg/config.ini");
    const std::string text =
        "; settings\r\n[Preference]\r\nLastOutputPath=  /srv/out  \r\nThreadPriority=tpLowest\r\n"
        "CheckUpdate=TRUE\r\n[System]\r\nHelpCenter=http://127.0.0.1/\r\n";
    qv::test::WriteFile(ini, text);
    qv::TFrmOption dialog(iniAccess(ini), prompts);
    QCOMPARE(dialog.size(), QSize(428, 434));
    QCOMPARE(dialog.windowTitle(), QString("设置"));
    dialog.Load();
    QCOMPARE(dialog.edOutputPath->text(), QString("/srv/out"));
    QVERIFY(dialog.edOutputPath->isReadOnly());
    QCOMPARE(dialog.rgpPriority->checkedId(), 2);
    QCOMPARE(dialog.rgpPriority->checkedButton()->text(), QString("以最低的优先级运行"));
    QVERIFY(!dialog.ckbUpdate->isChecked());
    QVERIFY(!dialog.ckbUpdate->isEnabled());

    dialog.btnCancel->click();
    QCOMPARE(*qv::test::ReadFile(ini), text);

    dialog.Load();
    prompts.folder = "/srv/other";
    dialog.btnBrowse->click();
    dialog.rgpPriority->button(3)->setChecked(true);
    dialog.btnOK->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    qv::TIniFile f(ini);
    QCOMPARE(f.ReadString("Preference", "LastOutputPath", "?"), std::string("/srv/other"));
    QCOMPARE(f.ReadString("Preference", "ThreadPriority", "?"), std::string("tpIdle"));
    QCOMPARE(f.ReadString("Preference", "CheckUpdate", "?"), std::string("false"));
    QVERIFY(qv::test::ReadFile(ini)->find("HelpCenter=http://127.0.0.1/") != std::string::npos);

    // An unknown stored priority leaves the radio group as it was; a refused write is reported
    // and the dialog stays open.
    qv::test::WriteFile(ini, "[Preference]\r\nThreadPriority=tpFast\r\n");
    dialog.Load();
    QCOMPARE(dialog.rgpPriority->checkedId(), 3);
    fs::remove(ini);
    fs::create_directory(ini);  // a folder where the file should be
    std::string error;
    dialog.ReportError = [&](const std::string& e) { error = e; };
    dialog.setResult(0);
    dialog.btnOK->click();
    QVERIFY(!error.empty());
    QCOMPARE(dialog.result(), 0);
  }

  // Preferred languages: the stored codes are shown, a code that is no language keeps the
  // dialog open, names the code and writes nothing; a saved order reaches task preparation; a
  // bad code in the file costs only itself.
  void optionDialogLanguages() {
    qvtest::ScriptedPrompts prompts;
    const std::string ini = qv::test::TempPath("cfg-lang/config.ini");
    const std::string text = "[Preference]\r\nAudioLanguages=ja, en\r\n";
    qv::test::WriteFile(ini, text);
    qv::TFrmOption dialog(iniAccess(ini), prompts);
    dialog.Load();
    QCOMPARE(dialog.edAudioLanguages->text(), QString("ja, en"));
    QCOMPARE(dialog.edSubtitleLanguages->text(), QString());

    dialog.edSubtitleLanguages->setText("zh,klingon");
    dialog.setResult(0);
    dialog.btnOK->click();
    QCOMPARE(dialog.result(), 0);
    QVERIFY(dialog.lblLanguageError->text().contains("klingon"));
    QCOMPARE(*qv::test::ReadFile(ini), text);

    dialog.edSubtitleLanguages->setText("zh, en");
    dialog.btnOK->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const qv::TLanguageOrder applied = qv::PreferredLanguages();
    QCOMPARE(applied.Audio, (std::vector<std::string>{"jpn", "eng"}));
    QCOMPARE(applied.Subtitles, (std::vector<std::string>{"chi", "eng"}));
    QCOMPARE(qv::TIniFile(ini).ReadString("Preference", "SubtitleLanguages", "?"),
             std::string("zh, en"));

    qv::test::WriteFile(ini, "[Preference]\r\nAudioLanguages=xx,fr;;de\r\n");
    const qv::TLanguageOrder stored = qv::StoredLanguageOrder(iniAccess(ini));
    QCOMPARE(stored.Audio, (std::vector<std::string>{"fre", "ger"}));
    QVERIFY(stored.Subtitles.empty());
    qv::SetPreferredLanguages({});
  }

  // Properties: nothing selected asks for a selection; otherwise the captured description and
  // the streams the output will carry.
  void propertyDialog() {
    Harness h;
    qv::TFrmProperty* made = nullptr;
    auto make = [&] {
      if (!made) made = new qv::TFrmProperty(&h.parent);
      QTimer::singleShot(0, made, &QDialog::accept);
      return made;
    };
    qv::ShowTaskProperty(h.list, h.prompts, make);
    QCOMPARE(h.prompts.informs, QStringList{"提示|请选择查看的文件！"});
    QVERIFY(!made);

    const std::string file = qv::test::TempPath("prop.avi");
    fs::copy_file(Fixture(recipe("avi")), file, fs::copy_options::overwrite_existing);
    QVERIFY(h.add(file) == 0);
    const std::string captured =
        h.list.Row(0).Task.FileInfo + h.list.Row(0).Task.OutputStreams.Text;
    QVERIFY(!h.list.Row(0).Task.FileInfo.empty());
    QVERIFY(captured.find("Output streams:\r\n  #0 video <- #0.0 mpeg4") != std::string::npos);
    qv::test::WriteFile(file, "changed since");
    h.list.SelectOnly(0);
    qv::ShowTaskProperty(h.list, h.prompts, make);
    QCOMPARE(made->windowTitle(), QString("属性 - prop.avi"));
    // The description captured when the task was added, then the source and the output.
    QCOMPARE(made->mmoAVFileInfo->toPlainText(),
             qv::PropertyText(h.list.Row(0).Task).remove(QChar('\r')));
    QVERIFY(made->mmoAVFileInfo->toPlainText().startsWith(
        QString::fromStdString(captured).remove(QChar('\r'))));
  }

  void aboutDialog() {
    qv::TFrmAbout about("1.0.1.0");
    QCOMPARE(about.windowTitle(), QString("关于 Quorvia Video Converter"));
    QVERIFY(about.lbDeclare->text().startsWith("Quorvia Video Converter 1.0.1.0"));
    QVERIFY(about.lburl->text().contains(qv::kVendorUrl));
    about.show();
    QTest::mouseClick(about.imgBanner, Qt::LeftButton);
    QCOMPARE(about.result(), int(QDialog::Accepted));
  }

  // The engine's worker shows pictures through the preview window; closing it ends previewing.
  void previewWindow() {
    std::vector<qv::TPreviewWindow*> windows;
    qv::SetPreviewHostFactory([&](std::function<void()> onClosed) {
      struct Host : qv::TPreviewWindowHost {
        qv::TPreviewWindow w;
        explicit Host(std::function<void()> c) : w(std::move(c)) {}
        void Show(int wd, int ht) override { w.Show(wd, ht); }
        void SetCaption(const std::string& c) override { w.SetCaption(c); }
        void DrawBitmap(const qv::TBitmap& b) override { w.DrawBitmap(b); }
      };
      auto host = std::make_unique<Host>(std::move(onClosed));
      windows.push_back(&host->w);
      return std::unique_ptr<qv::TPreviewWindowHost>(std::move(host));
    });
    qv::TBitmap first(64, 48), second(32, 16);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        uint8_t* p = first.ScanLine(y) + 3 * x;
        p[0] = 10, p[1] = 20, p[2] = 200;  // B, G, R
      }
    auto previewer = std::make_unique<qv::TPreviewer>();
    std::atomic<bool> shown{false};  // polled while the worker writes it
    std::thread worker([&] { shown = previewer->ShowPreview(&first, 1, 1500000); });
    QVERIFY(QTest::qWaitFor([&] { return shown.load(); }, 5000));
    worker.join();
    QCOMPARE(windows.size(), size_t(1));
    qv::TPreviewWindow* w = windows.front();
    QVERIFY(w->isVisible());
    QCOMPARE(w->size(), QSize(64, 48));
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY((w->windowFlags() & Qt::Tool) == Qt::Tool);
    QCOMPARE(w->windowTitle(), QString("00:00:01.500"));
    QCOMPARE(w->Picture().pixelColor(5, 5), QColor(200, 20, 10));

    // A later picture of another size keeps the window's size; no time reads "N/A".
    std::atomic<bool> done{false};
    worker = std::thread([&] {
      previewer->ShowPreview(&second, 2, AV_NOPTS_VALUE);
      done = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.join();
    QCOMPARE(w->size(), QSize(64, 48));
    QCOMPARE(w->windowTitle(), QString("N/A"));

    // Dragging with the left button anywhere moves the window.
    const QPoint before = w->pos();
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(10, 10));
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), w->mapToGlobal(QPointF(40, 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(40, 30));
    QCOMPARE(w->pos(), before + QPoint(30, 20));

    w->close();
    bool again = true;
    done = false;
    worker = std::thread([&] {
      again = previewer->ShowPreview(&first, 3, 0);
      done = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.join();
    QVERIFY(!again);
    previewer.reset();  // frees the window on this thread
    qv::SetPreviewHostFactory(nullptr);
  }

  // "后台运行" with no notification area minimises, so the window can come back.
  void trayWithoutNotificationArea() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) QSKIP("this desktop has a notification area");
    Harness h;
    QWidget window;
    window.show();
    qv::TTrayController tray(&window, h.actions);
    const QList<QAction*> items = tray.Menu()->actions();
    QCOMPARE(items.size(), 9);
    QCOMPARE(items[0], h.actions.Show);
    QVERIFY(items[1]->isSeparator() && items[5]->isSeparator() && items[7]->isSeparator());
    QCOMPARE(items[2], h.actions.Start);
    QCOMPARE(items[4], h.actions.Stop);
    QCOMPARE(items[8], h.actions.Exit);
    h.actions.Minimize->trigger();
    QVERIFY(window.isVisible());
    QVERIFY(window.isMinimized());
    QVERIFY(!tray.HiddenToTray());
  }

 private:
  QObject context_;
  qv::shell::QtDispatcher dispatcher_{&context_};
};

QTEST_MAIN(TasksAddDialogsTest)
#include "tasks_add_dialogs_test.moc"
