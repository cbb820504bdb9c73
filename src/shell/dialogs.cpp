/*
 * Builds the settings, properties and about dialogs, plus helpers that map a stored thread
 * priority to a radio item and back, read the preferred language order, and centre a dialog on its
 * window. The settings dialog reads the [Preference] keys through its own TSettingsAccess copy
 * each time ShowModal calls Load. Save checks both language fields before it writes anything, then
 * passes the new order on through ApplyStoredLanguageOrder. ShowTaskProperty fills the properties
 * dialog from the selected row's task through PropertyText, and calls the owner's BeforeShow hook
 * before the dialog is shown. The about dialog closes when its banner is clicked.
 */
#include "shell/dialogs.h"
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/paths.h"
#include "shell/prompts.h"
#include "shell/streamchoicepanel.h"
#include "tasks/tasklist.h"

namespace qv {

const char kVendorUrl[] = "https://www.quorvia.example/";

namespace {

// The index of each text is its radio button's id in TFrmOption, so the two functions below are
// inverses over 0..3.
const char* const kPrioritySettings[] = {"tpNormal", "tpLower", "tpLowest", "tpIdle"};

QString trimmed(const std::string& s) { return QString::fromStdString(s).trimmed(); }

}  // namespace

// A linear search over the four texts, so "tpLowest" gives 2. The match is exact: "tpnormal" or "
// tpNormal" gives -1.
int PriorityItemForSetting(const std::string& text) {
  for (int i = 0; i < 4; ++i)
    if (text == kPrioritySettings[i]) return i;
  return -1;
}

// Out-of-range items, including the -1 that QButtonGroup::checkedId returns when no radio is
// checked, give nullptr. Callers then write nothing.
const char* PrioritySettingForItem(int item) {
  return item >= 0 && item < 4 ? kPrioritySettings[item] : nullptr;
}

// The dialog is centred on the frame of the parent's top-level window, not on the parent widget
// itself. A dialog without a parent keeps its position.
void CentreOnParent(QDialog* dialog) {
  QWidget* parent = dialog->parentWidget();
  if (!parent) return;
  const QRect frame = parent->window()->frameGeometry();
  // adjustSize comes first so that width() and height() are final. For example, a 400×300 dialog
  // over a frame centred at (960,540) moves to (760,390).
  dialog->adjustSize();
  dialog->move(frame.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}

// ---- settings ----------------------------------------------------------------------------------

TLanguageOrder StoredLanguageOrder(const TSettingsAccess& settings) {
  // A code that a newer or hand-edited file holds and this one does not know costs only itself.
  TLanguageOrder order;
  // One error string is shared by both parses and is never read. With the last argument true, an
  // unknown code is skipped instead of failing the whole list.
  std::string bad;
  TLanguageOrder::Parse(settings.Read("Preference", "AudioLanguages", ""), order.Audio, bad, true);
  TLanguageOrder::Parse(settings.Read("Preference", "SubtitleLanguages", ""), order.Subtitles, bad,
                        true);
  return order;
}

// The order is re-read from the stored settings rather than taken from the dialog's fields, so the
// settings become the single source for task preparation.
void ApplyStoredLanguageOrder(const TSettingsAccess& settings) {
  SetPreferredLanguages(StoredLanguageOrder(settings));
}

TFrmOption::TFrmOption(TSettingsAccess settings, TPrompts& prompts, QWidget* parent)
    : QDialog(parent), settings_(std::move(settings)), prompts_(prompts) {
  setWindowTitle(tr("设置"));
  // The size is fixed, so the layouts below must fit 428×434.
  setFixedSize(428, 434);
  auto* pages = new QTabWidget(this);
  auto* page = new QWidget;
  pages->addTab(page, tr("常规"));

  auto* output = new QGroupBox(tr("输出"));
  edOutputPath = new QLineEdit;
  // The field is read-only, so a folder can be entered only through Browse. Its text is still
  // trimmed when it is saved.
  edOutputPath->setReadOnly(true);
  // No folder saved: the window writes beside each source, and says so the same way here.
  edOutputPath->setPlaceholderText(tr("<和输入目录一致>"));
  btnBrowse = new QPushButton(tr("浏览..."));
  btnOpen = new QPushButton(tr("打开"));
  auto* outRow = new QHBoxLayout;
  outRow->addWidget(edOutputPath, 1);
  outRow->addWidget(btnBrowse);
  outRow->addWidget(btnOpen);
  auto* outBox = new QVBoxLayout(output);
  outBox->addWidget(new QLabel(tr("输出目录：")));
  outBox->addLayout(outRow);

  auto* priority = new QGroupBox(tr("运行时的优先级"));
  auto* priorityBox = new QVBoxLayout(priority);
  // The ids 0..3 given in the loop must stay in the order of kPrioritySettings, because Load and
  // Save convert between them by index.
  rgpPriority = new QButtonGroup(this);
  // QT_TR_NOOP only marks these texts for translation. tr() in the loop translates them when each
  // button is made.
  const char* items[] = {QT_TR_NOOP("以正常的优先级运行"), QT_TR_NOOP("以较低的优先级运行"),
                         QT_TR_NOOP("以最低的优先级运行"), QT_TR_NOOP("仅在系统空闲时运行")};
  for (int i = 0; i < 4; ++i) {
    auto* radio = new QRadioButton(tr(items[i]));
    rgpPriority->addButton(radio, i);
    priorityBox->addWidget(radio);
  }

  auto* update = new QGroupBox(tr("自动更新"));
  ckbUpdate = new QCheckBox(tr("自动检测更新"));
  // The box is disabled, but Load still shows the stored value and Save writes it back.
  ckbUpdate->setEnabled(false);
  (new QVBoxLayout(update))->addWidget(ckbUpdate);

  auto* pageBox = new QVBoxLayout(page);
  pageBox->addWidget(output);
  pageBox->addWidget(priority);
  pageBox->addWidget(update);
  pageBox->addStretch(1);

  // Languages: codes in the order they are preferred, before the desktop's language.
  auto* languagePage = new QWidget;
  pages->addTab(languagePage, tr("语言"));
  auto* preferred = new QGroupBox(tr("首选语言"));
  edAudioLanguages = new QLineEdit;
  edSubtitleLanguages = new QLineEdit;
  for (QLineEdit* edit : {edAudioLanguages, edSubtitleLanguages})
    edit->setPlaceholderText(tr("例如：zh,en"));
  edAudioLanguages->setAccessibleName(tr("首选的音轨语言"));
  edSubtitleLanguages->setAccessibleName(tr("首选的字幕语言"));
  auto* form = new QFormLayout;
  form->addRow(tr("音轨(&A)："), edAudioLanguages);
  form->addRow(tr("字幕(&S)："), edSubtitleLanguages);
  auto* hint = new QLabel(tr("用逗号分开的语言代码（如 zh、en、ja 或 chi、eng、jpn），靠前的优先。"
                             "设备只保留一条音轨时选这种语言的；保留多条时按这个顺序排列。"
                             "空着时使用桌面的语言。"));
  hint->setWordWrap(true);
  lblLanguageError = new QLabel;
  lblLanguageError->setWordWrap(true);
  // The label stays hidden until Save finds a bad code, and Load hides it again on the next show.
  lblLanguageError->setStyleSheet("color: #c62828;");
  lblLanguageError->hide();
  auto* preferredBox = new QVBoxLayout(preferred);
  preferredBox->addLayout(form);
  preferredBox->addWidget(hint);
  preferredBox->addWidget(lblLanguageError);
  auto* languageBox = new QVBoxLayout(languagePage);
  languageBox->addWidget(preferred);
  languageBox->addStretch(1);

  btnOK = new QPushButton(tr("确定"));
  btnOK->setDefault(true);
  btnCancel = new QPushButton(tr("取消"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* box = new QVBoxLayout(this);
  box->addWidget(pages, 1);
  box->addLayout(buttons);

  // OK is wired to Save rather than accept, so the dialog closes only when validation and every
  // write succeed.
  connect(btnOK, &QPushButton::clicked, this, &TFrmOption::Save);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnBrowse, &QPushButton::clicked, this, [this] {
    const QString folder = prompts_.OpenFolder();
    // An empty result (the folder picker was cancelled) leaves the current text unchanged.
    if (!folder.isEmpty()) edOutputPath->setText(folder);
  });
  connect(btnOpen, &QPushButton::clicked, this, [this] {
    const QString path = edOutputPath->text().trimmed();
    // Nothing happens when the field is empty or the owner set no OpenFolder handler.
    if (!path.isEmpty() && OpenFolder) OpenFolder(path);
  });
}

void TFrmOption::Load() {
  edOutputPath->setText(trimmed(settings_.Read("Preference", "LastOutputPath", "")));
  const int item = PriorityItemForSetting(settings_.Read("Preference", "ThreadPriority", "tpNormal"));
  // An unknown stored priority leaves the radios as they were from the last showing, so the dialog
  // may still show an earlier choice.
  if (item >= 0) rgpPriority->button(item)->setChecked(true);
  // Any stored text other than exactly "true" shows the box unchecked.
  ckbUpdate->setChecked(settings_.Read("Preference", "CheckUpdate", "true") == "true");
  edAudioLanguages->setText(trimmed(settings_.Read("Preference", "AudioLanguages", "")));
  edSubtitleLanguages->setText(trimmed(settings_.Read("Preference", "SubtitleLanguages", "")));
  lblLanguageError->hide();
}

void TFrmOption::Save() {
  // Every code must be a language before anything is written.
  for (QLineEdit* edit : {edAudioLanguages, edSubtitleLanguages}) {
    std::vector<std::string> languages;
    std::string bad;
    // This strict parse, without the lenient flag, stops at the first code that is not a language.
    // Its text goes into the error label, and the field is focused with its text selected.
    if (!TLanguageOrder::Parse(edit->text().trimmed().toStdString(), languages, bad)) {
      lblLanguageError->setText(tr("“%1”不是语言代码。").arg(QString::fromStdString(bad)));
      lblLanguageError->show();
      edit->setFocus();
      edit->selectAll();
      return;
    }
  }
  // Writes happen in order. If one throws, the keys written before it stay written, the error goes
  // to ReportError, and the dialog stays open.
  try {
    settings_.Write("Preference", "LastOutputPath", edOutputPath->text().trimmed().toStdString());
    // When no radio is checked, the ThreadPriority key is left untouched.
    if (const char* priority = PrioritySettingForItem(rgpPriority->checkedId()))
      settings_.Write("Preference", "ThreadPriority", priority);
    settings_.Write("Preference", "CheckUpdate", ckbUpdate->isChecked() ? "true" : "false");
    settings_.Write("Preference", "AudioLanguages", edAudioLanguages->text().trimmed().toStdString());
    settings_.Write("Preference", "SubtitleLanguages",
                    edSubtitleLanguages->text().trimmed().toStdString());
    ApplyStoredLanguageOrder(settings_);
  } catch (const std::exception& e) {
    if (ReportError) ReportError(e.what());
    return;
  }
  accept();
}

int TFrmOption::ShowModal() {
  Load();
  CentreOnParent(this);
  return exec();
}

// ---- properties --------------------------------------------------------------------------------

TFrmProperty::TFrmProperty(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("属性"));
  // The size is fixed; the information box scrolls and wraps instead of growing.
  setFixedSize(373, 242);
  auto* pages = new QTabWidget(this);
  mmoAVFileInfo = new QPlainTextEdit;
  mmoAVFileInfo->setReadOnly(true);
  mmoAVFileInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoAVFileInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Long lines (paths, stream descriptions) wrap inside the box and scroll down with the rest.
  mmoAVFileInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoAVFileInfo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pages->addTab(mmoAVFileInfo, tr("常规"));
  // The task's audio tracks and subtitles have a page of their own in the small dialog.
  pnlStreams = new TStreamChoicePanel;
  pages->addTab(pnlStreams, tr("音轨和字幕"));
  btnOK = new QPushButton(tr("确定"));
  btnOK->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  auto* box = new QVBoxLayout(this);
  box->addWidget(pages, 1);
  box->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

void TFrmProperty::Fill(const QString& name, const QString& fileInfo) {
  mmoAVFileInfo->setPlainText(fileInfo);
  setWindowTitle(tr("属性 - ") + name);
}

// The file information and the stream text are joined, and a newline is added if they do not end
// with one. A blank line, the source path line and the output path line follow. Example: "Video\n"
// + "" gives "Video\n\n源文件：a.mp4\n输出文件：b.mkv".
QString PropertyText(const TAdvProfile& task) {
  QString text = QString::fromStdString(task.FileInfo + task.OutputStreams.Text);
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
  // Rows of the same name from different folders are told apart here.
  text += QLatin1Char('\n') + QCoreApplication::translate("qv::TFrmProperty", "源文件：") +
          QString::fromStdString(task.InputFile) + QLatin1Char('\n') +
          QCoreApplication::translate("qv::TFrmProperty", "输出文件：") +
          QString::fromStdString(task.OutputFile);
  return text;
}

void ShowTaskProperty(const TTaskList& list, TPrompts& prompts,
                      const std::function<TFrmProperty*()>& dialog) {
  // With nothing selected, only a notice is shown, and the dialog factory is not called.
  const int row = list.SelectedRow();
  if (row < 0) {
    prompts.Inform(QCoreApplication::translate("qv::TFrmProperty", "提示"),
                   QCoreApplication::translate("qv::TFrmProperty", "请选择查看的文件！"));
    return;
  }
  const TTaskRow& r = list.Row(size_t(row));
  // The factory makes the dialog on the first call and returns the kept one after that.
  TFrmProperty* d = dialog();
  d->Fill(QString::fromStdString(r.Caption), PropertyText(r.Task));
  // The hook runs after Fill and before centring and exec, so the streams page is loaded before
  // the dialog is sized.
  if (d->BeforeShow) d->BeforeShow(row);
  CentreOnParent(d);
  d->exec();
}

// ---- about -------------------------------------------------------------------------------------

namespace {

// The banner: the product name on a calm gradient.
QPixmap banner() {
  // The pixmap has the same 450×150 size as the banner label, so it is shown unscaled.
  QPixmap pix(450, 150);
  QPainter p(&pix);
  QLinearGradient g(0, 0, 450, 150);
  g.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
  g.setColorAt(1, QColor(0x3a, 0x8f, 0xd6));
  p.fillRect(pix.rect(), g);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPointSize(20);
  f.setBold(true);
  p.setFont(f);
  // The title rect leaves 30 px at the bottom and the subtitle rect starts 70 px down, so the two
  // lines sit one above the other within the left-aligned margins.
  p.drawText(pix.rect().adjusted(24, 0, -24, -30), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Quorvia Video Converter"));
  f.setPointSize(10);
  f.setBold(false);
  p.setFont(f);
  p.drawText(pix.rect().adjusted(26, 70, -24, 0), Qt::AlignLeft | Qt::AlignVCenter,
             QCoreApplication::translate("qv::TFrmAbout", "视频、音频和图片格式转换"));
  return pix;
}

}  // namespace

TFrmAbout::TFrmAbout(const QString& version, QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("关于 Quorvia Video Converter"));
  setFixedSize(490, 295);
  imgBanner = new QLabel;
  imgBanner->setFixedSize(450, 150);
  imgBanner->setPixmap(banner());
  imgBanner->setCursor(Qt::PointingHandCursor);
  // The dialog filters the banner's events, so a click on the banner is handled in eventFilter
  // below.
  imgBanner->installEventFilter(this);
  lbDeclare = new QLabel(QStringLiteral("Quorvia Video Converter ") + version + "\n" +
                         tr("版权所有 © Quorvia 软件工作室。保留所有权利。"));
  lbDeclare->setFixedSize(450, 65);
  lbDeclare->setWordWrap(true);
  lbDeclare->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The link opens in the system browser and does not reach the dialog.
  lburl = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(QLatin1String(kVendorUrl)));
  lburl->setTextFormat(Qt::RichText);
  lburl->setOpenExternalLinks(true);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(20, 20, 20, 20);
  box->addWidget(imgBanner);
  box->addWidget(lbDeclare);
  box->addWidget(lburl);
  box->addStretch(1);
}

bool TFrmAbout::eventFilter(QObject* watched, QEvent* event) {
  // Only a button release on the banner closes the dialog, and the event is consumed. All other
  // events go to the base filter.
  if (watched == imgBanner && event->type() == QEvent::MouseButtonRelease) {
    accept();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace qv
