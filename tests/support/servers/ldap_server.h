#pragma once
// A minimal LDAP responder: it answers each bind request with the result
// code of its script (0 success, 49 invalid credentials, 53 unwilling to
// perform), after the script's delay, and records the bind names it saw; an
// unbind ends the connection. Any other request is left unanswered.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct LdapScript {
  int bindResult = 0;
  // Never answers (a server that accepts and hangs).
  bool silent = false;
  // How long it takes to answer a bind (a slow server).
  std::chrono::milliseconds answerDelay{0};
};

class LdapServer : public LocalServer {
 public:
  explicit LdapServer(LdapScript script = {});
  ~LdapServer() override;

  // One entry per bind request: "name=<bind name> password=<length>" (the
  // password's length only).
  std::vector<std::string> Binds() const;

 protected:
  void Serve(ServerConnection& connection) override;

 private:
  LdapScript script_;
  mutable std::mutex bindsMutex_;
  std::vector<std::string> binds_;
};

}  // namespace korvane::test
