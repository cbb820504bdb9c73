// The Python peers of the online tests (servers.py) and the pieces
// that the online tests share.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "online/adscontrol.h"

namespace qv::test {

class TPeers {
 public:
  // Starts the servers and waits for their ports.
  TPeers();
  ~TPeers();
  TPeers(const TPeers&) = delete;
  TPeers& operator=(const TPeers&) = delete;

  // HTTP: "http://127.0.0.1:PORT" + path; the folder it serves (with a trailing "/").
  std::string Url(const std::string& path) const;
  const std::string& Folder() const { return www_; }
  // HTTP: the request lines so far ("GET /path").
  std::vector<std::string> Requests() const;

  // XML-RPC: "http://127.0.0.1:PORT" + path.
  std::string RpcUrl(const std::string& path) const;
  // XML-RPC: the recorded calls so far, each as the whole request text.
  std::vector<std::string> Calls() const;
  // XML-RPC: the answer for the next calls ("ok", "fault", "empty", "nonxml", "http500").
  void SetMode(const std::string& mode) const;

 private:
  pid_t pid_ = -1;
  int httpPort_ = 0, rpcPort_ = 0;
  std::string www_, rpc_;
};

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort();

// A program folder of its own with data/config and data/ads.
std::string MakeAppFolder();

// Day log lines kept in memory.
struct TLogLines {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool Has(const std::string& line) const;
  int Count(const std::string& prefix) const;
};

// A host that records what the timer asks of the window.
struct TRecordingAdsHost : TAdsHost {
  std::vector<int> intervals;
  std::vector<std::string> flash;                                 // movie files, "" for none
  std::vector<std::pair<std::string, std::string>> pictures;      // file, link
  int pageForward = 0;
  void SetTimerInterval(int ms) override { intervals.push_back(ms); }
  void ShowFlashAd(const std::string& f) override { flash.push_back(f); }
  void ShowPictureAd(const std::string& f, const std::string& link) override {
    pictures.emplace_back(f, link);
  }
  void BringAdsPageForward() override { ++pageForward; }
};

// The real reachability check (against the configured address) with a connected state that the
// test sets: the machine running the tests may have no default route.
struct TTestNetworkProbe : TNetworkProbe {
  explicit TTestNetworkProbe(const TOnlineContext& context) : real(context) {}
  TSystemNetworkProbe real;
  bool connected = true;
  int reachableCalls = 0;
  bool Reachable() override {
    ++reachableCalls;
    return real.Reachable();
  }
  bool Connected() override { return connected; }
};

}  // namespace qv::test
