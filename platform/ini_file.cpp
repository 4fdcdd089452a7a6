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
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <algorithm>
#include <condition_variable>
#include <memory>

#include "korvane/platform/file_io.h"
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
  // Guards everything below: reads of a document that is known to be
  // current share it, everything else holds it alone (EntryLock).
  std::shared_mutex mutex;
  bool valid = false;  // doc matches the file named by id
  FileId id;
  IniDocument doc;
  std::atomic<std::uint64_t> lastUse{0};
  // Grouped writes not yet on disk, in the order they were made. Doc already
  // holds their effect; when the file changes on disk they are applied again
  // to the new content, and the next replacement writes them all at once.
  std::vector<std::function<void(IniDocument&)>> pending;
  // The number of grouped writes ever taken off the front of `pending` (put
  // on disk): pending[i] is write number pendingFront + i. A replacement
  // written with the entry unlocked takes off, afterwards, only the writes
  // it holds that are still there: another replacement may have put them
  // on disk meanwhile.
  std::uint64_t pendingFront = 0;
  IniFileAccess access = IniFileAccess::Shared;
  bool queued = false;   // the flusher knows this entry
  int failures = 0;      // replacements that failed in a row
  // A grouped replacement of this process is being written: the document
  // is this process's newest view of the file, whatever the disk shows
  // until the replacement is in place.
  int writing = 0;  // how many (one, or for a moment two)
  // The read round in which the file was last compared with the disk.
  std::uint64_t checkedRound = 0;
  // With read rounds on: until this time (steady clock, ns), and within the
  // read round currentRound, ReadCurrent takes the document as current
  // without comparing it with the disk again.
  std::atomic<std::int64_t> currentUntil{0};
  std::atomic<std::uint64_t> currentRound{0};
};

// Read rounds: with them on, a read compares the cached document with the
// file at most once per round (the engine starts a round with every pass),
// instead of at every call.
std::atomic<bool> readsPerRound{false};
std::atomic<std::uint64_t> readRound{1};

bool CheckedThisRound(const Entry& entry) {
  return readsPerRound.load(std::memory_order_relaxed) && entry.valid &&
         entry.checkedRound == readRound.load(std::memory_order_relaxed);
}

// The document needs no comparison with the disk now: compared this round,
// or this process's newest view while its replacement is being written.
bool CurrentForRound(const Entry& entry) { return entry.writing || CheckedThisRound(entry); }

// The entries this thread holds: a reader that reads the same file again
// from inside its callback takes no second lock.
thread_local std::vector<const Entry*> heldByThread;

class EntryLock {
 public:
  EntryLock(Entry& entry, bool shared) : entry_(entry), shared_(shared) {
    if (std::find(heldByThread.begin(), heldByThread.end(), &entry) != heldByThread.end()) return;
    if (shared_)
      entry_.mutex.lock_shared();
    else
      entry_.mutex.lock();
    owns_ = true;
    heldByThread.push_back(&entry_);
  }
  ~EntryLock() {
    if (!owns_) return;
    heldByThread.erase(std::find(heldByThread.begin(), heldByThread.end(), &entry_));
    if (shared_)
      entry_.mutex.unlock_shared();
    else
      entry_.mutex.unlock();
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  Entry& entry_;
  bool shared_;
  bool owns_ = false;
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
  if (CurrentForRound(entry)) return;
  entry.checkedRound = readRound.load(std::memory_order_relaxed);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!entry.valid || entry.id.exists) {
      entry.doc = IniDocument();
      for (const auto& edit : entry.pending) edit(entry.doc);
      entry.id = FileId();
      entry.valid = true;
    }
    return;
  }
  if (entry.valid && entry.id == FileId::Of(st)) return;
  entry.valid = false;
  entry.doc = IniDocument();
  // Non-blocking: a FIFO put in the file's place since the stat must not
  // hold the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return;  // unreadable: defaults, try again next time
  std::string bytes;
  if (!ReadRest(fd.get(), bytes)) return;
  entry.doc = IniDocument::Parse(bytes);
  for (const auto& edit : entry.pending) edit(entry.doc);
  entry.id = FileId::Of(st);
  entry.valid = true;
}

// Opens and locks the data file, creating it empty when missing. The file is
// opened for writing although only its lock is used: a write must fail
// wherever writing the file itself would be refused (a read-only file,
// another user's file), as replacing it would take it over.
LockedFile LockDataFile(const std::string& path, IniFileAccess access) {
  const mode_t createMode = access == IniFileAccess::OwnerOnly ? 0600 : 0666;
  LockedFile locked = OpenLockedFile(path, O_RDWR | O_CREAT, createMode, kLockTimeout);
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

// The write target of `path`, looked up once per read round while rounds
// are on (grouped writes come many per second).
std::string WriteTarget(const std::string& path) {
  if (!readsPerRound.load(std::memory_order_relaxed)) return ResolveWriteTarget(path);
  struct Known {
    std::string target;
    std::uint64_t round = 0;
  };
  thread_local std::unordered_map<std::string, Known> known;
  const std::uint64_t round = readRound.load(std::memory_order_relaxed);
  const auto it = known.find(path);
  if (it != known.end() && it->second.round == round) return it->second.target;
  std::string target = ResolveWriteTarget(path);
  if (known.size() > 4 * kCacheCapacity) known.clear();
  known[path] = Known{target, round};
  return target;
}

// Removes the file a write created unless the write is kept.
struct RemoveUnlessKept {
  const std::string& path;
  const LockedFile& file;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) DiscardCreatedFile(path, file);
  }
};

// Re-reads the locked file into the entry when another writer changed it,
// and applies the pending grouped writes again on top. The caller holds both
// locks.
void CatchUpWithDisk(Entry& entry, const std::string& path, const LockedFile& locked) {
  const FileId current = FileId::Of(locked.st);
  if (entry.valid && entry.id == current) return;
  std::string bytes;
  if (!ReadRest(locked.fd.get(), bytes)) Fail(path, "the file cannot be read", errno);
  entry.doc = IniDocument::Parse(bytes);
  for (const auto& pendingEdit : entry.pending) pendingEdit(entry.doc);
  entry.id = current;
  entry.valid = true;
}

// The caller holds the data file's lock (`locked`), taken before the entry's.
void ModifyLocked(const std::shared_ptr<Entry>& entry, const std::string& path, LockedFile& locked,
                  const std::function<void(IniDocument&)>& edit, bool replaceAll) {
  const bool flushing = !entry->pending.empty();
  // A file this write created stays only when the write succeeds: a failed
  // first write (a full disk) leaves no empty file behind.
  RemoveUnlessKept cleanup{path, locked};
  if (!replaceAll) CatchUpWithDisk(*entry, path, locked);
  // From here on the cached document is being changed: until the new file is
  // in place it does not describe the file.
  entry->valid = false;
  if (replaceAll) entry->doc = IniDocument();
  const std::uint64_t before = entry->doc.ChangeCount();
  edit(entry->doc);
  if (!replaceAll && !flushing && entry->doc.ChangeCount() == before) {
    // Nothing changed: the file stays as it is.
    entry->valid = !locked.created;
    return;
  }
  try {
    const struct stat written =
        ReplaceLockedFile(path, locked, [&](int fd) { return WriteDocument(fd, entry->doc); });
    entry->id = FileId::Of(written);
    bytesReplaced += static_cast<std::uint64_t>(written.st_size);
  } catch (const IniError&) {
    throw;
  } catch (const FileError& e) {
    throw IniError(e.what());
  }
  cleanup.keep = true;
  entry->valid = entry->id.exists;
  entry->checkedRound = readRound.load(std::memory_order_relaxed);
  entry->pendingFront += entry->pending.size();
  entry->pending.clear();
  entry->failures = 0;
}

// Puts the grouped writes of the entry on disk in one replacement. The
// entry's lock is held only to bring the document up to date and to take a
// copy of its bytes, never while the replacement is written and synced:
// readers and further grouped writes go on meanwhile. Writes made during
// the replacement stay pending for the next one. Raises what the write
// raises; the file and the pending writes are then as they were.
void FlushEntry(const std::shared_ptr<Entry>& entry, const std::string& path) {
  IniFileAccess access;
  {
    EntryLock lock(*entry, false);
    if (entry->pending.empty()) return;
    access = entry->access;
  }
  // The file's lock first, then the entry's, as every writer takes them.
  LockedFile locked = LockDataFile(path, access);
  RemoveUnlessKept cleanup{path, locked};
  std::string bytes;
  std::uint64_t writtenUpTo = 0;  // the number of the first write not in `bytes`
  {
    EntryLock lock(*entry, false);
    if (entry->pending.empty()) {
      cleanup.keep = !locked.created;
      return;
    }
    CatchUpWithDisk(*entry, path, locked);
    bytes = entry->doc.Serialize();
    writtenUpTo = entry->pendingFront + entry->pending.size();
    ++entry->writing;
  }
  struct stat after{};
  bool placed = false;
  try {
    // The new file is written and synced with the entry unlocked; it is put
    // in place, and its writes taken off the pending ones, with the entry
    // locked: no writer of this process reads the new file while its writes
    // still wait to be applied (again) on top of it.
    after = ReplaceLockedFile(
        path, locked, [&](int fd) { return WriteAllBytes(fd, bytes.data(), bytes.size()); },
        [&](const std::function<struct stat()>& putInPlace) {
          EntryLock lock(*entry, false);
          const struct stat now = putInPlace();
          placed = true;
          --entry->writing;
          // A writer that replaced the file meanwhile took these writes off
          // already (it wrote them too).
          if (writtenUpTo <= entry->pendingFront) return;
          const std::size_t done = static_cast<std::size_t>(writtenUpTo - entry->pendingFront);
          entry->id = FileId::Of(now);
          entry->valid = true;
          entry->checkedRound = readRound.load(std::memory_order_relaxed);
          entry->pending.erase(entry->pending.begin(), entry->pending.begin() + static_cast<std::ptrdiff_t>(done));
          entry->pendingFront = writtenUpTo;
          entry->failures = 0;
        });
  } catch (const FileError& e) {
    if (!placed) {
      EntryLock lock(*entry, false);
      --entry->writing;
    }
    throw IniError(e.what());
  }
  cleanup.keep = true;
  bytesReplaced += static_cast<std::uint64_t>(after.st_size);
}

void Modify(const std::string& linkPath, IniFileAccess access, const std::function<void(IniDocument&)>& edit,
            bool replaceAll) {
  const std::string path = WriteTarget(linkPath);
  auto entry = TheCache().Get(path);
  LockedFile locked = LockDataFile(path, access);
  EntryLock lock(*entry, false);
  ModifyLocked(entry, path, locked, edit, replaceAll);
}

// The grouped writer: one thread of the process that puts the pending writes
// of each file on disk in one replacement, at most `delay` after the first
// of them was made.
class Flusher {
 public:
  void SetDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }
  // Read at every grouped write: no lock.
  std::chrono::milliseconds Delay() const { return std::chrono::milliseconds(delayMs_.load(std::memory_order_relaxed)); }
  void SetErrorHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onError_ = std::move(handler);
  }

  // Called with entry->mutex held.
  void Enqueue(const std::shared_ptr<Entry>& entry, const std::string& path, std::chrono::milliseconds after) {
    entry->queued = true;
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::chrono::steady_clock::now() + after, entry, path});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    wake_.notify_all();
  }

  // Writes every pending write now, in the caller's thread. True when all
  // of them are on disk.
  bool FlushAll() {
    std::vector<Item> items;
    {
      std::lock_guard lock(mutex_);
      items.swap(queue_);
    }
    bool ok = true;
    for (auto& item : items) ok = Flush(item) && ok;
    // Wait for a replacement the flusher thread has in hand.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    return ok;
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Entry> entry;
    std::string path;
  };

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = std::min_element(queue_.begin(), queue_.end(),
                                    [](const Item& a, const Item& b) { return a.due < b.due; });
      if (first->due > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, first->due);
        continue;
      }
      Item item = std::move(*first);
      queue_.erase(first);
      busy_ = true;
      lock.unlock();
      Flush(item);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  bool Flush(Item& item) {
    std::string error;
    {
      EntryLock entryLock(*item.entry, false);
      item.entry->queued = false;
      if (item.entry->pending.empty()) return true;
    }
    try {
      FlushEntry(item.entry, item.path);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      // The file on disk stays whole and as it was; the writes stay pending
      // and are tried again, less often while the fault lasts.
      EntryLock entryLock(*item.entry, false);
      const int failures = ++item.entry->failures;
      const auto delay = Delay();
      if (!item.entry->queued && !item.entry->pending.empty())
        Enqueue(item.entry, item.path,
                std::min(delay * (1 << std::min(failures, 5)), std::chrono::milliseconds(5000)));
    }
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = onError_;
    }
    if (handler) handler(error);
    return false;
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<Item> queue_;
  std::atomic<std::int64_t> delayMs_{0};
  std::function<void(const std::string&)> onError_;
  bool started_ = false;
  bool busy_ = false;
};

Flusher& TheFlusher() {
  static Flusher* flusher = new Flusher();  // lives for the whole process, as its thread does
  return *flusher;
}

}  // namespace

IniFile::IniFile(std::string fileName, IniFileAccess access)
    : fileName_(std::move(fileName)), access_(access) {}

void IniFile::Read(const std::function<void(const IniDocument&)>& reader) const {
  auto entry = TheCache().Get(fileName_);
  {
    // Within a read round many threads read a current document at once.
    EntryLock shared(*entry, true);
    if (CurrentForRound(*entry)) {
      reader(entry->doc);
      return;
    }
  }
  EntryLock lock(*entry, false);
  Refresh(*entry, fileName_);
  reader(entry->doc);
}

void IniFile::ReadCurrent(const std::function<void(const IniDocument&)>& reader) const {
  auto entry = TheCache().Get(fileName_);
  // In read rounds (the engine) many checks ask within a few milliseconds:
  // one comparison with the disk answers them all for a short while of the
  // same round. A check that ends that little after a replacement is one
  // that ended just before it.
  constexpr std::int64_t kCurrentForNs = 50'000'000;
  const bool rounds = readsPerRound.load(std::memory_order_relaxed);
  const std::int64_t now =
      rounds ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()
             : 0;
  const std::uint64_t round = readRound.load(std::memory_order_relaxed);
  const auto markCurrent = [&] {
    entry->currentRound.store(round, std::memory_order_relaxed);
    entry->currentUntil.store(now + kCurrentForNs, std::memory_order_relaxed);
  };
  if (rounds && now < entry->currentUntil.load(std::memory_order_relaxed) &&
      entry->currentRound.load(std::memory_order_relaxed) == round) {
    EntryLock shared(*entry, true);
    if (entry->valid || entry->writing) {
      reader(entry->doc);
      return;
    }
  }
  struct stat st{};
  const bool present = ::stat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  {
    // The file as this process knows it is still the one on disk: share it.
    EntryLock shared(*entry, true);
    if (entry->writing || (present && entry->valid && entry->id == FileId::Of(st))) {
      if (rounds) markCurrent();
      reader(entry->doc);
      return;
    }
  }
  EntryLock lock(*entry, false);
  entry->checkedRound = 0;
  Refresh(*entry, fileName_);
  if (rounds) markCurrent();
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

void IniFile::UpdateGrouped(std::function<void(IniDocument&)> edit) {
  const auto delay = TheFlusher().Delay();
  if (delay.count() <= 0) {
    Update(edit);
    return;
  }
  const std::string path = WriteTarget(fileName_);
  auto entry = TheCache().Get(path);
  EntryLock lock(*entry, false);
  Refresh(*entry, path);
  const std::uint64_t before = entry->doc.ChangeCount();
  edit(entry->doc);
  if (entry->doc.ChangeCount() == before) return;  // the value is there already
  entry->pending.push_back(std::move(edit));
  entry->access = access_;
  if (!entry->queued) TheFlusher().Enqueue(entry, path, delay);
}

void IniFile::UpdateGroupedUnless(const std::function<bool(const IniDocument&)>& holds,
                                  std::function<void(IniDocument&)> edit) {
  if (TheFlusher().Delay().count() > 0) {
    auto entry = TheCache().Get(WriteTarget(fileName_));
    EntryLock shared(*entry, true);
    if (CurrentForRound(*entry) && holds(entry->doc)) return;
  }
  UpdateGrouped(std::move(edit));
}

std::uint64_t IniFile::CurrentMark() const {
  if (TheFlusher().Delay().count() <= 0 || !readsPerRound.load(std::memory_order_relaxed)) return 0;
  auto entry = TheCache().Get(WriteTarget(fileName_));
  EntryLock shared(*entry, true);
  return CurrentForRound(*entry) ? entry->doc.Mark() : 0;
}

void IniFile::SetWriteGrouping(std::chrono::milliseconds delay) { TheFlusher().SetDelay(delay); }

void IniFile::SetReadsPerRound(bool on) { readsPerRound = on; }

void IniFile::NewReadRound() { ++readRound; }

bool IniFile::ReadsPerRound() { return readsPerRound.load(std::memory_order_relaxed); }

std::uint64_t IniFile::ReadRound() { return readRound.load(std::memory_order_relaxed); }

void IniFile::SetWriteErrorHandler(std::function<void(const std::string&)> handler) {
  TheFlusher().SetErrorHandler(std::move(handler));
}

std::uint64_t IniFile::BytesWritten() { return bytesReplaced.load(); }

bool IniFile::FlushGroupedWrites() { return TheFlusher().FlushAll(); }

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
