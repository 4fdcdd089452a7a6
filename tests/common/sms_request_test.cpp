/*
 * Checks how SMS request files are named and written: each request is an INI file with one [SMS]
 * section holding the recipient and the message, named after a time of day and a number.
 * WriteSmsRequestFile is given the folder, moment and number, while WriteSmsRequest finds the
 * outgoing folder through the gateway's AppPath value that test::Installation sets. Each test runs
 * in a fresh temporary folder with the time zone set to UTC.
 */
#include "korvane/common/sms_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/registry.h"
#include "test_support.h"

namespace korvane {
namespace {

// 2026-12-13 18:53:31 UTC
constexpr std::time_t kMoment = 1797188011;

class SmsRequest : public ::testing::Test {
 protected:
  // Fixing TZ to UTC and calling tzset makes the hour in names built from kMoment the same on
  // every machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  test::TempDir dir;
};

TEST_F(SmsRequest, FileNames) {
  // The name is HH_MM_SS with the number appended unpadded: 40517 gives "18_53_3140517.sms" and 0
  // gives "18_53_310.sms".
  EXPECT_EQ(SmsRequestFileName(kMoment, 40517), "18_53_3140517.sms");
  EXPECT_EQ(SmsRequestFileName(kMoment, 0), "18_53_310.sms");
  EXPECT_EQ(SmsRequestFileName(kMoment, 999999), "18_53_31999999.sms");
  // Names from the current time must match the same form, with a number of one to six digits.
  const std::regex pattern(R"(\d\d_\d\d_\d\d\d{1,6}\.sms)");
  for (int i = 0; i < 20; ++i) {
    const std::string name = NewSmsRequestFileName();
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  }
}

// The folder is created with all its parents. Lines end in CRLF, quotes are kept, and the UTF-8
// "ä" is stored as the single Latin-1 byte 0xE4, which IniFile reads back as "ä".
TEST_F(SmsRequest, WritesWholeFileAndCreatesTheFolder) {
  const std::string folder = dir.File("gateway/SMS/Out");
  const std::string path = WriteSmsRequestFile(folder, "Monitor \"db\" failed: ä", "+49 170 1234567", kMoment, 40517);
  EXPECT_EQ(path, folder + "/18_53_3140517.sms");
  EXPECT_EQ(test::ListDir(folder), std::vector<std::string>{"18_53_3140517.sms"}) << "no temporary file is left";
  EXPECT_EQ(test::ReadFileBytes(path),
            "[SMS]\r\nRecipientNumber=+49 170 1234567\r\nMessageText=Monitor \"db\" failed: \xE4\r\n");
  EXPECT_EQ(IniFile(path).ReadString("SMS", "MessageText", ""), "Monitor \"db\" failed: ä");
}

// The second write finds 18_53_31999999.sms taken and lands on 18_53_310.sms, while the first file
// keeps its own text.
TEST_F(SmsRequest, SameMomentAndNumberGiveTwoFiles) {
  const std::string folder = dir.Path();
  WriteSmsRequestFile(folder, "first", "111", kMoment, 999999);
  WriteSmsRequestFile(folder, "second", "222", kMoment, 999999);
  EXPECT_EQ(test::ListDir(folder), (std::vector<std::string>{"18_53_310.sms", "18_53_31999999.sms"}));
  EXPECT_EQ(IniFile(dir.File("18_53_31999999.sms")).ReadString("SMS", "MessageText", ""), "first");
  EXPECT_EQ(IniFile(dir.File("18_53_310.sms")).ReadString("SMS", "RecipientNumber", ""), "222");
}

// Eight threads each write ten requests with the same moment and number; each of the 80 must get
// its own file, and the recipient, the thread index, must match the "msg <thread>/" prefix of the
// message in the same file.
TEST_F(SmsRequest, ThreadsAtOneMomentNeverShareAFile) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        WriteSmsRequestFile(dir.Path(), "msg " + std::to_string(t) + "/" + std::to_string(i), std::to_string(t),
                            kMoment, 5);
    });
  for (auto& th : threads) th.join();
  const auto names = test::ListDir(dir.Path());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> messages;
  for (const auto& name : names) {
    EXPECT_TRUE(name.ends_with(".sms")) << name;
    IniFile file(dir.File(name));
    const std::string recipient = file.ReadString("SMS", "RecipientNumber", "");
    const std::string message = file.ReadString("SMS", "MessageText", "");
    EXPECT_TRUE(message.starts_with("msg " + recipient + "/")) << name;
    messages.insert(message);
  }
  EXPECT_EQ(messages.size(), names.size()) << "every request kept its own file";
}

TEST_F(SmsRequest, IntoTheGatewaysOutgoingFolder) {
  test::Installation inst;
  inst.SetValue(kTextoraKey, "AppPath", inst.File("textora"));
  // Both requests go into GetSmsOutDir, below the gateway's AppPath.
  WriteSmsRequest("Disk C: full", "+49170123456");
  WriteSmsRequest("Disk D: full", "+49170123456");
  const auto names = test::ListDir(GetSmsOutDir());
  ASSERT_EQ(names.size(), 2u) << "the missing folders are created";
  const std::regex pattern(R"(\d\d_\d\d_\d\d\d{1,6}\.sms)");
  std::set<std::string> messages;
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    IniFile file(GetSmsOutDir() + name);
    EXPECT_EQ(file.ReadString("SMS", "RecipientNumber", ""), "+49170123456");
    messages.insert(file.ReadString("SMS", "MessageText", ""));
  }
  EXPECT_EQ(messages, (std::set<std::string>{"Disk C: full", "Disk D: full"}));
  // Without that AppPath value, WriteSmsRequest throws RegistryError.
  inst.Registry().DeleteValue(RegRoot::LocalMachine, kTextoraKey, "AppPath");
  EXPECT_THROW(WriteSmsRequest("m", "1"), RegistryError);
}

// A plain file named Out blocks both a folder below it and its own use as the folder; each attempt
// throws SmsRequestError and leaves the folder listing and the file's bytes unchanged.
TEST_F(SmsRequest, FolderThatCannotBeMade) {
  test::WriteFileBytes(dir.File("Out"), "not a folder");
  EXPECT_THROW(WriteSmsRequestFile(dir.File("Out/deeper"), "m", "1", kMoment, 1), SmsRequestError);
  EXPECT_THROW(WriteSmsRequestFile(dir.File("Out"), "m", "1", kMoment, 1), SmsRequestError);
  EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"Out"});
  EXPECT_EQ(test::ReadFileBytes(dir.File("Out")), "not a folder");
}

}  // namespace
}  // namespace korvane
