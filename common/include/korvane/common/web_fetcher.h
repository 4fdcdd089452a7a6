#pragma once
// Web-site fetches on one libcurl multi handle: one thread waits for every
// page at once, so thousands of web-site checks per pass need neither a
// thread nor a poll of their own. The engine holds one fetcher
// (EngineState::webFetcher) and stops it with its own stop. The rules of a fetch
// (what counts as a pass, time-out, proxy, TLS) are set in one place,
// SetUpWebFetch, which TCheckHTTPSite::CheckUrl uses as well.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "korvane/common/net_client.h"

typedef void CURLM;

namespace korvane {

// What the web-site check asks for.
struct WebFetch {
  std::string url, proxyHost, proxyPort, proxyUserName, proxyPassword;
  int timeOutSeconds = 0;
};

// Sets every option of the fetch `request` on the fresh easy handle
// `handle`: a GET of `request.url` (http or https only; "http://" when the
// scheme is missing), no redirects followed, the time-out covering the whole
// fetch, certificates and host names verified, and either no proxy at all
// (whatever the environment says) or the HTTP proxy `request.proxyHost` at
// `request.proxyPort` (80 when empty) for every host, with Basic credentials
// when `request.proxyUserName` is set. False, with the handle not to be
// used, for an empty URL, a time-out of 0 or less, CR, LF or NUL in any text,
// or a proxy port that is no number. Never raises.
bool SetUpWebFetch(CURL* handle, const WebFetch& request);

// The verdict on a fetch set up by SetUpWebFetch that ended with the libcurl
// result `result`: true when the status 200 arrived, also when the body then
// broke off; false for any other status and for a fetch that was aborted
// (time-out, refused, TLS). Never raises.
bool WebFetchPassed(CURL* handle, int result);

// How a fetch ended: the page answered status 200 in time (Passed), it did
// not (Failed), or the fetcher's stop ended it before it could tell
// (Stopped), which is no verdict on the page.
enum class WebFetchVerdict { Failed, Passed, Stopped };

// How many transfers a fetcher runs at once unless told otherwise.
inline constexpr int kDefaultMostWebFetchesInFlight = 256;

class WebFetcher {
 public:
  // A fetcher of its own, whose thread starts with the first fetch. The
  // engine holds one (EngineState); tests and measurements make their own.
  WebFetcher();
  // Stop, then waits for the thread.
  ~WebFetcher();
  WebFetcher(const WebFetcher&) = delete;
  WebFetcher& operator=(const WebFetcher&) = delete;

  // Starts the fetch and returns at once. `done` is called exactly once, on
  // the fetcher's thread, with Passed when the page answered status 200
  // within the time-out: the rules of SetUpWebFetch and WebFetchPassed, as
  // for TCheckHTTPSite::CheckUrl. A fetch that cannot start (bad `request`,
  // no thread or handle to be had) calls done(Failed), and one asked for
  // after Stop done(Stopped), both possibly on the caller's thread. Never
  // raises. `done` must be cheap: it should only hand the verdict on; it may
  // call Fetch again.
  void Fetch(WebFetch request, std::function<void(WebFetchVerdict verdict)> done);

  // At most `count` transfers at once (each holds one or two descriptors;
  // at least 1); further fetches wait in a queue, in order, and their
  // time-out starts only when they start. Idle connections kept for reuse
  // are capped at the same number. Default kDefaultMostWebFetchesInFlight.
  // Never raises.
  void SetMostInFlight(int count);

  // Ends every transfer in flight and every waiting fetch at once, each with
  // done(Stopped), and starts nothing from then on: a later Fetch gets
  // done(Stopped) at once. Returns when every `done` has been called, except
  // when called from a `done` (on the fetcher's thread), where the rest end
  // as soon as that `done` returns. Thread-safe; a second call changes
  // nothing. Never raises.
  void Stop();

  // Fetches started or waiting (tests, measurements).
  int Pending() const;

 private:
  struct Waiting {
    WebFetch request;
    std::function<void(WebFetchVerdict)> done;
  };
  struct Transfer {
    CurlHandle handle;
    std::function<void(WebFetchVerdict)> done;
  };

  // Makes the multi handle and the thread, once; false when either cannot
  // be had. Called with `mutex_` held.
  bool StartThreadLocked();
  void Run();
  // Moves waiting fetches into the multi handle while there is room.
  void StartWaitingFetches();
  // Hands on the verdict of every finished transfer; returns how many.
  int FinishTransfers();
  // Ends every transfer and waiting fetch with done(`verdict`).
  void AbandonAll(WebFetchVerdict verdict);
  static void Deliver(const std::function<void(WebFetchVerdict)>& done, WebFetchVerdict verdict);

  mutable std::mutex mutex_;
  std::condition_variable threadEnded_;  // with mutex_: everyFetchEnded_ was set
  std::deque<Waiting> waiting_;                        // guarded by mutex_
  int mostInFlight_ = kDefaultMostWebFetchesInFlight;  // guarded by mutex_
  int pending_ = 0;                                    // guarded by mutex_
  // Stop was called: nothing starts any more.
  bool stopping_ = false;  // guarded by mutex_
  // The thread has left its loop (stopped, or out of memory); a new fetch
  // then ends at once.
  bool threadDone_ = false;  // guarded by mutex_
  // ... and has called every `done` it held.
  bool everyFetchEnded_ = false;  // guarded by mutex_
  CURLM* multi_ = nullptr;  // set once, under mutex_, before the thread starts
  std::thread thread_;
  // The fetcher thread's own.
  std::unordered_map<CURL*, Transfer> inFlight_;
  int appliedMostInFlight_ = 0;
};

}  // namespace korvane
