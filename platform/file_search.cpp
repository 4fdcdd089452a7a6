// Directory searches and file facts on Linux.

#include "korvane/platform/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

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

// Appends the entries of the folder open as `fd` that match `pattern` (an
// fnmatch pattern) and `entries` to `names`, sorted.
void ReadEntries(int fd, const std::string& pattern, SearchEntries entries, std::vector<std::string>& names) {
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
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// ZFS on Linux has no constant in <linux/magic.h>.
constexpr unsigned long kZfsMagic = 0x2FC12FC1;

}  // namespace

std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask, SearchEntries entries) {
  std::vector<std::string> names;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  const FdCloser closer{fd};
  ReadEntries(fd, MaskPattern(mask), entries, names);
  return names;
}

FolderListing::Times FolderListing::Times::Of(const struct ::stat& st) {
  return Times{st.st_dev, st.st_ino, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

FolderListing::Names FolderListing::List(const std::string& folder, std::string_view mask, SearchEntries entries) {
  if (kept_ && entries == entries_ && folder == folder_ && mask == mask_) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0 && Times::Of(st) == times_) return kept_;
  }
  return Read(folder, mask, entries);
}

FolderListing::Names FolderListing::Read(const std::string& folder, std::string_view mask, SearchEntries entries) {
  ++reads_;
  kept_.reset();
  folder_ = folder;
  mask_ = mask;
  entries_ = entries;
  auto names = std::make_shared<std::vector<std::string>>();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  const FdCloser closer{fd};
  // The times before the entries are read: a change made while they are
  // read sets later ones, and the next call reads the folder again.
  struct stat st{};
  const bool timesKnown = ::fstat(fd, &st) == 0;
  ReadEntries(fd, MaskPattern(mask), entries, *names);
  if (!timesKnown || names->size() > kMostKeptNames) return names;
  const Times times = Times::Of(st);
  const std::int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now_() - kSettledFolderAge).time_since_epoch()).count();
  if (std::max(times.modified, times.changed) > settled || !KeepsTimes(fd, times.device)) return names;
  times_ = times;
  kept_ = names;
  return names;
}

bool FolderListing::KeepsTimes(int fd, std::uint64_t device) {
  if (judgedDevice_ == device) return deviceKeepsTimes_;
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
      deviceKeepsTimes_ = true;
      break;
    default:
      deviceKeepsTimes_ = false;
  }
  judgedDevice_ = device;
  return deviceKeepsTimes_;
}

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
