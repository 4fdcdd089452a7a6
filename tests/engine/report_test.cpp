// The HTML status report: exact bytes in both languages, escaping, the code
// page and the copy's outcome lines.

#include "korvane/engine/html_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "korvane/common/file_utils.h"
#include "korvane/platform/service_backend.h"

namespace korvane::test {
namespace {

// Builds on EngineFixture (install_, MonitorFile, LogText, Start, Pass). Each test gets a monitor
// file with five sections. These include a type the report does not know (TOASTER), a DSN with
// HTML-special characters, and a file name holding bytes above 0x7F, so the stored pages cover
// escaping and the code page.
class ReportTest : public EngineFixture {
 protected:
  // A default outcome handed to each WriteStatusReport call. It carries the last write and copy
  // result between calls, which is what lets a repeated failure be logged only once.
  ReportOutcome outcome_;
  void SetUp() override {
    EngineFixture::SetUp();
    WriteFileBytes(MonitorFile(),
                   "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\nCheckInterval=5 minute(s)\r\n"
                   "Status=OK\r\nAlerts=2\r\n"
                   "[1]\r\nMonitoryType=TOASTER\r\nAlerts=4\r\n"
                   "[2]\r\nMonitoryType=SQL\r\nUserDSN=Books & <Co>\r\nCheckInterval=1 hour(s)\r\nStatus=Offline\r\n"
                   "[3]\r\nMonitoryType=ISDN\r\nCheckInterval=1 minute(s)\r\nStatus=OK\r\nAlerts=1\r\n"
                   "[4]\r\nMonitoryType=FILE\r\nFilename=/srv/\x80-\xE4.txt\r\nCheckInterval=1 minute(s)\r\n");
  }
  // Loads a stored page from the fixture folder and puts this machine's name where the page holds
  // the mark, so the comparison does not depend on the host. Only the first mark is replaced. If
  // the mark is missing, find gives npos and std::string::replace throws std::out_of_range.
  std::string Expected(const std::string& name) {
    std::string bytes = ReadFileBytes(std::string(KORVANE_ENGINE_FIXTURES) + "/" + name);
    const std::string mark = "@COMPUTER@";
    bytes.replace(bytes.find(mark), mark.size(), LocalComputerName());
    return bytes;
  }
};

TEST_F(ReportTest, ExactPageInEnglishAndGerman) {
  // Only the exact value "english" selects the English page: "English" with a capital and a
  // deleted value both give the German one.
  install_.SetValue("Language", "english");
  WriteStatusReport(outcome_);
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_en.htm"));
  install_.SetValue("Language", "English");
  WriteStatusReport(outcome_);
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_de.htm"));
  install_.DeleteValue("Language");
  WriteStatusReport(outcome_);
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_de.htm")) << "a missing value gives German";
}

TEST_F(ReportTest, CopiesToTheSummaryFileAndLogsOnlyChanges) {
  const std::string target = install_.File("web/status.htm");
  WriteFileBytes(install_.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[Summary]\r\nGenerateSummary=1\r\nSummaryFile=" +
                     target + "\r\n");
  // Drops cached ini contents so the Korvane.ini just written is read by IsSummaryEnabled and the
  // report.
  IniFile::ClearCache();
  EXPECT_TRUE(IsSummaryEnabled());
  WriteStatusReport(outcome_);
  WriteStatusReport(outcome_);
  // The web folder does not exist yet, so both copies fail. The log must then hold one "not
  // copied" line, not one per report.
  EXPECT_FALSE(FileExists(target));
  const std::string log = LogText();
  EXPECT_NE(log.find("Status report not copied to " + target), std::string::npos) << log;
  EXPECT_EQ(log.find("not copied"), log.rfind("not copied")) << "one line per change";
  // With the folder present the copy succeeds. The change back is logged once as "written again",
  // even though two reports ran.
  std::filesystem::create_directories(install_.File("web"));
  WriteStatusReport(outcome_);
  WriteStatusReport(outcome_);
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(ReportWorkFileName()));
  EXPECT_EQ(LogText().find("written again"), LogText().rfind("written again"));
  EXPECT_NE(LogText().find("written again"), std::string::npos);
}

// The page replaces the summary file the way every file of the suite is
// replaced: whole, keeping the mode its owner gave it, with nothing left
// beside it.
TEST_F(ReportTest, SummaryFileIsReplacedWholeAndKeepsItsMode) {
  const std::string folder = install_.File("web");
  const std::string target = folder + "/status.htm";
  std::filesystem::create_directories(folder);
  WriteFileBytes(target, "old page");
  // A mode unlike the default, so the later stat shows that replacing the file kept the owner's
  // mode.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  WriteFileBytes(install_.File("Korvane.ini"),
                 "[Summary]\r\nGenerateSummary=1\r\nSummaryFile=" + target + "\r\n");
  IniFile::ClearCache();
  WriteStatusReport(outcome_);
  WriteStatusReport(outcome_);
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(ReportWorkFileName()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the target is left in its folder, and only Temp.htm in the work folder. Replacing the
  // page leaves no extra file in either.
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"status.htm"});
  EXPECT_EQ(ListDir(install_.File("Temp")), std::vector<std::string>{"Temp.htm"});
}

TEST_F(ReportTest, UnwritableWorkFolderIsLoggedNotFatal) {
  // A plain file where the Temp work folder goes, so writing the report fails on every call. The
  // second call must not log again.
  WriteFileBytes(install_.File("Temp"), "a file where the folder should be");
  WriteStatusReport(outcome_);
  WriteStatusReport(outcome_);
  const std::string log = LogText();
  EXPECT_NE(log.find("Status report not written"), std::string::npos) << log;
  EXPECT_EQ(log.find("not written"), log.rfind("not written"));
}

// The last outcome is the engine's: a new engine that cannot write the
// report says so again, once.
TEST_F(ReportTest, EachEngineLogsAFailingReportOnce) {
  WriteFileBytes(install_.File("Korvane.ini"), "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n"
                                               "[Summary]\r\nGenerateSummary=1\r\n");
  WriteFileBytes(install_.File("Temp"), "a file where the folder should be");
  IniFile::ClearCache();
  // Each new engine starts with no last outcome and logs the failure once more over its two
  // passes. After engine 1 the count is 1; after engine 2 it is 2.
  for (std::size_t engines = 1; engines <= 2; ++engines) {
    auto engine = Start();
    Pass(*engine);
    Pass(*engine);
    EXPECT_EQ(CountOf(LogText(), "Status report not written"), engines) << LogText();
  }
}

TEST_F(ReportTest, RowOfEveryMonitorClass) {
  WriteFileBytes(MonitorFile(),
                 "[0]\r\nMonitoryType=PROCESS\r\nFilename=app\r\nCheckInterval=1 minute(s)\r\nStatus=OK\r\n"
                 "[1]\r\nMonitoryType=HOST\r\nHost=h1\r\nPort=80\r\nCheckInterval=2 minute(s)\r\nStatus=Offline\r\n"
                 "[2]\r\nMonitoryType=DIRECTORY\r\nDirectory=/srv/in\r\nCheckInterval=3 minute(s)\r\nStatus=OK\r\n"
                 "[3]\r\nMonitoryType=DRIVE\r\nDrive=/data\r\nCheckInterval=4 minute(s)\r\nStatus=OK\r\n"
                 "[4]\r\nMonitoryType=WEBSITE\r\nURL=http://x/\r\nCheckInterval=5 minute(s)\r\nStatus=OK\r\n"
                 "[5]\r\nMonitoryType=SCRIPT\r\nScriptFile=/s/c.vbs\r\nCheckInterval=6 minute(s)\r\nStatus=OK\r\n"
                 "[6]\r\nMonitoryType=EVENTLOG\r\nEventLogFile=System\r\nCheckInterval=7 minute(s)\r\n"
                 "Status=Error\r\nAlerts=3\r\n"
                 "[7]\r\nMonitoryType=USERGROUP\r\nUser=u\r\nCheckInterval=8 minute(s)\r\nStatus=OK\r\nAlerts=1\r\n"
                 "[8]\r\nMonitoryType=SERVICE\r\nDisplayName=Cron\r\nComputername=srv1\r\n"
                 "CheckInterval=9 minute(s)\r\n");
  IniFile::ClearCache();
  // Builds the exact bytes of one table row, including its odd CRLF spacing and the &nbsp; before
  // four of the cells. The rows can then be matched byte for byte.
  auto row = [](const std::string& resource, const std::string& type, const std::string& interval,
                const std::string& status, const std::string& alerts) {
    return "<tr>\r\n  <td width=\"31%\" height=\"6\"><font face=\"Arial\" size=\"2\">" + resource +
           "</font></td>\r\n  <td width=\"13%\" height=\"6\"><font face=\"Arial\" size=\"2\">&nbsp;" + type +
           "</font></td>\r\n  <td width=\"13%\" height=\"6\">&nbsp;<font size=\"2\" face=\"Arial\">" + interval +
           "</font></td>\r\n  <td width=\"11%\" height=\"6\">&nbsp;<font face=\"Arial\" size=\"2\">" + status +
           "</font></td>\r\n  <td width=\"14%\" height=\"6\">&nbsp;<font face=\"Arial\" size=\"2\">" + alerts +
           "</font></td>\r\n</tr>\r\n\r\n";
  };
  const std::string page = BuildReportPage("english");
  // Expected rows in section order. EVENTLOG shows no resource, USERGROUP shows only its alert
  // count, and SERVICE with Computername shows the host in parentheses. Some type names come from
  // resource strings, others are literal.
  const std::string rows[] = {
      row("app", GetResString(43), "1 minute(s)", "OK", "0"),
      row("h1", "Host", "2 minute(s)", "Offline", "0"),
      row("/srv/in", GetResString(45), "3 minute(s)", "OK", "0"),
      row("/data", GetResString(44), "4 minute(s)", "OK", "0"),
      row("http://x/", GetResString(391), "5 minute(s)", "OK", "0"),
      row("/s/c.vbs", "VB Script", "6 minute(s)", "OK", "0"),
      row("", "EventLog", "7 minute(s)", "Error", "3"),
      row("", "", "", "", "1"),
      row("Cron (srv1)", GetResString(41), "9 minute(s)", "", "0"),
  };
  // Each search starts after the previous match, so the rows must appear in this order and must
  // not overlap.
  std::size_t at = 0;
  for (const std::string& r : rows) {
    const std::size_t found = page.find(r, at);
    ASSERT_NE(found, std::string::npos) << r << "\n--- in ---\n" << page;
    at = found + r.size();
  }
  // The exact tail after the last row proves that no further row follows and that the closing
  // markup keeps its mixed line endings.
  EXPECT_EQ(page.substr(at), "</table>\n\r\n\r</body>\n\r\n\r</html>\n\r\r\n");
}

TEST(ReportEncoding, CodePageAndReferences) {
  // ASCII passes through unchanged. Characters the report's code page holds become one byte each,
  // and characters it lacks become decimal numeric character references, including one from a
  // four-byte UTF-8 sequence.
  EXPECT_EQ(EncodeReportPage("a\xC3\xA4\xE2\x82\xAC\xCE\xA9\xF0\x9F\x98\x80"), "a\xE4\x80&#937;&#128512;");
}

}  // namespace
}  // namespace korvane::test
