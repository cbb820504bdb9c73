// Reachability against the test's own peer, and the connected state from route tables.
#include <gtest/gtest.h>

#include "online/netstate.h"
#include "peers.h"

namespace qv::test {
namespace {

// The peer answers any HTTP request, so a path it does not serve still counts as reachable; only a
// refused connection, an empty address or a non-HTTP scheme must give false. The last check passes
// a cancel flag that is already set, and the call against the "/hang/" path is expected to return
// false within its 1000 ms bound.
TEST(NetStateTest, ReachableWhenAConnectionCanBeMade) {
  TPeers peers;
  EXPECT_TRUE(InternetReachable(peers.Url("/")));
  EXPECT_TRUE(InternetReachable(peers.Url("/404/nothing")));  // any answer will do
  EXPECT_FALSE(InternetReachable("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
  EXPECT_FALSE(InternetReachable(""));
  EXPECT_FALSE(InternetReachable("file:///etc/hostname"));
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(InternetReachable(peers.Url("/hang/"), 1000, &cancel));
}

// Each case gives ConnectedFromRoutes an IPv4 table (header line plus rows), an IPv6 table (rows
// only, no header) and the set of interfaces that are up. The same IPv4 default row gives true
// with {"eth0"} and false with {}, so a default route counts only on an interface that is up.
TEST(NetStateTest, ConnectedStateFromRouteTables) {
  const std::string v4Head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // The default rows have an all-zero destination and mask, while the local row has nonzero ones,
  // which is why "only a local route" is not connected.
  const std::string v4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string v4Local = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string v6Default =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wlan0\n";
  const std::string v6LoopReject =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    const char* what;
    std::string v4, v6;
    std::set<std::string> up;
    bool connected;
  };
  const Case cases[] = {
      {"IPv4 default route on an interface that is up", v4Head + v4Local + v4Default, "", {"eth0"}, true},
      {"default route on an interface that is down", v4Head + v4Default, "", {}, false},
      {"only a local route", v4Head + v4Local, "", {"eth0"}, false},
      {"IPv6 default route", v4Head, v6LoopReject + v6Default, {"wlan0"}, true},
      {"loopback only", v4Head, v6LoopReject, {"lo"}, false},
      {"no tables", "", "", {"eth0"}, false},
  };
  // The case text is streamed into each failure message so the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ConnectedFromRoutes(c.v4, c.v6, c.up), c.connected) << c.what;
  (void)InternetConnectedState();  // the machine's own answer depends on the machine
}

}  // namespace
}  // namespace qv::test
