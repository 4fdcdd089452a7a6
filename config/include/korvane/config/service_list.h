#pragma once
// The services of a computer for the service picker: their display names,
// a service's state and its key name.

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class TServiceManager {
 public:
  // Display names filled by ListServices.
  std::vector<std::string> Services;

  // Adds the display names of every service of Computer ("" the local
  // computer) to Services, without clearing it first, and sorts Services
  // without regard to letter case. Raises ServiceError when the computer's
  // services cannot be listed (another computer).
  void ListServices(std::string_view computer);
  // The state of the service with this display name (1 stopped ... 7 paused);
  // 1000 when any step fails, an unknown display name included.
  int GetServiceStatus(std::string_view displayName, std::string_view computer);
  // The key name of the service with this display name; "" on any failure
  // and for a key name longer than 254 characters.
  std::string GetServiceKeyName(std::string_view computer, std::string_view displayName);
};

}  // namespace korvane
