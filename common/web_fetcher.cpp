#include "korvane/common/web_fetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace korvane {
namespace {

// The page itself is not needed: only its status counts.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// How long the thread sleeps when nothing happens; curl shortens the wait to
// its own next time-out, and a new fetch wakes it at once.
constexpr int kIdleWaitMs = 10000;

bool IsIpv4Text(const std::string& host) {
  unsigned char bytes[sizeof(in_addr)];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

// libcurl reads an address itself, at once; a host with a colon can only be
// an IPv6 one (with a zone, which inet_pton does not take).
bool IsAddressText(const std::string& host) {
  return IsIpv4Text(host) || host.find(':') != std::string::npos;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part `what` of `url`; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart what, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string part(text);
  curl_free(text);
  return part;
}

// The host of `url` as libcurl connects to it: an international name in
// its ASCII form, an IPv6 address without its brackets.
std::string HostOf(CURLU* url) {
  std::string host = UrlPart(url, CURLUPART_HOST, CURLU_PUNYCODE);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// How libcurl reaches the site through a proxy of `scheme` (as it
// reads CURLOPT_PROXY): whether it must resolve the site's name itself,
// and whether it takes the scheme at all.
struct ProxyKind {
  bool known = false;
  bool resolvesSite = false;
};
ProxyKind ProxyKindOf(std::string scheme) {
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https" || scheme == "socks4a" || scheme == "socks5h") return {true, false};
  if (scheme == "socks4" || scheme == "socks" || scheme == "socks5") return {true, true};
  return {};
}

// Every host libcurl resolves for `request` (names and addresses), with
// its port, in the order it resolves them: WebFetchNamesToLookUp's rules.
std::vector<WebHostName> HostsLibcurlResolves(const WebFetch& request) {
  try {
    InitCurlOnce();
    const std::unique_ptr<CURLU, UrlDeleter> site(curl_url());
    if (!site || curl_url_set(site.get(), CURLUPART_URL, request.url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK)
      return {};
    const std::string scheme = UrlPart(site.get(), CURLUPART_SCHEME, 0);
    if (scheme != "http" && scheme != "https") return {};  // refused before any lookup
    const auto sitePort = ParsePortText(UrlPart(site.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
    WebHostName siteHost{HostOf(site.get()), sitePort.value_or(0)};
    if (siteHost.name.empty() || !sitePort) return {};
    if (request.proxyHost.empty()) return {std::move(siteHost)};

    // As libcurl reads CURLOPT_PROXY: the scheme guessed when there is
    // none, and a port in the text winning over CURLOPT_PROXYPORT.
    const std::unique_ptr<CURLU, UrlDeleter> proxy(curl_url());
    if (!proxy || curl_url_set(proxy.get(), CURLUPART_URL, request.proxyHost.c_str(),
                               CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
      return {};
    const ProxyKind kind = ProxyKindOf(UrlPart(proxy.get(), CURLUPART_SCHEME, CURLU_NON_SUPPORT_SCHEME));
    if (!kind.known) return {};
    const std::string portInText = UrlPart(proxy.get(), CURLUPART_PORT, 0);
    const auto proxyPort = ParsePortText(!portInText.empty()       ? portInText
                                         : request.proxyPort.empty() ? "80"
                                                                     : request.proxyPort);
    WebHostName proxyHost{HostOf(proxy.get()), proxyPort.value_or(0)};
    if (proxyHost.name.empty() || !proxyPort) return {};
    std::vector<WebHostName> hosts{std::move(proxyHost)};
    if (kind.resolvesSite) hosts.push_back(std::move(siteHost));
    return hosts;
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<WebHostName> WebFetchNamesToLookUp(const WebFetch& request) {
  std::vector<WebHostName> names = HostsLibcurlResolves(request);
  std::erase_if(names, [](const WebHostName& host) { return IsAddressText(host.name); });
  return names;
}

struct WebFetcher::Inbox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, WebNameLookupResult>> found;  // guarded by mutex
  CURLM* multi = nullptr;  // guarded by mutex; nullptr once the fetcher is gone

  static void Put(const std::shared_ptr<Inbox>& inbox, std::uint64_t id, WebNameLookupResult result) noexcept {
    try {
      std::lock_guard lock(inbox->mutex);
      if (inbox->multi == nullptr) return;
      inbox->found.emplace_back(id, std::move(result));
      curl_multi_wakeup(inbox->multi);
    } catch (...) {
      // No memory for the result: the fetch ends at its time-out.
    }
  }
};

void WebFetcher::SlistDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }
void WebFetcher::ShareDeleter::operator()(CURLSH* share) const { curl_share_cleanup(share); }

bool SetUpWebFetch(CURL* handle, const WebFetch& request) {
  if (handle == nullptr || request.timeOutSeconds <= 0 || request.url.empty()) return false;
  for (const auto* text :
       {&request.url, &request.proxyHost, &request.proxyPort, &request.proxyUserName, &request.proxyPassword})
    if (HoldsLineBreakOrNul(*text)) return false;

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "http");
  // Only web pages: a monitor's URL never reads a local file or speaks
  // another protocol.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
  // The whole fetch, connect included, ends at the time-out.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeOutSeconds) * 1000L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);

  if (request.proxyHost.empty()) {
    // An empty proxy is "none": curl would otherwise take http_proxy from
    // the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return true;
  }
  long port = 80;
  if (!request.proxyPort.empty()) {
    const auto parsed = ParsePortText(request.proxyPort);
    if (!parsed) return false;
    port = *parsed;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, request.proxyHost.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXYPORT, port);
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The monitor's proxy holds for every host, whatever no_proxy says.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (!request.proxyUserName.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, request.proxyUserName.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    // A tunnel is authenticated once, when it opens: one that another
    // monitor's credentials opened must never carry this fetch, so
    // connections with credentials are neither taken from nor left in the
    // cache.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  }
  return true;
}

bool WebFetchPassed(CURL* handle, int result) {
  // The status alone decides once the answer has come in: a page whose body
  // breaks off after "200" still answered. A fetch that ran into the
  // time-out was aborted and fails, whatever had arrived by then.
  const bool answered = result == CURLE_OK || result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR;
  if (!answered) return false;
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status == 200;
}

WebFetcher::WebFetcher() = default;

WebFetcher::~WebFetcher() {
  Stop();
  if (thread_.joinable()) thread_.join();
  if (inbox_) {
    // A lookup that reports from now on finds no one to wake.
    std::lock_guard lock(inbox_->mutex);
    inbox_->multi = nullptr;
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void WebFetcher::Fetch(WebFetch request, std::function<void(WebFetchVerdict verdict)> done) {
  // Moving the strings and the function cannot fail, so `fetch` still holds
  // `done` whatever the queue does below.
  Waiting fetch{std::move(request), std::move(done)};
  WebFetchVerdict verdict = WebFetchVerdict::Failed;
  try {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      verdict = WebFetchVerdict::Stopped;
    } else if (!threadDone_ && StartThreadLocked()) {
      waiting_.push_back(std::move(fetch));
      ++pending_;
      // Woken under the lock, so the destructor cannot clean the multi
      // handle up in between.
      curl_multi_wakeup(multi_);
      return;
    }
  } catch (...) {
    // Memory or a thread could not be had: the fetch fails like any other
    // that cannot start.
  }
  Deliver(fetch.done, verdict);
}

void WebFetcher::SetMostInFlight(int count) {
  std::lock_guard lock(mutex_);
  mostInFlight_ = count < 1 ? 1 : count;
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void WebFetcher::Stop() {
  try {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Without a thread nothing waits: a fetch is queued only once the
    // thread runs.
    if (!thread_.joinable()) return;
    curl_multi_wakeup(multi_);
    // A `done` that stops its own fetcher cannot wait for the thread it
    // runs on; the thread ends the rest when it returns.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // Bounded: a fetch that libcurl looks up itself holds the thread until
    // its lookup ends, and the stop waits for no lookup.
    threadEnded_.wait_for(lock, kWebFetcherStopBound, [this] { return everyFetchEnded_; });
  } catch (...) {
    // Only the wait can fail (a broken mutex): the thread still ends every
    // fetch by itself.
  }
}

int WebFetcher::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool WebFetcher::StartThreadLocked() {
  if (thread_.joinable()) return true;
  if (!inbox_) inbox_ = std::make_shared<Inbox>();
  if (multi_ == nullptr) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    std::lock_guard lock(inbox_->mutex);
    inbox_->multi = multi_;
    // Each transfer has a connection of its own while it runs: a stream
    // that stalls, times out or breaks never takes others on the same
    // connection with it. Finished connections still go back to the cache.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void WebFetcher::Run() {
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  try {
    while (!stopping()) {
      int finished = TakeLookups();
      finished += StartWaitingFetches();
      // A stop that came while fetches were being added: they never
      // connect, since only curl_multi_perform opens connections.
      if (stopping()) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      finished += FinishTransfers();
      // A finished fetch may have made room for a waiting one: start it
      // before sleeping. A lookup's report wakes the poll.
      if (finished == 0) curl_multi_poll(multi_, nullptr, 0, MsUntilNextLookupEnds(kIdleWaitMs), nullptr);
    }
  } catch (...) {
    // Only memory can run out in the loop; the fetches it held fail below
    // rather than wait for ever.
  }
  WebFetchVerdict verdict = WebFetchVerdict::Failed;
  {
    // From here on a new fetch ends at once instead of waiting for a
    // thread that is gone.
    std::lock_guard lock(mutex_);
    threadDone_ = true;
    if (stopping_) verdict = WebFetchVerdict::Stopped;
  }
  AbandonAll(verdict);
}

int WebFetcher::StartWaitingFetches() {
  std::vector<Waiting> starting;
  int most = 0;
  {
    std::lock_guard lock(mutex_);
    most = mostInFlight_;
    while (!stopping_ && !waiting_.empty() &&
           static_cast<int>(inFlight_.size() + lookingUp_.size() + starting.size()) < most) {
      starting.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  if (most != appliedMostInFlight_) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(most));
    appliedMostInFlight_ = most;
  }
  int ended = 0;
  for (auto& fetch : starting) {
    Transfer transfer{nullptr, nullptr, MakeCurlHandle(), std::move(fetch.done)};
    if (!SetUpWebFetch(transfer.handle.get(), fetch.request)) {
      EndOne(transfer.done, WebFetchVerdict::Failed);
      ++ended;
      continue;
    }
    std::vector<WebHostName> hosts;
    if (fetch.request.lookUp) hosts = HostsLibcurlResolves(fetch.request);
    // Addresses alone libcurl reads itself, at once.
    if (std::all_of(hosts.begin(), hosts.end(), [](const WebHostName& host) { return IsAddressText(host.name); })) {
      if (!AddTransfer(std::move(transfer))) ++ended;
      continue;
    }
    // The lookups hold the fetch's place and spend its time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(fetch.request.timeOutSeconds);
    const std::uint64_t id = ++lastLookup_;
    lookingUp_.emplace(id, LookingUp{std::move(transfer), std::move(fetch.request.lookUp), std::move(hosts), 0, {},
                                     deadline});
    if (LookUpNextName(id)) ++ended;
  }
  return ended;
}

bool WebFetcher::LookUpNextName(std::uint64_t id) {
  LookingUp& lookup = lookingUp_.at(id);
  // An IPv4 address goes into the fetch's cache as it is, since libcurl
  // asks that cache for it too; an IPv6 one it reads itself.
  while (lookup.next < lookup.hosts.size() && IsAddressText(lookup.hosts[lookup.next].name)) {
    const WebHostName& host = lookup.hosts[lookup.next++];
    if (IsIpv4Text(host.name)) lookup.entries.push_back(CurlResolveEntry(host.name, host.port, {host.name}));
  }
  if (lookup.next == lookup.hosts.size()) {
    auto node = lookingUp_.extract(id);
    return !StartLookedUp(std::move(node.mapped()));
  }
  // One lookup at a time: a fetch never holds more than one lookup's
  // sockets.
  try {
    lookup.lookUp(lookup.hosts[lookup.next].name, lookup.deadline,
                  [inbox = inbox_, id](WebNameLookupResult found) { Inbox::Put(inbox, id, std::move(found)); });
    return false;
  } catch (...) {
    auto node = lookingUp_.extract(id);
    if (node.empty()) return false;
    EndOne(node.mapped().transfer.done, WebFetchVerdict::Failed);
    return true;
  }
}

bool WebFetcher::StartLookedUp(LookingUp lookup) {
  Transfer& transfer = lookup.transfer;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(lookup.deadline - std::chrono::steady_clock::now());
  // The found addresses go into a name cache of this fetch alone: in the
  // multi handle's shared one, another fetch of the same name could put its
  // own addresses in their place before libcurl reads them (through a SOCKS
  // proxy it does so only once the proxy has answered), and an address no
  // lookup of this fetch found would decide its verdict.
  transfer.names.reset(curl_share_init());
  bool ready = left.count() > 0 && transfer.names &&
               curl_share_setopt(transfer.names.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  curl_slist* list = nullptr;
  for (auto entry = lookup.entries.begin(); ready && entry != lookup.entries.end(); ++entry) {
    curl_slist* longer = curl_slist_append(list, entry->c_str());
    ready = longer != nullptr;
    if (ready) list = longer;
  }
  transfer.addresses.reset(list);
  if (!ready) {
    EndOne(transfer.done, WebFetchVerdict::Failed);
    return false;
  }
  CURL* curl = transfer.handle.get();
  curl_easy_setopt(curl, CURLOPT_SHARE, transfer.names.get());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, transfer.addresses.get());
  // libcurl must find every other host in the cache; CURLOPT_RESOLVE cannot
  // name an IPv6 address, which libcurl then reads itself, at once, through
  // the same start.
  if (std::none_of(lookup.hosts.begin(), lookup.hosts.end(),
                   [](const WebHostName& host) { return host.name.find(':') != std::string::npos; }))
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &RefuseCurlLookup);
  // What is left of the time-out after the lookups.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  return AddTransfer(std::move(transfer));
}

bool WebFetcher::AddTransfer(Transfer transfer) {
  CURL* curl = transfer.handle.get();
  inFlight_.emplace(curl, std::move(transfer));
  if (curl_multi_add_handle(multi_, curl) == CURLM_OK) return true;
  const std::function<void(WebFetchVerdict)> done = std::move(inFlight_.at(curl).done);
  inFlight_.erase(curl);
  EndOne(done, WebFetchVerdict::Failed);
  return false;
}

int WebFetcher::TakeLookups() {
  std::vector<std::pair<std::uint64_t, WebNameLookupResult>> found;
  {
    std::lock_guard lock(inbox_->mutex);
    found.swap(inbox_->found);
  }
  int ended = 0;
  for (auto& [id, result] : found) {
    const auto fetch = lookingUp_.find(id);
    if (fetch == lookingUp_.end()) continue;  // ended at its time-out already
    LookingUp& lookup = fetch->second;
    // A lookup its owner stopped is no verdict; a name that does not
    // resolve fails as libcurl's "could not resolve host" did.
    if (result.stopped || result.addresses.empty() || lookup.deadline <= std::chrono::steady_clock::now()) {
      const std::function<void(WebFetchVerdict)> done = std::move(lookup.transfer.done);
      lookingUp_.erase(fetch);
      EndOne(done, result.stopped ? WebFetchVerdict::Stopped : WebFetchVerdict::Failed);
      ++ended;
      continue;
    }
    const WebHostName& host = lookup.hosts[lookup.next++];
    lookup.entries.push_back(CurlResolveEntry(host.name, host.port, result.addresses));
    if (LookUpNextName(id)) ++ended;
  }
  // A lookup that has not reported by the time-out fails the fetch: none
  // keeps its place for longer.
  const auto now = std::chrono::steady_clock::now();
  for (auto it = lookingUp_.begin(); it != lookingUp_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    const std::function<void(WebFetchVerdict)> done = std::move(it->second.transfer.done);
    it = lookingUp_.erase(it);
    EndOne(done, WebFetchVerdict::Failed);
    ++ended;
  }
  return ended;
}

int WebFetcher::MsUntilNextLookupEnds(int longest) const {
  if (lookingUp_.empty()) return longest;
  auto next = lookingUp_.begin()->second.deadline;
  for (const auto& [id, lookup] : lookingUp_) next = std::min(next, lookup.deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, longest));
}

void WebFetcher::EndOne(const std::function<void(WebFetchVerdict)>& done, WebFetchVerdict verdict) {
  {
    std::lock_guard lock(mutex_);
    --pending_;
  }
  Deliver(done, verdict);
}

int WebFetcher::FinishTransfers() {
  int finished = 0;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* curl = message->easy_handle;
    const int result = static_cast<int>(message->data.result);
    const auto found = inFlight_.find(curl);
    if (found == inFlight_.end()) continue;
    const bool passed = WebFetchPassed(curl, result);
    curl_multi_remove_handle(multi_, curl);
    const std::function<void(WebFetchVerdict)> done = std::move(found->second.done);
    inFlight_.erase(found);
    EndOne(done, passed ? WebFetchVerdict::Passed : WebFetchVerdict::Failed);
    ++finished;
  }
  return finished;
}

void WebFetcher::AbandonAll(WebFetchVerdict verdict) {
  // Each connection closes before its verdict is handed on. A `done` that
  // calls Fetch meanwhile touches only the queue, and gets its verdict at
  // once.
  for (auto& [curl, transfer] : inFlight_) {
    curl_multi_remove_handle(multi_, curl);
    Deliver(transfer.done, verdict);
  }
  inFlight_.clear();
  // A lookup that reports later finds its fetch gone.
  for (auto& [id, lookup] : lookingUp_) Deliver(lookup.transfer.done, verdict);
  lookingUp_.clear();
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  for (const auto& fetch : waiting) Deliver(fetch.done, verdict);
  {
    std::lock_guard lock(mutex_);
    pending_ = 0;
    everyFetchEnded_ = true;
  }
  threadEnded_.notify_all();
}

void WebFetcher::Deliver(const std::function<void(WebFetchVerdict)>& done, WebFetchVerdict verdict) {
  try {
    if (done) done(verdict);
  } catch (...) {
    // `done` should only hand the verdict on; should it raise anyway, the
    // error is its own and must not end the fetcher's thread.
  }
}

}  // namespace korvane
