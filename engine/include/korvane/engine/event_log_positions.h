#pragma once
// Where each event-log monitor of an engine stopped reading, per log: the
// event-log check's memory between its checks. The engine holds one
// (EngineState::eventLogPositions), so two engines share nothing and nothing
// outlives its engine.

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvane {

class TMonitoring;

class EventLogPositions {
 public:
  // One monitor's positions: log name -> position of the last record read.
  struct Kept {
    // The monitor object they belong to: a section rewritten as another
    // monitor starts afresh.
    const TMonitoring* monitor = nullptr;
    std::map<std::string, std::string> positions;
  };

  // The positions of the monitor `monitor` at section `index`; none when
  // nothing is kept for it (a first check, or the section now holds another
  // monitor). Thread-safe.
  Kept Load(int index, const TMonitoring& monitor) const {
    std::lock_guard lock(mutex_);
    const auto it = byIndex_.find(index);
    if (it == byIndex_.end() || it->second.monitor != &monitor) return Kept{&monitor, {}};
    return it->second;
  }
  // Keeps `kept` for section `index`. Thread-safe.
  void Save(int index, Kept kept) {
    std::lock_guard lock(mutex_);
    byIndex_[index] = std::move(kept);
  }
  // Forgets every position: the engine's next run takes them afresh, so
  // records written while it was not running never alert. Thread-safe.
  void Clear() {
    std::lock_guard lock(mutex_);
    byIndex_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, Kept> byIndex_;  // guarded by mutex_
};

}  // namespace korvane
