// The advertisement timer's work: once per run the usage report, then the manifest of
// advertisements and the advertisement files, then every two minutes the next animated
// advertisement and the next picture. Plain C++: the window supplies the timer, the widgets and
// the way it waits for transfers (TAdsHost, TTransferRunner).
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "online/config.h"
#include "online/http.h"
#include "online/statistics.h"
#include "online/transfer.h"
#include "platform/paths.h"

namespace qv {

// A manifest that is not well-formed XML. It ends the timer tick and goes to the application's
// error handler.
class EManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two online tests that come before every step that needs the network.
class TNetworkProbe {
 public:
  virtual ~TNetworkProbe() = default;
  virtual bool Reachable() = 0;  // InternetReachable
  virtual bool Connected() = 0;  // InternetConnectedState
};

// A log line's text with its control characters written out ("\n", "\r", "\t", "\x1b", also the
// two bytes of a C1 control in UTF-8): what a server or a file says can never start a line of
// its own in the day log or reach a terminal as a control sequence. Backslashes are doubled.
std::string EscapeControls(const std::string& text);

// What the online pieces share: settings, the program's folders, the log, how transfers are run and
// how long they may take.
struct TOnlineContext {
  const TSystemSettings* settings = nullptr;
  TTransferRunner* runner = nullptr;
  TAppPaths paths;                                    // where downloads and updates go
  std::function<void(const std::string&)> log;        // the day log; nothing when empty
  std::function<TUsageReport()> usageReport = CurrentUsageReport;
  THttpLimits smallLimits{10000, 30000, 1u << 20};    // manifest, statistics, info files
  THttpLimits fileLimits{10000, 300000, 32u << 20};   // advertisement files
  THttpLimits programLimits{10000, 900000, 512u << 20};  // upgrade program files
  long reachableTimeoutMs = 5000;
  std::atomic<bool> cancel{false};                    // set when the program ends

  // Lines carry addresses, names and texts from servers and files: their control characters are
  // escaped.
  void Log(const std::string& line) const {
    if (log) log(EscapeControls(line));
  }
  std::string Setting(const std::string& key) const;
  const std::string& AdsDir() const { return paths.AdsDir; }
  std::string ManifestPath() const { return paths.ManifestFile(); }
  // Runs work through the runner (directly when there is none).
  void RunTransfer(const std::function<void()>& work) const;
};

// InternetReachable against the configured reachability address (a transfer, run through the
// context's runner) and InternetConnectedState.
class TSystemNetworkProbe : public TNetworkProbe {
 public:
  explicit TSystemNetworkProbe(const TOnlineContext& context) : context_(context) {}
  bool Reachable() override;
  bool Connected() override;

 private:
  const TOnlineContext& context_;
};

// The part of the window the timer drives. Called on the thread that calls Tick.
class TAdsHost {
 public:
  virtual ~TAdsHost() = default;
  virtual void SetTimerInterval(int ms) = 0;
  // Creates the animated-advertisement window when needed, loads movieFile when it is not
  // empty, and shows the window when it is hidden.
  virtual void ShowFlashAd(const std::string& movieFile) = 0;
  // Loads a picture advertisement and keeps its link.
  virtual void ShowPictureAd(const std::string& pictureFile, const std::string& link) = 0;
  // Brings the advertisement page forward when the task page is showing.
  virtual void BringAdsPageForward() = 0;
};

// The local name of an address: the part after its last "/" (the whole text when it has none).
std::string UrlFileName(const std::string& url);

// One entry of a manifest section.
struct TManifestEntry {
  std::string url;      // "url" of Flash and picture entries
  std::string linkUrl;  // "linkurl" of picture entries
  std::string name;     // "name" of removal entries
};

struct TManifest {
  std::vector<TManifestEntry> flashAds, imageAds, adsRemove;
  // A manifest of plain text (no markup at all, such as a proxy's "Service unavailable"): its
  // first line, at most 80 bytes. Empty otherwise.
  std::string plainText;
};

// Reads the manifest file. Returns false when the file is missing, holds an empty document or
// plain text (TManifest::plainText); throws EManifestError when it is not well-formed XML.
bool LoadManifest(const std::string& path, TManifest& manifest);
// The same for the manifest's text; `name` goes into the error's text.
bool ParseManifest(const std::string& text, const std::string& name, TManifest& manifest);

class TAdsControl {
 public:
  static constexpr int kFirstInterval = 60000;
  static constexpr int kShowInterval = 120000;

  TAdsControl(TOnlineContext& context, TNetworkProbe& probe, TAdsHost& host);

  // One tick of the timer, at the current stage. A tick that comes while one is still running
  // (the window serves its events while a transfer runs) is ignored. Throws EManifestError.
  void Tick();

  // The steps, for the tick and for tests.
  enum class TStatisticsOutcome { sent, error, transportFailed, off };
  TStatisticsOutcome SendUsageStatistics();
  bool DownloadManifest();
  bool UpdateAdFiles();
  void ShowNextAds();
  // The download of one file: true exactly when the file is complete in place.
  bool DownloadFile(const std::string& url, const std::string& path);

  // Run-wide counters.
  int AdsStage = 0;
  int ManifestAttemptsLeft = 2;
  int AdsAttemptsLeft = 3;
  bool StatisticsSent = false;
  int FlashAdIndex = 0;
  int ImageAdIndex = 0;
  int Interval() const { return interval_; }

 private:
  void TickStage0();
  bool Online();
  // Downloads every entry of one section that is not on disk yet; false when one failed.
  bool DownloadSection(const std::vector<TManifestEntry>& entries);
  // LoadManifest of the manifest file with its log lines; throws like it.
  bool LoadManifestLogged(TManifest& manifest);

  TOnlineContext& context_;
  TNetworkProbe& probe_;
  TAdsHost& host_;
  int interval_ = kFirstInterval;
  bool busy_ = false;
};

}  // namespace qv
