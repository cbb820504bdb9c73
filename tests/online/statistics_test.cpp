// The usage report as the recording XML-RPC peer receives it, the outcomes of its replies, and
// how the advertisement timer's first stage retries it.
#include <gtest/gtest.h>

#include <regex>

#include "online/statistics.h"
#include "online_fixture.h"

namespace qv::test {
namespace {

using Outcome = TAdsControl::TStatisticsOutcome;

// Headers of a recorded request, names in lower case.
std::map<std::string, std::string> Headers(const std::string& request) {
  // Only the block before the first CRLF CRLF is parsed. Each "Name: value" line is split at its
  // first colon, the name is lower-cased, and the value starts two characters past the colon, so
  // "Content-Type: text/xml" becomes "content-type" mapped to "text/xml". A repeated header keeps
  // its last value.
  std::map<std::string, std::string> headers;
  std::istringstream in(request.substr(0, request.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    headers[name] = line.substr(colon + 2);
  }
  return headers;
}

// The body starts four characters after the CRLF CRLF that ends the headers.
std::string Body(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

using StatisticsTest = OnlineTest;

// The expected body carries the four fixed fields of the fixture's usage report, each as a string
// param, with CRLF line ends. content-length must equal that body's size, and no Expect header may
// be sent.
TEST_F(StatisticsTest, RequestAsTheServerReceivesIt) {
  ASSERT_EQ(ads.SendUsageStatistics(), Outcome::sent);
  auto calls = rpc.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string expected =
      "<?xml version=\"1.0\"?>\r\n"
      "<methodCall>\r\n"
      "<methodName>ClientControl.UsageStatistics_1</methodName>\r\n"
      "<params>\r\n"
      "<param>\r\n<value><string>001A2B3C4D5E</string></value>\r\n</param>\r\n"
      "<param>\r\n<value><string>2009-11-23 14:05:09</string></value>\r\n</param>\r\n"
      "<param>\r\n<value><string>Quorvia Video Converter</string></value>\r\n</param>\r\n"
      "<param>\r\n<value><string>1.0.1.0</string></value>\r\n</param>\r\n"
      "</params>\r\n"
      "</methodCall>\r\n";
  EXPECT_EQ(Body(calls[0]), expected);
  EXPECT_EQ(calls[0].substr(0, calls[0].find("\r\n")), "POST /xmlrpc/ HTTP/1.1");
  auto headers = Headers(calls[0]);
  EXPECT_EQ(headers["accept"], "*/*");
  EXPECT_EQ(headers["content-type"], "text/xml");
  EXPECT_EQ(headers["connection"], "Keep-Alive");
  EXPECT_EQ(headers["content-length"], std::to_string(expected.size()));
  EXPECT_EQ(headers.count("expect"), 0u);
  EXPECT_TRUE(ads.StatisticsSent);
  EXPECT_TRUE(log.Has("Send statistic info Successful."));
}

// With CurrentUsageReport the live values are checked by shape: twelve upper-case hex digits or
// nothing, a "dddd-dd-dd dd:dd:dd" time, the product name, and "unknown" as version. Each [^] gap
// may span line breaks.
TEST_F(StatisticsTest, TheRunningProgramsOwnReport) {
  context.usageReport = CurrentUsageReport;
  ASSERT_EQ(ads.SendUsageStatistics(), Outcome::sent);
  std::string body = Body(rpc.Calls().at(0));
  std::regex params(
      "<string>([0-9A-F]{12})?</string>[^]*<string>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</string>"
      "[^]*<string>Quorvia Video Converter</string>[^]*<string>unknown</string>");
  // The test program carries no version note: its version reads "unknown".
  EXPECT_TRUE(std::regex_search(body, params)) << body;
}

// Each peer mode maps to one outcome and exactly one log line. Faults and malformed replies are
// errors with codes 3, 600 and 601, while HTTP 500 is a transport failure logged with the status
// as its code. StatisticsSent stays false in every case.
TEST_F(StatisticsTest, ErrorRepliesAreLoggedWithCodeAndText) {
  struct Case {
    const char* mode;
    Outcome outcome;
    const char* line;
  };
  const Case cases[] = {
      {"fault", Outcome::error, "Send statistic info Failed. Error: (3) busy"},
      {"empty", Outcome::error,
       "Send statistic info Failed. Error: (600) The xml-rpc server returned a empty response"},
      {"nonxml", Outcome::error,
       "Send statistic info Failed. Error: (601) Invalid payload received from xml-rpc server"},
      {"http500", Outcome::transportFailed, "Send statistic info Failed. Error: (500) HTTP status 500"},
  };
  for (const Case& c : cases) {
    rpc.SetMode(c.mode);
    // Clearing before each call lets the one-line comparison hold for each mode on its own.
    log.lines.clear();
    EXPECT_EQ(ads.SendUsageStatistics(), c.outcome) << c.mode;
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line}) << c.mode;
    EXPECT_FALSE(ads.StatisticsSent) << c.mode;
  }
}

// The manifest names an advertisement at a 404 path, so each stage-0 tick downloads the manifest
// but gets no ad. The first tick's report meets a fault and the second succeeds; ticks three and
// four send nothing. After four manifest downloads, AdsStage is 1.
TEST_F(StatisticsTest, FaultIsRetriedAtTheNextStageZeroTickUntilItSucceeds) {
  // An advertisement that cannot be had keeps the timer in stage 0 for four ticks.
  Serve("update.xml", "<update><FlashAds><a url=\"" + http.Url("/404/a.gif") + "\"/></FlashAds></update>");
  rpc.SetMode("fault");
  ads.Tick();
  EXPECT_TRUE(log.Has("Send statistic info Failed. Error: (3) busy"));
  // A fault is an answer: the tick goes on with the manifest.
  EXPECT_TRUE(log.Has("***Download File Success: " + std::string(kDefaultManifestURL)));
  EXPECT_EQ(rpc.Calls().size(), 1u);

  rpc.SetMode("ok");
  ads.Tick();
  EXPECT_EQ(rpc.Calls().size(), 2u);
  EXPECT_TRUE(ads.StatisticsSent);
  ads.Tick();
  ads.Tick();
  EXPECT_EQ(ads.AdsStage, 1);
  EXPECT_EQ(log.Count("***Download File Success: "), 4) << "four stage-0 ticks";
  EXPECT_EQ(rpc.Calls().size(), 2u) << "no call after a success";
}

// A refused connection, logged with code 7, ends the tick before the manifest step. The log then
// holds only that line, the peer sees no request, and ManifestAttemptsLeft reads 2. Once the
// address points back at the peer, the next tick sends the report and downloads the manifest once.
TEST_F(StatisticsTest, TransportFailureIsLoggedAndEndsTheTickWithoutABox) {
  settings.values[kKeyStatisticsURL] =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/xmlrpc/";
  Serve("update.xml", "<update/>");
  EXPECT_NO_THROW(ads.Tick());
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 returns 0 only when the line starts with the prefix; the text after the
  // code is not fixed.
  EXPECT_EQ(log.lines[0].rfind("Send statistic info Failed. Error: (7) ", 0), 0u) << log.lines[0];
  EXPECT_TRUE(http.Requests().empty()) << "the manifest step of that tick is skipped";
  EXPECT_EQ(ads.ManifestAttemptsLeft, 2);
  EXPECT_FALSE(ads.StatisticsSent);

  settings.values[kKeyStatisticsURL] = rpc.RpcUrl("/xmlrpc/");
  ads.Tick();
  EXPECT_TRUE(ads.StatisticsSent);
  EXPECT_EQ(log.Count("***Download File Success: "), 1);
}

// An empty statistics address skips the report without any log line, yet the tick still downloads
// the manifest.
TEST_F(StatisticsTest, EmptyAddressTurnsTheReportOff) {
  settings.values[kKeyStatisticsURL] = "";
  Serve("update.xml", "<update/>");
  ads.Tick();
  EXPECT_TRUE(rpc.Calls().empty());
  EXPECT_EQ(log.Count("Send statistic"), 0);
  EXPECT_EQ(log.Count("***Download File Success: "), 1);
}

// GoOffline points the reachability address at a refused port, so the tick reaches neither the
// report nor the manifest and logs nothing.
TEST_F(StatisticsTest, NoReportWhileOffline) {
  GoOffline();
  ads.Tick();
  EXPECT_TRUE(rpc.Calls().empty());
  EXPECT_TRUE(log.lines.empty()) << "offline ticks fail quietly";
}

// The injected source hands out the listed UUIDs in order, each with a flag saying whether it was
// made. When both were made and their nodes (bytes 10 to 15) match, the result is that node in
// upper-case hex; for example 1A 2B 3C 4D 5E 6F gives "1A2B3C4D5E6F". A differing node or either
// flag false gives "".
TEST(MachineIdentifierTest, NodeOfTwoTimeBasedUuids) {
  auto source = [](std::vector<TUuid> uuids, std::vector<bool> made) {
    // i lives in the mutable lambda, so each call advances it; at() throws if more values are
    // asked for than the lists hold.
    return [uuids, made, i = size_t{0}](TUuid& out) mutable {
      out = uuids.at(i);
      return made.at(i++);
    };
  };
  TUuid a{}, b{};
  const unsigned char node[6] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  for (int i = 0; i < 6; ++i) a[10 + i] = b[10 + i] = node[i];
  a[0] = 1;
  b[0] = 2;  // time fields differ, nodes equal
  TUuid c = b;
  // Flipping one bit of the last node byte makes c's node differ from a's and b's, while c keeps
  // b's time fields.
  c[15] ^= 0x40;  // another node

  EXPECT_EQ(MachineIdentifier(source({a, b}, {true, true})), "1A2B3C4D5E6F");
  EXPECT_EQ(MachineIdentifier(source({a, c}, {true, true})), "");
  EXPECT_EQ(MachineIdentifier(source({a, b}, {true, false})), "");
  EXPECT_EQ(MachineIdentifier(source({a, b}, {false, true})), "");

  // The system's identifier is either empty or twelve upper-case hexadecimal digits, and stable.
  std::string id = MachineIdentifier();
  // The system's value is checked only by shape, and a second call must return the same text.
  EXPECT_TRUE(std::regex_match(id, std::regex("([0-9A-F]{12})?"))) << id;
  EXPECT_EQ(MachineIdentifier(), id);
}

}  // namespace
}  // namespace qv::test
