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
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct statx;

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

// A folder's names as a search lists them (ListFolder), sorted, held in one
// block of text rather than one string each: a kept listing costs its names'
// bytes and four more per name. (A folder whose names come to more than
// 4 GiB in all, which no file system makes, lists as one that cannot be
// read.)
class FolderNames {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    Iterator() = default;
    std::string_view operator*() const { return (*names_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class FolderNames;
    Iterator(const FolderNames* names, std::size_t at) : names_(names), at_(at) {}
    const FolderNames* names_ = nullptr;
    std::size_t at_ = 0;
  };

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  // The heap this object holds (its two blocks, as the allocator gives them).
  std::size_t HeapBytes() const;

 private:
  friend class FolderNamesBuilder;
  std::string text_;  // the names one after another, in order
  std::vector<std::uint32_t> ends_;  // where each name ends in text_
};

// The folder listings that every caller asking the same question shares: the
// listing of one folder (its path as given) with one mask and kind of entries
// is kept once, however many ask for it, and read again only when its entries
// may have changed. Thread-safe: callers on many threads at once share it.
//
// "Unchanged" rests on this proof, taken from the folder itself (statx(2))
// just before its entries were read, and compared with a fresh statx at every
// call:
//  - the same mount, by the kernel's unique mount id (STATX_MNT_ID_UNIQUE,
//    never handed to another mount while the machine runs; unlike the device
//    number, which a new anonymous mount at once takes over), and the same
//    folder on it (device and inode);
//  - its modification and status-change times as they were: every entry
//    made, removed or renamed in a folder sets both to the time of that
//    change;
//  - those times were at least kSettledFolderAge old when the listing was
//    read, so a change made since carries later times, even on a file
//    system that keeps whole seconds and within the kernel's clock tick;
//  - the folder's file system, judged at that same read, keeps those times
//    from this machine's clock (ext2/3/4, XFS, Btrfs, tmpfs, F2FS, ZFS).
// Where a part of the proof cannot be had (another file system: NFS, SMB,
// FUSE, /proc, ...; a kernel before 6.8, which gives no unique mount id) no
// listing is kept and every call reads the folder.
//
// Memory: every kept listing, its key and its place in the cache count
// against one budget of bytes (SetBudget; 0, the default, keeps nothing), as
// the heap holds them: the names' bytes and capacities, each block's
// allocator overhead, the cache's own nodes and buckets. The cache never
// holds more, however many folders are asked for. A listing larger than an
// eighth of the budget is never kept, so one large folder never empties the
// cache. A caller that needs only how many names match (Count) is kept a
// count and no names.
//
// Past the budget: a new listing takes the place of the listings asked for
// least recently, but only of those not asked for within the budget's idle
// age; when even all of those would not make room, it is not kept and they
// all stay, and its folder is read at each call, as without the cache. So callers that come round in turn
// (a pass over the monitors) keep what fits and read the rest, rather than
// each pushing out the listing the next one needs; a listing no longer asked
// for (a monitor's former folder) goes once it is idle. With an idle age of
// 0 the least recently asked for simply go first.
class FolderListingCache {
 public:
  using TimeSource = std::chrono::system_clock::time_point (*)();
  // statx(2) or a test's stand-in for it.
  using StatSource = int (*)(int dirfd, const char* path, int flags, unsigned int mask, struct ::statx* result);
  static constexpr std::chrono::seconds kSettledFolderAge{2};

  // The clock the times are judged by is the machine's own, the folder's
  // facts come from statx(2); a test may pass others. The budget has an idle
  // age of 0 (SetBudget).
  explicit FolderListingCache(std::size_t budget = 0, TimeSource now = &std::chrono::system_clock::now,
                              StatSource stat = nullptr);
  ~FolderListingCache();
  FolderListingCache(const FolderListingCache&) = delete;
  FolderListingCache& operator=(const FolderListingCache&) = delete;

  // The bytes all kept listings may take together, and how long a listing
  // asked for is safe from a new one (see above); lowering the bytes lets
  // the least recently asked-for ones go at once.
  void SetBudget(std::size_t bytes, std::chrono::steady_clock::duration idleAge = {});

  // What ListFolder(folder, mask, entries) gives now (empty when the folder
  // cannot be read).
  std::shared_ptr<const FolderNames> Names(const std::string& folder, std::string_view mask, SearchEntries entries);
  // How many names that is.
  std::size_t Count(const std::string& folder, std::string_view mask, SearchEntries entries);

  // The bytes the kept listings take now, counted as the budget counts them.
  std::size_t KeptBytes() const;
  // How many listings (or counts) are kept now.
  std::size_t KeptListings() const;
  // How many times a folder was really read.
  std::uint64_t Reads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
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
