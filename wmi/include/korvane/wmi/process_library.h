#pragma once
// What the process library does, over a process table: list the names of
// the processes, and end the first process that matches a text. The shared
// library's two exports call these with the /proc table; tests call them
// with a double.

#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/process_table.h"

namespace korvane::wmi {

struct WmiOutcome {
  bool ok = true;
  std::string error;  // the message of the error to raise, when not ok
};

// True when `process` reads as a decimal integer (an optional sign, then
// digits, within 32 bits) other than "-1": it is then compared, as text,
// with the process ids.
bool IsProcessIdText(std::string_view process);

// Appends the name of every process of `machine` ("" or the local computer)
// to `list`, in pid order. Another computer, or an unreadable list, fails
// and leaves `list` as it was.
WmiOutcome ListProcessNames(ProcessTableBase& table, std::string_view machine, std::vector<std::string>& list);

// Ends, with SIGKILL, the first process of `machine` whose pid written in
// decimal equals `process` (when IsProcessIdText) or whose name equals it
// exactly (otherwise). No match, or a process that ends before it is
// signalled, is no error and ends nothing. A refused signal fails with
// "Access denied", any other with the system's text.
WmiOutcome TerminateMatchingProcess(ProcessTableBase& table, std::string_view machine, std::string_view process);

}  // namespace korvane::wmi
