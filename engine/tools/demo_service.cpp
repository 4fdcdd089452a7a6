// korvane_demo_service start|stop <display name>: starts or stops a service
// through the service manager the registry names and waits for it. Used by
// scripts/demo.sh; not installed. Exit code 0 when the service did so.

#include <iostream>
#include <string>

#include "korvane/common/service_control.h"

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc != 3 || (std::string(argv[1]) != "start" && std::string(argv[1]) != "stop")) {
    std::cerr << "usage: korvane_demo_service start|stop <display name>\n";
    return 2;
  }
  const std::string name = ServiceNameFromDisplayName("", argv[2]);
  if (name.empty()) {
    std::cerr << "no service named \"" << argv[2] << "\"\n";
    return 1;
  }
  const bool done = std::string(argv[1]) == "start" ? StartServiceAndWait("", name) : StopServiceAndWait("", name);
  return done ? 0 : 1;
}
