#pragma once
// The event-log writer HalvikJournal: takes the event-log requests of the
// installation's "ev/" folder and writes each as one record into the
// machine's event log.
//
// A pass takes every regular file whose name ends in ".ev" (any letter
// case) and does not
// start with "." (a request still being written has a hidden name), in the
// order of their names, and deletes each one after handling it, whether its
// record was written or not. A request that cannot be written leaves one
// line on the error stream naming the file and the reason (never the
// password). A request for another computer cannot be served from Linux.
//
// The record: source EventSource; id EventID (a 32-bit number); type by
// EventType: "0" information, "1" warning, "2" error, "3" audit success, "4"
// audit failure, any other text success; category the low 16 bits of
// EventCategory (a number); the text EventMessage. It goes to the log that
// the source names (an action names its log as the source), else to
// Application.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/platform/event_log.h"

namespace korvane {

struct EventWriterPass {
  int written = 0;
  int failed = 0;
};

// The largest request file that is read: a larger one is refused like any
// request that cannot be written (one line, then deleted).
inline constexpr std::size_t kMaxEventRequestBytes = 1024 * 1024;

// The record type of an EventType text.
EventRecordType EventTypeFromText(std::string_view text);

// Handles the request file Path: writes its record into Log. Returns why it
// could not be written; empty when it was. Does not delete the file. Never
// raises.
std::optional<std::string> WriteRequestRecord(const std::string& path, EventLog& log);

// One pass over Folder (ending in "/"). Never raises.
EventWriterPass WriteEventRequests(const std::string& folder, EventLog& log, std::ostream& errors);

// The daemon: a pass every Period over GetAppPath() + "ev/" into
// MachineEventLog(), both taken afresh at every pass, until SIGTERM or
// SIGINT arrives. Returns the exit code.
int RunEventWriter(std::chrono::milliseconds period, std::ostream& errors);

}  // namespace korvane
