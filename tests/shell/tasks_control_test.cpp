// Conversion control on the real engine: the command states after each command, a batch of
// three with its own progress per row, removal in and outside a batch, pause and resume, stop
// (rows wait again with their names, no file left), retry of failed rows, clear, a failed task,
// and the finish actions.
#include <QTest>
#include <QTranslator>
#include <filesystem>

#include "media/dispatcher.h"
#include "shell/qtdispatcher.h"
#include "shell/translations.h"
#include "tasks_harness.h"

namespace fs = std::filesystem;
using qv::test::Fixture;
using qvtest::Harness;

namespace {

qv::test::FixtureRecipe clip(const std::string& container, double seconds, int w = 320, int h = 240) {
  qv::test::FixtureRecipe s;
  s.container = container;
  s.duration = seconds;
  s.width = w;
  s.height = h;
  return s;
}

// The list commands that are enabled, in a fixed order.
QString enabledCommands(const qv::TTaskActions& a) {
  QStringList on;
  const std::pair<const char*, QAction*> all[] = {
      {"add", a.AddFile}, {"dir", a.AddDir},     {"remove", a.Remove}, {"clear", a.Clear},
      {"start", a.Start}, {"pause", a.Pause},   {"stop", a.Stop},     {"play", a.PlayOutput},
      {"props", a.ShowProperty}};
  for (const auto& [name, action] : all)
    if (action->isEnabled()) on << name;
  return on.join(' ');
}

// A copy of a fixture that the test may delete.
std::string copyOf(const std::string& file, const std::string& name) {
  const std::string to = qv::test::TempPath(name);
  fs::copy_file(file, to, fs::copy_options::overwrite_existing);
  return to;
}

}  // namespace

class TasksControlTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { qv::SetMainDispatcher(&dispatcher_); }
  void cleanupTestCase() { qv::SetMainDispatcher(nullptr); }

  // The enabled commands and the status text after each step of a whole run.
  void statesAfterEachCommand() {
    Harness h;
    QCOMPARE(enabledCommands(h.actions), QString("add dir"));
    QCOMPARE(h.statuses.last(), QString("请添加文件"));
    QVERIFY(!h.listShown);

    QVERIFY(h.add(Fixture(clip("mp4", 3)), true) >= 0);
    QCOMPARE(enabledCommands(h.actions), QString("add dir clear start"));
    QCOMPARE(h.statuses.last(), QString("共有 1 个项目"));
    QVERIFY(h.listShown);

    h.conversion->Start();
    // Files added during the batch join it.
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove pause stop"));  // row selected
    QCOMPARE(h.statuses.last(), QString("开始转换"));
    QVERIFY(!h.widgets.ProfileTree->isEnabled());
    QVERIFY(!h.widgets.AudioQuality->isEnabled());

    h.conversion->Pause();
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove clear start stop"));
    QCOMPARE(h.statuses.last(), QString("暂停转换"));
    QCOMPARE(h.actions.Start->text(), QString("继续转换"));
    QCOMPARE(h.actions.Start->toolTip(), QString("继续转换"));
    QCOMPARE(h.actions.Start->property("tag").toInt(), 1);

    h.conversion->Start();  // tag 1: resume
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove pause stop"));
    QVERIFY(!h.conversion->Paused());

    h.prompts.answers = {true};
    h.conversion->Stop();
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove clear start"));
    QCOMPARE(h.statuses.last(), QString("已终止"));
    QCOMPARE(h.actions.Start->text(), QString("转换全部项目"));
    QCOMPARE(h.actions.Start->property("tag").toInt(), 0);
    QVERIFY(h.widgets.ProfileTree->isEnabled());
    QCOMPARE(h.list.Row(0).State, std::string("等待"));
    QCOMPARE(h.engine.JobCount(), 0);  // nothing is prepared again
    QCOMPARE(h.outputFiles(), std::vector<std::string>{});

    h.conversion->Start();
    h.engine.Resume();
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove clear play"));
    QCOMPARE(h.statuses.last(), QString("转换完成"));
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.engine.JobCount(), 0);

    // After the batch a finished row can be removed; properties follow the selection.
    h.view.selectionModel()->clearSelection();
    h.states->RowSelectionChanged(true, "a.mp4");
    QVERIFY(h.actions.Remove->isEnabled());
    QVERIFY(h.actions.ShowProperty->isEnabled());

    h.conversion->Clear();
    QCOMPARE(enabledCommands(h.actions), QString("add dir"));
    QCOMPARE(h.statuses.last(), QString("请添加文件"));
    QVERIFY(h.prompts.questions.size() == 1);  // only the stop asked
  }

  // Three rows run at once (on a machine with the cores for it); each shows its own progress,
  // and the status bar follows the selected row only.
  void threeRowsAtOnce() {
    Harness h;
    // Just enough cores for the three rows at once, one codec thread each: more declared cores
    // than the machine has would over-subscribe it.
    h.conversion->Machine = [] { return qv::TMachineResources{3, int64_t(8) << 30}; };
    const std::string files[] = {Fixture(clip("mp4", 2)), Fixture(clip("avi", 2)),
                                 Fixture(clip("mkv", 2))};
    for (const std::string& f : files) QVERIFY(h.add(f, true) >= 0);
    h.list.SelectOnly(1);
    qv::SyncViewSelection(&h.view, h.model.get());

    std::map<int, QStringList> seen;  // row -> the state texts it showed
    QStringList wrongStatus;
    connect(h.model.get(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& i) {
      seen[i.row()] << QString::fromStdString(h.list.Row(size_t(i.row())).State);
    });
    const int before = h.statuses.size();
    h.conversion->Start();
    QVERIFY(h.waitFor([&] {
      return seen.size() == 3 && std::all_of(seen.begin(), seen.end(), [](const auto& kv) {
               return kv.second.join(",").contains(QRegularExpression("\\b[1-9]\\d?%"));
             });
    }));
    // All three are under way before any has ended: they run side by side.
    for (const auto& kv : seen) QVERIFY(!kv.second.contains("100%"));
    QVERIFY(h.waitBatchEnd());
    for (int r = 0; r < 3; ++r) {
      QCOMPARE(h.list.Row(size_t(r)).State, std::string("100%"));
      QCOMPARE(h.list.Row(size_t(r)).Remaining, std::string());  // nothing is left
    }
    // Every progress line of the status bar is the selected row's: its frame count matches
    // no other row's remaining text, so compare percentages as the row showed them.
    QStringList progress;
    for (int i = before; i < h.statuses.size(); ++i)
      if (h.statuses[i].startsWith("已完成")) progress << h.statuses[i];
    QVERIFY(!progress.isEmpty());
    for (const QString& s : progress) {
      const QString percent = s.section(' ', 1, 1).remove(',');
      QVERIFY2(seen[1].contains(percent), qPrintable(s));
    }
    QCOMPARE(h.statuses.last(), QString("转换完成"));
  }

  // Rows are removed by what they are, not where they were: a waiting row outside a batch, a
  // waiting row while the batch converts another (it is never started), a finished one after.
  void removeInAndOutsideABatch() {
    Harness h;
    const std::string a = Fixture(clip("mp4", 2)), b = Fixture(clip("avi", 1)),
                      c = Fixture(clip("mkv", 1));
    QVERIFY(h.add(a, true) == 0 && h.add(b) == 1 && h.add(c) == 2);
    h.list.SelectOnly(1);
    h.conversion->Remove();
    QCOMPARE(h.list.Count(), size_t(2));
    QCOMPARE(h.list.Row(1).Task.InputFile, c);
    QCOMPARE(h.model->rowCount(), 2);
    QVERIFY(h.actions.Start->isEnabled());

    h.conversion->Machine = [] { return qv::TMachineResources{1, -1}; };  // one at a time
    h.conversion->Start();
    h.list.SelectOnly(1);
    h.states->RowSelectionChanged(true, "c");
    QVERIFY(h.actions.Remove->isEnabled());  // during the batch too
    h.conversion->Remove();
    QCOMPARE(h.list.Count(), size_t(1));
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.outputFiles(), std::vector<std::string>{
                                  fs::path(h.list.Row(0).Task.OutputFile).filename().string()});

    h.list.SelectOnly(0);
    h.conversion->Remove();
    QCOMPARE(h.statuses.last(), QString("请添加文件"));
    QVERIFY(!h.actions.Start->isEnabled());
    QCOMPARE(h.outputFiles().size(), size_t(1));  // the finished output stays
  }

  // A row removed from a paused batch stops its job; the others keep their jobs and finish.
  void removeWhilePaused() {
    Harness h;
    for (const char* c : {"mp4", "avi", "mkv"}) QVERIFY(h.add(Fixture(clip(c, 3)), true) >= 0);
    h.conversion->Start();
    QVERIFY(h.waitFor([&] { return h.list.Row(2).State != "等待"; }));
    h.conversion->Pause();
    h.list.SelectOnly(0);
    h.states->RowSelectionChanged(true, "x");
    QVERIFY(h.actions.Remove->isEnabled());  // start is enabled while paused
    h.conversion->Remove();
    QCOMPARE(h.list.Count(), size_t(2));
    h.conversion->Start();  // resume
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.list.Row(1).State, std::string("100%"));
    // The removed row left no temporary file (it may have finished before its removal).
    for (const std::string& name : h.outputFiles()) QVERIFY2(name[0] != '.', name.c_str());
  }

  // Stop: Cancel keeps the batch; OK stops it: the running rows' temporary outputs go, every row
  // waits again with its output name, and the finish action follows as after any batch end. The
  // next start converts what waits; a source deleted meanwhile fails with its reason, and a
  // start after that retries only the failed row.
  void stopThenStartAgainAndRetry() {
    Harness h;
    const std::string keep = copyOf(Fixture(clip("mp4", 3)), "keep.mp4");
    const std::string gone = copyOf(Fixture(clip("avi", 3)), "gone.avi");
    QVERIFY(h.add(keep, true) == 0 && h.add(gone, true) == 1);
    const std::string names[] = {h.list.Row(0).Task.OutputFile, h.list.Row(1).Task.OutputFile};
    h.conversion->Start();
    QVERIFY(h.waitFor([&] { return h.list.Row(1).State.find('%') != std::string::npos; }));

    h.prompts.answers = {false};
    h.conversion->Stop();
    QVERIFY(h.conversion->BatchRunning());
    QCOMPARE(h.prompts.questions.last(),
             QString("您确认要停止转换吗？\r\n正在转换的项目将重新等待，未完成的文件会被删除。"));

    h.finish->Choose(qv::faShutDown);
    h.prompts.answers = {true};
    h.conversion->Stop();
    QVERIFY(!h.conversion->BatchRunning());
    QCOMPARE(h.statuses.last(), QString("已终止"));
    QCOMPARE(h.engine.JobCount(), 0);
    for (size_t i = 0; i < 2; ++i) {
      QCOMPARE(h.list.Row(i).State, std::string("等待"));
      QCOMPARE(h.list.Row(i).Task.OutputFile, names[i]);
    }
    QCOMPARE(h.outputFiles(), std::vector<std::string>{});
    // The batch-end handling runs after a stop as well.
    QVERIFY(h.finish->Pending());
    h.finish->Cancel();
    QCOMPARE(h.power.calls, 0);

    fs::remove(gone);
    h.conversion->Start();
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.list.Row(0).Task.OutputFile, names[0]);
    QCOMPARE(qv::test::FFprobe(names[0]).Get("streams.stream.0.codec_name"), std::string("mpeg4"));
    QCOMPARE(h.list.Row(1).State, std::string("失败"));
    QVERIFY(h.list.Row(1).Failure.find("gone.avi") != std::string::npos);
    QVERIFY(h.actions.Start->isEnabled());  // a failed row can be converted again
    h.finish->Cancel();

    fs::copy_file(Fixture(clip("avi", 3)), gone);
    h.conversion->Start();
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(h.list.Row(1).State, std::string("100%"));
    QCOMPARE(h.list.Row(1).Task.OutputFile, names[1]);
    QCOMPARE(h.outputFiles().size(), size_t(2));
    QVERIFY(!h.actions.Start->isEnabled());  // nothing left to convert
    h.finish->Cancel();
  }

  // The batch ends while the stop question is open: the late OK stops nothing and the finished
  // batch keeps its end state.
  void stopAnsweredAfterTheBatchEnded() {
    Harness h;
    QVERIFY(h.add(Fixture(clip("mp4", 1)), true) >= 0);
    h.conversion->Start();
    h.prompts.whileAsking = [&] { QVERIFY(h.waitBatchEnd()); };
    h.conversion->Stop();
    h.prompts.whileAsking = nullptr;
    QCOMPARE(h.prompts.questions.size(), 1);
    QVERIFY(!h.conversion->BatchRunning());
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.statuses.last(), QString("转换完成"));
    QCOMPARE(enabledCommands(h.actions), QString("add dir remove clear play"));
  }

  // Clear asks only while a batch runs; Cancel keeps everything.
  void clearAsksWhileConverting() {
    Harness h;
    QVERIFY(h.add(Fixture(clip("mp4", 3)), true) >= 0);
    QVERIFY(h.add(Fixture(clip("avi", 3)), true) >= 0);
    h.conversion->Start();
    h.conversion->Pause();
    h.prompts.answers = {false};
    h.conversion->Clear();
    QCOMPARE(h.prompts.questions, QStringList{"部分项目正在转换，您想清空吗？"});
    QCOMPARE(h.list.Count(), size_t(2));
    QVERIFY(h.conversion->BatchRunning());

    h.finish->Choose(qv::faExit);
    h.conversion->Clear();  // OK
    QCOMPARE(h.list.Count(), size_t(0));
    QCOMPARE(h.engine.JobCount(), 0);
    QCOMPARE(h.model->rowCount(), 0);
    QVERIFY(!h.conversion->BatchRunning());
    QCOMPARE(enabledCommands(h.actions), QString("add dir"));
    QVERIFY(h.widgets.ProfileTree->isEnabled());
    QVERIFY(!h.finish->Pending());

    // A task added after the clear is not touched by what the cleared batch still reports.
    QVERIFY(h.add(Fixture(clip("mkv", 1))) == 0);
    QTest::qWait(300);
    QCOMPARE(h.list.Row(0).State, std::string("等待"));
    QCOMPARE(h.engine.JobCount(), 0);
    h.conversion->Clear();  // no batch: no question
    QCOMPARE(h.prompts.questions.size(), 2);
  }

  // A job that fails shows "失败" with the reason as tooltip; the others finish.
  void failedTaskIsShown() {
    Harness h;
    QVERIFY(h.add(Fixture(clip("mp4", 1))) == 0);
    // The second task writes to a device that is always full.
    {
      qv::TAVProbe& prober = h.engine.Prober();
      QVERIFY(prober.Open(Fixture(clip("avi", 1))));
      qv::TOutputOptions o = qv::BuildOutputOptions(*h.profile, h.panel, prober, {});
      o.FileName = "/dev/full";
      qv::EngineTaskHost host(h.engine);
      const int row = qv::AddTask(host, h.list, qv::BuildInputOptions(prober), o, prober, "P");
      prober.Close();
      QCOMPARE(row, 1);
      h.model->RowsInserted(row);
    }
    h.conversion->Start();
    QVERIFY(h.waitBatchEnd());
    QCOMPARE(h.list.Row(0).State, std::string("100%"));
    QCOMPARE(h.list.Row(1).State, std::string("失败"));
    const QString tip = h.model->data(h.model->index(1, qv::tcState), Qt::ToolTipRole).toString();
    QVERIFY(!tip.isEmpty());
    QCOMPARE(h.model->data(h.model->index(1, qv::tcState), Qt::DisplayRole).toString(),
             QString("失败"));
    QVERIFY(qvtest::logHas("***Convert fail: "));
    QCOMPARE(h.statuses.last(), QString("已转换 1 个，1 个失败 — <a href=\"#failed\">显示</a>"));
    QVERIFY(h.prompts.warnings.isEmpty());
  }

  // The finish action after a batch that ran to its end, five seconds later.
  void finishActions_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("exits");
    QTest::addColumn<int>("powerOffs");
    QTest::newRow("nothing") << int(qv::faNothing) << 0 << 0;
    QTest::newRow("exit") << int(qv::faExit) << 1 << 0;
    QTest::newRow("power off") << int(qv::faShutDown) << 0 << 1;
  }
  void finishActions() {
    QFETCH(int, action);
    QFETCH(int, exits);
    QFETCH(int, powerOffs);
    Harness h;
    // The menu items tick one at a time.
    h.actions.FinishExit->trigger();
    h.actions.FinishShutDown->trigger();
    QVERIFY(!h.actions.FinishExit->isChecked() && h.actions.FinishShutDown->isChecked());
    h.finish->Choose(qv::TFinishAction(action));
    QVERIFY(h.add(Fixture(clip("mp4", 1))) >= 0);
    h.conversion->Start();
    QVERIFY(h.waitBatchEnd());
    QVERIFY(h.finish->Pending());
    QCOMPARE(h.finish->TimerSysControl.interval(), 5000);
    QTest::qWait(4500);
    QCOMPARE(h.exits + h.power.calls, 0);
    QVERIFY(h.waitFor([&] { return !h.finish->Pending(); }, 2000));
    QCOMPARE(h.exits, exits);
    QCOMPARE(h.power.calls, powerOffs);
  }

  // Exit asks while a batch runs.
  void exitAsksWhileConverting() {
    Harness h;
    QVERIFY(h.conversion->ConfirmExit());
    QVERIFY(h.prompts.questions.isEmpty());
    QVERIFY(h.add(Fixture(clip("mp4", 3)), true) >= 0);
    h.conversion->Start();
    h.prompts.answers = {false};
    QVERIFY(!h.conversion->ConfirmExit());
    QCOMPARE(h.prompts.questions.size(), 1);
  }

  void priorityMapping_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("engine");
    QTest::newRow("normal") << "tpNormal" << 3;
    QTest::newRow("lower") << "tpLower" << 2;
    QTest::newRow("lowest") << "tpLowest" << 1;
    QTest::newRow("idle") << "tpIdle" << 0;
    QTest::newRow("other keeps") << "TPIDLE" << 5;
  }
  // The status line of a progress report: the original text without a translation, the
  // window's language with one.
  void statusLineFollowsTheLanguage() {
    qv::TTaskProgress p;
    p.Index = 0;
    p.FrameNumber = 250;
    p.FPS = 25;
    p.CurrentDuration = 10000;
    p.BitRate = 1638.4f;
    p.CurrentSize = 2048000;
    p.TotalOutputDuration = 40000;
    qv::TTaskProgress first = p;
    first.CurrentDuration = 0;
    for (const qv::TTaskProgress& q : {p, first}) {
      QCOMPARE(qv::TConversionController::StatusLine(q),
               QString::fromStdString(qv::ProgressStatusText(q)));
    }
    const QString folder = QString::fromStdString(qv::test::AppDir() + "translations");
    QVERIFY(qv::shell::InstallTranslations(folder, true) >= 1);
    const QString english = qv::TConversionController::StatusLine(p);
    const QString englishFirst = qv::TConversionController::StatusLine(first);
    for (QTranslator* t : QCoreApplication::instance()->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(t);
      delete t;
    }
    QCOMPARE(english, QString("25% done, time left: 00:00:30 | Current item: frame = 250 fps = 25 "
                              "size = 2000KB time = 10 bitrate = 1638.40"));
    QCOMPARE(englishFirst, QString("0% done | Current item:"));
  }

  // Thirty rows that fail: no box per row, each row shows "失败" with its reason, and the end
  // says what happened in one line; a batch with failures and conversions offers the failed
  // rows; a batch where all converted says "转换完成".
  void failuresEndInOneSummary() {
    const struct {
      const char* name;
      int failing, converting;
      QString status;
    } cases[] = {
        {"all fail", 30, 0, "30 个中 30 个失败"},
        {"some fail", 2, 1, "已转换 1 个，2 个失败 — <a href=\"#failed\">显示</a>"},
        {"none fails", 0, 1, "转换完成"},
    };
    for (const auto& c : cases) {
      Harness h;
      const std::string good = h.panel.OutputFolderText;
      const std::string blocked = good + "/blocked";
      qv::test::WriteFile(blocked, "a file where the folder should be");
      h.panel.OutputFolderText = blocked;
      for (int i = 0; i < c.failing; ++i) QVERIFY(h.add(Fixture(clip("mp4", 0.5))) >= 0);
      h.panel.OutputFolderText = good;
      for (int i = 0; i < c.converting; ++i) QVERIFY(h.add(Fixture(clip("mp4", 0.5))) >= 0);
      QSignalSpy summaries(h.conversion.get(), &qv::TConversionController::BatchSummarized);
      h.conversion->Start();
      QVERIFY2(h.waitBatchEnd(60000), c.name);
      QTest::qWait(50);  // anything posted by the end has run
      QVERIFY2(h.prompts.warnings.isEmpty(), qPrintable(h.prompts.warnings.join('\n')));
      QCOMPARE(h.statuses.last(), c.status);
      QCOMPARE(summaries.size(), 1);
      const auto s = h.conversion->LastSummary();
      QCOMPARE(s.Failed, c.failing);
      QCOMPARE(s.Converted, c.converting);
      QCOMPARE(s.Total, c.failing + c.converting);
      for (int i = 0; i < c.failing; ++i) {
        QCOMPARE(h.list.Row(size_t(i)).State, std::string("失败"));
        const QString tip = h.model->data(h.model->index(i, qv::tcState), Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains("blocked"), qPrintable(tip));
      }
    }
  }

  // Files added while a batch runs join it: converted in the same batch, one end. The same
  // file added again is asked about once; refused, it is left out with a note.
  void addingDuringABatchAndTwice() {
    Harness h;
    const std::string slow = Fixture(clip("mp4", 3));
    QVERIFY(h.add(slow, true) >= 0);
    QSignalSpy ended(h.conversion.get(), &qv::TConversionController::BatchEnded);
    QSignalSpy added(h.adder.get(), &qv::TAddFilesController::Finished);
    h.conversion->Start();
    QVERIFY(h.actions.AddFile->isEnabled());
    const QString a = QString::fromStdString(Fixture(clip("avi", 0.5)));
    const QString b = QString::fromStdString(Fixture(clip("mp4", 0.5, 160, 120)));
    h.adder->AddPaths({a, b});
    QVERIFY(added.wait(10000));
    QCOMPARE(h.list.Count(), size_t(3));
    QVERIFY(h.conversion->BatchRunning());
    QVERIFY(h.actions.Stop->isEnabled());  // the batch's commands are back
    QVERIFY(h.actions.AddFile->isEnabled());
    QVERIFY(h.waitBatchEnd(60000));
    QCOMPARE(ended.size(), 1);
    for (const qv::TTaskRow& r : h.list.Rows()) QCOMPARE(r.State, std::string("100%"));
    QCOMPARE(h.conversion->LastSummary().Converted, 3);

    // Twice: refused, with a note; then added again when the user says so.
    h.prompts.questions.clear();
    h.prompts.answers = {false};
    h.adder->AddPaths({a});
    QCOMPARE(h.list.Count(), size_t(3));
    QCOMPARE(h.prompts.questions.size(), 1);
    QVERIFY2(h.statuses.last().contains("已在列表中"), qPrintable(h.statuses.last()));
    h.prompts.answers = {true};
    h.adder->AddPaths({a, QString::fromStdString(slow)});
    QVERIFY(added.wait(10000));
    QCOMPARE(h.prompts.questions.size(), 2);  // one question for both files
    QCOMPARE(h.list.Count(), size_t(5));
  }

  // A long folder add shows its rows and hands them on (saved, joined) slice by slice, not only
  // at its end.
  void aFolderAddShowsRowsAsItGoes() {
    Harness h;
    const std::string dir = qv::test::MakeTempSubdir("manyfiles");
    const std::string source = Fixture(clip("avi", 0.2, 64, 48));
    for (int i = 0; i < 120; ++i)
      fs::copy_file(source, dir + "c" + std::to_string(1000 + i) + ".avi");
    h.prompts.folder = QString::fromStdString(dir);
    QSignalSpy done(h.adder.get(), &qv::TAddFilesController::Finished);
    bool shownBeforeEnd = false;
    int signalsBeforeEnd = 0;
    QObject::connect(h.adder.get(), &qv::TAddFilesController::RowsAdded, &h.owner,
                     [&](const std::vector<uint64_t>&) {
                       if (done.isEmpty()) {
                         shownBeforeEnd = shownBeforeEnd || h.listShown;
                         ++signalsBeforeEnd;
                       }
                     });
    h.adder->AddDir();
    QVERIFY(done.wait(60000));
    QCOMPARE(h.list.Count(), size_t(120));
    QVERIFY(shownBeforeEnd);
    QVERIFY2(signalsBeforeEnd > 1, qPrintable(QString::number(signalsBeforeEnd)));
  }

  // The batch's time left on a mixed batch (short and long clips, two sizes): "estimating" at
  // first, then figures; the first figure against the real end, as a ratio (printed; only a
  // gross miss fails).
  void timeLeftOnAMixedBatch() {
    Harness h;
    // Long enough on a quiet machine for the estimate to speak well before the end.
    const double seconds[] = {6, 40, 10, 60, 16};
    for (size_t i = 0; i < std::size(seconds); ++i)
      QVERIFY(h.add(Fixture(clip("mp4", seconds[i], i % 2 ? 640 : 320, i % 2 ? 360 : 240))) >= 0);
    QElapsedTimer clock;
    qint64 firstAt = -1, firstLeft = -1;
    QStringList early;
    QObject::connect(h.conversion.get(), &qv::TConversionController::BatchProgressChanged,
                     &h.owner, [&](int percent, const QString& left) {
                       if (percent < 0 || firstAt >= 0) return;
                       const auto p = h.conversion->BatchProgress();
                       if (p.LeftMs < 0) {
                         early << left;
                         return;
                       }
                       firstAt = clock.elapsed();
                       firstLeft = p.LeftMs;
                     });
    clock.start();
    h.conversion->Start();
    QVERIFY(h.waitBatchEnd(120000));
    const qint64 end = clock.elapsed();
    QVERIFY(!early.isEmpty());
    QCOMPARE(early.front(), QString("正在估算…"));
    // On a quiet machine the batch may end before the estimate has measured enough to show a
    // figure; the ratio is then not known (the "estimating" text above was still checked).
    if (firstAt < 0) QSKIP("the batch ended before the time left was meaningful");
    const double ratio = double(firstAt + firstLeft) / double(end);
    qInfo("time left: first figure at %.1f s said %.1f s; the batch ended at %.1f s; "
          "estimated end / real end = %.2f",
          firstAt / 1000.0, firstLeft / 1000.0, end / 1000.0, ratio);
    QVERIFY2(ratio > 0.2 && ratio < 5, qPrintable(QString::number(ratio)));
  }

  void priorityMapping() {
    QFETCH(QString, setting);
    QFETCH(int, engine);
    Harness h;
    h.engine.SetThreadPriority(5);
    h.priority = setting.toStdString();
    QVERIFY(h.add(Fixture(clip("mp4", 1))) >= 0);
    h.conversion->Start();
    QCOMPARE(h.engine.ThreadPriority(), engine);
    QVERIFY(h.waitBatchEnd());
  }

 private:
  QObject context_;
  qv::shell::QtDispatcher dispatcher_{&context_};
};

QTEST_MAIN(TasksControlTest)
#include "tasks_control_test.moc"
