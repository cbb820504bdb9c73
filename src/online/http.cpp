/*
 * Runs bounded libcurl transfers whose reply body goes either into memory or into a file.
 * HttpRequest and HttpDownload each prepare a TSink and pass it to Perform. Perform configures one
 * easy handle with time-outs, a size limit, limited redirects and cancelling through the progress
 * callback, then runs it and folds libcurl's code, the sink's flags and the HTTP status into a
 * THttpResult. WriteBody enforces the byte limit as data arrives, and HttpDownload adds a hidden
 * temporary file, fsync and rename around the transfer. CurlGlobalInit runs before any handle is
 * made.
 */
#include "online/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace qv {

namespace {

// Deleters that let unique_ptr free the easy handle and the header list on every return path.
struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TCurlPtr = std::unique_ptr<CURL, TCurlDeleter>;
using TSlistPtr = std::unique_ptr<curl_slist, TSlistDeleter>;

// Where the reply body goes.
struct TSink {
  // When set, the body is appended here; otherwise it is written to fd.
  std::string* memory = nullptr;
  int fd = -1;
  // Bytes accepted so far, compared against maxBytes.
  uint64_t received = 0;
  uint64_t maxBytes = 0;
  // Set by WriteBody and read by Perform after the transfer to explain why it ended.
  bool tooLarge = false;
  bool writeFailed = false;
};

// Returning fewer bytes than were offered makes libcurl stop the transfer with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  size_t n = size * count;
  // The test comes before counting. For example, with maxBytes 100 and 90 received, a 20-byte
  // chunk gives 110 > 100, so none of that chunk is kept.
  if (sink->received + n > sink->maxBytes) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (sink->memory) {
    sink->memory->append(data, n);
    return n;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a failure so that the loop cannot spin forever.
    if (w <= 0) {
      sink->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. libcurl calls this
// repeatedly during a transfer, so a set flag takes effect soon; a null flag never cancels.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

THttpResult Perform(const THttpRequest& request, TSink& sink) {
  CurlGlobalInit();
  THttpResult result;
  TCurlPtr curl(curl_easy_init());
  if (!curl) {
    // A handle that cannot be made is reported as a transport failure with no connection and no
    // status.
    result.transportCode = CURLE_FAILED_INIT;
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  // libcurl writes its detailed message here, so the buffer must outlive curl_easy_perform.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl from using signals for its time-outs, which is needed when transfers run on
  // worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the schemes of the first address; redirects may only go to HTTP or HTTPS, at most 5
  // times.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.limits.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.limits.totalTimeoutMs);
  // A size announced above the limit fails before any body arrives, with CURLE_FILESIZE_EXCEEDED;
  // WriteBody catches bodies whose size is not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.limits.maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The transfer-info callback is called only when progress is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  // libcurl takes a plain void pointer; Progress only loads the flag.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  TSlistPtr headers;
  for (const std::string& h : request.headers) {
    // curl_slist_append returns the list's head, or null on failure. The old pointer is released
    // before the new one is adopted, so the list is never freed twice, and a header that could not
    // be added is simply dropped.
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
  }
  if (request.post) {
    // No "Expect: 100-continue" round trip: the body goes out with the headers.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body here; request stays alive for the whole call, so its body
    // does too.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(c);
  // The status stays 0 when no reply arrived; after redirects it is the final reply's status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectTime);
  // The connect time is in microseconds. Any status also proves that a connection was made.
  result.connected = connectTime > 0 || result.status != 0;
  result.tooLarge = sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
  result.bytesReceived = sink.received;
  if (code != CURLE_OK) {
    result.transportCode = code;
    // A size overrun takes priority over the write error that libcurl reports for it.
    if (result.tooLarge)
      result.error = "The reply is larger than " + std::to_string(request.limits.maxBytes) + " bytes";
    else if (code == CURLE_ABORTED_BY_CALLBACK)
      result.error = "The transfer was cancelled";
    else
      result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return result;
  }
  if (sink.writeFailed) {
    result.error = "The file could not be written";
    return result;
  }
  // HTTPS addresses match through the "http" prefix. FTP addresses succeed on libcurl's code
  // alone, and an HTTP status outside 2xx, for example 304, fails with "HTTP status 304".
  bool http = request.url.compare(0, 4, "http") == 0 || request.url.compare(0, 4, "HTTP") == 0;
  if (http && (result.status < 200 || result.status > 299)) {
    result.error = "HTTP status " + std::to_string(result.status);
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

// curl_global_init must run before any handle is used; call_once makes concurrent first calls wait
// for a single initialisation.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 410 Gone counts as not found.
bool THttpResult::NotFound() const { return status == 404 || status == 410; }

// 407 is the proxy's request for credentials.
bool THttpResult::NeedsPassword() const { return status == 401 || status == 407; }

// The body is moved into the result even when the transfer failed, so it may hold a partial reply.
THttpResult HttpRequest(const THttpRequest& request) {
  std::string body;
  TSink sink;
  sink.memory = &body;
  sink.maxBytes = request.limits.maxBytes;
  THttpResult result = Perform(request, sink);
  result.body = std::move(body);
  return result;
}

THttpResult HttpDownload(const THttpRequest& request, const std::string& path) {
  auto slash = path.find_last_of('/');
  // The folder keeps its trailing slash, and "./" is used when the path has no slash.
  std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden while it grows, so that nobody takes it for a finished file. The name is cut so that
  // the temporary one stays within the file system's limit (255 bytes) where the final one fits.
  constexpr size_t kNameMax = 255;
  // The 255-byte limit minus 13 leaves at most 242 bytes of the original name.
  constexpr size_t kDecoration = 1 + 12;  // "." and ".part-XXXXXX"
  size_t keep = std::min(name.size(), kNameMax - kDecoration);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so keep moves back until the cut
  // falls at the start of a character.
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
    --keep;  // not inside a UTF-8 character
  std::string temp = folder + "." + name.substr(0, keep) + ".part-XXXXXX";
  // mkostemp replaces the X's with a unique suffix and creates the file exclusively, readable only
  // by its owner.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    THttpResult result;
    result.error = "Cannot create a file in " + folder + ": " + std::strerror(errno);
    return result;
  }
  TSink sink;
  sink.fd = fd;
  sink.maxBytes = request.limits.maxBytes;
  THttpResult result = Perform(request, sink);
  // fsync before the rename, so that the final name never points at data that has not reached the
  // disk.
  if (result.ok && ::fsync(fd) != 0) {
    result.ok = false;
    result.error = std::string("The file could not be written: ") + std::strerror(errno);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  // The temporary file lies in the same folder, so the rename replaces path in one step.
  if (result.ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    result.ok = false;
    result.error = "Cannot rename into " + path + ": " + std::strerror(errno);
  }
  if (!result.ok) ::unlink(temp.c_str());
  return result;
}

// find('\0') looks for a NUL embedded in the std::string, which the C string calls would cut at.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace qv
