// KorvaneModemSim: plays a well-behaved GSM modem on a pseudo-terminal, so
// that the SMS sender can be tried without a modem. Prints the port's path,
// then every command it receives, until it is interrupted.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korvane/delivery/simulated_modem.h"

namespace {

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<%02X>", b);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0) {
      echo = true;
    } else {
      std::fprintf(stderr, "usage: %s [--echo]\n", argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  // Block the ending signals before the modem's thread starts, and wait for
  // them here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  korvane::sim::SimulatedModem modem;
  modem.SetEcho(echo);
  modem.SetCommandObserver([](const std::string& command) {
    std::printf("received: %s\n", Printable(command).c_str());
    std::fflush(stdout);
  });
  if (!modem.Start()) {
    std::fprintf(stderr, "cannot open a pseudo-terminal: %s\n", modem.Error().c_str());
    return 1;
  }
  std::printf("%s\n", modem.SlavePath().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  modem.Stop();
  return 0;
}
