/*
 * Tells whether the machine is online in two ways. InternetReachable makes a connect-only libcurl
 * attempt to the address's host, bounded by a time-out and cancellable through a progress
 * callback. InternetConnectedState collects the interfaces that are up, running and not loopback,
 * then passes the kernel's IPv4 and IPv6 route tables to ConnectedFromRoutes, which looks for a
 * default route on one of those interfaces. ConnectedFromRoutes works on plain text, so route
 * tables can be fed to it directly.
 */
#include "online/netstate.h"

#include "online/http.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace qv {

namespace {

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

// A file that cannot be opened gives empty text, which then shows no routes.
std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on any run of whitespace.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

bool InternetReachable(const std::string& url, long timeoutMs, const std::atomic<bool>* cancel) {
  if (url.empty()) return false;
  CurlGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Connects and stops before any request is sent.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  // Any failure, including a time-out or a cancel, gives false.
  return curl_easy_perform(c) == CURLE_OK;
}

bool ConnectedFromRoutes(const std::string& ipv4Routes, const std::string& ipv6Routes,
                         const std::set<std::string>& upInterfaces) {
  // "lo" is excluded by name even when the set contains it.
  auto usable = [&](const std::string& iface) {
    return iface != "lo" && upInterfaces.count(iface) > 0;
  };
  // Iface Destination Gateway Flags ... Mask ...: a default route has destination and mask 0.
  std::istringstream v4(ipv4Routes);
  std::string line;
  // The first line of the IPv4 table is a heading and is skipped.
  std::getline(v4, line);  // heading
  while (std::getline(v4, line)) {
    auto f = Fields(line);
    // f[1] is the destination and f[7] the mask; both all zero is the default route.
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000" && usable(f[0])) return true;
  }
  // destination, prefix length, source, source prefix, next hop, metric, refs, use, flags, iface.
  std::istringstream v6(ipv6Routes);
  // The IPv6 table has no heading. A default route has an all-zero 32-digit destination with
  // prefix length "00", and its interface name is f[9].
  while (std::getline(v6, line)) {
    auto f = Fields(line);
    if (f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" && usable(f[9]))
      return true;
  }
  return false;
}

bool InternetConnectedState() {
  std::set<std::string> up;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // An interface has one entry per address; the set keeps each name once. It must be both up and
    // running.
    for (ifaddrs* a = list; a; a = a->ifa_next)
      if (a->ifa_name && (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) &&
          !(a->ifa_flags & IFF_LOOPBACK))
        up.insert(a->ifa_name);
    freeifaddrs(list);
  }
  return ConnectedFromRoutes(ReadText("/proc/net/route"), ReadText("/proc/net/ipv6_route"), up);
}

}  // namespace qv
