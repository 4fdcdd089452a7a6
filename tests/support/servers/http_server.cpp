/*
 * Serves scripted HTTP replies, and a forward proxy that checks Basic credentials, on top of
 * LocalServer. Serve handles one request per connection: it parses the request line and the
 * headers up to a blank line, drains a body of Content-Length bytes, and asks the virtual ReplyTo
 * for the answer. It then records the request under requestsMutex_ and either writes the reply or,
 * for a silent one, waits for the client to leave. HttpProxyServer overrides only ReplyTo, so
 * parsing and recording stay shared.
 */
#include "servers/http_server.h"

namespace korvane::test {
namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string DecodeBasic(const std::string& value) {
  // The scheme is matched without regard to case and its six characters are skipped; any other
  // scheme, or a missing header, gives "", which equals expected_ for a proxy built with an empty
  // user.
  if (!UpperAscii(value).starts_with("BASIC ")) return {};
  return Base64Decode(Trim(value.substr(6)));
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (UpperAscii(key) == UpperAscii(name)) return value;
  return {};
}

HttpServer::HttpServer(HttpReply reply) : reply_(std::move(reply)) { Start(); }

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url(const std::string& path) const { return "http://" + Address() + path; }

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(requestsMutex_);
  return requests_;
}

HttpReply HttpServer::ReplyTo(const HttpRequest&) { return reply_; }

void HttpServer::Serve(ServerConnection& connection) {
  const auto first = connection.ReadLine();
  if (!first) return;
  HttpRequest request;
  const auto blank = first->find(' ');
  request.method = first->substr(0, blank);
  // The target lies between the first and the last space: "GET /a HTTP/1.1" gives "/a".
  if (blank != std::string::npos) request.target = first->substr(blank + 1, first->rfind(' ') - blank - 1);
  std::size_t contentLength = 0;
  while (const auto line = connection.ReadLine()) {
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line->substr(0, colon), Trim(line->substr(colon + 1)));
    // A later Content-Length overrides an earlier one; a value std::stoul cannot parse throws,
    // which ends only this connection in Run.
    if (UpperAscii(request.headers.back().first) == "CONTENT-LENGTH")
      contentLength = std::stoul(request.headers.back().second);
  }
  // The body is read only to drain it; a body cut short drops the request unrecorded and
  // unanswered.
  if (contentLength > 0 && !connection.ReadBytes(contentLength)) return;
  const HttpReply reply = ReplyTo(request);
  {
    std::lock_guard lock(requestsMutex_);
    requests_.push_back(request);
  }
  if (reply.silent) {
    connection.WaitUntilClosed();
    return;
  }
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& header : reply.headers) text += header + "\r\n";
  // The announced length counts missingBytes that are never sent: a body of 4 bytes with
  // missingBytes 10 announces 14, so the client sees the connection close early.
  text += "Content-Type: text/html\r\nContent-Length: " + std::to_string(reply.body.size() + reply.missingBytes) +
          "\r\nConnection: close\r\n\r\n" + reply.body;
  connection.Write(text);
}

HttpProxyServer::HttpProxyServer(std::string user, std::string password, HttpReply reply)
    : HttpServer(std::move(reply)), expected_(user.empty() ? std::string() : user + ":" + password) {}

HttpProxyServer::~HttpProxyServer() { Stop(); }

std::vector<std::string> HttpProxyServer::Credentials() const {
  std::vector<std::string> credentials;
  for (const auto& request : Requests()) credentials.push_back(DecodeBasic(request.Header("Proxy-Authorization")));
  return credentials;
}

HttpReply HttpProxyServer::ReplyTo(const HttpRequest& request) {
  if (DecodeBasic(request.Header("Proxy-Authorization")) != expected_)
    return {407, "Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"kit\""}, "", false};
  return HttpServer::ReplyTo(request);
}

}  // namespace korvane::test
