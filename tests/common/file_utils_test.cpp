/*
 * Exercises the file helpers of korvane/common against real files made in a test::TempDir:
 * emptying a file in place, creating a file with its folders, searching a file's bytes for text,
 * MD5 digests, sizes, INI sections, and the registry-backed language and application folder.
 * FindTextInFile gives -1 for no match or a missing file but throws std::system_error for a
 * folder. GetFileSizeOf gives -1 for a missing entry and 0 for a folder. Special files are probed
 * in a forked child so that a blocking call ends the child, not the test run.
 */
#include "korvane/common/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <system_error>

#include "korvane/common/paths.h"
#include "korvane/platform/registry.h"
#include "test_support.h"

namespace korvane {
namespace {

TEST(TruncateFile, EmptiesInPlaceAndReportsWhatHappened) {
  test::TempDir dir;
  const std::string file = dir.File("a.log");
  test::WriteFileBytes(file, "some text\r\n");
  // A mode other than the default lets the check at the end show that emptying keeps the mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EXPECT_TRUE(TruncateFile(file));
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  // An unchanged inode shows the same file was cut to zero, not deleted and created anew.
  EXPECT_EQ(after.st_ino, before.st_ino) << "emptied in place, not replaced";
  EXPECT_EQ(after.st_mode & 0777, 0640u);

  EXPECT_FALSE(TruncateFile(dir.File("missing.log")));
  EXPECT_FALSE(test::FileExists(dir.File("missing.log"))) << "nothing is created";
  EXPECT_FALSE(TruncateFile(dir.Path())) << "a folder cannot be emptied";
  // Root writes through a read-only mode, so the refused-write case can only be shown for other
  // users.
  if (::geteuid() != 0) {
    test::WriteFileBytes(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(TruncateFile(file)) << "a failure is no success";
    // The failed call must leave the old content untouched.
    EXPECT_EQ(test::ReadFileBytes(file), "x");
  }
}

TEST(EnsureFileExists, CreatesFoldersAndFileButKeepsAnExistingFile) {
  test::TempDir dir;
  const std::string deep = dir.File("a/b/c/file.txt");
  EnsureFileExists(deep);
  ASSERT_TRUE(test::FileExists(deep));
  EXPECT_EQ(test::ReadFileBytes(deep), "");
  test::WriteFileBytes(deep, "keep");
  EnsureFileExists(deep);
  EXPECT_EQ(test::ReadFileBytes(deep), "keep");
  // A folder in the way: nothing is created and nothing raises.
  test::WriteFileBytes(dir.File("plain"), "");
  // "plain" is a regular file, so the folder "plain/sub" can never be made.
  EnsureFileExists(dir.File("plain/sub/file.txt"));
  EXPECT_FALSE(test::FileExists(dir.File("plain/sub/file.txt")));
}

// One search case; expected is the byte offset of the first match, or -1 for none.
struct FindCase {
  const char* content;
  const char* text;
  bool caseSensitive;
  std::int64_t expected;
};

TEST(FindTextInFile, Cases) {
  // "aaab"/"aab" and "abcabd"/"abd" need the search to restart after a partial match without
  // skipping a start; an empty text finds nothing; offsets count bytes, so the two two-byte
  // sequences before the match put it at 4.
  const FindCase cases[] = {
      {"ERRO", "ERROR", true, -1},
      {"xERROR", "ERROR", true, 1},
      {"aab", "ab", true, 1},
      {"aaab", "aab", true, 1},
      {"abcabd", "abd", true, 3},
      {"hello", "l", true, 2},
      {"hello", "z", true, -1},
      {"An ERROR", "error", false, 3},
      {"An ERROR", "error", true, -1},
      {"an error", "ERROR", false, 3},
      {"", "a", true, -1},
      {"abc", "", true, -1},
      {"Gr\xC3\xBC\xC3\x9F" "e", "\xC3\x9F" "e", true, 4},
  };
  test::TempDir dir;
  const std::string file = dir.File("f.txt");
  for (const auto& c : cases) {
    test::WriteFileBytes(file, c.content);
    EXPECT_EQ(FindTextInFile(file, c.text, c.caseSensitive), c.expected)
        << "\"" << c.text << "\" in \"" << c.content << "\"";
  }
  // A missing file is not found rather than an error, unlike the folder below.
  EXPECT_EQ(FindTextInFile(dir.File("missing.txt"), "a", false), -1);
}

TEST(FindTextInFile, MatchAcrossBlockBoundary) {
  test::TempDir dir;
  const std::string file = dir.File("big.txt");
  // The needle starts 3 bytes before the end of the first block, so it spans two reads.
  std::string content(kFindTextBlockSize - 3, 'x');
  content += "NEEDLE";
  content += std::string(5000, 'y');
  test::WriteFileBytes(file, content);
  EXPECT_EQ(FindTextInFile(file, "needle", false), static_cast<std::int64_t>(kFindTextBlockSize - 3));
  // The fourth argument sets the block size; with one-byte blocks every match spans blocks.
  EXPECT_EQ(FindTextInFile(file, "NEEDLE", true, 1), static_cast<std::int64_t>(kFindTextBlockSize - 3))
      << "one-byte blocks";
  // An 8-byte needle in 7-byte blocks is longer than a block; the leading 'x' moves the match one
  // byte back.
  EXPECT_EQ(FindTextInFile(file, "xNEEDLEy", true, 7), static_cast<std::int64_t>(kFindTextBlockSize - 4));
  EXPECT_EQ(FindTextInFile(file, "NEEDLEz", true), -1);
}

TEST(FindTextInFile, OpensReadOnlyAndRaisesOnUnreadable) {
  // The running test program cannot be opened for writing ("text file busy"),
  // not even by root: it can be searched only when the file is opened
  // read-only.
  EXPECT_EQ(FindTextInFile("/proc/self/exe", "ELF", true), 1);
  test::TempDir dir;
  EXPECT_THROW(FindTextInFile(dir.Path(), "a", true), std::system_error) << "a folder cannot be read";
}

// Runs Probe in a child process that is killed after 5 seconds; true when the
// probe returned in time and gave True.
bool ReturnsInTime(const std::function<bool()>& probe) {
  // The child arms a 5-second alarm whose signal ends it if the probe blocks; a throwing probe
  // counts as false, and _exit leaves the parent's test state and handlers alone.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    bool ok = false;
    try {
      ok = probe();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as not returning in time.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by the alarm has not exited normally, so this gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileContents, SpecialFilesNeitherBlockNorRunForever) {
  // A named pipe without a writer would block the open for ever, a device
  // such as /dev/zero would be read for ever: neither is a file to search or
  // to hash.
  test::TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    // A special file must give "not found" and an empty digest, and must do so before the alarm.
    EXPECT_TRUE(ReturnsInTime([&] { return FindTextInFile(name, "a", true) == -1; }));
    EXPECT_TRUE(ReturnsInTime([&] { return GetFileMD5(name).empty(); }));
  }
}

TEST(GetFileMD5, KnownAnswers) {
  test::TempDir dir;
  const std::string file = dir.File("f.bin");
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& [content, digest] : cases) {
    test::WriteFileBytes(file, content);
    EXPECT_EQ(GetFileMD5(file), digest) << content.size() << " bytes";
  }
  EXPECT_EQ(GetFileMD5(dir.File("missing")), "");
  // A folder gives "", not the digest of empty input from the first row.
  EXPECT_EQ(GetFileMD5(dir.Path()), "") << "an unreadable entry has no digest, not the digest of nothing";
}

TEST(GetFileSizeOf, SizesFoldersAndMissingEntries) {
  test::TempDir dir;
  const std::string file = dir.File("f.bin");
  test::WriteFileBytes(file, std::string(10239, 'x'));
  EXPECT_EQ(GetFileSizeOf(file), 10239);
  EXPECT_EQ(GetFileSizeOf(dir.File("missing")), -1);
  EXPECT_EQ(GetFileSizeOf(""), -1);
  EXPECT_EQ(GetFileSizeOf(dir.Path()), 0);

  const std::string sparse = dir.File("sparse.bin");
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 3 << 30 = 3221225472 bytes, above what a signed 32-bit size can hold; ftruncate makes the file
  // sparse, so no disk space is used.
  const std::int64_t threeGiB = std::int64_t{3} << 30;
  const bool sized = ::ftruncate(fd, threeGiB) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "the file system holds no 3 GiB file";
  EXPECT_EQ(GetFileSizeOf(sparse), threeGiB);
}

TEST(IniSectionExists, SectionNeedsAKey) {
  test::TempDir dir;
  const std::string ini = dir.File("Temp.ini");
  // Section "[0]" ends at "[1]" without a key, so only section 1 counts as present.
  test::WriteFileBytes(ini, "[0]\r\n[1]\r\nHash=abc\r\n");
  EXPECT_FALSE(IniSectionExists(ini, "0"));
  EXPECT_TRUE(IniSectionExists(ini, "1"));
  EXPECT_FALSE(IniSectionExists(ini, "2"));
  EXPECT_FALSE(IniSectionExists(dir.File("missing.ini"), "1"));
}

TEST(GetLanguageAndAppDir, RegistryValues) {
  test::Installation inst;
  EXPECT_EQ(GetLanguage(), "") << "a missing value never raises";
  inst.SetValue("Language", "english");
  EXPECT_EQ(GetLanguage(), "english");
  // A number stored under Language is not taken as a language: the result is "".
  inst.Registry().WriteValue(RegRoot::LocalMachine, kKorvaneKey, "Language", RegValue::Integer(1));
  EXPECT_EQ(GetLanguage(), "");

  EXPECT_EQ(GetAppDir(), inst.AppPath());
  inst.SetValue("AppPath", "/opt/korvane");
  // The folder comes back with a trailing slash added.
  EXPECT_EQ(GetAppDir(), "/opt/korvane/");
  inst.DeleteValue("AppPath");
  // Unlike a missing Language, a missing AppPath throws.
  EXPECT_THROW(GetAppDir(), RegistryError);
}

}  // namespace
}  // namespace korvane
