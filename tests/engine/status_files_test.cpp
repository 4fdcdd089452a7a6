// The owners of the engine's status files: counters under the file's lock,
// other keys and other writers' changes kept, writes grouped into few
// replacements, the file always whole, pending work bounded by the keys,
// and a flush that says whether everything is on disk.

#include "korvane/engine/status_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/file_io.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using StatusFilesTest = EngineFixture;

IniDocument OnDisk(const std::string& path) { return IniDocument::Parse(ReadFileBytes(path)); }

// A folder in the place of the replacement's hidden name: no replacement
// can happen (even for root), as with a full disk.
class ReplacementBlocker {
 public:
  explicit ReplacementBlocker(const std::string& dataFile) {
    const auto slash = dataFile.rfind('/');
    path_ = dataFile.substr(0, slash + 1) + "." + dataFile.substr(slash + 1) + ".korvane-new";
    std::filesystem::create_directories(path_ + "/x");
  }
  ~ReplacementBlocker() { Remove(); }
  void Remove() { std::filesystem::remove_all(path_); }

 private:
  std::string path_;
};

TEST_F(StatusFilesTest, ConcurrentIncrementsAreExactAndOtherKeysSurvive) {
  for (const bool grouping : {false, true}) {
    SCOPED_TRACE(grouping ? "grouped" : "each write on disk at once");
    WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SERVICE\r\nAlerts=5\r\nDisplayName=x\r\n");
    WriteFileBytes(install_.File("Temp.ini"), "[Temp]\r\nAlerts=0\r\n[3]\r\nHash=abc\r\n");
    StatusFiles files;
    files.SetGrouping(grouping, grouping ? 5ms : 0ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          files.IncTempAlerts();
          files.IncTempChecks();
          files.IncMonitorAlerts(0, "SERVICE");
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(files.Flush());
    EXPECT_EQ(Temp("Alerts"), "1600");
    EXPECT_EQ(Temp("Checks"), "1600");
    EXPECT_EQ(Read("0", "Alerts"), "1605");
    EXPECT_EQ(IniFile(install_.File("Temp.ini")).ReadString("3", "Hash", ""), "abc");
    EXPECT_EQ(Read("0", "DisplayName"), "x");
  }
}

TEST_F(StatusFilesTest, ResetsAndFlags) {
  WriteFileBytes(MonitorFile(), "[0]\r\nAlerts=5\r\n[1]\r\nAlerts=7\r\n[3]\r\nAlerts=9\r\n");
  StatusFiles files;
  files.ResetMonitorAlerts();
  EXPECT_EQ(Read("0", "Alerts"), "0");
  EXPECT_EQ(Read("1", "Alerts"), "0");
  EXPECT_EQ(Read("3", "Alerts"), "9") << "after the gap nothing is a monitor";
  files.WriteMonitorNotified(1, false);
  EXPECT_EQ(Read("1", "Notified"), "0");
  files.WriteTempTray(true);
  EXPECT_EQ(Temp("Tray"), "1");
  files.ResetTempCounters();
  EXPECT_EQ(Temp("Tray"), "0");
  EXPECT_EQ(Temp("Alerts"), "0");
  EXPECT_EQ(Temp("Checks"), "0");
}

// A check's status and alert count go to its monitor's section only while
// that section still names the monitor's type when the write reaches the
// file: a monitor file replaced meanwhile may hold another monitor there.
TEST_F(StatusFilesTest, WritesOfACheckAreDroppedWhenItsSectionNowHoldsAnotherType) {
  struct Case {
    const char* reason;
    bool replaced;  // the file is replaced between the write and the flush
  } cases[] = {{"the section still holds the host monitor", false},
               {"the section now holds a file monitor", true}};
  for (const Case& c : cases) {
    WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\nAlerts=0\r\n");
    StatusFiles files;
    files.SetGrouping(true, std::chrono::hours(1));  // nothing reaches disk by itself
    files.NewPass();
    files.WriteMonitorStatus(0, "Offline", "HOST");
    files.IncMonitorAlerts(0, "HOST");
    files.WriteMonitorStatus(0, "Offline", "FILE");  // never this monitor's
    if (c.replaced) {
      const std::string staged = MonitorFile() + ".new";
      WriteFileBytes(staged, "[0]\r\nMonitoryType=FILE\r\nStatus=OK\r\nAlerts=0\r\n");
      std::filesystem::rename(staged, MonitorFile());
    }
    EXPECT_TRUE(files.Flush()) << c.reason;
    EXPECT_EQ(Read("0", "Status"), c.replaced ? "OK" : "Offline") << c.reason;
    EXPECT_EQ(Read("0", "Alerts"), c.replaced ? "0" : "1") << c.reason;
    EXPECT_EQ(files.MonitorSectionHolds(0, "HOST"), !c.replaced) << c.reason;
  }
}

// A status equal to what the file holds costs no write; a file replaced on
// disk (another status, another monitor in the section) is written to, or
// refused, as it stands now.
TEST_F(StatusFilesTest, AStatusThatStaysCostsNoWrite) {
  const auto replace = [this](const std::string& bytes) {
    WriteFileBytes(MonitorFile() + ".new", bytes);
    std::filesystem::rename(MonitorFile() + ".new", MonitorFile());
  };
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\n");
  StatusFiles files;
  files.SetGrouping(true, std::chrono::hours(1));
  const auto check = [&](bool holds) {
    files.NewPass();
    EXPECT_EQ(files.MonitorSectionHolds(0, "HOST"), holds);
    files.WriteMonitorStatus(0, "Offline", "HOST");
    files.WriteMonitorStatus(0, "Offline", "HOST");
    EXPECT_TRUE(files.Flush());
  };

  check(true);
  EXPECT_EQ(Read("0", "Status"), "Offline");
  const std::uint64_t written = files.BytesWritten();
  EXPECT_GT(written, 0u);
  check(true);
  EXPECT_EQ(files.BytesWritten(), written) << "the same status again: no replacement";

  replace("[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\n");
  check(true);
  EXPECT_EQ(Read("0", "Status"), "Offline") << "the status put back on disk is written again";

  replace("[0]\r\nMonitoryType=FILE\r\nStatus=OK\r\n");
  check(false);
  EXPECT_EQ(Read("0", "Status"), "OK") << "another monitor's section is left alone";
}

// What a check learned of its status spares it the owner's lock only while
// nothing changed the key: another program's file, another write of this
// process, another monitor in the section all make the next write count.
TEST_F(StatusFilesTest, WhatACheckLearnedOfItsStatusHoldsOnlyUntilTheKeyChanges) {
  const auto replace = [this](const std::string& bytes) {
    WriteFileBytes(MonitorFile() + ".new", bytes);
    std::filesystem::rename(MonitorFile() + ".new", MonitorFile());
  };
  struct Case {
    const char* change;
    std::function<void(StatusFiles&)> meanwhile;
    const char* expected;  // Status on disk after the check writes "OK" again
    bool holds;
  } cases[] = {
      {"nothing", [](StatusFiles&) {}, "OK", true},
      {"another program wrote the status",
       [&](StatusFiles& files) {
         replace("[0]\r\nMonitoryType=HOST\r\nStatus=Offline\r\n");
         files.NewPass();
       },
       "OK", true},
      {"this process wrote it another way",
       [](StatusFiles& files) { files.WriteMonitorStatus(0, "Offline", "HOST"); }, "OK", true},
      {"the section holds another monitor now",
       [&](StatusFiles& files) {
         replace("[0]\r\nMonitoryType=FILE\r\nStatus=Missing\r\n");
         files.NewPass();
       },
       "Missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=Offline\r\n");
    StatusFiles files;
    files.SetGrouping(true, std::chrono::hours(1));
    files.NewPass();
    KnownValue known;
    files.WriteMonitorStatus(0, "OK", "HOST", &known);
    ASSERT_TRUE(files.Flush());
    const std::uint64_t written = files.BytesWritten();
    files.WriteMonitorStatus(0, "OK", "HOST", &known);
    ASSERT_TRUE(files.Flush());
    EXPECT_EQ(files.BytesWritten(), written) << "the same status again: no replacement";

    c.meanwhile(files);
    EXPECT_EQ(files.MonitorSectionHolds(0, "HOST", &known), c.holds);
    files.WriteMonitorStatus(0, "OK", "HOST", &known);
    ASSERT_TRUE(files.Flush());
    EXPECT_EQ(Read("0", "Status"), c.expected);
  }
}

// The counters of "Temp.ini" many checks raise at once reach the disk by
// themselves; a reset wipes the raises made before it and keeps those after;
// a tray flag that another thread or program changed is written again.
TEST_F(StatusFilesTest, RaisedCountsArriveByThemselvesAndTheTrayFlagFollowsItsLastWrite) {
  WriteFileBytes(install_.File("Temp.ini"), "[Temp]\r\nChecks=0\r\nAlerts=0\r\nTray=0\r\n");
  StatusFiles files;
  files.SetGrouping(true, 20ms);
  files.NewPass();
  for (int i = 0; i < 3; ++i) files.IncTempChecks();
  for (int waited = 0; waited < 500 && Temp("Checks") != "3"; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Temp("Checks"), "3") << "no other write, no flush: the raises alone are on disk";

  files.IncTempChecks();
  files.IncTempAlerts();
  files.ResetTempCounters();
  files.IncTempChecks();
  ASSERT_TRUE(files.Flush());
  EXPECT_EQ(Temp("Checks"), "1");
  EXPECT_EQ(Temp("Alerts"), "0");

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&files, t] {
      for (int i = 0; i < 300; ++i) files.WriteTempTray((i + t) % 2 == 0);
    });
  for (auto& t : threads) t.join();
  files.WriteTempTray(false);
  ASSERT_TRUE(files.Flush());
  EXPECT_EQ(Temp("Tray"), "0") << "the last write wins over whatever the threads left";

  WriteFileBytes(install_.File("Temp.ini") + ".new", "[Temp]\r\nChecks=1\r\nTray=1\r\n");
  std::filesystem::rename(install_.File("Temp.ini") + ".new", install_.File("Temp.ini"));
  files.NewPass();
  files.WriteTempTray(false);
  ASSERT_TRUE(files.Flush());
  EXPECT_EQ(Temp("Tray"), "0");
}

// A file is whole when its last section, written first, is still there with
// every section before it.
bool Whole(const std::string& bytes, int sections) {
  const IniDocument doc = IniDocument::Parse(bytes);
  if (doc.ReadString("End", "Done", "") != "1") return false;
  for (int s = 0; s < sections; ++s)
    if (!doc.SectionExists(std::to_string(s))) return false;
  return true;
}

std::string Seed(int sections) {
  IniDocument doc;
  for (int s = 0; s < sections; ++s) doc.WriteString(std::to_string(s), "Status", "new");
  doc.WriteString("End", "Done", "1");
  return doc.Serialize();
}

// Many threads write through one owner while another process reads the
// file: it is always whole, and the flusher alone brings every value to disk
// in few replacements.
TEST_F(StatusFilesTest, ManyThreadsOneReaderProcessFileAlwaysWholeNothingLost) {
  constexpr int kThreads = 8, kWrites = 200;
  const std::string path = install_.File("storm.ini");
  WriteFileBytes(path, Seed(kThreads));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    (void)::write(ready[1], "r", 1);
    for (int polls = 0; polls < 2000000; ++polls) {
      const auto bytes = ReadWholeFile(path);
      if (!bytes || !Whole(*bytes, kThreads)) _exit(2);
      if (IniDocument::Parse(*bytes).ReadInt64("End", "Count", 0) == kThreads * kWrites) _exit(0);
    }
    _exit(3);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  StatusFile file([path] { return path; });
  file.SetGrouping(true, 50ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&file, t] {
      for (int i = 1; i <= kWrites; ++i) {
        file.Assign(std::to_string(t), "Status", std::to_string(i));
        file.Add("End", "Count", 1);
      }
    });
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a torn file was read; 3: the values never arrived";
  const IniDocument doc = OnDisk(path);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc.ReadInteger(std::to_string(t), "Status", 0), kWrites);
  // Grouped: far fewer bytes than one replacement per write.
  EXPECT_LT(file.BytesWritten(), ReadFileBytes(path).size() * kThreads * kWrites / 4);
  ::close(ready[0]);
  ::close(ready[1]);
}

// The owner reads its own writes at once; another program's writes to the
// file meanwhile, and direct writes of this process, are kept, the pending
// ones applied on top, no increment lost or counted twice.
TEST_F(StatusFilesTest, OtherWritersChangesKeptAndOwnWritesReadAtOnce) {
  const std::string path = install_.File("Temp.ini");
  WriteFileBytes(path, Seed(1));
  StatusFile file([path] { return path; });
  file.SetErrorHandler([](const std::string& e) { ADD_FAILURE() << e; });
  file.SetGrouping(true, std::chrono::hours(1));
  file.Assign("0", "Status", "Failed");
  file.Add("End", "Count", 1);
  std::string status;
  file.Read([&](const IniDocument& doc) { status = doc.ReadString("0", "Status", ""); });
  EXPECT_EQ(status, "Failed");
  EXPECT_EQ(OnDisk(path).ReadString("0", "Status", ""), "new");

  const pid_t other = ::fork();
  if (other == 0) {
    IniFile::ClearCache();
    IniFile mine(path);
    mine.Update([](IniDocument& doc) { doc.WriteInteger("End", "Count", doc.ReadInt64("End", "Count", 0) + 5); });
    mine.WriteString("0", "Owner", "other");
    _exit(0);
  }
  int waited = 0;
  ASSERT_EQ(::waitpid(other, &waited, 0), other);
  IniFile(path).WriteString("0", "Notified", "1");  // this process, directly
  ASSERT_TRUE(file.Flush());
  const IniDocument disk = OnDisk(path);
  EXPECT_EQ(disk.ReadString("0", "Status", ""), "Failed");
  EXPECT_EQ(disk.ReadInteger("End", "Count", 0), 6);
  EXPECT_EQ(disk.ReadString("0", "Owner", ""), "other");
  EXPECT_EQ(disk.ReadString("0", "Notified", ""), "1");
}

// Direct writes of this process while the owner replaces the same file:
// neither kind of write is lost or applied twice.
TEST_F(StatusFilesTest, DirectAndGroupedWritesOfOneProcessAtOnceLoseNothing) {
  const std::string path = install_.File("Temp.ini");
  WriteFileBytes(path, Seed(1));
  StatusFile file([path] { return path; });
  file.SetGrouping(true, 1ms);
  constexpr int kGrouped = 4, kDirect = 2, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kGrouped; ++t)
    threads.emplace_back([&file] {
      for (int i = 0; i < kEach; ++i) file.Add("End", "Grouped", 1);
    });
  for (int t = 0; t < kDirect; ++t)
    threads.emplace_back([path] {
      for (int i = 0; i < kEach; ++i)
        IniFile(path).Update(
            [](IniDocument& doc) { doc.WriteInteger("End", "Direct", doc.ReadInt64("End", "Direct", 0) + 1); });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(file.Flush());
  const IniDocument disk = OnDisk(path);
  EXPECT_EQ(disk.ReadInteger("End", "Grouped", 0), kGrouped * kEach);
  EXPECT_EQ(disk.ReadInteger("End", "Direct", 0), kDirect * kEach);
}

// While no replacement can happen (a full disk) writes go on: the file stays
// as it was, the flush says so, what waits stays a few keys however many
// writes were made, and everything lands once writing works again.
TEST_F(StatusFilesTest, FailedFlushesKeepTheFileAndPendingBoundedUntilWritingWorks) {
  const std::string path = install_.File("monitors.ini");
  WriteFileBytes(path, Seed(4));
  const std::string before = ReadFileBytes(path);
  StatusFile file([path] { return path; });
  std::atomic<int> errors{0};
  file.SetErrorHandler([&](const std::string& error) {
    EXPECT_NE(error.find("monitors.ini"), std::string::npos) << error;
    ++errors;
  });
  file.SetGrouping(true, 1ms);
  ReplacementBlocker blocker(path);
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 200; ++i) {
      file.Add("End", "Count", 1);
      file.Assign(std::to_string(i % 4), "Status", i % 2 ? "Failed" : "OK");
    }
    EXPECT_FALSE(file.Flush());
    EXPECT_LE(file.PendingKeys(), 5u) << "one entry per key, not per write";
  }
  EXPECT_GE(errors.load(), 1);
  EXPECT_EQ(ReadFileBytes(path), before);
  blocker.Remove();
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(file.PendingKeys(), 0u);
  const IniDocument disk = OnDisk(path);
  EXPECT_EQ(disk.ReadInteger("End", "Count", 0), 50 * 200);
  EXPECT_EQ(disk.ReadString("3", "Status", ""), "Failed");
  EXPECT_EQ(disk.ReadString("0", "Status", ""), "OK");
}

// A flush called while the flusher has a replacement in hand waits for it,
// and when that one fails, says so: true only when everything is on disk.
TEST_F(StatusFilesTest, AFlushDuringTheFlushersFailingReplacementSaysFalse) {
  const std::string path = install_.File("monitors.ini");
  WriteFileBytes(path, Seed(1));
  StatusFile file([path] { return path; });
  std::atomic<int> errors{0};
  file.SetErrorHandler([&](const std::string&) { ++errors; });
  file.SetGrouping(true, 1ms);
  ReplacementBlocker blocker(path);
  // Another program holds the file's lock: the flusher's replacement waits
  // for it, in hand.
  LockedFile held = OpenLockedFile(path, O_RDWR, 0, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.Held());
  file.Assign("0", "Status", "Failed");
  std::this_thread::sleep_for(100ms);
  auto flushed = std::async(std::launch::async, [&] { return file.Flush(); });
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout) << "the flush waits for the flusher";
  held.fd.Reset();
  EXPECT_FALSE(flushed.get());
  EXPECT_GE(errors.load(), 1);
  EXPECT_EQ(OnDisk(path).ReadString("0", "Status", ""), "new");
  blocker.Remove();
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(OnDisk(path).ReadString("0", "Status", ""), "Failed");
}

// A file that cannot be replaced for a while (a full disk) is said once,
// however often the flusher and flushes try it meanwhile, and said once more
// when it is saved; a second outage is said again.
TEST_F(StatusFilesTest, AnOutageIsSaidOnceAndItsEndOnce) {
  const std::string path = install_.File("monitors.ini");
  WriteFileBytes(path, Seed(1));
  StatusFile file([path] { return path; });
  std::atomic<int> failed{0};
  std::atomic<int> saved{0};
  file.SetErrorHandler([&](const std::string&) { ++failed; },
                       [&](const std::string& name) {
                         EXPECT_EQ(name, path);
                         ++saved;
                       });
  file.SetGrouping(true, 1ms);
  auto blocker = std::make_unique<ReplacementBlocker>(path);
  for (int i = 0; i < 20; ++i) {
    file.Assign("0", "Status", i % 2 ? "Failed" : "OK");
    EXPECT_FALSE(file.Flush());
    std::this_thread::sleep_for(10ms);  // the flusher tries too
  }
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(saved.load(), 0);
  blocker.reset();
  EXPECT_TRUE(file.Flush());
  file.Assign("0", "Status", "OK");
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(OnDisk(path).ReadString("0", "Status", ""), "OK");

  ReplacementBlocker again(path);
  file.Assign("0", "Status", "Failed");
  EXPECT_FALSE(file.Flush());
  EXPECT_EQ(failed.load(), 2);
}

// A stop's flush waits for another program's lock on a status file only
// within its bound, one bound for both files, whether the flusher's
// replacement or the flush itself meets the lock; it names the file it
// could not save, and nothing is lost once the lock is free.
TEST_F(StatusFilesTest, AFlushWithinABoundGivesUpOnALockHeldElsewhere) {
  for (const bool flusherFirst : {true, false}) {
    SCOPED_TRACE(flusherFirst ? "the flusher's replacement waits for the lock" : "the flush meets the lock itself");
    WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SERVICE\r\n");
    std::filesystem::remove(install_.File("Temp.ini"));
    StatusFiles files;
    files.SetGrouping(true, flusherFirst ? 1ms : 1h);
    LockedFile held = OpenLockedFile(MonitorFile(), O_RDWR, 0, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.Held());
    files.WriteMonitorStatus(0, "Failed");
    files.IncTempChecks();
    if (flusherFirst) std::this_thread::sleep_for(100ms);
    auto flushed = std::async(std::launch::async, [&] { return files.FlushWithin(300ms); });
    // Far beyond the bound, well short of the ini layer's own time-out.
    const bool inTime = flushed.wait_for(10s) == std::future_status::ready;
    held.fd.Reset();
    const std::vector<std::string> unsaved = flushed.get();
    ASSERT_TRUE(inTime);
    EXPECT_EQ(unsaved, std::vector<std::string>{MonitorFile()});
    EXPECT_EQ(Temp("Checks"), "1") << "the other file is saved";
    EXPECT_TRUE(files.Flush());
    EXPECT_EQ(Read("0", "Status"), "Failed");
  }
}

// The owner's view is the process's one parsed copy of its file: a copy
// the ini layer cached from a read in this process is gone after the
// owner's replacement, and the owner's replacements keep none there.
TEST_F(StatusFilesTest, TheOwnersViewIsTheOnlyParsedCopyOfItsFile) {
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\nAlerts=0\r\n");
  EXPECT_EQ(Read("0", "Status"), "OK");
  ASSERT_TRUE(IniFile::HoldsCopyOf(MonitorFile())) << "a read caches the file";
  StatusFiles files;
  files.SetGrouping(true, std::chrono::hours(1));
  files.NewPass();
  for (int round = 0; round < 3; ++round) {
    files.WriteMonitorStatus(0, round % 2 ? "OK" : "Offline", "HOST");
    files.IncMonitorAlerts(0, "HOST");
    ASSERT_TRUE(files.Flush());
    EXPECT_FALSE(IniFile::HoldsCopyOf(MonitorFile())) << round;
  }
  const IniDocument disk = OnDisk(MonitorFile());
  EXPECT_EQ(disk.ReadString("0", "Status", ""), "Offline");
  EXPECT_EQ(disk.ReadInteger("0", "Alerts", 0), 3);
}

// The owner writes its view while the file is the one the view stands on,
// and the file as another writer left it (parsed again) otherwise: either
// way the file keeps its encoding and every other key, and each increment
// counts once.
TEST_F(StatusFilesTest, OwnReplacementsKeepTheFilesEncodingAndOtherWritersKeys) {
  const std::string text = "[0]\r\nMonitoryType=HOST\r\nName=Pr\u00FCfung\r\nAlerts=1\r\n";
  struct Case {
    const char* encoding;
    std::string mark;
    std::function<std::string(std::string_view)> store;  // UTF-8 text as the file holds it
  } cases[] = {
      {"Windows-1252", "", [](std::string_view t) { return Utf8ToAnsi(t); }},
      {"UTF-8 with a mark", "\xEF\xBB\xBF", [](std::string_view t) { return std::string(t); }},
      {"UTF-16 little-endian", "\xFF\xFE", [](std::string_view t) { return Utf8ToUtf16Le(t); }},
      {"UTF-16 big-endian", "\xFE\xFF", [](std::string_view t) { return Utf8ToUtf16Be(t); }},
  };
  for (const Case& c : cases) {
    for (const bool otherWrote : {false, true}) {
      SCOPED_TRACE(std::string(c.encoding) + (otherWrote ? ", another writer wrote" : ", the view's own file"));
      WriteFileBytes(MonitorFile(), c.mark + c.store(text));
      StatusFiles files;
      files.SetGrouping(true, std::chrono::hours(1));
      files.NewPass();
      for (int round = 1; round <= 2; ++round) {
        files.WriteMonitorStatus(0, round == 1 ? "Gepr\u00FCft" : "\u00C4nderung", "HOST");
        files.IncMonitorAlerts(0, "HOST");
        if (otherWrote) IniFile(MonitorFile()).WriteString("0", "Owner" + std::to_string(round), "\u00E9t\u00E9");
        ASSERT_TRUE(files.Flush());
      }
      const std::string bytes = ReadFileBytes(MonitorFile());
      EXPECT_EQ(bytes.substr(0, c.mark.size()), c.mark);
      const IniDocument disk = IniDocument::Parse(bytes);
      EXPECT_EQ(disk.ReadString("0", "Status", ""), "\u00C4nderung");
      EXPECT_EQ(disk.ReadString("0", "Name", ""), "Pr\u00FCfung");
      EXPECT_EQ(disk.ReadInteger("0", "Alerts", 0), 3);
      for (const char* key : {"Owner1", "Owner2"})
        EXPECT_EQ(disk.ReadString("0", key, "<missing>"), otherWrote ? "\u00E9t\u00E9" : "<missing>") << key;
    }
  }
}

// Looks at the disk (each pass's, every read's) while the flusher replaces
// the file: the file the owner is putting in place is never read back as
// another writer's, so no increment counts twice, on disk or in the view.
TEST_F(StatusFilesTest, LooksAtTheDiskDuringReplacementsCountNothingTwice) {
  const std::string path = install_.File("monitors.ini");
  WriteFileBytes(path, Seed(200));
  StatusFile file([path] { return path; });
  file.SetErrorHandler([](const std::string& e) { ADD_FAILURE() << e; });
  file.SetGrouping(true, 1ms);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!done) {
      file.NewPass();
      file.Read([](const IniDocument&) {});
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&file] {
      for (int i = 0; i < kEach; ++i) {
        file.Add("End", "Count", 1);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // room for the flusher's replacements
      }
    });
  for (auto& t : threads) t.join();
  done = true;
  looker.join();
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(OnDisk(path).ReadInt64("End", "Count", 0), kThreads * kEach);
  std::int64_t seen = 0;
  file.Read([&](const IniDocument& doc) { seen = doc.ReadInt64("End", "Count", 0); });
  EXPECT_EQ(seen, kThreads * kEach);
}

// The grouping delay grows with the file and with the replacement's time,
// and delay plus replacement always stays within the bound.
TEST(StatusWriteDelay, GrowsWithTheFileWithinTheBound) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t bytes;
    milliseconds replacement;
    milliseconds atLeast;
  } cases[] = {
      {2'000, milliseconds(1), kStatusWriteDelay},           // "Temp.ini"
      {1'000'000, milliseconds(10), kStatusWriteDelay},      // 10,000 monitors
      {10'000'000, milliseconds(60), milliseconds(4000)},    // 100,000 monitors
      {100'000'000, milliseconds(600), milliseconds(3000)},  // far more: capped
      {10'000'000, milliseconds(4000), milliseconds(100)},   // a very slow disk
  };
  for (const Case& c : cases) {
    const milliseconds delay = StatusWriteDelayFor(c.bytes, c.replacement);
    EXPECT_GE(delay, c.atLeast) << c.bytes;
    EXPECT_LE(delay + c.replacement, kStatusLatencyBound) << c.bytes;
  }
  EXPECT_LE(StatusWriteDelayFor(2'000, milliseconds(1)), kStatusWriteDelay);
}

}  // namespace
}  // namespace korvane::test
