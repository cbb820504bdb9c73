// The usage report: one XML-RPC call per run carrying a machine identifier, the local time, the
// application title and the program's file version.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <string>

#include "online/xmlrpc.h"

namespace qv {

inline constexpr char kUsageStatisticsMethod[] = "ClientControl.UsageStatistics_1";
inline constexpr char kApplicationTitle[] = "Quorvia Video Converter";

using TUuid = std::array<unsigned char, 16>;
// Makes one time-based UUID; false when the system could not make one tied to a network adapter.
using TUuidSource = std::function<bool(TUuid&)>;

// The system's source: libuuid's time-based UUIDs. Without a network adapter libuuid makes up a
// node with the multicast bit set; such a UUID counts as not made.
bool SystemTimeUuid(TUuid& out);

// The node field (bytes 10 to 15) of two UUIDs made in a row, as 12 upper-case hexadecimal digits,
// when both were made and their nodes are equal; empty otherwise.
std::string MachineIdentifier(const TUuidSource& source = SystemTimeUuid);

// "yyyy-mm-dd hh:nn:ss".
std::string UsageTimeText(const std::tm& localTime);

struct TUsageReport {
  std::string machineId;
  std::string localTime;
  std::string title = kApplicationTitle;
  std::string version;
};

// The report as of now for the running program.
TUsageReport CurrentUsageReport();

// The call itself.
TXmlRpcResult SendUsageReport(const std::string& url, const TUsageReport& report,
                              const THttpLimits& limits, const std::atomic<bool>* cancel = nullptr);

}  // namespace qv
