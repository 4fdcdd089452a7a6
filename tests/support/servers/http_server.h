#pragma once
// A scripted HTTP/1.1 server and a forward proxy that record the requests
// they receive. Each request gets the script's reply and the connection
// closes; a silent reply reads the request and never answers.

#include <string>
#include <utility>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;  // "Name: value"
  std::string body = "<html><body>ok</body></html>";
  bool silent = false;  // accept and read the request, never answer
  // Announce this many more body bytes than are sent, then close: an answer
  // cut short after its status line.
  std::size_t missingBytes = 0;

  static HttpReply Ok() { return {}; }
  static HttpReply MovedTo(const std::string& location) {
    return {301, "Moved Permanently", {"Location: " + location}, "moved", false};
  }
  static HttpReply NotFound() { return {404, "Not Found", {}, "not found", false}; }
  static HttpReply Silent() { return {0, "", {}, "", true}; }
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (letter case ignored); "" when missing.
  std::string Header(const std::string& name) const;
};

class HttpServer : public LocalServer {
 public:
  explicit HttpServer(HttpReply reply = HttpReply::Ok());
  ~HttpServer() override;

  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path = "/") const;
  std::vector<HttpRequest> Requests() const;

 protected:
  // The reply to one request; the script's reply by default.
  virtual HttpReply ReplyTo(const HttpRequest& request);
  void Serve(ServerConnection& connection) override;

 private:
  HttpReply reply_;
  mutable std::mutex requestsMutex_;
  std::vector<HttpRequest> requests_;
};

// A forward proxy that answers in place of the target: without the right
// Basic credentials in Proxy-Authorization it answers 407, with them the
// script's reply; with an empty `user` it wants no credentials. It never
// connects anywhere.
class HttpProxyServer : public HttpServer {
 public:
  HttpProxyServer(std::string user, std::string password, HttpReply reply = HttpReply::Ok());
  ~HttpProxyServer() override;

  // The credentials each request carried, as "user:password" ("" for none).
  std::vector<std::string> Credentials() const;

 protected:
  HttpReply ReplyTo(const HttpRequest& request) override;

 private:
  std::string expected_;
};

}  // namespace korvane::test
