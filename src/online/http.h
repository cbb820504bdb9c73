// HTTP transfers of the online services (libcurl). Every transfer is bounded: a connect time-out,
// a total time-out and a size limit; a transfer can be cancelled from another thread. A download
// into a file goes to a temporary file beside it and is renamed into place only when complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct THttpLimits {
  long connectTimeoutMs = 10000;
  long totalTimeoutMs = 60000;
  uint64_t maxBytes = 16u << 20;  // bytes of the reply body
};

struct THttpRequest {
  std::string url;
  bool post = false;
  std::string body;                  // sent with POST
  std::vector<std::string> headers;  // "Name: value"
  THttpLimits limits;
  const std::atomic<bool>* cancel = nullptr;  // set from any thread: the transfer ends soon
};

struct THttpResult {
  bool ok = false;       // the whole reply arrived with a 2xx status
  int transportCode = 0; // libcurl's code; 0 when the transport worked (see status)
  long status = 0;       // HTTP status, 0 when none arrived
  bool tooLarge = false; // the reply was larger than the limit (an announced size over the
                         // limit ends the transfer before any of the body is taken)
  uint64_t bytesReceived = 0;  // bytes of the reply body taken
  bool connected = false; // a connection to the host was made
  std::string error;     // what went wrong, empty when ok
  std::string body;      // the reply body (HttpRequest only)

  // The kind of failure, for messages.
  bool HostUnreachable() const { return !connected; }  // no connection to the host at all
  bool NotFound() const;         // 404 / 410
  bool NeedsPassword() const;    // 401 / 407
};

// One request; the reply body is kept in memory.
THttpResult HttpRequest(const THttpRequest& request);

// GET into `path`: the reply goes to a temporary file in the same folder, which replaces `path`
// only when the transfer is complete and its status is 2xx; otherwise it is removed and `path` is
// left as it was.
THttpResult HttpDownload(const THttpRequest& request, const std::string& path);

// libcurl's process-wide set-up, done once.
void CurlGlobalInit();

// A plain file name: not empty, no "/", not "." or "..", no NUL.
bool IsPlainFileName(const std::string& name);

}  // namespace qv
