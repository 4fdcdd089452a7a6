#pragma once
// libldap's first use held back until a test lets it go (SetLdapFirstUse),
// as a silent system resolver holds it at a boot: LDAP tests meanwhile find
// the library not ready. From the construction the library reads as not
// ready; the destructor lets the first use go and puts the built-in one
// back.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "korvane/engine/host_probes.h"

namespace korvane::test {

class HeldLdapLibrary {
 public:
  HeldLdapLibrary() : gate_(std::make_shared<Gate>()) {
    // The gate is the first use's own: it may still be held while this
    // object goes.
    SetLdapFirstUse([gate = gate_] {
      {
        std::unique_lock lock(gate->mutex);
        gate->begun = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
      }
      MakeLdapFirstUse();
    });
  }
  ~HeldLdapLibrary() {
    LetGo();
    SetLdapFirstUse(nullptr);
  }
  HeldLdapLibrary(const HeldLdapLibrary&) = delete;
  HeldLdapLibrary& operator=(const HeldLdapLibrary&) = delete;

  // True when the first use has begun (and is held) within `limit`.
  bool WaitUntilBegun(std::chrono::milliseconds limit) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return gate_->begun; });
  }
  // Lets the first use go on: the library is ready soon after.
  void LetGo() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

}  // namespace korvane::test
