// The settings dialog (TFrmOption), the properties dialog (TFrmProperty) and the about dialog
// (TFrmAbout). Each is created on first use by its owner, kept, shown modally and centred on the
// main window.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "shell/settingsstore.h"
#include "tasks/streamchoice.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace qv {

class TPrompts;
class TStreamChoicePanel;
class TTaskList;
struct TAdvProfile;

// The radio item of a stored ThreadPriority ("tpNormal" 0, "tpLower" 1, "tpLowest" 2, "tpIdle"
// 3), -1 for any other text; and back.
int PriorityItemForSetting(const std::string& text);
const char* PrioritySettingForItem(int item);

// The preferred languages kept in config.ini ([Preference] AudioLanguages and
// SubtitleLanguages, "zh,en"); a stored code that is no language is left out. The window hands
// them to task preparation at start and whenever the settings dialog saves them.
TLanguageOrder StoredLanguageOrder(const TSettingsAccess& settings);
void ApplyStoredLanguageOrder(const TSettingsAccess& settings);

class TFrmOption : public QDialog {
  Q_OBJECT

 public:
  TFrmOption(TSettingsAccess settings, TPrompts& prompts, QWidget* parent = nullptr);

  // A write the system refused; the application's error handler shows it.
  std::function<void(const std::string&)> ReportError;
  // Opens a folder in the file manager ("打开"); a relative name is the owner's to resolve.
  std::function<void(const QString&)> OpenFolder;

  // Loads the stored values and shows the dialog modally.
  int ShowModal();
  // Fills the controls from config.ini (every time the dialog is shown).
  void Load();
  // OK: writes the three keys in order and the preferred languages, then closes. A language
  // code that is none keeps the dialog open and says which.
  void Save();

  QLineEdit* edOutputPath;
  QPushButton* btnBrowse;
  QPushButton* btnOpen;
  QButtonGroup* rgpPriority;
  QCheckBox* ckbUpdate;
  // Preferred languages ("zh,en"): the one track a device keeps, and the order of the tracks.
  QLineEdit* edAudioLanguages;
  QLineEdit* edSubtitleLanguages;
  QLabel* lblLanguageError;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  TSettingsAccess settings_;
  TPrompts& prompts_;
};

class TFrmProperty : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmProperty(QWidget* parent = nullptr);
  // Fills the dialog for a file: its information text and "属性 - " + name as caption.
  void Fill(const QString& name, const QString& fileInfo);

  QPlainTextEdit* mmoAVFileInfo;
  TStreamChoicePanel* pnlStreams;  // the task's audio tracks and subtitles
  QPushButton* btnOK;
  // Called with the row before the dialog shows (the owner loads the task's tracks).
  std::function<void(int row)> BeforeShow;
};

// The text of the properties dialog: the file information captured when the task was added,
// the streams its output carries, then the source and the output path.
QString PropertyText(const TAdvProfile& task);

// Act_ShowProperty: the selected row's description, or "请选择查看的文件！" when none is selected.
// The dialog is made on first use through `dialog`.
void ShowTaskProperty(const TTaskList& list, TPrompts& prompts,
                      const std::function<TFrmProperty*()>& dialog);

class TFrmAbout : public QDialog {
  Q_OBJECT

 public:
  // version: FileVersionText of the running program.
  TFrmAbout(const QString& version, QWidget* parent = nullptr);

  QLabel* imgBanner;
  QLabel* lbDeclare;
  QLabel* lburl;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The vendor's web address shown in the about dialog.
extern const char kVendorUrl[];

// Centres a dialog on its parent window before it is shown.
void CentreOnParent(QDialog* dialog);

}  // namespace qv
