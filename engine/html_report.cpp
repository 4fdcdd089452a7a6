// The HTML status report.

#include "korvane/engine/html_report.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/texts.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitoring.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_frame.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

// A line break inside one item: LF then CR, as the page has always had it.
constexpr std::string_view NL = "\n\r";

// Escapes only the four characters that can end a tag or an attribute value. Every other byte
// passes through, multi-byte UTF-8 included, for EncodeReportPage to deal with later. Example:
// `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One report column: `width` and the two header texts are used only in the header row, and
// `cellPrefix` opens each data cell of that column.
struct Column {
  std::string_view width, german, english, cellPrefix;
};

// The order must match the `values` array in BuildReportPage (resource, type, interval, status,
// alerts), which indexes this table 0 to 4. Adding a column means changing both and the loop bound
// of 5.
const Column kColumns[] = {
    {"21%", "Ressource", "Resource", "  <td width=\"31%\" height=\"6\"><font face=\"Arial\" size=\"2\">"},
    {"13%", "Monitoring Typ", "Monitoring Type",
     "  <td width=\"13%\" height=\"6\"><font face=\"Arial\" size=\"2\">&nbsp;"},
    {"13%", "Check Intervall", "Check Interval",
     "  <td width=\"13%\" height=\"6\">&nbsp;<font size=\"2\" face=\"Arial\">"},
    {"11%", "Status", "Status", "  <td width=\"11%\" height=\"6\">&nbsp;<font face=\"Arial\" size=\"2\">"},
    {"14%", "Alarmf\xC3\xA4lle", "Alerts", "  <td width=\"14%\" height=\"6\">&nbsp;<font face=\"Arial\" size=\"2\">"},
};

struct RowValues {
  std::string resource, type, interval, status;
};

std::string Field(const TMonitoring& m, std::string_view key) {
  const std::string* f = m.StringField(key);
  return f ? *f : std::string();
}

// A null monitor and the four listed type words give an all-empty row. Other types get interval
// and status, then resource and type by type word. EVENTLOG sets only the type, and any other word
// leaves resource and type empty.
RowValues ValuesOf(const TMonitoring* m) {
  RowValues v;
  if (!m) return v;
  const std::string_view word = m->TypeWord();
  if (word == "ISDN" || word == "USERGROUP" || word == "PRINTER" || word == "ZUNOMAILLOOP") return v;
  v.interval = Field(*m, "CheckInterval");
  v.status = Field(*m, "Status");
  if (word == "SERVICE") {
    // The cast relies on the type word "SERVICE" belonging only to a TServiceMon object.
    const auto& s = static_cast<const TServiceMon&>(*m);
    // Example: DisplayName "Spooler" with an empty Computername gives "Spooler (Localhost)".
    v.resource = s.DisplayName + " (" + (s.Computername.empty() ? "Localhost" : s.Computername) + ")";
    v.type = GetResString(41);
  } else if (word == "FILE") {
    v.resource = Field(*m, "Filename");
    v.type = GetResString(42);
  } else if (word == "PROCESS") {
    v.resource = Field(*m, "Filename");
    v.type = GetResString(43);
  } else if (word == "HOST") {
    v.resource = Field(*m, "Host");
    v.type = "Host";
  } else if (word == "DIRECTORY") {
    v.resource = Field(*m, "Directory");
    v.type = GetResString(45);
  } else if (word == "SQL") {
    v.resource = Field(*m, "UserDSN");
    v.type = GetResString(260);
  } else if (word == "DRIVE") {
    v.resource = Field(*m, "Drive");
    v.type = GetResString(44);
  } else if (word == "WEBSITE") {
    v.resource = Field(*m, "URL");
    v.type = GetResString(391);
  } else if (word == "SCRIPT") {
    v.resource = Field(*m, "ScriptFile");
    v.type = "VB Script";
  } else if (word == "EVENTLOG") {
    v.type = "EventLog";
  }
  return v;
}

// Writes the log line only when Record reports a change worth telling, so a failure repeated on
// every pass is logged once.
void Report(ReportOutcome& lastOutcome, ReportOutcome::Kind outcome, const std::string& message) {
  if (lastOutcome.Record(outcome)) LogLineNoThrow(message);
}

}  // namespace

// Traces: Ok then WriteFailed logs; WriteFailed again does not; WriteFailed then CopyFailed logs;
// CopyFailed then Ok logs the recovery; Ok then Ok does not. The mutex lets several threads share
// one ReportOutcome.
bool ReportOutcome::Record(Kind kind) {
  std::lock_guard lock(mutex_);
  const bool changed = kind != last_;
  const bool wasFailing = last_ == Kind::WriteFailed || last_ == Kind::CopyFailed;
  last_ = kind;
  return changed && (kind != Kind::Ok || wasFailing);
}

// Loads the settings anew on each call, so a change takes effect on the next pass.
bool IsSummaryEnabled() {
  try {
    TConfiguration settings;
    settings.Load();
    return settings.GenerateSummary;
  } catch (const std::exception&) {
    return false;  // settings that cannot be read: no report this pass
  }
}

std::string ReportWorkFileName() { return GetAppPath() + "Temp/Temp.htm"; }

// Each item gets CRLF appended when the page is joined, so a multi-line item carries NL inside it
// and CRLF at its end. Any language other than exactly "english" gives German headers, indented 4
// spaces instead of 5.
std::string BuildReportPage(std::string_view language, StatusFile* monitorFile) {
  const bool english = language == "english";
  std::vector<std::string> items;
  items.push_back("<html>" + std::string(NL) + "<head>" + std::string(NL) + "<title>Korvane - Report</title>" +
                  std::string(NL) + "</head>" + std::string(NL) + "<body>" + std::string(NL));
  items.push_back("<p><b><font size=\"2\" face=\"Arial\">&nbsp;Computer: " + HtmlEscape(LocalComputerName()) +
                  "</font></b></p>" + std::string(NL));

  std::string head = "<hr>" + std::string(NL) +
                     "<p><b><font face=\"Arial\" size=\"2\">&nbsp;Status Report:</font></b></p>" + std::string(NL) +
                     "<table border=\"1\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse: collapse;\" "
                     "bordercolor=\"#111111\" width=\"72%\" height=\"44\">" +
                     std::string(NL) + "  <tr>" + std::string(NL);
  for (const Column& c : kColumns) {
    head += std::string(english ? 5 : 4, ' ') + "<td width=\"" + std::string(c.width) +
            "\" height=\"18\" bgcolor=\"#C0C0C0\"><font face=\"Arial\" size=\"2\">&nbsp;" +
            std::string(english ? c.english : c.german) + "</font></td>" + std::string(NL);
  }
  head += "  </tr>" + std::string(NL);
  items.push_back(head);

  // The rows straight from the engine's view of the file (or the file),
  // one monitor object at a time: no copy of the file and no list of every
  // monitor beside it.
  std::vector<std::pair<RowValues, std::string>> rows;
  // The callback only collects the row values; the markup is built after it returns.
  ReadMonitorFile(monitorFile, [&](const IniDocument& doc) {
    // Sections are numbered 0 to count-1. A count of 0 gives a table with only its header row.
    const int count = CountNumberedSections(doc);
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string section = std::to_string(i);
      // A section of an unknown type has no monitor, and an empty row.
      const auto monitor = CreateMonitor(doc.ReadString(section, "MonitoryType", "ERROR"));
      if (monitor) monitor->LoadSectionFrom(doc, i, true);
      // A section without an Alerts key shows "0".
      rows.emplace_back(ValuesOf(monitor.get()), std::to_string(doc.ReadInteger(section, "Alerts", 0)));
    }
  });
  for (const auto& [v, alerts] : rows) {
    const std::string values[] = {v.resource, v.type, v.interval, v.status, alerts};
    items.push_back("<tr>");
    for (std::size_t c = 0; c < 5; ++c)
      items.push_back(std::string(kColumns[c].cellPrefix) + HtmlEscape(values[c]) + "</font></td>");
    items.push_back("</tr>");
    // The empty item becomes a bare CRLF, which puts a blank line after each row.
    items.push_back("");
  }
  items.push_back("</table>" + std::string(NL) + std::string(NL) + "</body>" + std::string(NL) + std::string(NL) +
                  "</html>" + std::string(NL));

  std::string page;
  for (const std::string& item : items) page += item + "\r\n";
  return page;
}

// Walks the text by UTF-8 lead byte. ASCII and stray bytes are copied as they are. A multi-byte
// sequence that Utf8ToAnsi maps is written in the codepage; otherwise it becomes a decimal
// character reference. Continuation bytes are not checked.
std::string EncodeReportPage(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short at the end of the text falls back to copying its lead byte alone.
    if (i + len > utf8.size()) len = 1;
    const std::string_view piece = utf8.substr(i, len);
    i += len;
    if (len == 1) {
      out += piece;
      continue;
    }
    const std::string ansi = Utf8ToAnsi(piece);
    if (ansi != "?") {
      out += ansi;
      continue;
    }
    // Example: E2 82 AC gives 2, then (2<<6)|2 = 130, then (130<<6)|44 = 8364, written as
    // "&#8364;".
    std::uint32_t code = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
    out += "&#" + std::to_string(code) + ";";
  }
  return out;
}

// The work file is always written first, and a failure there stops before the copy. The copy sends
// the same encoded bytes to SummaryFile from freshly loaded settings. An empty SummaryFile skips
// the copy and still counts as Ok.
void WriteStatusReport(ReportOutcome& lastOutcome, StatusFile* monitorFile) {
  std::string page;
  const std::string workFile = ReportWorkFileName();
  try {
    page = EncodeReportPage(BuildReportPage(GetLanguage(), monitorFile));
    // Creates the Temp folder on the first pass, or after it was removed, before the write.
    std::filesystem::create_directories(std::filesystem::path(workFile).parent_path());
    WriteFileAtomically(workFile, page);
  } catch (const std::exception& e) {
    Report(lastOutcome, ReportOutcome::Kind::WriteFailed, std::string("Status report not written: ") + e.what());
    return;
  }
  std::string target;
  try {
    TConfiguration settings;
    settings.Load();
    target = settings.SummaryFile;
    if (!target.empty()) WriteFileAtomically(target, page);
  } catch (const std::exception& e) {
    // When Load itself raised, `target` is still empty in this message.
    Report(lastOutcome, ReportOutcome::Kind::CopyFailed, "Status report not copied to " + target + ": " + e.what());
    return;
  }
  Report(lastOutcome, ReportOutcome::Kind::Ok, "Status report written again");
}

}  // namespace korvane
