// The two exports of libKorvaneWmi.so over the /proc process table.

#include "korvane/wmi/korvane_wmi.h"

#include "korvane/platform/process_table.h"
#include "korvane/wmi/process_library.h"

namespace korvane::wmi {

// The message becomes the text of what().
WmiError::WmiError(const std::string& message) : std::runtime_error(message) {}
WmiError::~WmiError() = default;

namespace {

// A null pointer becomes an empty view, so it reads as "".
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// Turns a failed outcome into a WmiError carrying the outcome's message.
void RaiseOnFailure(const WmiOutcome& outcome) {
  if (!outcome.ok) throw WmiError(outcome.error);
}

}  // namespace

}  // namespace korvane::wmi

using korvane::ProcProcessTable;
using korvane::wmi::RaiseOnFailure;
using korvane::wmi::Text;

// User and password are unnamed and never read. A null list raises before the process table is
// read.
extern "C" void ListProcesses(const char* machine, const char* /*user*/, const char* /*password*/,
                              std::vector<std::string>* list) {
  if (!list) throw korvane::wmi::WmiError("ListProcesses: no list to fill");
  // Each call builds its own table, so no state is kept between calls.
  ProcProcessTable table;
  RaiseOnFailure(korvane::wmi::ListProcessNames(table, Text(machine), *list));
}

extern "C" void TerminateProcess(const char* machine, const char* /*user*/, const char* /*password*/,
                                 const char* process) {
  ProcProcessTable table;
  RaiseOnFailure(korvane::wmi::TerminateMatchingProcess(table, Text(machine), Text(process)));
}
