#pragma once
// Turns per peer: at most a few jobs of one peer (an ODBC data source, named
// by its text) at once, the rest waiting in order, so that a peer that
// blocks every call holds only a few threads of a pool and the others serve
// every other monitor.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane/engine/turn_gate.h"
#include "korvane/engine/worker_pool.h"

namespace korvane {

// The checks of one peer that run at once; a browser's few connections per
// host: a peer that answers serves a couple at a time as well as more, and
// one that blocks holds no more threads than this.
inline constexpr std::size_t kChecksPerPeer = 2;
// The alerts' e-mails to one mail server under way at once: a storm of
// failures sends its mails a few at a time, as mail servers take them (many
// refuse more connections from one client), the rest waiting their turn
// without a thread.
inline constexpr std::size_t kMailsPerServer = 8;

// The turns of every peer: each has `perPeer` turns; a job that takes one
// starts at once, the rest wait in order for one to be given back. A peer
// with no turn taken and no job waiting is forgotten, so the memory is that
// of the peers busy now, however many were ever seen. All members are
// thread-safe; `start` and `dropped` run outside its lock and may call it
// again.
class PeerTurns {
 public:
  // Turns of `perPeer` jobs (at least one) of each peer at once.
  explicit PeerTurns(std::size_t perPeer);
  PeerTurns(const PeerTurns&) = delete;
  PeerTurns& operator=(const PeerTurns&) = delete;

  // Runs `start` now, on this thread, when fewer than the turns of `peer`
  // are taken and none waits before it; else queues it behind the others of
  // `peer`. Its turn is taken until Give. After Stop, `dropped` runs here
  // instead (as it does when Stop drops `start` while it waits). `start`
  // should hand its work on (to a pool) rather than run it: the start of a
  // waiting job runs on whichever thread gives the turn it takes. A `start`
  // that raises gives its turn back; the first thing raised is passed on
  // once the turns it freed are handed on.
  void Take(const std::string& peer, std::function<void()> start, std::function<void()> dropped);
  // Gives back a turn of `peer` taken by Take. The next waiting `start` of
  // `peer`, if any, takes it and runs on this thread; should another thread
  // already be handing out turns of `peer`, that one runs it (so starts
  // that give their turns back at once never nest). A Give for a peer with
  // no turn taken does nothing.
  void Give(const std::string& peer);
  // Every waiting job ends with its `dropped`, on this thread (each peer's
  // in the order they came), and every later Take too. Turns taken stay so
  // until given back. A second call changes nothing. Should a `dropped`
  // raise, the rest still run, and the first thing raised is passed on.
  void Stop();

  // Peers with a turn taken or a job waiting: those it keeps memory for
  // (tests, measurements).
  std::size_t PeersHeld() const;

 private:
  struct Waiting {
    std::function<void()> start;
    std::function<void()> dropped;
  };
  struct Peer {
    std::size_t taken = 0;
    bool handing = false;  // a thread runs this peer's waiting starts (HandOn)
    Ring<Waiting> waiting{4};
  };
  using Peers = std::unordered_map<std::string, Peer>;

  std::exception_ptr HandOn(std::unique_lock<std::mutex>& lock, Peers::value_type& peer);
  void ForgetIfIdle(Peers::value_type& peer);

  const std::size_t perPeer_;
  mutable std::mutex mutex_;  // guards everything below
  Peers peers_;
  bool stopped_ = false;
};

// A turn of `peer` for a coroutine: `co_await TakePeerTurn(turns, peer)`
// gives true with a turn, which the coroutine gives back (PeerTurns::Give)
// once its work has ended, and false once `turns` is stopped (no turn). A
// coroutine that waited goes on on the thread that gave a turn back (or of
// Stop).
class TakePeerTurn : public TurnDecision {
 public:
  TakePeerTurn(PeerTurns& turns, std::string peer) : turns_(turns), peer_(std::move(peer)) {}
  bool await_suspend(std::coroutine_handle<> waiting);

 private:
  PeerTurns& turns_;
  std::string peer_;
};

}  // namespace korvane
