/*
 * Lists a computer's services by display name and answers a service's status by its display name,
 * which is first turned into the service's key name through the current service backend. Listing
 * raises ServiceError when it fails, while the two lookups turn every failure into
 * kServiceStateUnknown or an empty key name.
 */
#include "korvane/config/service_list.h"

#include <algorithm>

#include "korvane/common/service_control.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

void TServiceManager::ListServices(std::string_view computer) {
  auto manager = CurrentServiceBackend();
  if (!manager->OpenMachine(computer))
    throw ServiceError("The services of the computer \"" + std::string(computer) +
                       "\" cannot be listed: only the local computer can be reached");
  const ServiceListing listing = manager->ListServices();
  if (!listing.ok) throw ServiceError("The services cannot be listed: " + listing.error);
  // The names are appended to what Services already holds; nothing is cleared first.
  for (const auto& s : listing.services) Services.push_back(s.displayName);
  // The sort ignores letter case and is stable, so two names that differ only in case, such as
  // "abc" and "ABC", keep the order the backend gave them.
  std::stable_sort(Services.begin(), Services.end(), [](const std::string& a, const std::string& b) {
    return AnsiLowerCase(a) < AnsiLowerCase(b);
  });
}

int TServiceManager::GetServiceStatus(std::string_view displayName, std::string_view computer) {
  try {
    const std::string key = GetServiceKeyName(computer, displayName);
    // An empty key name means the name could not be resolved, which reads as an unknown state.
    if (key.empty()) return kServiceStateUnknown;
    return korvane::GetServiceStatus(computer, key);
  } catch (...) {
    return kServiceStateUnknown;
  }
}

std::string TServiceManager::GetServiceKeyName(std::string_view computer, std::string_view displayName) {
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine(computer)) return std::string();
    const auto key = manager->KeyNameFromDisplayName(displayName);
    // The answer's buffer holds 255 characters including the terminator.
    if (!key || key->size() > 254) return std::string();
    return *key;
  } catch (...) {
    return std::string();
  }
}

}  // namespace korvane
