#pragma once
// A Notifier for tests: records every call (thread-safe) and hands back
// scripted action results. It can be told to throw, to show that a failing
// alerter never stops the failure path.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/engine/notifier.h"

namespace korvane {

class RecordingNotifier final : public Notifier {
 public:
  struct Call {
    std::string what;  // "actions", "failure", "backok"
    int index = -1;
    std::string className;
    int failureKind = -1;
    std::vector<std::string> actionResults;  // "failure" only
    bool operator==(const Call&) const = default;
  };

  std::vector<std::string> RunActions(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"actions", notice.index, std::string(notice.className), notice.failureKind, {}});
    if (throwOnActions_) throw std::runtime_error("action runner failed");
    return actionResults_;
  }
  void SendFailureAlert(const Notice& notice, const std::vector<std::string>& actionResults) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"failure", notice.index, std::string(notice.className), notice.failureKind, actionResults});
  }
  void SendBackOkAlert(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"backok", notice.index, std::string(notice.className), notice.failureKind, {}});
  }

  void SetActionResults(std::vector<std::string> results) {
    std::lock_guard lock(mutex_);
    actionResults_ = std::move(results);
  }
  void SetThrowOnActions(bool value) {
    std::lock_guard lock(mutex_);
    throwOnActions_ = value;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The "what" of every call, in order.
  std::vector<std::string> Kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.what);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::string> actionResults_;
  bool throwOnActions_ = false;
};

}  // namespace korvane
