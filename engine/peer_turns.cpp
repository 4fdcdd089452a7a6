// Turns per peer.

#include "korvane/engine/peer_turns.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace korvane {

PeerTurns::PeerTurns(std::size_t perPeer) : perPeer_(std::max<std::size_t>(1, perPeer)) {}

void PeerTurns::Take(const std::string& peer, std::function<void()> start, std::function<void()> dropped) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    if (dropped) dropped();
    return;
  }
  // A reference to the entry outlives the lock's gaps: only its own erasure
  // ends it, and a peer with a turn taken is never erased.
  auto& entry = *peers_.try_emplace(peer).first;
  Peer& turns = entry.second;
  if (!turns.waiting.empty() || turns.taken >= perPeer_) {
    try {
      turns.waiting.push_back(Waiting{std::move(start), std::move(dropped)});
    } catch (...) {
      ForgetIfIdle(entry);
      throw;
    }
    return;
  }
  ++turns.taken;
  lock.unlock();
  try {
    start();
  } catch (...) {
    lock.lock();
    --turns.taken;
    // Whatever a start handed on the freed turn raises yields to this one.
    (void)HandOn(lock, entry);
    throw;
  }
}

void PeerTurns::Give(const std::string& peer) {
  std::unique_lock lock(mutex_);
  const auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.taken == 0) return;
  --it->second.taken;
  if (const std::exception_ptr raised = HandOn(lock, *it)) std::rethrow_exception(raised);
}

void PeerTurns::Stop() {
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::size_t waiting = 0;
    for (const auto& [name, turns] : peers_) waiting += turns.waiting.size();
    ended.reserve(waiting);  // raises before anything changed, if at all
    stopped_ = true;
    for (auto it = peers_.begin(); it != peers_.end();) {
      Peer& turns = it->second;
      for (; !turns.waiting.empty(); turns.waiting.pop_front())
        if (turns.waiting.front().dropped) ended.push_back(std::move(turns.waiting.front().dropped));
      if (turns.taken == 0 && !turns.handing)
        it = peers_.erase(it);
      else
        ++it;
    }
  }
  std::exception_ptr raised;
  for (auto& end : ended) {
    try {
      end();
    } catch (...) {
      if (!raised) raised = std::current_exception();
    }
  }
  if (raised) std::rethrow_exception(raised);
}

std::size_t PeerTurns::PeersHeld() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

// Runs the waiting starts of `peer` while it has turns free, one thread at a
// time: a turn given back meanwhile, on this thread (a start that gives its
// turn back at once) or another, only makes room that this loop sees when
// it looks again, so a run of starts never nests. A start that raises gives
// its turn back; the first thing raised is returned. The caller holds
// `lock`, as on return.
std::exception_ptr PeerTurns::HandOn(std::unique_lock<std::mutex>& lock, Peers::value_type& peer) {
  Peer& turns = peer.second;
  std::exception_ptr raised;
  if (!turns.handing) {
    turns.handing = true;
    while (!stopped_ && turns.taken < perPeer_ && !turns.waiting.empty()) {
      std::function<void()> start = std::move(turns.waiting.front().start);
      turns.waiting.pop_front();
      ++turns.taken;
      lock.unlock();
      try {
        start();
      } catch (...) {
        if (!raised) raised = std::current_exception();
        start = nullptr;
        lock.lock();
        --turns.taken;
        continue;
      }
      start = nullptr;  // what it holds goes outside the lock
      lock.lock();
    }
    turns.handing = false;
  }
  ForgetIfIdle(peer);
  return raised;
}

// Erases `peer` when no turn of it is taken, none waits, and no thread hands
// out its turns: it then costs nothing. The caller holds mutex_.
void PeerTurns::ForgetIfIdle(Peers::value_type& peer) {
  const Peer& turns = peer.second;
  if (turns.taken == 0 && turns.waiting.empty() && !turns.handing) peers_.erase(peers_.find(peer.first));
}

bool TakePeerTurn::await_suspend(std::coroutine_handle<> waiting) {
  waiting_ = waiting;
  turns_.Take(
      peer_, [this] { Decide(true); }, [this] { Decide(false); });
  return SuspendUndecided();
}

}  // namespace korvane
