// The main window: task list, profile tree, option panel, output folder, preview panel place,
// menus and toolbar. It owns the engine component, the profile tree and the task list model.
//
// The areas of the shell plug in here: the task list and conversion commands (handlers of the
// actions below), the preview player (PlayPlace inside PanPlay), the online services
// (TimerAdsControl, the "资源推荐" page TabAds, HandOverToUpdater). Their widgets are public
// members so that each area's code and its tests reach them without accessor boilerplate.
//
// Threads: GUI thread only.
#pragma once

#include <QMainWindow>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "platform/paths.h"
#include "profiles/profiletree.h"
#include "tasks/enginetaskhost.h"
#include "tasks/tasklist.h"
#include "tasks/taskprep.h"

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QToolBar;
class QTreeView;
class QVBoxLayout;

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {
namespace shell {

class TProfileTreeCombo;
class TTaskCommands;
class TPreviewPanel;

// Where the window finds its files. Empty fields take the program's own: ProgramPaths() and the
// profile folder of the message locale's language.
struct TMainWindowSetup {
  std::string AppDir;         // a portable program folder (PortablePaths), with a trailing "/"
  std::string ProfileFolder;  // below the shipped data, e.g. "data/Profiles/English"
};

// Settings file keys and their defaults.
inline constexpr char kSectionPreference[] = "Preference";
inline constexpr char kSectionSystem[] = "System";
inline constexpr char kKeyLastOutputPath[] = "LastOutputPath";
inline constexpr char kKeyLastProfile[] = "LastProfile";
// The last profile's file below the profile set ("04_video/video_03_mp4_h264.pf"), the same in
// every language; written beside LastProfile, which older copies of the program read alone.
inline constexpr char kKeyLastProfileKey[] = "LastProfileKey";
// The first choice when no profile was used before: the general H.264 MP4 profile.
inline constexpr char kFirstChoiceProfileKey[] = "04_video/video_03_mp4_h264.pf";
inline constexpr char kKeyThreadPriority[] = "ThreadPriority";
inline constexpr char kKeyCheckUpdate[] = "CheckUpdate";
inline constexpr char kKeyHelpCenter[] = "HelpCenter";
inline constexpr char kKeyUpdateUrl[] = "updateURL";
inline constexpr char kDefaultThreadPriority[] = "tpNormal";
inline constexpr char kDefaultCheckUpdate[] = "true";

class TFrmMain : public QMainWindow {
  Q_OBJECT
 public:
  // Client area of the window as it opens where the screen has room; it is resizable (the list
  // takes the room) down to the smallest size at which every control is still whole.
  static constexpr int kClientWidth = 764;
  static constexpr int kClientHeight = 577;
  static constexpr int kMinClientWidth = 700;
  static constexpr int kMinClientHeight = 430;

  // Builds the controls, then runs the create handler.
  explicit TFrmMain(TMainWindowSetup setup = {}, QWidget* parent = nullptr);
  // The destroy handler: frees the icons, closes the day log, saves LastProfile and hands over
  // to a pending update.
  ~TFrmMain() override;

  // ---- Paths and settings -------------------------------------------------------------------
  // Every folder the window reads from and writes to.
  const TAppPaths& Paths() const { return paths_; }
  const std::string& ProfileFolder() const { return profileFolder_; }  // below Paths().ShippedDir
  std::string ConfigFile() const { return paths_.ConfigFile(); }
  // The places the window could not write to at start-up, each told once ("" when none).
  const QString& WriteProblems() const { return writeProblems_; }
  // A key of config.ini (the file is read afresh); `fallback` when missing.
  std::string ReadSetting(const char* section, const char* key, const std::string& fallback) const;
  // Throws EIniError when the system refuses the write.
  void WriteSetting(const char* section, const char* key, const std::string& value) const;

  // ---- Actions (Part of the task list's command table) ---------------------------------------
  QAction* Act_AddFile;
  QAction* Act_AddDir;
  QAction* Act_ShowProperty;
  QAction* Act_Minimize;
  QAction* Act_Exit;
  QAction* Act_Remove;
  QAction* Act_Clear;
  QAction* Act_PlayOutput;
  QAction* Act_Start;  // property "tag": 0 start, 1 resume
  QAction* Act_Pause;
  QAction* Act_Stop;
  QAction* Act_ShowOption;
  QAction* Act_Help;
  QAction* Act_CheckUpdate;
  QAction* Act_About;
  QAction* Act_Show;  // tray menu: restore the window
  // The finish actions of the "转换完成后" sub-menu; exactly one is ticked.
  QAction* Act_FinishNothing;
  QAction* Act_FinishExit;
  QAction* Act_FinishShutdown;
  QActionGroup* FinishActions;

  QMenu* MenuFile;
  QMenu* MenuEdit;
  QMenu* MenuAction;
  QMenu* MenuTool;
  QMenu* MenuHelp;
  QMenu* MenuFinish;
  QToolBar* ToolBar;

  // ---- Controls -------------------------------------------------------------------------------
  QStackedWidget* ListStack;  // the task list, or the picture behind it while it is empty
  QWidget* ListEmptyPicture;
  QTreeView* lvFiles;         // columns: 名称, 长度, 输入大小, 目标预置, 状态, 剩余时间
  QTabWidget* PageTask;       // page 0 "任务信息", page 1 "资源推荐"
  QWidget* PanTask;           // the task information page
  QWidget* TabAds;            // the advertisement page (online services)
  TProfileTreeCombo* TreeComProfiles;
  QComboBox* ComResolution;
  QComboBox* ComVideoQuality;
  QComboBox* ComAudioQuality;
  QComboBox* ComSubtitle;  // present, hidden and disabled
  QComboBox* ComSegment;   // present, hidden and disabled
  QComboBox* ComOutpath;
  QComboBox* ComShowRows = nullptr;  // which rows the list shows
  QPushButton* BtnBrowse;  // "浏览..."
  QPushButton* BtnOpen;    // "打开..."
  QLineEdit* EditName;
  QLabel* StatusBar;       // the status line of the task page
  QLabel* BatchProgress;   // the whole batch's progress at the right of the status line
  QWidget* PanPlay;        // the preview player's place, 206 x 238
  QVBoxLayout* PlayPlace;  // layout inside PanPlay that holds the player panel
  TPreviewPanel* PreviewPanel;

  QTimer* TimerAdsControl;  // online services; interval 60000 ms, property "AdsStage"
  QTimer* TimerSysControl;  // finish action after a batch; interval 5000 ms
  int FlashAdIndex = 0;
  int ImageAdIndex = 0;

  // The open-file dialog's filter of "添加文件...".
  static QString AddFileFilter();

  // ---- Engine, profiles, tasks ----------------------------------------------------------------
  TFFmpegEngine Engine;
  EngineTaskHost TaskHost{Engine};
  TTaskList Tasks;
  TProfileTree Profiles;
  std::vector<QIcon> ProfileIcons;             // 35 x 35, parallel to Profiles.IconNames()
  // Loads the engine's libraries from Paths().LibraryDir() when they are not loaded; on failure
  // logs "***Load AVLib Fail: " + reason and returns false.
  bool EnsureEngineLibraries();

  // ---- State routines ---------------------------------------------------------------------------
  void ShowEmptyListState();
  void ShowListState();
  void SetStatusText(const QString& text);
  // The whole batch's progress beside the status line; empty hides it.
  void SetBatchProgressText(const QString& text);
  // Rewrites the rows of lvFiles from Tasks (texts, selection), and shows the list or the picture.
  void SyncTaskRows();

  // ---- Profile tree and option panel -----------------------------------------------------------
  // The trimmed text of the profile tree combo.
  QString ProfileText() const;
  // The profile of the selected profile node; null when none or a group is selected.
  const TProfile* SelectedProfile() const;
  // The current values of the three option combos and the output folder text.
  TTaskPanelValues PanelValues() const;
  void TreeComProfilesChange();
  void FillOptionPanel();
  void ApplyOptionsToSelectedTask();
  // The selected task with another choice of audio tracks and subtitles (the properties
  // dialog): prepared again as a changed option does, without asking.
  void ApplyStreamChoiceToSelectedTask(const TStreamChoice& streams);

  // ---- Output folder -------------------------------------------------------------------------
  // Fills the output folder list from LastOutputPath and the documents folder and selects entry
  // 0. Throws when the documents folder cannot be found.
  void FillOutputFolderList(const QString& lastOutputPath);
  void ComOutpathChange();
  void BrowseOutputFolder();
  void OpenOutputFolder();
  // The task page's resize rule for a page `width` pixels wide.
  void LayoutTaskPage(int width);

  // ---- Task commands (task list view, conversion, adding, dialogs, tray) ----------------------
  TTaskCommands* Commands = nullptr;

  // ---- Hooks of other areas ------------------------------------------------------------------
  // The destroy handler's last step: hands over to a pending update (online services).
  void HandOverToUpdater();

  // Restores the window from minimised or hidden and brings it to the front.
  void RestoreAndRaise();
  // Handles a command of a later copy of the program (see TSingleInstance).
  void InstanceCommand(const QString& word, const QString& argument);

 signals:
  // The close query has run and the window closed: the program ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createActions();
  void createMenus();
  void createControls();
  void FormCreate();
  void CloseQuery();
  void loadProfileTree();
  void fitRemainingTimeColumn();
  // The change handling of an editable combo: a pick from its list at once; typing once the edit
  // is finished (Enter, or the focus moving on to another control of the window), so that no
  // question interrupts the typing and a half-typed value is never taken.
  void watchComboChanges(QComboBox* combo, void (TFrmMain::*change)());
  void markComboHandled(QComboBox* combo);  // its text needs no change handling
  void finishComboEdit(QComboBox* combo);
  void runComboChange(QComboBox* combo);
  void selectLastProfile(const std::string& lastProfile, const std::string& lastProfileKey);
  // Prepares the selected task again with the window's choices and `streams`.
  void RebuildSelectedTask(const TStreamChoice& streams);

  // The folders the window writes to are made; what cannot be written is collected in
  // writeProblems_ and told once, and the day log goes to stderr when its folder fails.
  void prepareWritableFolders();
  void tellWriteProblems();

  TAppPaths paths_;
  std::string profileFolder_;
  QString writeProblems_;
  bool fillingPanel_ = false;    // FillOptionPanel is filling the combos
  bool fillingOutpath_ = false;  // the program is changing the output folder list
  bool syncingRows_ = false;     // SyncTaskRows is rewriting the list
  int statusWidth_ = 0;          // the status row's whole width
  void layoutBatchProgress();
  bool closed_ = false;
  std::map<QComboBox*, void (TFrmMain::*)()> changeHandlers_;
};

}  // namespace shell
}  // namespace qv
