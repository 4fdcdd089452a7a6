// The engine over a large monitor file with a few broken sections: every
// sound monitor is checked and gets its status, the broken ones are passed
// over, and the file stays whole.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <cstring>
#include <algorithm>
#include <map>
#include <string>

#include "engine_fixture.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/process.h"

namespace korvane::test {
namespace {

// The engine's grouped status writes and rows (groupStatusWrites), as
// KorvaneEngine turns them on.
class EngineScaleTest : public EngineFixture {
 protected:
  // The options of a grouped engine with the fixture's notifier.
  EngineOptions GroupedOptions() {
    EngineOptions options;
    options.notifier = notifier_;
    options.reportDelay = std::chrono::milliseconds(0);
    options.groupStatusWrites = true;
    return options;
  }
};

TEST_F(EngineScaleTest, TenThousandSectionsWithAFewBrokenOnes) {
  constexpr int kMonitors = 10000;
  // Broken sections, each still holding a key (a section without keys would
  // end the numbered list there, as it does for every numbered list).
  const std::map<int, std::string> broken = {
      {17, "[17]\r\nMonitoryType=NO SUCH KIND\r\n"},
      {2500, "[2500]\r\nMonitoryType=SERVICE\r\nDisplayName=\r\nCheckInterval=junk\r\n"},
      {5000, "[5000]\r\nMonitoryType=\xff\x01SERV\r\nStatus=\r\n"},
      {9998, "[9998]\r\nMonitoryType=SERVICE\r\n=\r\nno equals sign here\r\n[[9998]\r\nx=y\r\n"},
  };
  std::string file;
  for (int i = 0; i < kMonitors; ++i) {
    const auto it = broken.find(i);
    file += it != broken.end() ? it->second : ServiceSection(i, "Demo Service", "1 minute(s)", false);
  }
  // A second section of a number already used: the first one counts.
  file += "[3]\r\nMonitoryType=PRINTER\r\n";
  WriteFileBytes(MonitorFile(), file);
  IniFile::ClearCache();

  const EngineOptions options = GroupedOptions();
  Engine engine(options);
  engine.Initialize();
  // Sections of no known kind are no monitors.
  EXPECT_EQ(engine.MonitorCount(), static_cast<std::size_t>(kMonitors - 2));
  for (int pass = 0; pass < 2; ++pass) {
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::minutes(5)));
    clock_.Advance(std::chrono::minutes(1));
  }
  ASSERT_TRUE(engine.FlushStatusFiles());
  IniFile::ClearCache();

  const std::string running = Read("0", "Status");
  EXPECT_FALSE(running.empty());
  int checked = 0;
  IniFile(MonitorFile()).Read([&](const IniDocument& doc) {
    for (int i = 0; i < kMonitors; ++i)
      if (!broken.count(i) && doc.ReadString(std::to_string(i), "Status", "") == running) ++checked;
    EXPECT_EQ(doc.ReadString("3", "MonitoryType", ""), "SERVICE");
    EXPECT_EQ(doc.ReadString("9998", "MonitoryType", ""), "SERVICE");
  });
  EXPECT_EQ(checked, kMonitors - static_cast<int>(broken.size()));
  // The service section without a service name fails and says so; the
  // others are left alone.
  EXPECT_NE(Read("2500", "Status"), running);
  EXPECT_EQ(Read("17", "Status"), "<missing>");
  // Every section is still in the file, in its place.
  const std::string bytes = ReadFileBytes(MonitorFile());
  EXPECT_NE(bytes.find("[9999]\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("[3]\r\nMonitoryType=PRINTER"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// A disk that fills up during a storm: the grouped writes fail, the engine
// goes on and says what it could not write, the file on disk stays as it
// was, and everything arrives once there is room again. Needs a small tmpfs
// (root); skipped where none can be mounted.
TEST_F(EngineScaleTest, FullDiskDuringAStormLosesNothing) {
  const std::string disk = install_.File("disk");
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string monitors = disk + "/monitors.ini";
  install_.SetValue("MonFile", monitors);
  constexpr int kMonitors = 200;
  std::string file;
  for (int i = 0; i < kMonitors; ++i) file += ServiceSection(i, "Demo Service", "1 minute(s)", false);
  WriteFileBytes(monitors, file);
  IniFile::ClearCache();
  std::mutex mutex;
  std::vector<std::string> errors;

  const EngineOptions options = GroupedOptions();
  Engine engine(options);
  engine.State().files.SetErrorHandler([&](const std::string& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  });
  engine.Initialize();
  engine.RunPass();
  ASSERT_TRUE(engine.WaitIdle(std::chrono::minutes(1)));
  ASSERT_TRUE(engine.FlushStatusFiles());
  const std::string before = ReadFileBytes(monitors);

  // Fill the disk, then the storm.
  const std::string filler = disk + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  services_->RemoveService("demo");
  services_->AddService("demo", "Demo Service", kServiceStopped);
  for (int pass = 0; pass < 2; ++pass) {
    clock_.Advance(std::chrono::minutes(1));
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::minutes(1)));
  }
  EXPECT_FALSE(engine.FlushStatusFiles()) << "the disk is full";
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("monitors.ini"), std::string::npos) << errors.front();
  }
  EXPECT_EQ(ReadFileBytes(monitors), before) << "the file on disk stays whole and as it was";
  // The engine itself reads its own writes meanwhile, and what waits is a
  // few keys per monitor, however many writes failed.
  std::string alerts;
  engine.State().files.Monitors().Read([&](const IniDocument& doc) { alerts = doc.ReadString("0", "Alerts", ""); });
  EXPECT_EQ(alerts, "2");
  EXPECT_LE(engine.State().files.Monitors().PendingKeys(), static_cast<std::size_t>(2 * kMonitors));

  std::filesystem::remove(filler);
  EXPECT_TRUE(engine.FlushStatusFiles());
  engine.State().files.SetErrorHandler(nullptr);
  IniFile::ClearCache();
  const IniDocument after = IniFile(monitors).Snapshot();
  for (int i = 0; i < kMonitors; ++i) {
    ASSERT_EQ(after.ReadString(std::to_string(i), "Alerts", ""), "2") << i;
    ASSERT_EQ(after.ReadString(std::to_string(i), "Status", ""), "Not running") << i;
  }
}

// Fills the file system that holds Path with a file of its own, as far as
// it takes; the file's name.
std::string FillDisk(const std::string& path) {
  const std::string filler = path + "/filler";
  std::ofstream out(filler, std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), block.size())) {
  }
  return filler;
}

// A disk that fills while the monitors run, with the database log (and the
// text log) on it: the rows made meanwhile wait in memory and every one of
// them reaches the database once there is room, whether the room comes
// before the stop or while the stop still tries. Needs a small tmpfs (root);
// skipped where none can be mounted.
TEST_F(EngineScaleTest, RowsMadeWhileTheDiskIsFullAreAllSaved) {
  constexpr int kMonitors = 200;
  std::string file;
  for (int i = 0; i < kMonitors; ++i) file += ServiceSection(i, "Demo Service", "1 minute(s)", false);
  WriteFileBytes(MonitorFile(), file);
  const std::string log = install_.File("Log");
  for (const bool roomDuringStop : {false, true}) {
    SCOPED_TRACE(roomDuringStop ? "room comes while the stop tries" : "room comes before the stop");
    if (::mount("tmpfs", log.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{log};
    ASSERT_TRUE(CreateLogDatabase(log + "/log.db"));
    IniFile::ClearCache();
    services_->RemoveService("demo");
    services_->AddService("demo", "Demo Service", kServiceRunning);

    const EngineOptions options = GroupedOptions();
    Engine engine(options);
    engine.Initialize();
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::minutes(1)));
    const std::string filler = FillDisk(log);
    services_->RemoveService("demo");
    services_->AddService("demo", "Demo Service", kServiceStopped);
    for (int pass = 0; pass < 2; ++pass) {
      clock_.Advance(std::chrono::minutes(1));
      engine.RunPass();
      ASSERT_TRUE(engine.WaitIdle(std::chrono::minutes(1)));
    }
    // A spell longer than the grouping delay: the writer meets the full disk.
    std::this_thread::sleep_for(3 * kStatusWriteDelay);
    std::ostringstream errors;
    int exitCode = -1;
    if (roomDuringStop) {
      std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::filesystem::remove(filler);
      });
      exitCode = engine.Shutdown(errors);
      freer.join();
    } else {
      std::filesystem::remove(filler);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (DatabaseRows().size() < 3 * kMonitors && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      exitCode = engine.Shutdown(errors);
    }
    EXPECT_EQ(exitCode, 0) << errors.str();
    EXPECT_EQ(errors.str(), "");
    const std::vector<std::string> rows = DatabaseRows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(3 * kMonitors)) << "every row once";
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& row) { return row.ends_with("|Demo Service|2|1"); }),
              2 * kMonitors)
        << "the rows of the passes while the disk was full";
  }
}

// The rows an engine holds are its own: another engine's stop neither
// writes nor counts them.
TEST_F(EngineScaleTest, TwoEnginesHoldTheirOwnRows) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  IniFile::ClearCache();
  const EngineOptions options = GroupedOptions();
  Engine first(options);
  first.Initialize();
  Engine second(options);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(install_.File("Log/log.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  first.RunPass();
  ASSERT_TRUE(first.WaitIdle(std::chrono::minutes(1)));
  std::ostringstream errors;
  EXPECT_EQ(second.Shutdown(errors), 0) << errors.str();
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(first.Shutdown(errors), 0) << errors.str();
  EXPECT_EQ(DatabaseRows().size(), 2u);
}

}  // namespace
}  // namespace korvane::test
