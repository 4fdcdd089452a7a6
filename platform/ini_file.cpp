// Ini files on disk: a per-process cache of parsed files, checked against the
// file before every use, and atomic writes under a lock shared by threads and
// processes.
//
// Locking: a writer takes an exclusive flock() on the data file itself, checks
// that the path still names the file it locked (an earlier writer may have
// replaced it), builds the new content, writes it to an unnamed temporary file
// in the same folder and renames that over the data file. Readers need no
// lock: they always see either the old or the new file. A writer that dies
// leaves no file behind, as the temporary file has no name until the moment
// of the rename.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <algorithm>

#include "korvane/platform/ini_file.h"
#include "korvane/platform/unique_fd.h"

namespace korvane {

namespace {

// How long a writer waits for another process's lock before it gives up.
constexpr auto kLockTimeout = std::chrono::seconds(20);
// Parsed files kept per process.
constexpr std::size_t kCacheCapacity = 48;

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileId Of(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
  }
  bool operator==(const FileId& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Entry {
  std::recursive_mutex mutex;  // guards everything below; a reader may read again
  bool valid = false;  // doc matches the file named by id
  FileId id;
  IniDocument doc;
  std::uint64_t lastUse = 0;
};

class Cache {
 public:
  std::shared_ptr<Entry> Get(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[path];
    if (!slot) {
      slot = std::make_shared<Entry>();
      if (entries_.size() > kCacheCapacity) Evict(path);
    }
    slot->lastUse = ++tick_;
    return slot;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  void Evict(const std::string& keep) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep || it->second.use_count() > 1) continue;
      if (victim == entries_.end() || it->second->lastUse < victim->second->lastUse) victim = it;
    }
    if (victim != entries_.end()) entries_.erase(victim);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::uint64_t tick_ = 0;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // lives for the whole process
  return *cache;
}

std::string ErrnoText(int err) { return std::strerror(err); }

[[noreturn]] void Fail(const std::string& path, const std::string& what, int err = 0) {
  std::string msg = "Cannot write ini file \"" + path + "\": " + what;
  if (err) msg += " (" + ErrnoText(err) + ")";
  throw IniError(msg);
}


bool ReadAll(int fd, std::string& out) {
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

// Writes the document's bytes piece by piece, many pieces per system call.
bool WriteDocument(int fd, const IniDocument& doc) {
  std::vector<iovec> pieces;
  doc.ForEachChunk([&](std::string_view chunk) {
    pieces.push_back(iovec{const_cast<char*>(chunk.data()), chunk.size()});
  });
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, &pieces[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

std::string IncludeSlash(const std::string& folder) {
  return folder.empty() || folder.back() != '/' ? folder + "/" : folder;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Brings the entry up to date with the file, reading it when it changed.
// The caller holds entry.mutex.
void Refresh(Entry& entry, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!entry.valid || entry.id.exists) {
      entry.doc = IniDocument();
      entry.id = FileId();
      entry.valid = true;
    }
    return;
  }
  if (entry.valid && entry.id == FileId::Of(st)) return;
  entry.valid = false;
  entry.doc = IniDocument();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;  // unreadable: defaults, try again next time
  std::string bytes;
  if (!ReadAll(fd.get(), bytes)) return;
  entry.doc = IniDocument::Parse(bytes);
  entry.id = FileId::Of(st);
  entry.valid = true;
}

// Opens and locks the data file, creating it empty when missing. Returns the
// locked descriptor and its stat once the path is known to name that file.
int LockDataFile(const std::string& path, IniFileAccess access, struct stat& st) {
  const mode_t createMode = access == IniFileAccess::OwnerOnly ? 0600 : 0666;
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, createMode));
    if (fd.get() < 0) Fail(path, "the file cannot be opened", errno);
    auto pause = std::chrono::microseconds(200);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) Fail(path, "the file cannot be locked", errno);
      if (std::chrono::steady_clock::now() > deadline)
        Fail(path, "another program holds the file's lock for too long");
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
    struct stat onPath{};
    if (::fstat(fd.get(), &st) != 0) Fail(path, "the file cannot be examined", errno);
    if (!S_ISREG(st.st_mode)) Fail(path, "it is not a regular file");
    if (::stat(path.c_str(), &onPath) == 0 && onPath.st_dev == st.st_dev && onPath.st_ino == st.st_ino) {
      return fd.Release();
    }
    // Replaced by another writer while we waited: lock the new file.
  }
}

// A new file in a folder, holding a document's bytes, that has no name (or a
// hidden temporary one) until it is published under its final name. Readers
// therefore see it whole or not at all; a writer that dies leaves at most a
// hidden temporary file, and only where the file system cannot make unnamed
// files.
class StagedFile {
 public:
  // Owner: the file whose owner and mode the new one takes; without it the
  // new file gets CreateMode (less the umask). FixedTemp: the hidden name the
  // file takes before it is published, for a writer that holds the data
  // file's lock (a name left by a writer that died is then reused, never
  // multiplied); without it a unique one is made when needed.
  StagedFile(std::string errorName, std::string dir, const IniDocument& doc, mode_t createMode,
             const struct stat* owner, std::string fixedTemp = std::string())
      : errorName_(std::move(errorName)),
        dir_(std::move(dir)),
        doc_(doc),
        createMode_(createMode),
        owner_(owner),
        fixedTemp_(std::move(fixedTemp)) {
    fd_.Reset(::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode_));
    if (fd_.valid())
      Fill();
    else
      MakeNamed();  // no unnamed files on this file system
  }
  ~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Gives the file the name Name, unless a file of that name exists: False
  // then, and nothing changed.
  bool LinkAs(const std::string& name) {
    if (temp_.empty()) {
      const std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno == EEXIST) return false;
      MakeNamed();  // an unnamed file cannot be linked here (no /proc)
    }
    if (::link(temp_.c_str(), name.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    Fail(errorName_, "the file cannot be given its name", errno);
  }

  // Puts the file in place of Name, replacing what is there.
  void RenameOver(const std::string& name) {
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
  }

  // Identity of the file (after it is published).
  FileId Identity() const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return FileId();
    return FileId::Of(st);
  }

 private:
  std::string TempName() const {
    if (!fixedTemp_.empty()) return fixedTemp_;
    static std::atomic<unsigned> counter{0};
    return dir_ + "/.korvane." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  }

  void MakeNamed() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = TempName();
      if (!fixedTemp_.empty()) ::unlink(temp.c_str());
      fd_.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode_));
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
    Fail(errorName_, "no temporary file can be made in \"" + dir_ + "\"", errno);
  }

  void Fill() {
    if (!WriteDocument(fd_.get(), doc_)) Fail(errorName_, "the new content cannot be written", errno);
    if (owner_) {
      if (::geteuid() == 0 && (owner_->st_uid != ::geteuid() || owner_->st_gid != ::getegid()))
        (void)::fchown(fd_.get(), owner_->st_uid, owner_->st_gid);
      (void)::fchmod(fd_.get(), owner_->st_mode & 07777);
    }
  }

  std::string errorName_;
  std::string dir_;
  const IniDocument& doc_;
  mode_t createMode_;
  const struct stat* owner_;
  std::string fixedTemp_;
  UniqueFd fd_;
  std::string temp_;  // the hidden name the file has until it is published
};

// Writes Doc to a new file that takes the place of Path in one step.
// Returns the identity of the new file.
FileId ReplaceFile(const std::string& path, const IniDocument& doc, const struct stat& old) {
  const std::string dir = DirectoryOf(path);
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  StagedFile staged(path, dir, doc, 0600, &old, dir + "/." + base + ".korvane-new");
  staged.RenameOver(path);
  return staged.Identity();
}

// A write goes through symbolic links to the file they name, as the file is
// replaced by a new one.
std::string WriteTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string target(real);
  std::free(real);
  return target;
}

void Modify(const std::string& linkPath, IniFileAccess access, const std::function<void(IniDocument&)>& edit,
            bool replaceAll) {
  const std::string path = WriteTarget(linkPath);
  auto entry = TheCache().Get(path);
  std::lock_guard lock(entry->mutex);
  struct stat st{};
  UniqueFd fd(LockDataFile(path, access, st));
  const FileId current = FileId::Of(st);
  if (!replaceAll && !(entry->valid && entry->id == current)) {
    std::string bytes;
    if (!ReadAll(fd.get(), bytes)) Fail(path, "the file cannot be read", errno);
    entry->doc = IniDocument::Parse(bytes);
    entry->id = current;
    entry->valid = true;
  }
  // From here on the cached document is being changed: until the new file is
  // in place it does not describe the file.
  entry->valid = false;
  if (replaceAll) entry->doc = IniDocument();
  const std::uint64_t before = entry->doc.ChangeCount();
  edit(entry->doc);
  if (!replaceAll && entry->doc.ChangeCount() == before) {
    // Nothing changed: the file stays as it is.
    entry->valid = true;
    return;
  }
  entry->id = ReplaceFile(path, entry->doc, st);
  entry->valid = entry->id.exists;
}

}  // namespace

IniFile::IniFile(std::string fileName, IniFileAccess access)
    : fileName_(std::move(fileName)), access_(access) {}

void IniFile::Read(const std::function<void(const IniDocument&)>& reader) const {
  auto entry = TheCache().Get(fileName_);
  std::lock_guard lock(entry->mutex);
  Refresh(*entry, fileName_);
  reader(entry->doc);
}

IniDocument IniFile::Snapshot() const {
  IniDocument copy;
  Read([&](const IniDocument& doc) { copy = doc; });
  return copy;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  std::string result;
  Read([&](const IniDocument& doc) { result = doc.ReadString(section, key, defaultValue); });
  return result;
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t defaultValue) const {
  std::int32_t result = defaultValue;
  Read([&](const IniDocument& doc) { result = doc.ReadInteger(section, key, defaultValue); });
  return result;
}

std::int64_t IniFile::ReadInt64(std::string_view section, std::string_view key,
                                std::int64_t defaultValue) const {
  std::int64_t result = defaultValue;
  Read([&](const IniDocument& doc) { result = doc.ReadInt64(section, key, defaultValue); });
  return result;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  bool result = defaultValue;
  Read([&](const IniDocument& doc) { result = doc.ReadBool(section, key, defaultValue); });
  return result;
}

bool IniFile::SectionExists(std::string_view section) const {
  bool result = false;
  Read([&](const IniDocument& doc) { result = doc.SectionExists(section); });
  return result;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  bool result = false;
  Read([&](const IniDocument& doc) { result = doc.ValueExists(section, key); });
  return result;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> result;
  Read([&](const IniDocument& doc) { result = doc.ReadSections(); });
  return result;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> result;
  Read([&](const IniDocument& doc) { result = doc.ReadSection(section); });
  return result;
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::string> result;
  Read([&](const IniDocument& doc) { result = doc.ReadSectionValues(section); });
  return result;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionPairs(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> result;
  Read([&](const IniDocument& doc) { result = doc.ReadSectionPairs(section); });
  return result;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Update([&](IniDocument& doc) { doc.WriteString(section, key, value); });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
  Update([&](IniDocument& doc) { doc.WriteInteger(section, key, value); });
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  Update([&](IniDocument& doc) { doc.WriteBool(section, key, value); });
}

void IniFile::EraseSection(std::string_view section) {
  Update([&](IniDocument& doc) { doc.EraseSection(section); });
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Update([&](IniDocument& doc) { doc.DeleteKey(section, key); });
}

void IniFile::Update(const std::function<void(IniDocument&)>& edit) { Modify(fileName_, access_, edit, false); }

void IniFile::Replace(const IniDocument& document) {
  Modify(fileName_, access_, [&](IniDocument& doc) { doc = document; }, true);
}

void IniFile::ClearCache() { TheCache().Clear(); }

std::string IniFile::CreateNew(const std::string& folder, const std::function<std::string(int)>& nameFor,
                               int attempts, const IniDocument& document, IniFileAccess access) {
  const std::string dir = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  const std::string prefix = IncludeSlash(folder);
  StagedFile staged(prefix + nameFor(0), dir, document, access == IniFileAccess::OwnerOnly ? 0600 : 0666, nullptr);
  for (int n = 0; n < attempts; ++n) {
    const std::string name = prefix + nameFor(n);
    if (staged.LinkAs(name)) return name;
  }
  Fail(prefix + nameFor(0), "every name for it is taken");
}

}  // namespace korvane
