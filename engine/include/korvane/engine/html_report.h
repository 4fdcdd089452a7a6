#pragma once
// The HTML status report: one table row per monitor of the monitor file
// (what is watched, its type, interval, status and alert count), written in
// Windows-1252 to "Temp/Temp.htm" of the installation folder and then copied
// over the settings' [Summary] SummaryFile.
//
// Values are HTML-escaped; a character the code page cannot hold is written
// as a numeric character reference. The headings are English when the
// registry value Language is exactly "english", German otherwise (a missing
// value included).

#include <mutex>
#include <string>
#include <string_view>

namespace korvane {

// GenerateSummary of section Summary, from a fresh load of the settings.
// False when the settings cannot be read. Never raises.
bool IsSummaryEnabled();

class StatusFile;

// The page's text (UTF-8) for the monitor file in Language: as the engine's
// view of it (`monitorFile`, the engine's one parsed copy) shows it, or as
// the file is now when `monitorFile` is nullptr.
std::string BuildReportPage(std::string_view language, StatusFile* monitorFile = nullptr);

// The page as stored: Windows-1252, with numeric references for characters
// outside the code page.
std::string EncodeReportPage(std::string_view utf8);

// What the last status report came to, so that the text log tells a
// change, not every pass. The engine holds its own; a test that writes the
// report itself holds one. Thread-safe.
class ReportOutcome {
 public:
  enum class Kind { None, Ok, WriteFailed, CopyFailed };
  // Takes `kind` as the last outcome; true when the log should say so: a
  // failure that differs from the last outcome, or success after a failure.
  bool Record(Kind kind);

 private:
  std::mutex mutex_;
  Kind last_ = Kind::None;
};

// Writes the page (the language from the registry; the monitor file as
// BuildReportPage reads it) to the work file and copies it to SummaryFile
// (when set). A failure of either step writes one text-log line when the
// outcome changes from `lastOutcome`, not one per pass. Never raises.
void WriteStatusReport(ReportOutcome& lastOutcome, StatusFile* monitorFile = nullptr);

// The work file: GetAppPath() + "Temp/Temp.htm".
std::string ReportWorkFileName();

}  // namespace korvane
