// The event-log writer HalvikJournal: requests into the built-in store.

#include "korvane/delivery/event_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "korvane/common/cipher.h"
#include "korvane/common/event_request.h"
#include "korvane/platform/process.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// The fixture holds a throw-away installation, the request folder ev/, a built-in event store at
// Log/eventlog.db and a stream that collects one error line per failed request.
class EventWriter : public ::testing::Test {
 protected:
  // folder_ is initialised from its default member initialiser before the constructor body runs,
  // because members are built in declaration order, so the body can create the folder.
  EventWriter() : log_(inst_.File("Log/eventlog.db")) { std::filesystem::create_directories(folder_); }

  // A request as the engine's action writes it.
  std::string Request(const std::string& name, const std::string& type, const std::string& id,
                      const std::string& category, const std::string& message = "text") {
    // The password is enciphered the way the engine writes it; later tests check that it shows up
    // in no error line, either plain or enciphered. An empty Host names the local computer.
    const std::string body = "[ev]\r\nHost=\r\nUser=admin\r\nPassword=" + EncryptText("s3cret-pw") +
                             "\r\nEventSource=Application\r\nEventMessage=" + message + "\r\nEventType=" + type +
                             "\r\nEventID=" + id + "\r\nEventCategory=" + category + "\r\n";
    // The full path is returned so that tests can check the file is deleted after the pass.
    test::WriteFileBytes(folder_ + name, body);
    return folder_ + name;
  }

  // Reads up to 100 records of the Application log from its start, given by the empty position.
  std::vector<EventRecord> Records() { return log_.ReadAfter("Application", "", 100).records; }

  test::Installation inst_;
  std::string folder_ = inst_.File("ev/");
  BuiltinEventLog log_;
  std::ostringstream errors_;
};

TEST_F(EventWriter, WritesRequestsInNameOrderAndDeletesThem) {
  // The requests are created out of order; the file name decides the write order, so 184500 is
  // written before 184501.
  const std::string second = Request("13122026_184501.ev", "2", "1001", "3", "second");
  const std::string first = Request("13122026_184500.ev", "0", "1000", "65537", "first");
  // A leading dot marks a request that is still being written, and the pass leaves it alone.
  test::WriteFileBytes(folder_ + ".13122026_184502.ev", "[ev]\r\nEventID=5\r\n");  // still being written
  // The upper-case ending ".EV" is taken as well.
  const std::string upper = Request("13122026_184503.EV", "1", "1002", "0", "third");
  const auto pass = WriteEventRequests(folder_, log_, errors_);
  EXPECT_EQ(pass.written, 3);
  EXPECT_EQ(pass.failed, 0);
  EXPECT_EQ(errors_.str(), "");
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[2].message, "third") << "the ending in any letter case";
  EXPECT_EQ(records[0].eventId, 1000u);
  // 65537 is 0x10001, so keeping the low 16 bits gives category 1.
  EXPECT_EQ(records[0].category, 1) << "the low 16 bits of 65537";
  EXPECT_EQ(records[0].source, "Application");
  EXPECT_EQ(records[1].type, EventRecordType::Error);
  EXPECT_FALSE(test::FileExists(first));
  EXPECT_FALSE(test::FileExists(second));
  EXPECT_FALSE(test::FileExists(upper));
  EXPECT_TRUE(test::FileExists(folder_ + ".13122026_184502.ev")) << "a hidden name is not taken";
  // A folder that does not exist gives zero written and throws nothing.
  EXPECT_EQ(WriteEventRequests(folder_ + "none/", log_, errors_).written, 0) << "a missing folder: nothing";
}

TEST_F(EventWriter, TypeTable) {
  // Only the exact texts "0" to "4" select a named type; anything else, including the empty text
  // and "02", becomes Success.
  const std::pair<const char*, EventRecordType> cases[] = {
      {"0", EventRecordType::Information}, {"1", EventRecordType::Warning},
      {"2", EventRecordType::Error},       {"3", EventRecordType::AuditSuccess},
      {"4", EventRecordType::AuditFailure}, {"7", EventRecordType::Success},
      {"", EventRecordType::Success},      {"02", EventRecordType::Success},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(EventTypeFromText(text), type) << "\"" << text << "\"";
}

TEST_F(EventWriter, BadRequestsFailWithOneLineEachAndAreDeleted) {
  // Six bad requests follow: a non-numeric id, a non-numeric category, an empty file, binary
  // bytes, a request for another host and a named pipe; only 7.ev is valid.
  Request("1.ev", "2", "abc", "0");
  Request("2.ev", "2", "5", "cat");
  test::WriteFileBytes(folder_ + "3.ev", "");
  test::WriteFileBytes(folder_ + "4.ev", std::string("\x00\xff\xfe[ev\r\nEventID=", 16));
  const std::string other = "[ev]\r\nHost=far-away-host\r\nEventSource=System\r\nEventID=1\r\nEventCategory=0\r\n";
  test::WriteFileBytes(folder_ + "5.ev", other);
  // A named pipe with a request's name also counts as a failed request and is removed like the
  // files.
  ASSERT_EQ(::mkfifo((folder_ + "6.ev").c_str(), 0600), 0);
  Request("7.ev", "1", "9", "0", "good one");

  const auto pass = WriteEventRequests(folder_, log_, errors_);
  // Each failure adds exactly one error line, and the pass carries on to the valid request.
  EXPECT_EQ(pass.failed, 6);
  EXPECT_EQ(pass.written, 1) << "the others go on";
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "good one");
  const std::string lines = errors_.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;
  EXPECT_NE(lines.find("1.ev\" is not written: the event id \"abc\" is no number"), std::string::npos) << lines;
  EXPECT_NE(lines.find("another computer"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret-pw"), std::string::npos) << "never the password";
  EXPECT_EQ(lines.find(EncryptText("s3cret-pw")), std::string::npos) << "not even enciphered";
  // Every request is deleted, failed ones included, so a bad request does not come back on the
  // next pass.
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(test::FileExists(folder_ + std::to_string(i) + ".ev")) << i;
}

TEST_F(EventWriter, RequestsOverTheSizeLimitAreRefusedAndDeleted) {
  // A valid request filled up to exactly the limit, and one byte beyond it.
  const auto fill = [&](const std::string& name, std::size_t size) {
    const std::string head = "[ev]\r\nEventSource=Application\r\nEventID=7\r\nEventCategory=0\r\nEventMessage=";
    test::WriteFileBytes(folder_ + name, head + std::string(size - head.size(), 'x'));
  };
  // Exactly at the limit is accepted, and one byte more is refused.
  fill("1.ev", kMaxEventRequestBytes);
  fill("2.ev", kMaxEventRequestBytes + 1);
  const auto pass = WriteEventRequests(folder_, log_, errors_);
  EXPECT_EQ(pass.written, 1);
  EXPECT_EQ(pass.failed, 1);
  const std::string lines = errors_.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("2.ev\" is not written: it is larger than 1048576 bytes (1048577 bytes)"), std::string::npos)
      << lines;
  EXPECT_FALSE(test::FileExists(folder_ + "1.ev"));
  EXPECT_FALSE(test::FileExists(folder_ + "2.ev"));
}

TEST_F(EventWriter, RequestsOfTheEngineReachTheLog) {
  // Writes a request in the engine's own format; the asserts show that type 1 becomes Warning and
  // 42 the event id. The returned path is checked for deletion.
  const std::string file = WriteEventRequestFile(folder_, EventRequest{"", "u", "pw", "System", "from engine", 42, 1, 3},
                                                 std::time(nullptr));
  EXPECT_EQ(WriteEventRequests(folder_, log_, errors_).written, 1) << errors_.str();
  // The record goes into the log that EventSource names, System here, not Application.
  const auto system = log_.ReadAfter("System", "", 10).records;
  ASSERT_EQ(system.size(), 1u) << "the source names the log";
  EXPECT_EQ(system[0].type, EventRecordType::Warning);
  EXPECT_EQ(system[0].eventId, 42u);
  EXPECT_FALSE(test::FileExists(file));
}

TEST_F(EventWriter, DaemonWritesEveryPeriodAndEndsOnSigterm) {
  // Selects the built-in store, so the daemon writes into the same database the fixture reads.
  inst_.SetValue("EventLog", "builtin");
  const std::string request = Request("a.ev", "2", "1", "0", "by the daemon");
  ProcessOptions po;
  po.wait = true;
  po.timeout = 60s;
  // The child finds this installation through KORVANE_REGISTRY.
  po.environment = {"KORVANE_REGISTRY=" + inst_.Registry().FileName()};
  // The stopper waits up to 60 s (6000 steps of 10 ms) for the daemon to consume the request, then
  // sends SIGTERM to every child of this process.
  std::thread stopper([&] {
    // Handshake: the request is gone once the daemon has handled it.
    for (int i = 0; i < 6000 && test::FileExists(request); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 100; ++i) {
      // This file lists the children of the main thread, which is the one that started the daemon
      // through RunProcess.
      const auto pids = test::ReadFileBytes("/proc/self/task/" + std::to_string(::getpid()) + "/children");
      std::istringstream in(pids);
      pid_t child = 0;
      while (in >> child) ::kill(child, SIGTERM);
      // Stops once some child received the signal; an empty list is retried up to 100 times at 10
      // ms.
      if (!pids.empty()) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  // Blocks until the daemon exits or its 60 s time-out passes, so only the stopper's signal ends a
  // normal run.
  const auto r = RunProcess({HALVIK_JOURNAL_PROGRAM}, po);
  stopper.join();
  // Exit code 0 after SIGTERM means the daemon catches the signal and finishes its own shutdown.
  EXPECT_TRUE(r.exited && r.exitCode == 0) << "a clean end on SIGTERM";
  EXPECT_FALSE(r.timedOut);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "by the daemon");
}

}  // namespace
}  // namespace korvane
