#pragma once
// Web-site fetches on one libcurl multi handle: one thread waits for every
// page at once, so thousands of web-site checks per pass need neither a
// thread nor a poll of their own. The engine holds one fetcher
// (EngineState::webFetcher) and stops it with its own stop. The rules of a fetch
// (what counts as a pass, time-out, proxy, TLS) are set in one place,
// SetUpWebFetch, which TCheckHTTPSite::CheckUrl uses as well.
//
// Names. libcurl looks a name up on a thread of its own, and a transfer
// that ends or is removed during that lookup waits for the thread: one
// silent name server would stall every fetch and the stop. So a fetch can
// bring its own lookup (WebFetch::lookUp; the engine's runs on its event
// loop): the fetcher asks it, without waiting, for every name libcurl
// would look up (the site's, the proxy's, or both through a SOCKS proxy
// that leaves the site's name to the client), and hands libcurl the
// addresses it found (CURLOPT_RESOLVE) in a name cache of the fetch's own,
// keeping the URL's host for the Host header and the TLS name check.
// libcurl then never looks a name up itself, and no other fetch's lookup
// can stand in for this one's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvane/common/net_client.h"

typedef void CURLM;
typedef void CURLSH;
struct curl_slist;

namespace korvane {

// What a lookup of a web site's name (or its proxy's) found.
struct WebNameLookupResult {
  // The addresses in the order to try them, as text ("192.0.2.7",
  // "2001:db8::1"); none when the name did not resolve in time.
  std::vector<std::string> addresses;
  // The lookup's owner stopped (the engine's stop) before it ended: no
  // verdict on the page.
  bool stopped = false;
};

// Looks `name` up by `deadline` without waiting for it: `found` is called
// exactly once with what was found, on any thread (the caller's too). Must
// not block; may raise only when it could not start (the fetch then fails).
using WebNameLookup = std::function<void(const std::string& name, std::chrono::steady_clock::time_point deadline,
                                         std::function<void(WebNameLookupResult found)> found)>;

// What the web-site check asks for.
struct WebFetch {
  std::string url, proxyHost, proxyPort, proxyUserName, proxyPassword;
  int timeOutSeconds = 0;
  // Looks up each name libcurl would (WebFetchNamesToLookUp), one after
  // the other, all within the fetch's time-out. Empty: libcurl looks them
  // up itself, on a thread of its own that a fetch ending during the lookup
  // waits for (tools, tests).
  WebNameLookup lookUp;
};

// A host name (or address text) and the port libcurl connects to there.
struct WebHostName {
  std::string name;
  int port = 0;
};

// The names libcurl would look up for `request`, in the order it needs
// them, as the URL and the proxy text give them (an international name in
// its ASCII form). Without a proxy: the URL's host. Through a proxy libcurl
// reads its text as it reads CURLOPT_PROXY: a scheme, in any letter case,
// picks the kind ("http://" is guessed when there is none, as libcurl
// guesses it), and a port in the text wins over `request.proxyPort` (80
// when empty). An HTTP or HTTPS proxy, or a SOCKS proxy that resolves the
// site itself ("socks4a://", "socks5h://"), needs only the proxy's name;
// through "socks4://" ("socks://") and "socks5://" libcurl connects to
// the site by an address it looks up itself, so the proxy's name comes
// first and the site's (at the URL's port) after it. A host given as an
// address needs no lookup; none at all for a URL that is no web page's, a
// proxy text or scheme that libcurl refuses, or a proxy port that is no
// number (the fetch then fails without a lookup). Never raises.
std::vector<WebHostName> WebFetchNamesToLookUp(const WebFetch& request);

// Sets every option of the fetch `request` on the fresh easy handle
// `handle`: a GET of `request.url` (http or https only; "http://" when the
// scheme is missing), no redirects followed, the time-out covering the whole
// fetch, certificates and host names verified, and either no proxy at all
// (whatever the environment says) or the proxy `request.proxyHost` at
// `request.proxyPort` (80 when empty) for every host: an HTTP proxy, unless
// its text begins with another scheme libcurl takes for a proxy ("https://",
// "socks4://", "socks4a://", "socks5://", "socks5h://", in any letter case;
// see WebFetchNamesToLookUp), with the credentials `request.proxyUserName`
// and `request.proxyPassword` when the user name is set (Basic for an HTTP
// proxy, the SOCKS 5 login for a SOCKS 5 one, the user id for SOCKS 4).
// False, with the handle not to be used, for an empty URL, a time-out of 0
// or less, CR, LF or NUL in any text, or a proxy port that is no number.
// Never raises.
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

// How many transfers a fetcher runs at once unless told otherwise (also an
// engine's without a budget).
inline constexpr int kDefaultMostWebFetchesInFlight = 256;

// WebFetcher::Stop waits at most this long for the fetches to end. Nothing
// in a fetch with its own lookup waits; one that libcurl looks up itself
// may keep the fetcher's thread until that lookup ends.
inline constexpr std::chrono::milliseconds kWebFetcherStopBound{1000};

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
  // for TCheckHTTPSite::CheckUrl. With `request.lookUp` the names are
  // looked up first (WebFetchNamesToLookUp), one after the other, within
  // the same time-out, while the fetch holds its place among those at once:
  // a name that does not resolve in time fails the fetch (as libcurl's
  // "could not resolve host" does), a lookup its owner stopped ends it with
  // Stopped, and a lookup that never reports ends it at its time-out. The
  // verdict rests on this fetch's own lookups alone, whatever other fetches
  // of the same names found. A fetch that cannot start (bad `request`, no
  // thread or handle to be had) calls done(Failed), and one asked for after
  // Stop done(Stopped), both possibly on the caller's thread. Never raises.
  // `done` must be cheap: it should only hand the verdict on; it may call
  // Fetch again.
  void Fetch(WebFetch request, std::function<void(WebFetchVerdict verdict)> done);

  // At most `count` fetches at once, lookups included (each holds its
  // lookup's sockets, then one or two descriptors; at least 1); further
  // fetches wait in a queue, in order, and their time-out starts only when
  // they start. Idle connections kept for reuse
  // are capped at the same number. Default kDefaultMostWebFetchesInFlight.
  // Never raises.
  void SetMostInFlight(int count);

  // Ends every transfer in flight, every lookup and every waiting fetch at
  // once, each with done(Stopped), and starts nothing from then on: a later
  // Fetch gets done(Stopped) at once. Returns when every `done` has been
  // called, at the latest after kWebFetcherStopBound (the rest are still
  // called, as soon as the thread can), and at once when called from a
  // `done` (on the fetcher's thread), where the rest end as soon as that
  // `done` returns. Thread-safe; a second call changes nothing. Never
  // raises.
  void Stop();

  // Fetches started or waiting (tests, measurements).
  int Pending() const;

 private:
  struct Waiting {
    WebFetch request;
    std::function<void(WebFetchVerdict)> done;
  };
  struct SlistDeleter {
    void operator()(curl_slist* list) const;
  };
  struct ShareDeleter {
    void operator()(CURLSH* share) const;
  };
  struct Transfer {
    // The addresses handed to libcurl, and the name cache of this fetch
    // alone that holds them (libcurl reads both while the handle lives, so
    // they go after it).
    std::unique_ptr<curl_slist, SlistDeleter> addresses;
    std::unique_ptr<CURLSH, ShareDeleter> names;
    CurlHandle handle;
    std::function<void(WebFetchVerdict)> done;
  };
  // A fetch whose names are being looked up, one after the other.
  struct LookingUp {
    Transfer transfer;
    WebNameLookup lookUp;
    // Every host libcurl resolves for the fetch, in its order; `next` is
    // the one being looked up.
    std::vector<WebHostName> hosts;
    std::size_t next = 0;
    // What was found so far, as CURLOPT_RESOLVE takes it.
    std::vector<std::string> entries;
    std::chrono::steady_clock::time_point deadline;
  };
  // Where lookups leave what they found; shared with them, since one may
  // report after the fetcher is gone.
  struct Inbox;

  // Makes the multi handle and the thread, once; false when either cannot
  // be had. Called with `mutex_` held.
  bool StartThreadLocked();
  void Run();
  // Moves waiting fetches into the multi handle (or their lookup) while
  // there is room; returns how many ended at once instead.
  int StartWaitingFetches();
  // Hands `transfer` to the multi handle; false, with done(Failed), when
  // it refuses it.
  bool AddTransfer(Transfer transfer);
  // Asks for the next name of the fetch `id` (lookingUp_), or, once every
  // name is found, hands the fetch to libcurl with what was found; true
  // when the fetch ended instead (done(Failed)).
  bool LookUpNextName(std::uint64_t id);
  // Hands a fetch whose every name was found to libcurl; false, with
  // done(Failed), when that cannot be done.
  bool StartLookedUp(LookingUp lookup);
  // Starts the transfers whose lookups reported, and fails those whose
  // time-out passed first; returns how many ended.
  int TakeLookups();
  // The time until the next lookup's time-out, at most `longest` ms.
  int MsUntilNextLookupEnds(int longest) const;
  // Hands on the verdict of every finished transfer; returns how many.
  int FinishTransfers();
  // Hands `verdict` on for one fetch that has left the fetcher.
  void EndOne(const std::function<void(WebFetchVerdict)>& done, WebFetchVerdict verdict);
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
  std::shared_ptr<Inbox> inbox_;
  // The fetcher thread's own.
  std::unordered_map<CURL*, Transfer> inFlight_;
  std::unordered_map<std::uint64_t, LookingUp> lookingUp_;
  std::uint64_t lastLookup_ = 0;
  int appliedMostInFlight_ = 0;
};

}  // namespace korvane
