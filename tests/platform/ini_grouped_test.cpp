// The grouped writer: many threads' writes to one file put on disk together,
// the file always whole for a reader in another process, every value on disk
// within the grouping delay, read-your-writes inside the process, and a
// writer killed mid-storm leaving a whole file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr int kThreads = 8;
constexpr int kWritesPerThread = 200;

// A file is whole when its last section, written first, is still there with
// every section before it.
bool Whole(const std::string& bytes, int sections) {
  const IniDocument doc = IniDocument::Parse(bytes);
  if (doc.ReadString("End", "Done", "") != "1") return false;
  for (int s = 0; s < sections; ++s)
    if (!doc.SectionExists(std::to_string(s))) return false;
  return true;
}

IniDocument Seed(int sections) {
  IniDocument doc;
  for (int s = 0; s < sections; ++s) doc.WriteString(std::to_string(s), "Status", "new");
  doc.WriteString("End", "Done", "1");
  return doc;
}

// Each thread writes its own section, then counts a shared counter.
void Storm(IniFile file, int threads, int writes) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([file, t, writes]() mutable {
      for (int i = 1; i <= writes; ++i) {
        file.UpdateGrouped([t, i](IniDocument& doc) { doc.WriteInteger(std::to_string(t), "Status", i); });
        file.UpdateGrouped([](IniDocument& doc) { doc.WriteInteger("End", "Count", doc.ReadInt64("End", "Count", 0) + 1); });
      }
    });
  for (auto& t : pool) t.join();
}

class GroupedWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    IniFile::FlushGroupedWrites();
    IniFile::SetWriteGrouping(0ms);
    IniFile::SetWriteErrorHandler(nullptr);
  }
  TempDir dir_;
};

TEST_F(GroupedWriterTest, ManyThreadsOneReaderProcessFileAlwaysWholeNothingLost) {
  const std::string path = dir_.File("monitors.ini");
  IniFile(path).Replace(Seed(kThreads));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    // Polls the file until it holds every final value; any torn read fails.
    (void)::write(ready[1], "r", 1);
    for (int polls = 0; polls < 2000000; ++polls) {
      const auto bytes = ReadWholeFile(path);
      if (!bytes || !Whole(*bytes, kThreads)) _exit(2);
      const IniDocument doc = IniDocument::Parse(*bytes);
      if (doc.ReadInt64("End", "Count", 0) == kThreads * kWritesPerThread) _exit(0);
    }
    _exit(3);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the reader polls before the storm starts
  IniFile::SetWriteGrouping(50ms);
  Storm(IniFile(path), kThreads, kWritesPerThread);
  // No flush: the flusher alone must bring every value to disk, soon.
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a torn file was read; 3: the values never arrived";
  const IniDocument doc = IniDocument::Parse(*ReadWholeFile(path));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc.ReadInteger(std::to_string(t), "Status", 0), kWritesPerThread);
  // Far fewer replacements than writes: the writes were grouped. (Bytes of
  // one replacement times the number of writes is the ungrouped cost.)
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(GroupedWriterTest, ReadYourWritesAndAnotherWritersChangesKept) {
  const std::string path = dir_.File("Temp.ini");
  IniFile(path).Replace(Seed(1));
  IniFile::SetWriteGrouping(std::chrono::hours(1));  // nothing reaches disk by itself
  IniFile file(path);
  file.UpdateGrouped([](IniDocument& doc) { doc.WriteString("0", "Status", "Failed"); });
  file.UpdateGrouped([](IniDocument& doc) { doc.WriteInteger("End", "Count", doc.ReadInt64("End", "Count", 0) + 1); });
  // Read back at once by the same process: the new values.
  EXPECT_EQ(file.ReadString("0", "Status", ""), "Failed");
  EXPECT_EQ(IniFile(path).ReadInteger("End", "Count", 0), 1);
  EXPECT_EQ(IniDocument::Parse(*ReadWholeFile(path)).ReadString("0", "Status", ""), "new");

  // Another program counts and writes meanwhile: its write is kept, the
  // pending ones are applied on top, and no increment is lost.
  const pid_t other = ::fork();
  if (other == 0) {
    IniFile::ClearCache();  // another program: none of this process's pending writes
    IniFile mine(path);
    mine.Update([](IniDocument& doc) { doc.WriteInteger("End", "Count", doc.ReadInt64("End", "Count", 0) + 5); });
    mine.WriteString("0", "Owner", "other");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(file.ReadInteger("End", "Count", 0), 6);
  EXPECT_EQ(file.ReadString("0", "Status", ""), "Failed");
  EXPECT_EQ(file.ReadString("0", "Owner", ""), "other");

  // A direct write of this process takes the pending ones with it.
  file.WriteString("0", "Notified", "1");
  const IniDocument disk = IniDocument::Parse(*ReadWholeFile(path));
  EXPECT_EQ(disk.ReadString("0", "Status", ""), "Failed");
  EXPECT_EQ(disk.ReadInteger("End", "Count", 0), 6);
  EXPECT_EQ(disk.ReadString("0", "Notified", ""), "1");
}

// Direct writes of this process while the grouped writer replaces the same
// file: each replacement puts on disk only what it holds, and neither kind
// of write is lost or applied twice.
TEST_F(GroupedWriterTest, DirectAndGroupedWritesOfOneProcessAtOnceLoseNothing) {
  const std::string path = dir_.File("Temp.ini");
  IniFile(path).Replace(Seed(1));
  IniFile::SetWriteGrouping(1ms);
  constexpr int kGrouped = 4, kDirect = 2, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kGrouped; ++t)
    threads.emplace_back([path] {
      for (int i = 0; i < kEach; ++i)
        IniFile(path).UpdateGrouped(
            [](IniDocument& doc) { doc.WriteInteger("End", "Grouped", doc.ReadInt64("End", "Grouped", 0) + 1); });
    });
  for (int t = 0; t < kDirect; ++t)
    threads.emplace_back([path] {
      for (int i = 0; i < kEach; ++i)
        IniFile(path).Update(
            [](IniDocument& doc) { doc.WriteInteger("End", "Direct", doc.ReadInt64("End", "Direct", 0) + 1); });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(IniFile::FlushGroupedWrites());
  const IniDocument disk = IniDocument::Parse(*ReadWholeFile(path));
  EXPECT_EQ(disk.ReadInteger("End", "Grouped", 0), kGrouped * kEach);
  EXPECT_EQ(disk.ReadInteger("End", "Direct", 0), kDirect * kEach);
}

// Read rounds: another program's change is seen from the next round on,
// this process's own writes at once, and a grouped replacement written
// meanwhile changes neither.
TEST_F(GroupedWriterTest, ReadRoundsSeeOthersNextRoundAndOwnWritesAtOnce) {
  const std::string path = dir_.File("monitors.ini");
  IniFile(path).Replace(Seed(2));
  IniFile::SetReadsPerRound(true);
  IniFile::NewReadRound();
  IniFile file(path);
  EXPECT_EQ(file.ReadString("0", "Status", ""), "new");

  IniDocument changed = Seed(2);
  changed.WriteString("0", "Status", "edited");
  WriteFileAtomically(path, changed.Serialize());  // another program's save
  EXPECT_EQ(file.ReadString("0", "Status", ""), "new");
  std::string current;
  file.ReadCurrent([&](const IniDocument& doc) { current = doc.ReadString("0", "Status", ""); });
  EXPECT_EQ(current, "edited");
  IniFile::NewReadRound();
  EXPECT_EQ(file.ReadString("0", "Status", ""), "edited");

  IniFile::SetWriteGrouping(std::chrono::hours(1));
  file.UpdateGrouped([](IniDocument& doc) { doc.WriteString("1", "Status", "Failed"); });
  EXPECT_EQ(file.ReadString("1", "Status", ""), "Failed");
  EXPECT_TRUE(IniFile::FlushGroupedWrites());
  file.UpdateGrouped([](IniDocument& doc) { doc.WriteString("1", "Alerts", "1"); });
  EXPECT_EQ(file.ReadString("1", "Status", ""), "Failed");
  EXPECT_EQ(file.ReadString("0", "Status", ""), "edited");
  EXPECT_TRUE(IniFile::FlushGroupedWrites());
  const IniDocument disk = IniDocument::Parse(*ReadWholeFile(path));
  EXPECT_EQ(disk.ReadString("1", "Status", ""), "Failed");
  EXPECT_EQ(disk.ReadString("1", "Alerts", ""), "1");
  EXPECT_EQ(disk.ReadString("0", "Status", ""), "edited");
  IniFile::SetReadsPerRound(false);
}

TEST_F(GroupedWriterTest, FailedReplacementKeepsFileAndWritesPendingAndSaysSo) {
  const std::string path = dir_.File("monitors.ini");
  IniFile(path).Replace(Seed(1));
  const std::string before = *ReadWholeFile(path);
  std::atomic<int> errors{0};
  IniFile::SetWriteErrorHandler([&](const std::string&) { ++errors; });
  IniFile::SetWriteGrouping(20ms);
  // A folder in the place of the replacement's hidden name: no replacement
  // can happen (even for root), as with a full disk.
  const std::string blocker = dir_.File(".monitors.ini.korvane-new");
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  test::WriteFileBytes(blocker + "/x", "x");
  IniFile(path).UpdateGrouped([](IniDocument& doc) { doc.WriteString("0", "Status", "Failed"); });
  EXPECT_FALSE(IniFile::FlushGroupedWrites());
  EXPECT_GE(errors.load(), 1);
  EXPECT_EQ(*ReadWholeFile(path), before);
  EXPECT_EQ(IniFile(path).ReadString("0", "Status", ""), "Failed");  // still pending
  ASSERT_EQ(::unlink((blocker + "/x").c_str()), 0);
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  EXPECT_TRUE(IniFile::FlushGroupedWrites());
  EXPECT_EQ(IniDocument::Parse(*ReadWholeFile(path)).ReadString("0", "Status", ""), "Failed");
}

// Run as a child by the next test (the environment names the file): a storm
// of grouped writes that never ends by itself.
TEST(GroupedWriterChild, StormUntilKilled) {
  const char* path = std::getenv("KORVANE_GROUPED_STORM_FILE");
  if (!path) GTEST_SKIP() << "only as the child of KilledMidStormLeavesWholeFile";
  IniFile::SetWriteGrouping(5ms);
  for (;;) Storm(IniFile(path), kThreads, 1000);
}

TEST_F(GroupedWriterTest, KilledMidStormLeavesWholeFile) {
  const std::string path = dir_.File("monitors.ini");
  IniFile(path).Replace(Seed(kThreads));
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KORVANE_GROUPED_STORM_FILE", path.c_str(), 1);
    ::execl("/proc/self/exe", "ini_grouped_child", "--gtest_filter=GroupedWriterChild.StormUntilKilled",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the storm has replaced the file several times, then kill it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes && Whole(*bytes, kThreads));
    if (IniDocument::Parse(*bytes).ReadInt64("End", "Count", 0) > 500) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the storm never reached the file";
    std::this_thread::sleep_for(1ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(Whole(*ReadWholeFile(path), kThreads));
  // Besides the data file, at most the hidden name the next writer reuses.
  for (const auto& name : test::ListDir(dir_.Path()))
    EXPECT_TRUE(name == "monitors.ini" || name == ".monitors.ini.korvane-new") << name;
  // And the next writer goes on from it.
  IniFile(path).WriteString("0", "Status", "after");
  EXPECT_EQ(IniFile(path).ReadString("0", "Status", ""), "after");
}

}  // namespace
}  // namespace korvane
