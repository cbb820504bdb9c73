// The online services inside the window: the advertisement timer's ticks, the animated
// advertisement window and the picture advertisement, the help page, the upgrade check (10 s
// after start and on "检查更新...") and its questions and messages.
//
// The logic is the plain C++ of src/online; this file gives it the window's timer and widgets,
// the settings file and a way of waiting for transfers that keeps the window alive: every
// transfer runs on a worker while the GUI thread runs a local event loop.
//
// Threads: GUI thread only (the transfers' workers touch no widget).
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "online/adscontrol.h"
#include "online/upgrade.h"

class QTimer;

namespace qv {
namespace shell {

class TFrmMain;
class TFrmFlash;
class TPicAds;

// Runs each transfer on a worker of its own while the calling (GUI) thread serves its events.
class TEventLoopTransferRunner : public TTransferRunner {
 public:
  void RunAndWait(const std::function<void()>& work) override;
};

// Section [System] of a settings file, read afresh at every call.
class TIniSystemSettings : public TSystemSettings {
 public:
  explicit TIniSystemSettings(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> ReadSystem(const std::string& key) const override;

 private:
  std::string path_;
};

struct TOnlineServicesOptions {
  bool upgradeCheckAtStart = true;   // the automatic check, kAutoCheckDelayMs after start
  std::string programPath;           // the program file an upgrade replaces; "" = this program
  std::function<void(TOnlineContext&)> adjust;  // last changes to the context (tests)
};

class TOnlineServices : public QObject, public TAdsHost, public TUpgradeUi {
  Q_OBJECT
 public:
  // Attaches to the window: its advertisement timer, its "资源推荐" page and its Help and
  // "检查更新..." commands. Must be destroyed before the window.
  explicit TOnlineServices(TFrmMain& window, TOnlineServicesOptions options = {});
  ~TOnlineServices() override;

  TOnlineContext& Context() { return context_; }
  TAdsControl& Ads() { return *ads_; }
  TUpgrader& Upgrader() { return *upgrader_; }
  TFrmFlash* FlashWindow() const { return flash_.get(); }  // null until the first Flash entry
  TPicAds* PicAds;

  // One tick of TimerAdsControl; an error that escapes goes to the application's error handler.
  void TimerAdsControlTimer();
  // "帮助": opens HelpCenter; nothing when it is empty.
  void Help();
  // "检查更新...": checks at once; ignored while a check runs.
  void CheckUpdate();

  // TAdsHost
  void SetTimerInterval(int ms) override;
  void ShowFlashAd(const std::string& movieFile) override;
  void ShowPictureAd(const std::string& pictureFile, const std::string& link) override;
  void BringAdsPageForward() override;
  // TUpgradeUi
  bool AskUpgrade(const TUpgradeInfo& info, const std::string& currentVersion) override;
  void Tell(const TUpgradeOutcome& outcome) override;

  // The text shown for an outcome of an upgrade or a check.
  static QString OutcomeText(const TUpgradeOutcome& outcome);

 private:
  TFrmMain& window_;
  TIniSystemSettings settings_;
  TEventLoopTransferRunner runner_;
  TOnlineContext context_;
  std::unique_ptr<TSystemNetworkProbe> probe_;
  std::unique_ptr<TAdsControl> ads_;
  std::unique_ptr<TUpgrader> upgrader_;
  std::unique_ptr<TFrmFlash> flash_;
  bool ticking_ = false;
};

}  // namespace shell
}  // namespace qv
