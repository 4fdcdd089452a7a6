#pragma once
// Resolver files of a test's own, for SetLoopResolverFiles: a resolv.conf
// that names the test's name servers, an nsswitch.conf and a hosts file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/engine/host_probes.h"
#include "test_support.h"

namespace korvane::test {

// The three files in `folder` (each replaced whole): a "nameserver" line for
// each of `servers` (addresses, all on `port`), then `moreResolvConf` (lines
// such as "options timeout:1\n"); `nsswitch` as nsswitch.conf; `hosts` as
// the hosts file.
inline ResolverFiles WriteResolverFiles(const std::string& folder, const std::vector<std::string>& servers,
                                        std::uint16_t port, std::string_view moreResolvConf = {},
                                        std::string_view hosts = {},
                                        std::string_view nsswitch = "hosts: files dns\n") {
  ResolverFiles files;
  files.resolvConf = folder + "/resolv.conf";
  files.nsswitchConf = folder + "/nsswitch.conf";
  files.hosts = folder + "/hosts";
  files.port = port;
  std::string resolvConf;
  for (const std::string& server : servers) resolvConf += "nameserver " + server + "\n";
  resolvConf += moreResolvConf;
  WriteFileBytes(files.resolvConf, resolvConf);
  WriteFileBytes(files.nsswitchConf, nsswitch);
  WriteFileBytes(files.hosts, hosts);
  return files;
}

}  // namespace korvane::test
