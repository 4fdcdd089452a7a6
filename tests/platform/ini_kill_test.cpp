// A writer killed at any moment leaves every ini file whole: its last
// written version or the new one, never an empty or torn file, and nothing
// beside it but the hidden name the next writer reuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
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

constexpr int kSections = 8;

// Whole: its last section, written first, is still there with every section
// before it.
bool Whole(const std::string& bytes) {
  const IniDocument doc = IniDocument::Parse(bytes);
  if (doc.ReadString("End", "Done", "") != "1") return false;
  for (int s = 0; s < kSections; ++s)
    if (!doc.SectionExists(std::to_string(s))) return false;
  return true;
}

IniDocument Seed() {
  IniDocument doc;
  for (int s = 0; s < kSections; ++s) doc.WriteString(std::to_string(s), "Status", "new");
  doc.WriteString("End", "Done", "1");
  return doc;
}

// The child's whole work, by the environment's word: "storm" counts in the
// file from many threads; "create" removes the file and writes it anew,
// over and over, as a first start does.
TEST(IniKillChild, WritesUntilKilled) {
  const char* path = std::getenv("KORVANE_KILL_FILE");
  const char* mode = std::getenv("KORVANE_KILL_MODE");
  if (!path || !mode) GTEST_SKIP() << "only as the child of the kill tests";
  if (std::string(mode) == "create") {
    for (;;) {
      ::unlink(path);
      IniFile(path).Update([](IniDocument& doc) {
        doc = Seed();
        doc.WriteInteger("End", "Count", 1);
      });
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kSections; ++t)
    threads.emplace_back([path, t] {
      for (int i = 0;; ++i) {
        IniFile(path).WriteInteger(std::to_string(t), "Status", i);
        IniFile(path).Update([](IniDocument& doc) { doc.WriteInteger("End", "Count", doc.ReadInt64("End", "Count", 0) + 1); });
      }
    });
  for (auto& t : threads) t.join();
}

pid_t StartChild(const std::string& path, const char* mode) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KORVANE_KILL_FILE", path.c_str(), 1);
    ::setenv("KORVANE_KILL_MODE", mode, 1);
    ::execl("/proc/self/exe", "ini_kill_child", "--gtest_filter=IniKillChild.WritesUntilKilled",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void Kill(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

void ExpectOnlyTheFile(const TempDir& dir) {
  for (const auto& name : test::ListDir(dir.Path()))
    EXPECT_TRUE(name == "Temp.ini" || name == ".Temp.ini.korvane-new") << name;
}

TEST(IniKill, KilledMidStormLeavesWholeFile) {
  TempDir dir;
  const std::string path = dir.File("Temp.ini");
  IniFile(path).Replace(Seed());
  const pid_t child = StartChild(path, "storm");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes && Whole(*bytes));
    if (IniDocument::Parse(*bytes).ReadInt64("End", "Count", 0) > 200) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the storm never reached the file";
    std::this_thread::sleep_for(1ms);
  }
  Kill(child);
  EXPECT_TRUE(Whole(*ReadWholeFile(path)));
  ExpectOnlyTheFile(dir);
  // And the next writer goes on from it.
  IniFile(path).WriteString("0", "Status", "after");
  EXPECT_EQ(IniFile(path).ReadString("0", "Status", ""), "after");
}

// The writer that creates a missing file is killed at many moments: the file
// is then missing or whole, never the empty file a writer once made to lock
// on.
TEST(IniKill, KilledWhileCreatingTheFileLeavesItMissingOrWhole) {
  TempDir dir;
  const std::string path = dir.File("Temp.ini");
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, 3000);
  for (int kill = 0; kill < 60; ++kill) {
    ::unlink(path.c_str());
    const pid_t child = StartChild(path, "create");
    // Let it start writing, then kill it anywhere.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    Kill(child);
    const auto bytes = ReadWholeFile(path);
    if (bytes) {
      ASSERT_TRUE(Whole(*bytes)) << "kill " << kill << ": " << bytes->size() << " bytes";
    }
    ExpectOnlyTheFile(dir);
  }
}

}  // namespace
}  // namespace korvane
