#pragma once
// The application log (the text log) for the log viewer and the options
// dialog: read all its lines, or empty it.

#include <string>
#include <vector>

namespace korvane {

class TAppLog {
 public:
  // Reads the lines of the text log named by the settings' LogFile. A
  // missing log is created empty, with its folders. Raises
  // std::runtime_error when an existing log cannot be read.
  TAppLog();

  // The lines of the text log at construction, as UTF-8 text.
  std::vector<std::string> Lines;
};

// Empties the text log (GetLogFileName). A missing log stays missing.
// Raises std::runtime_error when an existing log cannot be emptied.
void ClearAppLog();

}  // namespace korvane
