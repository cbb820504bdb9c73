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
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "media/fflogger.h"
#include "online/handover.h"
#include "platform/daylog.h"
#include "platform/inifile.h"
#include "platform/mydocs.h"
#include "platform/paths.h"
#include "profiles/catalogue.h"
#include "profiles/optionpanel.h"
#include "profiles/taskbuild.h"
#include "shell/icons.h"
#include "shell/profiletreecombo.h"
#include "shell/singleinstance.h"
#include "shell/taskcommands.h"
#include "shell/uiservices.h"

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
    p.setPen(QPen(QColor(0xb8, 0xc6, 0xdb), 1.5, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, 12, 12);
    const QPointF c(frame.center().x(), frame.center().y() - 22);
    DrawFilmGlyph(p, QRectF(c.x() - 40, c.y() - 32, 80, 64));
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.25);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0x3a, 0x4a, 0x63));
    p.drawText(QRectF(frame.left(), c.y() + 40, frame.width(), 28), Qt::AlignCenter,
               TFrmMain::tr("请添加文件"));
    QFont small = font();
    p.setFont(small);
    p.setPen(QColor(0x7a, 0x88, 0x9c));
    p.drawText(QRectF(frame.left(), c.y() + 68, frame.width(), 22), Qt::AlignCenter,
               TFrmMain::tr("点击工具栏上的“添加文件...”，选择要转换的视频、音频或图片"));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TFrmMain::TFrmMain(TMainWindowSetup setup, QWidget* parent)
    : QMainWindow(parent),
      appDir_(setup.AppDir.empty() ? AppDir() : setup.AppDir),
      profileFolder_(setup.ProfileFolder) {
  if (appDir_.back() != '/') appDir_ += '/';
  setObjectName(QStringLiteral("FrmMain"));
  setWindowTitle(ApplicationTitle());
  setWindowIcon(AppIcon());
  createActions();
  createMenus();
  createControls();
  Commands = new TTaskCommands(*this);
  setFixedSize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  FormCreate();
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
  MenuFile = bar->addMenu(tr("  文件  "));
  MenuFile->setObjectName(QStringLiteral("MenuFile"));
  MenuFile->addAction(Act_AddFile);
  MenuFile->addAction(Act_AddDir);
  MenuFile->addSeparator();
  MenuFile->addAction(Act_ShowProperty);
  MenuFile->addSeparator();
  MenuFile->addAction(Act_Minimize);
  MenuFile->addAction(Act_Exit);

  MenuEdit = bar->addMenu(tr("  编辑  "));
  MenuEdit->setObjectName(QStringLiteral("MenuEdit"));
  MenuEdit->addAction(Act_Remove);
  MenuEdit->addAction(Act_Clear);
  MenuEdit->addSeparator();
  MenuEdit->addAction(Act_PlayOutput);

  MenuAction = bar->addMenu(tr("  动作  "));
  MenuAction->setObjectName(QStringLiteral("MenuAction"));
  MenuAction->addAction(Act_Start);
  MenuAction->addAction(Act_Pause);
  MenuAction->addAction(Act_Stop);
  MenuAction->addSeparator();
  MenuFinish = MenuAction->addMenu(tr("转换完成后"));
  MenuFinish->setObjectName(QStringLiteral("MenuFinish"));
  MenuFinish->addActions(FinishActions->actions());

  MenuTool = bar->addMenu(tr("  工具  "));
  MenuTool->setObjectName(QStringLiteral("MenuTool"));
  MenuTool->addAction(Act_ShowOption);

  MenuHelp = bar->addMenu(tr("  帮助  "));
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
  PageTask->setFixedHeight(254);
  lower->addWidget(PageTask, 1);

  PanPlay = new QWidget(central);
  PanPlay->setObjectName(QStringLiteral("PanPlay"));
  PanPlay->setAttribute(Qt::WA_StyledBackground, true);
  PanPlay->setFixedSize(206, 238);
  PlayPlace = new QVBoxLayout(PanPlay);
  PlayPlace->setContentsMargins(3, 3, 3, 3);
  PlayPlace->setSpacing(0);
  // The preview player: the selected task's source, or with "播放输出的文件" its output.
  PreviewPanel = new TPreviewPanel(appDir_, PanPlay);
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
  StatusBar->setTextInteractionFlags(Qt::NoTextInteraction);
  PanTask->installEventFilter(this);

  connect(TreeComProfiles, &TProfileTreeCombo::Changed, this,
          [this] { Guarded([this] { TreeComProfilesChange(); }); });
  for (QComboBox* c : {ComResolution, ComVideoQuality, ComAudioQuality})
    connect(c, &QComboBox::currentTextChanged, this, [this] {
      if (!fillingPanel_) Guarded([this] { ApplyOptionsToSelectedTask(); });
    });
  connect(ComOutpath, &QComboBox::currentTextChanged, this, [this] {
    if (!fillingOutpath_) Guarded([this] { ComOutpathChange(); });
  });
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
  const int left = 12, field = 96, rowH = 28;
  auto place = [](QWidget* w, int x, int y, int wdt, int h) { w->setGeometry(x, y, wdt, h); };
  const int treeW = int(std::lround(0.8 * width));
  const int outW = int(std::lround(0.5 * width));
  const int statusW = int(std::lround(0.95 * width));

  place(child("LblProfile"), left, 10, field - left, 36);
  place(TreeComProfiles, field, 8, treeW, 40);

  place(child("LblOptions"), left, 56, field - left, rowH);
  // Two columns of label and combo; each label column as wide as its longest label.
  const int colW = (treeW - 12) / 2;
  const int label1 = std::max(child("LblResolution")->sizeHint().width(),
                              child("LblAudioQuality")->sizeHint().width()) + 4;
  const int label2 = std::max(child("LblVideoQuality")->sizeHint().width(),
                              child("LblSubtitle")->sizeHint().width()) + 4;
  const int col2 = field + colW + 12;
  place(child("LblResolution"), field, 56, label1, rowH);
  place(ComResolution, field + label1, 56, colW - label1, rowH);
  place(child("LblVideoQuality"), col2, 56, label2, rowH);
  place(ComVideoQuality, col2 + label2, 56, colW - label2, rowH);
  place(child("LblAudioQuality"), field, 88, label1, rowH);
  place(ComAudioQuality, field + label1, 88, colW - label1, rowH);
  place(child("LblSubtitle"), col2, 88, label2, rowH);
  place(ComSubtitle, col2 + label2, 88, colW - label2, rowH);
  place(child("LblSegment"), col2, 88, label2, rowH);
  place(ComSegment, col2 + label2, 88, colW - label2, rowH);

  place(child("LblOutpath"), left, 124, field - left, rowH);
  place(ComOutpath, field, 124, outW, rowH);
  const int browseLeft = ComOutpath->x() + ComOutpath->width() + 10;
  place(BtnBrowse, browseLeft, 124, 72, rowH);
  place(BtnOpen, BtnBrowse->x() + BtnBrowse->width() + 5, 124, 72, rowH);

  place(child("LblName"), left, 158, field - left, rowH);
  place(EditName, field, 158, treeW, rowH);

  place(StatusBar, (width - statusW) / 2, 192, statusW, 24);
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == PanTask && event->type() == QEvent::Resize) LayoutTaskPage(PanTask->width());
  if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
    const QEvent::Type t = event->type();
    if ((t == QEvent::FocusOut || t == QEvent::EnabledChange || t == QEvent::Resize ||
         t == QEvent::Show) &&
        !edit->hasFocus()) {
      edit->setCursorPosition(0);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

QString TFrmMain::AddFileFilter() {
  return QStringLiteral(
      "Video Files (*.AVI *.AVM *.ASF *.WMV *.AVS *.FLV *.MKV *.MOV *.3GP *.MP4 *.MPG *.MPEG "
      "*.DAT *.OGM *.VOB *.RM *.RMVB *.TS *.TP *.IFO *.NSV)");
}

// ---------------------------------------------------------------------------------------------
// Create handler, close query, destroy handler

void TFrmMain::FormCreate() {
  // Library and engine lines go to the day log; a log that cannot be written is reported once.
  LoggerInstance().SetOnLog(
      [](const void*, uint32_t threadId, TLogLevel level, const std::string& message) {
        static bool reported = false;
        try {
          WriteLog(BridgeLogMessage(threadId, static_cast<int>(level), message));
        } catch (const std::exception& e) {
          if (!reported) {
            reported = true;
            ApplicationErrorHandler(QString::fromUtf8(e.what()));
          }
        }
      });

  // A failure ends the handler: the window opens in the state reached.
  try {
    // 1. The profile set of the user's language.
    if (profileFolder_.empty()) profileFolder_ = ChooseProfileFolder();
    // 2.
    ShowEmptyListState();
    // 3. The day log.
    DayLog().Open(appDir_ + "log/");
    // 4. The open-file dialog is made when "添加文件..." runs (AddFileFilter).
    // 5. Errors of commands and event handlers go to the error handler from now on.
    SetErrorHandlerWindow(this);
    // 6, 7. Icons, catalogue and profiles, then the combo's nodes.
    loadProfileTree();
    // 8. Settings.
    const std::string lastOutputPath = ReadSetting(kSectionPreference, kKeyLastOutputPath, "");
    const std::string lastProfile = ReadSetting(kSectionPreference, kKeyLastProfile, "");
    // 9. Output folders.
    FillOutputFolderList(fromStd(lastOutputPath));
    // 10. The last profile.
    selectLastProfile(lastProfile);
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

void TFrmMain::loadProfileTree() {
  ProfileIcons.clear();
  std::vector<QIcon> icons;
  std::vector<std::string> names =
      LoadProfileIcons(appDir_ + "images/profile_icons",
                       [&icons](const std::string& path) { icons.push_back(loadProfileIcon(path)); });
  ProfileIcons = std::move(icons);
  Profiles.Clear();
  Profiles.SetIconNames(std::move(names));

  const std::string folder = appDir_ + profileFolder_;
  TProfileCatalogue catalogue;
  catalogue.Load(folder + "/pficon.con");
  LoadProfiles(Profiles, folder, catalogue);
  TreeComProfiles->LoadTree(Profiles, ProfileIcons);
}

void TFrmMain::selectLastProfile(const std::string& lastProfile) {
  if (!lastProfile.empty()) {
    TreeComProfiles->SelectText(fromStd(lastProfile));
    return;
  }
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
  // 1. Icons.
  ProfileIcons.clear();
  // 2. The day log.
  DayLog().Close();
  LoggerInstance().SetOnLog(nullptr);
  // 3. The profile in use for the next start.
  Guarded([this] { WriteSetting(kSectionPreference, kKeyLastProfile, toStd(ProfileText())); });
  // 4.
  Guarded([this] { HandOverToUpdater(); });
  SetErrorHandlerWindow(nullptr);
}

void TFrmMain::HandOverToUpdater() {
  // A pending update script in data/config starts detached when the program ends.
  HandOverToPendingUpdate(appDir_);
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
  if (word == QLatin1String(kInstanceAdd) && Commands) Commands->AddPaths({argument});
}

// ---------------------------------------------------------------------------------------------
// Settings

std::string TFrmMain::ConfigFile() const { return appDir_ + "data/config/config.ini"; }

std::string TFrmMain::ReadSetting(const char* section, const char* key,
                                  const std::string& fallback) const {
  return TIniFile(ConfigFile()).ReadString(section, key, fallback);
}

void TFrmMain::WriteSetting(const char* section, const char* key, const std::string& value) const {
  TIniFile(ConfigFile()).WriteString(section, key, value);
}

bool TFrmMain::EnsureEngineLibraries() {
  if (Engine.LibrariesLoaded()) return true;
  if (Engine.LoadLibraries(appDir_ + "LibAV")) return true;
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
}

void TFrmMain::ApplyOptionsToSelectedTask() {
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0) return;
  const TAdvProfile task = Tasks.Row(size_t(row)).Task;
  const TTaskPanelValues panel = PanelValues();
  TTaskChoices choices;
  choices.ProfileText = toStd(ProfileText());
  choices.Resolution = panel.Resolution;
  choices.VideoQuality = panel.VideoQuality;
  choices.AudioQuality = panel.AudioQuality;
  choices.OutputFolderText = panel.OutputFolderText;
  if (TaskMatchesChoices(task, choices)) return;
  if (!Ui().Confirm(this, tr("是否更改当前选中项目的输出格式或输出目录？"))) return;
  RebuildSelectedTask(task.Streams);
}

void TFrmMain::ApplyStreamChoiceToSelectedTask(const TStreamChoice& streams) {
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0 || Tasks.Row(size_t(row)).Task.Streams == streams) return;
  RebuildSelectedTask(streams);
}

void TFrmMain::RebuildSelectedTask(const TStreamChoice& streams) {
  const int row = Tasks.SelectedRow();
  if (Tasks.Empty() || row < 0) return;
  const TAdvProfile task = Tasks.Row(size_t(row)).Task;
  TTaskPanelValues panel = PanelValues();
  panel.Streams = streams;
  const std::string profileText = toStd(ProfileText());
  const TProfile* profile = SelectedProfile();
  if (!profile) return;  // a group without profiles: nothing to prepare the task with
  if (!EnsureEngineLibraries()) return;
  // The source is opened again before its job is given up, so a source that is gone leaves the
  // task and its job as they were.
  TAVProbe& prober = Engine.Prober();
  if (!prober.Open(task.InputFile, "")) {
    WriteLog("***File load error: " + prober.LastError());
    return;
  }
  struct CloseProber {
    TAVProbe& p;
    ~CloseProber() { p.Close(); }
  } closeProber{prober};
  RemoveTask(Tasks, TaskHost, size_t(row));
  SyncTaskRows();
  if (Tasks.Empty()) ShowEmptyListState();
  const TOutputOptions output = BuildOutputOptions(*profile, panel, prober, Tasks.OutputNames());
  const TInputOptions input = BuildInputOptions(prober);
  if (const int added = AddTask(TaskHost, Tasks, input, output, prober, profileText); added >= 0) {
    Tasks.Row(size_t(added)).Task.Streams = panel.Streams;
    SyncTaskRows();
    ShowListState();
  }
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
    fillingOutpath_ = false;
  }
  if (index != before) ComOutpathChange();
}

void TFrmMain::OpenOutputFolder() {
  const QString text = ComOutpath->currentText().trimmed();
  if (!isSameFolderEntry(text)) {
    if (!text.isEmpty()) Ui().OpenLocation(QUrl::fromLocalFile(text));
    return;
  }
  if (Tasks.Empty()) return;
  const int row = Tasks.Count() == 1 ? 0 : Tasks.SelectedRow();
  if (row < 0) return;
  const QString output = fromStd(Tasks.Row(size_t(row)).Task.OutputFile);
  Ui().OpenLocation(QUrl::fromLocalFile(QFileInfo(output).absolutePath()));
}

}  // namespace qv::shell
