#pragma once
// The web-site fetches of the whole process on one libcurl multi handle: one
// thread waits for every page at once, so thousands of web-site checks per
// pass need neither a thread nor a poll of their own. The rules of a fetch
// (what counts as a pass, time-out, proxy, TLS) are set in one place,
// SetUpWebFetch, which TCheckHTTPSite::CheckUrl uses as well.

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

class WebFetcher {
 public:
  // The process's fetcher (its thread starts with the first fetch).
  static WebFetcher& Shared();

  // A fetcher of its own (tests, measurements); the engine uses Shared().
  WebFetcher();
  // Stops the thread; every fetch not finished by then ends with
  // done(false), on the destroying thread.
  ~WebFetcher();
  WebFetcher(const WebFetcher&) = delete;
  WebFetcher& operator=(const WebFetcher&) = delete;

  // Starts the fetch and returns at once. `done` is called exactly once, on
  // the fetcher's thread, with true when the page answered status 200 within
  // the time-out: the rules of SetUpWebFetch and WebFetchPassed, as for
  // TCheckHTTPSite::CheckUrl. A fetch that cannot start (bad `request`, no
  // thread or handle to be had, the fetcher stopping) calls done(false),
  // possibly on the caller's thread. Never raises. `done` must be cheap: it
  // should only hand the result on; it may call Fetch again.
  void Fetch(WebFetch request, std::function<void(bool passed)> done);

  // At most `count` transfers at once (each holds one or two descriptors;
  // at least 1); further fetches wait in a queue, in order, and their
  // time-out starts only when they start. Idle connections kept for reuse
  // are capped at the same number. Default 256. Never raises.
  void SetMostInFlight(int count);

  // Fetches started or waiting (tests, measurements).
  int Pending() const;

 private:
  struct Waiting {
    WebFetch request;
    std::function<void(bool)> done;
  };
  struct Transfer {
    CurlHandle handle;
    std::function<void(bool)> done;
  };

  // Makes the multi handle and the thread, once; false when either cannot
  // be had. Called with `mutex_` held.
  bool StartThreadLocked();
  void Run();
  // Moves waiting fetches into the multi handle while there is room.
  void StartWaitingFetches();
  // Hands on the verdict of every finished transfer; returns how many.
  int FinishTransfers();
  // Ends every transfer and waiting fetch with done(false).
  void AbandonAll();
  static void Deliver(const std::function<void(bool)>& done, bool passed);

  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;  // guarded by mutex_
  int mostInFlight_ = 256;       // guarded by mutex_
  int pending_ = 0;              // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  CURLM* multi_ = nullptr;       // set once, under mutex_, before the thread starts
  std::thread thread_;
  // The fetcher thread's own.
  std::unordered_map<CURL*, Transfer> inFlight_;
  int appliedMostInFlight_ = 0;
};

}  // namespace korvane
