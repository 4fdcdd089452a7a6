#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "korvane/platform/file_search.h"
#include "test_support.h"

namespace korvane {
namespace {

using test::TempDir;
using test::WriteFileBytes;

// A clock an hour ahead: every folder made by the test counts as settled.
std::chrono::system_clock::time_point AnHourAhead() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

// Sets the folder's modification time far back, so that the next change of
// an entry is sure to give it another one, however close in time.
void AgeFolder(const std::string& path) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The listings may be kept only on file systems known to set a folder's
// times at every change; elsewhere there is nothing to see here.
bool KeepsFolderTimes(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + ";";
  return text;
}

TEST(FolderListing, AnUnchangedFolderIsStatedOnlyAndEveryChangeOfAnEntryIsSeen) {
  const struct Change {
    const char* what;
    std::function<void(const TempDir&)> make;
  } changes[] = {
      {"a matching file made", [](const TempDir& d) { WriteFileBytes(d.File("c.job"), ""); }},
      {"a matching file removed", [](const TempDir& d) { ASSERT_EQ(::unlink(d.File("a.job").c_str()), 0); }},
      {"a matching file renamed away",
       [](const TempDir& d) { ASSERT_EQ(std::rename(d.File("a.job").c_str(), d.File("a.done").c_str()), 0); }},
      {"a file renamed to match",
       [](const TempDir& d) { ASSERT_EQ(std::rename(d.File("b.txt").c_str(), d.File("b.job").c_str()), 0); }},
      {"a matching file replaced by a folder",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink(d.File("a.job").c_str()), 0);
         ASSERT_EQ(::mkdir(d.File("a.job").c_str(), 0700), 0);
       }},
      {"a matching dot-file made", [](const TempDir& d) { WriteFileBytes(d.File(".d.job"), ""); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    TempDir dir;
    if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
    WriteFileBytes(dir.File("a.job"), "");
    WriteFileBytes(dir.File("b.txt"), "");
    AgeFolder(dir.Path());
    FolderListing listing(&AnHourAhead);
    EXPECT_EQ(Joined(*listing.List(dir.Path(), "*.job", SearchEntries::NormalFiles)), "a.job;");
    EXPECT_EQ(Joined(*listing.List(dir.Path(), "*.job", SearchEntries::NormalFiles)), "a.job;");
    EXPECT_EQ(listing.Reads(), 1u);

    change.make(dir);
    EXPECT_EQ(Joined(*listing.List(dir.Path(), "*.job", SearchEntries::NormalFiles)),
              Joined(ListFolder(dir.Path(), "*.job", SearchEntries::NormalFiles)));
    EXPECT_EQ(listing.Reads(), 2u);
  }
}

TEST(FolderListing, ReadsAgainWhatItCannotProveUnchanged) {
  TempDir dir;
  WriteFileBytes(dir.File("a.job"), "");
  WriteFileBytes(dir.File("b.txt"), "");
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  WriteFileBytes(dir.File("sub/c.job"), "");

  // Changed a moment ago by the machine's own clock: a change in the same
  // tick could carry the same times, so every call reads the folder.
  FolderListing recent;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Joined(*recent.List(dir.Path(), "*.job", SearchEntries::NormalFiles)), "a.job;");
  EXPECT_EQ(recent.Reads(), 3u);

  // Another mask, kind of entries or folder is another listing.
  AgeFolder(dir.Path());
  AgeFolder(dir.File("sub"));
  FolderListing listing(&AnHourAhead);
  const struct {
    std::string folder;
    const char* mask;
    SearchEntries entries;
    const char* names;
  } asked[] = {
      {dir.Path(), "*.job", SearchEntries::NormalFiles, "a.job;"},
      {dir.Path(), "*", SearchEntries::NormalFiles, "a.job;b.txt;"},
      {dir.Path(), "*", SearchEntries::AllEntries, "a.job;b.txt;sub;"},
      {dir.File("sub"), "*", SearchEntries::AllEntries, "c.job;"},
      {dir.File("gone"), "*", SearchEntries::AllEntries, ""},
      {dir.File("gone"), "*", SearchEntries::AllEntries, ""},
  };
  std::uint64_t reads = 0;
  for (const auto& ask : asked) {
    SCOPED_TRACE(ask.folder + " " + ask.mask);
    EXPECT_EQ(Joined(*listing.List(ask.folder, ask.mask, ask.entries)), ask.names);
    EXPECT_EQ(listing.Reads(), ++reads);
  }

  // A folder that appears where none was is read.
  ASSERT_EQ(::mkdir(dir.File("gone").c_str(), 0700), 0);
  WriteFileBytes(dir.File("gone/x"), "");
  EXPECT_EQ(Joined(*listing.List(dir.File("gone"), "*", SearchEntries::AllEntries)), "x;");
}

TEST(FolderListing, KeepsNoListingBeyondItsBound) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  for (std::size_t i = 0; i <= FolderListing::kMostKeptNames; ++i) WriteFileBytes(dir.File(std::to_string(i)), "");
  AgeFolder(dir.Path());
  FolderListing listing(&AnHourAhead);
  EXPECT_EQ(listing.List(dir.Path(), "*", SearchEntries::NormalFiles)->size(), FolderListing::kMostKeptNames + 1);
  EXPECT_EQ(listing.List(dir.Path(), "*", SearchEntries::NormalFiles)->size(), FolderListing::kMostKeptNames + 1);
  EXPECT_EQ(listing.Reads(), 2u);
}

}  // namespace
}  // namespace korvane
