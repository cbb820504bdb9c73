// A small XML-RPC client: string parameters out, fault or success back.
#pragma once

#include <string>
#include <vector>

#include "online/http.h"

namespace qv {

struct TXmlRpcResult {
  enum Kind {
    xrSuccess,    // a methodResponse without a fault
    xrError,      // a fault of the server, an empty reply (600) or an invalid one (601)
    xrTransport,  // no reply: no connection, a time-out, an HTTP error status, ...
  } kind = xrTransport;
  int code = 0;      // fault code / 600 / 601; libcurl's code or the HTTP status for xrTransport
  std::string text;  // fault string / the texts of 600 and 601 / the transport's own text
  bool IsError() const { return kind != xrSuccess; }
};

inline constexpr int kXmlRpcEmptyResponse = 600;
inline constexpr int kXmlRpcInvalidPayload = 601;
inline constexpr char kXmlRpcEmptyResponseText[] = "The xml-rpc server returned a empty response";
inline constexpr char kXmlRpcInvalidPayloadText[] = "Invalid payload received from xml-rpc server";

// The request document: the line <?xml version="1.0"?>, then methodCall with methodName and one
// param per value, each an explicit <string>.
std::string BuildXmlRpcRequest(const std::string& method, const std::vector<std::string>& params);

// The outcome of a reply body that arrived with a 2xx status.
TXmlRpcResult ParseXmlRpcResponse(const std::string& body);

// POSTs the call to url with Accept "*/*", Content-Type "text/xml" and Connection "Keep-Alive".
TXmlRpcResult XmlRpcCall(const std::string& url, const std::string& method,
                         const std::vector<std::string>& params, const THttpLimits& limits,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace qv
