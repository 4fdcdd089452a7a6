#include "korvane/common/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/internet_settings.h"
#include "korvane/platform/machine_inventory.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace {

std::mutex gOpenerMutex;
std::vector<std::string> gOpener{"xdg-open"};

// Splits a parameter text at blanks; double quotes group blanks into one
// argument and are dropped.
std::vector<std::string> SplitParameters(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool inQuotes = false;
  bool hasArg = false;
  for (const char c : text) {
    if (c == '"') {
      inQuotes = !inQuotes;
      hasArg = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (hasArg) args.push_back(std::move(current));
      current.clear();
      hasArg = false;
    } else {
      current.push_back(c);
      hasArg = true;
    }
  }
  if (hasArg) args.push_back(std::move(current));
  return args;
}

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string GetHelpFileName() {
  const std::string folder = IncludeTrailingSlash(ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath"));
  // A missing language value reads as the default language, German.
  std::string language;
  try {
    language = ReadMachineRegistryStringStrict(kKorvaneKey, "Language");
  } catch (const RegistryError&) {
  }
  return folder + (AnsiUpperCase(language) == "ENGLISH" ? "Help_e/" : "Help_d/");
}

void SetDesktopOpener(std::vector<std::string> command) {
  std::lock_guard lock(gOpenerMutex);
  gOpener = command.empty() ? std::vector<std::string>{"xdg-open"} : std::move(command);
}

void ShowHelpTopic(std::string_view topic) {
  std::vector<std::string> argv;
  {
    std::lock_guard lock(gOpenerMutex);
    argv = gOpener;
  }
  argv.push_back(GetHelpFileName() + std::string(topic));
  ProcessOptions options;
  options.wait = false;
  RunProcess(argv, options);
}

int CountIniSections(const std::string& fileName) { return CountNumberedSections(fileName); }

void GetComPorts(std::vector<std::string>& list) {
  for (auto& port : CurrentMachineInventory().SerialPorts()) list.push_back(std::move(port));
}

void GetOdbcDataSources(std::vector<std::string>& list) { list = CurrentMachineInventory().OdbcDataSources(); }

bool ExecuteFile(const std::string& fileName, const std::string& folder, std::string_view parameters) {
  if (fileName.empty()) return false;
  const std::string extension = LowerAscii(std::filesystem::path(fileName).extension().string());
  ProcessOptions options;
  options.wait = false;
  if (extension == ".bat" || extension == ".sh") {
    // Batch files and shell scripts run in the given folder.
    options.workingDir = folder;
  } else if (extension != ".exe" && ::access(fileName.c_str(), X_OK) != 0) {
    // Programs are ".exe" files and, on Linux, any executable file.
    return false;
  }
  std::vector<std::string> argv{fileName};
  if (extension == ".sh" && ::access(fileName.c_str(), X_OK) != 0) argv.insert(argv.begin(), "/bin/sh");
  for (auto& arg : SplitParameters(parameters)) argv.push_back(std::move(arg));
  return RunProcess(argv, options).started;
}

bool VerifyLogon(std::string_view machine, std::string_view user, std::string_view password) {
  (void)machine;
  if (user.empty() || password.empty()) return false;
  // The shares of another computer cannot be reached from here; the
  // credentials go nowhere.
  return false;
}

void ParseInternetProxy(std::string_view value, std::string& httpHost, std::string& httpPort, std::string& socksHost,
                        std::string& socksPort) {
  if (value.empty()) return;
  auto splitInto = [](std::string_view item, std::string& host, std::string& port) {
    const auto colon = item.find(':');
    if (colon == std::string_view::npos) {
      host.clear();
      port = std::string(item);
    } else {
      host = std::string(item.substr(0, colon));
      port = std::string(item.substr(colon + 1));
    }
  };
  if (value.find("ftp") != std::string_view::npos && value.find("http") != std::string_view::npos) {
    // Per-protocol form: every item that names http or socks (any case)
    // loses its first six characters, as long as "https=" and "socks=";
    // an "http=" item therefore loses the first character of its host too,
    // and a later https item wins.
    std::size_t start = 0;
    for (;;) {
      const auto end = value.find(';', start);
      const std::string_view item = value.substr(start, end == std::string_view::npos ? value.npos : end - start);
      const std::string lower = LowerAscii(std::string(item));
      const std::string_view rest = item.substr(std::min<std::size_t>(6, item.size()));
      if (lower.find("http") != std::string::npos) splitInto(rest, httpHost, httpPort);
      if (lower.find("socks") != std::string::npos) splitInto(rest, socksHost, socksPort);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    httpHost = std::string(value.substr(0, colon));
    httpPort = std::string(value.substr(colon + 1));
  }
}

void GetInternetProxy(std::string& httpHost, std::string& httpPort, std::string& socksHost, std::string& socksPort) {
  try {
    ParseInternetProxy(ReadProxyServerValue(), httpHost, httpPort, socksHost, socksPort);
  } catch (...) {
    // What was filled before the error stays.
  }
}

}  // namespace korvane
