/*
 * Builds and sends the usage report. MachineIdentifier draws two UUIDs from a source, by default
 * libuuid's time-based UUIDs via SystemTimeUuid, and uses their node bytes only when both agree.
 * CurrentUsageReport adds the local time as text and the program file's version, and
 * SendUsageReport passes the four fields as XML-RPC parameters in a fixed order.
 */
#include "online/statistics.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

#include "platform/fileversion.h"

namespace qv {

bool SystemTimeUuid(TUuid& out) {
  uuid_t u;
  uuid_generate_time(u);
  std::memcpy(out.data(), u, 16);
  bool timeBased = uuid_type(u) == UUID_TYPE_DCE_TIME;
  // Byte 10 is the first node byte; its lowest bit is the multicast bit. out is filled even when
  // false is returned.
  bool adapterNode = (out[10] & 0x01) == 0;
  return timeBased && adapterNode;
}

std::string MachineIdentifier(const TUuidSource& source) {
  TUuid first{}, second{};
  if (!source || !source(first) || !source(second)) return {};
  // Differing nodes between two UUIDs made in a row give an empty identifier.
  if (std::memcmp(first.data() + 10, second.data() + 10, 6) != 0) return {};
  std::string id;
  char hex[3];
  for (int i = 10; i < 16; ++i) {
    // Two upper-case digits per byte; the buffer of 3 holds them and the terminating NUL.
    std::snprintf(hex, sizeof hex, "%02X", first[i]);
    id += hex;
  }
  return id;
}

std::string UsageTimeText(const std::tm& t) {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 prints as 01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

TUsageReport CurrentUsageReport() {
  TUsageReport report;
  report.machineId = MachineIdentifier();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r writes into the caller's struct, so concurrent calls do not share a static buffer.
  localtime_r(&now, &local);
  report.localTime = UsageTimeText(local);
  report.version = FileVersionText(ProgramFilePath());
  return report;
}

TXmlRpcResult SendUsageReport(const std::string& url, const TUsageReport& report,
                              const THttpLimits& limits, const std::atomic<bool>* cancel) {
  // The server receives the parameters by position, in this order.
  return XmlRpcCall(url, kUsageStatisticsMethod,
                    {report.machineId, report.localTime, report.title, report.version}, limits,
                    cancel);
}

}  // namespace qv
