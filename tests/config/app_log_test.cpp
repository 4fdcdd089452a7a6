// Reading and emptying the application log.

#include "korvane/config/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace korvane {
namespace {

// Constructing TAppLog when there is no Log folder gives no lines and leaves an empty log file
// behind, so reading creates both the folder and the file.
TEST(AppLog, AMissingLogIsCreatedEmpty) {
  test::Installation inst;
  TAppLog log;
  EXPECT_TRUE(log.Lines.empty());
  EXPECT_TRUE(test::FileExists(inst.File("Log/Kv_LogFile.log")));
  EXPECT_EQ(test::ReadFileBytes(inst.File("Log/Kv_LogFile.log")), "");
}

TEST(AppLog, ReadsTheLinesOfTheLog) {
  test::Installation inst;
  ::mkdir(inst.File("Log").c_str(), 0755);
  // The CRLF endings are stripped, the blank line between them is kept as an empty entry, and a
  // final line without a terminator is still read.
  test::WriteFileBytes(inst.File("Log/Kv_LogFile.log"),
                       "01.02.2026 10:00:00 - Service M\xFCller stopped (KvMon)\r\n"
                       "01.02.2026 10:01:00 - *** Monitoring started ***\r\n\r\nlast");
  TAppLog log;
  // The byte 0xFC in the file comes back as the bytes 0xC3 0xBC, so lines are converted to UTF-8
  // as they are read.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"01.02.2026 10:00:00 - Service M\xC3\xBCller stopped (KvMon)",
                                                  "01.02.2026 10:01:00 - *** Monitoring started ***", "", "last"}));
}

TEST(AppLog, ClearAppLog) {
  test::Installation inst;
  // Unlike the constructor, clearing with no log creates neither the folder nor the file.
  ClearAppLog();
  EXPECT_FALSE(test::FileExists(inst.File("Log"))) << "a missing log stays missing";

  ::mkdir(inst.File("Log").c_str(), 0755);
  test::WriteFileBytes(inst.File("Log/Kv_LogFile.log"), "01.02.2026 10:00:00 - line\r\n");
  // An existing log is truncated to zero bytes, not deleted.
  ClearAppLog();
  EXPECT_TRUE(test::FileExists(inst.File("Log/Kv_LogFile.log")));
  EXPECT_EQ(test::ReadFileBytes(inst.File("Log/Kv_LogFile.log")), "");
}

TEST(AppLog, ALogThatIsNoFileGivesAClearError) {
  test::Installation inst;
  ::mkdir(inst.File("Log").c_str(), 0755);
  ::mkdir(inst.File("Log/Kv_LogFile.log").c_str(), 0755);
  // A directory in the place of the log file makes both reading and clearing throw
  // std::runtime_error instead of yielding an empty log.
  EXPECT_THROW(TAppLog(), std::runtime_error);
  EXPECT_THROW(ClearAppLog(), std::runtime_error);
}

}  // namespace
}  // namespace korvane
