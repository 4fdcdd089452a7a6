#include "korvane/common/web_fetcher.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

namespace korvane {
namespace {

// The page itself is not needed: only its status counts.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// How long the thread sleeps when nothing happens; curl shortens the wait to
// its own next time-out, and a new fetch wakes it at once.
constexpr int kIdleWaitMs = 10000;

}  // namespace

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
    threadEnded_.wait(lock, [this] { return everyFetchEnded_; });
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
  if (multi_ == nullptr) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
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
      StartWaitingFetches();
      // A stop that came while fetches were being added: they never
      // connect, since only curl_multi_perform opens connections.
      if (stopping()) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      const int finished = FinishTransfers();
      // A finished transfer may have made room for a waiting fetch: start
      // it before sleeping.
      if (finished == 0) curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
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

void WebFetcher::StartWaitingFetches() {
  std::vector<Waiting> starting;
  int most = 0;
  {
    std::lock_guard lock(mutex_);
    most = mostInFlight_;
    while (!stopping_ && !waiting_.empty() && static_cast<int>(inFlight_.size() + starting.size()) < most) {
      starting.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  if (most != appliedMostInFlight_) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(most));
    appliedMostInFlight_ = most;
  }
  for (auto& fetch : starting) {
    CurlHandle handle = MakeCurlHandle();
    CURL* curl = handle.get();
    if (SetUpWebFetch(curl, fetch.request)) {
      inFlight_.emplace(curl, Transfer{std::move(handle), std::move(fetch.done)});
      if (curl_multi_add_handle(multi_, curl) == CURLM_OK) continue;
      fetch.done = std::move(inFlight_.at(curl).done);
      inFlight_.erase(curl);
    }
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    Deliver(fetch.done, WebFetchVerdict::Failed);
  }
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
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    Deliver(done, passed ? WebFetchVerdict::Passed : WebFetchVerdict::Failed);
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
