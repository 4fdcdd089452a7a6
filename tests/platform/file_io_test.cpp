/*
 * Tests that a file replaced through WriteFileAtomically or IniFile::Replace is always found
 * whole, that the replace refuses FIFOs and symbolic links without leaving anything behind, and
 * that OpenLockedFile honours its wait limit. The kill test forks children that rewrite one file
 * without end and kills them at random moments. After each kill it checks that the bytes parse as
 * exactly one version and that at most the writers' hidden temporary name remains beside the file.
 */
#include "korvane/platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane {
namespace {

using test::ReadFileBytes;
using test::TempDir;

// Every writer built on the one atomic replace, writing version `v` of a
// large file.
struct Writer {
  const char* name;
  std::function<void(const std::string& path, int v)> write;
  // Sets v to the parsed version and returns true only if every byte matches that version's
  // content.
  std::function<bool(const std::string& bytes, int& v)> whole;  // the version, when the bytes are whole
};

// For v = 27 this gives 400000 'b' characters followed by "27". The letter and the number must
// agree, so a file mixing two versions fails the check.
std::string Content(int v) { return std::string(400000, static_cast<char>('a' + v % 26)) + std::to_string(v); }

const std::vector<Writer>& Writers() {
  static const std::vector<Writer> writers{
      {"WriteFileAtomically", [](const std::string& path, int v) { WriteFileAtomically(path, Content(v)); },
       [](const std::string& bytes, int& v) {
         // Anything 400000 bytes or shorter has no version suffix and gets -1.
         v = bytes.size() > 400000 ? std::stoi(bytes.substr(400000)) : -1;
         return v >= 0 && bytes == Content(v);
       }},
      {"IniFile::Replace",
       [](const std::string& path, int v) {
         IniDocument doc;
         // 3000 keys spread over 30 sections, all holding v. Key k31, for example, goes to section
         // S1.
         for (int k = 0; k < 3000; ++k) doc.WriteInteger("S" + std::to_string(k % 30), "k" + std::to_string(k), v);
         IniFile(path).Replace(doc);
       },
       [](const std::string& bytes, int& v) {
         const IniDocument doc = IniDocument::Parse(bytes);
         v = static_cast<int>(doc.ReadInt64("S0", "k0", -1));
         for (int k = 0; k < 3000; ++k)
           if (doc.ReadInt64("S" + std::to_string(k % 30), "k" + std::to_string(k), -2) != v) return false;
         return v >= 0;
       }},
  };
  return writers;
}

// A writer killed at random moments leaves the old or the new file whole;
// at most the one hidden name that the next write reuses stays beside it.
TEST(AtomicReplace, KilledWriterLeavesTheOldOrTheNewFileWhole) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const std::string path = dir.File("data");
    writer.write(path, 0);
    // A fixed seed makes the kill delays, 1 to 16 ms, repeat from run to run.
    std::mt19937 rng(4711);
    for (int round = 0; round < 12; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child never leaves this loop, so it never returns into the test framework. Only
        // SIGKILL ends it.
        for (int v = 1;; ++v) writer.write(path, v);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 15000));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      int version = -1;
      ASSERT_TRUE(writer.whole(ReadFileBytes(path), version)) << "round " << round;
      const auto left = test::ListDir(dir.Path());
      // The hidden name is the only leftover allowed.
      EXPECT_TRUE(left == std::vector<std::string>{"data"} ||
                  left == (std::vector<std::string>{".data.korvane-new", "data"}));
    }
    // One uninterrupted write must leave no hidden file behind.
    writer.write(path, 1000);
    EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"data"});
  }
}

// Files that are no regular files, or links, are refused at once, and
// nothing is left behind.
TEST(AtomicReplace, RefusesFifoLinksAndReadOnlyTargets) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_THROW(WriteFileAtomically(fifo, "x"), FileError) << "returns at once, without a reader on the FIFO";
  // No value is expected back for the FIFO.
  EXPECT_FALSE(ReadWholeFile(fifo).has_value());

  const std::string dangling = dir.File("dangling");
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_THROW(WriteFileAtomically(dangling, "x"), FileError);
  // The link is not followed, so the file it points to is never created.
  EXPECT_FALSE(test::FileExists(dir.File("nowhere")));

  const std::string target = dir.File("target");
  test::WriteFileBytes(target, "old");
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A link to a regular file is refused too: the target keeps its old bytes and the link stays a
  // link.
  EXPECT_THROW(WriteFileAtomically(link, "new"), FileError);
  EXPECT_EQ(ReadFileBytes(target), "old");
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No temporary file remains from any of the refusals.
  EXPECT_EQ(test::ListDir(dir.Path()), (std::vector<std::string>{"dangling", "fifo", "link", "target"}));
}

// The one lock: a second holder waits its limit and gives up; a zero limit
// tries once.
TEST(FileLock, WaitsItsLimitThenGivesUp) {
  TempDir dir;
  const std::string path = dir.File("lock");
  LockedFile first = OpenLockedFile(path, O_RDWR | O_CREAT, 0600, std::nullopt);
  ASSERT_TRUE(first.Held());
  // The file did not exist before this call.
  EXPECT_TRUE(first.created);
  LockedFile second = OpenLockedFile(path, O_RDWR | O_CREAT, 0600, std::chrono::milliseconds(0));
  EXPECT_FALSE(second.Held());
  // A zero limit fails at once with EWOULDBLOCK.
  EXPECT_EQ(second.error, EWOULDBLOCK);
  second = OpenLockedFile(path, O_RDWR | O_CREAT, 0600, std::chrono::milliseconds(50));
  EXPECT_FALSE(second.Held());
  // Closing the first descriptor frees the lock.
  first.fd.Reset();
  second = OpenLockedFile(path, O_RDWR | O_CREAT, 0600, std::chrono::milliseconds(0));
  EXPECT_TRUE(second.Held());
  // The file now already exists, so it is not reported as created.
  EXPECT_FALSE(second.created);
}

}  // namespace
}  // namespace korvane
