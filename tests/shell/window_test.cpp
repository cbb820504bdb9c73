// The main window under Qt's offscreen platform: start-up rules, the profile tree, the option
// panel, the output folder list, the error handler and the translation choice. Each window runs
// in a program folder of its own (the shipped profiles and icons linked in, its own settings and
// log), with the real engine and prober on generated media.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTabWidget>
#include <QToolBar>
#include <QTranslator>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "fixturegen.h"
#include "media/fflogger.h"
#include "platform/daylog.h"
#include "platform/inifile.h"
#include "profiles/optionpanel.h"
#include "shell/addfiles.h"
#include "shell/conversion.h"
#include "shell/dialogs.h"
#include "shell/mainwindow.h"
#include "shell/palettestyle.h"
#include "shell/tasklistmodel.h"
#include "shell/profiletreecombo.h"
#include "shell/singleinstance.h"
#include "shell/streamchoicepanel.h"
#include "shell/taskcommands.h"
#include "shell/taskkeeper.h"
#include "shell/tasklistmodel.h"
#include "shell/translations.h"
#include "shell/uiservices.h"
#include "shell/uistates.h"
#include "tasks/taskbuild.h"
#include "tasks/taskchoices.h"
#include "tasks/taskstore.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::shell::TFrmMain;
using qv::shell::TProfileTreeCombo;

namespace {

// Answers the window's questions and records what it shows and opens.
class RecordingUi : public qv::shell::TUiServices {
 public:
  bool Confirm(QWidget*, const QString& text, bool) override {
    questions << text;
    return answer;
  }
  void ShowError(QWidget*, const QString& text) override {
    errors << text;
    // What happens while the box is open (its own event loop runs).
    if (whileErrorShows) std::exchange(whileErrorShows, nullptr)();
  }
  void ShowWarning(QWidget*, const QString& text) override { warnings << text; }
  void ShowInformation(QWidget*, const QString&, const QString& text) override {
    warnings << text;
  }
  void Notify(QWidget*, const QString& text) override { notices << text; }
  QString ChooseFolder(QWidget*, const QString&) override { return folderAnswer; }
  bool OpenLocation(const QUrl& url) override {
    opened << url.toLocalFile();
    return true;
  }

  bool answer = true;
  QString folderAnswer;
  std::function<void()> whileErrorShows;
  QStringList questions, errors, warnings, opened, notices;
};

const QString kSame = QStringLiteral("<和输入目录一致>");

std::string realAppDir() { return qv::test::AppDir(); }

// A program folder of its own: the shipped profiles and icons, as links or as copies to change.
struct AppFolder {
  std::string dir;  // with trailing "/"
  explicit AppFolder(bool copyProfiles = false, bool copyIcons = false) {
    dir = qv::test::MakeTempSubdir("app");
    fs::create_directories(dir + "data");
    const fs::path real(realAppDir());
    if (copyProfiles)
      fs::copy(real / "data/Profiles", dir + "data/Profiles", fs::copy_options::recursive);
    else
      fs::create_directory_symlink(real / "data/Profiles", dir + "data/Profiles");
    if (copyIcons)
      fs::copy(real / "images", dir + "images", fs::copy_options::recursive);
    else
      fs::create_directory_symlink(real / "images", dir + "images");
  }
  std::string config() const { return dir + "data/config/config.ini"; }
  void setSetting(const char* key, const std::string& value) const {
    qv::TIniFile(config()).WriteString("Preference", key, value);
  }
  std::string setting(const char* key) const {
    return qv::TIniFile(config()).ReadString("Preference", key, "<absent>");
  }
  std::string log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir + "log"))
      all += qv::test::ReadFile(e.path().string()).value_or("");
    return all;
  }
};

std::unique_ptr<TFrmMain> openWindow(const AppFolder& app,
                                     const char* profiles = "data/Profiles/Chinese") {
  return std::make_unique<TFrmMain>(qv::shell::TMainWindowSetup{app.dir, profiles});
}

QStringList comboEntries(const QComboBox* c) {
  QStringList list;
  for (int i = 0; i < c->count(); ++i) list << c->itemText(i);
  return list;
}

// The text of the first profile node of group `group` (0-based) and the group's own text.
QString groupText(const TFrmMain& w, int group) {
  return QString::fromStdString(w.Profiles.Groups().at(size_t(group)).Text);
}
QString profileText(const TFrmMain& w, int group, int profile) {
  return QString::fromStdString(
      w.Profiles.Groups().at(size_t(group)).Children.at(size_t(profile)).Text);
}

// The key of the first profile node of group `group`.
std::string profileKey(const TFrmMain& w, int group, int profile) {
  return qv::ProfileKey(*w.Profiles.Groups().at(size_t(group)).Children.at(size_t(profile)).Data);
}


// The size hint of a combo for its present entries (the window's combos keep the hint of their
// first show otherwise).
int contentWidth(QComboBox* c) {
  const QComboBox::SizeAdjustPolicy policy = c->sizeAdjustPolicy();
  c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  const int width = c->sizeHint().width();
  c->setSizeAdjustPolicy(policy);
  return width;
}

void removeTranslators() {
  for (QTranslator* t : QCoreApplication::instance()->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(t);
    delete t;
  }
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  RecordingUi ui;
  std::string home;  // HOME of the process, with a Documents folder
  QString docs;

 private slots:
  void initTestCase() {
    home = qv::test::MakeTempSubdir("home");
    home.pop_back();
    fs::create_directory(home + "/Documents");
    qputenv("HOME", QByteArray::fromStdString(home));
    qunsetenv("XDG_CONFIG_HOME");
    docs = QString::fromStdString(home + "/Documents");
    qv::shell::SetUiServices(&ui);
  }
  void init() { ui = RecordingUi(); }
  void cleanupTestCase() { qv::shell::SetUiServices(nullptr); }

  // ---- start-up ------------------------------------------------------------------------------

  void outputFolderListAtStartUp_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("none saved") << QString() << QStringList{kSame, QStringLiteral("DOCS")};
    QTest::newRow("a folder") << QStringLiteral("/srv/out")
                              << QStringList{QStringLiteral("/srv/out"), kSame,
                                             QStringLiteral("DOCS")};
    QTest::newRow("the documents folder") << QStringLiteral("DOCS")
                                          << QStringList{kSame, QStringLiteral("DOCS")};
    QTest::newRow("the same-folder entry") << kSame << QStringList{kSame, QStringLiteral("DOCS")};
  }
  void outputFolderListAtStartUp() {
    QFETCH(QString, saved);
    QFETCH(QStringList, entries);
    saved.replace(QStringLiteral("DOCS"), docs);
    entries.replaceInStrings(QStringLiteral("DOCS"), docs);
    AppFolder app;
    if (!saved.isEmpty()) app.setSetting("LastOutputPath", saved.toStdString());
    auto w = openWindow(app);
    QCOMPARE(comboEntries(w->ComOutpath), entries);
    QCOMPARE(w->ComOutpath->currentIndex(), 0);
    QVERIFY(ui.questions.isEmpty());
    QVERIFY(ui.errors.isEmpty());
  }

  // LastProfile by its text in this language, else by LastProfileKey (a text of the other
  // language's set); a first start takes the general H.264 MP4 profile.
  void lastProfileSelection_data() {
    QTest::addColumn<QString>("saved");     // "@g.p" profile p of group g in English, "zh@g.p" in
                                            // Chinese, "@g" group g
    QTest::addColumn<QString>("savedKey");  // "@g.p": the key of that profile
    QTest::addColumn<QString>("selected");
    const QString h264 = QStringLiteral("key:04_video/video_03_mp4_h264.pf");
    QTest::newRow("first start: H.264 MP4") << QString() << QString() << h264;
    QTest::newRow("exact text") << QStringLiteral("@3.2") << QString() << QStringLiteral("@3.2");
    QTest::newRow("other letter case") << QStringLiteral("lower:@3.2") << QString() << QString();
    QTest::newRow("names nothing") << QStringLiteral("no such profile") << QString() << QString();
    QTest::newRow("a group: its first profile")
        << QStringLiteral("@4") << QString() << QStringLiteral("@4.0");
    QTest::newRow("other language, with its key")
        << QStringLiteral("zh@5.1") << QStringLiteral("@5.1") << QStringLiteral("@5.1");
    QTest::newRow("other language, no key") << QStringLiteral("zh@5.1") << QString() << QString();
    QTest::newRow("key alone") << QString() << QStringLiteral("@6.0") << QStringLiteral("@6.0");
    // An older copy saved another text and left the key as it was: the text holds.
    QTest::newRow("text newer than the key")
        << QStringLiteral("@3.2") << QStringLiteral("@5.1") << QStringLiteral("@3.2");
    QTest::newRow("key of no profile") << QString() << QStringLiteral("99_x/none.pf") << h264;
  }
  void lastProfileSelection() {
    QFETCH(QString, saved);
    QFETCH(QString, savedKey);
    QFETCH(QString, selected);
    AppFolder app;
    std::unique_ptr<TFrmMain> english = openWindow(app, "data/Profiles/English");
    std::unique_ptr<TFrmMain> chinese = openWindow(app, "data/Profiles/Chinese");
    auto resolve = [&](QString s, bool key = false) {
      const bool lower = s.startsWith(QStringLiteral("lower:"));
      if (lower) s = s.mid(6);
      if (s.startsWith(QStringLiteral("key:"))) {
        const qv::TProfileNode* node = english->Profiles.FindNodeByKey(s.mid(4).toStdString());
        return node ? QString::fromStdString(node->Text) : QStringLiteral("(no node)");
      }
      const TFrmMain* w = english.get();
      if (s.startsWith(QStringLiteral("zh@"))) {
        w = chinese.get();
        s = s.mid(2);
      }
      if (s.startsWith(QLatin1Char('@'))) {
        const QStringList parts = s.mid(1).split(QLatin1Char('.'));
        if (key) return QString::fromStdString(profileKey(*w, parts[0].toInt(), parts[1].toInt()));
        s = parts.size() == 1 ? groupText(*w, parts[0].toInt())
                              : profileText(*w, parts[0].toInt(), parts[1].toInt());
      }
      return lower ? s.toLower() : s;
    };
    const QString savedText = resolve(saved), key = resolve(savedKey, true),
                  want = resolve(selected);
    QVERIFY(want.isEmpty() || english->Profiles.FindNode(want.toStdString()));
    english.reset();
    chinese.reset();
    app.setSetting("LastProfile", savedText.toStdString());
    app.setSetting("LastProfileKey", key.toStdString());  // the probes' own saves overwritten
    auto w = openWindow(app, "data/Profiles/English");
    QCOMPARE(w->TreeComProfiles->Text(), want);
    QCOMPARE(w->SelectedProfile() != nullptr, !want.isEmpty());
    const std::string wantKey = w->SelectedProfile() ? qv::ProfileKey(*w->SelectedProfile()) : "";
    // The destroy handler saves what the combo shows, and its key.
    w.reset();
    QCOMPARE(QString::fromStdString(app.setting("LastProfile")), want);
    QCOMPARE(app.setting("LastProfileKey"), wantKey);
  }

  void groupNodeMovesToItsFirstProfile() {
    AppFolder app;
    auto w = openWindow(app, "data/Profiles/English");
    TProfileTreeCombo* tree = w->TreeComProfiles;
    for (int g : {1, 4, int(w->Profiles.Groups().size()) - 1}) {
      QTreeWidgetItem* group = tree->PopupTree()->topLevelItem(g);
      tree->Select(group);
      QCOMPARE(tree->Text(), profileText(*w, g, 0));
      QCOMPARE(TProfileTreeCombo::Level(tree->Selected()), 1);
      // The panel follows the profile reached.
      const qv::TOptionPanel panel = qv::FillOptionPanel(*w->SelectedProfile());
      QCOMPARE(w->ComResolution->currentText().toStdString(), panel.Resolution.Text);
    }
  }

  void profileTreeDropDown() {
    AppFolder app(false, true);
    // A picture that is no bitmap is logged and left out; the others load.
    ASSERT_WRITE(app.dir + "images/profile_icons/zz_broken.bmp", "not a bitmap");
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(ui.errors.isEmpty());
    const std::string log = app.log();
    QVERIFY2(log.find("***Load Profile Icons Fail: " + app.dir +
                      "images/profile_icons/zz_broken.bmp : ") != std::string::npos,
             log.c_str());
    const auto& names = w->Profiles.IconNames();
    QVERIFY(std::find(names.begin(), names.end(), "zz_broken.bmp") == names.end());
    QCOMPARE(w->ProfileIcons.size(), names.size());

    TProfileTreeCombo* combo = w->TreeComProfiles;
    QTreeWidget* tree = combo->PopupTree();
    QCOMPARE(tree->indentation(), 38);
    QVERIFY(tree->font().bold());
    QCOMPARE(tree->iconSize(), QSize(35, 35));
    // Every node has its icon, 35 x 35 (the shipped catalogue names an icon for each).
    for (int i = 0; i < combo->NodeCount(); ++i) {
      const QIcon icon = combo->Node(i)->icon(0);
      QVERIFY2(!icon.isNull(), qPrintable(combo->Node(i)->text(0)));
      QCOMPARE(icon.availableSizes().value(0), QSize(35, 35));
    }
    // The drop-down opens upwards from the combo, 700 x 400.
    w->move(100, 500);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    combo->showPopup();
    QVERIFY(tree->isVisible());
    QCOMPARE(tree->size(), QSize(700, 400));
    QCOMPARE(tree->geometry().bottom() + 1, combo->mapToGlobal(QPoint(0, 0)).y());
    // Picking a profile in the drop-down selects it and closes the drop-down.
    QTreeWidgetItem* pick = tree->topLevelItem(2)->child(1);
    emit tree->itemClicked(pick, 0);
    QVERIFY(!tree->isVisible());
    QCOMPARE(combo->Text(), pick->text(0));
  }

  void listStatesAndDayLog() {
    AppFolder app;
    auto w = openWindow(app);
    // The empty list: only adding is possible, the picture stands in for the list.
    QVERIFY(w->Act_AddFile->isEnabled());
    for (QAction* a : {w->Act_Remove, w->Act_Clear, w->Act_Start, w->Act_Pause, w->Act_Stop,
                       w->Act_PlayOutput, w->Act_ShowProperty})
      QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
    QCOMPARE(w->ListStack->currentWidget(), w->ListEmptyPicture);
    QCOMPARE(w->StatusBar->text(), QStringLiteral("请添加文件"));
    QVERIFY(w->Act_FinishNothing->isChecked());
    QCOMPARE(w->MenuFinish->defaultAction(), w->Act_FinishNothing);
    QVERIFY(w->TimerAdsControl->isActive());
    QCOMPARE(w->TimerAdsControl->interval(), 60000);

    w->Tasks.Insert(0, qv::TTaskRow{});
    w->Tasks.Insert(1, qv::TTaskRow{});
    w->EditName->setText(QStringLiteral("a.avi"));
    w->ShowListState();
    for (QAction* a : {w->Act_AddFile, w->Act_AddDir, w->Act_Clear, w->Act_Start})
      QVERIFY2(a->isEnabled(), qPrintable(a->objectName()));
    for (QAction* a :
         {w->Act_Remove, w->Act_Pause, w->Act_Stop, w->Act_PlayOutput, w->Act_ShowProperty})
      QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
    QCOMPARE(w->ListStack->currentWidget(), static_cast<QWidget*>(w->lvFiles));
    QCOMPARE(w->StatusBar->text(), QStringLiteral("共有 2 个项目"));
    w->ShowEmptyListState();
    QVERIFY(w->EditName->text().isEmpty());
    w->Tasks.Clear();

    // Library lines reach the day log as "#thread.level: text", in CR LF lines.
    qv::LoggerInstance().OnLog()(nullptr, 1234, qv::llWarning, "a library warning");
    const std::string log = app.log();
    QVERIFY2(log.find(": #1234.4: a library warning\r\n") != std::string::npos, log.c_str());
  }

  void laterCopyRestoresTheWindow() {
    const std::string runtime = qv::test::MakeTempSubdir("run");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime));
    AppFolder app;
    auto w = openWindow(app);
    qv::shell::TSingleInstance instance;
    QVERIFY(instance.Listen());
    connect(&instance, &qv::shell::TSingleInstance::CommandReceived, w.get(),
            &TFrmMain::InstanceCommand);
    // Unknown commands are ignored; "activate" brings back a hidden or minimised window.
    const QByteArray lines =
        qv::shell::InstanceCommandLine("later-command", "arg") +
        qv::shell::InstanceCommandLine(QLatin1String(qv::shell::kInstanceActivate));
    for (bool minimise : {false, true}) {
      if (minimise) {
        w->show();
        w->showMinimized();
      } else {
        w->hide();
      }
      QVERIFY(qv::shell::TSingleInstance::SendToRunningCopy(lines));
      QTRY_VERIFY(w->isVisible() && !w->isMinimized());
    }
    // A second listener on the same name is refused while the first one lives.
    qv::shell::TSingleInstance second;
    QVERIFY(!second.Listen());
    qunsetenv("XDG_RUNTIME_DIR");
  }

  // Resuming brings the "资源推荐" page forward only when it has something to show.
  void resumeShowsTheAdsPageOnlyWithAnAdvertisement() {
    AppFolder app;
    auto w = openWindow(app);
    qv::TUiStates& states = w->Commands->States();
    QVERIFY(!w->PageTask->isTabEnabled(1));
    w->PageTask->setCurrentIndex(0);
    states.ShowPausedState();
    states.ShowResumedState();
    QCOMPARE(w->PageTask->currentIndex(), 0);
    QVERIFY(w->StatusBar->isVisible() || !w->isVisible());
    // The online services enable the page with its first picture (see the ads tests).
    w->PageTask->setTabEnabled(1, true);
    states.ShowPausedState();
    states.ShowResumedState();
    QCOMPARE(w->PageTask->currentIndex(), 1);
    states.ShowStoppedState();
    QCOMPARE(w->PageTask->currentIndex(), 0);
  }

  // Every day-log line that cannot be written reaches the error handler, one box at a time;
  // failures while the box is open are counted, and the log tells them once it works again.
  void dayLogWriteFailuresOneBoxAtATime() {
    AppFolder app;
    auto w = openWindow(app);
    const std::string path = qv::DayLog().FilePath();
    QVERIFY(!path.empty());
    auto bridge = [](const char* text) {
      qv::LoggerInstance().OnLog()(nullptr, 7, qv::llWarning, text);
    };
    int errorsWhileOpen = -1;
    {
      qv::test::FileSizeLimit full(fs::file_size(path));
      // While the first box is open, three more lines fail.
      ui.whileErrorShows = [&] {
        for (const char* t : {"lost 2", "lost 3", "lost 4"}) bridge(t);
        QTest::qWait(50);
        errorsWhileOpen = int(ui.errors.size());
      };
      bridge("lost 1");
      QTRY_COMPARE(ui.errors.size(), 1);
      QCOMPARE(errorsWhileOpen, 1);
      QVERIFY2(ui.errors[0].contains(QString::fromStdString(path)), qPrintable(ui.errors[0]));
      // With the box closed, the next failure shows again, once, whoever wrote the line.
      qv::shell::Guarded([] { qv::WriteLog("lost 5"); });
      QTRY_COMPARE(ui.errors.size(), 2);
      QTest::qWait(50);
      QCOMPARE(ui.errors.size(), 2);
    }
    bridge("works again");
    const std::string log = app.log();
    const size_t told = log.find(": ***5 day log lines could not be written: Cannot write to");
    QVERIFY2(told != std::string::npos, log.c_str());
    QVERIFY(log.find(": #7.4: works again\r\n", told) != std::string::npos);
    QVERIFY(log.find("lost") == std::string::npos);
  }

  // A later copy hands over the names it was given byte for byte: line breaks and tabs too.
  void fileNamesHandedOverKeepEveryByte() {
    const std::string runtime = qv::test::MakeTempSubdir("run");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime));
    AppFolder app;
    auto w = openWindow(app, "data/Profiles/English");
    qv::shell::TSingleInstance instance;
    QVERIFY(instance.Listen());
    connect(&instance, &qv::shell::TSingleInstance::CommandReceived, w.get(),
            &TFrmMain::InstanceCommand);
    const std::string folder = qv::test::MakeTempSubdir("names");
    const std::string odd = folder + "two\nlines\tand tab \xe4\xb8\xad.avi";
    fs::copy_file(qv::test::Fixture({.container = "avi", .duration = 1}), odd);
    QVERIFY(qv::shell::TSingleInstance::SendToRunningCopy(
        qv::shell::InstanceAddPathLine(QByteArray::fromStdString(odd))));
    QTRY_COMPARE(w->Tasks.Count(), size_t(1));
    QCOMPARE(w->Tasks.Row(0).Task.InputFile, odd);
    // The form of earlier versions is still understood.
    QCOMPARE(qv::shell::InstanceCommandPath(QLatin1String(qv::shell::kInstanceAdd), "/a b.avi"),
             QStringLiteral("/a b.avi"));
    QVERIFY(qv::shell::InstanceCommandPath(QLatin1String(qv::shell::kInstanceAddEncoded), "%%")
                .isEmpty());
    QVERIFY(app.log().find("***File load error") == std::string::npos);
    qunsetenv("XDG_RUNTIME_DIR");
  }

  // After files are added the list state disables remove and properties (the row added is
  // selected); the user's own selection enables them. The name's tip is the source path, the
  // properties show the file's description with the source and the output path.
  void listStateAfterAddingAndProperties() {
    AppFolder app;
    const std::string out = qv::test::MakeTempSubdir("out");
    app.setSetting("LastOutputPath", out);
    auto w = openWindow(app, "data/Profiles/English");
    const std::string a = qv::test::Fixture({.container = "avi", .duration = 1});
    const std::string b = qv::test::Fixture({.container = "mkv", .duration = 1});
    w->Commands->AddPaths({QString::fromStdString(a), QString::fromStdString(b)});
    w->Commands->Adder().Finish();
    QCOMPARE(w->Tasks.Count(), size_t(2));
    QVERIFY(w->Tasks.Row(1).Selected);
    QVERIFY(w->Act_Start->isEnabled());
    QVERIFY(w->Act_Clear->isEnabled());
    QVERIFY(!w->Act_Remove->isEnabled());
    QVERIFY(!w->Act_ShowProperty->isEnabled());
    QCOMPARE(w->StatusBar->text(), QStringLiteral("共有 2 个项目"));
    // A click on the selected row is the user's choice of it.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QRect second = w->lvFiles->visualRect(w->lvFiles->model()->index(1, qv::tcName));
    QTest::mouseClick(w->lvFiles->viewport(), Qt::LeftButton, {}, second.center());
    QVERIFY(w->Tasks.Row(1).Selected);
    QVERIFY(w->Act_Remove->isEnabled());
    QVERIFY(w->Act_ShowProperty->isEnabled());
    w->lvFiles->selectionModel()->select(
        w->lvFiles->model()->index(0, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QVERIFY(w->Act_Remove->isEnabled());
    QVERIFY(w->Act_ShowProperty->isEnabled());
    // The full source path first (the streams the output keeps follow on the next line).
    QCOMPARE(w->lvFiles->model()->index(0, qv::tcName).data(Qt::ToolTipRole).toString()
                 .section('\n', 0, 0),
             QString::fromStdString(a));

    const qv::TAdvProfile& task = w->Tasks.Row(0).Task;
    const QString text = qv::PropertyText(task);
    QVERIFY(text.startsWith(QString::fromStdString(task.FileInfo)));
    QVERIFY(text.endsWith(QStringLiteral("\n源文件：") + QString::fromStdString(a) +
                          QStringLiteral("\n输出文件：") +
                          QString::fromStdString(task.OutputFile)));
    qv::TFrmProperty& dialog = w->Commands->PropertyDialog();
    dialog.Fill(QStringLiteral("a.avi"), text);
    qv::CentreOnParent(&dialog);
    dialog.show();
    QCOMPARE(dialog.size(), QSize(373, 242));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("属性 - a.avi"));
    QCOMPARE(dialog.mmoAVFileInfo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(dialog.mmoAVFileInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    dialog.hide();

    // Open: a folder given relative is the program folder's.
    w->ComOutpath->setEditText(QStringLiteral("rel/out"));
    w->OpenOutputFolder();
    QCOMPARE(ui.opened, QStringList{QString::fromStdString(app.dir + "rel/out")});
    QVERIFY(ui.errors.isEmpty());
  }

  // The toolkit's own texts (the buttons of boxes, the file dialogs) in the Chinese window.
  void toolkitTextsInChinese() {
    const QString qt = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const struct {
      const char* locale;
      const char* ok;
      const char* open;
      const char* folder;  // the kind column of the file dialog
    } cases[] = {{"zh_CN.UTF-8", "确定", "打开", "文件夹"},
                 {"zh_TW.UTF-8", "確定", "開啟", "資料夾"},
                 {"zh_HK", "確定", "開啟", "資料夾"},
                 {"zh", "确定", "打开", "文件夹"},
                 {"zh_SG.GB2312", "确定", "打开", "文件夹"}};
    for (const auto& c : cases) {
      QVERIFY2(qv::shell::InstallToolkitTranslations(QLatin1String(c.locale), qt), c.locale);
      QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QString::fromUtf8(c.ok));
      QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Open"), QString::fromUtf8(c.open));
      QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "Folder",
                                           "All other platforms"),
               QString::fromUtf8(c.folder));
      removeTranslators();
    }
    QVERIFY(!qv::shell::InstallToolkitTranslations(QStringLiteral("zh_CN"), "/nonexistent"));
    qputenv("LC_MESSAGES", "zh_TW.UTF-8");
    QCOMPARE(qv::shell::MessageLocaleName(), QStringLiteral("C.UTF-8"));  // LC_ALL wins
    qunsetenv("LC_MESSAGES");
  }

  // Every shipped choice of both languages fits its combo at the window's size, the profile's
  // name and description fit the profile combo's face, the time column fits its caption and
  // times; the options a profile does not use are disabled, not shown empty.
  void textsFitTheWindow() {
    Q_INIT_RESOURCE(window);
    QFile style(QStringLiteral(":/quorvia/window.qss"));
    QVERIFY(style.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
    const QString folder = QString::fromStdString(realAppDir() + "translations");
    AppFolder app;
    for (const char* set : {"data/Profiles/Chinese", "data/Profiles/English"}) {
      const bool english = qv::shell::IsEnglishProfileFolder(set);
      if (english) QVERIFY(qv::shell::InstallTranslations(folder, true) >= 1);
      auto w = openWindow(app, set);
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      int audioOrPicture = 0;
      for (int i = 0; i < w->TreeComProfiles->NodeCount(); ++i) {
        QTreeWidgetItem* node = w->TreeComProfiles->Node(i);
        if (TProfileTreeCombo::Level(node) != 1) continue;
        w->TreeComProfiles->Select(node);
        const qv::TProfile& p = *w->SelectedProfile();
        const QString name = QString::fromLatin1(set) + ": " + node->text(0);
        const qv::TOptionUse use = qv::OptionsUsed(p);
        for (auto [combo, used] : {std::pair{w->ComResolution, use.Resolution},
                                   std::pair{w->ComVideoQuality, use.VideoQuality},
                                   std::pair{w->ComAudioQuality, use.AudioQuality}}) {
          QVERIFY2(combo->isEnabled() == used, qPrintable(name + " " + combo->objectName()));
          if (!used) continue;
          QVERIFY2(combo->count() > 0 || p.Format == "vcd", qPrintable(name));
          QVERIFY2(contentWidth(combo) <= combo->width(),
                   qPrintable(QStringLiteral("%1 %2: %3 > %4")
                                  .arg(name, combo->objectName())
                                  .arg(contentWidth(combo))
                                  .arg(combo->width())));
        }
        if (!use.Resolution || !use.VideoQuality) ++audioOrPicture;
        const TProfileTreeCombo::TFaceLines lines = w->TreeComProfiles->FaceLines();
        QCOMPARE(lines.first.toStdString(), p.Name);
        QCOMPARE(lines.second.toStdString(), p.Desc);
        const QRect face = w->TreeComProfiles->FaceTextRect();
        for (bool first : {true, false}) {
          const QString line = first ? lines.first : lines.second;
          const QFont font = w->TreeComProfiles->FaceFont(first, line, face.width());
          QVERIFY2(font.pointSizeF() >= 7.0, qPrintable(line));
          const int width = QFontMetrics(font).horizontalAdvance(line);
          QVERIFY2(
              width <= face.width(),
              qPrintable(QStringLiteral("%1: %2 > %3").arg(line).arg(width).arg(face.width())));
        }
      }
      QVERIFY(audioOrPicture > 10);
      // The batch states leave an unused option disabled.
      w->TreeComProfiles->SelectText(
          QString::fromStdString(w->Profiles.FindNodeByKey("13_audio/audio_01_mp3.pf")->Text));
      w->Commands->States().ShowConvertingState();
      w->Commands->States().ShowStoppedState();
      QVERIFY(!w->ComResolution->isEnabled());
      QVERIFY(!w->ComVideoQuality->isEnabled());
      QVERIFY(w->ComAudioQuality->isEnabled());

      QHeaderView* header = w->lvFiles->header();
      QVERIFY(header->sectionSize(qv::tcRemaining) >= 87);
      QVERIFY(header->sectionSize(qv::tcRemaining) >= header->sectionSizeHint(qv::tcRemaining));
      QVERIFY(header->sectionSize(qv::tcRemaining) >=
              w->lvFiles->fontMetrics().horizontalAdvance(QStringLiteral("100:00:00")));
      w.reset();
      if (english) removeTranslators();
    }
    qApp->setStyleSheet(QString());
    QVERIFY(ui.errors.isEmpty());
  }

  // ---- option panel --------------------------------------------------------------------------

  void optionPanelValues() {
    AppFolder app;
    auto w = openWindow(app, "data/Profiles/English");
    // Mobile Phone / 3GP MPEG-4 (320x240): lists with remarks in the value list.
    QVERIFY(w->TreeComProfiles->SelectText(profileText(*w, 0, 2)));
    QCOMPARE(comboEntries(w->ComResolution),
             (QStringList{"176x144 (QCIF)", "320x240 (QVGA)", "400x240 (WQVGA)", "480x320 (HVGA)"}));
    QCOMPARE(w->ComResolution->currentText(), QStringLiteral("320x240 (QVGA)"));
    QCOMPARE(w->ComVideoQuality->currentText(), QStringLiteral("Normal (384 kbps)"));
    QCOMPARE(w->ComAudioQuality->currentText(), QStringLiteral("Normal (64 kbps)"));
    struct Case {
      QComboBox* combo;
      QString typed;
      std::string value;
    };
    const Case cases[] = {
        {w->ComResolution, "400x240 (WQVGA)", "400x240"},
        {w->ComResolution, "400X240 (wqvga)", "400x240"},  // shown texts compare without case
        {w->ComResolution, "352x288", "352x288"},          // own text: itself
        {w->ComVideoQuality, "highest (768 KBPS)", "768"},
        {w->ComAudioQuality, "100", "100"},
    };
    for (const Case& c : cases) {
      c.combo->setEditText(c.typed);
      const qv::TTaskPanelValues v = w->PanelValues();
      const std::string got = c.combo == w->ComResolution     ? v.Resolution
                              : c.combo == w->ComVideoQuality ? v.VideoQuality
                                                              : v.AudioQuality;
      QCOMPARE(got, c.value);
    }
    QVERIFY(ui.questions.isEmpty());  // no task selected: never a question

    // A profile without a video bit rate ("-1" matches no entry) and without audio choices.
    const qv::TProfile* dv = nullptr;
    for (const auto& p : w->Profiles.Profiles())
      if (p->FilePath.find("_dv_pal.pf") != std::string::npos) dv = p.get();
    QVERIFY(dv);
    QVERIFY(w->TreeComProfiles->SelectText(QString::fromStdString(dv->Name + " - " + dv->Desc)));
    QCOMPARE(w->ComVideoQuality->count(), 0);
    QCOMPARE(w->ComVideoQuality->currentText(), QString());
  }

  // Every shipped profile of both sets shows its own default in each list it offers, and the
  // panel's values are what task preparation needs.
  void everyShippedProfileFillsThePanel() {
    AppFolder app;
    std::vector<int> counts;
    for (const char* set : {"data/Profiles/Chinese", "data/Profiles/English"}) {
      auto w = openWindow(app, set);
      int profiles = 0;
      for (int i = 0; i < w->TreeComProfiles->NodeCount(); ++i) {
        QTreeWidgetItem* node = w->TreeComProfiles->Node(i);
        if (TProfileTreeCombo::Level(node) != 1) continue;
        ++profiles;
        w->TreeComProfiles->Select(node);
        const qv::TProfile& p = *w->SelectedProfile();
        const QString name = node->text(0);
        // A picture profile offers its picture sizes as the resolution.
        const std::string& sizes = qv::IsPictureGroup(p.GroupName) && p.ResolutionDisplay.empty()
                                       ? p.PictureSizeDisplay
                                       : p.ResolutionDisplay;
        struct List {
          QComboBox* combo;
          const std::string& shown;
        } lists[] = {{w->ComResolution, sizes},
                     {w->ComVideoQuality, p.VideoQualityDisplay},
                     {w->ComAudioQuality, p.AudioQualityDisplay}};
        for (const List& l : lists) {
          QCOMPARE(l.combo->count() > 0, !l.shown.empty());
          if (l.combo->count() > 0) QVERIFY2(l.combo->currentIndex() >= 0, qPrintable(name));
        }
        const qv::TTaskPanelValues v = w->PanelValues();
        if (!v.VideoQuality.empty()) (void)qv::VideoQualityToBitrate(v.VideoQuality);
        if (!v.AudioQuality.empty()) (void)qv::AudioQualityToBitrate(v.AudioQuality);
      }
      counts.push_back(profiles);
    }
    QVERIFY(counts[0] > 0);
    QCOMPARE(counts[0], counts[1]);  // both sets offer the same profiles
    QVERIFY(ui.errors.isEmpty());
  }

  // The properties dialog lists the task's tracks; another choice prepares the task again, and
  // the dialog and the row's tip tell what the output now carries.
  void streamChoiceRebuildsTheTask() {
    AppFolder app;
    app.setSetting("LastOutputPath", qv::test::MakeTempSubdir("out"));
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->TreeComProfiles->SelectText(profileText(*w, 3, 4)));  // MKV H.264
    QVERIFY(w->EnsureEngineLibraries());
    qv::test::FixtureRecipe r{.container = "mkv", .duration = 1};
    r.audioStreams = 2;
    r.audioLanguages = {"eng", "fre"};
    r.subtitles = {{"subrip", "eng"}, {"dvdsub", "fre"}};
    const std::string film = qv::test::Fixture(r);
    QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                            w->ProfileText().toStdString(), w->PanelValues(), film) == 0);
    w->SyncTaskRows();
    w->ShowListState();
    w->Tasks.SelectOnly(0);
    QCOMPARE(qv::TTaskListModel::StreamsTip(w->Tasks.Row(0).Task.OutputStreams),
             QString("2 个音轨，2 个字幕"));

    qv::TFrmProperty& dialog = w->Commands->PropertyDialog();
    QStringList audio, subtitles, texts;
    QTimer::singleShot(0, &dialog, [&] {
      qv::TStreamChoicePanel* panel = dialog.pnlStreams;
      audio = comboEntries(panel->ComAudioTrack);
      subtitles = comboEntries(panel->ComSubtitleTrack);
      texts << dialog.mmoAVFileInfo->toPlainText();
      panel->ComAudioTrack->setCurrentIndex(3);      // track 2 alone
      texts << dialog.mmoAVFileInfo->toPlainText();
      panel->ComSubtitleTrack->setCurrentIndex(5);   // burn in subtitle 2
      texts << dialog.mmoAVFileInfo->toPlainText();
      QDir().mkpath(QString::fromStdString(qv::test::AppDir()) + "../tests/artifacts");
      dialog.grab().save(QString::fromStdString(qv::test::AppDir()) +
                         "../tests/artifacts/properties-streams.png");
      dialog.accept();
    });
    w->Act_ShowProperty->setEnabled(true);  // as selecting the row in the view does
    w->Act_ShowProperty->trigger();
    QCOMPARE(audio, (QStringList{"自动", "全部", "#1 英语, AAC 立体声", "#2 法语, AAC 立体声"}));
    QCOMPARE(subtitles, (QStringList{"自动", "无", "全部保留", "烧录强制字幕",
                                     "烧录 #1 英语, SubRip", "烧录 #2 法语, DVD"}));
    QCOMPARE(texts.size(), 3);
    QVERIFY2(texts[0].contains("#2 audio <- #0.2 aac"), qPrintable(texts[0]));
    QVERIFY2(texts[1].contains("#1 audio <- #0.2 aac") && !texts[1].contains("#2 audio"),
             qPrintable(texts[1]));
    QVERIFY2(texts[2].contains("burned into the picture <- #0.4 dvd_subtitle"),
             qPrintable(texts[2]));
    QCOMPARE(w->Tasks.Count(), size_t(1));
    QCOMPARE(w->Engine.JobCount(), 0);  // a recipe: no job before the batch
    const qv::TAdvProfile& task = w->Tasks.Row(0).Task;
    QCOMPARE(task.Streams, (qv::TStreamChoice{"2", "burn:2"}));
    QCOMPARE(qv::TTaskListModel::StreamsTip(task.OutputStreams),
             QString("1 个音轨，1 个字幕，字幕烧录在画面中"));
    // A change of the option panel keeps the task's choice of tracks.
    ui.answer = true;
    w->ComVideoQuality->setCurrentIndex(1);
    QCOMPARE(w->Tasks.Row(0).Task.Streams, (qv::TStreamChoice{"2", "burn:2"}));
  }

  // The Tracks tab marks the default and the commentary track, and a long title does not widen
  // the dialog: the box shows it cut short, its tip whole.
  void tracksTabMarksAndFits() {
    qv::TStreamSource source;
    auto track = [&](qv::TSourceStream::TKind kind, int index, const char* language,
                     const char* title, bool isDefault, bool secondary) {
      qv::TSourceStream s;
      s.Kind = kind;
      s.Index = index;
      s.Codec = kind == qv::TSourceStream::skAudio ? "ac3" : "subrip";
      s.Language = language;
      s.Title = title;
      s.Default = isDefault;
      s.Secondary = secondary;
      s.TextSubtitle = kind == qv::TSourceStream::skSubtitle;
      source.Streams.push_back(s);
    };
    const std::string longTitle(240, 'x');
    track(qv::TSourceStream::skAudio, 1, "eng", "Main", true, false);
    track(qv::TSourceStream::skAudio, 2, "eng", "Director's Commentary", false, true);
    track(qv::TSourceStream::skSubtitle, 3, "eng", longTitle.c_str(), false, false);
    qv::TStreamChoicePanel panel;
    const int narrow = panel.sizeHint().width();
    panel.Load(source, {"2", "burn:1"});
    const QStringList audio = comboEntries(panel.ComAudioTrack);
    QVERIFY2(audio[2].endsWith("(默认)"), qPrintable(audio[2]));
    QVERIFY2(audio[3].endsWith("(评论)"), qPrintable(audio[3]));
    QVERIFY(panel.sizeHint().width() <= narrow + 40);
    QVERIFY(panel.ComSubtitleTrack->toolTip().contains(QString::fromStdString(longTitle)));
    panel.ComSubtitleTrack->setCurrentIndex(0);
    QCOMPARE(panel.ComSubtitleTrack->toolTip(), panel.ComSubtitleTrack->currentText());
    QVERIFY(panel.ComSubtitleTrack->view()->minimumWidth() > narrow);
  }

  void applyOptionsToSelectedTask() {
    AppFolder app;
    const std::string out = qv::test::MakeTempSubdir("out");
    app.setSetting("LastOutputPath", out);
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->TreeComProfiles->SelectText(profileText(*w, 0, 2)));  // 3GP MPEG-4 320x240
    QCOMPARE(w->ComOutpath->currentText().toStdString(), out);
    QVERIFY(w->EnsureEngineLibraries());
    const std::string a = qv::test::Fixture({.container = "avi", .duration = 1});
    const std::string b = qv::test::Fixture({.container = "mkv", .duration = 1});
    for (const std::string& f : {a, b})
      QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                              w->ProfileText().toStdString(), w->PanelValues(), f) >= 0);
    w->SyncTaskRows();
    w->ShowListState();
    w->Tasks.SelectOnly(0);
    const std::string firstOutput = w->Tasks.Row(0).Task.OutputFile;

    // Cancel: the task stays as it was.
    ui.answer = false;
    w->ComVideoQuality->setCurrentIndex(0);  // 192 kbit/s
    QCOMPARE(ui.questions,
             QStringList{QStringLiteral("是否更改当前选中项目的输出格式或输出目录？")});
    QCOMPARE(w->Tasks.Count(), size_t(2));
    QCOMPARE(w->Tasks.Row(0).Task.VideoBitrate, 384000);
    QCOMPARE(w->Engine.JobCount(), 0);  // rows are recipes: no job before the batch

    // OK: the task is prepared again with the panel's choices, in its place in the list.
    ui.answer = true;
    ui.questions.clear();
    w->ComVideoQuality->setCurrentIndex(3);  // 512 kbit/s
    QCOMPARE(ui.questions.size(), 1);
    QCOMPARE(w->Tasks.Count(), size_t(2));
    QCOMPARE(w->Engine.JobCount(), 0);
    QCOMPARE(w->Tasks.Row(0).Task.InputFile, a);
    QCOMPARE(w->Tasks.Row(0).Task.VideoBitrate, 512000);
    QCOMPARE(w->Tasks.Row(0).Recipe.Output.VideoBitrate, 512000);
    QCOMPARE(w->Tasks.Row(1).Task.InputFile, b);
    QCOMPARE(w->lvFiles->model()->rowCount(), 2);
    QVERIFY(w->Tasks.Row(0).Selected);
    // The same choices again ask nothing.
    ui.questions.clear();
    w->ApplyOptionsToSelectedTask();
    QVERIFY(ui.questions.isEmpty());
    // The task keeps its output name.
    QCOMPARE(w->Tasks.Row(0).Task.OutputFile, firstOutput);

    // A source that is gone: logged, and the task stays as it was.
    const std::string gone = qv::test::TempPath("gone.avi");
    fs::copy_file(a, gone);
    QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                            w->ProfileText().toStdString(), w->PanelValues(), gone) == 2);
    w->SyncTaskRows();
    fs::remove(gone);
    w->Tasks.SelectOnly(2);
    w->ComVideoQuality->setCurrentIndex(4);
    QCOMPARE(w->Tasks.Count(), size_t(3));
    QCOMPARE(w->Tasks.Row(2).Task.InputFile, gone);
    QCOMPARE(w->Tasks.Row(2).Task.VideoBitrate, 512000);
    QVERIFY(app.log().find("***File load error: ") != std::string::npos);
    QVERIFY(ui.errors.isEmpty());
  }

  // Typing in the output folder and the option combos: nothing is asked while the user types;
  // the edit is taken once, when it is finished (Enter, or the focus moving on to another
  // control); the cursor stays where the user typed; a half-typed folder is never saved.
  // Several rows selected (a click and a shift-click): exactly those go, whatever the view
  // does with its selection while rows disappear.
  void removeTakesTheSelectedRowsOnly() {
    AppFolder app;
    app.setSetting("LastOutputPath", qv::test::MakeTempSubdir("out"));
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->EnsureEngineLibraries());
    const std::string sub = qv::test::MakeTempSubdir("sub");
    std::vector<std::string> files = {qv::test::TempPath("a.mp4"), qv::test::TempPath("b.avi"),
                                      sub + "c.avi", qv::test::TempPath("long1.mp4")};
    for (const std::string& f : files) {
      const std::string ext = fs::path(f).extension().string().substr(1);
      fs::copy_file(qv::test::Fixture({.container = ext, .duration = 0.4}), f,
                    fs::copy_options::overwrite_existing);
      QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                              w->ProfileText().toStdString(), w->PanelValues(), f) >= 0);
    }
    w->SyncTaskRows();
    w->ShowListState();
    QItemSelectionModel* sel = w->lvFiles->selectionModel();
    sel->select(w->lvFiles->model()->index(1, 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    sel->select(QItemSelection(w->lvFiles->model()->index(1, 0), w->lvFiles->model()->index(2, 0)),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(w->Act_Remove->isEnabled());
    w->Act_Remove->trigger();
    QCOMPARE(w->Tasks.Count(), size_t(2));
    QCOMPARE(w->Tasks.Row(0).Caption, std::string("a.mp4"));
    QCOMPARE(w->Tasks.Row(1).Caption, std::string("long1.mp4"));
    QCOMPARE(w->lvFiles->model()->rowCount(), 2);
  }

  // While a batch converts, selecting a row never asks to rebuild it, nor rebuilds anything.
  void noRebuildQuestionWhileABatchRuns() {
    AppFolder app;
    app.setSetting("LastOutputPath", qv::test::MakeTempSubdir("out"));
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->EnsureEngineLibraries());
    const std::string longClip =
        qv::test::Fixture({.container = "mp4", .duration = 30, .width = 640, .height = 480});
    for (int i = 0; i < 2; ++i)
      QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                              w->ProfileText().toStdString(), w->PanelValues(), longClip) >= 0);
    w->SyncTaskRows();
    w->ShowListState();
    const std::string output = w->Tasks.Row(1).Task.OutputFile;
    w->Act_Start->trigger();
    QVERIFY(w->Commands->Conversion().BatchRunning());
    // The panel differs from the row's settings (as after choosing another profile).
    w->Tasks.Row(1).Task.VideoBitrate = 1;
    w->Tasks.SelectOnly(1);
    w->ApplyOptionsToSelectedTask();
    QVERIFY(ui.questions.isEmpty());
    QCOMPARE(w->Tasks.Count(), size_t(2));
    QCOMPARE(w->Tasks.Row(1).Task.OutputFile, output);
    ui.answer = true;
    w->Commands->Conversion().Stop();
    QVERIFY(!w->Commands->Conversion().BatchRunning());
    QCOMPARE(w->Tasks.Row(1).State, std::string("等待"));
  }

  // The list's menu, "convert again" on a failed row, and the whole batch's progress in the
  // title and beside the status line while it runs.
  void listMenuAndBatchProgress() {
    AppFolder app;
    app.setSetting("LastOutputPath", qv::test::MakeTempSubdir("out"));
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->EnsureEngineLibraries());
    const std::string clip = qv::test::Fixture({.container = "mp4", .duration = 3});
    for (int i = 0; i < 2; ++i)
      QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                              w->ProfileText().toStdString(), w->PanelValues(), clip) >= 0);
    w->Tasks.Row(1).State = "失败";
    w->Tasks.Row(1).Failure = "earlier";
    w->Tasks.Row(0).State = "100%";
    w->SyncTaskRows();
    w->ShowListState();
    w->Tasks.SelectOnly(1);
    std::unique_ptr<QMenu> menu(w->Commands->BuildListMenu());
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(texts, (QStringList{"添加文件...", "-", "移除", "清空", "-", "播放输出的文件", "属性",
                                 "打开输出目录", "重新转换"}));
    QAction* again = menu->findChild<QAction*>("Act_ConvertAgain");
    QVERIFY(again && again->isEnabled());
    QStringList titles;
    connect(w.get(), &QWidget::windowTitleChanged, [&](const QString& t) { titles << t; });
    again->trigger();
    QVERIFY(w->Commands->Conversion().BatchRunning());
    QVERIFY(QTest::qWaitFor([&] { return !w->Commands->Conversion().BatchRunning(); }, 30000));
    QCOMPARE(w->Tasks.Row(1).State, std::string("100%"));
    QVERIFY(!titles.isEmpty());
    QVERIFY2(QRegularExpression("^\\d+% — Quorvia Video Converter$").match(titles.front()).hasMatch(),
             qPrintable(titles.join(" | ")));
    QCOMPARE(w->windowTitle(), QStringLiteral("Quorvia Video Converter"));
    QVERIFY(w->BatchProgress->isHidden());
    // Only failed rows can be converted again.
    std::unique_ptr<QMenu> after(w->Commands->BuildListMenu());
    QVERIFY(!after->findChild<QAction*>("Act_ConvertAgain")->isEnabled());
  }

  // The list sorts by a header click and filters by state; the summary's "show" selects the
  // failed rows; the style sheet follows a dark palette. Leaves the window in both palettes in
  // build/tests/artifacts (window-light.png, window-dark.png).
  void sortFilterAndPalette() {
    Q_INIT_RESOURCE(window);
    QFile style(QStringLiteral(":/quorvia/window.qss"));
    QVERIFY(style.open(QIODevice::ReadOnly));
    const QString sheet = QString::fromUtf8(style.readAll());
    const QPalette light = qApp->palette();
    std::unique_ptr<QObject> watcher(qv::shell::InstallPaletteStyleSheet(*qApp, sheet));
    AppFolder app;
    app.setSetting("LastOutputPath", qv::test::MakeTempSubdir("out"));
    auto w = openWindow(app, "data/Profiles/English");
    QVERIFY(w->EnsureEngineLibraries());
    const double lengths[] = {2, 5, 3};
    for (double seconds : lengths)
      QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                              w->ProfileText().toStdString(), w->PanelValues(),
                              qv::test::Fixture({.container = "mp4", .duration = seconds})) >= 0);
    w->Tasks.Row(0).State = "100%";
    w->Tasks.Row(1).State = "失败";
    w->Tasks.Row(1).Failure = "No space left on device";
    w->SyncTaskRows();
    w->ShowListState();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    auto lengthsShown = [&] {
      QStringList shown;
      for (const qv::TTaskRow& r : w->Tasks.Rows()) shown << QString::fromStdString(r.Length);
      return shown.join(' ');
    };
    w->lvFiles->header()->setSortIndicator(qv::tcLength, Qt::DescendingOrder);
    QCOMPARE(lengthsShown(), QStringLiteral("00:00:05 00:00:03 00:00:02"));
    w->lvFiles->header()->setSortIndicator(qv::tcState, Qt::AscendingOrder);
    QCOMPARE(QString::fromStdString(w->Tasks.Row(2).State), QStringLiteral("100%"));
    QCOMPARE(QString::fromStdString(w->Tasks.Row(1).State), QStringLiteral("失败"));

    w->ComShowRows->setCurrentIndex(int(qv::TTaskFilter::Failed));
    QList<int> visible;
    for (int i = 0; i < 3; ++i)
      if (!w->lvFiles->isRowHidden(i, {})) visible << i;
    QCOMPARE(visible, QList<int>{1});
    w->ComShowRows->setCurrentIndex(int(qv::TTaskFilter::All));
    for (int i = 0; i < 3; ++i) QVERIFY(!w->lvFiles->isRowHidden(i, {}));

    w->Commands->SelectFailedRows();
    QCOMPARE(w->Tasks.SelectedRow(), 1);
    QVERIFY(w->lvFiles->selectionModel()->isRowSelected(1, {}));
    QVERIFY(!w->lvFiles->selectionModel()->isRowSelected(0, {}));

    fs::create_directories("artifacts");
    QVERIFY(w->grab().save(QStringLiteral("artifacts/window-light.png")));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3c, 0x40));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    qApp->setPalette(dark);
    QTest::qWait(50);
    QVERIFY(qv::shell::IsDarkPalette(qApp->palette()));
    const QImage shot = w->grab().toImage();
    QVERIFY(shot.save(QStringLiteral("artifacts/window-dark.png")));
    // The list's background is dark now, the window's too.
    const QPoint inList = w->lvFiles->viewport()->mapTo(w.get(), QPoint(5, w->lvFiles->viewport()->height() - 5));
    QVERIFY2(QColor(shot.pixel(inList)).lightnessF() < 0.3,
             qPrintable(QColor(shot.pixel(inList)).name()));
    qApp->setPalette(light);
    QTest::qWait(50);
    QCOMPARE(qApp->styleSheet(), sheet);
    w.reset();
    watcher.reset();
    qApp->setStyleSheet(QString());
  }

  // The list comes back at the next start as it was left; a list file that is not ours is set
  // aside and the window starts empty.
  void listSurvivesARestart() {
    AppFolder app;
    const std::string out = qv::test::MakeTempSubdir("out");
    app.setSetting("LastOutputPath", out);
    const std::string clip = qv::test::Fixture({.container = "mp4", .duration = 0.4});
    {
      auto w = openWindow(app, "data/Profiles/English");
      QVERIFY(w->EnsureEngineLibraries());
      for (int i = 0; i < 3; ++i)
        QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                                w->ProfileText().toStdString(), w->PanelValues(), clip) >= 0);
      w->Tasks.Row(1).State = "100%";
      w->Tasks.Row(2).State = "失败";
      w->Tasks.Row(2).Failure = "No space left on device";
      w->SyncTaskRows();
      w->close();  // saved on the way out
    }
    QVERIFY(fs::exists(app.dir + "data/config/tasklist.xml"));
    {
      auto w = openWindow(app, "data/Profiles/English");
      QTRY_COMPARE(w->Tasks.Count(), size_t(3));
      QCOMPARE(w->lvFiles->model()->rowCount(), 3);
      QCOMPARE(w->Tasks.Row(0).State, std::string("等待"));
      QCOMPARE(w->Tasks.Row(1).State, std::string("100%"));
      QCOMPARE(w->Tasks.Row(2).State, std::string("失败"));
      QCOMPARE(w->Tasks.Row(2).Failure, std::string("No space left on device"));
      QCOMPARE(w->StatusBar->text(), QStringLiteral("已恢复 3 个项目"));
      QVERIFY(w->Act_Start->isEnabled());
      // Converted from the recipe: the restored rows are prepared when their jobs start.
      w->Act_Start->trigger();
      QVERIFY(QTest::qWaitFor([&] { return !w->Commands->Conversion().BatchRunning(); }, 30000));
      for (size_t i = 0; i < 3; ++i) QCOMPARE(w->Tasks.Row(i).State, std::string("100%"));
      QCOMPARE(qv::test::FFprobe(w->Tasks.Row(2).Task.OutputFile).CountStreams("video"), 1);
    }
    // Cut by a power cut inside the third row: the two rows before it come back, and the
    // window says what happened.
    const std::string listFile = app.dir + "data/config/tasklist.xml";
    std::string saved = qv::test::ReadFile(listFile).value_or("");
    const size_t third = saved.find("<Task ", saved.find("<Task ", saved.find("<Task ") + 1) + 1);
    QVERIFY(third != std::string::npos);
    qv::test::WriteFile(listFile, saved.substr(0, third + 30));
    {
      auto w = openWindow(app, "data/Profiles/English");
      QTRY_VERIFY(!w->Commands->Keeper().Restoring());
      QCOMPARE(w->Tasks.Count(), size_t(2));
      const QString note = w->StatusBar->text();
      QVERIFY2(note.startsWith("已恢复 2 个项目，保存的列表其余部分已损坏；副本保存为 " +
                               QString::fromStdString(listFile) + ".damaged-"),
               qPrintable(note));
      QTRY_COMPARE(ui.warnings.size(), 1);  // told once, in a box as well
      QCOMPARE(ui.warnings.front(), note);
      QVERIFY(app.log().find("***Task list " + listFile + " is damaged") != std::string::npos);
      int asides = 0;
      for (const auto& e : fs::directory_iterator(app.dir + "data/config"))
        asides += e.path().filename().string().rfind("tasklist.xml.damaged-", 0) == 0;
      QCOMPARE(asides, 1);
    }
  }
  // A long saved list comes in slices while the window runs; whatever the user does meanwhile
  // finds the whole list first, and a close before the last slice saves every row.
  void longListRestoresInSlicesAndLosesNoRow() {
    AppFolder app;
    const std::string out = qv::test::MakeTempSubdir("out");
    app.setSetting("LastOutputPath", out);
    const std::string clip = qv::test::Fixture({.container = "mp4", .duration = 0.4});
    const std::string other = qv::test::MakeTempSubdir("new") + "c.mp4";
    fs::copy_file(clip, other);
    constexpr int kRows = 3000;
    std::set<std::string> names;
    {
      qv::TTaskList saved;
      for (int i = 0; i < kRows; ++i) {
        qv::TTaskRow row;
        row.Task.InputFile = clip;
        // Far down the list, the name the file added below would get.
        row.Task.OutputFile = i == 2500 ? out + "c.mp4" : out + "r" + std::to_string(i) + ".mp4";
        row.Task.ProfileName = "MP4 H.264";
        row.State = qv::kStateWaiting;
        names.insert(row.Task.OutputFile);
        saved.Insert(-1, std::move(row));
      }
      fs::create_directories(app.dir + "data/config");
      QVERIFY(qv::SaveTaskList(saved, app.dir + "data/config/tasklist.xml"));
    }
    const auto savedRows = [&] {
      return qv::RestoreTaskList(app.dir + "data/config/tasklist.xml").Rows.size();
    };
    {
      // A file handed over at once: it comes after every restored row, under a name of its own.
      auto w = openWindow(app, "data/Profiles/English");
      w->Commands->AddPaths({QString::fromStdString(other)});
      QCOMPARE(w->Tasks.Count(), size_t(kRows));
      QTRY_COMPARE(w->Tasks.Count(), size_t(kRows + 1));
      for (int i : {0, 999, 1000, 2999})
        QCOMPARE(w->Tasks.Row(size_t(i)).Task.OutputFile,
                 i == 2500 ? out + "c.mp4" : out + "r" + std::to_string(i) + ".mp4");
      const qv::TTaskRow& added = w->Tasks.Row(kRows);
      QCOMPARE(added.Task.InputFile, other);
      QVERIFY2(!names.count(added.Task.OutputFile), added.Task.OutputFile.c_str());
      QCOMPARE(w->lvFiles->model()->rowCount(), kRows + 1);
    }
    QCOMPARE(savedRows(), size_t(kRows + 1));
    {
      // Left alone, the rows come in over several turns of the event loop.
      auto w = openWindow(app, "data/Profiles/English");
      int slices = 0;
      connect(w->lvFiles->model(), &QAbstractItemModel::rowsInserted, this, [&] { ++slices; });
      QTRY_VERIFY(!w->Commands->Keeper().Restoring());
      QCOMPARE(w->Tasks.Count(), size_t(kRows + 1));
      QCOMPARE(w->lvFiles->model()->rowCount(), kRows + 1);
      QVERIFY2(slices >= 3, std::to_string(slices).c_str());
      QCOMPARE(w->StatusBar->text(), QStringLiteral("已恢复 %1 个项目").arg(kRows + 1));
      QVERIFY(w->Act_Start->isEnabled());
      QVERIFY(!w->Act_Remove->isEnabled());
    }
    {
      // Closed before any row came in: the list on disk is still whole.
      auto w = openWindow(app, "data/Profiles/English");
      w->close();
    }
    QCOMPARE(savedRows(), size_t(kRows + 1));
    {
      auto w = openWindow(app, "data/Profiles/English");
    }
    QCOMPARE(savedRows(), size_t(kRows + 1));
  }


  void typingInTheCombos() {
    AppFolder app;
    const QString saved = QString::fromStdString(qv::test::MakeTempSubdir("typed")).chopped(1);
    app.setSetting("LastOutputPath", saved.toStdString());
    auto w = openWindow(app, "data/Profiles/English");
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    const QString question = QStringLiteral(
        "使用的输出路径和系统设置中保存的输出路径不一致，是否保存当前路径作为默认值？");

    QLineEdit* edit = w->ComOutpath->lineEdit();
    edit->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(edit->hasFocus());
    edit->end(false);
    QTest::keyClicks(edit, QStringLiteral("/xabcd"));
    QCoreApplication::processEvents();
    const QString typed = saved + QStringLiteral("/xabcd");
    QCOMPARE(edit->text(), typed);
    QCOMPARE(edit->cursorPosition(), typed.size());
    QVERIFY(ui.questions.isEmpty());
    QCOMPARE(QString::fromStdString(app.setting("LastOutputPath")), saved);
    // Enter ends the edit: one question, the whole path saved, the cursor where it was.
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_COMPARE(ui.questions, QStringList{question});
    QCOMPARE(QString::fromStdString(app.setting("LastOutputPath")), typed);
    QCOMPARE(edit->text(), typed);
    QCOMPARE(edit->cursorPosition(), typed.size());
    QCOMPARE(w->PanelValues().OutputFolderText, typed.toStdString());
    // Enter without typing, and leaving for another window in the middle of an edit (a file
    // manager to copy a name from), end nothing.
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClicks(edit, QStringLiteral("/half"));
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(w->ComOutpath, &away);
    QTest::qWait(20);
    QCOMPARE(ui.questions.size(), 1);
    QCOMPARE(edit->cursorPosition(), edit->text().size());
    // The focus moving on to another control ends it; declined, nothing is saved.
    ui.answer = false;
    w->EditName->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(ui.questions.size(), 2);
    QCOMPARE(QString::fromStdString(app.setting("LastOutputPath")), typed);
    // A pick from the list is a change at once.
    w->ComOutpath->setCurrentIndex(w->ComOutpath->count() - 1);  // the documents folder
    QCOMPARE(ui.questions.size(), 2);                            // never offered as the default

    // An option combo with a task selected: one question when the typed value is complete.
    ui.answer = true;
    ui.questions.clear();
    QVERIFY(w->TreeComProfiles->SelectText(profileText(*w, 0, 2)));  // 3GP MPEG-4 320x240
    QVERIFY(w->EnsureEngineLibraries());
    const std::string a = qv::test::Fixture({.container = "avi", .duration = 1});
    QVERIFY(qv::PrepareTask(w->TaskHost, w->Engine.Prober(), w->Tasks, *w->SelectedProfile(),
                            w->ProfileText().toStdString(), w->PanelValues(), a) >= 0);
    w->SyncTaskRows();
    w->Tasks.SelectOnly(0);
    QLineEdit* quality = w->ComVideoQuality->lineEdit();
    quality->setFocus(Qt::MouseFocusReason);
    quality->selectAll();
    QTest::keyClicks(quality, QStringLiteral("1000"));
    QTest::qWait(20);
    QVERIFY(ui.questions.isEmpty());
    QTest::keyClick(quality, Qt::Key_Enter);
    QTRY_COMPARE(ui.questions,
                 QStringList{QStringLiteral("是否更改当前选中项目的输出格式或输出目录？")});
    QCOMPARE(w->Tasks.Count(), size_t(1));
    QCOMPARE(w->Tasks.Row(0).Task.VideoBitrate, 1000000);
    QVERIFY(ui.errors.isEmpty());
  }

  // ---- output folder -------------------------------------------------------------------------

  void outputFolderChangeBrowseAndOpen() {
    AppFolder app;
    auto w = openWindow(app);
    const QString x = QString::fromStdString(qv::test::MakeTempSubdir("x")).chopped(1);
    const QString y = QString::fromStdString(qv::test::MakeTempSubdir("y")).chopped(1);
    const QString question =
        QStringLiteral("使用的输出路径和系统设置中保存的输出路径不一致，是否保存当前路径作为默认值？");

    // A new folder: appended, selected, and offered as the default.
    ui.folderAnswer = x;
    w->BrowseOutputFolder();
    QCOMPARE(comboEntries(w->ComOutpath), (QStringList{kSame, docs, x}));
    QCOMPARE(w->ComOutpath->currentText(), x);
    QCOMPARE(ui.questions, QStringList{question});
    QCOMPARE(QString::fromStdString(app.setting("LastOutputPath")), x);

    // The same folder again: no new entry, the selection did not move, nothing asked.
    ui.questions.clear();
    w->BrowseOutputFolder();
    QCOMPARE(w->ComOutpath->count(), 3);
    QVERIFY(ui.questions.isEmpty());

    // Another folder, declined as the default; then back to x, which is saved already.
    ui.folderAnswer = y;
    ui.answer = false;
    w->BrowseOutputFolder();
    QCOMPARE(ui.questions, QStringList{question});
    QCOMPARE(QString::fromStdString(app.setting("LastOutputPath")), x);
    ui.questions.clear();
    ui.folderAnswer = x;
    w->BrowseOutputFolder();
    QCOMPARE(w->ComOutpath->currentIndex(), 2);
    QVERIFY(ui.questions.isEmpty());
    // Cancelled dialog: nothing changes.
    ui.folderAnswer.clear();
    w->BrowseOutputFolder();
    QCOMPARE(w->ComOutpath->count(), 4);

    // Typing is a change; the documents folder and the same-folder entry are never offered.
    ui.answer = true;
    w->ComOutpath->setEditText(docs);
    w->ComOutpath->setCurrentIndex(0);
    QVERIFY(ui.questions.isEmpty());

    // Open: the folder itself; the same-folder entry opens the output folder of the only task,
    // else of the selected one, else nothing.
    w->ComOutpath->setCurrentIndex(2);
    w->OpenOutputFolder();
    QCOMPARE(ui.opened, QStringList{x});
    ui.opened.clear();
    w->ComOutpath->setCurrentIndex(0);
    w->OpenOutputFolder();
    QVERIFY(ui.opened.isEmpty());
    auto row = [](const std::string& output) {
      qv::TTaskRow r;
      r.Task.OutputFile = output;
      return r;
    };
    w->Tasks.Insert(0, row("/srv/one/a_(new).mp4"));
    w->OpenOutputFolder();
    QCOMPARE(ui.opened, QStringList{QStringLiteral("/srv/one")});
    w->Tasks.Insert(1, row("/srv/two/b_(new).mp4"));
    ui.opened.clear();
    w->OpenOutputFolder();
    QVERIFY(ui.opened.isEmpty());
    w->Tasks.SelectOnly(1);
    w->OpenOutputFolder();
    QCOMPARE(ui.opened, QStringList{QStringLiteral("/srv/two")});
    w->Tasks.Clear();
  }

  void taskPageResizeRule() {
    AppFolder app;
    auto w = openWindow(app);
    for (int width : {530, 611}) {
      w->LayoutTaskPage(width);
      QCOMPARE(w->TreeComProfiles->width(), qRound(0.8 * width));
      QCOMPARE(w->ComOutpath->width(), qRound(0.5 * width));
      QCOMPARE(w->BtnBrowse->x(), w->ComOutpath->x() + w->ComOutpath->width() + 10);
      QCOMPARE(w->BtnOpen->x(), w->BtnBrowse->x() + w->BtnBrowse->width() + 5);
      QCOMPARE(w->StatusBar->width(), qRound(0.95 * width));
    }
  }

  // ---- errors ---------------------------------------------------------------------------------

  void errorHandlerDotRule_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Cannot open file" << "Cannot open file.";
    QTest::newRow("digit") << "code 42" << "code 42.";
    QTest::newRow("chinese") << QStringLiteral("无法打开") << QStringLiteral("无法打开.");
    QTest::newRow("dot") << "Done." << "Done.";
    QTest::newRow("exclamation") << "Stop!" << "Stop!";
    QTest::newRow("closing parenthesis") << "(x)" << "(x)";
    QTest::newRow("empty") << "" << "";
  }
  void errorHandlerDotRule() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    qv::shell::ApplicationErrorHandler(message);
    QCOMPARE(ui.errors, QStringList{shown});
  }

  void createHandlerFailures_data() {
    QTest::addColumn<QString>("breakage");
    QTest::newRow("malformed catalogue") << "catalogue";
    QTest::newRow("profile file that is damaged") << "profile";
    QTest::newRow("log folder cannot be made") << "log";
    QTest::newRow("settings file cannot be written") << "config";
  }
  void createHandlerFailures() {
    QFETCH(QString, breakage);
    AppFolder app(breakage != "log" && breakage != "config");
    const std::string en = app.dir + "data/Profiles/English/";
    if (breakage == "catalogue") ASSERT_WRITE(en + "pficon.con", "<catalogue><groups>");
    if (breakage == "profile") ASSERT_WRITE(en + "04_video/video_01_avi_xvid.pf", "<Profile>");
    if (breakage == "log") ASSERT_WRITE(app.dir + "log", "a file where the folder goes");
    if (breakage == "config")
      fs::create_directories(app.config());  // a folder in its place
    else
      app.setSetting("LastOutputPath", "/srv/out");

    auto w = openWindow(app, "data/Profiles/English");
    // A folder that cannot be written is no failure of the handler: it is told once, without
    // waiting for an answer, and the day log goes to stderr.
    const int failures = breakage == "catalogue" ? 1 : 0;
    QCOMPARE(ui.errors.size(), failures);
    QTRY_COMPARE(ui.notices.size(), breakage == "log" ? 1 : 0);
    if (breakage == "log") {
      QVERIFY2(ui.notices[0].contains(QString::fromStdString(app.dir + "log/")),
               qPrintable(ui.notices[0]));
      QVERIFY(qv::DayLog().IsOpen());
      QVERIFY(qv::DayLog().FilePath().empty());
    }
    for (const QString& e : ui.errors) QVERIFY(!e.isEmpty());
    // Step 2 was reached whatever failed afterwards.
    QCOMPARE(w->StatusBar->text(), QStringLiteral("请添加文件"));
    QVERIFY(w->Act_AddFile->isEnabled());
    QVERIFY(!w->Act_Start->isEnabled());
    if (breakage == "config") {
      QCOMPARE(w->ComOutpath->count(), 2);  // settings unreadable: defaults
      QVERIFY(!w->ProfileText().isEmpty());
    } else if (breakage == "log") {
      QVERIFY(w->TreeComProfiles->NodeCount() > 0);  // the window goes on with its profiles
      QCOMPARE(w->ComOutpath->count(), 3);
      QVERIFY(w->SelectedProfile());
    } else if (breakage == "profile") {
      // The damaged file is left out with a line naming it; every other profile is there.
      const std::string log = app.log();
      QVERIFY2(log.find(": ***Profile file skipped: Profile file \"" + en +
                        "04_video/video_01_avi_xvid.pf\" cannot be read: ") != std::string::npos,
               log.c_str());
      QVERIFY(log.find("(at byte ") != std::string::npos);
      size_t profiles = 0;
      for (const qv::TProfileNode& g : w->Profiles.Groups()) profiles += g.Children.size();
      QCOMPARE(profiles, size_t(116));
      QVERIFY(!w->Profiles.FindNodeByKey("04_video/video_01_avi_xvid.pf"));
      QCOMPARE(w->ComOutpath->count(), 3);
      QVERIFY(w->SelectedProfile());
    } else {
      // The remaining steps were skipped: no profiles shown, no output folders listed.
      QCOMPARE(w->TreeComProfiles->NodeCount(), 0);
      QCOMPARE(w->ComOutpath->count(), 0);
      QVERIFY(w->ProfileText().isEmpty());
    }
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->close();
    w.reset();
    // The destroy handler's refused write goes to stderr and the day log: no box stands between
    // the close and the end.
    QCOMPARE(ui.errors.size(), failures);
  }

  // ---- translations --------------------------------------------------------------------------

  void textsFollowTheProfileLanguage() {
    QVERIFY(qv::shell::IsEnglishProfileFolder("data/Profiles/English"));
    QVERIFY(!qv::shell::IsEnglishProfileFolder("data/Profiles/Chinese"));
    const QString folder = QString::fromStdString(realAppDir() + "translations");
    AppFolder app;
    QCOMPARE(qv::shell::InstallTranslations(folder, false), 0);
    {
      auto w = openWindow(app, "data/Profiles/Chinese");
      QCOMPARE(w->Act_AddFile->text(), QStringLiteral("添加文件..."));
      QCOMPARE(w->menuBar()->actions().at(0)->text(), QStringLiteral("文件(&F)"));
      QCOMPARE(w->PageTask->tabText(1), QStringLiteral("资源推荐"));
      QCOMPARE(w->ComOutpath->itemText(0), kSame);
    }
    QVERIFY(qv::shell::InstallTranslations(folder, true) >= 1);
    {
      auto w = openWindow(app, "data/Profiles/English");
      QCOMPARE(w->Act_AddFile->text(), QStringLiteral("Add File..."));
      QCOMPARE(w->menuBar()->actions().at(0)->text(), QStringLiteral("&File"));
      QCOMPARE(w->StatusBar->text(), QStringLiteral("Please add files"));
      QCOMPARE(w->ComOutpath->itemText(0), QStringLiteral("<Same as input folder>"));
      // The translated same-folder entry still means "beside the source".
      QCOMPARE(w->PanelValues().OutputFolderText, std::string(qv::kSameFolderAsInput));
      // Log lines are never translated.
      w.reset();
    }
    removeTranslators();
  }

 private:
  static void ASSERT_WRITE(const std::string& path, const std::string& text) {
    fs::remove(path);
    QVERIFY(qv::test::WriteFile(path, text));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
