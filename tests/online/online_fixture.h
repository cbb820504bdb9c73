// A program folder, settings pointing at the test's own peers, and the timer's logic on top.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "online/adscontrol.h"
#include "peers.h"
#include "testsupport.h"

namespace qv::test {

class OnlineTest : public ::testing::Test {
 protected:
  OnlineTest() {
    settings.values = {{kKeyReachabilityURL, http.Url("/")},
                       {kKeyManifestURL, http.Url("/update.xml")},
                       {kKeyStatisticsURL, rpc.RpcUrl("/xmlrpc/")}};
    context.settings = &settings;
    context.runner = &runner;
    context.paths = PortablePaths(app);
    context.log = log.Sink();
    context.usageReport = [] {
      return TUsageReport{"001A2B3C4D5E", "2009-11-23 14:05:09", "Quorvia Video Converter",
                          "1.0.1.0"};
    };
    // Short bounds: a peer that never answers ends the transfer in a few seconds (still ample
    // for the real transfers on a busy machine).
    context.smallLimits = {3000, 4000, 1u << 20};
    context.fileLimits = {3000, 4000, 1u << 20};
    context.programLimits = {3000, 4000, 1u << 20};
    context.reachableTimeoutMs = 3000;
  }

  std::string Ads(const std::string& name) const { return app + "data/ads/" + name; }
  std::string Manifest() const { return app + "data/config/update.xml"; }
  // A manifest on the peer (update.xml) and a file it serves.
  void Serve(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(http.Folder() + name).parent_path());
    ASSERT_TRUE(WriteFile(http.Folder() + name, content));
  }
  // Puts the peers out of reach: the reachability check fails.
  void GoOffline() { settings.values[kKeyReachabilityURL] = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"; }

  TPeers peers;
  TPeers& http = peers;
  TPeers& rpc = peers;
  std::string app = MakeAppFolder();
  TMemorySystemSettings settings;
  TBlockingTransferRunner runner;
  TOnlineContext context;
  TLogLines log;
  TRecordingAdsHost host;
  TTestNetworkProbe probe{context};
  TAdsControl ads{context, probe, host};
};

}  // namespace qv::test
