// Directory searches and file facts on Linux.

#include "korvane/platform/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvane {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir) ::closedir(dir);
  }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool HasWildcard(std::string_view name) { return name.find_first_of("*?[") != std::string_view::npos; }

std::string Join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Sums the regular files below the folder that `fd` has open (the descriptor
// is taken over). False when a folder below cannot be read.
bool SumFolder(int fd, std::int64_t& total, int depth) {
  // Deeper than any real tree: something is wrong, refuse rather than recurse on.
  if (depth > 4096) {
    ::close(fd);
    return false;
  }
  UniqueDir dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Deleted while we read the folder: it no longer counts.
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      if (st.st_size > std::numeric_limits<std::int64_t>::max() - total) return false;
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!SumFolder(child, total, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The fnmatch pattern of a mask.
std::string MaskPattern(std::string_view mask) {
  return mask.empty() || mask == "*.*" ? std::string("*") : std::string(mask);
}

}  // namespace

bool NameMatchesMask(std::string_view name, std::string_view mask) {
  return ::fnmatch(MaskPattern(mask).c_str(), std::string(name).c_str(), 0) == 0;
}

namespace {

// Calls `take(name)` for each entry of the folder open as `fd` that matches
// `pattern` (an fnmatch pattern) and `entries`, in the folder's order.
template <typename Take>
void ForEachEntry(int fd, const std::string& pattern, SearchEntries entries, Take&& take) {
  // The entries straight from the kernel, a buffer at a time: a directory
  // check lists its folder on every pass.
  alignas(struct dirent64) char buffer[16384];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
      if (entries == SearchEntries::NormalFiles) {
        if (name.front() == '.') continue;
        // The entry's type as the folder tells it, where the file system does.
        if (entry->d_type != DT_UNKNOWN) {
          if (entry->d_type != DT_REG) continue;
        } else {
          struct stat st{};
          if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        }
      }
      take(name);
    }
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

int OpenFolder(const std::string& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask, SearchEntries entries) {
  std::vector<std::string> names;
  const int fd = OpenFolder(folder);
  if (fd < 0) return names;
  const FdCloser closer{fd};
  ForEachEntry(fd, MaskPattern(mask), entries, [&](std::string_view name) { names.emplace_back(name); });
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// What the heap gives for a request of `bytes` (glibc's malloc on 64 bits:
// 8 bytes of header, rounded up to 16, at least 32); none for none.
constexpr std::size_t HeapBlock(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// The heap a string holds beyond its own object (none while it is short
// enough for the object itself).
std::size_t HeapOf(const std::string& text) {
  return text.capacity() > std::string().capacity() ? HeapBlock(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t FolderNames::HeapBytes() const {
  return HeapOf(text_) + HeapBlock(ends_.capacity() * sizeof(std::uint32_t));
}

// Gathers a folder's names in the folder's order, then lays them out sorted,
// each block the size it needs.
class FolderNamesBuilder {
 public:
  // False once the names pass what the offsets can hold (4 GiB in all).
  bool Add(std::string_view name) {
    if (name.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) return false;
    spans_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size())});
    text_.append(name);
    return true;
  }
  std::shared_ptr<FolderNames> Build() {
    const auto view = [&](const Span& s) { return std::string_view(text_).substr(s.at, s.size); };
    std::sort(spans_.begin(), spans_.end(), [&](const Span& a, const Span& b) { return view(a) < view(b); });
    auto names = std::make_shared<FolderNames>();
    names->text_.reserve(text_.size());
    names->ends_.reserve(spans_.size());
    for (const Span& s : spans_) {
      names->text_.append(view(s));
      names->ends_.push_back(static_cast<std::uint32_t>(names->text_.size()));
    }
    return names;
  }

 private:
  struct Span {
    std::uint32_t at, size;
  };
  std::string text_;
  std::vector<Span> spans_;
};

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // Linux 6.8
#endif

namespace {

std::int64_t Nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// ZFS on Linux has no constant in <linux/magic.h>.
constexpr unsigned long kZfsMagic = 0x2FC12FC1;

// True when the file system of the folder open as `fd` sets a folder's times
// from this machine's clock at every change of its entries.
bool KeepsFolderTimes(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
      return true;
    default:
      return false;
  }
}

// What a kept listing rests on (the cache's comment in the header says why
// each part).
struct FolderProof {
  std::uint64_t mount = 0;  // the unique mount id, never one handed on
  std::uint64_t device = 0, inode = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
  bool operator==(const FolderProof&) const = default;
};

constexpr unsigned kProofFields = STATX_INO | STATX_MTIME | STATX_CTIME | STATX_MNT_ID_UNIQUE;

// The proof statx gave; empty when a part is missing (a kernel before 6.8
// gives no unique mount id: then nothing is proved and nothing is kept).
std::optional<FolderProof> ProofOf(int result, const struct statx& sx) {
  if (result != 0 || (sx.stx_mask & kProofFields) != kProofFields) return std::nullopt;
  return FolderProof{sx.stx_mnt_id, ::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                     Nanoseconds(sx.stx_mtime), Nanoseconds(sx.stx_ctime)};
}

struct ListingKey {
  std::string_view folder, mask;
  SearchEntries entries;
  bool operator==(const ListingKey&) const = default;
};

struct ListingKeyHash {
  std::size_t operator()(const ListingKey& key) const noexcept {
    std::size_t h = std::hash<std::string_view>()(key.folder);
    h ^= std::hash<std::string_view>()(key.mask) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(key.entries);
  }
};

}  // namespace

struct FolderListingCache::State {
  // One kept listing, or a count alone, and what proves it.
  struct Entry {
    std::string folder, mask;
    SearchEntries entries = SearchEntries::AllEntries;
    FolderProof proof;
    std::shared_ptr<const FolderNames> names;  // nullptr: a count alone
    std::size_t count = 0;
    std::size_t bytes = 0;  // what it counts against the budget
    std::chrono::steady_clock::time_point asked;  // when last asked for
    ListingKey Key() const { return {folder, mask, entries}; }
  };
  using Entries = std::list<Entry>;  // the most recently asked for first

  // What a read of the folder gave: the names (when they were asked for),
  // their count, and the proof when the listing may be kept.
  struct Read {
    std::shared_ptr<const FolderNames> names;
    std::size_t count = 0;
    std::optional<FolderProof> proof;
  };

  TimeSource now;
  StatSource stat;
  std::atomic<std::size_t> budget{0};
  std::atomic<std::uint64_t> reads{0};

  mutable std::mutex mutex;  // guards what follows; never held while a folder is stated or read
  std::chrono::steady_clock::duration idleAge{0};
  Entries entries;
  std::unordered_map<ListingKey, Entries::iterator, ListingKeyHash> index;  // keys point into `entries`
  std::size_t entryBytes = 0;  // the entries' bytes, buckets not counted

  // The bucket array is the index's own once it has more than one bucket.
  std::size_t Total() const {
    return entryBytes + (index.bucket_count() > 1 ? HeapBlock(index.bucket_count() * sizeof(void*)) : 0);
  }

  // The heap an entry takes: its node in the list and in the index, its
  // key's strings, and its names (their object and shared count, their text
  // and ends).
  static std::size_t BytesOf(const Entry& e) {
    std::size_t bytes = HeapBlock(sizeof(Entry) + 2 * sizeof(void*)) +
                        HeapBlock(sizeof(void*) + sizeof(ListingKey) + sizeof(Entries::iterator) + sizeof(std::size_t)) +
                        HeapOf(e.folder) + HeapOf(e.mask);
    if (e.names) bytes += HeapBlock(sizeof(FolderNames) + 2 * sizeof(void*)) + e.names->HeapBytes();
    return bytes;
  }

  Read ReadFolder(const std::string& folder, std::string_view mask, SearchEntries kind, bool withNames) {
    reads.fetch_add(1, std::memory_order_relaxed);
    Read read;
    const int fd = OpenFolder(folder);
    if (fd < 0) {
      if (withNames) read.names = std::make_shared<const FolderNames>();
      return read;
    }
    const FdCloser closer{fd};
    // The proof before the entries are read: a change made while they are
    // read sets later times, and the next call reads the folder again.
    struct statx sx{};
    const auto proof = ProofOf(stat(fd, "", AT_EMPTY_PATH, kProofFields, &sx), sx);
    const std::string pattern = MaskPattern(mask);
    bool whole = true;
    if (withNames) {
      FolderNamesBuilder builder;
      ForEachEntry(fd, pattern, kind, [&](std::string_view name) { whole = builder.Add(name) && whole; });
      read.names = whole ? builder.Build() : std::make_shared<FolderNames>();
      read.count = read.names->size();
    } else {
      ForEachEntry(fd, pattern, kind, [&](std::string_view) { ++read.count; });
    }
    if (!proof || !whole) return read;
    const std::int64_t settled =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now() - kSettledFolderAge).time_since_epoch()).count();
    // The file system is judged at every read, by the folder itself: a
    // verdict kept by device number would pass to the next mount that takes
    // that number.
    if (std::max(proof->modified, proof->changed) > settled || !KeepsFolderTimes(fd)) return read;
    read.proof = proof;
    return read;
  }

  // Keeps what `read` gave for the key, or lets go of what was kept for it
  // when the read proves nothing.
  void Keep(const std::string& folder, std::string_view mask, SearchEntries kind, const Read& read) {
    const std::size_t most = budget.load(std::memory_order_relaxed);
    const std::lock_guard lock(mutex);
    const auto found = index.find(ListingKey{folder, mask, kind});
    if (!read.proof) {
      if (found != index.end()) Drop(found->second);
      return;
    }
    Entries::iterator at;
    if (found != index.end()) {
      at = found->second;
      entryBytes -= at->bytes;
      entries.splice(entries.begin(), entries, at);
    } else {
      entries.push_front(Entry{folder, std::string(mask), kind, {}, nullptr, 0, 0, {}});
      at = entries.begin();
      index.emplace(at->Key(), at);
    }
    at->proof = *read.proof;
    at->names = read.names;
    at->count = read.count;
    at->bytes = BytesOf(*at);
    at->asked = std::chrono::steady_clock::now();
    entryBytes += at->bytes;
    // One listing may take an eighth of the budget at most.
    if (at->bytes > most / 8) {
      Drop(at);
      return;
    }
    if (Total() <= most) return;
    // Only idle listings make room, and only when together they make enough:
    // else the new one is not kept and they stay, since dropping them would
    // win nothing. The list is in the order of asking, so the idle ones are
    // its tail; dropping entries leaves the index's buckets as they are.
    const std::size_t excess = Total() - most;
    std::size_t freed = 0;
    Entries::iterator firstGone = entries.end();
    while (freed < excess) {
      const Entries::iterator before = std::prev(firstGone);
      if (before == at || at->asked - before->asked < idleAge) {
        Drop(at);
        return;
      }
      freed += before->bytes;
      firstGone = before;
    }
    while (firstGone != entries.end()) Drop(firstGone++);
  }

  // Names and Count: what is kept for the key while its proof holds (a
  // lookup and one statx), else a read, kept when it proves itself.
  Read Look(const std::string& folder, std::string_view mask, SearchEntries kind, bool withNames) {
    if (budget.load(std::memory_order_relaxed) == 0) return ReadFolder(folder, mask, kind, withNames);
    std::optional<Read> kept;
    bool keptNames = false;
    {
      const std::lock_guard lock(mutex);
      const auto found = index.find(ListingKey{folder, mask, kind});
      if (found != index.end()) {
        const Entries::iterator at = found->second;
        entries.splice(entries.begin(), entries, at);
        at->asked = std::chrono::steady_clock::now();
        keptNames = at->names != nullptr;
        // A count takes no share of the names.
        kept = Read{withNames ? at->names : nullptr, at->count, at->proof};
      }
    }
    if (kept && (keptNames || !withNames)) {
      struct statx sx{};
      if (ProofOf(stat(AT_FDCWD, folder.c_str(), 0, kProofFields, &sx), sx) == kept->proof) return *kept;
    }
    // Read with the names when they were kept, so that the callers who ask
    // for them do not read the folder once more.
    Read read = ReadFolder(folder, mask, kind, withNames || keptNames);
    if (kept || read.proof) Keep(folder, mask, kind, read);
    return read;
  }

  void Drop(Entries::iterator at) {
    entryBytes -= at->bytes;
    index.erase(at->Key());
    entries.erase(at);
  }
};

FolderListingCache::FolderListingCache(std::size_t budget, TimeSource now, StatSource stat)
    : state_(std::make_unique<State>()) {
  state_->now = now;
  state_->stat = stat ? stat : &::statx;
  state_->budget = budget;
}

FolderListingCache::~FolderListingCache() = default;

void FolderListingCache::SetBudget(std::size_t bytes, std::chrono::steady_clock::duration idleAge) {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  s.budget = bytes;
  s.idleAge = idleAge;
  while (!s.entries.empty() && s.Total() > bytes) s.Drop(std::prev(s.entries.end()));
}

std::shared_ptr<const FolderNames> FolderListingCache::Names(const std::string& folder, std::string_view mask,
                                                             SearchEntries entries) {
  return state_->Look(folder, mask, entries, true).names;
}

std::size_t FolderListingCache::Count(const std::string& folder, std::string_view mask, SearchEntries entries) {
  return state_->Look(folder, mask, entries, false).count;
}

std::size_t FolderListingCache::KeptBytes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->Total();
}

std::size_t FolderListingCache::KeptListings() const {
  const std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::uint64_t FolderListingCache::Reads() const { return state_->reads.load(std::memory_order_relaxed); }

std::optional<std::string> FindEntry(const std::string& path) {
  std::optional<std::int64_t> size;
  return FindEntry(path, size);
}

std::optional<std::string> FindEntry(const std::string& path, std::optional<std::int64_t>& size) {
  size.reset();
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (!HasWildcard(last)) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
    return path;
  }
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const auto names = ListFolder(folder, last, SearchEntries::AllEntries);
  if (names.empty()) return std::nullopt;
  return slash == std::string::npos ? names.front() : Join(folder, names.front());
}

bool FolderExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> FolderTotalSize(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  // The watched folder itself may be reached through a link; nothing below it is.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::int64_t total = 0;
  if (!SumFolder(fd, total, 0)) return std::nullopt;
  return total;
}

std::optional<std::chrono::system_clock::time_point> FileTime(const std::string& path, FileTimeKind kind) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  statx_timestamp ts{};
  switch (kind) {
    case FileTimeKind::Creation:
      ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
      break;
    case FileTimeKind::LastAccess:
      ts = sx.stx_atime;
      break;
    case FileTimeKind::LastWrite:
      ts = sx.stx_mtime;
      break;
  }
  const auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace korvane
