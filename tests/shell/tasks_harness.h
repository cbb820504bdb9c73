// The task commands of the window without the window: real actions, the real engine, task list
// model and view, scripted answers for the questions and dialogs, and a recording stand-in for
// powering off.
//
// Files in the output folder after a batch: only whole conversions under their final names.
#pragma once

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "fixturegen.h"
#include "platform/daylog.h"
#include "profiles/profilereader.h"
#include "shell/addfiles.h"
#include "shell/conversion.h"
#include "shell/finishactions.h"
#include "shell/powercontrol.h"
#include "shell/prompts.h"
#include "tasks/taskbuild.h"
#include <functional>

#include "shell/tasklistmodel.h"
#include "shell/uistates.h"
#include "testsupport.h"

namespace qvtest {

// Answers in order; Confirm answers true once the list is used up.
class ScriptedPrompts : public qv::TPrompts {
 public:
  // Confirm records the question, then runs whileAsking so events can happen while it is open (a
  // test waits for the batch end there), and only then takes the next scripted answer; with none
  // left it answers true, so a test that scripts nothing accepts every question.
  bool Confirm(const QString& text) override {
    questions << text;
    if (whileAsking) whileAsking();  // what happens while the question is open
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  void Warn(const QString& text) override { warnings << text; }
  void Inform(const QString& caption, const QString& text) override {
    informs << caption + "|" + text;
  }
  QString OpenFile(const QString& filter) override {
    filters << filter;
    return file;
  }
  QString OpenFolder() override {
    ++folderDialogs;
    return folder;
  }

  // Consumed front to back, one per Confirm: {false, true} refuses the first question and accepts
  // the second.
  std::deque<bool> answers;
  std::function<void()> whileAsking;
  QStringList questions, warnings, informs, filters;
  QString file, folder;  // what the dialogs answer; empty = Cancel
  int folderDialogs = 0;
};

class RecordingPower : public qv::TPowerControl {
 public:
  // Only counts, so a power-off finish action shows as calls == 1 and nothing else happens.
  void PowerOff() override { ++calls; }
  int calls = 0;
};

inline std::string appDir() { return qv::test::AppDir(); }

inline std::unique_ptr<qv::TProfile> readProfile(const std::string& rel) {
  // rel is relative to the English profile folder under the application directory.
  return qv::ReadProfileFile(appDir() + "data/Profiles/English/" + rel);
}

// The messages of the day log without their time stamps.
inline std::vector<std::string> logLines() {
  std::vector<std::string> lines;
  std::ifstream in(qv::DayLog().FilePath());
  // Each line loses a trailing carriage return and then its first 21 characters, taken as the time
  // stamp; a line of 21 characters or fewer is kept whole.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.size() > 21 ? line.substr(21) : line);
  }
  return lines;
}

inline bool logHas(const std::string& prefix) {
  // rfind with position 0 can match only at the start, so this is a starts-with test on each
  // message.
  for (const std::string& l : logLines())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

struct Harness {
  Harness() {
    auto make = [this](const char* text) {
      // Parented to owner, so every action lives until the harness's last member is destroyed.
      auto* a = new QAction(QString::fromUtf8(text), &owner);
      return a;
    };
    actions.AddFile = make("添加文件...");
    actions.AddDir = make("添加目录...");
    actions.ShowProperty = make("属性");
    actions.Minimize = make("后台运行");
    actions.Exit = make("退出");
    actions.Remove = make("移除");
    actions.Clear = make("清空");
    actions.PlayOutput = make("播放输出的文件");
    actions.Start = make("转换全部项目");
    actions.Pause = make("暂停全部项目");
    actions.Stop = make("停止全部项目");
    actions.About = make("关于 Quorvia Video Converter");
    actions.Show = make("打开 Quorvia Video Converter");
    actions.FinishNothing = make("不进行任何操作");
    actions.FinishExit = make("退出程序");
    actions.FinishShutDown = make("关闭计算机");
    // The six state widgets are bare QWidgets under parent; tests read only whether they are
    // enabled.
    for (QWidget** w : {&widgets.ProfileTree, &widgets.OutputFolder, &widgets.Browse,
                        &widgets.Resolution, &widgets.VideoQuality, &widgets.AudioQuality})
      *w = new QWidget(&parent);
    // Status text and list visibility are recorded instead of shown, so tests compare
    // statuses.last() and listShown.
    widgets.SetStatus = [this](const QString& s) { statuses << s; };
    widgets.ShowList = [this](bool on) { listShown = on; };
    // Built only after actions and widgets are filled, since the states object is given both.
    states = std::make_unique<qv::TUiStates>(actions, widgets);
    model = std::make_unique<qv::TTaskListModel>(list);
    qv::SetupTaskListView(&view, model.get());
    // Built before conversion, which is given it.
    finish = std::make_unique<qv::TFinishActions>(actions.FinishNothing, actions.FinishExit,
                                                  actions.FinishShutDown, sysTimer, power,
                                                  [this] { ++exits; });
    engine.SetProgressInterval(100);
    conversion = std::make_unique<qv::TConversionController>(engine, *model, *states, prompts,
                                                             *finish);
    conversion->ReadThreadPriority = [this] { return priority; };
    // A stopped or failed row is prepared again from the current profile and the output names
    // already in the list; a failure reason is written into why.
    conversion->PrepareRow = [this](qv::TTaskRow& row, std::string& why) {
      return qv::PrepareRowAgain(row, *profile, engine.Prober(), list.OutputNames(), &why);
    };
    adder = std::make_unique<qv::TAddFilesController>(engine, *model, *states, prompts);
    adder->LibraryFolder = appDir() + "LibAV";
    adder->CurrentTarget = [this]() -> std::optional<qv::TTaskTarget> {
      // Without a profile there is no target to add files to.
      if (!profile) return std::nullopt;
      return qv::TTaskTarget{profile.get(), profileText, panel};
    };
    // As the window wires them: adding during a batch joins it.
    adder->BatchRunning = [this] { return conversion->BatchRunning(); };
    adder->RestoreBatchState = [this] { conversion->ShowBatchState(); };
    // One question, prefixed "again? " with the first duplicate's name; the count argument is not
    // used.
    adder->AddDuplicates = [this](int, const QString& first) {
      return prompts.Confirm("again? " + first);
    };
    // Every slice of added rows joins the batch, and rowsAddedSignals counts the slices.
    QObject::connect(adder.get(), &qv::TAddFilesController::RowsAdded, &owner,
                     [this](const std::vector<uint64_t>& ids) {
                       ++rowsAddedSignals;
                       conversion->JoinBatch(ids);
                     });
    out = qv::test::MakeTempSubdir("out");
    // The temporary folder's path loses its last character before it becomes the output folder
    // that outputFiles lists.
    out.pop_back();
    panel.OutputFolderText = out;
    profile = readProfile("03_pmp/pmp_03_mp4_mpeg4_qvga.pf");
    // The day log goes to a temporary folder; logLines reads it back through DayLog().FilePath().
    qv::DayLog().Open(qv::test::MakeTempSubdir("log"));
    // Starts in the empty-list state: only add and dir are enabled.
    states->ShowEmptyListState();
  }
  ~Harness() {
    // The controller is detached before the engine is stopped and its jobs cleared; the log closes
    // last.
    conversion->Detach();
    engine.Stop(true);
    engine.ClearJobs();
    qv::CloseDayLog();
  }

  // Adds a task as adding a file does; slow ones read their source in real time.
  int add(const std::string& file, bool slow = false) {
    // Libraries load on the first add; a load failure returns -1 like a probe failure.
    if (!engine.LibrariesLoaded() && !engine.LoadLibraries(appDir() + "LibAV")) return -1;
    qv::TAVProbe& prober = engine.Prober();
    if (!prober.Open(file)) return -1;
    // The output name is built knowing the names already taken in the list.
    qv::TOutputOptions o = qv::BuildOutputOptions(*profile, panel, prober, list.OutputNames());
    qv::TInputOptions i = qv::BuildInputOptions(prober);
    // Reading at the source's own rate makes a 3-second clip take about 3 seconds, time enough to
    // pause, stop or remove.
    if (slow) i.ExtOptions = "re=1";
    qv::EngineTaskHost host(engine);
    const int row = qv::AddTask(host, list, i, o, prober, profileText);
    // The prober is closed whether AddTask succeeded or not.
    prober.Close();
    // As an interactive add: the new row becomes the only selection, the model is told, and the
    // state shows the row count.
    if (row >= 0) {
      list.SelectOnly(row);
      model->RowsInserted(row);
      states->ShowListState(int(list.Count()));
    }
    return row;
  }

  // Runs the event loop until cond() or the time is up.
  template <class F>
  bool waitFor(F cond, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    // Polls every 10 ms while events run; past ms (20000 by default) it returns false.
    while (!cond()) {
      if (t.elapsed() > ms) return false;
      QTest::qWait(10);
    }
    return true;
  }
  // The names in the output folder, sorted.
  std::vector<std::string> outputFiles() const {
    std::vector<std::string> names;
    // Lists every entry, temporary files included, so a test can see leftovers.
    for (const auto& e : std::filesystem::directory_iterator(out))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool waitBatchEnd(int ms = 30000) {
    // The end is when BatchRunning turns false; 30 seconds by default.
    return waitFor([this] { return !conversion->BatchRunning(); }, ms);
  }

  // Declared first, so owner and parent are destroyed last, after everything that uses their
  // actions and widgets.
  QObject owner;
  QWidget parent;
  qv::TTaskActions actions;
  qv::TStateWidgets widgets;
  QStringList statuses;
  bool listShown = false;
  int rowsAddedSignals = 0;
  std::unique_ptr<qv::TUiStates> states;
  // Declared before list, model and the controllers, so it is destroyed after them.
  qv::TFFmpegEngine engine;
  qv::TTaskList list;
  std::unique_ptr<qv::TTaskListModel> model;
  QTreeView view;
  ScriptedPrompts prompts;
  RecordingPower power;
  int exits = 0;
  QTimer sysTimer;
  std::unique_ptr<qv::TFinishActions> finish;
  std::unique_ptr<qv::TConversionController> conversion;
  std::unique_ptr<qv::TAddFilesController> adder;
  // Read through ReadThreadPriority each time the controller asks, so a test may change it before
  // Start.
  std::string priority = "tpNormal";
  std::unique_ptr<qv::TProfile> profile;
  std::string profileText = "Portable Multimedia Device - MP4 MPEG-4 QVGA";
  qv::TTaskPanelValues panel;
  std::string out;
};

}  // namespace qvtest
