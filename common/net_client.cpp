/*
 * Prepares libcurl for use with a one-time global init and owned easy handles that never use
 * signals. It also checks text before it reaches curl options. Ports are trimmed and
 * range-checked. Hosts are rejected on URL delimiters and bracketed when they hold a colon.
 * Resolve entries pin a name and port to a deduplicated address list. MakeCurlHandle runs the init
 * itself.
 */
#include "korvane/common/net_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace korvane {

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init must run once before any easy handle exists, and call_once keeps that true
  // across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlHandleDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

CurlHandle MakeCurlHandle() {
  InitCurlOnce();
  CurlHandle handle(curl_easy_init());
  // A null handle from curl_easy_init is returned as is, so callers must check it.
  if (handle) curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

std::optional<int> ParsePortText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Five digits at most keeps the sum from overflowing: "99999" passes here, then fails the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> HostForUrl(std::string_view host) {
  // "[::1]" loses its brackets, passes the checks, and gets them back below because it holds a
  // colon; "[]" is too short to strip and fails on '['.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > 255) return std::nullopt;
  bool colon = false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("/?#@[]\\%").find(c) != std::string_view::npos)
      return std::nullopt;
    colon = colon || c == ':';
  }
  if (colon) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string CurlResolveEntry(std::string_view name, int port, const std::vector<std::string>& addresses) {
  std::string entry = std::string(name) + ":" + std::to_string(port) + ":";
  std::vector<const std::string*> seen;
  for (const std::string& address : addresses) {
    if (address.empty() || std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return *s == address; }))
      continue;
    if (!seen.empty()) entry += ',';
    seen.push_back(&address);
    entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return entry;
}

int RefuseCurlLookup(void*, void*, void*) { return 1; }

}  // namespace korvane
