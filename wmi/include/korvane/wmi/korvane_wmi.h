#pragma once
// libKorvaneWmi.so: the process library of the window's process picker and
// the engine's terminate-process action. Two exports; both raise WmiError on
// failure and return nothing. Texts are zero-terminated UTF-8; a null
// pointer reads as "". An empty machine is the local computer; user and
// password are the caller's own credentials when empty, and play no part on
// the local computer. Processes of another computer cannot be reached from
// Linux: both exports raise for them.
//
// The caller owns `list` and every string added to it; the library shares
// the caller's C++ runtime, so the strings need no special release.

#include <stdexcept>
#include <string>
#include <vector>

#define KORVANE_WMI_EXPORT __attribute__((visibility("default")))

namespace korvane::wmi {

class KORVANE_WMI_EXPORT WmiError : public std::runtime_error {
 public:
  explicit WmiError(const std::string& message);
  ~WmiError() override;
};

}  // namespace korvane::wmi

extern "C" {

// Appends the name of every process of `machine` to `*list`, in pid order;
// entries already in the list stay.
KORVANE_WMI_EXPORT void ListProcesses(const char* machine, const char* user, const char* password,
                                      std::vector<std::string>* list);

// Ends the first process of `machine` that matches `process`: its pid when
// `process` is a decimal number other than "-1", else its whole name (case
// counts). A process that is not found is no error.
KORVANE_WMI_EXPORT void TerminateProcess(const char* machine, const char* user, const char* password,
                                         const char* process);
}
