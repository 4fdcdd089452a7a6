#include "korvane/platform/internet_settings.h"

#include <cstdlib>

namespace korvane {

namespace {

std::string Environment(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return std::string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ProxyHostAndPort(std::string_view value) {
  value = Trim(value);
  std::string_view scheme;
  if (const auto sep = value.find("://"); sep != std::string_view::npos) {
    scheme = value.substr(0, sep);
    value.remove_prefix(sep + 3);
  }
  value = value.substr(0, value.find('/'));
  // An account in the URL is never passed on.
  if (const auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  if (value.empty()) return std::string();
  std::string result(value);
  const bool bracketed = !result.empty() && result.front() == '[';
  const auto colon = result.rfind(':');
  const bool hasPort = colon != std::string::npos && (!bracketed || colon > result.find(']'));
  if (!hasPort) result += (scheme == "https" || scheme == "HTTPS") ? ":443" : ":80";
  return result;
}

std::string ReadProxyServerValue() {
  const std::string http = ProxyHostAndPort(Environment("http_proxy", "HTTP_PROXY"));
  const std::string https = ProxyHostAndPort(Environment("https_proxy", "HTTPS_PROXY"));
  // Always the one-proxy form "host:port": a per-protocol value without an
  // ftp item would be read back as a host of "http=..." and a port of the
  // rest. The HTTP proxy comes first.
  return http.empty() ? https : http;
}

}  // namespace korvane
