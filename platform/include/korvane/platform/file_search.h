#pragma once
// Directory searches and file facts for the file and directory checks: what
// a directory search, a file's three times and a folder's total size mean on
// Linux.
//
// Meanings chosen here:
//  - A mask is an fnmatch(3) pattern on the entry's name; "*.*" means "*"
//    (every name, with or without a dot), and an empty mask means "*" too.
//  - A hidden file is a dot-file.
//  - The creation time is the birth time statx(2) reports where the file
//    system keeps one, else the time of the last status change.
//  - A folder's total size is the sum of the sizes of the regular files
//    below it, at any depth, without following symbolic links (so a link
//    loop is never entered and a linked folder is not counted twice).
//
// Nothing here follows a symbolic link except where it says so, opens a
// FIFO or device, or raises.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace korvane {

// True when `name` matches `mask` (see above).
bool NameMatchesMask(std::string_view name, std::string_view mask);

// Which entries a search lists.
enum class SearchEntries {
  AllEntries,   // every entry but "." and "..": files, folders, links, FIFOs, devices, dot-files
  NormalFiles,  // regular files (not through a link) that are not dot-files
};

// The names in `folder` that match `mask`, sorted by name (byte order).
// Empty when the folder cannot be read.
std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask, SearchEntries entries);

// A folder's listing (ListFolder) kept from one call to the next, so that a
// folder checked on every pass is read again only when its entries may have
// changed; while they provably have not, a call costs one stat(2). Proof is:
//  - the same folder (device and inode) at the same path, asked with the
//    same mask and entries;
//  - its modification and status-change times as they were before the kept
//    listing was read: every entry made, removed or renamed in a folder sets
//    both to the time of that change;
//  - those times were at least kSettledFolderAge old when the listing was
//    read, so a change made since carries later times, even on a file
//    system that keeps whole seconds and within the kernel's clock tick;
//  - a local file system that keeps those times from this machine's clock
//    (ext2/3/4, XFS, Btrfs, tmpfs, F2FS, ZFS). Elsewhere (NFS, SMB, FUSE,
//    /proc, ...) every call reads the folder.
// A listing of more than kMostKeptNames names is not kept, nor one that
// proves nothing: it goes when its caller lets it go. One caller at a time:
// the object is not locked.
class FolderListing {
 public:
  using TimeSource = std::chrono::system_clock::time_point (*)();
  static constexpr std::chrono::seconds kSettledFolderAge{2};
  static constexpr std::size_t kMostKeptNames = 4096;

  // The clock the times are judged by is the machine's own; a test may pass
  // another.
  explicit FolderListing(TimeSource now = &std::chrono::system_clock::now) : now_(now) {}

  using Names = std::shared_ptr<const std::vector<std::string>>;

  // What ListFolder(folder, mask, entries) gives now.
  Names List(const std::string& folder, std::string_view mask, SearchEntries entries);
  // How many times the folder was really read.
  std::uint64_t Reads() const { return reads_; }

 private:
  struct Times {
    std::uint64_t device = 0, inode = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
    bool operator==(const Times&) const = default;
    static Times Of(const struct ::stat& st);
  };
  Names Read(const std::string& folder, std::string_view mask, SearchEntries entries);
  bool KeepsTimes(int fd, std::uint64_t device);

  TimeSource now_;
  std::string folder_, mask_;
  SearchEntries entries_ = SearchEntries::AllEntries;
  Names kept_;  // stands for the folder while its times are times_
  Times times_;
  // The last device whose file system was looked at, and its verdict.
  std::optional<std::uint64_t> judgedDevice_;
  bool deviceKeepsTimes_ = false;
  std::uint64_t reads_ = 0;
};

// What a directory search for `path` finds: the path itself when an entry of
// that name exists (a dangling link included), or, when the last part of
// `path` holds a wildcard ("*", "?", "["), the first matching entry of its
// folder. Empty when nothing is found.
std::optional<std::string> FindEntry(const std::string& path);
// The same, also giving the found entry's size as the search saw it (0 for a
// folder) when that is the size of the entry itself: a path without a
// wildcard that is not a symbolic link. Otherwise `size` is left empty.
std::optional<std::string> FindEntry(const std::string& path, std::optional<std::int64_t>& size);

// True when `path` names a folder (following links).
bool FolderExists(const std::string& path);

// The total size of the regular files below `folder` (see above), 64-bit.
// Empty when the folder does not exist or any folder below it cannot be
// read, so a partial sum is never taken for the size.
std::optional<std::int64_t> FolderTotalSize(const std::string& folder);

enum class FileTimeKind { Creation = 0, LastAccess = 1, LastWrite = 2 };

// The time of `path` (not following a link at its end); empty when it cannot
// be read.
std::optional<std::chrono::system_clock::time_point> FileTime(const std::string& path, FileTimeKind kind);

}  // namespace korvane
