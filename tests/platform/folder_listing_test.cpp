#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Sets the folder's modification time far back, so that the next change of
// an entry is sure to give it another one, however close in time.
void AgeFolder(const std::string& path) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The listings may be kept only on file systems known to set a folder's
// times at every change, and by a kernel that names each mount uniquely;
// elsewhere there is nothing to see here.
bool KeepsFolderTimes(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, 0x4000U /* STATX_MNT_ID_UNIQUE */, &sx) != 0 || !(sx.stx_mask & 0x4000U))
    return false;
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

std::string Joined(const FolderNames& names) {
  std::string text;
  for (const std::string_view name : names) text.append(name).append(";");
  return text;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + ";";
  return text;
}

// A folder of `count` empty files named "<prefix><n>", aged.
void FillFolder(const std::string& folder, int count, const std::string& prefix = "file") {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) WriteFileBytes(folder + "/" + prefix + std::to_string(i), "");
  AgeFolder(folder);
}

TEST(FolderListingCache, AnUnchangedFolderIsStatedOnlyAndEveryChangeOfAnEntryIsSeen) {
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
    // The names, and the count alone, each in a cache of its own.
    FolderListingCache names(kMiB, &AnHourAhead), counts(kMiB, &AnHourAhead);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Joined(*names.Names(dir.Path(), "*.job", SearchEntries::NormalFiles)), "a.job;");
      EXPECT_EQ(counts.Count(dir.Path(), "*.job", SearchEntries::NormalFiles), 1u);
    }
    EXPECT_EQ(names.Reads(), 1u);
    EXPECT_EQ(counts.Reads(), 1u);

    change.make(dir);
    const auto now = ListFolder(dir.Path(), "*.job", SearchEntries::NormalFiles);
    EXPECT_EQ(Joined(*names.Names(dir.Path(), "*.job", SearchEntries::NormalFiles)), Joined(now));
    EXPECT_EQ(counts.Count(dir.Path(), "*.job", SearchEntries::NormalFiles), now.size());
    EXPECT_EQ(names.Reads(), 2u);
    EXPECT_EQ(counts.Reads(), 2u);
  }
}

TEST(FolderListingCache, ReadsAgainWhatItCannotProveUnchanged) {
  TempDir dir;
  WriteFileBytes(dir.File("a.job"), "");
  WriteFileBytes(dir.File("b.txt"), "");
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  WriteFileBytes(dir.File("sub/c.job"), "");

  // Changed a moment ago by the machine's own clock: a change in the same
  // tick could carry the same times, so every call reads the folder.
  FolderListingCache recent(kMiB);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Joined(*recent.Names(dir.Path(), "*.job", SearchEntries::NormalFiles)), "a.job;");
  EXPECT_EQ(recent.Reads(), 3u);
  EXPECT_EQ(recent.KeptListings(), 0u);

  // Another mask, kind of entries or folder is another listing, kept beside
  // the others; a folder that is not there is never kept.
  AgeFolder(dir.Path());
  AgeFolder(dir.File("sub"));
  FolderListingCache cache(kMiB, &AnHourAhead);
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
  };
  std::uint64_t reads = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& ask : asked) {
      SCOPED_TRACE(ask.folder + " " + ask.mask + " round " + std::to_string(round));
      EXPECT_EQ(Joined(*cache.Names(ask.folder, ask.mask, ask.entries)), ask.names);
      if (round == 0 || ask.folder == dir.File("gone")) ++reads;
      EXPECT_EQ(cache.Reads(), reads);
    }
  }
  EXPECT_EQ(cache.KeptListings(), 4u);

  // A folder that appears where none was is read.
  ASSERT_EQ(::mkdir(dir.File("gone").c_str(), 0700), 0);
  WriteFileBytes(dir.File("gone/x"), "");
  EXPECT_EQ(Joined(*cache.Names(dir.File("gone"), "*", SearchEntries::AllEntries)), "x;");
}

TEST(FolderListingCache, MonitorsAskingTheSameQuestionShareOneListing) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  FillFolder(dir.File("spool"), 500, "a-rather-long-file-name-");
  FolderListingCache cache(8 * kMiB, &AnHourAhead);
  const auto first = cache.Names(dir.File("spool"), "*", SearchEntries::NormalFiles);
  const std::size_t one = cache.KeptBytes();
  EXPECT_GT(one, first->HeapBytes());
  EXPECT_GE(first->HeapBytes(), 500u * 28) << "the names' own bytes count";

  // Many callers on many threads at once, names and counts alike: one
  // listing, the very same object, read once.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        if (t % 2 == 0 ? cache.Names(dir.File("spool"), "*", SearchEntries::NormalFiles) != first
                       : cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles) != 500u)
          ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.Reads(), 1u);
  EXPECT_EQ(cache.KeptListings(), 1u);
  EXPECT_EQ(cache.KeptBytes(), one);
}

TEST(FolderListingCache, ACountKeepsNoNames) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  FillFolder(dir.File("spool"), 1000);
  FolderListingCache cache(8 * kMiB, &AnHourAhead);
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 1000u);
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 1000u);
  EXPECT_EQ(cache.Reads(), 1u);
  EXPECT_LT(cache.KeptBytes(), 1000u) << "a count kept its names";

  // Asked for the names, the count's entry becomes the listing, which serves
  // the counts from then on.
  EXPECT_EQ(cache.Names(dir.File("spool"), "*", SearchEntries::NormalFiles)->size(), 1000u);
  EXPECT_GT(cache.KeptBytes(), 1000u * 8);
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 1000u);
  EXPECT_EQ(cache.Reads(), 2u);
  EXPECT_EQ(cache.KeptListings(), 1u);

  // A change read for a count keeps the names, so that the callers who ask
  // for them do not read the folder once more.
  WriteFileBytes(dir.File("spool/new"), "");
  AgeFolder(dir.File("spool"));
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 1001u);
  EXPECT_EQ(cache.Names(dir.File("spool"), "*", SearchEntries::NormalFiles)->size(), 1001u);
  EXPECT_EQ(cache.Reads(), 3u);
}

TEST(FolderListingCache, AllListingsStayWithinTheBudgetAndPastItFoldersAreReadEachTime) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  constexpr int kFolders = 40;
  auto folder = [&](int i) { return dir.File("f" + std::to_string(i)); };
  for (int i = 0; i < kFolders; ++i) FillFolder(folder(i), 300 + i, "entry-");
  constexpr std::size_t kBudget = 64 * 1024;
  FolderListingCache cache(kBudget, &AnHourAhead);

  // Each folder's listing fits, all of them do not: in each round every
  // folder is read again (the one asked for least recently goes first), the
  // kept bytes never pass the budget and every result is right.
  std::uint64_t reads = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFolders; ++i) {
      SCOPED_TRACE("folder " + std::to_string(i) + " round " + std::to_string(round));
      EXPECT_EQ(cache.Names(folder(i), "*", SearchEntries::NormalFiles)->size(), 300u + i);
      EXPECT_EQ(cache.Reads(), ++reads);
      EXPECT_LE(cache.KeptBytes(), kBudget);
    }
  }
  const std::size_t kept = cache.KeptListings();
  EXPECT_GT(kept, 4u);
  EXPECT_LT(kept, static_cast<std::size_t>(kFolders));
  // The most recent ones are still kept, in the order they were asked for.
  EXPECT_EQ(cache.Names(folder(kFolders - 1), "*", SearchEntries::NormalFiles)->size(), 300u + kFolders - 1);
  EXPECT_EQ(cache.Reads(), reads);

  // With an idle age, callers that come round in turn keep what fits, and
  // only the rest is read in each round; a listing left idle that long
  // makes room for another.
  FolderListingCache turns(kBudget, &AnHourAhead);
  turns.SetBudget(kBudget, std::chrono::hours(1));
  std::uint64_t turnReads = 0;
  std::size_t turnKept = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kFolders; ++i) {
      EXPECT_EQ(turns.Count(folder(i), "*", SearchEntries::NormalFiles), 300u + i);
      EXPECT_EQ(turns.Names(folder(i), "*", SearchEntries::NormalFiles)->size(), 300u + i);
      EXPECT_LE(turns.KeptBytes(), kBudget);
    }
    if (round == 0) turnKept = turns.KeptListings();
    EXPECT_EQ(turns.KeptListings(), turnKept);
    // A count read first, then the names: two reads of each folder not kept.
    turnReads += 2 * (round == 0 ? kFolders : kFolders - turnKept);
    EXPECT_EQ(turns.Reads(), turnReads) << "round " << round;
  }
  EXPECT_GT(turnKept, 4u);
  turns.SetBudget(kBudget, std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 2; ++i) turns.Names(folder(kFolders - 1), "*", SearchEntries::NormalFiles);
  EXPECT_EQ(turns.Reads(), turnReads + 1);

  // A folder changed meanwhile is read, not taken from the cache.
  WriteFileBytes(folder(kFolders - 2) + "/late", "");
  EXPECT_EQ(Joined(*cache.Names(folder(kFolders - 2), "*", SearchEntries::NormalFiles)),
            Joined(ListFolder(folder(kFolders - 2), "*", SearchEntries::NormalFiles)));
  EXPECT_EQ(cache.Reads(), ++reads);

  // A smaller budget lets go at once; none keeps nothing.
  cache.SetBudget(kBudget / 4);
  EXPECT_LE(cache.KeptBytes(), kBudget / 4);
  EXPECT_GT(cache.KeptListings(), 0u);
  cache.SetBudget(0);
  EXPECT_EQ(cache.KeptListings(), 0u);
  EXPECT_EQ(cache.Names(folder(0), "*", SearchEntries::NormalFiles)->size(), 300u);
  EXPECT_EQ(cache.Names(folder(0), "*", SearchEntries::NormalFiles)->size(), 300u);
  EXPECT_EQ(cache.Reads(), reads + 2);
}

// A new listing that the idle ones could not make room for, even all of
// them, is not kept, and they stay: dropping them would have won nothing,
// and their callers would read their folders again.
TEST(FolderListingCache, IdleListingsMakeRoomOnlyForAListingTheyMakeRoomEnoughFor) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  auto recent = [&](int i) { return dir.File("recent" + std::to_string(i)); };
  for (int i = 0; i < 2; ++i) FillFolder(dir.File("idle" + std::to_string(i)), 3);
  constexpr int kRecent = 60;
  for (int i = 0; i < kRecent; ++i) FillFolder(recent(i), 100, "entry-");
  FillFolder(dir.File("new"), 480, "entry-");
  constexpr std::size_t kBudget = 64 * 1024;
  const auto bytesOf = [&](const std::string& folder) {
    FolderListingCache alone(kMiB, &AnHourAhead);
    alone.Names(folder, "*", SearchEntries::NormalFiles);
    return alone.KeptBytes();
  };
  const std::size_t recentBytes = bytesOf(recent(0)), newBytes = bytesOf(dir.File("new"));
  ASSERT_LE(newBytes, kBudget / 8) << "the new listing may be kept by its size";

  FolderListingCache cache(kBudget, &AnHourAhead);
  cache.SetBudget(kBudget, std::chrono::seconds(1));
  for (int i = 0; i < 2; ++i) cache.Names(dir.File("idle" + std::to_string(i)), "*", SearchEntries::NormalFiles);
  const std::size_t idleBytes = cache.KeptBytes();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Listings asked for just now, up to less than two of them short of the
  // budget: too little room for the new one, with the idle ones' or not.
  int asked = 0;
  while (asked < kRecent && cache.KeptBytes() + 2 * recentBytes <= kBudget)
    cache.Names(recent(asked++), "*", SearchEntries::NormalFiles);
  ASSERT_EQ(cache.KeptListings(), 2u + asked);
  ASSERT_GT(cache.KeptBytes() + newBytes - idleBytes, kBudget) << "the idle ones cannot make room";

  const std::uint64_t reads = cache.Reads();
  EXPECT_EQ(cache.Names(dir.File("new"), "*", SearchEntries::NormalFiles)->size(), 480u);
  EXPECT_EQ(cache.KeptListings(), 2u + asked) << "nothing dropped, the new one not kept";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cache.Names(dir.File("idle" + std::to_string(i)), "*", SearchEntries::NormalFiles)->size(), 3u);
  EXPECT_EQ(cache.Reads(), reads + 1) << "the idle listings were still kept";
  EXPECT_LE(cache.KeptBytes(), kBudget);
}

TEST(FolderListingCache, KeepsNoListingLargerThanAnEighthOfTheBudget) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  FillFolder(dir.File("big"), 1000, "a-name-of-some-length-");
  FolderListingCache cache(64 * 1024, &AnHourAhead);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cache.Names(dir.File("big"), "*", SearchEntries::NormalFiles)->size(), 1000u);
  EXPECT_EQ(cache.Reads(), 2u);
  EXPECT_EQ(cache.KeptListings(), 0u);
  // Its count is small enough.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cache.Count(dir.File("big"), "*", SearchEntries::NormalFiles), 1000u);
  EXPECT_EQ(cache.Reads(), 3u);
}

// The mount ids the stand-in for statx gives: the kernel's plus this offset,
// or none at all (a kernel before 6.8).
std::atomic<std::uint64_t> mountOffset{0};
std::atomic<bool> noUniqueMountIds{false};

int StatxStandIn(int dirfd, const char* path, int flags, unsigned int mask, struct ::statx* result) {
  const int got = ::statx(dirfd, path, flags, mask, result);
  result->stx_mnt_id += mountOffset;
  if (noUniqueMountIds) result->stx_mask &= ~0x4000U;
  return got;
}

TEST(FolderListingCache, AListingRestsOnItsMountNotOnTheDeviceNumber) {
  TempDir dir;
  if (!KeepsFolderTimes(dir.Path())) GTEST_SKIP() << "the temporary folder's file system keeps no listing";
  FillFolder(dir.File("spool"), 3);
  mountOffset = 0;
  noUniqueMountIds = false;
  FolderListingCache cache(kMiB, &AnHourAhead, &StatxStandIn);
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 3u);
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 3u);
  EXPECT_EQ(cache.Reads(), 1u);
  // Another mount, though device, inode and times are the same: read.
  mountOffset = 1;
  EXPECT_EQ(cache.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 3u);
  EXPECT_EQ(cache.Reads(), 2u);

  // A kernel that names no mount uniquely proves nothing: every call reads.
  noUniqueMountIds = true;
  FolderListingCache old(kMiB, &AnHourAhead, &StatxStandIn);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(old.Count(dir.File("spool"), "*", SearchEntries::NormalFiles), 3u);
  EXPECT_EQ(old.Reads(), 3u);
  EXPECT_EQ(old.KeptListings(), 0u);
  noUniqueMountIds = false;
  mountOffset = 0;
}

// A tmpfs at a path, then a proc at the same path, which Linux gives the
// device number the tmpfs had: the proc's listing is never kept, so a process
// that starts after it was read is in the next listing.
TEST(FolderListingCache, AMountReplacedAtTheSamePathAndDeviceNumberIsJudgedAfresh) {
  TempDir dir;
  const std::string at = dir.File("mnt");
  ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
  if (::mount("none", at.c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  struct stat before{};
  ASSERT_EQ(::stat(at.c_str(), &before), 0);
  WriteFileBytes(at + "/1", "");
  FolderListingCache cache(kMiB, &AnHourAhead);
  EXPECT_EQ(Joined(*cache.Names(at, "*", SearchEntries::AllEntries)), "1;");
  // A kernel that names no mount uniquely keeps nothing, the tmpfs's listing
  // included; the proc's must then be read afresh all the same.
  if (KeepsFolderTimes(at)) {
    ASSERT_EQ(cache.KeptListings(), 1u);
  }

  ASSERT_EQ(::umount2(at.c_str(), 0), 0);
  // A container may mount a tmpfs but no proc of its own.
  if (::mount("proc", at.c_str(), "proc", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting a proc is refused here: " << std::strerror(errno);
  struct stat after{};
  ASSERT_EQ(::stat(at.c_str(), &after), 0);
  if (after.st_dev != before.st_dev) GTEST_SKIP() << "the proc took another device number";
  // The proc's own entries, not the tmpfs's kept listing (processes come
  // and go meanwhile, so it is not compared with a second read whole).
  const auto first = cache.Names(at, "*", SearchEntries::AllEntries);
  bool ownProcess = false;
  for (const std::string_view name : *first) ownProcess = ownProcess || name == std::to_string(::getpid());
  EXPECT_TRUE(ownProcess) << Joined(*first);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto later = cache.Names(at, "*", SearchEntries::AllEntries);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  bool seen = false;
  for (const std::string_view name : *later) seen = seen || name == std::to_string(child);
  EXPECT_TRUE(seen) << "a process started after the proc's first listing is missing from the next";
  EXPECT_EQ(cache.KeptListings(), 0u);
}

}  // namespace
}  // namespace korvane
