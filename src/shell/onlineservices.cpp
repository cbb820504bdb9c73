/*
 * Joins the online logic to the main window. The constructor fills a shared context with a
 * settings reader, a transfer runner, the paths and a log sink, then builds the network probe, the
 * advertisement controller and the upgrader over that context and wires the window's timer and
 * commands to them. Each timer tick copies the advertisement state out of the window, runs the
 * controller and copies the state back. The controller and upgrader call back through the host and
 * UI methods here to show advertisements, change the timer, ask and report. Closing the window or
 * destroying this object sets the context's cancel flag.
 */
#include "shell/onlineservices.h"

#include <QAction>
#include <QEventLoop>
#include <QLayout>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/daylog.h"
#include "platform/inifile.h"
#include "shell/flashwindow.h"
#include "shell/mainwindow.h"
#include "shell/picads.h"
#include "shell/uiservices.h"

namespace qv {
namespace shell {

// The worker stores any exception from work instead of letting it end the thread; the caller
// serves events in a local loop until the worker posts quit, then joins and rethrows on its own
// thread.
void TEventLoopTransferRunner::RunAndWait(const std::function<void()>& work) {
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::thread worker([&] {
    error = RunCatching(work);
    done = true;
    // Posted to the loop's thread: delivered by exec() even when it has not started yet.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // When work has already finished the loop is skipped; if done turns true just after this check,
  // the quit already posted still ends exec.
  if (!done) loop.exec();
  // The worker captures the loop and error by reference, so it must be joined before they go out
  // of scope and before error is read.
  worker.join();
  if (error) std::rethrow_exception(error);
}

// The file is opened and read whole on each call, so edits to it count without a restart; a file
// that cannot be opened gives no value.
std::optional<std::string> TIniSystemSettings::ReadSystem(const std::string& key) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return IniFindValue(text.str(), kSectionSystem, key);
}

TOnlineServices::TOnlineServices(TFrmMain& window, TOnlineServicesOptions options)
    : QObject(&window), window_(window), settings_(window.ConfigFile()) {
  context_.settings = &settings_;
  context_.runner = &runner_;
  context_.paths = window.Paths();
  context_.log = [](const std::string& line) {
    try {
      WriteLog(line);
    } catch (const std::exception&) {
      // No day log: the line is lost, the online services go on.
    }
  };
  // adjust runs after the defaults are set and before the probe, ads and upgrader are built, so
  // their constructors see the changed context.
  if (options.adjust) options.adjust(context_);
  const std::string program = options.programPath.empty() ? ProgramFilePath() : options.programPath;
  probe_ = std::make_unique<TSystemNetworkProbe>(context_);
  ads_ = std::make_unique<TAdsControl>(context_, *probe_, *this);
  upgrader_ = std::make_unique<TUpgrader>(context_, *this, program);

  // The program runs: the backup of an upgrade is no longer needed.
  RemoveUpgradeBackup(program);

  // Parented to the tab, so Qt deletes it with the tab; added to the tab's layout only when the
  // tab has one.
  PicAds = new TPicAds(window.TabAds);
  if (QLayout* layout = window.TabAds->layout())
    layout->addWidget(PicAds);

  // Not wrapped in Guarded here: the tick guards its own call to the controller.
  connect(window.TimerAdsControl, &QTimer::timeout, this, [this] { TimerAdsControlTimer(); });
  connect(window.Act_Help, &QAction::triggered, this, [this] { Guarded([this] { Help(); }); });
  connect(window.Act_CheckUpdate, &QAction::triggered, this,
          [this] { Guarded([this] { CheckUpdate(); }); });
  // Transfers under way end soon when the window closes.
  connect(&window, &TFrmMain::Closed, this, [this] { context_.cancel = true; });
  if (options.upgradeCheckAtStart)
    QTimer::singleShot(TUpgrader::kAutoCheckDelayMs, this,
                       [this] { Guarded([this] { upgrader_->CheckNow(false); }); });
}

// Members are destroyed after this body, so the flag is set before the upgrader, ads and probe go
// away.
TOnlineServices::~TOnlineServices() { context_.cancel = true; }

void TOnlineServices::TimerAdsControlTimer() {
  // The stage is the timer's tag and the rotation indexes are the window's: the logic works on
  // copies for the length of one tick.
  if (ticking_) return;
  // Tick may run a transfer whose local event loop delivers another timeout; the flag drops that
  // nested tick so it cannot overwrite the copies half way.
  ticking_ = true;
  ads_->AdsStage = window_.TimerAdsControl->property("AdsStage").toInt();
  ads_->FlashAdIndex = window_.FlashAdIndex;
  ads_->ImageAdIndex = window_.ImageAdIndex;
  // Guarded keeps an error inside, so the copy back and the reset of ticking_ below run on every
  // tick.
  Guarded([this] { ads_->Tick(); });
  window_.TimerAdsControl->setProperty("AdsStage", ads_->AdsStage);
  window_.FlashAdIndex = ads_->FlashAdIndex;
  window_.ImageAdIndex = ads_->ImageAdIndex;
  ticking_ = false;
}

void TOnlineServices::Help() {
  const std::string address = context_.Setting(kKeyHelpCenter);
  if (address.empty()) return;
  Ui().OpenLocation(QUrl(QString::fromStdString(address)));
}

void TOnlineServices::CheckUpdate() { upgrader_->CheckNow(true); }

void TOnlineServices::SetTimerInterval(int ms) { window_.TimerAdsControl->setInterval(ms); }

void TOnlineServices::ShowFlashAd(const std::string& movieFile) {
  // Created at the first Flash advertisement and kept for later ones.
  if (!flash_) flash_ = std::make_unique<TFrmFlash>();
  // Video and APNG advertisements play through the media libraries.
  if (!movieFile.empty()) {
    window_.EnsureEngineLibraries();
    flash_->LoadMovie(QString::fromStdString(movieFile));
  }
  if (!flash_->isVisible()) flash_->show();
}

void TOnlineServices::ShowPictureAd(const std::string& pictureFile, const std::string& link) {
  // The tab is enabled only when the picture loads; the link is set either way.
  if (PicAds->LoadPicture(QString::fromStdString(pictureFile)))
    window_.PageTask->setTabEnabled(window_.PageTask->indexOf(window_.TabAds), true);
  PicAds->SetLink(QString::fromStdString(link));
}

void TOnlineServices::BringAdsPageForward() {
  // Moves only from the first page, and only when the page at index 1 is enabled; any other
  // current page is left alone.
  if (window_.PageTask->currentIndex() == 0 && window_.PageTask->isTabEnabled(1))
    window_.PageTask->setCurrentIndex(1);
}

bool TOnlineServices::AskUpgrade(const TUpgradeInfo& info, const std::string& currentVersion) {
  QString text = tr("发现新版本 %1（当前版本 %2）。")
                     .arg(QString::fromStdString(VersionText(info.version)),
                          QString::fromStdString(currentVersion));
  // The description gets its own line, and only when it is not empty.
  if (!info.description.empty()) text += QLatin1Char('\n') + QString::fromStdString(info.description);
  text += QLatin1Char('\n') + tr("是否现在升级？");
  return Ui().Confirm(&window_, text);
}

QString TOnlineServices::OutcomeText(const TUpgradeOutcome& outcome) {
  const QString detail = QString::fromStdString(outcome.detail);
  switch (outcome.state) {
    case TUpgradeState::noUpdate:
      return tr("当前已是最新版本。");
    case TUpgradeState::hostUnreachable:
      return tr("无法连接到升级服务器，请检查网络连接。");
    case TUpgradeState::connectionLost:
      return tr("与升级服务器的连接中断，请稍后再试。");
    case TUpgradeState::infoMissing:
      return tr("升级服务器上没有升级信息文件。");
    case TUpgradeState::fileMissing:
      return tr("升级服务器上缺少升级文件。");
    case TUpgradeState::passwordRequest:
      return tr("升级服务器要求输入密码，无法升级。");
    case TUpgradeState::tooLarge:
      return tr("升级服务器上的文件过大，已停止下载，程序未作任何更改。");
    case TUpgradeState::badInfo:
      return tr("升级信息文件无法识别：%1").arg(detail);
    case TUpgradeState::badSignature:
      return tr("下载的升级文件没有有效的签名，已将其删除，程序未作任何更改。");
    case TUpgradeState::installFailed:
      return tr("无法替换程序文件：%1").arg(detail);
    case TUpgradeState::installed:
      return tr("升级完成。重新启动程序后即可使用新版本。");
    case TUpgradeState::updateAvailable:
      // Only an installed copy is told this: its package manager brings the new version.
      return tr("发现新版本 %1（当前版本 %2）。本程序由系统的软件包管理器安装，请通过它升级。\n"
                "详细信息：%3")
          .arg(QString::fromStdString(VersionText(outcome.info.version)),
               QString::fromStdString(VersionText(BuildVersion())),
               QString::fromStdString(UpgradePage(outcome.info)));
    // These two give an empty text, so Tell shows nothing for a declined upgrade or a busy
    // upgrader.
    case TUpgradeState::declined:
    case TUpgradeState::busy:
      break;
  }
  return {};
}

void TOnlineServices::Tell(const TUpgradeOutcome& outcome) {
  const QString text = OutcomeText(outcome);
  if (text.isEmpty()) return;
  // Only these three outcomes are shown as information; every other outcome with a text is a
  // warning.
  if (outcome.state == TUpgradeState::noUpdate || outcome.state == TUpgradeState::installed ||
      outcome.state == TUpgradeState::updateAvailable)
    Ui().ShowInformation(&window_, ApplicationTitle(), text);
  else
    Ui().ShowWarning(&window_, text);
}

}  // namespace shell
}  // namespace qv
