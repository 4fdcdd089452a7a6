// Event-log request files and the SMS gateway's places.

#include "korvane/common/event_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/ini_file.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  return std::chrono::system_clock::to_time_t(test::ManualClock::LocalTime(year, month, day, hour, minute, second));
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

EventRequest Sample() {
  return EventRequest{"srv01", "admin", "s3cr\xC3\xA9t", "Application", "Disk C: full", 1001, 2, 65537};
}

TEST(EventRequest, NameAndTheEightKeysInOrder) {
  test::TempDir dir;
  const std::string name = WriteEventRequestFile(dir.Path(), Sample(), LocalTime(2026, 12, 13, 18, 45, 0));
  EXPECT_EQ(name, dir.Path() + "/13122026_184500.ev");
  const std::string bytes = test::ReadFileBytes(name);
  const std::string password = IniFile(name).ReadString("ev", "Password", "");
  EXPECT_EQ(bytes, "[ev]\r\nHost=srv01\r\nUser=admin\r\nPassword=" + password +
                       "\r\nEventSource=Application\r\nEventMessage=Disk C: full\r\nEventType=2\r\n"
                       "EventID=1001\r\nEventCategory=65537\r\n");
  EXPECT_EQ(bytes.find("s3cr"), std::string::npos) << "the password is stored enciphered only";
  EXPECT_EQ(DecryptText(password), "s3cr\xC3\xA9t");
  EXPECT_EQ(Mode(name), 0600u);
  EXPECT_EQ(Mode(dir.Path()), 0700u) << "the request folder is closed to others";

  EventRequest empty = Sample();
  empty.password.clear();
  const std::string second = WriteEventRequestFile(dir.Path(), empty, LocalTime(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(second, dir.Path() + "/02012026_030405.ev");
  EXPECT_NE(test::ReadFileBytes(second).find("\r\nPassword=\r\n"), std::string::npos);
}

TEST(EventRequest, RequestsOfOneSecondGetFilesOfTheirOwn) {
  test::TempDir dir;
  const std::time_t when = LocalTime(2026, 12, 13, 18, 45, 0);
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      EventRequest r = Sample();
      r.eventId = i;
      WriteEventRequestFile(dir.Path(), r, when);
    });
  for (auto& t : threads) t.join();

  const auto files = test::ListDir(dir.Path());
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kRequests)) << "no temporary file is left behind";
  std::vector<bool> seen(kRequests);
  for (const auto& f : files) {
    EXPECT_TRUE(f.starts_with("13122026_184500") && f.ends_with(".ev")) << f;
    const IniFile request(dir.File(f));
    EXPECT_EQ(request.ReadSection("ev").size(), 8u) << f << " is whole";
    const int id = request.ReadInteger("ev", "EventID", -1);
    ASSERT_TRUE(id >= 0 && id < kRequests);
    EXPECT_FALSE(seen[static_cast<std::size_t>(id)]);
    seen[static_cast<std::size_t>(id)] = true;
  }
  EXPECT_EQ(files.front(), "13122026_184500.ev");
  EXPECT_EQ(files[1], "13122026_184500_1.ev");
}

TEST(EventRequest, WriteEventRequestUsesTheInstallationFolder) {
  test::Installation inst;
  EXPECT_THROW(WriteEventRequest("", "", "", "System", "text", 1, 0, 0), std::runtime_error)
      << "the folder ev/ is made by the installation, not here";
  EXPECT_FALSE(test::FileExists(inst.File("ev")));

  ASSERT_EQ(::mkdir(inst.File("ev").c_str(), 0755), 0);
  WriteEventRequest("", "", "", "System", "Line one\r\nline two", 7, 1, 3);
  const auto files = test::ListDir(inst.File("ev"));
  ASSERT_EQ(files.size(), 1u);
  const IniFile request(inst.File("ev/" + files[0]));
  EXPECT_EQ(request.ReadString("ev", "EventMessage", ""), "Line one  line two") << "one value stays one line";
  EXPECT_EQ(request.ReadString("ev", "EventType", ""), "1");

  inst.DeleteValue("AppPath");
  EXPECT_THROW(WriteEventRequest("", "", "", "System", "text", 1, 0, 0), RegistryError);
}

TEST(SmsGateway, PlacesComeFromTheGatewaysAppPath) {
  test::Installation inst;
  EXPECT_THROW(GetSmsAppDir(), RegistryError);
  EXPECT_THROW(GetSmsIniFileName(), RegistryError);
  inst.SetValue(kTextoraKey, "AppPath", "/opt/textora");
  EXPECT_EQ(GetSmsAppDir(), "/opt/textora/");
  EXPECT_EQ(GetSmsDir(), "/opt/textora/SMS/");
  EXPECT_EQ(GetSmsOutDir(), "/opt/textora/SMS/Out/");
  EXPECT_EQ(GetSmsIniFileName(), "/opt/textora/SMS/SMS.ini");
  inst.SetValue(kTextoraKey, "AppPath", "/srv/gw/");
  EXPECT_EQ(GetSmsOutDir(), "/srv/gw/SMS/Out/") << "read afresh at every call";
}

}  // namespace
}  // namespace korvane
