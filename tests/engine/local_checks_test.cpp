// The process, drive, web-site, user-group, file and directory checks, each
// run through the check frame on a throw-away installation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "servers/http_server.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/check_probes.h"
#include "korvane/platform/file_search.h"
#include "korvane/platform/process_table.h"

// posix_spawn below passes the test's own environment to the child through environ.
extern char** environ;

namespace korvane::test {
namespace {

// Sizes are binary: one MiB is 1048576 bytes, one GiB is 1073741824.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

// Records the notices with the file name a directory sub-test hands over.
class NoticeLog final : public Notifier {
 public:
  // what is "failure" or "backok"; failureKind stays -1 unless the notice sets it, and fileName is
  // filled only by checks that hand one over.
  struct Entry {
    std::string what;
    int failureKind = -1;
    std::string fileName;
  };
  // No actions are returned, so each failure alert receives an empty action list.
  std::vector<std::string> RunActions(const Notice&) override { return {}; }
  void SendFailureAlert(const Notice& notice, const std::vector<std::string>&) override {
    // The mutex guards entries_ between the two senders and Take.
    std::lock_guard lock(mutex_);
    entries_.push_back({"failure", notice.failureKind, notice.fileName});
  }
  void SendBackOkAlert(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({"backok", notice.failureKind, notice.fileName});
  }
  std::vector<Entry> Take() {
    std::lock_guard lock(mutex_);
    // exchange empties the log, so each Take returns only the notices since the previous Take.
    return std::exchange(entries_, {});
  }
  // The failure kinds of the failure notices taken.
  std::vector<int> TakeFailureKinds() {
    // Back-to-normal notices are dropped here, leaving only the kinds of the failures, in the
    // order they were sent.
    std::vector<int> kinds;
    for (const Entry& e : Take())
      if (e.what == "failure") kinds.push_back(e.failureKind);
    return kinds;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class LocalChecksTest : public EngineFixture {
 protected:
  void TearDown() override {
    // Both hooks are cleared so that later tests reach the real page fetch and free-space probe.
    SetWebPageTest(nullptr);
    SetFreeSpaceProbe(nullptr);
    EngineFixture::TearDown();
  }

  // Writes the monitor file: one monitor in section 0, tested at every run.
  void Monitor(const std::string& type, const std::string& keys) {
    WriteFileBytes(MonitorFile(), Section(0, type, "NotifiyBackups=1\r\n" + keys));
    // The cache is cleared so the next read sees the file just written rather than a cached copy.
    IniFile::ClearCache();
  }
  // One run of the frame on monitor 0, as the engine's worker starts it.
  TMonitoring& Check() {
    IniFile::ClearCache();
    const std::string type = Read("0", "MonitoryType");
    // The monitor is created once per test and kept, so FailureCount and PassCount carry over from
    // one Check to the next; only its section is reloaded on each call.
    if (!monitor_) {
      monitor_ = CreateMonitor(type);
      monitor_->Countdown = 1;
    }
    // Reloading the section lets a new Monitor() call change the keys of the same object.
    monitor_->LoadSection(0, false);
    // FindCheckKind's result is dereferenced without a test, so the type in the file must be one
    // the engine knows.
    CheckRun run(*FindCheckKind(type), *monitor_, 0, notices_, state_);
    RunFrame(run);
    // Clearing again makes Status() and Read() see what the frame has just written.
    IniFile::ClearCache();
    return *monitor_;
  }
  std::string Status() const { return Read("0", "Status"); }
  std::string Baseline(const std::string& key) const {
    // "<missing>" tells an absent key apart from an empty value.
    return IniFile(install_.File("Temp.ini")).ReadString("0", key, "<missing>");
  }
  static void SparseFile(const std::string& path, std::int64_t size) {
    // O_CREAT without O_TRUNC; ftruncate then sets the size, growing the file without writing
    // data, so multi-GiB files cost no disk space.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Sets the access and write times of `path` to `age` before the clock's now.
  void Age(const std::string& path, std::chrono::seconds age) {
    // The age is measured from the fixture's clock rather than the system clock, because the check
    // compares file times with that clock.
    const auto when = std::chrono::duration_cast<std::chrono::seconds>((clock_.Now() - age).time_since_epoch());
    const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself rather than its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  TempDir files_;
  NoticeLog notices_;
  EngineState state_;
  // Kept across Check calls within one test; see Check.
  std::unique_ptr<TMonitoring> monitor_;
};

// ------------------------------------------------------------------ process

class ProcessCheckTest : public LocalChecksTest {
 protected:
  void Running(std::vector<std::string> names) {
    std::vector<ProcessEntry> entries;
    // Fake pids count up from 100, one per name; the names are moved out of the by-value vector.
    pid_t pid = 100;
    for (auto& name : names) {
      ProcessEntry entry;
      entry.pid = pid++;
      entry.name = std::move(name);
      entries.push_back(std::move(entry));
    }
    table_->SetProcesses(std::move(entries));
  }
  std::shared_ptr<FakeProcessTable> table_ = std::make_shared<FakeProcessTable>();
  // Declared after table_, so it is built from the already made table and installs it for the
  // whole test.
  ScopedProcessTable tableScope_{table_};
};

TEST_F(ProcessCheckTest, LessThanAndAtLeastAgainstTheCount) {
  struct Case {
    bool lessThan;
    int instances;
    int running;
    bool passes;
  };
  // LessThan=1 fails when running < instances, LessThan=0 fails when running >= instances: {true,
  // 2, 1} fails since 1 < 2, {false, 2, 2} fails since 2 >= 2, and with 0 instances 0 < 0 passes
  // while 0 >= 0 fails.
  const Case cases[] = {
      {true, 1, 0, false},  {true, 1, 1, true},   {true, 2, 1, false}, {true, 2, 3, true},
      {false, 1, 0, true},  {false, 1, 1, false}, {false, 2, 1, true}, {false, 2, 2, false},
      {true, 0, 0, true},   {false, 0, 0, false},
  };
  for (const Case& c : cases) {
    Monitor("PROCESS", "Filename=notepad.exe\r\nLessThan=" + std::string(c.lessThan ? "1" : "0") +
                           "\r\nInstances=" + std::to_string(c.instances) + "\r\n");
    // The fake processes are named without ".exe" while the Filename has it, so every case also
    // exercises the extension rule.
    Running(std::vector<std::string>(c.running, "notepad"));
    Check();
    EXPECT_EQ(Status(), c.passes ? "OK" : "Failed")
        << "less than " << c.lessThan << ", instances " << c.instances << ", running " << c.running;
  }
}

TEST_F(ProcessCheckTest, NamesMatchExactlyWithOrWithoutTheExtension) {
  struct Case {
    std::string filename;
    std::string process;
    bool counts;
  };
  // A process counts when its name equals the Filename whole or with its last extension cut off,
  // case kept and with no path: "python3.11" counts for "python3", while "notepad.ex" and
  // "Notepad.exe" do not.
  const Case cases[] = {
      {"notepad.exe", "notepad", true},       {"notepad.exe", "notepad.exe", true},
      {"notepad", "notepad", true},           {"Notepad.exe", "notepad", false},
      {"bin/notepad.exe", "notepad", false},  {"C:\\Windows\\notepad.exe", "notepad", false},
      {"python3.11", "python3", true},        {"notepad.exe", "notepad.ex", false},
  };
  for (const Case& c : cases) {
    // "at least 1" fails exactly when the process counts.
    Monitor("PROCESS", "Filename=" + c.filename + "\r\nLessThan=0\r\nInstances=1\r\n");
    Running({c.process, "other"});
    Check();
    EXPECT_EQ(Status(), c.counts ? "Failed" : "OK") << c.filename << " against " << c.process;
  }
}

TEST_F(ProcessCheckTest, UnreadableListOrAnotherComputerFailsBothModes) {
  // An unreadable list fails both modes, even "less than", which a count of 0 would otherwise fail
  // too but "at least" would pass.
  table_->SetUnreadable("no /proc");
  for (const char* lessThan : {"0", "1"}) {
    Monitor("PROCESS", std::string("Filename=notepad.exe\r\nInstances=1\r\nLessThan=") + lessThan + "\r\n");
    Check();
    EXPECT_EQ(Status(), "Failed") << "less than " << lessThan;
  }
  EXPECT_NE(LogText().find("The process list cannot be read: no /proc"), std::string::npos);

  // The list is readable again and empty, so the next failures come from the host alone: another
  // computer is never counted.
  table_->SetProcesses({});
  for (const char* lessThan : {"0", "1"}) {
    Monitor("PROCESS",
            std::string("Filename=notepad.exe\r\nHost=far-away-host\r\nInstances=1\r\nLessThan=") + lessThan + "\r\n");
    Check();
    EXPECT_EQ(Status(), "Failed") << "less than " << lessThan;
  }
}

TEST_F(ProcessCheckTest, FailureThenBackToNormal) {
  // LOCALHOST is taken as this computer and is carried into the log line and the database rows.
  Monitor("PROCESS", "Filename=notepad.exe\r\nHost=LOCALHOST\r\nInstances=1\r\nLessThan=1\r\n");
  Running({});
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "Failed");
  EXPECT_EQ(m.FailureCount, 1);
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_NE(LogText().find("The process \"notepad.exe\" (LOCALHOST) is running with less than 1 instances."),
            std::string::npos)
      << LogText();
  // Process failures carry no failure kind, so the default -1 remains.
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{-1});

  Running({"notepad"});
  Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(m.FailureCount, 0);
  const auto entries = notices_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].what, "backok");
  // One row per check, failure first and pass second; the two rows differ only in the status
  // field, 2 and then 1.
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"LOCALHOST|notepad.exe|2|4", "LOCALHOST|notepad.exe|1|4"}));
  // PassCount counts every check, failing or not.
  EXPECT_EQ(m.PassCount, 2);
}

TEST_F(LocalChecksTest, ProcessCheckSeesARealChildInProc) {
  // A copy of sleep under a name no other process has.
  const std::string name = "kvprobe" + std::to_string(::getpid());
  const std::string program = files_.File(name);
  std::filesystem::copy_file("/bin/sleep", program);
  // owner_all adds the execute bit that copy_file may not carry over.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Monitor("PROCESS", "Filename=" + name + ".exe\r\nInstances=1\r\nLessThan=1\r\n");
  Check();
  EXPECT_EQ(Status(), "Failed") << "not started yet";

  pid_t child = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Wait until /proc names the child after its new program.
  ProcProcessTable proc;
  // Polls for up to 500 × 10 ms = 5 s, because /proc may show the parent's name until the child
  // has started its new program.
  for (int i = 0; i < 500; ++i) {
    const auto entry = proc.Read(child);
    if (entry && entry->name == name) break;
    ::usleep(10000);
  }
  Check();
  EXPECT_EQ(Status(), "OK");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped, so it is gone from /proc and the count drops to 0.
  Check();
  EXPECT_EQ(Status(), "Failed");
}

// -------------------------------------------------------------------- drive

TEST_F(LocalChecksTest, DriveThresholdInItsUnit) {
  struct Case {
    std::string unit;
    std::int64_t free;
    bool passes;
  };
  // The limit of 500 is taken in the unit, whose name is matched case-insensitively: 500 Megabytes
  // is 524288000 bytes, so one byte fewer fails; "Blocks" passes with 500 free bytes.
  const Case cases[] = {
      {"Megabytes", 500 * kMiB - 1, false}, {"Megabytes", 500 * kMiB, true}, {"megabytes", 500 * kMiB - 1, false},
      {"MEGABYTES", 500 * kMiB, true},      {"Kilobytes", 500 * 1024 - 1, false}, {"kiloBYTES", 500 * 1024, true},
      {"Bytes", 499, false},                {"Bytes", 500, true},             {"Blocks", 500, true},
  };
  std::string askedFor;
  for (const Case& c : cases) {
    // The probe captures c by reference, so each case's check sees that case's free space, and
    // askedFor keeps the path of the last call.
    SetFreeSpaceProbe([&](std::string_view path) {
      askedFor = path;
      return std::optional<std::int64_t>(c.free);
    });
    Monitor("DRIVE", "Drive=C:\r\nFreeSpace=500\r\nSizeValue=" + c.unit + "\r\n");
    Check();
    EXPECT_EQ(Status(), c.passes ? "OK" : "Low free space") << c.unit << " " << c.free;
  }
  EXPECT_EQ(askedFor, "\\\\127.0.0.1\\C$");
}

TEST_F(LocalChecksTest, UnreadableDriveFails) {
  // An empty optional means the free space could not be read, which fails even against a limit of
  // 0.
  SetFreeSpaceProbe([](std::string_view) { return std::optional<std::int64_t>(); });
  Monitor("DRIVE", "Drive=Q:\r\nFreeSpace=0\r\nSizeValue=Bytes\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "Low free space");
  EXPECT_EQ(m.FailureCount, 1);
  EXPECT_EQ(Temp("Tray"), "1");
  EXPECT_NE(LogText().find("The free space on drive Q: is below 0 Bytes."), std::string::npos) << LogText();
  // The row's host field is empty, followed by drive Q:, status 2 and type 2.
  EXPECT_EQ(DatabaseRows(), std::vector<std::string>{"|Q:|2|2"});
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{-1});
}

TEST_F(LocalChecksTest, DriveOnTheRealDriveTable) {
  // "C" stands for "/" without a drive table; another computer cannot be read.
  Monitor("DRIVE", "Drive=C:\r\nFreeSpace=0\r\nSizeValue=Bytes\r\n");
  Check();
  EXPECT_EQ(Status(), "OK");
  // A folder path is accepted as the drive as well as a drive letter.
  Monitor("DRIVE", "Drive=" + files_.Path() + "\r\nFreeSpace=0\r\nSizeValue=Bytes\r\n");
  Check();
  EXPECT_EQ(Status(), "OK");
  Monitor("DRIVE", "Drive=C:\r\nComputername=far-away-host\r\nFreeSpace=0\r\nSizeValue=Bytes\r\n");
  Check();
  EXPECT_EQ(Status(), "Low free space");
}

// ----------------------------------------------------------------- web site

TEST_F(LocalChecksTest, WebSiteWritesItsStatusOnceAfterTheFetch) {
  bool up = true;
  std::string statusDuringFetch;
  WebPageRequest seen;
  SetWebPageTest([&](const WebPageRequest& request) {
    // The hook clears the cache and reads the status in the middle of the fetch, to show what the
    // file holds before the frame writes its result.
    IniFile::ClearCache();
    statusDuringFetch = Status();
    seen = request;
    return up;
  });
  Monitor("WEBSITE", "URL=http://127.0.0.1:1/page\r\nTimeOut=3\r\nProxyHost=proxy\r\nProxyPort=8080\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(seen.url, "http://127.0.0.1:1/page");
  EXPECT_EQ(seen.timeoutSeconds, 3);
  EXPECT_EQ(seen.proxyHost, "proxy");
  EXPECT_EQ(seen.proxyPort, "8080");

  up = false;
  Check();
  // The value comes from the second check, whose fetch saw the status the first check left, "OK".
  EXPECT_EQ(statusDuringFetch, "OK") << "no \"Offline\" while the page is fetched";
  EXPECT_EQ(Status(), "Offline");
  EXPECT_EQ(m.FailureCount, 1);
  EXPECT_NE(LogText().find("The web site http://127.0.0.1:1/page is not reachable."), std::string::npos);

  // A throwing fetch counts as unreachable: the status stays Offline, FailureCount rises to 2, and
  // the exception text is logged.
  SetWebPageTest([](const WebPageRequest&) -> bool { throw std::runtime_error("socket trouble"); });
  Check();
  EXPECT_EQ(Status(), "Offline");
  EXPECT_EQ(m.FailureCount, 2);
  EXPECT_NE(LogText().find("socket trouble"), std::string::npos);

  SetWebPageTest([](const WebPageRequest&) { return true; });
  Check();
  EXPECT_EQ(Status(), "OK");
  // One row per check, with the host taken from the URL: pass, two failures, pass.
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"127.0.0.1|http://127.0.0.1:1/page|1|7",
                                                      "127.0.0.1|http://127.0.0.1:1/page|2|7",
                                                      "127.0.0.1|http://127.0.0.1:1/page|2|7",
                                                      "127.0.0.1|http://127.0.0.1:1/page|1|7"}));
  const auto entries = notices_.Take();
  // Three notices: two failures and the final backok.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.back().what, "backok");
  EXPECT_EQ(m.PassCount, 4);
}

TEST_F(LocalChecksTest, WebSiteAgainstARealServer) {
  struct Case {
    const char* why;
    test::HttpReply reply;
    const char* status;
    const char* row;  // CheckStatus|CheckType of the database row
  };
  // Only a 200 reply passes: the redirect to /elsewhere, a 404 and a reply that never comes within
  // the 1 s time-out all fail.
  const Case cases[] = {
      {"200 passes", test::HttpReply::Ok(), "OK", "1|7"},
      {"a redirect fails", test::HttpReply::MovedTo("/elsewhere"), "Offline", "2|7"},
      {"404 fails", test::HttpReply::NotFound(), "Offline", "2|7"},
      {"a silent server fails at the time-out", test::HttpReply::Silent(), "Offline", "2|7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::HttpServer server(c.reply);
    Monitor("WEBSITE", "URL=" + server.Url("/page") + "\r\nTimeOut=1\r\n");
    Check();
    EXPECT_EQ(Status(), c.status);
    const auto rows = DatabaseRows();
    ASSERT_FALSE(rows.empty());
    // The last three characters of the newest row are its status and type.
    EXPECT_EQ(rows.back().substr(rows.back().size() - 3), c.row);
  }
}

// --------------------------------------------------------------- user group

TEST_F(LocalChecksTest, UserGroupCountsItsTestsAndNothingElse) {
  // The Status key is left as written, "whatever", since the check sets no status of its own.
  Monitor("USERGROUP", "Status=whatever\r\n");
  Check();
  TMonitoring& m = Check();
  // Two checks were run, and Temp.ini counts both.
  EXPECT_EQ(Temp("Checks"), "2");
  EXPECT_EQ(Status(), "whatever");
  EXPECT_EQ(m.PassCount, 2);
  EXPECT_EQ(m.FailureCount, 0);
  EXPECT_TRUE(notices_.Take().empty());
  EXPECT_TRUE(DatabaseRows().empty());
}

// --------------------------------------------------------------------- file

TEST_F(LocalChecksTest, FileChangeIsSeenOnceAfterTheFirstSight) {
  // The blank in the name makes sure paths are not split.
  const std::string file = files_.File("watched file.txt");
  WriteFileBytes(file, "one");
  Monitor("FILE", "Filename=" + file + "\r\nNotificationFileSize=1\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "OK");
  // The first check only stores the digest of the contents as the baseline Hash in Temp.ini.
  EXPECT_EQ(Baseline("Hash"), "f97c5d29941bfb1b2fdab0874906ab82");
  EXPECT_TRUE(notices_.Take().empty()) << "first sight records, never alerts";

  // "two" is as long as "one", so only the digest can show the change; it fires failure kind 0.
  WriteFileBytes(file, "two");
  Check();
  EXPECT_EQ(Status(), "Failed");
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{0});
  EXPECT_NE(LogText().find("The file " + file + " has changed its size."), std::string::npos);
  EXPECT_EQ(m.FailureCount, 1);

  // The second check stored the new digest, so an unchanged file now passes, resets FailureCount
  // and sends backok.
  Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(m.FailureCount, 0);
  EXPECT_EQ(notices_.Take().size(), 1u) << "the back-to-normal notice only";
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"127.0.0.1|" + file + "|1|6", "127.0.0.1|" + file + "|2|6",
                                                      "127.0.0.1|" + file + "|1|6"}));
}

// A row's check time is the clock's second, for checks within one second,
// in the next one, on the next day and back again.
TEST_F(LocalChecksTest, RowsCarryTheSecondOfTheirCheck) {
  const std::string file = files_.File("f");
  WriteFileBytes(file, "x");
  // A 1-byte file stays under the 1 Kilobyte limit, so each check passes and writes one row.
  Monitor("FILE", "Filename=" + file + "\r\nNotificationExtends=1\r\nExtSize=1\r\nExtendValue=Kilobytes\r\n");
  using std::chrono::milliseconds;
  const auto noon = ManualClock::LocalTime(2026, 1, 5, 12, 0, 0);
  const auto midnight = ManualClock::LocalTime(2026, 1, 6, 0, 0, 0);
  // The time is cut down to the whole second: 1100 ms and 1900 ms after noon both give 12:00:01,
  // and the clock going back to noon still gives noon's second.
  const std::pair<std::chrono::system_clock::time_point, const char*> cases[] = {
      {noon + milliseconds(250), "05.01.2026 12:00:00"},    {noon + milliseconds(750), "05.01.2026 12:00:00"},
      {noon + milliseconds(1100), "05.01.2026 12:00:01"},   {midnight + milliseconds(500), "06.01.2026 00:00:00"},
      {midnight + milliseconds(1500), "06.01.2026 00:00:01"}, {noon + milliseconds(1900), "05.01.2026 12:00:01"},
  };
  std::vector<std::string> expected;
  for (const auto& [moment, text] : cases) {
    clock_.Set(moment);
    Check();
    expected.push_back(text);
  }
  std::vector<std::string> times;
  sqlite3* db = nullptr;
  // CheckTime is read straight from the Log table in insert order, one row per check.
  sqlite3_open(install_.File("Log/log.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT CheckTime FROM Log ORDER BY rowid", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) times.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(times, expected);
}

TEST_F(LocalChecksTest, FileChangeWithoutAReadableFileOrBaselineIsNotAvailable) {
  const std::string file = files_.File("f");
  Monitor("FILE", "Filename=" + file + "\r\nNotificationFileSize=1\r\n");
  Check();
  // A missing file gives N/A and stores no baseline.
  EXPECT_EQ(Status(), "N/A") << "missing file";
  EXPECT_EQ(Baseline("Hash"), "<missing>");

  // A FIFO has no digest and must not hold the check.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Check();
  EXPECT_EQ(Status(), "N/A");
  EXPECT_EQ(Baseline("Hash"), "<missing>") << "never the digest of nothing";
  std::filesystem::remove(file);

  WriteFileBytes(file, "one");
  // A baseline that is not a digest gives N/A with a log line and is replaced by the file's
  // digest, so the following check compares against that and passes.
  WriteFileBytes(install_.File("Temp.ini"), "[0]\r\nHash=not a digest\r\n");
  Check();
  EXPECT_EQ(Status(), "N/A");
  EXPECT_NE(LogText().find("The stored digest of \"" + file + "\" is unreadable"), std::string::npos);
  EXPECT_EQ(Baseline("Hash"), "f97c5d29941bfb1b2fdab0874906ab82");
  Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_TRUE(notices_.TakeFailureKinds().empty());
}

TEST_F(LocalChecksTest, FileSizeLimits) {
  struct Case {
    std::string keys;
    std::int64_t size;
    std::vector<int> fired;
  };
  // Lower limit 10 Kilobytes = 10240 bytes fires kind 2 at 9000 bytes; upper limit 5 MiB fires
  // kind 1 one byte over it; 3000 MiB needs 64-bit sizes, firing at 3584 MiB but not at 2048 MiB.
  const std::string lower = "NotificationUnderneath=1\r\nUnderneathSize=10 Kilobytes\r\n";
  const std::string upper = "NotificationExtends=1\r\nExtSize=5 Megabytes\r\nExtendValue=Megabytes\r\n";
  const std::string big = "NotificationExtends=1\r\nExtSize=3000 Megabytes\r\nExtendValue=Megabytes\r\n";
  const Case cases[] = {
      {lower + upper, 9000, {2}},
      {lower + upper, 11000, {}},
      {lower + upper, 5 * kMiB + 1, {1}},
      {"NotificationExtends=1\r\nExtSize=5 Parsecs\r\nExtendValue=Parsecs\r\n", 1, {1}},  // limit 0
      {"NotificationExtends=1\r\nExtSize=5 Parsecs\r\nExtendValue=Parsecs\r\n", 0, {}},
      {big, 3584 * kMiB, {1}},  // 3.5 GiB, sparse
      {big, 2 * kGiB, {}},
  };
  const std::string file = files_.File("sized");
  for (const Case& c : cases) {
    // Each case starts from a new file of exactly the case's size.
    std::filesystem::remove(file);
    SparseFile(file, c.size);
    Monitor("FILE", "Filename=" + file + "\r\n" + c.keys);
    Check();
    EXPECT_EQ(notices_.TakeFailureKinds(), c.fired) << c.keys << " size " << c.size;
  }
  EXPECT_NE(LogText().find("The size of the file " + file + " is below 10 Kilobytes."), std::string::npos);
}

TEST_F(LocalChecksTest, FileLimitThatIsNoNumberIsNotAvailableAndTheRestRuns) {
  const std::string file = files_.File("f");
  WriteFileBytes(file, "xx");
  // The upper limit is no number and gives N/A with a log line, while the lower limit still runs:
  // 2 bytes is below 1024 and fires kind 2.
  Monitor("FILE", "Filename=" + file +
                      "\r\nNotificationExtends=1\r\nExtSize=lots Megabytes\r\nExtendValue=Megabytes\r\n"
                      "NotificationUnderneath=1\r\nUnderneathSize=1 Kilobytes\r\n");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{2});
  EXPECT_EQ(Status(), "Failed") << "a failure outranks N/A";
  EXPECT_NE(LogText().find("The size limit \"lots Megabytes\" is not a number."), std::string::npos);
}

TEST_F(LocalChecksTest, FileExistsAndNotExistsTogetherAlertOncePerCheck) {
  const std::string file = files_.File("flag");
  // With both flags set exactly one fires per check: kind 5 while the file is missing, kind 4 once
  // it exists.
  Monitor("FILE", "Filename=" + file + "\r\nNotifyFileExists=1\r\nNotifyFileNotExists=1\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{5});
  WriteFileBytes(file, "");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{4});
  EXPECT_EQ(m.FailureCount, 2);
  EXPECT_EQ(Read("0", "Alerts"), "2");
  EXPECT_EQ(LogText().find("flag"), std::string::npos) << "these two write no log line";

  // A mask finds any matching file.
  Monitor("FILE", "Filename=" + files_.File("fl*") + "\r\nNotifyFileExists=1\r\n");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{4});
}

TEST_F(LocalChecksTest, FileContainsAndUnreadableEntries) {
  const std::string file = files_.File("log.txt");
  WriteFileBytes(file, "all fine\nERROR: disk\n");
  // With CaseSensitive=0, "error" matches "ERROR"; with 1 it does not, and the file holds no
  // lower-case "error".
  Monitor("FILE", "Filename=" + file + "\r\nNotifyContainsString=1\r\nAlertString=error\r\nCaseSensitive=0\r\n");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{3});
  EXPECT_NE(LogText().find("The file " + file + " contains the text \"error\"."), std::string::npos);
  Monitor("FILE", "Filename=" + file + "\r\nNotifyContainsString=1\r\nAlertString=error\r\nCaseSensitive=1\r\n");
  Check();
  EXPECT_TRUE(notices_.TakeFailureKinds().empty());

  // A folder cannot be searched: N/A with a log line, and the exists test still runs.
  const std::string folder = files_.File("folder");
  std::filesystem::create_directory(folder);
  // The folder gives N/A with a log line for the text search, while the exists test still fires
  // kind 4.
  Monitor("FILE", "Filename=" + folder + "\r\nNotifyContainsString=1\r\nAlertString=x\r\nNotifyFileExists=1\r\n");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{4});
  EXPECT_NE(LogText().find("cannot be searched"), std::string::npos);
}

TEST_F(LocalChecksTest, FileBadPathsNeverStopTheCheck) {
  const std::string all = "NotificationFileSize=1\r\nNotifyContainsString=1\r\nAlertString=x\r\n"
                          "NotificationExtends=1\r\nExtSize=1 Bytes\r\nExtendValue=Bytes\r\nNotifyFileNotExists=1\r\n";
  // A 4000-character name, a name with a tab, and an empty path each count only as a missing file:
  // kind 5 and Failed.
  for (const std::string& path : {files_.File(std::string(4000, 'a')), files_.File("with blanks and\ttab"), std::string()}) {
    Monitor("FILE", "Filename=" + path + "\r\n" + all);
    Check();
    EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{5}) << path.size();
    EXPECT_EQ(Status(), "Failed");
  }
}

// ---------------------------------------------------------------- directory

TEST_F(LocalChecksTest, DirectoryFileAgeByWriteTime) {
  const std::string dir = files_.File("spool dir");
  std::filesystem::create_directory(dir);
  // FileAgeValue is counted in minutes here, matched against *.job by the time FileAgeCheckType=2
  // picks (write time, going by the test name); one old file is enough.
  Monitor("DIRECTORY", "Directory=" + dir +
                           "\r\nAlertFileAge=1\r\nFileFilter=*.job\r\nFileAgeValue=60\r\nCheckFileAgeInMinutes=1\r\n"
                           "FileAgeCheckType=2\r\n");
  Check();
  EXPECT_EQ(Status(), "OK") << "empty folder, one old file needed";

  WriteFileBytes(dir + "/a.job", "");
  WriteFileBytes(dir + "/b.txt", "");
  // Hidden names such as ".c.job" are skipped even when old and matching.
  WriteFileBytes(dir + "/.c.job", "");
  Age(dir + "/a.job", std::chrono::minutes(59));
  Age(dir + "/b.txt", std::chrono::hours(5));
  Age(dir + "/.c.job", std::chrono::hours(5));
  Check();
  EXPECT_EQ(Status(), "OK") << "young file; the others do not match or are hidden";

  // 61 minutes is over the 60 minute limit, so the check fails with kind 5.
  Age(dir + "/a.job", std::chrono::minutes(61));
  Check();
  EXPECT_EQ(Status(), "Failed");
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{5});
  EXPECT_NE(LogText().find("The directory \"" + dir + "\" contains files older than 60 minute(s)"), std::string::npos);

  // Hours, and a threshold of two old files.
  Monitor("DIRECTORY", "Directory=" + dir +
                           "\r\nAlertFileAge=1\r\nFileFilter=*.*\r\nFileAgeValue=2\r\nFileAgeCheckType=1\r\n"
                           "UseTreshold=1\r\nTreshold=2\r\n");
  Check();
  EXPECT_EQ(Status(), "OK") << "only b.txt is older than two hours";
  Age(dir + "/a.job", std::chrono::hours(3));
  Check();
  EXPECT_EQ(Status(), "Failed");
}

TEST_F(LocalChecksTest, DirectoryFileAgeEdges) {
  const std::string dir = files_.File("d");
  std::filesystem::create_directory(dir);
  const std::string base = "Directory=" + dir + "\r\nAlertFileAge=1\r\nFileFilter=*\r\nCheckFileAgeInMinutes=1\r\n";
  // A threshold of 0 alerts even for an empty folder.
  Monitor("DIRECTORY", base + "FileAgeValue=60\r\nUseTreshold=1\r\nTreshold=0\r\n");
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{5});
  // Not a number, or an unknown date choice: N/A.
  Monitor("DIRECTORY", base + "FileAgeValue=an hour\r\n");
  Check();
  EXPECT_EQ(Status(), "N/A");
  Monitor("DIRECTORY", base + "FileAgeValue=60\r\nFileAgeCheckType=7\r\n");
  Check();
  EXPECT_EQ(Status(), "N/A");
  // Creation time: a file made now is not old (birth time or change time).
  WriteFileBytes(dir + "/new", "");
  // Without FileAgeCheckType the creation time is used, and the value counts hours, so a file made
  // now is far from old.
  Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertFileAge=1\r\nFileFilter=*\r\nFileAgeValue=100000000000\r\n");
  Check();
  EXPECT_EQ(Status(), "OK");
  // A missing folder fails the age test without a notice, and its count
  // restarts at every check.
  Monitor("DIRECTORY", "Directory=" + dir + "/gone\r\nAlertFileAge=1\r\nFileAgeValue=1\r\n");
  // Each of the three checks leaves FailureCount at 1 and sends no notice.
  for (int i = 0; i < 3; ++i) {
    TMonitoring& m = Check();
    EXPECT_EQ(Status(), "Failed");
    EXPECT_TRUE(notices_.TakeFailureKinds().empty());
    EXPECT_EQ(m.FailureCount, 1) << "check " << i + 1;
  }
}

TEST_F(LocalChecksTest, DirectoryFileCountAndExists) {
  const std::string dir = files_.File("d");
  // "sub.txt" is a folder, and folders are not counted among the files.
  std::filesystem::create_directories(dir + "/sub.txt");
  for (const char* name : {"1.txt", "2.txt", "3", ".hidden.txt"}) WriteFileBytes(dir + "/" + name, "");
  struct Case {
    std::string filter;
    std::string count;
    std::string status;
  };
  // "*.txt" finds 1.txt and 2.txt, skipping the hidden file and the folder; 2 is not more than 2,
  // but is more than 1. "*.*" also finds "3", which has no dot, making 3 files.
  const Case cases[] = {
      {"*.txt", "2", "OK"},      // two regular visible files match
      {"*.txt", "1", "Failed"},  //
      {"*.*", "2", "Failed"},    // "*.*" also lists "3"
      {"*.*", "3", "OK"},        //
      {"*", "many", "N/A"},      //
  };
  for (const Case& c : cases) {
    Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertFileCount=1\r\nFileFilter=" + c.filter +
                             "\r\nFileCount=" + c.count + "\r\n");
    Check();
    EXPECT_EQ(Status(), c.status) << c.filter << " " << c.count;
  }
  EXPECT_NE(LogText().find("The directory \"" + dir + "\" contains more than 1 files"), std::string::npos);

  Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertExists=1\r\n");
  Check();
  // The two kind-6 notices are the count failures left from the loop above; the exists alert adds
  // kind 0.
  EXPECT_EQ(notices_.TakeFailureKinds(), (std::vector<int>{6, 6, 0}));
  Monitor("DIRECTORY", "Directory=" + dir + "/none\r\nAlertExists=1\r\n");
  Check();
  // With AlertExists a missing folder passes.
  EXPECT_EQ(Status(), "OK");
}

TEST_F(LocalChecksTest, DirectoryContainsSendsOneNoticePerFile) {
  const std::string dir = files_.File("d");
  // A folder named *.log is logged as not searchable, and the FIFO raises no notice; hidden files
  // are searched, the search ignores case, and only *.log files are read.
  std::filesystem::create_directories(dir + "/match.log");  // a folder among the matches
  ASSERT_EQ(::mkfifo((dir + "/pipe.log").c_str(), 0600), 0);
  for (const char* name : {"a.log", "b.log", ".c.log"}) WriteFileBytes(dir + "/" + name, "x PANIC y");
  WriteFileBytes(dir + "/d.log", "calm");
  WriteFileBytes(dir + "/e.txt", "panic");
  Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertContainsString=1\r\nFileExtension=*.log\r\nCheckString=panic\r\n");
  TMonitoring& m = Check();
  const auto entries = notices_.Take();
  std::vector<std::string> names;
  for (const auto& e : entries) {
    EXPECT_EQ(e.failureKind, 4);
    names.push_back(e.fileName);
  }
  // One notice per matching file, in name order, while FailureCount and Alerts still rise only by
  // one for the check.
  EXPECT_EQ(names, (std::vector<std::string>{".c.log", "a.log", "b.log"}));
  EXPECT_EQ(m.FailureCount, 1);
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Status(), "Failed");
  EXPECT_NE(LogText().find("The file \"" + dir + "/a.log\" contains the text \"panic\""), std::string::npos);
  EXPECT_NE(LogText().find("\"" + dir + "/match.log\" cannot be searched"), std::string::npos);
}

TEST_F(LocalChecksTest, DirectorySizeAboveTwoGibibytes) {
  const std::string dir = files_.File("big");
  std::filesystem::create_directories(dir + "/inner");
  // 2 GiB + 512 MiB = 2684354560 bytes; the looping symlink is not followed, so the size is
  // counted once.
  SparseFile(dir + "/inner/data", 2 * kGiB + 512 * kMiB);
  std::filesystem::create_directory_symlink(dir, dir + "/inner/loop");  // never followed
  Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertChange=1\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(Baseline("DirSize"), "2684354560");
  // 3 GiB = 3221225472 bytes differs from the baseline: kind 1 fires and the new size becomes the
  // baseline.
  SparseFile(dir + "/inner/data", 3 * kGiB);
  Check();
  EXPECT_EQ(Status(), "Failed");
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{1});
  EXPECT_EQ(Baseline("DirSize"), "3221225472");
  EXPECT_NE(LogText().find("The directory \"" + dir + "\" has changed its size"), std::string::npos);
  Check();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(m.FailureCount, 0);

  // Garbage in the baseline: N/A with a log line, then a fresh baseline.
  IniFile(install_.File("Temp.ini")).WriteString("0", "DirSize", "huge");
  // An unreadable baseline gives N/A and is replaced, so the next check passes.
  Check();
  EXPECT_EQ(Status(), "N/A");
  Check();
  EXPECT_EQ(Status(), "OK");

  // Limits on the 64-bit size.
  Monitor("DIRECTORY", "Directory=" + dir +
                           "\r\nAlertSizeOver=1\r\nSizeOver=3000\r\nExtendUnit=Megabytes\r\n"
                           "AlertSizeUnder=1\r\nSizeUnder=4\r\nUnderneathUnit=Bytes\r\n");
  // 3221225472 bytes is 3072 MiB, over 3000, firing kind 2; it is not under 4 bytes.
  Check();
  EXPECT_EQ(notices_.TakeFailureKinds(), std::vector<int>{2});
  EXPECT_NE(LogText().find("The directory \"" + dir + "\" is larger than 3000 Megabytes"), std::string::npos);
}

TEST_F(LocalChecksTest, DirectoryBadFoldersNeverHang) {
  const std::string loop = files_.File("loop");
  // A symlink to itself is treated as a missing folder.
  std::filesystem::create_symlink(loop, loop);
  const std::string odd = files_.File("odd");
  std::filesystem::create_directory(odd);
  ASSERT_EQ(::mkfifo((odd + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", odd + "/null");
  const std::string all = "AlertFileAge=1\r\nFileAgeValue=1\r\nFileFilter=*\r\nAlertFileCount=1\r\nFileCount=0\r\n"
                          "AlertChange=1\r\nAlertSizeOver=1\r\nSizeOver=0\r\nExtendUnit=Bytes\r\n"
                          "AlertContainsString=1\r\nFileExtension=*\r\nCheckString=x\r\n";
  Monitor("DIRECTORY", "Directory=" + loop + "\r\n" + all);
  Check();
  EXPECT_EQ(Status(), "Failed") << "the age test fails a missing folder";
  Monitor("DIRECTORY", "Directory=" + odd + "\r\n" + all);
  Check();
  // The status is read after the second check, when the size baseline from the first exists.
  Check();
  EXPECT_EQ(Status(), "OK") << "no regular file, size 0, nothing to search";
  // A 4000-character folder name fails as missing instead of stopping the check.
  Monitor("DIRECTORY", "Directory=" + files_.File(std::string(4000, 'd')) + "\r\n" + all);
  Check();
  EXPECT_EQ(Status(), "Failed");
}

TEST_F(LocalChecksTest, DirectoryStatusPrecedenceAndFailureCountOverThreeChecks) {
  const std::string dir = files_.File("d");
  std::filesystem::create_directory(dir);
  // Exists fails, the count test passes, the size test is N/A.
  Monitor("DIRECTORY", "Directory=" + dir +
                           "\r\nAlertExists=1\r\nAlertFileCount=1\r\nFileCount=5\r\nAlertSizeUnder=1\r\n"
                           "SizeUnder=many\r\nUnderneathUnit=Bytes\r\n");
  // A pointer rather than a reference, since each Check call hands back the monitor afresh.
  TMonitoring* m = nullptr;
  for (int i = 1; i <= 3; ++i) {
    m = &Check();
    EXPECT_EQ(Status(), "Failed");
    EXPECT_EQ(m->FailureCount, i) << "a passing sub-test never resets the count of a failing check";
  }
  // Without the failing test: N/A outranks OK, and the count returns to 0.
  Monitor("DIRECTORY",
          "Directory=" + dir + "\r\nAlertFileCount=1\r\nFileCount=5\r\nAlertSizeUnder=1\r\nSizeUnder=many\r\n");
  // With no failing test, N/A outranks OK and FailureCount returns to 0, yet no backok is sent.
  Check();
  EXPECT_EQ(Status(), "N/A");
  EXPECT_EQ(m->FailureCount, 0);
  const auto entries = notices_.Take();
  EXPECT_EQ(entries.size(), 3u) << "no back-to-normal notice while a test is N/A";
  // The current status (N/A) is written back into the section, because Monitor rewrites the whole
  // file; the passing check then sends backok.
  Monitor("DIRECTORY", "Directory=" + dir + "\r\nAlertFileCount=1\r\nFileCount=5\r\nStatus=" + Status() + "\r\n");
  Check();
  EXPECT_EQ(Status(), "OK");
  const auto last = notices_.Take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].what, "backok");
}

TEST_F(LocalChecksTest, DirectoryOutsideItsScheduleWritesNothing) {
  const std::string dir = files_.File("d");
  std::filesystem::create_directory(dir);
  // Scheduled only in the window "7, 01:00 - 02:00", outside which the frame leaves Status
  // "before" and sends no notice.
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=DIRECTORY\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                                "Directory=" + dir + "\r\nAlertExists=1\r\nStatus=before\r\n"
                                "[0Schedule]\r\n0=7, 01:00 - 02:00\r\n");
  TMonitoring& m = Check();
  EXPECT_EQ(Status(), "before");
  EXPECT_TRUE(notices_.Take().empty());
  EXPECT_EQ(m.PassCount, 1) << "the directory check counts passes";
}

// ------------------------------------------------------------- file search

TEST(FileSearch, MasksAndEntries) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("sub"));
  for (const char* name : {"a.txt", "b", ".h"}) WriteFileBytes(dir.File(name), "12345");
  // "*.*" and an empty mask both match a name with no dot; the match is case-sensitive.
  EXPECT_TRUE(NameMatchesMask("b", "*.*"));
  EXPECT_TRUE(NameMatchesMask("b", ""));
  EXPECT_FALSE(NameMatchesMask("a.txt", "*.TXT"));
  // NormalFiles skips hidden names and folders; AllEntries lists everything; both come back
  // sorted.
  EXPECT_EQ(ListFolder(dir.Path(), "*.*", SearchEntries::NormalFiles), (std::vector<std::string>{"a.txt", "b"}));
  EXPECT_EQ(ListFolder(dir.Path(), "*", SearchEntries::AllEntries),
            (std::vector<std::string>{".h", "a.txt", "b", "sub"}));
  EXPECT_EQ(FindEntry(dir.File("*.txt")), dir.File("a.txt"));
  EXPECT_EQ(FindEntry(dir.File("sub")), dir.File("sub"));
  EXPECT_FALSE(FindEntry(dir.File("*.doc")));
  // Three files of 5 bytes each give 15, with the hidden one included.
  EXPECT_EQ(FolderTotalSize(dir.Path()), 15);
  // A missing folder yields no size at all rather than 0.
  EXPECT_FALSE(FolderTotalSize(dir.File("none")));
  EXPECT_TRUE(FileTime(dir.File("b"), FileTimeKind::Creation));
}

}  // namespace
}  // namespace korvane::test
