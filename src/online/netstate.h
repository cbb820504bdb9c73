// Is the machine online: a connection attempt to a well-known address, and the system's own view
// (an interface other than loopback that is up and carries a default route).
#pragma once

#include <atomic>
#include <set>
#include <string>

namespace qv {

// True when a connection to the host of url can be made (the address's scheme and port; nothing
// is requested). Bounded by timeoutMs.
bool InternetReachable(const std::string& url, long timeoutMs = 5000,
                       const std::atomic<bool>* cancel = nullptr);

// True when an interface other than loopback is up and has a default route (IPv4 or IPv6).
bool InternetConnectedState();

// The same decision from the texts of /proc/net/route and /proc/net/ipv6_route and the names of
// the interfaces that are up.
bool ConnectedFromRoutes(const std::string& ipv4Routes, const std::string& ipv6Routes,
                         const std::set<std::string>& upInterfaces);

}  // namespace qv
