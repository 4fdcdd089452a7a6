// The web page test and the free-space probe behind their seams.

#include "korvane/engine/check_probes.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "korvane/common/http_site.h"
#include "korvane/common/system_utils.h"
#include "korvane/common/web_fetcher.h"
#include "korvane/engine/check_seam.h"

namespace korvane {

namespace {

CheckSeam<WebPageTestFunction>& WebPageSeam() {
  static CheckSeam<WebPageTestFunction> seam(FetchWebPage);
  return seam;
}

CheckSeam<FreeSpaceFunction>& FreeSpaceSeam() {
  static CheckSeam<FreeSpaceFunction> seam(GetDiskFreeBytes);
  return seam;
}

// The host tests under way, and those waiting for one of them to end.
class HostTestGate {
 public:
  void SetMost(std::size_t most) {
    std::unique_lock lock(mutex_);
    most_ = std::max<std::size_t>(1, most);
    Drain(lock);
  }

  void Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(Pending{&loop, std::move(job), std::move(done)});
    Drain(lock);
  }

 private:
  struct Pending {
    EventLoop* loop;
    HostTestJob job;
    std::function<void(HostTestResult)> done;
  };

  // Starts waiting tests while there is room. One thread at a time does
  // so; a test that ends meanwhile only makes room, which that thread sees
  // when it looks again (so a run of tests that end at once never nests).
  void Drain(std::unique_lock<std::mutex>& lock) {
    if (draining_) return;
    draining_ = true;
    while (running_ < most_ && !waiting_.empty()) {
      Pending next = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
      lock.unlock();
      Launch(std::move(next));
      lock.lock();
    }
    draining_ = false;
  }

  void Launch(Pending pending) {
    StartHostTest(*pending.loop, std::move(pending.job),
                  [this, done = std::move(pending.done)](HostTestResult result) {
                    Ended();
                    done(std::move(result));
                  });
  }

  void Ended() {
    std::unique_lock lock(mutex_);
    --running_;
    Drain(lock);
  }

  std::mutex mutex_;
  std::size_t most_ = 512;
  std::size_t running_ = 0;
  bool draining_ = false;
  std::deque<Pending> waiting_;
};

HostTestGate& HostTests() {
  static HostTestGate* gate = new HostTestGate();  // lives as long as the loop's callbacks
  return *gate;
}

}  // namespace

bool FetchWebPage(const WebPageRequest& request) {
  TCheckHTTPSite site;
  return site.CheckUrl(request.url, request.proxyHost, request.proxyPort, request.proxyUsername, request.proxyPassword,
                       request.timeoutSeconds);
}

void StartWebPageTest(const WebPageRequest& request, std::function<void(bool passed)> done) {
  if (const auto set = WebPageSeam().Override()) {
    done((*set)(request));  // a test's own answer, given at once
    return;
  }
  WebFetcher::Shared().Fetch(WebFetch{request.url, request.proxyHost, request.proxyPort, request.proxyUsername,
                                      request.proxyPassword, request.timeoutSeconds},
                             std::move(done));
}

void SetWebFetchConcurrency(std::size_t fetches) {
  WebFetcher::Shared().SetMostInFlight(static_cast<int>(std::min<std::size_t>(fetches, 1 << 20)));
}

void StartHostTestInTurn(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
  HostTests().Start(loop, std::move(job), std::move(done));
}

void SetHostTestConcurrency(std::size_t tests) { HostTests().SetMost(tests); }

WebPageTestFunction WebPageTest() { return WebPageSeam().Get(); }
WebPageTestFunction SetWebPageTest(WebPageTestFunction test) { return WebPageSeam().Set(std::move(test)); }

FreeSpaceFunction FreeSpaceProbe() { return FreeSpaceSeam().Get(); }
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe) { return FreeSpaceSeam().Set(std::move(probe)); }

}  // namespace korvane
