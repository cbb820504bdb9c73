/*
 * Wires the main window's actions, task list view and dialogs to the controllers that do the work.
 * The constructor builds TUiStates from the window's actions and widgets, then the list model,
 * finish actions, conversion and add-files controllers, list keeper and tray. It fills the
 * controllers' callbacks with lambdas that read the window. The order matters, because later
 * objects take references to earlier ones. Each action connected in connectActions first finishes
 * a pending restore, so commands see the whole list. Detach must run before the window's task list
 * goes away.
 */
#include "shell/taskcommands.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QFileInfo>
#include <QMenu>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QUrl>

#include "platform/fileversion.h"
#include "platform/paths.h"
#include "profiles/optionpanel.h"
#include "shell/addfiles.h"
#include "shell/conversion.h"
#include "shell/dialogs.h"
#include "shell/finishactions.h"
#include "shell/mainwindow.h"
#include "shell/notifier.h"
#include "shell/powercontrol.h"
#include "shell/previewwindow.h"
#include "shell/profiletreecombo.h"
#include "shell/prompts.h"
#include "shell/streamchoicepanel.h"
#include "shell/taskkeeper.h"
#include "shell/tasklistmodel.h"
#include "shell/tray.h"
#include "shell/uiservices.h"
#include "shell/uistates.h"
#include "tasks/taskbuild.h"
#include "tasks/taskstore.h"

namespace qv {
namespace shell {

namespace {

// The task commands' questions and dialogs through the window's desktop services.
class WindowPrompts : public TPrompts {
 public:
  // window_ becomes the parent of every box and dialog these prompts open.
  explicit WindowPrompts(QWidget* window) : window_(window) {}
  bool Confirm(const QString& text) override { return Ui().Confirm(window_, text, true); }
  void Warn(const QString& text) override { Ui().ShowWarning(window_, text); }
  void Inform(const QString& caption, const QString& text) override {
    Ui().ShowInformation(window_, caption, text);
  }
  QString OpenFile(const QString& filter) override {
    // One existing file; the filter lists video files, a typed name of any file is taken too.
    QFileDialog dialog(window_);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(filter);
    dialog.setOption(QFileDialog::ReadOnly, true);
    FitFileDialog(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
  }
  QString OpenFolder() override { return Ui().ChooseFolder(window_, QString()); }

 private:
  QWidget* window_;
};

// Only local file URLs count; a drag of web links alone yields an empty list, which the event
// filter refuses.
QStringList localFiles(const QMimeData* mime) {
  QStringList files;
  if (!mime || !mime->hasUrls()) return files;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) files << url.toLocalFile();
  return files;
}

}  // namespace

QString ProgramVersionText() {
  // The version read from the program's own file, as the About dialog shows it.
  return QString::fromStdString(FileVersionText(ProgramFilePath()));
}

TTaskCommands::TTaskCommands(TFrmMain& w, std::unique_ptr<TPowerControl> power)
    : QObject(&w), w_(w), power_(power ? std::move(power) : std::make_unique<TLogindPowerControl>()),
      prompts_(std::make_unique<WindowPrompts>(&w)) {
  TTaskActions a;
  a.AddFile = w.Act_AddFile;
  a.AddDir = w.Act_AddDir;
  a.ShowProperty = w.Act_ShowProperty;
  a.Minimize = w.Act_Minimize;
  a.Exit = w.Act_Exit;
  a.Remove = w.Act_Remove;
  a.Clear = w.Act_Clear;
  a.PlayOutput = w.Act_PlayOutput;
  a.Start = w.Act_Start;
  a.Pause = w.Act_Pause;
  a.Stop = w.Act_Stop;
  a.ShowOption = w.Act_ShowOption;
  a.About = w.Act_About;
  a.Show = w.Act_Show;
  a.FinishNothing = w.Act_FinishNothing;
  a.FinishExit = w.Act_FinishExit;
  a.FinishShutDown = w.Act_FinishShutdown;
  TStateWidgets sw;
  sw.ProfileTree = w.TreeComProfiles;
  sw.OutputFolder = w.ComOutpath;
  sw.Browse = w.BtnBrowse;
  sw.Resolution = w.ComResolution;
  sw.VideoQuality = w.ComVideoQuality;
  sw.AudioQuality = w.ComAudioQuality;
  sw.NameBox = w.EditName;
  sw.TaskPages = w.PageTask;
  // With an empty list a picture takes the view's place in the stack.
  sw.ShowList = [&w](bool on) {
    w.ListStack->setCurrentWidget(on ? static_cast<QWidget*>(w.lvFiles) : w.ListEmptyPicture);
  };
  sw.SetStatus = [&w](const QString& text) { w.SetStatusText(text); };
  states_ = std::make_unique<TUiStates>(a, sw);

  // The model reads w.Tasks directly, so every change to the list must be reported to it through
  // RowsInserted, RowChanged or Reset.
  model_ = new TTaskListModel(w.Tasks, this);
  SetupTaskListView(w.lvFiles, model_);
  connect(w.lvFiles->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TTaskCommands::selectionChanged);
  // The filter combo is optional; each item carries a TTaskFilter value as integer data.
  if (w.ComShowRows)
    connect(w.ComShowRows, &QComboBox::currentIndexChanged, this, [this](int index) {
      model_->SetFilter(TTaskFilter(w_.ComShowRows->itemData(index).toInt()));
    });

  // The controllers hold references to *power_, *states_, *prompts_ and *finish_, which this
  // object owns as long as it lives.
  finish_ = new TFinishActions(a.FinishNothing, a.FinishExit, a.FinishShutDown,
                               *w.TimerSysControl, *power_, [&w] { w.close(); }, this);
  conversion_ = new TConversionController(w.Engine, *model_, *states_, *prompts_, *finish_, this);
  conversion_->ReadThreadPriority = [&w] {
    return w.ReadSetting(kSectionPreference, kKeyThreadPriority, kDefaultThreadPriority);
  };
  // A key found here is stored in the recipe, so later lookups go by key; either failure returns
  // false with why filled in.
  conversion_->PrepareRow = [&w](TTaskRow& row, std::string& why) {
    // A row keeps its own profile (by its key, else by its tree text) and panel values.
    const TProfileNode* node = w.Profiles.FindNodeByKey(row.Recipe.ProfileKey);
    if (!node) node = w.Profiles.FindNode(row.Task.ProfileName);
    if (!node || !node->Data) {
      why = "no profile \"" + row.Task.ProfileName + "\"";
      return false;
    }
    if (!w.EnsureEngineLibraries()) {
      why = "the media libraries cannot be loaded";
      return false;
    }
    if (row.Recipe.ProfileKey.empty()) row.Recipe.ProfileKey = ProfileKey(*node->Data);
    return PrepareRowAgain(row, *node->Data, w.Engine.Prober(), w.Tasks.OutputNames(), &why);
  };
  conversion_->LoadLibraries = [&w] { return w.EnsureEngineLibraries(); };
  conversion_->FillOptionPanel = [&w] { w.FillOptionPanel(); };

  adder_ = new TAddFilesController(w.Engine, *model_, *states_, *prompts_, this);
  adder_->LibraryFolder = w.Paths().LibraryDir();
  // No selected profile means no target; otherwise the target holds the profile, its tree text and
  // the panel values at the moment of the add.
  adder_->CurrentTarget = [&w]() -> std::optional<TTaskTarget> {
    const TProfile* profile = w.SelectedProfile();
    if (!profile) return std::nullopt;
    return TTaskTarget{profile, w.ProfileText().toStdString(), w.PanelValues()};
  };
  adder_->BatchRunning = [this] { return conversion_->BatchRunning(); };
  adder_->RestoreBatchState = [this] { conversion_->ShowBatchState(); };
  // Asked once for all duplicates: %n takes the plural from count and %1 names the first.
  adder_->AddDuplicates = [this](int count, const QString& first) {
    return prompts_->Confirm(
        tr("%n 个文件已在列表中（%1）— 再次添加？", nullptr, count).arg(first));
  };
  connect(adder_, &TAddFilesController::Finished, this, [this] {
    SyncViewSelection(w_.lvFiles, model_);
    // The list state follows the selection of the row added, as after AddTask: remove and
    // properties wait for the user's own selection.
    if (!w_.Tasks.Empty() && !conversion_->BatchRunning()) {
      // Saved before ShowListState rewrites the status, so that the add's note can be put back.
      const QString status = states_->Status();
      states_->ShowListState(int(w_.Tasks.Count()));
      // A note of the add (files left out) stays in sight.
      if (adder_->LastAddNote()) states_->SetStatus(status);
    }
  });

  // The list is kept in the state folder under kTaskListFileName; the keeper is told of each
  // change, urgent or not.
  keeper_ = new TTaskKeeper(w.Tasks, w.Paths().StateDir + kTaskListFileName, this);
  conversion_->ListChanged = [this](bool urgent) { keeper_->Changed(urgent); };
  connect(adder_, &TAddFilesController::Finished, this, [this] { keeper_->Changed(false); });
  // Rows are saved as a long add goes on, and join a running batch.
  connect(adder_, &TAddFilesController::RowsAdded, this, [this](const std::vector<uint64_t>& ids) {
    // Rows added during a batch join it before they are saved.
    conversion_->JoinBatch(ids);
    keeper_->Changed(false);
  });
  // The end of a batch: one line in the status bar ("显示" selects the failed rows), and a
  // desktop notification when the window is not the active one.
  connect(w.StatusBar, &QLabel::linkActivated, this, [this](const QString& link) {
    if (link == QLatin1String(TConversionController::kShowFailedLink)) SelectFailedRows();
  });
  connect(conversion_, &TConversionController::BatchSummarized, this,
          [this](const TConversionController::TBatchSummary& s) {
            // No notification for a stopped batch, an empty one, or while the window is active.
            if (s.Stopped || s.Total == 0 || w_.isActiveWindow()) return;
            QString text = TConversionController::SummaryText(s);
            // The summary ends in a link that selects the failed rows; a notification cannot
            // follow it, so the trailing link is cut.
            text.remove(QRegularExpression(QStringLiteral(" — <a .*</a>$")));
            // tray_ is created only below, but this runs only when a batch ends, after
            // construction.
            NotifyDesktop(ApplicationTitle(), text, tray_->Icon());
          });

  tray_ = new TTrayController(&w, a, this);
  // The whole batch's progress in the title and the tray's tip; the running row kept in sight.
  connect(conversion_, &TConversionController::BatchProgressChanged, this,
          [this](int percent, const QString& timeLeft) { showBatchProgress(percent, timeLeft); });
  connect(conversion_, &TConversionController::RowStarted, this, [this](int row) {
    QTreeView* view = w_.lvFiles;
    const QModelIndex index = view->model()->index(row, 0);
    // Unless the user scrolled away from where the batch was: then the view stays.
    if (!userScrolled_) view->scrollTo(index, QAbstractItemView::EnsureVisible);
  });
  // Any scroll during a batch stops the view from following the running row until BatchEnded; a
  // scroll with no batch running clears the flag.
  connect(w_.lvFiles->verticalScrollBar(), &QScrollBar::actionTriggered, this,
          [this](int) { userScrolled_ = conversion_->BatchRunning(); });
  connect(conversion_, &TConversionController::BatchEnded, this, [this] { userScrolled_ = false; });
  tray_->RestoreWindow = [&w] { w.RestoreAndRaise(); };

  InstallPreviewWindows();

  // Files and folders dropped from a file manager are added as the add commands add them.
  w.setAcceptDrops(true);
  // The view and its viewport refuse drops, so the drag reaches the window, where eventFilter
  // handles it.
  w.lvFiles->setAcceptDrops(false);
  w.lvFiles->viewport()->setAcceptDrops(false);
  w.installEventFilter(this);

  connectActions();

  // The list's own menu: the commands that concern its rows.
  w.lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(w.lvFiles, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { showListMenu(w_.lvFiles->viewport()->mapToGlobal(at)); });
}

TTaskCommands::~TTaskCommands() {
  Detach();
  SetPreviewHostFactory(nullptr);
}

void TTaskCommands::Detach() {
  conversion_->Detach();
  // The list as the window leaves it, whatever was told before; nothing is saved after this
  // (the window's list goes away before its commands do).
  keeper_->Close();
}

void TTaskCommands::RestoreTasks() {
  // Rows come back in chunks: the first callback reports each added range, the second the total.
  // Only the first chunk clears the selection state; a damaged saved list is reported in the
  // status bar and, afterwards, in a box.
  keeper_->BeginRestore(
      [this](int first, int count) {
        const bool firstRows = first == 0;
        model_->RowsInserted(first, count);
        states_->ShowListState(int(w_.Tasks.Count()));
        // Nothing is selected after a restore: remove and properties wait for a selection.
        if (firstRows) states_->RowSelectionChanged(false, QString());
      },
      [this](size_t restored) {
        const std::string& copy = keeper_->DamagedCopy();
        if (!copy.empty()) {
          const QString text = tr("已恢复 %1 个项目，保存的列表其余部分已损坏；副本保存为 %2")
                                   .arg(restored)
                                   .arg(QString::fromStdString(copy));
          states_->SetStatus(text);
          // Once the window is up, and not from inside the restore.
          QTimer::singleShot(0, this, [this, text] { prompts_->Inform(ApplicationTitle(), text); });
        } else if (restored > 0) {
          states_->SetStatus(tr("已恢复 %1 个项目").arg(restored));
        }
      });
}

void TTaskCommands::FinishRestore() { keeper_->FinishRestore(); }

void TTaskCommands::SelectFailedRows() {
  TTaskList& list = w_.Tasks;
  int first = -1;
  for (size_t i = 0; i < list.Count(); ++i) {
    TTaskRow& r = list.Row(i);
    // Every row's own flag is set, so rows that did not fail are deselected; SyncViewSelection
    // then copies the flags into the view.
    r.Selected = r.State == kStateFailed;
    if (r.Selected && first < 0) first = int(i);
  }
  SyncViewSelection(w_.lvFiles, model_);
  if (first >= 0) w_.lvFiles->scrollTo(model_->index(first, 0));
  w_.lvFiles->setFocus();
}

QMenu* TTaskCommands::BuildListMenu() {
  // A pending restore is finished first, so the enabled states below reflect the whole list.
  FinishRestore();
  TFrmMain& w = w_;
  auto* menu = new QMenu(&w);
  menu->setObjectName(QStringLiteral("ListMenu"));
  menu->addAction(w.Act_AddFile);
  menu->addSeparator();
  menu->addAction(w.Act_Remove);
  menu->addAction(w.Act_Clear);
  menu->addSeparator();
  menu->addAction(w.Act_PlayOutput);
  menu->addAction(w.Act_ShowProperty);

  TTaskList& list = w.Tasks;
  const int row = list.SelectedRow();
  QAction* open = menu->addAction(tr("打开输出目录"));
  open->setObjectName(QStringLiteral("Act_OpenOutputFolder"));
  open->setEnabled(row >= 0);
  // Copied now: the action opens the folder of the output that was selected when the menu opened.
  const std::string output = row >= 0 ? list.Row(size_t(row)).Task.OutputFile : std::string();
  connect(open, &QAction::triggered, this, [output] {
    const QFileInfo file(QString::fromStdString(output));
    Ui().OpenLocation(QUrl::fromLocalFile(file.absolutePath()));
  });
  // Failed rows go back to waiting, prepared anew, and the batch starts.
  std::vector<uint64_t> failed;
  for (const TTaskRow& r : list.Rows())
    if (r.Selected && r.State == kStateFailed) failed.push_back(r.Id);
  QAction* again = menu->addAction(tr("重新转换"));
  again->setObjectName(QStringLiteral("Act_ConvertAgain"));
  again->setEnabled(!failed.empty() && !conversion_->BatchRunning() && !adder_->Busy());
  connect(again, &QAction::triggered, this, [this, failed] {
    Guarded([&] {
      TTaskList& list = w_.Tasks;
      for (uint64_t id : failed) {
        const int r = list.FindId(id);
        // A row removed, or no longer failed, by then is skipped.
        if (r < 0 || list.Row(size_t(r)).State != kStateFailed) continue;
        TTaskRow& row = list.Row(size_t(r));
        row.State = kStateWaiting;
        row.Failure.clear();
        // Cleared so that the conversion prepares the row again before it runs.
        row.Recipe.Prepared = false;
        model_->RowChanged(r);
      }
      states_->SetStartMode(smStart);
      conversion_->Start();
    });
  });
  return menu;
}

void TTaskCommands::showListMenu(const QPoint& globalPos) {
  QMenu* menu = BuildListMenu();
  // popup returns at once and a new menu is built each time, so the menu deletes itself when
  // closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(globalPos);
}

void TTaskCommands::showBatchProgress(int percent, const QString& timeLeft) {
  const QString title = ApplicationTitle();
  // A negative percent means no batch progress: title, tip and progress line go back to their
  // plain forms.
  if (percent < 0) {
    w_.setWindowTitle(title);
    if (tray_->Icon()) tray_->Icon()->setToolTip(title);
    w_.SetBatchProgressText(QString());
    return;
  }
  // E.g. 42 gives "42% — " followed by the application title.
  w_.setWindowTitle(QStringLiteral("%1% — %2").arg(percent).arg(title));
  const QString line = tr("总进度 %1%, 剩余时间: %2").arg(percent).arg(timeLeft);
  if (tray_->Icon()) tray_->Icon()->setToolTip(title + "\n" + line);
  w_.SetBatchProgressText(line);
}

void TTaskCommands::RowsReset() {
  // After a reset the view's selection is rebuilt from the rows' own flags.
  model_->Reset();
  SyncViewSelection(w_.lvFiles, model_);
}

void TTaskCommands::AddPaths(const QStringList& paths) {
  FinishRestore();
  adder_->AddPaths(paths);
}

void TTaskCommands::connectActions() {
  TFrmMain& w = w_;
  // Shortcuts, shown in the menus beside the captions.
  w.Act_AddFile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  w.Act_AddDir->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  w.Act_Remove->setShortcut(QKeySequence(Qt::Key_Delete));
  w.Act_Start->setShortcut(QKeySequence(Qt::Key_F5));
  w.Act_Pause->setShortcut(QKeySequence(Qt::Key_F6));
  w.Act_Stop->setShortcut(QKeySequence(Qt::Key_F7));
  w.Act_ShowProperty->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  w.Act_Exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  // Every command finds the whole list: a restore still under way is finished first.
  auto on = [this](QAction* action, auto&& fn) {
    // fn is copied into the connection, so temporaries can be passed to on.
    connect(action, &QAction::triggered, this, [this, fn] {
      Guarded([this] { FinishRestore(); });
      Guarded(fn);
    });
  };
  on(w.Act_AddFile, [this] { adder_->AddFile(); });
  on(w.Act_AddDir, [this] { adder_->AddDir(); });
  on(w.Act_Remove, [this] {
    conversion_->Remove();
    // Synced here because selectionChanged ignores the view while rows are being removed.
    SyncViewSelection(w_.lvFiles, model_);
  });
  on(w.Act_Clear, [this] { conversion_->Clear(); });
  on(w.Act_Start, [this] { conversion_->Start(); });
  on(w.Act_Pause, [this] { conversion_->Pause(); });
  on(w.Act_Stop, [this] {
    conversion_->Stop();
    SyncViewSelection(w_.lvFiles, model_);
  });
  on(w.Act_Exit, [this] {
    if (conversion_->ConfirmExit()) w_.close();
  });
  on(w.Act_ShowProperty, [this] {
    // PropertyDialog is passed as a factory, which creates the dialog on first use.
    ShowTaskProperty(w_.Tasks, *prompts_, [this] { return &PropertyDialog(); });
  });
  on(w.Act_ShowOption, [this] { OptionDialog().ShowModal(); });
  on(w.Act_About, [this] {
    TFrmAbout& about = AboutDialog();
    CentreOnParent(&about);
    about.exec();
  });
}

void TTaskCommands::selectionChanged() {
  // Rows going away move the view's selection by position: the list keeps its own meanwhile.
  if (conversion_->Removing()) return;
  TTaskList& list = w_.Tasks;
  QItemSelectionModel* sel = w_.lvFiles->selectionModel();
  // Bounded by both the list and the model, whichever is shorter.
  for (size_t i = 0; i < list.Count() && int(i) < model_->rowCount(); ++i)
    list.Row(i).Selected = sel->isRowSelected(int(i), {});
  const int row = list.SelectedRow();
  const bool selected = row >= 0;
  states_->RowSelectionChanged(selected,
                               selected ? QString::fromStdString(list.Row(size_t(row)).Caption)
                                        : QString());
  // The play-output action follows the selection only while no batch or add is under way.
  if (!conversion_->BatchRunning() && !adder_->Busy()) conversion_->ShowPlayOutputFor(row);
  // The profile tree follows the selected row; an unknown profile name leaves it unchanged, since
  // SelectText then changes nothing.
  if (selected) w_.TreeComProfiles->SelectText(QString::fromStdString(list.Row(size_t(row)).Task.ProfileName));
}

bool TTaskCommands::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &w_) {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* e = static_cast<QDropEvent*>(event);
        // Accepted only when the drag holds local files and adding is enabled; otherwise default
        // handling follows.
        if (!localFiles(e->mimeData()).isEmpty() && w_.Act_AddFile->isEnabled()) {
          e->acceptProposedAction();
          return true;
        }
        break;
      }
      case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        const QStringList files = localFiles(e->mimeData());
        if (!files.isEmpty()) {
          e->acceptProposedAction();
          // After the drop has finished: adding may ask a question.
          QTimer::singleShot(0, this, [this, files] { Guarded([&] { AddPaths(files); }); });
          return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

TFrmOption& TTaskCommands::OptionDialog() {
  // Created on first use and parented to the window, then reused.
  if (!option_) {
    TSettingsAccess settings;
    settings.Read = [this](const std::string& s, const std::string& k, const std::string& d) {
      return w_.ReadSetting(s.c_str(), k.c_str(), d);
    };
    settings.Write = [this](const std::string& s, const std::string& k, const std::string& v) {
      w_.WriteSetting(s.c_str(), k.c_str(), v);
    };
    option_ = new TFrmOption(settings, *prompts_, &w_);
    option_->ReportError = [](const std::string& m) {
      ApplicationErrorHandler(QString::fromStdString(m));
    };
    // A relative name is taken from the program folder (the home folder of an installed copy).
    option_->OpenFolder = [this](const QString& path) {
      const QDir base(QString::fromStdString(w_.Paths().RelativeBase));
      Ui().OpenLocation(QUrl::fromLocalFile(base.absoluteFilePath(path)));
    };
  }
  return *option_;
}

TFrmProperty& TTaskCommands::PropertyDialog() {
  if (!property_) {
    property_ = new TFrmProperty(&w_);
    // The task's audio tracks and subtitles; another choice prepares the task again, as a
    // changed option of the panel does (not during a batch).
    property_->BeforeShow = [this](int row) {
      const TAdvProfile& task = w_.Tasks.Row(size_t(row)).Task;
      TStreamChoicePanel* panel = property_->pnlStreams;
      // Without the libraries the panel is not probed and keeps what it showed last.
      if (w_.EnsureEngineLibraries())
        panel->LoadSource(w_.Engine.Prober(), task.InputFile, task.Streams);
      // During a batch the choice cannot be changed.
      panel->setEnabled(!conversion_->BatchRunning());
      // The streams the output carries end the text, next to the choice: shown once laid out.
      QTimer::singleShot(0, property_, [this] {
        property_->mmoAVFileInfo->moveCursor(QTextCursor::End);
      });
    };
    connect(property_->pnlStreams, &TStreamChoicePanel::ChoiceChanged, this, [this] {
      Guarded([this] {
        // The choice rebuilds the selected task; the dialog's text is then refilled from that row,
        // with the output's streams appended.
        w_.ApplyStreamChoiceToSelectedTask(property_->pnlStreams->Choice());
        const int row = w_.Tasks.SelectedRow();
        if (row < 0) return;
        const TTaskRow& r = w_.Tasks.Row(size_t(row));
        property_->Fill(QString::fromStdString(r.Caption),
                        QString::fromStdString(r.Task.FileInfo + r.Task.OutputStreams.Text));
        property_->mmoAVFileInfo->moveCursor(QTextCursor::End);
      });
    });
  }
  return *property_;
}

TFrmAbout& TTaskCommands::AboutDialog() {
  // Built once; the version is read when the dialog is first opened.
  if (!about_) about_ = new TFrmAbout(ProgramVersionText(), &w_);
  return *about_;
}

}  // namespace shell
}  // namespace qv
