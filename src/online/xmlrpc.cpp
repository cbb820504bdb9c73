/*
 * Builds XML-RPC calls whose parameters are all strings, posts them over HTTP and sorts the reply
 * into one of three result kinds. XmlRpcCall chains BuildXmlRpcRequest, HttpRequest and
 * ParseXmlRpcResponse: a failed transport ends in xrTransport, and only a reply that arrived is
 * parsed. The parser tells fault from success and reads only the fault's code and string; the
 * values of a successful reply are not read.
 */
#include "online/xmlrpc.h"

#include <pugixml.hpp>

#include <cstdlib>

namespace qv {

namespace {

// Escapes only the characters that matter in element content; quotes stay as they are because
// every escaped text here lands between tags, never in an attribute.
std::string EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The text of an XML-RPC <value>: the content of its typed child, or its own text when it has
// none (a bare value is a string).
std::string ValueText(const pugi::xml_node& value) {
  for (pugi::xml_node child : value.children())
    if (child.type() == pugi::node_element) return child.child_value();
  return value.text().get();
}

}  // namespace

std::string BuildXmlRpcRequest(const std::string& method, const std::vector<std::string>& params) {
  std::string body = "<?xml version=\"1.0\"?>\r\n<methodCall>\r\n<methodName>" +
                     EscapeText(method) + "</methodName>\r\n<params>\r\n";
  for (const std::string& p : params)
    body += "<param>\r\n<value><string>" + EscapeText(p) + "</string></value>\r\n</param>\r\n";
  body += "</params>\r\n</methodCall>\r\n";
  return body;
}

TXmlRpcResult ParseXmlRpcResponse(const std::string& body) {
  TXmlRpcResult result;
  // Preset to xrError so that each early return below is an error without setting the kind again.
  result.kind = TXmlRpcResult::xrError;
  if (body.empty()) {
    result.code = kXmlRpcEmptyResponse;
    result.text = kXmlRpcEmptyResponseText;
    return result;
  }
  pugi::xml_document doc;
  pugi::xml_node response;
  // A body without "xml" anywhere, such as a plain "OK", is taken as an invalid payload without
  // being parsed; encoding_auto lets pugixml detect the encoding from the document itself.
  if (body.find("xml") != std::string::npos &&
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto))
    response = doc.child("methodResponse");
  if (!response) {
    result.code = kXmlRpcInvalidPayload;
    result.text = kXmlRpcInvalidPayloadText;
    return result;
  }
  if (pugi::xml_node fault = response.child("fault")) {
    // A fault that lacks a faultCode member keeps code 0, and atoi also yields 0 for a non-numeric
    // code.
    result.code = 0;
    result.text.clear();
    for (pugi::xml_node member : fault.child("value").child("struct").children("member")) {
      std::string name = member.child_value("name");
      std::string value = ValueText(member.child("value"));
      if (name == "faultCode")
        result.code = std::atoi(value.c_str());
      else if (name == "faultString")
        result.text = value;
    }
    return result;
  }
  // Success means only that methodResponse holds no fault; its params are not looked at.
  result.kind = TXmlRpcResult::xrSuccess;
  return result;
}

TXmlRpcResult XmlRpcCall(const std::string& url, const std::string& method,
                         const std::vector<std::string>& params, const THttpLimits& limits,
                         const std::atomic<bool>* cancel) {
  THttpRequest request;
  request.url = url;
  request.post = true;
  request.body = BuildXmlRpcRequest(method, params);
  request.headers = {"Accept: */*", "Content-Type: text/xml", "Connection: Keep-Alive"};
  request.limits = limits;
  request.cancel = cancel;
  THttpResult reply = HttpRequest(request);
  if (!reply.ok) {
    TXmlRpcResult result;
    result.kind = TXmlRpcResult::xrTransport;
    // The transport's own code wins; when it is 0 the HTTP status is used, so a 404 reply gives
    // code 404.
    result.code = reply.transportCode != 0 ? reply.transportCode : static_cast<int>(reply.status);
    result.text = reply.error;
    return result;
  }
  return ParseXmlRpcResponse(reply.body);
}

}  // namespace qv
