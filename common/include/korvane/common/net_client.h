#pragma once
// What the network clients of the suite share: libcurl set up once per
// program, the check of a port text, and the check of text that goes into a
// protocol.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace korvane {

// Sets libcurl up for the whole program, once, whichever thread asks first.
// Every user of libcurl calls it before its first handle. Never raises.
void InitCurlOnce();

// A libcurl easy handle that cleans itself up; null when libcurl could not
// make one. The handle never uses signals (CURLOPT_NOSIGNAL), so threads may
// use it with time-outs.
struct CurlHandleDeleter {
  void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
CurlHandle MakeCurlHandle();

// The port of a decimal port text ("25", " 25 "); empty for an empty text,
// any other character, 0 or a number above 65535.
std::optional<int> ParsePortText(std::string_view text);

// True when `text` holds CR, LF or NUL: such text is refused wherever it
// would go into a protocol line (a header, a command, a credential).
bool HoldsLineBreakOrNul(std::string_view text);

// A host name or address that can stand in a URL: not empty, no blank,
// control character or any of "/?#@[]\\" (an IPv6 address may come without
// or inside brackets). Returns the form for a URL (IPv6 in brackets).
std::optional<std::string> HostForUrl(std::string_view host);

// A transfer whose server name was looked up elsewhere (on an event loop)
// gets the addresses through CURLOPT_RESOLVE and refuses any lookup of
// libcurl's own: libcurl's lookup runs on a thread of its own, and a
// transfer that ends during it waits for that thread.
//
// The entry "name:port:address,[v6 address]" as CURLOPT_RESOLVE takes it:
// each non-empty address of `addresses` once, in their order, an IPv6 one
// in brackets. `name` is the host as libcurl sees it (an international name
// in its ASCII form).
std::string CurlResolveEntry(std::string_view name, int port, const std::vector<std::string>& addresses);
// A CURLOPT_RESOLVER_START_FUNCTION that refuses every lookup: a name
// libcurl would still look up (one it sees otherwise than the lookup did)
// fails as a name that does not resolve. libcurl calls it for an address
// text too, so a transfer to an address must not set it.
int RefuseCurlLookup(void* resolverState, void* reserved, void* user);

}  // namespace korvane
