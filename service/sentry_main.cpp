// KorvaneSentry: restarts the monitoring service when its engine leaks
// descriptors or memory. Runs until it is ended from outside or a limit
// cannot be read.

#include <iostream>

#include "korvane/common/service_control.h"
#include "korvane/service/sentry.h"

int main() {
  using namespace korvane;
  try {
    std::cout << "Starting worker thread..." << std::endl;
    Sentry sentry(*ProcessTable(), [] { return RestartServiceAndWait("KvMon", ""); }, std::cout);
    std::cout << "worker thread started..." << std::endl;
    return sentry.Run(kSentryPeriod, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "KorvaneSentry: " << e.what() << std::endl;
    return 1;
  }
}
