// The report launcher.

#include "korvane/report/digest.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "korvane/common/paths.h"
#include "korvane/platform/process.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kFrameworkKey = "SOFTWARE\\Microsoft\\.NETFramework";

// Counts the entries of folder that are directories. Any error, whether on opening or during the
// walk, gives -1, and LaunchReport's under-two test treats that as missing too.
int CountSubFolders(const std::string& folder) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) ++count;
  return ec ? -1 : count;
}

}  // namespace

std::optional<std::string> LaunchReport() {
  try {
    auto& registry = *Registry();
    if (!registry.KeyExists(RegRoot::LocalMachine, kFrameworkKey)) return std::string(kFrameworkMessage);
    const auto root = registry.ReadValue(RegRoot::LocalMachine, kFrameworkKey, "InstallRoot");
    // A value that is missing or not a string leaves installRoot empty, which gives the framework
    // message below.
    const std::string installRoot = root && root->IsString() ? root->text : std::string();
    // A root holding v2.0 and v4.0 folders counts 2 and passes; a root with one folder, or an
    // unreadable root, fails.
    if (installRoot.empty() || CountSubFolders(installRoot) < 2) return std::string(kFrameworkMessage);
    const std::string appPath = ReadMachineRegistryString(kKorvaneKey, "AppPath");
    if (appPath.empty()) return std::string(kFrameworkMessage);
    const std::string ledger = IncludeTrailingSlash(appPath) + "bin/KorvaneLedger";
    if (::access(ledger.c_str(), F_OK) != 0) return "The report program \"" + ledger + "\" is missing.";
    ProcessOptions options;
    // The program is left running with the framework root as its working folder; only a failure to
    // start it is reported.
    options.wait = false;
    options.workingDir = installRoot;
    const ProcessResult r = RunProcess({ledger}, options);
    if (!r.started)
      return "The report program \"" + ledger + "\" cannot be started: " + std::strerror(r.error);
    return std::nullopt;
  } catch (const std::exception&) {
    // An unreadable store or a value of the wrong type: the one message.
    return std::string(kFrameworkMessage);
  }
}

}  // namespace korvane
