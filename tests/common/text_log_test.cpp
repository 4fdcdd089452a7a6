/*
 * Exercises the text log: where it lives, how each line looks on disk, when it is emptied or
 * backed up, and what happens when a write, backup, lock or folder fails. The fixture gives each
 * test an installation with a "Log" folder and a manual clock, so stamps and backup names are
 * fixed. Settings rewrites the four General values, and each test expects the next log call to
 * follow them. Later tests cover lines sent to standard error, writers in several processes and
 * threads, and a log name that is a symbolic link.
 */
#include "korvane/common/text_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

const auto kMoment = test::ManualClock::LocalTime(2024, 3, 5, 14, 7, 9);
// kMoment as a log line prints it, day first. Backup names carry the same digits without
// separators, as 05032024_140709.
constexpr const char* kStamp = "05.03.2024 14:07:09";

// An installation with a "Log" folder, given log settings and a fixed clock.
class TextLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(inst_.File("Log"));
    // The clock stays installed until TearDown, so every stamp and backup name in a test uses
    // kMoment unless the test resets clockScope_ itself.
    clockScope_ = std::make_unique<ScopedClock>(clock_);
  }
  void TearDown() override { clockScope_.reset(); }

  // sizeKb counts 1024 bytes, so 10 means a 10240-byte limit (see RotationTable). The values go to
  // the INI file, not to the log's memory, so a call may change them between two writes.
  void Settings(bool useLog, int sizeKb, bool overwrite, bool backup) {
    IniFile ini(GetIniFileName());
    ini.Update([&](IniDocument& doc) {
      doc.WriteBool("General", "UseLog", useLog);
      doc.WriteInteger("General", "LogFileSize", sizeKb);
      doc.WriteBool("General", "OverwriteLog", overwrite);
      doc.WriteBool("General", "BackupLog", backup);
    });
  }
  std::string Log() const { return test::ReadFileBytes(GetLogFileName()); }
  std::vector<std::string> LogFolder() const { return test::ListDir(inst_.File("Log")); }

  test::Installation inst_;
  test::ManualClock clock_{kMoment};
  std::unique_ptr<ScopedClock> clockScope_;
};

TEST_F(TextLog, NamesAndLineFormat) {
  EXPECT_EQ(GetLogFileName(), inst_.AppPath() + "Log/Kv_LogFile.log");
  EXPECT_EQ(GetBackupLogFileName(), inst_.AppPath() + "Log/Kv_LogFile_05032024_140709.log");
  // A log line written at midnight therefore carries only the date, which is why the concurrent
  // test's pattern makes the time optional.
  EXPECT_EQ(DateTimeToText(test::ManualClock::LocalTime(2024, 12, 31, 0, 0, 0)), "31.12.2024") << "midnight has no time part";
  EXPECT_EQ(DateTimeToText(test::ManualClock::LocalTime(2024, 12, 31, 0, 0, 1)), "31.12.2024 00:00:01");

  Settings(true, 10, false, false);
  WriteLogLine("Monitoring started");
  // A detail, even a lone space, follows the message in parentheses; without one the line ends at
  // the message.
  WriteLogLine("Check failed", "disk C");
  WriteLogLine("Blank detail", " ");
  // The two-byte UTF-8 sequences here each become a single byte in the file.
  WriteLogLine("Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(Log(), std::string(kStamp) + " - Monitoring started\r\n" + kStamp + " - Check failed (disk C)\r\n" +
                       kStamp + " - Blank detail ( )\r\n" + kStamp + " - Gr\xFC\xDF" "e\r\n")
      << "lines are stored in Windows-1252";
}

// emptied: the log holds only the new line afterwards. backedUp: the old bytes moved to the
// stamped backup name.
struct RotationCase {
  std::size_t fileSize;
  int sizeKb;
  bool overwrite;
  bool backup;
  bool emptied;
  bool backedUp;
};

// A log at or above sizeKb * 1024 bytes is dealt with before the new line goes in. OverwriteLog
// empties it without a copy and takes precedence over BackupLog. BackupLog alone copies it, then
// empties it. Neither leaves it growing. With 10 KB, 10239 bytes stay and 10240 rotate. With 0 KB
// any size, even 0, meets the limit, so each write starts from an empty file.
TEST_F(TextLog, RotationTable) {
  const RotationCase cases[] = {
      {10239, 10, false, true, false, false},  // below the limit
      {10240, 10, false, true, true, true},    // at the limit: backup, then empty
      {10240, 10, true, true, true, false},    // OverwriteLog wins: no backup
      {10240, 10, true, false, true, false},
      {10240, 10, false, false, false, false},  // neither: grows without limit
      {0, 0, true, false, true, false},         // size 0: emptied before every write
      {500, 0, false, true, true, true},
  };
  const std::string line = std::string(kStamp) + " - next\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << " bytes, " << c.sizeKb << " KB, overwrite " << c.overwrite
                                    << ", backup " << c.backup);
    // Each case starts with the prepared log alone. A backup left by the previous case would take
    // the fixed-clock name and push this case's copy to a suffixed one.
    for (const auto& name : LogFolder()) std::filesystem::remove(inst_.File("Log/" + name));
    const std::string before(c.fileSize, 'x');
    test::WriteFileBytes(GetLogFileName(), before);
    Settings(true, c.sizeKb, c.overwrite, c.backup);
    WriteLogLine("next");
    EXPECT_EQ(Log(), c.emptied ? line : before + line);
    if (c.backedUp) {
      EXPECT_EQ(LogFolder(), (std::vector<std::string>{"Kv_LogFile.log", "Kv_LogFile_05032024_140709.log"}));
      EXPECT_EQ(test::ReadFileBytes(inst_.File("Log/Kv_LogFile_05032024_140709.log")), before);
    } else {
      EXPECT_EQ(LogFolder(), std::vector<std::string>{"Kv_LogFile.log"});
    }
  }
}

// UseLog off only stops the line. The file is still created and rotation still applies: 2000 bytes
// exceed the 1024-byte limit with OverwriteLog on, so the file is emptied.
TEST_F(TextLog, LoggingOffStillCreatesAndRotates) {
  Settings(false, 1, true, false);
  WriteLogLine("not written");
  ASSERT_TRUE(test::FileExists(GetLogFileName())) << "a missing log is created empty";
  EXPECT_EQ(Log(), "");
  test::WriteFileBytes(GetLogFileName(), std::string(2000, 'x'));
  WriteLogLine("not written");
  EXPECT_EQ(Log(), "") << "a full log is still emptied";
  EXPECT_FALSE(IsLoggingEnabled());
  Settings(true, 1, true, false);
  EXPECT_TRUE(IsLoggingEnabled());
}

// With the clock standing still, both backups fall in one second. The first keeps the plain
// stamped name, the second gets "_1", and the next name offered is "_2". RotateLogFile empties the
// log without writing a line of its own.
TEST_F(TextLog, TwoBackupsInOneSecondKeepTheFirst) {
  Settings(true, 1, false, true);
  test::WriteFileBytes(GetLogFileName(), std::string(1024, 'a'));
  WriteLogLine("one");
  test::WriteFileBytes(GetLogFileName(), std::string(1024, 'b'));
  RotateLogFile();
  EXPECT_EQ(LogFolder(), (std::vector<std::string>{"Kv_LogFile.log", "Kv_LogFile_05032024_140709.log",
                                                   "Kv_LogFile_05032024_140709_1.log"}));
  EXPECT_EQ(test::ReadFileBytes(inst_.File("Log/Kv_LogFile_05032024_140709.log")), std::string(1024, 'a'));
  EXPECT_EQ(test::ReadFileBytes(inst_.File("Log/Kv_LogFile_05032024_140709_1.log")), std::string(1024, 'b'));
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(GetBackupLogFileName(), inst_.AppPath() + "Log/Kv_LogFile_05032024_140709_2.log");
}

// 64 KB of log against a 4096-byte file-size limit cannot be copied. The rotation must leave the
// log whole and remove the partial backup.
TEST_F(TextLog, FailedBackupKeepsTheLog) {
  Settings(true, 1, false, true);
  const std::string full(64 * 1024, 'x');
  test::WriteFileBytes(GetLogFileName(), full);
  // A file-size limit below the log's size makes the backup copy fail.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes RLIMIT_FSIZE. Ignoring it makes the
  // write fail with an error instead, which is what the log has to handle.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RotateLogFile();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(Log(), full) << "the log keeps its lines";
  EXPECT_EQ(LogFolder(), std::vector<std::string>{"Kv_LogFile.log"}) << "no half backup is left";
}

TEST_F(TextLog, FailedWriteLeavesNoHalfLine) {
  Settings(true, 1024, false, false);
  const std::string before = std::string(kStamp) + " - first\r\n";
  test::WriteFileBytes(GetLogFileName(), before);
  // A file-size limit just above the log's size lets only part of the next
  // line reach the disk.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The new line is 19 stamp bytes, " - ", 28 text bytes and CRLF: 52 bytes, of which only 10 fit.
  // The log must throw LogFileError and cut the file back to its earlier size.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool raised = false;
  try {
    WriteLogLine("a line longer than ten bytes");
  } catch (const LogFileError&) {
    raised = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(Log(), before) << "no torn line is left";
  // After the failure the log still takes lines, and they follow the first one directly.
  WriteLogLine("next");
  EXPECT_EQ(Log(), before + kStamp + " - next\r\n");
}

// A line that must not be lost goes to standard error when the log cannot
// take it: a full disk (here the file-size limit, which fails the write as
// ENOSPC would) or a missing folder. One that the log took is not repeated.
TEST_F(TextLog, ALineTheLogCannotTakeGoesToStandardError) {
  // While the log takes a line, WriteLogLineOrStderr writes nothing to standard error.
  Settings(true, 1024, false, false);
  {
    test::CapturedStderr captured;
    WriteLogLineOrStderr("Database rows held back", "log.db");
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(Log(), std::string(kStamp) + " - Database rows held back (log.db)\r\n");
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // A limit equal to the current size lets no further byte in.
  small.rlim_cur = Log().size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string full;
  {
    test::CapturedStderr captured;
    WriteLogLineOrStderr("Database rows given up", "15 rows");
    full = captured.Text();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The standard-error line repeats stamp, message and detail, then gives the reason in brackets
  // with the log's path. Only the leading part is fixed because the system's error text follows.
  const std::string expected = std::string(kStamp) +
                               " - Database rows given up (15 rows) [not in the text log: Cannot write the log file \"" +
                               GetLogFileName() + "\": ";
  // rfind from position 0 returning 0 means the output starts with expected.
  EXPECT_EQ(full.rfind(expected, 0), 0u) << full;
  EXPECT_EQ(full.back(), '\n');
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 1) << "one line";

  // Without the folder, opening fails. The call still does not throw, and the line on standard
  // error keeps its UTF-8 bytes instead of being converted for the file.
  std::filesystem::remove_all(inst_.File("Log"));
  test::CapturedStderr captured;
  EXPECT_NO_THROW(WriteLogLineOrStderr("\xC3\xA4rger"));
  EXPECT_NE(captured.Text().find(" - \xC3\xA4rger [not in the text log: Cannot open"), std::string::npos)
      << "UTF-8, as the terminal has it";
}

// Another program holding the log's lock (one stopped while it holds it)
// costs a line its place in the log, not the writer's time: the line goes
// to standard error after the lock's time-out, and the next line, once the
// lock is free, to the log again.
TEST_F(TextLog, ALockHeldElsewhereSendsTheLineToStandardErrorInTime) {
  Settings(true, 1024, false, false);
  WriteLogLine("first");
  // A time-out of 0 takes the lock at once or not at all; Held confirms it was taken.
  LockedFile held = OpenLockedFile(GetLogFileName(), O_RDWR, 0, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.Held());
  std::string text;
  {
    test::CapturedStderr captured;
    auto line = std::async(std::launch::async, [] { WriteLogLineOrStderr("Status not saved yet", "monitors.ini"); });
    // Far beyond the time-out; a writer that waits for the lock itself
    // never gets there.
    const bool inTime = line.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The lock is released before get(), so a writer that waits for it forever still returns and
    // the test ends instead of hanging.
    held.fd.Reset();
    line.get();
    text = captured.Text();
    ASSERT_TRUE(inTime) << "the line waited for the lock";
  }
  EXPECT_EQ(text.rfind(std::string(kStamp) + " - Status not saved yet (monitors.ini) [not in the text log: Cannot write "
                                             "the log file \"" + GetLogFileName() + "\": another writer held its lock",
                       0),
            0u)
      << text;
  // The line that timed out never reached the file; only "first" and this one are there.
  WriteLogLineOrStderr("second");
  EXPECT_EQ(Log(), std::string(kStamp) + " - first\r\n" + kStamp + " - second\r\n");
}

// With logging off, RotateLogFile and WriteLogLine do nothing when the folder is missing. With it
// on, WriteLogLine throws LogFileError and does not create the folder, unlike
// WriteLogLineOrStderr.
TEST_F(TextLog, MissingLogFolder) {
  std::filesystem::remove_all(inst_.File("Log"));
  Settings(false, 10, false, false);
  EXPECT_NO_THROW(RotateLogFile());
  EXPECT_NO_THROW(WriteLogLine("off"));
  Settings(true, 10, false, false);
  EXPECT_THROW(WriteLogLine("on"), LogFileError);
  EXPECT_FALSE(test::FileExists(inst_.File("Log"))) << "the folder belongs to the installation";
}

// ClearLogFile only empties an existing log, whereas WriteLogLine (see
// LoggingOffStillCreatesAndRotates) creates a missing one.
TEST_F(TextLog, ClearLogFile) {
  ClearLogFile();
  EXPECT_FALSE(test::FileExists(GetLogFileName())) << "a missing log stays missing";
  test::WriteFileBytes(GetLogFileName(), "line\r\n");
  ClearLogFile();
  ASSERT_TRUE(test::FileExists(GetLogFileName()));
  EXPECT_EQ(Log(), "");
}

// 8 writers (4 processes, 4 threads) x 200 lines with a 1 KB limit and
// backups: every line arrives whole, exactly once, in the log or a backup.
TEST_F(TextLog, ConcurrentWritersLoseNoLine) {
  clockScope_.reset();  // backups named by the real time
  Settings(true, 1, false, true);
  constexpr int kLines = 200;
  auto write = [](int writer) {
    for (int i = 0; i < kLines; ++i) WriteLogLine("writer " + std::to_string(writer) + " line " + std::to_string(i));
  };
  std::vector<pid_t> children;
  for (int w = 0; w < 4; ++w) {
    // Forked children share the log file but not its memory, so only a lock that works across
    // processes keeps their lines apart. _exit skips the child's copies of test and atexit
    // teardown; exit code 1 reports a throw.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        write(w);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int w = 4; w < 8; ++w) threads.emplace_back(write, w);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Group 1 is the optional time, group 2 the writer, group 3 the line number.
  const std::regex shape(R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? - writer (\d) line (\d+))");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& name : LogFolder()) {
    ++files;
    const std::string bytes = test::ReadFileBytes(inst_.File("Log/" + name));
    // A file that does not end in CRLF would hold a line cut off mid-write.
    ASSERT_TRUE(bytes.empty() || bytes.ends_with("\r\n")) << name;
    std::size_t start = 0;
    while (start < bytes.size()) {
      const std::size_t end = bytes.find("\r\n", start);
      const std::string line = bytes.substr(start, end - start);
      start = end + 2;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn line in " << name << ": " << line;
      // emplace returns false in second when the pair was already seen, which means a duplicated
      // line.
      EXPECT_TRUE(seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second) << "twice: " << line;
    }
  }
  // 8 writers times 200 lines gives 1600 distinct pairs when nothing is lost.
  EXPECT_EQ(seen.size(), 8u * kLines) << "lines lost";
  EXPECT_GT(files, 10) << "the log was rotated";
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The log never writes through a symbolic link: neither a line nor the
// rotation that would empty the file the link names.
TEST_F(TextLog, NeverWritesThroughALink) {
  // The link target holds 4096 bytes, above the 1 KB limit with OverwriteLog on, so following the
  // link would empty it. Writing must throw. Rotating and clearing must leave both the target and
  // the link as they were.
  test::TempDir elsewhere;
  const std::string target = elsewhere.File("precious");
  test::WriteFileBytes(target, std::string(4096, 'x'));
  ASSERT_EQ(::symlink(target.c_str(), GetLogFileName().c_str()), 0);
  Settings(true, 1, true, false);  // a full log is emptied
  EXPECT_THROW(WriteLogLine("line"), LogFileError);
  RotateLogFile();
  ClearLogFile();
  EXPECT_EQ(test::ReadFileBytes(target), std::string(4096, 'x'));
  struct stat st{};
  ASSERT_EQ(::lstat(GetLogFileName().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace korvane
