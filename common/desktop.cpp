#include "korvane/common/desktop.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/internet_settings.h"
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

// Orders tty names by their letters, then by the number at their end
// (ttyS2 before ttyS10).
bool TtyNameLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::size_t digits = s.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
    const std::string number = s.substr(digits);
    return std::make_pair(s.substr(0, digits), number.empty() ? -1L : std::stol(number.substr(0, 9)));
  };
  return split(a) < split(b);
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

void GetComPorts(std::vector<std::string>& list, const std::string& sysfsRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sysfsRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code existsError;
    if (std::filesystem::exists(it->path() / "device", existsError))
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), TtyNameLess);
  for (const auto& name : names) list.push_back("/dev/" + name);
}

void GetOdbcDataSources(std::vector<std::string>& list) {
  list.clear();
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR description[512];
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT descriptionLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  while (SQL_SUCCEEDED(SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                     sizeof description, &descriptionLength))) {
    list.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

bool ExecuteFile(const std::string& fileName, const std::string& folder, std::string_view parameters) {
  const std::string extension = LowerAscii(std::filesystem::path(fileName).extension().string());
  ProcessOptions options;
  options.wait = false;
  if (extension == ".bat") {
    options.workingDir = folder;
  } else if (extension != ".exe") {
    return false;
  }
  std::vector<std::string> argv{fileName};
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
