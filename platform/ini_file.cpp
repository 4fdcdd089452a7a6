// Ini files on disk: a per-process cache of parsed files, checked against the
// file before every use, and atomic writes under a lock shared by threads and
// processes.
//
// Locking: a writer takes an exclusive flock() on the data file itself, checks
// that the path still names the file it locked (an earlier writer may have
// replaced it), builds the new content, writes it to an unnamed temporary file
// in the same folder and renames that over the data file. A missing file is
// not created to be locked: its first content is linked under its name
// whole, and only while the name is still free. Readers need no lock: they
// always see either the old or the new file (or none). A writer that dies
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
#include <thread>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <algorithm>
#include <memory>

#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/unique_fd.h"

namespace korvane {

namespace {

// Parsed files kept per process.
constexpr std::size_t kCacheCapacity = 48;

struct Entry {
  // Guards everything below, and only for the moment it takes to look at or
  // replace them: no caller's code runs under it, so a reader may read or
  // write the same file from inside its callback. A writer holds it alone
  // while it edits and replaces the file.
  std::shared_mutex mutex;
  bool valid = false;  // doc matches the file named by id
  FileStamp id;
  // Never null. A reader keeps the document it was handed alive, and
  // unchanged, until its callback returns: a writer edits the document in
  // place only while nobody else holds it, and otherwise a copy of it.
  std::shared_ptr<IniDocument> doc = std::make_shared<IniDocument>();
  // The thread whose edit callback runs on this file now: a read or write of
  // the same file from inside it would wait for itself, and is refused.
  std::atomic<std::thread::id> editor{};
  std::atomic<std::uint64_t> lastUse{0};
};

// The document of `entry` for a writer about to change it in place: the
// entry's own when nobody else holds it (a reader can take it only under
// the entry's lock, which the writer holds alone), otherwise a copy. The
// caller holds entry.mutex alone.
IniDocument& DocumentToEdit(Entry& entry) {
  if (entry.doc.use_count() > 1) entry.doc = std::make_shared<IniDocument>(*entry.doc);
  return *entry.doc;
}

// Marks the entry as edited by this thread while it lives.
class EditorMark {
 public:
  explicit EditorMark(Entry& entry) : entry_(entry) { entry_.editor.store(std::this_thread::get_id()); }
  ~EditorMark() { entry_.editor.store(std::thread::id()); }
  EditorMark(const EditorMark&) = delete;
  EditorMark& operator=(const EditorMark&) = delete;

 private:
  Entry& entry_;
};

class Cache {
 public:
  std::shared_ptr<Entry> Get(const std::string& path) {
    {
      // Most calls find the file known: many threads may look at once.
      std::shared_lock lock(mutex_);
      const auto it = entries_.find(path);
      if (it != entries_.end()) {
        // Recency counts in steps of added files: an entry used since the
        // last addition is as recent as any, and many threads using the same
        // files share no counter they all write.
        const std::uint64_t now = tick_.load(std::memory_order_relaxed);
        if (it->second->lastUse.load(std::memory_order_relaxed) != now)
          it->second->lastUse.store(now, std::memory_order_relaxed);
        return it->second;
      }
    }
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
  // Forgets the file's copy; a reader still holding the entry keeps it
  // until it is done.
  void Drop(const std::string& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
  }
  std::shared_ptr<Entry> Find(const std::string& path) {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : it->second;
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

  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::atomic<std::uint64_t> tick_{0};
};

std::atomic<std::uint64_t> bytesReplaced{0};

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

// A read or write of a file from inside an edit of that same file by this
// thread would wait for the edit, which waits for it.
void RefuseInsideOwnEdit(const Entry& entry, const std::string& path) {
  if (entry.editor.load() == std::this_thread::get_id())
    throw IniError("Cannot use ini file \"" + path + "\" from inside an edit of it");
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

// Brings the entry up to date with the file, reading it when it changed.
// The caller holds entry.mutex.
void Refresh(Entry& entry, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!entry.valid || entry.id.exists) {
      entry.doc = std::make_shared<IniDocument>();
      entry.id = FileStamp();
      entry.valid = true;
    }
    return;
  }
  if (entry.valid && entry.id == FileStamp::Of(st)) return;
  entry.valid = false;
  entry.doc = std::make_shared<IniDocument>();
  // Non-blocking: a FIFO put in the file's place since the stat must not
  // hold the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return;  // unreadable: defaults, try again next time
  std::string bytes;
  if (!ReadRest(fd.get(), bytes)) return;
  entry.doc = std::make_shared<IniDocument>(IniDocument::Parse(bytes));
  entry.id = FileStamp::Of(st);
  entry.valid = true;
}

// True when the entry's document is the file at `path` now (a stat, no read).
bool MatchesDisk(const Entry& entry, const std::string& path) {
  struct stat st{};
  const bool present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!entry.valid) return false;
  return present ? entry.id == FileStamp::Of(st) : !entry.id.exists;
}

// Locks the data file for a replacement (a missing one is created by the
// replacement, whole). The file is opened for writing although only its
// lock is used: a write must fail wherever writing the file itself would be
// refused (a read-only file, another user's file), as replacing it would
// take it over.
LockedFile LockDataFile(const std::string& path, IniFileAccess access,
                        std::chrono::milliseconds limit = kIniLockTimeout) {
  const mode_t createMode = access == IniFileAccess::OwnerOnly ? 0600 : 0666;
  LockedFile locked = LockForReplacement(path, createMode, limit);
  if (!locked.Held()) Fail(path, locked.reason, locked.error);
  return locked;
}

// A write goes through symbolic links to the file they name, as the file is
// replaced by a new one. A link that names no file is refused: writing
// through it would create a file somewhere the link points to and replace
// the link by a regular file.
std::string ResolveWriteTarget(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real || ::stat(real, &st) != 0) {
    std::free(real);
    Fail(path, "it is a symbolic link that names no file");
  }
  std::string target(real);
  std::free(real);
  return target;
}

// Re-reads the locked file into the entry when another writer changed it.
// The caller holds both locks.
void CatchUpWithDisk(Entry& entry, const std::string& path, const LockedFile& locked) {
  if (locked.missing) {
    entry.doc = std::make_shared<IniDocument>();
    entry.id = FileStamp();
    entry.valid = true;
    return;
  }
  const FileStamp current = FileStamp::Of(locked.st);
  if (entry.valid && entry.id == current) return;
  std::string bytes;
  if (!ReadRest(locked.fd.get(), bytes)) Fail(path, "the file cannot be read", errno);
  entry.doc = std::make_shared<IniDocument>(IniDocument::Parse(bytes));
  entry.id = current;
  entry.valid = true;
}

// The caller holds the data file's lock (`locked`), taken before the entry's.
void ModifyLocked(Entry& entry, const std::string& path, LockedFile& locked,
                  const std::function<void(IniDocument&)>& edit, bool replaceAll) {
  if (!replaceAll) CatchUpWithDisk(entry, path, locked);
  // From here on the cached document is being changed: until the new file is
  // in place it does not describe the file.
  entry.valid = false;
  if (replaceAll) entry.doc = std::make_shared<IniDocument>();
  IniDocument& doc = DocumentToEdit(entry);
  const std::uint64_t before = doc.ChangeCount();
  {
    EditorMark editing(entry);
    edit(doc);
  }
  if (!replaceAll && doc.ChangeCount() == before) {
    // Nothing changed: the file stays as it is (and a missing one missing).
    entry.valid = true;
    return;
  }
  try {
    const struct stat written =
        ReplaceLockedFile(path, locked, [&](int fd) { return WriteDocument(fd, doc); });
    entry.id = FileStamp::Of(written);
    bytesReplaced += static_cast<std::uint64_t>(written.st_size);
  } catch (const IniError&) {
    throw;
  } catch (const FileAppeared&) {
    throw;
  } catch (const FileError& e) {
    throw IniError(e.what());
  }
  entry.valid = entry.id.exists;
}

void Modify(const std::string& linkPath, IniFileAccess access, const std::function<void(IniDocument&)>& edit,
            bool replaceAll) {
  const std::string path = ResolveWriteTarget(linkPath);
  auto entry = TheCache().Get(path);
  RefuseInsideOwnEdit(*entry, path);
  for (;;) {
    LockedFile locked = LockDataFile(path, access);
    std::unique_lock lock(entry->mutex);
    try {
      ModifyLocked(*entry, path, locked, edit, replaceAll);
      return;
    } catch (const FileAppeared&) {
      entry->valid = false;  // another writer created the file: edit that one
    }
  }
}

}  // namespace

IniFile::IniFile(std::string fileName, IniFileAccess access)
    : fileName_(std::move(fileName)), access_(access) {}

void IniFile::Read(const std::function<void(const IniDocument&)>& reader) const {
  auto entry = TheCache().Get(fileName_);
  RefuseInsideOwnEdit(*entry, fileName_);
  std::shared_ptr<const IniDocument> doc;
  {
    // The file as this process knows it is still the one on disk: many
    // threads look at once.
    std::shared_lock shared(entry->mutex);
    if (MatchesDisk(*entry, fileName_)) doc = entry->doc;
  }
  if (!doc) {
    std::unique_lock lock(entry->mutex);
    Refresh(*entry, fileName_);
    doc = entry->doc;
  }
  // Read with no lock held: the document stays as it is while Reader has it,
  // and Reader may read or write this file itself.
  reader(*doc);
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

std::optional<struct stat> IniFile::ReplaceOwned(
    const std::function<std::optional<std::string>(const LockedIniFile&)>& build,
    std::chrono::milliseconds lockLimit) {
  const std::string path = ResolveWriteTarget(fileName_);
  // The owner holds the file parsed: a second copy here would only be
  // memory, and after the replacement a stale one.
  const auto forget = [&] {
    TheCache().Drop(path);
    if (path != fileName_) TheCache().Drop(fileName_);
  };
  forget();
  for (;;) {
    LockedFile locked = LockDataFile(path, access_, lockLimit);
    const std::optional<std::string> bytes = build(LockedIniFile(path, locked));
    if (!bytes) return std::nullopt;
    try {
      const struct stat written = ReplaceLockedFile(
          path, locked, [&](int fd) { return WriteAllBytes(fd, bytes->data(), bytes->size()); });
      bytesReplaced += static_cast<std::uint64_t>(written.st_size);
      forget();  // a reader may have cached the old file meanwhile
      return written;
    } catch (const FileAppeared&) {
      // another writer created the file: build for that one
    } catch (const IniError&) {
      throw;
    } catch (const FileError& e) {
      throw IniError(e.what());
    }
  }
}

std::string LockedIniFile::ReadBytes() const {
  std::string bytes;
  if (locked_.missing) return bytes;
  if (::lseek(locked_.fd.get(), 0, SEEK_SET) != 0 || !ReadRest(locked_.fd.get(), bytes))
    Fail(fileName_, "the file cannot be read", errno);
  return bytes;
}

std::uint64_t IniFile::BytesWritten() { return bytesReplaced.load(); }

bool IniFile::HoldsCopyOf(const std::string& fileName) {
  const auto entry = TheCache().Find(fileName);
  if (!entry) return false;
  std::shared_lock lock(entry->mutex);
  return !entry->doc->Empty();
}

void IniFile::ClearCache() { TheCache().Clear(); }

std::string IniFile::CreateNew(const std::string& folder, const std::function<std::string(int)>& nameFor,
                               int attempts, const IniDocument& document, IniFileAccess access) {
  const std::string dir = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  const std::string prefix = IncludeSlash(folder);
  try {
    StagedFile staged(
        prefix + nameFor(0), dir, [&](int fd) { return WriteDocument(fd, document); },
        access == IniFileAccess::OwnerOnly ? 0600 : 0666, nullptr);
    for (int n = 0; n < attempts; ++n) {
      const std::string name = prefix + nameFor(n);
      if (staged.LinkAs(name)) return name;
    }
  } catch (const FileError& e) {
    throw IniError(e.what());
  }
  Fail(prefix + nameFor(0), "every name for it is taken");
}

}  // namespace korvane
