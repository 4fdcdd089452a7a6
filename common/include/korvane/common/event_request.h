#pragma once
// Event-log request files: one ini file per entry, dropped into "ev/" of the
// installation folder for the event-log writer.
//
// A request is named by the local date and time of writing,
// "ddmmyyyy_hhmmss.ev" (13122026_184500.ev); a second request within the
// same second gets "ddmmyyyy_hhmmss_1.ev", then "_2" and so on, so no request
// ever lands in another one's file. The file is written under a temporary
// name that does not end in ".ev" and appears under its final name only when
// complete. It holds section "ev" with the keys Host, User, Password
// (enciphered with the stored-value cipher), EventSource, EventMessage,
// EventType, EventID and EventCategory, in this order. The folder and its
// files are readable by their owner only.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace korvane {

struct EventRequest {
  std::string host;      // machine whose log receives the entry; "" local
  std::string user;      // account used to connect to that machine
  std::string password;  // plain; stored enciphered
  std::string eventSource;
  std::string eventMessage;
  std::int32_t eventId = 0;
  std::int32_t eventType = 0;  // 0 information, 1 warning, 2 error, 3 audit success, 4 audit failure
  std::int32_t eventCategory = 0;
};

// Writes one request into GetAppPath's "ev/" folder, named by the current
// local time. Raises RegistryError when AppPath is missing or not a string,
// and std::runtime_error when the file cannot be written (for example
// because "ev/" is missing).
void WriteEventRequest(std::string_view host, std::string_view user, std::string_view password,
                       std::string_view eventSource, std::string_view eventMessage, std::int32_t eventId,
                       std::int32_t eventType, std::int32_t eventCategory);

// "ddmmyyyy_hhmmss" of a local time.
std::string EventRequestBaseName(const std::tm& localTime);

// Writes Request into Folder (ending in "/") as of the local time When;
// returns the full name of the file. Raises std::runtime_error when it
// cannot be written.
std::string WriteEventRequestFile(const std::string& folder, const EventRequest& request, std::time_t when);

}  // namespace korvane
