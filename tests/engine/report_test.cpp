// The HTML status report: exact bytes in both languages, escaping, the code
// page and the copy's outcome lines.

#include "korvane/engine/html_report.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "korvane/common/file_utils.h"
#include "korvane/platform/service_backend.h"

namespace korvane::test {
namespace {

class ReportTest : public EngineFixture {
 protected:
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
  std::string Expected(const std::string& name) {
    std::string bytes = ReadFileBytes(std::string(KORVANE_ENGINE_FIXTURES) + "/" + name);
    const std::string mark = "@COMPUTER@";
    bytes.replace(bytes.find(mark), mark.size(), LocalComputerName());
    return bytes;
  }
};

TEST_F(ReportTest, ExactPageInEnglishAndGerman) {
  install_.SetValue("Language", "english");
  WriteStatusReport();
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_en.htm"));
  install_.SetValue("Language", "English");
  WriteStatusReport();
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_de.htm"));
  install_.DeleteValue("Language");
  WriteStatusReport();
  EXPECT_EQ(ReadFileBytes(ReportWorkFileName()), Expected("report_de.htm")) << "a missing value gives German";
}

TEST_F(ReportTest, CopiesToTheSummaryFileAndLogsOnlyChanges) {
  ResetReportOutcome();
  const std::string target = install_.File("web/status.htm");
  WriteFileBytes(install_.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[Summary]\r\nGenerateSummary=1\r\nSummaryFile=" +
                     target + "\r\n");
  IniFile::ClearCache();
  EXPECT_TRUE(IsSummaryEnabled());
  WriteStatusReport();
  WriteStatusReport();
  EXPECT_FALSE(FileExists(target));
  const std::string log = LogText();
  EXPECT_NE(log.find("Status report not copied to " + target), std::string::npos) << log;
  EXPECT_EQ(log.find("not copied"), log.rfind("not copied")) << "one line per change";
  std::filesystem::create_directories(install_.File("web"));
  WriteStatusReport();
  WriteStatusReport();
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(ReportWorkFileName()));
  EXPECT_EQ(LogText().find("written again"), LogText().rfind("written again"));
  EXPECT_NE(LogText().find("written again"), std::string::npos);
}

TEST_F(ReportTest, UnwritableWorkFolderIsLoggedNotFatal) {
  ResetReportOutcome();
  WriteFileBytes(install_.File("Temp"), "a file where the folder should be");
  WriteStatusReport();
  WriteStatusReport();
  const std::string log = LogText();
  EXPECT_NE(log.find("Status report not written"), std::string::npos) << log;
  EXPECT_EQ(log.find("not written"), log.rfind("not written"));
}

TEST(ReportEncoding, CodePageAndReferences) {
  EXPECT_EQ(EncodeReportPage("a\xC3\xA4\xE2\x82\xAC\xCE\xA9\xF0\x9F\x98\x80"), "a\xE4\x80&#937;&#128512;");
}

}  // namespace
}  // namespace korvane::test
