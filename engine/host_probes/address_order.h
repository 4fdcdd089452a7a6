#pragma once
// The order in which getaddrinfo gives a name's addresses, for the engine's
// own lookups (Resolve): a test connects to them in that order.

#include <vector>

#include "net_on_loop.h"

namespace korvane::host_probes {

// Orders `addresses` as glibc's getaddrinfo orders its results: destination
// address selection (RFC 3484, RFC 6724) with glibc's default policy table.
// A destination this host has a source address for comes before one it has
// none for (no route); then one whose scope and label match its source's;
// then higher precedence (loopback ::1, then IPv6, then IPv4); then the
// smaller scope; then, among IPv6 destinations, the longer prefix shared with
// the source; else the order given. The source of each destination is what
// a UDP socket connected to it is bound to (nothing is sent), one socket at
// a time. A list of fewer than two addresses is left as it is and costs no
// socket. Never raises.
void OrderAsGetaddrinfo(std::vector<Address>& addresses);

}  // namespace korvane::host_probes
