// The system resolver's files, read as glibc reads them. Where glibc's
// reading has a quirk that decides an outcome (the last "search" or
// "domain" line wins, servers beyond the third are passed over, a bracket
// binds to the source before it), the quirk is kept.

#include "resolver_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "korvane/platform/file_io.h"

namespace korvane::host_probes {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The blank-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at])) ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// Calls `each` with every line of `text`, without its line end.
template <typename F>
void ForEachLine(std::string_view text, F each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `text` as an address; an IPv6 address may carry a zone ("%eth0"), which
// is dropped (the name servers' sockets are not bound to an interface).
std::optional<IpAddress> ParseAddress(std::string_view text, bool allowZone) {
  std::string bare(text);
  IpAddress a;
  if (::inet_pton(AF_INET, bare.c_str(), &a.v4) == 1) return a;
  if (allowZone) bare = bare.substr(0, bare.find('%'));
  a.family = AF_INET6;
  if (::inet_pton(AF_INET6, bare.c_str(), &a.v6) == 1) return a;
  return std::nullopt;
}

// A number after an option's colon, as atoi reads it, clamped to `low` ..
// `high`.
int OptionNumber(std::string_view digits, int low, int high) {
  const long value = std::strtol(std::string(digits).c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, low, high));
}

// One options line (resolv.conf's or RES_OPTIONS), over `conf`.
void ReadOptions(std::string_view text, ResolvConf& conf) {
  for (std::string_view word : Words(text)) {
    const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (word.size() < name.size() || word.substr(0, name.size()) != name) return std::nullopt;
      return word.substr(name.size());
    };
    if (const auto n = value("ndots:"))
      conf.ndots = OptionNumber(*n, 0, kMostNdots);
    else if (const auto t = value("timeout:"))
      conf.timeOutSeconds = OptionNumber(*t, 0, kMostTryTimeOutSeconds);
    else if (const auto a = value("attempts:"))
      // glibc asks nothing at all for "attempts:0"; one round is what a
      // user who writes it can have meant.
      conf.attempts = OptionNumber(*a, 1, kMostAttempts);
    else if (word == "rotate")
      conf.rotate = true;
    else if (word == "no-tld-query" || word == "no_tld_query")
      conf.noTldQuery = true;
    else if (word == "use-vc")
      conf.useTcp = true;
    else if (word == "no-aaaa")
      conf.noAaaa = true;
  }
}

// The search list of a "search" or "domain" line, or of LOCALDOMAIN.
std::vector<std::string> SearchList(std::string_view text) {
  std::vector<std::string> list;
  for (std::string_view word : Words(text)) {
    while (!word.empty() && word.front() == '.') word.remove_prefix(1);
    while (!word.empty() && word.back() == '.') word.remove_suffix(1);
    list.emplace_back(word);
  }
  return list;
}

// `line` begins with `keyword` and a blank: the rest after it.
std::optional<std::string_view> AfterKeyword(std::string_view line, std::string_view keyword) {
  if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword || !IsBlank(line[keyword.size()]))
    return std::nullopt;
  return line.substr(keyword.size() + 1);
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text, std::string_view resOptions,
                           std::optional<std::string_view> localDomain, std::string_view hostName) {
  ResolvConf conf;
  bool searchGiven = false;
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (const auto rest = AfterKeyword(line, "nameserver")) {
      const auto words = Words(*rest);
      if (words.empty() || conf.servers.size() >= kMostNameServers) return;
      if (const auto address = ParseAddress(words.front(), true)) conf.servers.push_back(*address);
    } else if (const auto domain = AfterKeyword(line, "domain")) {
      auto list = SearchList(*domain);
      list.resize(std::min<std::size_t>(list.size(), 1));
      conf.search = std::move(list);
      searchGiven = true;
    } else if (const auto search = AfterKeyword(line, "search")) {
      conf.search = SearchList(*search);
      searchGiven = true;
    } else if (const auto options = AfterKeyword(line, "options")) {
      ReadOptions(*options, conf);
    }
  });
  ReadOptions(resOptions, conf);
  if (localDomain) {
    auto list = SearchList(*localDomain);
    if (!list.empty()) {
      conf.search = std::move(list);
      searchGiven = true;
    }
  }
  if (!searchGiven) {
    const std::size_t dot = hostName.find('.');
    if (dot != std::string_view::npos && dot + 1 < hostName.size()) conf.search = SearchList(hostName.substr(dot + 1));
  }
  if (conf.servers.empty()) {
    IpAddress loopback;
    loopback.v4.s_addr = htonl(INADDR_LOOPBACK);
    conf.servers.push_back(loopback);
  }
  return conf;
}

int TryTimeOutSeconds(const ResolvConf& conf, std::size_t index) {
  long seconds = static_cast<long>(conf.timeOutSeconds) << std::min<std::size_t>(index, kMostNameServers);
  if (index > 0 && !conf.servers.empty()) seconds /= static_cast<long>(conf.servers.size());
  return static_cast<int>(std::clamp<long>(seconds, 1, INT_MAX));
}

namespace {

std::optional<SourceStatus> StatusNamed(std::string_view name) {
  if (EqualsIgnoringCase(name, "success")) return SourceStatus::Success;
  if (EqualsIgnoringCase(name, "notfound")) return SourceStatus::NotFound;
  if (EqualsIgnoringCase(name, "unavail")) return SourceStatus::Unavailable;
  if (EqualsIgnoringCase(name, "tryagain")) return SourceStatus::TryAgain;
  return std::nullopt;
}

// The action's word as "ends the lookup"; empty when it names none.
std::optional<bool> ActionReturns(std::string_view name) {
  if (EqualsIgnoringCase(name, "return")) return true;
  if (EqualsIgnoringCase(name, "continue") || EqualsIgnoringCase(name, "merge")) return false;
  return std::nullopt;
}

// The bracket's criteria ("NOTFOUND=return !UNAVAIL = continue") over
// `returns`; false when one cannot be read.
bool ReadCriteria(std::string_view text, std::array<bool, kSourceStatuses>& returns) {
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  const auto word = [&] {
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != '=') ++at;
    return text.substr(start, at - start);
  };
  for (;;) {
    skipBlanks();
    if (at == text.size()) return true;
    const bool negated = text[at] == '!';
    if (negated) ++at;
    const auto status = StatusNamed(word());
    skipBlanks();
    if (!status || at == text.size() || text[at] != '=') return false;
    ++at;
    skipBlanks();
    const auto action = ActionReturns(word());
    if (!action) return false;
    for (std::size_t s = 0; s < kSourceStatuses; ++s)
      if ((s == static_cast<std::size_t>(*status)) != negated) returns[s] = *action;
  }
}

std::vector<HostsStep> DefaultHostsSteps() {
  return {HostsStep{HostsSource::Files, {true, false, false, false}}, HostsStep{HostsSource::Dns, {true, false, false, false}}};
}

// The steps of a "hosts:" line's sources; none when it cannot be read.
std::optional<std::vector<HostsStep>> ReadSources(std::string_view text) {
  std::vector<HostsStep> steps;
  bool served = false;  // the last source is one of `steps`
  bool any = false;     // a source came before
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsBlank(text[at])) {
      ++at;
      continue;
    }
    if (text[at] == '[') {
      const std::size_t end = text.find(']', at);
      if (end == std::string_view::npos || !any) return std::nullopt;
      std::array<bool, kSourceStatuses> returns{true, false, false, false};
      if (served) returns = steps.back().returns;
      if (!ReadCriteria(text.substr(at + 1, end - at - 1), returns)) return std::nullopt;
      if (served) steps.back().returns = returns;
      at = end + 1;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != '[') ++at;
    const std::string_view name = text.substr(start, at - start);
    any = true;
    // Module names, as glibc loads them, are case-sensitive.
    served = name == "files" || name == "dns";
    if (served) steps.push_back(HostsStep{name == "files" ? HostsSource::Files : HostsSource::Dns});
  }
  return steps;
}

}  // namespace

std::vector<HostsStep> ParseNsswitchHosts(std::string_view text) {
  // glibc passes over a last line that has no line end.
  const std::size_t lastEnd = text.rfind('\n');
  text = text.substr(0, lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
  bool named = false;
  std::optional<std::vector<HostsStep>> steps;
  ForEachLine(text, [&](std::string_view line) {
    if (named) return;
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view database = line.substr(0, colon);
    while (!database.empty() && IsBlank(database.front())) database.remove_prefix(1);
    while (!database.empty() && IsBlank(database.back())) database.remove_suffix(1);
    if (database != "hosts") return;
    named = true;
    steps = ReadSources(line.substr(colon + 1));
  });
  if (!named) return DefaultHostsSteps();
  if (!steps) return {};
  if (steps->empty()) return DefaultHostsSteps();
  return *steps;
}

HostsTable::HostsTable(std::string_view text) {
  ForEachLine(text, [&](std::string_view line) {
    const auto words = Words(line.substr(0, line.find('#')));
    if (words.size() < 2) return;
    const auto address = ParseAddress(words.front(), false);
    if (!address) return;
    for (std::size_t i = 1; i < words.size(); ++i) addresses_[Lower(words[i])].push_back(*address);
  });
}

std::vector<IpAddress> HostsTable::Find(std::string_view name, int family) const {
  std::vector<IpAddress> found;
  const auto known = addresses_.find(Lower(name));
  if (known == addresses_.end()) return found;
  for (const IpAddress& a : known->second) {
    if (family != AF_UNSPEC && a.family != family) continue;
    const bool seen = std::any_of(found.begin(), found.end(), [&](const IpAddress& f) {
      return f.family == a.family && (a.family == AF_INET ? std::memcmp(&f.v4, &a.v4, sizeof a.v4) == 0
                                                          : std::memcmp(&f.v6, &a.v6, sizeof a.v6) == 0);
    });
    if (!seen) found.push_back(a);
  }
  return found;
}

namespace {

// `value` (an environment variable's, or none) is `kept`.
bool SameSetting(const char* value, const std::optional<std::string>& kept) {
  return value ? kept && *kept == value : !kept;
}

std::optional<std::string> Setting(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

ResolverSetup ResolverFilesCache::Current(const ResolverFiles& files) {
  if (read_ && (files.resolvConf != files_.resolvConf || files.nsswitchConf != files_.nsswitchConf ||
                files.hosts != files_.hosts))
    read_ = false;
  if (!read_) files_ = files;

  // Each stamp is taken before its file is read: a change while it is read
  // shows as a new stamp at the next lookup, never as an old one.
  const FileStamp resolvConf = FileStamp::OfPath(files_.resolvConf);
  const char* resOptions = std::getenv("RES_OPTIONS");
  const char* localDomain = std::getenv("LOCALDOMAIN");
  if (!read_ || !(resolvConf == resolvConfStamp_) || !SameSetting(resOptions, resOptions_) ||
      !SameSetting(localDomain, localDomain_)) {
    const std::string text = resolvConf.exists ? ReadWholeFile(files_.resolvConf).value_or(std::string()) : "";
    char hostName[HOST_NAME_MAX + 1] = {};
    if (::gethostname(hostName, sizeof hostName - 1) != 0) hostName[0] = '\0';
    std::optional<std::string_view> domain;
    if (localDomain) domain = localDomain;
    setup_.conf = std::make_shared<const ResolvConf>(
        ParseResolvConf(text, resOptions ? resOptions : "", domain, hostName));
    resolvConfStamp_ = resolvConf;
    resOptions_ = Setting(resOptions);
    localDomain_ = Setting(localDomain);
  }

  const FileStamp nsswitch = FileStamp::OfPath(files_.nsswitchConf);
  if (!read_ || !(nsswitch == nsswitchStamp_)) {
    const std::string text = nsswitch.exists ? ReadWholeFile(files_.nsswitchConf).value_or(std::string()) : "";
    setup_.steps = std::make_shared<const std::vector<HostsStep>>(ParseNsswitchHosts(text));
    nsswitchStamp_ = nsswitch;
  }

  const FileStamp hosts = FileStamp::OfPath(files_.hosts);
  if (!read_ || !(hosts == hostsStamp_)) {
    const auto text = hosts.exists ? ReadWholeFile(files_.hosts) : std::nullopt;
    setup_.hosts = text ? std::make_shared<const HostsTable>(*text) : nullptr;
    hostsStamp_ = hosts;
  }
  read_ = true;
  return setup_;
}

}  // namespace korvane::host_probes
