#include "shell/mainwindow.h"
#include "shell/previewpanel.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "media/fflogger.h"
#include "online/handover.h"
#include "platform/daylog.h"
#include "platform/inifile.h"
#include "platform/mydocs.h"
#include "platform/paths.h"
#include "profiles/catalogue.h"
#include "profiles/optionpanel.h"
#include "shell/conversion.h"
#include "shell/dialogs.h"
#include "shell/icons.h"
#include "shell/profiletreecombo.h"
#include "shell/singleinstance.h"
#include "shell/taskcommands.h"
#include "shell/taskkeeper.h"
#include "shell/tasklistmodel.h"
#include "shell/uiservices.h"
#include "shell/uistates.h"
#include "shell/streamchoicepanel.h"
#include "tasks/taskbuild.h"
#include "tasks/taskchoices.h"

namespace qv::shell {

namespace {

QString fromStd(const std::string& s) { return QString::fromStdString(s); }
std::string toStd(const QString& s) { return s.toStdString(); }


// The option combos keep the value text of each entry in its item data.
constexpr int kValueRole = Qt::UserRole;

void fillOptionComboBox(QComboBox* combo, const TOptionCombo& content) {
  combo->clear();
  for (const TOptionEntry& e : content.Entries) combo->addItem(fromStd(e.Shown), fromStd(e.Value));
  combo->setCurrentIndex(content.ItemIndex);
  if (content.ItemIndex < 0) combo->setEditText(QString());
}

std::string optionComboValue(const QComboBox* combo) {
  std::vector<TOptionEntry> entries;
  entries.reserve(size_t(combo->count()));
  for (int i = 0; i < combo->count(); ++i)
    entries.push_back({toStd(combo->itemText(i)), toStd(combo->itemData(i, kValueRole).toString())});
  return ComboValue(entries, toStd(combo->currentText()));
}

// A profile icon: the bitmap cut or extended at its right and bottom edges to 35 x 35.
QIcon loadProfileIcon(const std::string& path) {
  QImage image;
  if (!image.load(QString::fromStdString(path), "BMP"))
    throw std::runtime_error("Bitmap image is not valid");
  const int size = TProfileTreeCombo::kIconSize;
  return QIcon(QPixmap::fromImage(
      image.convertToFormat(QImage::Format_ARGB32).copy(0, 0, size, size)));
}

// The picture shown in place of the task list while it is empty.
class EmptyListPicture : public QWidget {
 public:
  explicit EmptyListPicture(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ListEmptyPicture"));
    setAttribute(Qt::WA_StyledBackground, true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(12, 12, -12, -12);
    p.setPen(QPen(palette().color(QPalette::Mid), 1.5, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, 12, 12);
    const QPointF c(frame.center().x(), frame.center().y() - 22);
    DrawFilmGlyph(p, QRectF(c.x() - 40, c.y() - 32, 80, 64));
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.25);
    f.setBold(true);
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRectF(frame.left(), c.y() + 40, frame.width(), 28), Qt::AlignCenter,
               TFrmMain::tr("请添加文件"));
    QFont small = font();
    p.setFont(small);
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(QRectF(frame.left(), c.y() + 68, frame.width(), 22), Qt::AlignCenter,
               TFrmMain::tr("点击工具栏上的“添加文件...”，选择要转换的视频、音频或图片"));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TFrmMain::TFrmMain(TMainWindowSetup setup, QWidget* parent)
    : QMainWindow(parent),
      paths_(setup.AppDir.empty() ? ProgramPaths() : PortablePaths(setup.AppDir)),
      profileFolder_(setup.ProfileFolder) {
  setObjectName(QStringLiteral("FrmMain"));
  setWindowTitle(ApplicationTitle());
  setWindowIcon(AppIcon());
  createActions();
  createMenus();
  createControls();
  Commands = new TTaskCommands(*this);
  fitRemainingTimeColumn();
  // Adding leaves the new row selected with remove and properties disabled (the list state);
  // a click on that row is the user's own choice of it and runs the selection rule.
  connect(lvFiles, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (!index.isValid() || !lvFiles->selectionModel()->isRowSelected(index.row(), {})) return;
    if (size_t(index.row()) >= Tasks.Count()) return;
    Commands->States().RowSelectionChanged(true, fromStd(Tasks.Row(size_t(index.row())).Caption));
  });
  // Sized from the room the screen has (at any scale), never beyond it.
  setMinimumSize(kMinClientWidth, kMinClientHeight);
  QSize start(kClientWidth, kClientHeight);
  if (const QScreen* screen = QApplication::primaryScreen()) {
    // The frame the window manager adds is not part of the client area.
    const QSize room = screen->availableGeometry().size() - QSize(8, 40);
    start = start.boundedTo(room).expandedTo(minimumSize());
  }
  resize(start);
  if (const QScreen* screen = QApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  FormCreate();
  // Once the window is up: where this run cannot write.
  QTimer::singleShot(0, this, [this] { tellWriteProblems(); });
  // The rows of the last run, also after a crash.
  Commands->RestoreTasks();
}

void TFrmMain::createActions() {
  auto make = [this](const QString& caption, const QString& hint, const char* name) {
    auto* a = new QAction(caption, this);
    a->setObjectName(QLatin1String(name));
    a->setToolTip(hint);
    a->setStatusTip(hint);
    return a;
  };
  Act_AddFile = make(tr("添加文件..."), tr("添加文件..."), "Act_AddFile");
  Act_AddDir = make(tr("添加目录..."), tr("添加目录..."), "Act_AddDir");
  Act_ShowProperty = make(tr("属性"), tr("属性"), "Act_ShowProperty");
  Act_Minimize = make(tr("后台运行"), tr("后台运行"), "Act_Minimize");
  Act_Exit = make(tr("退出"), tr("退出"), "Act_Exit");
  Act_Remove = make(tr("移除"), tr("移除"), "Act_Remove");
  Act_Clear = make(tr("清空"), tr("清空"), "Act_Clear");
  Act_PlayOutput = make(tr("播放输出的文件"), tr("播放输出的文件"), "Act_PlayOutput");
  Act_Start = make(tr("转换全部项目"), tr("转换全部项目"), "Act_Start");
  Act_Start->setProperty("tag", 0);
  Act_Pause = make(tr("暂停全部项目"), tr("暂停全部项目"), "Act_Pause");
  Act_Stop = make(tr("停止全部项目"), tr("停止全部项目"), "Act_Stop");
  Act_ShowOption = make(tr("设置"), tr("设置"), "Act_ShowOption");
  Act_Help = make(tr("帮助"), tr("帮助"), "Act_Help");
  Act_CheckUpdate = make(tr("检查更新..."), tr("检查更新..."), "Act_CheckUpdate");
  Act_About =
      make(tr("关于 Quorvia Video Converter"), tr("关于 Quorvia Video Converter"), "Act_About");
  Act_Show = make(tr("打开 Quorvia Video Converter"), tr("打开 Quorvia Video Converter"),
                  "Act_Show");

  Act_AddFile->setIcon(ActionIcon(TActionGlyph::AddFile));
  Act_AddDir->setIcon(ActionIcon(TActionGlyph::AddFolder));
  Act_Remove->setIcon(ActionIcon(TActionGlyph::Remove));
  Act_Start->setIcon(ActionIcon(TActionGlyph::Start));
  Act_Pause->setIcon(ActionIcon(TActionGlyph::Pause));
  Act_Stop->setIcon(ActionIcon(TActionGlyph::Stop));
  Act_ShowOption->setIcon(ActionIcon(TActionGlyph::Settings));
  Act_Show->setIcon(AppIcon());
  Act_About->setIcon(AppIcon());

  FinishActions = new QActionGroup(this);
  FinishActions->setExclusive(true);
  Act_FinishNothing = make(tr("不进行任何操作"), tr("不进行任何操作"), "Act_FinishNothing");
  Act_FinishExit = make(tr("退出程序"), tr("退出程序"), "Act_FinishExit");
  Act_FinishShutdown = make(tr("关闭计算机"), tr("关闭计算机"), "Act_FinishShutdown");
  for (QAction* a : {Act_FinishNothing, Act_FinishExit, Act_FinishShutdown}) {
    a->setCheckable(true);
    FinishActions->addAction(a);
  }

  // Exit (with its question while a batch runs) belongs to the task commands.
  connect(Act_Show, &QAction::triggered, this, [this] { RestoreAndRaise(); });
}

void TFrmMain::createMenus() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu"));
  MenuFile = bar->addMenu(tr("文件(&F)"));
  MenuFile->setObjectName(QStringLiteral("MenuFile"));
  MenuFile->addAction(Act_AddFile);
  MenuFile->addAction(Act_AddDir);
  MenuFile->addSeparator();
  MenuFile->addAction(Act_ShowProperty);
  MenuFile->addSeparator();
  MenuFile->addAction(Act_Minimize);
  MenuFile->addAction(Act_Exit);

  MenuEdit = bar->addMenu(tr("编辑(&E)"));
  MenuEdit->setObjectName(QStringLiteral("MenuEdit"));
  MenuEdit->addAction(Act_Remove);
  MenuEdit->addAction(Act_Clear);
  MenuEdit->addSeparator();
  MenuEdit->addAction(Act_PlayOutput);

  MenuAction = bar->addMenu(tr("动作(&A)"));
  MenuAction->setObjectName(QStringLiteral("MenuAction"));
  MenuAction->addAction(Act_Start);
  MenuAction->addAction(Act_Pause);
  MenuAction->addAction(Act_Stop);
  MenuAction->addSeparator();
  MenuFinish = MenuAction->addMenu(tr("转换完成后"));
  MenuFinish->setObjectName(QStringLiteral("MenuFinish"));
  MenuFinish->addActions(FinishActions->actions());

  MenuTool = bar->addMenu(tr("工具(&T)"));
  MenuTool->setObjectName(QStringLiteral("MenuTool"));
  MenuTool->addAction(Act_ShowOption);

  MenuHelp = bar->addMenu(tr("帮助(&H)"));
  MenuHelp->setObjectName(QStringLiteral("MenuHelp"));
  MenuHelp->addAction(Act_Help);
  MenuHelp->addAction(Act_CheckUpdate);
  MenuHelp->addSeparator();
  MenuHelp->addAction(Act_About);

  ToolBar = addToolBar(tr("工具栏"));
  ToolBar->setObjectName(QStringLiteral("ToolBar"));
  ToolBar->setMovable(false);
  ToolBar->setFloatable(false);
  ToolBar->setIconSize(QSize(26, 26));
  ToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  ToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
  ToolBar->addAction(Act_AddFile);
  ToolBar->addAction(Act_Remove);
  ToolBar->addSeparator();
  ToolBar->addAction(Act_Start);
  ToolBar->addAction(Act_Pause);
  ToolBar->addAction(Act_Stop);
  // Which rows the list shows.
  auto* spacer = new QWidget(ToolBar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ToolBar->addWidget(spacer);
  ComShowRows = new QComboBox(ToolBar);
  ComShowRows->setObjectName(QStringLiteral("ComShowRows"));
  ComShowRows->addItem(tr("显示：全部"), int(TTaskFilter::All));
  ComShowRows->addItem(tr("显示：等待"), int(TTaskFilter::Waiting));
  ComShowRows->addItem(tr("显示：失败"), int(TTaskFilter::Failed));
  ComShowRows->addItem(tr("显示：已完成"), int(TTaskFilter::Finished));
  ComShowRows->setAccessibleName(tr("显示的项目"));
  ComShowRows->setToolTip(tr("显示的项目"));
  ToolBar->addWidget(ComShowRows);
}

void TFrmMain::createControls() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("CentralArea"));
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(10, 8, 10, 10);
  outer->setSpacing(8);

  // Task list, with the picture that stands in while it is empty.
  ListStack = new QStackedWidget(central);
  ListStack->setObjectName(QStringLiteral("ListStack"));
  // A view of Tasks; the task commands give it its model, columns and selection handling.
  lvFiles = new QTreeView(ListStack);
  lvFiles->setObjectName(QStringLiteral("lvFiles"));
  lvFiles->setAlternatingRowColors(true);
  ListEmptyPicture = new EmptyListPicture(ListStack);
  ListStack->addWidget(ListEmptyPicture);
  ListStack->addWidget(lvFiles);
  outer->addWidget(ListStack, 1);

  // Lower part: the task pages beside the preview player's place.
  auto* lower = new QHBoxLayout;
  lower->setSpacing(10);
  PageTask = new QTabWidget(central);
  PageTask->setObjectName(QStringLiteral("PageTask"));
  PageTask->setDocumentMode(false);
  PanTask = new QWidget;
  PanTask->setObjectName(QStringLiteral("PanTask"));
  TabAds = new QWidget;
  TabAds->setObjectName(QStringLiteral("TabAds"));
  auto* adsLayout = new QVBoxLayout(TabAds);
  adsLayout->setContentsMargins(0, 0, 0, 0);
  PageTask->addTab(PanTask, tr("任务信息"));
  PageTask->addTab(TabAds, tr("资源推荐"));
  // Enabled once an advertisement is there to show (online services); until then the states
  // never bring the blank page forward.
  PageTask->setTabEnabled(1, false);
  // Room for one option a row (see LayoutTaskPage).
  PageTask->setFixedHeight(262);
  lower->addWidget(PageTask, 1);

  PanPlay = new QWidget(central);
  PanPlay->setObjectName(QStringLiteral("PanPlay"));
  PanPlay->setAttribute(Qt::WA_StyledBackground, true);
  PanPlay->setFixedSize(206, 238);
  PlayPlace = new QVBoxLayout(PanPlay);
  PlayPlace->setContentsMargins(3, 3, 3, 3);
  PlayPlace->setSpacing(0);
  // The preview player: the selected task's source, or with "播放输出的文件" its output.
  PreviewPanel = new TPreviewPanel(paths_, PanPlay);
  PlayPlace->addWidget(PreviewPanel);
  PreviewPanel->SetLogWriter([](const std::string& line) {
    try {
      WriteLog(line);
    } catch (const std::exception&) {
    }
  });
  PreviewPanel->SetTaskSource([this](std::string& input, std::string& output) {
    if (Tasks.Empty()) return false;
    int row = Tasks.SelectedRow();
    const TAdvProfile& task = Tasks.Row(size_t(row < 0 ? 0 : row)).Task;
    input = task.InputFile;
    output = task.OutputFile;
    return true;
  });
  PreviewPanel->SetTrackSource([this](const std::string& input, TPreviewTracks& tracks) {
    if (Tasks.Empty() || !EnsureEngineLibraries()) return false;
    int row = Tasks.SelectedRow();
    const TTaskRow& task = Tasks.Row(size_t(row < 0 ? 0 : row));
    if (task.Task.InputFile != input) return false;
    TAVProbe& prober = Engine.Prober();
    if (!prober.Open(input, "")) return false;
    tracks = PreviewTracksOf(prober, input, task.Recipe.Output);
    prober.Close();
    return true;
  });
  connect(Act_PlayOutput, &QAction::triggered, PreviewPanel, &TPreviewPanel::PlayOutput);
  lower->addWidget(PanPlay, 0, Qt::AlignBottom);
  outer->addLayout(lower);
  setCentralWidget(central);

  // The task information page: placed by LayoutTaskPage, which follows the page's width.
  auto label = [this](const QString& text, const char* name) {
    auto* l = new QLabel(text, PanTask);
    l->setObjectName(QLatin1String(name));
    return l;
  };
  label(tr("预置方案："), "LblProfile");
  label(tr("预置选项："), "LblOptions");
  label(tr("视频分辨率："), "LblResolution");
  label(tr("视频质量："), "LblVideoQuality");
  label(tr("音频质量："), "LblAudioQuality");
  label(tr("输出目录："), "LblOutpath");
  label(tr("名称："), "LblName");
  QLabel* subtitle = label(tr("字幕："), "LblSubtitle");
  QLabel* segment = label(tr("分割："), "LblSegment");
  subtitle->hide();
  segment->hide();

  TreeComProfiles = new TProfileTreeCombo(PanTask);
  TreeComProfiles->setToolTip(tr("请选择预置方案"));
  auto optionCombo = [this](const char* name) {
    auto* c = new QComboBox(PanTask);
    c->setObjectName(QLatin1String(name));
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setMaxVisibleItems(16);
    // A value longer than the field shows its beginning whenever the user is not editing it,
    // and the whole of it as the tip.
    c->lineEdit()->installEventFilter(this);
    c->installEventFilter(this);
    connect(c, &QComboBox::currentTextChanged, c, [c](const QString& text) {
      c->setToolTip(text);
      if (!c->lineEdit()->hasFocus()) c->lineEdit()->setCursorPosition(0);
    });
    return c;
  };
  ComResolution = optionCombo("ComResolution");
  ComVideoQuality = optionCombo("ComVideoQuality");
  ComAudioQuality = optionCombo("ComAudioQuality");
  ComSubtitle = optionCombo("ComSubtitle");
  ComSegment = optionCombo("ComSegment");
  for (QComboBox* c : {ComSubtitle, ComSegment}) {
    c->hide();
    c->setEnabled(false);
  }
  ComOutpath = optionCombo("ComOutpath");
  BtnBrowse = new QPushButton(tr("浏览..."), PanTask);
  BtnBrowse->setObjectName(QStringLiteral("BtnBrowse"));
  BtnOpen = new QPushButton(tr("打开..."), PanTask);
  BtnOpen->setObjectName(QStringLiteral("BtnOpen"));
  EditName = new QLineEdit(PanTask);
  EditName->setObjectName(QStringLiteral("EditName"));
  EditName->setReadOnly(true);
  StatusBar = new QLabel(PanTask);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  // A batch's summary offers "显示" as a link (the failed rows).
  StatusBar->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  BatchProgress = new QLabel(PanTask);
  BatchProgress->setObjectName(QStringLiteral("BatchProgress"));
  BatchProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  BatchProgress->hide();
  PanTask->installEventFilter(this);

  // What a screen reader says of each control: the caption of its label.
  const std::pair<QWidget*, QString> names[] = {
      {lvFiles, tr("任务列表")},        {TreeComProfiles, tr("预置方案")},
      {ComResolution, tr("视频分辨率")}, {ComVideoQuality, tr("视频质量")},
      {ComAudioQuality, tr("音频质量")}, {ComOutpath, tr("输出目录")},
      {BtnBrowse, tr("浏览...")},        {BtnOpen, tr("打开...")},
      {EditName, tr("名称")},            {StatusBar, tr("状态")},
      {BatchProgress, tr("总进度")},     {PageTask, tr("任务信息")},
      {PanPlay, tr("预览")}};
  for (const auto& [widget, name] : names) widget->setAccessibleName(name);

  connect(TreeComProfiles, &TProfileTreeCombo::Changed, this,
          [this] { Guarded([this] { TreeComProfilesChange(); }); });
  for (QComboBox* c : {ComResolution, ComVideoQuality, ComAudioQuality})
    watchComboChanges(c, &TFrmMain::ApplyOptionsToSelectedTask);
  watchComboChanges(ComOutpath, &TFrmMain::ComOutpathChange);
  connect(BtnBrowse, &QPushButton::clicked, this,
          [this] { Guarded([this] { BrowseOutputFolder(); }); });
  connect(BtnOpen, &QPushButton::clicked, this, [this] { Guarded([this] { OpenOutputFolder(); }); });

  TimerAdsControl = new QTimer(this);
  TimerAdsControl->setObjectName(QStringLiteral("TimerAdsControl"));
  TimerAdsControl->setInterval(60000);
  TimerAdsControl->setProperty("AdsStage", 0);
  TimerSysControl = new QTimer(this);
  TimerSysControl->setObjectName(QStringLiteral("TimerSysControl"));
  TimerSysControl->setInterval(5000);
}

void TFrmMain::LayoutTaskPage(int width) {
  auto child = [this](const char* name) { return PanTask->findChild<QWidget*>(QLatin1String(name)); };
  const int left = 12, field = 96, rowH = 26, step = 30;
  auto place = [](QWidget* w, int x, int y, int wdt, int h) { w->setGeometry(x, y, wdt, h); };
  const int treeW = int(std::lround(0.8 * width));
  const int outW = int(std::lround(0.5 * width));
  const int statusW = int(std::lround(0.95 * width));

  place(child("LblProfile"), left, 6, field - left, 38);
  place(TreeComProfiles, field, 6, treeW, 38);

  // One option a row, under the profile combo and as wide: the label column as wide as the
  // longest label, the combo the rest, so that every shipped choice of either language fits.
  int y = 50;
  place(child("LblOptions"), left, y, field - left, rowH);
  int labelW = 0;
  for (const char* name : {"LblResolution", "LblVideoQuality", "LblAudioQuality"})
    labelW = std::max(labelW, child(name)->sizeHint().width() + 6);
  for (auto [label, combo] :
       {std::pair{"LblResolution", ComResolution}, std::pair{"LblVideoQuality", ComVideoQuality},
        std::pair{"LblAudioQuality", ComAudioQuality}}) {
    place(child(label), field, y, labelW, rowH);
    place(combo, field + labelW, y, treeW - labelW, rowH);
    y += step;
  }
  // The hidden subtitle and segment controls keep a place of their own beside the last option.
  for (auto [label, combo] :
       {std::pair{"LblSubtitle", ComSubtitle}, std::pair{"LblSegment", ComSegment}}) {
    place(child(label), field, y - step, labelW, rowH);
    place(combo, field + labelW, y - step, treeW - labelW, rowH);
  }

  place(child("LblOutpath"), left, y, field - left, rowH);
  place(ComOutpath, field, y, outW, rowH);
  const int browseLeft = ComOutpath->x() + ComOutpath->width() + 10;
  place(BtnBrowse, browseLeft, y, 72, rowH);
  place(BtnOpen, BtnBrowse->x() + BtnBrowse->width() + 5, y, 72, rowH);
  y += step;

  place(child("LblName"), left, y, field - left, rowH);
  place(EditName, field, y, treeW, rowH);
  y += step;

  statusWidth_ = statusW;
  place(StatusBar, (width - statusW) / 2, y, statusW, 22);
  layoutBatchProgress();
}

void TFrmMain::layoutBatchProgress() {
  // The batch's line takes the right end of the status row while a batch runs.
  const QRect r = StatusBar->geometry();
  if (BatchProgress->isHidden()) {
    StatusBar->setGeometry(r.x(), r.y(), statusWidth_, r.height());
    return;
  }
  const int w = std::min(BatchProgress->sizeHint().width() + 12, statusWidth_ / 2);
  StatusBar->setGeometry(r.x(), r.y(), statusWidth_ - w, r.height());
  BatchProgress->setGeometry(r.x() + statusWidth_ - w, r.y(), w - 6, r.height());
  BatchProgress->raise();
}

void TFrmMain::SetBatchProgressText(const QString& text) {
  BatchProgress->setText(text);
  BatchProgress->setVisible(!text.isEmpty());
  layoutBatchProgress();
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == PanTask && event->type() == QEvent::Resize) LayoutTaskPage(PanTask->width());
  if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
    const QEvent::Type t = event->type();
    if ((t == QEvent::EnabledChange || t == QEvent::Resize || t == QEvent::Show) &&
        !edit->hasFocus())
      edit->setCursorPosition(0);
  }
  // An editable combo keeps the focus itself and hands its focus events to its line edit.
  if (auto* combo = qobject_cast<QComboBox*>(watched);
      combo && combo->lineEdit() && event->type() == QEvent::FocusOut) {
    // The focus went to another window (a question, another program) or to a pop-up: the user
    // comes back to the same place, so the edit goes on and the cursor stays.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      finishComboEdit(combo);
      // A value longer than the field shows its beginning when the user is not editing it.
      combo->lineEdit()->setCursorPosition(0);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

namespace {
// Dynamic properties of a watched combo: the text its last change was handled for, and whether
// the user has typed since.
constexpr char kHandledText[] = "qvHandledText";
constexpr char kTyping[] = "qvTyping";
}  // namespace

void TFrmMain::watchComboChanges(QComboBox* combo, void (TFrmMain::*change)()) {
  changeHandlers_[combo] = change;
  // A pick from the list (or a change by the program) is a change at once.
  connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] {
    if (!fillingPanel_ && !fillingOutpath_) runComboChange(combo);
  });
  connect(combo->lineEdit(), &QLineEdit::textEdited, combo,
          [combo] { combo->setProperty(kTyping, true); });
  connect(combo->lineEdit(), &QLineEdit::returnPressed, this,
          [this, combo] { finishComboEdit(combo); });
}

void TFrmMain::markComboHandled(QComboBox* combo) {
  combo->setProperty(kHandledText, combo->currentText());
  combo->setProperty(kTyping, false);
}

void TFrmMain::finishComboEdit(QComboBox* combo) {
  if (!changeHandlers_.count(combo) || !combo->property(kTyping).toBool()) return;
  combo->setProperty(kTyping, false);
  // After the key or the focus change has been handled: the question may take the focus.
  QTimer::singleShot(0, this, [this, combo = QPointer<QComboBox>(combo)] {
    if (combo) runComboChange(combo);
  });
}

void TFrmMain::runComboChange(QComboBox* combo) {
  const QString text = combo->currentText();
  if (text == combo->property(kHandledText).toString()) return;
  markComboHandled(combo);
  const auto change = changeHandlers_.at(combo);
  Guarded([this, change] { (this->*change)(); });
}

void TFrmMain::fitRemainingTimeColumn() {
  // At least the width the task list gives it, and wide enough for its caption in the window's
  // language and for the longest time it shows.
  QHeaderView* header = lvFiles->header();
  const int column = tcRemaining;
  const int text = lvFiles->fontMetrics().horizontalAdvance(QStringLiteral("000:00:00")) + 16;
  header->resizeSection(
      column, std::max({header->sectionSize(column), header->sectionSizeHint(column), text}));
}

QString TFrmMain::AddFileFilter() {
  return QStringLiteral(
      "Video Files (*.AVI *.AVM *.ASF *.WMV *.AVS *.FLV *.MKV *.MOV *.3GP *.MP4 *.MPG *.MPEG "
      "*.DAT *.OGM *.VOB *.RM *.RMVB *.TS *.TP *.IFO *.NSV)");
}

// ---------------------------------------------------------------------------------------------
// Create handler, close query, destroy handler

void TFrmMain::FormCreate() {
  // Library and engine lines go to the day log. Every write that fails is reported by the log
  // itself (one box at a time), whoever wrote the line.
  ReportDayLogFailures(true);
  LoggerInstance().SetOnLog(
      [](const void*, uint32_t threadId, TLogLevel level, const std::string& message) {
        try {
          WriteLog(BridgeLogMessage(threadId, static_cast<int>(level), message));
        } catch (const EInOutError&) {
          // A failed write is reported by the log; a log that did not open was reported by
          // the create handler.
        }
      });

  // A failure ends the handler: the window opens in the state reached.
  try {
    // 1. The profile set of the user's language.
    if (profileFolder_.empty()) profileFolder_ = ChooseProfileFolder();
    // 2.
    ShowEmptyListState();
    // 3. The folders this user writes to, and the day log in its folder (on stderr when that
    // cannot be written: a program folder that cannot be written is never fatal).
    prepareWritableFolders();
    // 4. The open-file dialog is made when "添加文件..." runs (AddFileFilter).
    // 5. Errors of commands and event handlers go to the error handler from now on.
    SetErrorHandlerWindow(this);
    // 6, 7. Icons, catalogue and profiles, then the combo's nodes.
    loadProfileTree();
    // 8. Settings.
    const std::string lastOutputPath = ReadSetting(kSectionPreference, kKeyLastOutputPath, "");
    const std::string lastProfile = ReadSetting(kSectionPreference, kKeyLastProfile, "");
    const std::string lastProfileKey = ReadSetting(kSectionPreference, kKeyLastProfileKey, "");
    TSettingsAccess settings;
    settings.Read = [this](const std::string& s, const std::string& k, const std::string& d) {
      return ReadSetting(s.c_str(), k.c_str(), d);
    };
    ApplyStoredLanguageOrder(settings);
    // 9. Output folders.
    FillOutputFolderList(fromStd(lastOutputPath));
    // 10. The last profile.
    selectLastProfile(lastProfile, lastProfileKey);
    // 11.
    FlashAdIndex = 0;
    ImageAdIndex = 0;
    // 12. Finish action: do nothing, the default item of its menu.
    Act_FinishNothing->setChecked(true);
    MenuFinish->setDefaultAction(Act_FinishNothing);
    // 13. The online services' timer.
    TimerAdsControl->setProperty("AdsStage", 0);
    TimerAdsControl->start();
  } catch (const std::exception& e) {
    SetErrorHandlerWindow(this);
    ApplicationErrorHandler(QString::fromUtf8(e.what()));
  }
}

void TFrmMain::prepareWritableFolders() {
  QStringList problems;
  bool logFolderFailed = false;
  for (const std::string& dir : paths_.WritableDirs()) {
    const std::string why = MakeFolder(dir, paths_.Mode);
    if (why.empty()) continue;
    problems << fromStd(why);
    logFolderFailed = logFolderFailed || dir == paths_.LogDir;
  }
  try {
    DayLog().Open(paths_.LogDir);
  } catch (const EInOutError& e) {
    // The lines go to stderr; the folder's problem is told once with the others.
    DayLog().OpenStandardError();
    if (!logFolderFailed) problems << fromStd(e.what());
  }
  writeProblems_ = problems.join(QLatin1Char('\n'));
}

void TFrmMain::tellWriteProblems() {
  if (writeProblems_.isEmpty()) return;
  try {
    WriteLog("***Cannot write: " + toStd(QString(writeProblems_).replace(QLatin1Char('\n'), QLatin1String("; "))));
  } catch (const EInOutError&) {
  }
  // Told once, without stopping anything: the window converts all the same.
  Ui().Notify(this, tr("以下位置无法写入，设置、日志和任务列表将不会保存在那里：") + QLatin1Char('\n') +
                        writeProblems_);
}

void TFrmMain::loadProfileTree() {
  ProfileIcons.clear();
  std::vector<QIcon> icons;
  std::vector<std::string> names =
      LoadProfileIcons(paths_.ProfileIconsDir(),
                       [&icons](const std::string& path) { icons.push_back(loadProfileIcon(path)); });
  ProfileIcons = std::move(icons);
  Profiles.Clear();
  Profiles.SetIconNames(std::move(names));

  const std::string folder = paths_.ShippedDir + profileFolder_;
  TProfileCatalogue catalogue;
  catalogue.Load(folder + "/pficon.con");
  LoadProfiles(Profiles, folder, catalogue);
  TreeComProfiles->LoadTree(Profiles, ProfileIcons);
}

void TFrmMain::selectLastProfile(const std::string& lastProfile,
                                 const std::string& lastProfileKey) {
  auto selectNode = [this](const TProfileNode* node) {
    for (int i = 0; i < TreeComProfiles->NodeCount(); ++i)
      if (TProfileTreeCombo::NodeData(TreeComProfiles->Node(i)) == node) {
        TreeComProfiles->Select(TreeComProfiles->Node(i));
        return true;
      }
    return false;
  };
  // The text names the profile in this language exactly. When it names none (the profile set of
  // the other language wrote it), the key does; a key that disagrees with a text that matches
  // was left by an older copy that saved the text alone.
  if (!lastProfile.empty() && TreeComProfiles->SelectText(fromStd(lastProfile))) return;
  if (const TProfileNode* node = Profiles.FindNodeByKey(lastProfileKey); node && selectNode(node))
    return;
  if (!lastProfile.empty()) return;
  // A first start: the general H.264 MP4 profile, else the first profile of the tree.
  if (const TProfileNode* node = Profiles.FindNodeByKey(kFirstChoiceProfileKey);
      node && selectNode(node))
    return;
  for (int i = 0; i < TreeComProfiles->NodeCount(); ++i)
    if (TProfileTreeCombo::Level(TreeComProfiles->Node(i)) == 1) {
      TreeComProfiles->Select(TreeComProfiles->Node(i));
      return;
    }
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  if (!closed_) CloseQuery();
  closed_ = true;
  event->accept();
  emit Closed();
}

void TFrmMain::CloseQuery() {
  // No engine event may reach a window that is going away.
  if (Commands) Commands->Detach();
  Engine.OnBeforeHook = nullptr;
  Engine.OnCustomHook = nullptr;
  Engine.OnProgress = nullptr;
  Engine.OnTerminate = nullptr;
  Engine.Stop(true);
}

TFrmMain::~TFrmMain() {
  if (!closed_) {
    closed_ = true;
    CloseQuery();
  }
  // No box stands between the close (SIGTERM too) and the end: from here on a failure goes to
  // stderr and the day log, which is closed last so that it has them.
  ReportDayLogFailures(false);
  LoggerInstance().SetOnLog(nullptr);
  auto atClose = [](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvia: %s\n", e.what());
      try {
        WriteLog(std::string("***") + e.what());
      } catch (const std::exception&) {
      }
    }
  };
  // 1. Icons.
  ProfileIcons.clear();
  // 3. The profile in use for the next start.
  atClose([this] {
    WriteSetting(kSectionPreference, kKeyLastProfile, toStd(ProfileText()));
    const TProfile* profile = SelectedProfile();
    WriteSetting(kSectionPreference, kKeyLastProfileKey, profile ? ProfileKey(*profile) : "");
  });
  // 4.
  atClose([this] { HandOverToUpdater(); });
  // 2. The day log.
  DayLog().Close();
  SetErrorHandlerWindow(nullptr);
}

void TFrmMain::HandOverToUpdater() {
  // A pending update script of a portable folder starts detached when the program ends, when it
  // came inside a verified upgrade and nobody else can change it; else it is refused.
  TMemorySystemSettings settings;
  const std::string absent = "\n";  // no value of the file holds a line break
  if (std::string key = ReadSetting(kSectionSystem, kKeyUpgradePublicKey, absent); key != absent)
    settings.values[kKeyUpgradePublicKey] = key;
  const THandOverOutcome outcome = HandOverToPendingUpdate(paths_, UpgradePublicKey(&settings));
  if (outcome.result == THandOverResult::refused)
    WriteLog("***Update script refused: " + outcome.reason);
}

void TFrmMain::RestoreAndRaise() {
  if (isMinimized()) showNormal();
  if (!isVisible()) show();
  raise();
  activateWindow();
  // A dialog that was open in front of the window comes forward with it.
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
    if (modal->isVisible() && modal->isEnabled()) {
      modal->raise();
      modal->activateWindow();
    }
  }
}

void TFrmMain::InstanceCommand(const QString& word, const QString& argument) {
  if (word == QLatin1String("activate")) RestoreAndRaise();
  const QString path = InstanceCommandPath(word, argument);
  if (!path.isEmpty() && Commands) Commands->AddPaths({path});
}

// ---------------------------------------------------------------------------------------------
// Settings

std::string TFrmMain::ReadSetting(const char* section, const char* key,
                                  const std::string& fallback) const {
  return TIniFile(ConfigFile()).ReadString(section, key, fallback);
}

void TFrmMain::WriteSetting(const char* section, const char* key, const std::string& value) const {
  TIniFile(ConfigFile()).WriteString(section, key, value);
}

bool TFrmMain::EnsureEngineLibraries() {
  if (Engine.LibrariesLoaded()) return true;
  if (Engine.LoadLibraries(paths_.LibraryDir())) return true;
  WriteLog("***Load AVLib Fail: " + Engine.LastError());
  return false;
}

// ---------------------------------------------------------------------------------------------
// List states

void TFrmMain::SetStatusText(const QString& text) { StatusBar->setText(text); }

void TFrmMain::ShowEmptyListState() {
  Act_AddFile->setEnabled(true);
  for (QAction* a : {Act_Remove, Act_Clear, Act_Start, Act_Pause, Act_Stop, Act_PlayOutput,
                     Act_ShowProperty})
    a->setEnabled(false);
  SetStatusText(tr("请添加文件"));
  EditName->clear();
  ListStack->setCurrentWidget(ListEmptyPicture);
}

void TFrmMain::ShowListState() {
  for (QAction* a : {Act_AddFile, Act_AddDir, Act_Clear, Act_Start}) a->setEnabled(true);
  for (QAction* a : {Act_Remove, Act_Pause, Act_Stop, Act_PlayOutput, Act_ShowProperty})
    a->setEnabled(false);
  ListStack->setCurrentWidget(lvFiles);
  SetStatusText(tr("共有 %d 个项目").replace(QLatin1String("%d"), QString::number(Tasks.Count())));
}

void TFrmMain::SyncTaskRows() {
  if (Commands) Commands->RowsReset();
  ListStack->setCurrentWidget(Tasks.Empty() ? ListEmptyPicture : static_cast<QWidget*>(lvFiles));
}

// ---------------------------------------------------------------------------------------------
// Profile tree and option panel

QString TFrmMain::ProfileText() const { return TreeComProfiles->Text().trimmed(); }

const TProfile* TFrmMain::SelectedProfile() const {
  QTreeWidgetItem* node = TreeComProfiles->Selected();
  if (TProfileTreeCombo::Level(node) != 1) return nullptr;
  const TProfileNode* data = TProfileTreeCombo::NodeData(node);
  return data ? data->Data : nullptr;
}

namespace {
QString sameFolderText() { return TFrmMain::tr("<和输入目录一致>"); }
bool isSameFolderEntry(const QString& text) {
  return text == sameFolderText() || text == QString::fromUtf8(kSameFolderAsInput);
}
}  // namespace

TTaskPanelValues TFrmMain::PanelValues() const {
  TTaskPanelValues v;
  v.Resolution = optionComboValue(ComResolution);
  v.VideoQuality = optionComboValue(ComVideoQuality);
  v.AudioQuality = optionComboValue(ComAudioQuality);
  const QString folder = ComOutpath->currentText().trimmed();
  v.OutputFolderText = isSameFolderEntry(folder) ? std::string(kSameFolderAsInput) : toStd(folder);
  return v;
}

void TFrmMain::TreeComProfilesChange() {
  QTreeWidgetItem* node = TreeComProfiles->Selected();
  if (TProfileTreeCombo::Level(node) == 0) {
    // A group stands for its first profile: move on to the next node in tree order, which
    // changes the selection again and brings us back here.
    if (QTreeWidgetItem* next =
            TreeComProfiles->Node(TreeComProfiles->AbsoluteIndex(node) + 1))
      TreeComProfiles->Select(next);
    return;
  }
  FillOptionPanel();
  ApplyOptionsToSelectedTask();
}

void TFrmMain::FillOptionPanel() {
  fillingPanel_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{fillingPanel_};
  const TProfile* profile = SelectedProfile();
  const TOptionPanel panel = profile ? qv::FillOptionPanel(*profile) : TOptionPanel{};
  fillOptionComboBox(ComResolution, panel.Resolution);
  fillOptionComboBox(ComVideoQuality, panel.VideoQuality);
  fillOptionComboBox(ComAudioQuality, panel.AudioQuality);
  // An option the profile does not take (the video options of a sound or picture profile) is
  // disabled instead of standing there empty; the batch states enable only the ones in use.
  const TOptionUse use = profile ? OptionsUsed(*profile) : TOptionUse{};
  const bool editable = TreeComProfiles->isEnabled();
  for (auto [combo, used, label] :
       {std::tuple{ComResolution, use.Resolution, "LblResolution"},
        std::tuple{ComVideoQuality, use.VideoQuality, "LblVideoQuality"},
        std::tuple{ComAudioQuality, use.AudioQuality, "LblAudioQuality"}}) {
    combo->setProperty(kOptionUnused, !used);
    combo->setEnabled(editable && used);
    if (QWidget* caption = PanTask->findChild<QWidget*>(QLatin1String(label)))
      caption->setEnabled(used);
    markComboHandled(combo);
  }
}

void TFrmMain::ApplyOptionsToSelectedTask() {
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0) return;
  // No rebuild touches a batch's rows, nor a finished row: the question is not even asked.
  if (Commands && Commands->Conversion().BatchRunning()) return;
  const TTaskRow& selected = Tasks.Row(size_t(row));
  if (selected.State == kStateFinished) return;
  const TAdvProfile task = selected.Task;
  const TTaskPanelValues panel = PanelValues();
  TTaskChoices choices;
  choices.ProfileText = toStd(ProfileText());
  choices.Resolution = panel.Resolution;
  choices.VideoQuality = panel.VideoQuality;
  choices.AudioQuality = panel.AudioQuality;
  choices.OutputFolderText = panel.OutputFolderText;
  if (const TProfile* current = SelectedProfile()) choices.Used = OptionsUsed(*current);
  if (TaskMatchesChoices(task, choices)) return;
  if (!Ui().Confirm(this, tr("是否更改当前选中项目的输出格式或输出目录？"))) return;
  RebuildSelectedTask(task.Streams);
}

void TFrmMain::ApplyStreamChoiceToSelectedTask(const TStreamChoice& streams) {
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0 || Tasks.Row(size_t(row)).Task.Streams == streams) return;
  if (Commands && Commands->Conversion().BatchRunning()) return;
  if (Tasks.Row(size_t(row)).State == kStateFinished) return;
  RebuildSelectedTask(streams);
}

void TFrmMain::RebuildSelectedTask(const TStreamChoice& streams) {
  if (Commands) Commands->FinishRestore();  // names taken by rows still coming in count too
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0) return;
  const TTaskRow& selected = Tasks.Row(size_t(row));
  const TAdvProfile task = selected.Task;
  TTaskPanelValues panel = PanelValues();
  panel.Streams = streams;
  const std::string profileText = toStd(ProfileText());
  const TProfile* profile = SelectedProfile();
  if (!profile) return;  // a group without profiles: nothing to prepare the task with
  if (!EnsureEngineLibraries()) return;
  // The source is opened again before the task is given up, so a source that is gone leaves
  // the task as it was.
  TAVProbe& prober = Engine.Prober();
  if (!prober.Open(task.InputFile, "")) {
    WriteLog("***File load error: " + prober.LastError());
    return;
  }
  struct CloseProber {
    TAVProbe& p;
    ~CloseProber() { p.Close(); }
  } closeProber{prober};
  const int at = int(Tasks.FindId(selected.Id));
  TTaskRow old = Tasks.Take(size_t(at));
  const TOutputOptions output = BuildOutputOptions(*profile, panel, prober, Tasks.OutputNames());
  const TInputOptions input = BuildInputOptions(prober);
  const int added = AddTask(TaskHost, Tasks, input, output, prober, profileText);
  if (added < 0) {
    Tasks.Insert(at, std::move(old));  // refused: the task stays as it was
    return;
  }
  // The rebuilt task takes the old one's place in the list.
  TTaskRow rebuilt = Tasks.Take(size_t(added));
  rebuilt.Task.Streams = panel.Streams;
  rebuilt.Recipe.ProfileKey = ProfileKey(*profile);
  rebuilt.Recipe.Panel = panel;
  Tasks.Insert(at, std::move(rebuilt));
  SyncTaskRows();
  ShowListState();
  if (Commands) Commands->Keeper().Changed(false);
}

// ---------------------------------------------------------------------------------------------
// Output folder

void TFrmMain::FillOutputFolderList(const QString& lastOutputPath) {
  const QString docs = fromStd(MyDocumentsPath());
  fillingOutpath_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{fillingOutpath_};
  ComOutpath->clear();
  if (!lastOutputPath.isEmpty() && lastOutputPath != docs && !isSameFolderEntry(lastOutputPath))
    ComOutpath->addItem(lastOutputPath);
  ComOutpath->addItem(sameFolderText());
  ComOutpath->addItem(docs);
  ComOutpath->setCurrentIndex(0);
  markComboHandled(ComOutpath);
}

void TFrmMain::ComOutpathChange() {
  ApplyOptionsToSelectedTask();
  const QString text = ComOutpath->currentText().trimmed();
  if (text.isEmpty() || isSameFolderEntry(text)) return;
  const QString saved = fromStd(ReadSetting(kSectionPreference, kKeyLastOutputPath, ""));
  if (text == saved || text == fromStd(MyDocumentsPath())) return;
  if (Ui().Confirm(
          this, tr("使用的输出路径和系统设置中保存的输出路径不一致，是否保存当前路径作为默认值？")))
    WriteSetting(kSectionPreference, kKeyLastOutputPath, toStd(text));
}

void TFrmMain::BrowseOutputFolder() {
  const int before = ComOutpath->currentIndex();
  QString start = ComOutpath->currentText().trimmed();
  if (start.isEmpty() || isSameFolderEntry(start) || !QFileInfo(start).isDir())
    start = QDir::homePath();
  QString chosen = Ui().ChooseFolder(this, start);
  if (chosen.isEmpty()) return;
  chosen = QDir::cleanPath(chosen);
  int index = ComOutpath->findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive);
  {
    fillingOutpath_ = true;
    if (index < 0) {
      ComOutpath->addItem(chosen);
      index = ComOutpath->count() - 1;
    }
    ComOutpath->setCurrentIndex(index);
    // A half-typed text over the same entry gives way to the chosen folder.
    if (ComOutpath->currentText() != chosen) ComOutpath->setEditText(chosen);
    fillingOutpath_ = false;
  }
  markComboHandled(ComOutpath);
  if (index != before) ComOutpathChange();
}

void TFrmMain::OpenOutputFolder() {
  const QString text = ComOutpath->currentText().trimmed();
  if (!isSameFolderEntry(text)) {
    // A relative name is taken from the program folder (the home folder of an installed copy).
    if (!text.isEmpty())
      Ui().OpenLocation(
          QUrl::fromLocalFile(QDir(fromStd(paths_.RelativeBase)).absoluteFilePath(text)));
    return;
  }
  if (Tasks.Empty()) return;
  const int row = Tasks.Count() == 1 ? 0 : Tasks.SelectedRow();
  if (row < 0) return;
  const QString output = fromStd(Tasks.Row(size_t(row)).Task.OutputFile);
  Ui().OpenLocation(QUrl::fromLocalFile(QFileInfo(output).absolutePath()));
}

}  // namespace qv::shell
