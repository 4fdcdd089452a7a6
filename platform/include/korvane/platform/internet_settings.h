#pragma once
// The current user's Internet proxy setting, as the desktop's proxy value in
// its one-proxy form "host:port".

#include <string>
#include <string_view>

namespace korvane {

// The proxy value built from the environment variables http_proxy and
// https_proxy (each also in upper case). Each variable may be a URL
// ("http://user:secret@proxy:3128/"): only its host and port are kept (the
// port of its scheme when it names none; account and password are dropped).
// "host:port" of http_proxy, else of https_proxy; "" when neither is set.
std::string ReadProxyServerValue();

// The "host:port" part of one proxy variable's value; "" for an empty value.
std::string ProxyHostAndPort(std::string_view value);

}  // namespace korvane
