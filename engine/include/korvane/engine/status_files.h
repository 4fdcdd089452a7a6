#pragma once
// The engine's status files: the keys Status, Alerts and Notified that the
// engine writes into the monitor file (in the section named by the monitor's
// section number), and "Temp.ini": its counters (section Temp: Alerts,
// Checks, Tray) and the baselines of the file and directory checks (the
// monitor's section: Hash, DirSize).
//
// Each file has one owner in the engine (StatusFile): the engine's view of
// the file, one lock, and the writes not yet on disk as data: the last value
// per (section, key) and the summed increments per (section, key), each with
// the monitor type its section must still name. A flush is one locked,
// atomic replacement: the file's lock, the file as it is on disk, the
// pending edits on top, the new file in its place. So threads and programs
// counting at the same moment never lose an increment, every other key of
// the file survives, and pending work is bounded by the number of keys, not
// of writes.
//
// The view is the engine's one parsed copy of the file (the ini layer keeps
// none of it): while the locked file is still the one the view was built on
// (device, inode, size, times), the view, which holds every pending edit,
// is what gets written; when another writer changed the file, it is parsed
// again and the pending edits go on top of it, and that is the new view.
//
// Inside the engine these owners are the only writers of the two files and
// hold the only parsed copies of them: the checks write through them, and
// the notices and the status report read the monitor file from the owner's
// view (ReadMonitorFile). Other programs (the window, the service host) read
// and write the same files with IniFile, which takes the same lock.
//
// When the engine's writes are on disk. With grouped writes (KorvaneEngine)
// a flusher thread per file puts the pending edits on disk in one
// replacement within the grouping delay: a status within
// kStatusLatencyBound while no other program holds the file's lock (another
// writer's lock is waited for at most kIniLockTimeout a try, the edits
// pending meanwhile), counters alone within kCounterLatencyBound in a large
// file. Without grouped writes every write is on disk when it returns. A
// file that cannot be replaced (a full disk) keeps its edits pending and is
// tried again; the engine writes one text-log line when that begins,
// "Status not saved yet, tried again shortly", and one when it is saved,
// "Held-back status writes saved" (SetErrorHandler). The engine reads its
// own writes at once, from the view. What costs a check nothing in the
// common case, and takes no lock of the owner: a status that stays as it was
// (KnownValue, valid while the view's generation stands), a tray flag that
// stays (KnownFlag) and the "Temp.ini" counters (GatheredCount: one atomic
// addition, joined to the pending edits at the next replacement).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvane/platform/ini_file.h"
#include "korvane/platform/timed_mutex.h"

namespace korvane {

class RegistryStore;

// Grouped writes reach the disk at most this long after the first of them
// while the file is small.
inline constexpr std::chrono::milliseconds kStatusWriteDelay{1000};
// A status is on disk within this: the grouping delay plus the replacement
// itself, while no other program holds the file's lock (a lock held
// elsewhere is waited for at most kIniLockTimeout a try, the edits pending
// meanwhile).
inline constexpr std::chrono::milliseconds kStatusLatencyBound{5000};
// The grouping delay grows by a second for every this many bytes of the
// file, so a large file is replaced less often (at 100,000 monitors the
// monitor file holds about 10 MB).
inline constexpr std::uint64_t kStatusBytesPerDelaySecond = 2'500'000;

// Counters (increments alone, no status among the pending writes) of a large
// file wait longer: a second per this many bytes, at most
// kCounterLatencyBound. A status written meanwhile brings the replacement
// forward to its own delay.
inline constexpr std::uint64_t kCounterBytesPerDelaySecond = 500'000;
inline constexpr std::chrono::milliseconds kCounterLatencyBound{30000};

// The grouping delay for a file of `fileBytes` whose last replacement took
// `replacement`: one second for small files, growing with the size and with
// the time a replacement takes (a replacement stays a small share of the
// time), and never so long that delay plus replacement passes
// kStatusLatencyBound.
std::chrono::milliseconds StatusWriteDelayFor(std::uint64_t fileBytes, std::chrono::milliseconds replacement);

// What one writer learned of one key: at `generation` the engine's view of
// the file held `value` there, in a section naming `type`. It stays true
// while the view's generation stands (StatusFile::Generation), so that the
// writer can skip writing the same value again without taking the owner's
// lock. One thread at a time uses a KnownValue (the check of one monitor).
struct KnownValue {
  std::uint64_t generation = 0;
  std::string value;
  std::string type;
};

// The same for a key that many threads write with "0" or "1": the generation
// and the value in one word, stored under the owner's lock.
struct KnownFlag {
  std::atomic<std::uint64_t> stamp{0};
};

// A count many threads raise at once (the checks of "Temp.ini"): a raise is
// one atomic addition, without the owner's lock; the raises join the
// pending writes at the next write of the file or its next replacement,
// which a first raise schedules within the counters' delay.
struct GatheredCount {
  GatheredCount(std::string sectionName, std::string keyName)
      : section(std::move(sectionName)), key(std::move(keyName)) {}
  const std::string section;
  const std::string key;
  std::atomic<std::int64_t> amount{0};
};

class StatusFile {
 public:
  // `locate` names the file (called again by NewPass, the file's name may
  // change with the registry).
  explicit StatusFile(std::function<std::string()> locate);
  // Stops the flusher; writes still pending are not written (Flush first).
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Grouping off (the default): every write is on disk when it returns, and
  // every read looks at the disk. On (KorvaneEngine): writes reach the disk
  // together, within the grouping delay (StatusWriteDelayFor); reads see the
  // file as the owner last looked at it (at NewPass, at every flush) plus
  // the writes still pending. `fixedDelay` (tests): this delay in place of
  // the one that grows with the file.
  void SetGrouping(bool on, std::chrono::milliseconds fixedDelay = std::chrono::milliseconds(0));
  // `failed` is called with the error text when a replacement fails while
  // the file was saved at its last try (the writes stay pending and are
  // tried again), so once per outage however often it is tried; `saved`
  // (may be empty) with the file's name once a replacement succeeds after
  // that. On the thread that tried: the flusher's, or a Flush's.
  void SetErrorHandler(std::function<void(const std::string& error)> failed,
                       std::function<void(const std::string& path)> saved = nullptr);

  // Names the file again and looks at the disk (the engine: once per pass).
  // When the name changed, the pending writes go to the old file first.
  void NewPass();
  // Runs Reader on the engine's view of the file (Reader must not write).
  void Read(const std::function<void(const IniDocument&)>& reader);
  // Which state of the view Reader sees: the same version, the same
  // content. Only within Read, and only of the document it hands over.
  struct Version {
    std::uint64_t rebuilds = 0;
    std::uint64_t changes = 0;
    bool operator==(const Version&) const = default;
  };
  Version VersionOf(const IniDocument& view) const { return {rebuilds_.load(), view.ChangeCount()}; }
  // True when `type` is empty or section `section` names `type`
  // (MonitoryType) in the engine's view.
  bool SectionHolds(std::string_view section, std::string_view type);

  // Key := Value. Nothing happens when the view holds Value already (a
  // status that stays the same costs no write). With `type` set, the write
  // goes into the section only while it names that monitor type, now and
  // when it reaches the file; otherwise it is dropped.
  void Assign(std::string_view section, std::string_view key, std::string_view value, std::string_view type = {});
  // Key := Key + By (0 when missing), with `type` as in Assign.
  void Add(std::string_view section, std::string_view key, std::int64_t by, std::string_view type = {});
  // Key := Value, returning what the view held before in one step with it:
  // the key's value ("" for a missing key) when the section holds keys,
  // empty when it holds none. With grouping off, an IniError of the write
  // is passed on, and the file is as it was.
  std::optional<std::string> Exchange(std::string_view section, std::string_view key, std::string_view value);
  // Key := Value in every numbered section 0 .. n-1 of the view.
  void AssignNumbered(std::string_view key, std::string_view value);

  // The view's generation: it moves whenever the view is built anew from
  // the disk and whenever a key that writers remember (KnownValue,
  // KnownFlag) changes in it.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // True when `known` says, without the lock, that the view holds `value`
  // in a section naming `type` (writes grouped only: otherwise every write
  // looks at the disk).
  bool Knows(const KnownValue& known, std::string_view value, std::string_view type) const;
  // Assign, where `known` is what the caller learned of this key by its
  // last call: nothing at all happens while it still holds for `value`;
  // otherwise the write as Assign, and `known` learns the outcome.
  void Assign(std::string_view section, std::string_view key, std::string_view value, std::string_view type,
              KnownValue& known);
  // The same for a "0"/"1" key many threads write.
  void AssignFlag(std::string_view section, std::string_view key, bool value, KnownFlag& known);
  // SectionHolds, answered by `known` while it holds.
  bool SectionHolds(std::string_view section, std::string_view type, const KnownValue& known);

  // The count for (section, key), made on first use; it lives as long as
  // this owner. Counts carry no monitor type.
  GatheredCount& Count(std::string_view section, std::string_view key);
  // Count += By; on disk within the counters' delay (with grouping off,
  // at once, as Add).
  void Raise(GatheredCount& count, std::int64_t by = 1);

  // Puts every pending write on disk now (waits for a replacement the
  // flusher has in hand). True only when everything written so far is on
  // disk; on a failure the writes stay pending.
  bool Flush();
  // The same, waiting for the flusher's replacement and for another
  // writer's lock on the file only until `deadline` (a stop's bound): false
  // when either is not had by then.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Keys with writes not yet on disk.
  std::size_t PendingKeys() const;
  // Bytes this owner has written into its file so far.
  std::uint64_t BytesWritten() const { return bytesWritten_.load(); }
  // The file's name as last located ("" before that).
  std::string Path() const;

 private:
  struct Edit {
    bool assign = false;  // Value := value, then + add
    std::string value;
    std::int64_t add = 0;
    std::string type;
  };
  struct KeyEdits {
    std::string section;
    std::string key;
    std::vector<Edit> edits;  // in order; at most one per type after the last assignment
  };
  using Pending = std::vector<KeyEdits>;

  struct Identity {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity IdentityOf(const struct stat& st);

  bool Grouping() const;
  // The grouping delay for the next group of writes, of statuses or of
  // counters alone. Takes no lock (a raise asks without the owner's).
  std::chrono::milliseconds CurrentDelay(bool countersOnly = false) const;
  // Names the file again (grouping off: before every operation).
  void Locate();
  // Who learns the outcome of a write: the view holds the value now, at
  // this generation (not called when the section names another type).
  struct Learner {
    KnownValue* value = nullptr;
    KnownFlag* flag = nullptr;
    bool flagValue = false;
    void Learn(std::uint64_t generation, std::string_view text, std::string_view type) const;
  };
  // Records one edit in the view and the pending ones; true when the file
  // must be replaced for it.
  // With `before`: what the view held there first (as Exchange says).
  bool Record(std::string_view section, std::string_view key, Edit edit, const Learner* learner = nullptr,
              std::optional<std::string>* before = nullptr);
  // Puts the raises of every count into the view and the pending edits.
  // The caller holds mutex_ alone.
  void GatherCounts();
  // The flusher told to replace the file within `delay` at the latest.
  void ScheduleWithin(std::chrono::milliseconds delay);
  // True when Key is one that writers remember. The caller holds mutex_.
  bool Remembered(std::string_view key) const;
  void Remember(std::string_view key);
  // After one or more Records: grouping off, the replacement now (raises
  // IniError; the edits are then dropped); on, the flusher told.
  void Commit(bool recorded);
  void AddPending(std::string_view section, std::string_view key, Edit edit);
  void ClearPending();
  static bool Holds(const IniDocument& doc, std::string_view section, std::string_view type);
  static void Apply(IniDocument& doc, const KeyEdits& edits);
  static void Merge(KeyEdits& into, Edit edit);
  // Compares the view with the disk and re-reads it when another writer
  // changed the file. The caller holds mutex_ alone.
  void CatchUp();
  // The view becomes `fresh` (the file of `identity`) with the edits not yet
  // on disk on top. The caller holds mutex_ alone.
  void RebuildView(IniDocument fresh, const Identity& identity);
  // One locked replacement with every pending edit, waiting at most
  // `lockLimit` for another writer's lock on the file. The caller holds
  // flushMutex_. Raises IniError; the edits then stay pending.
  void ReplaceOnce(std::chrono::milliseconds lockLimit = kIniLockTimeout);
  // Flush's replacement and its outcome. The caller holds flushMutex_.
  bool FlushHeld(std::chrono::milliseconds lockLimit);
  // Inside the replacement, with `file` locked: the view brought onto the
  // file (parsed again only when another writer changed it), the pending
  // edits taken in hand, and the view's bytes, or nothing when the file
  // holds them all already.
  std::optional<std::string> BytesForReplacement(const LockedIniFile& file);
  // The edits in hand go back in front of those pending (a replacement that
  // did not happen). The caller holds mutex_ alone.
  void ReturnInFlight();
  // The outcome of a try told to the handlers: a failure once per outage,
  // a success once after one. The caller holds flushMutex_, which keeps the
  // two in order.
  void Failed(const std::string& error);
  void Saved();
  void FlusherLoop();

  // Lock of each member: mutex_ is the owner's lock (shared to read the
  // view, alone to change it); flushMutex_ lets one replacement run at a
  // time; flusherMutex_ guards the flusher's schedule and the handlers.
  // Atomics are read without a lock.

  // Set at construction; called with flushMutex_ held or none.
  std::function<std::string()> locate_;
  // Changed with flushMutex_ and mutex_ held alone (Locate); read under
  // mutex_.
  std::string path_;
  // Set with path_; read without a lock (a first write locates the file).
  std::atomic<bool> located_{false};

  // Guards the view, the pending edits and the file's identity: every
  // member from here to flushMutex_ that is no atomic.
  mutable std::shared_mutex mutex_;
  IniDocument view_;
  bool viewValid_ = false;
  // The file the view was built on: device, inode, size, times.
  Identity identity_;
  // Its size, for the grouping delay; stored under mutex_, read without
  // (CurrentDelay).
  std::atomic<std::uint64_t> fileBytes_{0};
  bool dirty_ = false;  // the view differs from the file on disk
  bool statusPending_ = false;  // an assignment is among the pending edits
  // A replacement holds the file's lock: the file is the view's or becomes
  // it, so a look at the disk meanwhile has nothing to learn.
  bool replacing_ = false;
  Pending pending_;
  Pending inFlight_;  // in the replacement being written
  std::unordered_map<std::string, std::size_t> pendingIndex_;  // (section, key) -> pending_ position
  // Moved under mutex_ held alone; read without a lock (Generation, Knows,
  // VersionOf).
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint64_t> rebuilds_{1};  // the view was made anew (its change count restarts)
  std::vector<std::string> rememberedKeys_;  // lower case
  // Made under mutex_ held alone (Count) and walked under it; each count's
  // amount is an atomic that a raise adds to without any lock.
  std::deque<GatheredCount> counts_;  // stable addresses
  // A raise is waiting for the next replacement, which is scheduled. No
  // lock: set by a raise, cleared by ReplaceOnce under mutex_.
  std::atomic<bool> countsWaiting_{false};

  // One replacement at a time: the flusher's, a Flush's, a write's with
  // grouping off, Locate's for a renamed file. Timed, so a stop's Flush
  // waits for the flusher's replacement no longer than its bound.
  TimedMutex flushMutex_;
  // Added to under flushMutex_ and mutex_; read without a lock.
  std::atomic<std::uint64_t> bytesWritten_{0};
  std::atomic<std::int64_t> lastReplacementMs_{0};

  // Guards every member below that is no atomic.
  mutable std::mutex flusherMutex_;
  std::condition_variable flusherWake_;
  bool hasDue_ = false;
  std::chrono::steady_clock::time_point due_{};
  // Set under flusherMutex_ (SetGrouping); read without a lock.
  std::atomic<bool> grouping_{false};
  std::atomic<std::int64_t> fixedDelayMs_{0};
  bool stopping_ = false;
  int failures_ = 0;  // the flusher's tries that failed in a row
  // The last try failed, and `failed` was told (once per outage).
  bool failing_ = false;
  // Started under flusherMutex_ (SetGrouping); joined by the destructor.
  std::thread flusher_;
  std::function<void(const std::string&)> onError_;
  std::function<void(const std::string&)> onSaved_;
};

// Runs Reader on the monitor file's content: `owner`'s view when there is an
// owner (the engine's, so that its parsed copy stays the only one in the
// engine; what another program changed shows from the owner's next look at
// the disk, at the latest the next pass), else the file as it is now
// (IniFile). Reader must not write.
void ReadMonitorFile(StatusFile* owner, const std::function<void(const IniDocument&)>& reader);

// The two files of the engine and the writes its checks make to them.
class StatusFiles {
 public:
  // The files are named by the registry `registry` gives at each look
  // (NewPass; every write without grouping): the engine hands its checks'
  // registry, so a pass's names come from the same reads as its checks'.
  // Empty: the process's store.
  explicit StatusFiles(std::function<std::shared_ptr<RegistryStore>()> registry = {});

  StatusFile& Monitors() { return monitors_; }
  StatusFile& Temp() { return temp_; }

  void SetGrouping(bool on, std::chrono::milliseconds fixedDelay = std::chrono::milliseconds(0));
  void SetErrorHandler(const std::function<void(const std::string&)>& failed,
                       const std::function<void(const std::string&)>& saved = nullptr);
  void NewPass();
  // Flushes both files; true when everything is on disk.
  bool Flush();
  // Flushes both files within `bound` in all (a stop's), however long
  // another program holds a file's lock; the names of the files whose
  // writes are not all on disk.
  std::vector<std::string> FlushWithin(std::chrono::milliseconds bound);
  std::uint64_t BytesWritten() const { return monitors_.BytesWritten() + temp_.BytesWritten(); }

  // Monitor file, section Index, while it names `type` (any when empty).
  // `known` (may be nullptr): what the monitor's check learned of its
  // status by its last write, which answers while it holds.
  bool MonitorSectionHolds(int index, std::string_view type, const KnownValue* known = nullptr);
  void WriteMonitorStatus(int index, std::string_view text, std::string_view type = {}, KnownValue* known = nullptr);
  void IncMonitorAlerts(int index, std::string_view type = {});
  // Alerts := 0 in every numbered section 0 .. n-1.
  void ResetMonitorAlerts();
  void WriteMonitorNotified(int index, bool value);

  // "Temp.ini", section Temp: Alerts, Checks and Tray := 0.
  void ResetTempCounters();
  void IncTempAlerts();
  void IncTempChecks();
  void WriteTempTray(bool value);
  // "Temp.ini", section Index: the baseline Key (a file's digest "Hash", a
  // folder's size "DirSize") := Current, returning what it held there: ""
  // for a missing key, empty on first sight (the section holds no key). A
  // pending edit like a status: the next pass reads it back from the view.
  std::optional<std::string> SwapTempBaseline(int index, std::string_view key, std::string_view current);

 private:
  // Each owner guards itself; the references are set at construction.
  StatusFile monitors_;
  StatusFile temp_;
  GatheredCount& tempAlerts_;
  GatheredCount& tempChecks_;
  KnownFlag tray_;  // an atomic
};

}  // namespace korvane
