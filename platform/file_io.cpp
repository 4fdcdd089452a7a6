// The one file lock, whole-file read and atomic replace of the suite.

#include "korvane/platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace korvane {

namespace {

[[noreturn]] void Fail(const std::string& name, const std::string& what, int err = 0) {
  std::string msg = "Cannot write \"" + name + "\": " + what;
  if (err) msg += " (" + std::string(std::strerror(err)) + ")";
  throw FileError(msg);
}

}  // namespace

void SyncFolder(const std::string& folder) {
  // The new name is in the folder's own blocks: flushed too, so the
  // replacement survives a power cut. A folder that cannot be opened or
  // flushed (some file systems refuse) keeps the replacement all the same.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

bool LockExclusive(int fd, std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  // The holder is another thread or process doing real I/O, so the deadline
  // is on the machine's steady clock: an injected test clock whose time only
  // moves on sleeps would end the wait before the holder had a chance.
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

LockedFile OpenLockedFile(const std::string& path, int flags, mode_t mode,
                          std::optional<std::chrono::milliseconds> limit) {
  LockedFile result;
  auto fail = [&](std::string reason, int error) {
    result.fd.Reset();
    result.reason = std::move(reason);
    result.error = error;
    return std::move(result);
  };
  const bool create = (flags & O_CREAT) != 0;
  // Non-blocking, so that opening a FIFO at the path returns at once.
  const int openFlags = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point();
  for (;;) {
    bool created = false;
    UniqueFd fd(::open(path.c_str(), openFlags));
    if (!fd.valid() && errno == ENOENT && create) {
      fd.Reset(::open(path.c_str(), openFlags | O_CREAT | O_EXCL, mode));
      if (!fd.valid() && errno == EEXIST) {
        struct stat link{};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
          return fail("it is a symbolic link that names no file", ELOOP);
        continue;  // made by another writer just now
      }
      created = fd.valid();
    }
    if (!fd.valid()) {
      const int error = errno;
      return fail(error == ELOOP ? "it is a symbolic link" : "the file cannot be opened", error);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("the file cannot be examined", errno);
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file", EINVAL);
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    std::optional<std::chrono::milliseconds> left;
    if (limit)
      left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - std::chrono::steady_clock::now()));
    if (!LockExclusive(fd.get(), left)) {
      const int error = errno;
      if (created) ::unlink(path.c_str());
      return fail(error == EWOULDBLOCK ? "another program holds the file's lock for too long"
                                       : "the file cannot be locked",
                  error);
    }
    struct stat onPath{};
    if (::lstat(path.c_str(), &onPath) == 0 && onPath.st_dev == st.st_dev && onPath.st_ino == st.st_ino) {
      result.fd = std::move(fd);
      result.st = st;
      result.created = created;
      return result;
    }
    // Replaced or removed by another writer while we waited: take the file
    // the path names now.
    if (!create && ::lstat(path.c_str(), &onPath) != 0) return fail("the file is gone", ENOENT);
  }
}

LockedFile LockForReplacement(const std::string& path, mode_t createMode,
                              std::optional<std::chrono::milliseconds> limit) {
  LockedFile locked = OpenLockedFile(path, O_RDWR, createMode, limit);
  if (locked.Held() || locked.error != ENOENT) return locked;
  struct stat link{};
  if (::lstat(path.c_str(), &link) == 0) {
    if (S_ISLNK(link.st_mode)) locked.reason = "it is a symbolic link that names no file";
    return locked;  // something is there after all (a dangling link)
  }
  LockedFile missing;
  missing.missing = true;
  missing.createMode = createMode;
  return missing;
}

bool ReadRest(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  if (!ReadRest(fd.get(), bytes)) return std::nullopt;
  return bytes;
}

bool WriteAllBytes(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

StagedFile::StagedFile(std::string errorName, std::string folder, std::function<bool(int)> fill,
                       mode_t createMode, const struct stat* owner, std::string fixedTemp)
    : errorName_(std::move(errorName)),
      folder_(std::move(folder)),
      fill_(std::move(fill)),
      createMode_(createMode),
      owner_(owner),
      fixedTemp_(std::move(fixedTemp)) {
  fd_.Reset(::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode_));
  if (fd_.valid())
    Fill();
  else
    MakeNamed();  // no unnamed files on this file system
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::LinkAs(const std::string& name) {
  if (temp_.empty()) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      SyncFolder(folder_);
      return true;
    }
    if (errno == EEXIST) return false;
    MakeNamed();  // an unnamed file cannot be linked here (no /proc)
  }
  if (::link(temp_.c_str(), name.c_str()) == 0) {
    SyncFolder(folder_);
    return true;
  }
  if (errno == EEXIST) return false;
  Fail(errorName_, "the file cannot be given its name", errno);
}

void StagedFile::RenameOver(const std::string& name) {
  if (temp_.empty()) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 5 && temp_.empty(); ++attempt) {
      const std::string temp = TempName();
      if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
        temp_ = temp;
      else if (errno != EEXIST)
        break;
      else if (!fixedTemp_.empty())
        ::unlink(temp.c_str());  // left by a writer that died
    }
    if (temp_.empty()) MakeNamed();
  }
  if (::rename(temp_.c_str(), name.c_str()) != 0) Fail(errorName_, "the file cannot be replaced", errno);
  temp_.clear();
  SyncFolder(folder_);
}

struct stat StagedFile::Stat() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) st = {};
  return st;
}

std::string StagedFile::TempName() const {
  if (!fixedTemp_.empty()) return fixedTemp_;
  static std::atomic<unsigned> counter{0};
  return folder_ + "/.korvane." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
}

void StagedFile::MakeNamed() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = TempName();
    if (!fixedTemp_.empty()) ::unlink(temp.c_str());
    fd_.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode_));
    if (fd_.valid()) {
      temp_ = temp;
      try {
        Fill();
      } catch (...) {
        ::unlink(temp_.c_str());
        temp_.clear();
        throw;
      }
      return;
    }
    if (errno != EEXIST) break;
  }
  Fail(errorName_, "no temporary file can be made in \"" + folder_ + "\"", errno);
}

void StagedFile::Fill() {
  if (!fill_(fd_.get())) Fail(errorName_, "the new content cannot be written", errno);
  // On disk before it gets its name: a power cut never leaves a named but
  // empty file.
  if (::fsync(fd_.get()) != 0) Fail(errorName_, "the new content cannot be written", errno);
  if (owner_) {
    if (::geteuid() == 0 && (owner_->st_uid != ::geteuid() || owner_->st_gid != ::getegid()))
      (void)::fchown(fd_.get(), owner_->st_uid, owner_->st_gid);
    (void)::fchmod(fd_.get(), owner_->st_mode & 07777);
  }
}

struct stat ReplaceLockedFile(const std::string& path, const LockedFile& locked,
                              const std::function<bool(int)>& fill,
                              const std::function<void(const std::function<struct stat()>&)>& commit) {
  const std::string folder = FolderOf(path);
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (locked.missing) {
    // A new file gets its name only when whole: never an empty file under
    // the name, which a writer killed before it had written would leave.
    StagedFile staged(path, folder, fill, locked.createMode, nullptr);
    const auto publish = [&] {
      if (!staged.LinkAs(path)) throw FileAppeared("Cannot write \"" + path + "\": another writer created it just now");
      return staged.Stat();
    };
    if (!commit) return publish();
    struct stat placed{};
    commit([&] {
      placed = publish();
      return placed;
    });
    return placed;
  }
  StagedFile staged(path, folder, fill, 0600, &locked.st, folder + "/." + base + ".korvane-new");
  if (!commit) {
    staged.RenameOver(path);
    return staged.Stat();
  }
  struct stat placed{};
  commit([&] {
    staged.RenameOver(path);
    placed = staged.Stat();
    return placed;
  });
  return placed;
}

void WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) {
  for (;;) {
    // Opened for writing although only the lock is used: replacing a file
    // would take it over even where writing to it is refused (a read-only
    // file, another user's file).
    LockedFile locked = LockForReplacement(path, createMode, std::chrono::seconds(20));
    if (!locked.Held()) Fail(path, locked.reason, locked.error);
    try {
      ReplaceLockedFile(path, locked, [&](int fd) { return WriteAllBytes(fd, bytes.data(), bytes.size()); });
      return;
    } catch (const FileAppeared&) {
      // made by another writer meanwhile: replace that one
    }
  }
}

}  // namespace korvane
