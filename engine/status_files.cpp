// The owners of the engine's status files: the monitor file and "Temp.ini".

#include "korvane/engine/status_files.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "korvane/common/paths.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

constexpr std::string_view kTempSection = "Temp";
// A replacement that failed is tried again after the grouping delay, twice
// as long after every further failure, and at least this often.
constexpr auto kRetryAtMost = std::chrono::milliseconds(5000);
// A replacement of at least this many keys (a start's, over every monitor)
// gives the memory freed since back to the system.
constexpr std::size_t kLargeBatchKeys = 1000;

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string PendingId(std::string_view section, std::string_view key) {
  return Lower(section) + '\n' + Lower(key);
}

// Writes go through a symbolic link to the file it names, as the file is
// replaced by a new one.
std::string WriteTarget(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // names no file: the write says so
  std::string target(real);
  std::free(real);
  return target;
}

}  // namespace

std::chrono::milliseconds StatusWriteDelayFor(std::uint64_t fileBytes, std::chrono::milliseconds replacement) {
  using std::chrono::milliseconds;
  // A replacement takes at most a twentieth of the time, and of the disk's.
  const milliseconds wanted = std::max({kStatusWriteDelay, milliseconds(fileBytes * 1000 / kStatusBytesPerDelaySecond),
                                        replacement * 20});
  // Room for the replacement itself and for waiting on another program's
  // lock a little.
  constexpr milliseconds kMargin{500};
  constexpr milliseconds kShortest{100};
  const milliseconds room = kStatusLatencyBound - kMargin - std::min(replacement, kStatusLatencyBound - kMargin);
  return std::max(std::min(wanted, room), kShortest);
}

StatusFile::StatusFile(std::function<std::string()> locate) : locate_(std::move(locate)) {}

StatusFile::~StatusFile() {
  {
    std::lock_guard lock(flusherMutex_);
    stopping_ = true;
  }
  flusherWake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void StatusFile::SetGrouping(bool on, std::chrono::milliseconds fixedDelay) {
  std::lock_guard lock(flusherMutex_);
  grouping_ = on;
  fixedDelayMs_ = fixedDelay.count();
  if (on && !flusher_.joinable()) flusher_ = std::thread([this] { FlusherLoop(); });
}

void StatusFile::SetErrorHandler(std::function<void(const std::string&)> failed,
                                 std::function<void(const std::string&)> saved) {
  std::lock_guard lock(flusherMutex_);
  onError_ = std::move(failed);
  onSaved_ = std::move(saved);
}

std::string StatusFile::Path() const {
  std::shared_lock lock(mutex_);
  return path_;
}

bool StatusFile::Grouping() const { return grouping_.load(std::memory_order_relaxed); }

void StatusFile::Locate() {
  const std::string path = WriteTarget(locate_());
  {
    std::shared_lock lock(mutex_);
    if (path == path_ && located_.load()) return;
  }
  std::lock_guard flushLock(flushMutex_);
  std::unique_lock lock(mutex_);
  if (path == path_ && located_.load()) return;
  if (located_.load() && !pending_.empty()) {
    // The file's name changed: what is pending goes to the file it was
    // meant for.
    lock.unlock();
    try {
      ReplaceOnce();
    } catch (const std::exception& e) {
      Failed(e.what());
    }
    lock.lock();
    ClearPending();
  }
  path_ = path;
  viewValid_ = false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  located_ = true;
}

void StatusFile::NewPass() {
  Locate();
  std::unique_lock lock(mutex_);
  CatchUp();
}

StatusFile::Identity StatusFile::IdentityOf(const struct stat& st) {
  Identity id;
  id.exists = true;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return id;
}

void StatusFile::CatchUp() {
  struct stat st{};
  const bool present = ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const Identity now = present ? IdentityOf(st) : Identity();
  // While a replacement holds the file, the file is the view's own (or
  // about to be): reading it back would count the edits in hand twice.
  if (viewValid_ && (replacing_ || now == identity_)) return;
  IniDocument fresh;
  if (present) {
    const auto read = ReadWholeFile(path_);
    if (read) fresh = IniDocument::Parse(*read);
  }
  RebuildView(std::move(fresh), now);
}

void StatusFile::RebuildView(IniDocument fresh, const Identity& identity) {
  const std::uint64_t before = fresh.ChangeCount();
  for (const KeyEdits& edits : inFlight_) Apply(fresh, edits);
  for (const KeyEdits& edits : pending_) Apply(fresh, edits);
  dirty_ = fresh.ChangeCount() != before;
  // The old view goes at once: two parsed copies of a large file never
  // stay side by side.
  view_ = std::move(fresh);
  identity_ = identity;
  fileBytes_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(identity.size, 0)));
  viewValid_ = true;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  rebuilds_.fetch_add(1);
}

void StatusFile::Read(const std::function<void(const IniDocument&)>& reader) {
  const bool grouping = Grouping();
  if (!grouping || !located_.load()) Locate();
  {
    std::shared_lock lock(mutex_);
    if (grouping && viewValid_) {
      reader(view_);
      return;
    }
  }
  std::unique_lock lock(mutex_);
  CatchUp();
  reader(view_);
}

bool StatusFile::Holds(const IniDocument& doc, std::string_view section, std::string_view type) {
  return type.empty() || doc.ReadString(section, "MonitoryType", std::string()) == type;
}

bool StatusFile::SectionHolds(std::string_view section, std::string_view type, const KnownValue& known) {
  if (type.empty()) return true;
  if (Grouping() && known.generation != 0 && known.generation == Generation() && known.type == type) return true;
  return SectionHolds(section, type);
}

bool StatusFile::SectionHolds(std::string_view section, std::string_view type) {
  if (type.empty()) return true;
  bool holds = false;
  Read([&](const IniDocument& doc) { holds = Holds(doc, section, type); });
  return holds;
}

void StatusFile::Apply(IniDocument& doc, const KeyEdits& edits) {
  for (const Edit& edit : edits.edits) {
    if (!Holds(doc, edits.section, edit.type)) continue;
    if (edit.assign) doc.WriteString(edits.section, edits.key, edit.value);
    if (edit.add != 0) doc.WriteInteger(edits.section, edits.key, doc.ReadInt64(edits.section, edits.key, 0) + edit.add);
  }
}

// Keeps a key's edits few: an assignment ends the edits of its type (or of
// every type, when it has none) before it; an increment joins the edit of
// its type since the last assignment. The result on any file is that of the
// edits one by one.
void StatusFile::Merge(KeyEdits& into, Edit edit) {
  auto& edits = into.edits;
  if (edit.assign) {
    edits.erase(std::remove_if(edits.begin(), edits.end(),
                               [&](const Edit& e) { return edit.type.empty() || e.type == edit.type; }),
                edits.end());
    edits.push_back(std::move(edit));
    return;
  }
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    if (it->type == edit.type) {
      it->add += edit.add;
      return;
    }
    if (it->assign) break;
  }
  edits.push_back(std::move(edit));
}

void StatusFile::AddPending(std::string_view section, std::string_view key, Edit edit) {
  std::string id = PendingId(section, key);
  auto it = pendingIndex_.find(id);
  if (it == pendingIndex_.end()) {
    it = pendingIndex_.emplace(std::move(id), pending_.size()).first;
    pending_.push_back(KeyEdits{std::string(section), std::string(key), {}});
  }
  Merge(pending_[it->second], std::move(edit));
}

void StatusFile::ClearPending() {
  pending_.clear();
  pendingIndex_.clear();
  statusPending_ = false;
}

std::chrono::milliseconds StatusFile::CurrentDelay(bool countersOnly) const {
  if (const std::int64_t fixed = fixedDelayMs_.load(); fixed > 0) return std::chrono::milliseconds(fixed);
  const std::uint64_t bytes = fileBytes_.load(std::memory_order_relaxed);
  const auto delay = StatusWriteDelayFor(bytes, std::chrono::milliseconds(lastReplacementMs_.load()));
  if (!countersOnly) return delay;
  return std::max(delay, std::min(std::chrono::milliseconds(bytes * 1000 / kCounterBytesPerDelaySecond),
                                  kCounterLatencyBound));
}

void StatusFile::Learner::Learn(std::uint64_t generation, std::string_view text, std::string_view type) const {
  if (value) {
    value->generation = generation;
    value->value.assign(text);
    value->type.assign(type);
  }
  if (flag) flag->stamp.store((generation << 1) | (flagValue ? 1 : 0), std::memory_order_release);
}

bool StatusFile::Remembered(std::string_view key) const {
  for (const std::string& known : rememberedKeys_)
    if (known.size() == key.size() && Lower(key) == known) return true;
  return false;
}

void StatusFile::Remember(std::string_view key) {
  if (Remembered(key)) return;
  rememberedKeys_.push_back(Lower(key));
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void StatusFile::ScheduleWithin(std::chrono::milliseconds delay) {
  const auto due = std::chrono::steady_clock::now() + delay;
  std::lock_guard flusherLock(flusherMutex_);
  if (!hasDue_ || due < due_) {
    hasDue_ = true;
    due_ = due;
    flusherWake_.notify_all();
  }
}

void StatusFile::GatherCounts() {
  for (GatheredCount& count : counts_) {
    if (count.amount.load(std::memory_order_relaxed) == 0) continue;
    const std::int64_t by = count.amount.exchange(0);
    if (by == 0) continue;
    if (viewValid_) view_.WriteInteger(count.section, count.key, view_.ReadInt64(count.section, count.key, 0) + by);
    dirty_ = true;
    Edit edit;
    edit.add = by;
    AddPending(count.section, count.key, std::move(edit));
  }
}

bool StatusFile::Record(std::string_view section, std::string_view key, Edit edit, const Learner* learnerOrNull,
                        std::optional<std::string>* before) {
  static const Learner kNobody;
  const Learner& learner = learnerOrNull ? *learnerOrNull : kNobody;
  std::unique_lock lock(mutex_);
  if (!viewValid_ || !Grouping()) CatchUp();
  // Raises made before this write come before it (a reset of a count wipes
  // them).
  GatherCounts();
  if (before && view_.SectionExists(section)) *before = view_.ReadString(section, key, "");
  const bool learning = learner.value || learner.flag;
  if (learning) Remember(key);
  if (!Holds(view_, section, edit.type)) {  // another monitor's section now
    if (learner.value) learner.value->generation = 0;
    return false;
  }
  if (edit.assign && edit.add == 0 && view_.FindRaw(section, key) == edit.value) {
    learner.Learn(Generation(), edit.value, edit.type);
    return false;
  }
  const std::uint64_t changes = view_.ChangeCount();
  // The section's type was tested just above: the edit goes straight in.
  if (edit.assign) view_.WriteString(section, key, edit.value);
  if (edit.add != 0) view_.WriteInteger(section, key, view_.ReadInt64(section, key, 0) + edit.add);
  if (view_.ChangeCount() == changes) {  // the value is there already
    learner.Learn(Generation(), edit.value, edit.type);
    return false;
  }
  // What writers learned of this key no longer holds.
  if (learning || Remembered(key)) generation_.fetch_add(1, std::memory_order_acq_rel);
  if (learning) learner.Learn(Generation(), edit.value, edit.type);
  dirty_ = true;
  const bool first = pending_.empty();
  const bool status = edit.assign;
  AddPending(section, key, std::move(edit));
  const bool sooner = status && !statusPending_;
  if (status) statusPending_ = true;
  if ((first || sooner) && Grouping()) ScheduleWithin(CurrentDelay(!status));
  return true;
}

void StatusFile::Commit(bool recorded) {
  if (!recorded || Grouping()) return;
  // Each write on disk before it returns: a failed one is gone, the file as
  // it was.
  std::lock_guard flushLock(flushMutex_);
  try {
    ReplaceOnce();
  } catch (...) {
    std::unique_lock lock(mutex_);
    ClearPending();
    viewValid_ = false;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    throw;
  }
}

void StatusFile::Assign(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view type) {
  Edit edit;
  edit.assign = true;
  edit.value = std::string(value);
  edit.type = std::string(type);
  if (!Grouping() || !located_.load()) Locate();
  Commit(Record(section, key, std::move(edit)));
}

void StatusFile::Add(std::string_view section, std::string_view key, std::int64_t by, std::string_view type) {
  if (by == 0) return;
  Edit edit;
  edit.add = by;
  edit.type = std::string(type);
  if (!Grouping() || !located_.load()) Locate();
  Commit(Record(section, key, std::move(edit)));
}

std::optional<std::string> StatusFile::Exchange(std::string_view section, std::string_view key,
                                               std::string_view value) {
  Edit edit;
  edit.assign = true;
  edit.value = std::string(value);
  if (!Grouping() || !located_.load()) Locate();
  std::optional<std::string> before;
  Commit(Record(section, key, std::move(edit), nullptr, &before));
  return before;
}

bool StatusFile::Knows(const KnownValue& known, std::string_view value, std::string_view type) const {
  return Grouping() && known.generation != 0 && known.generation == Generation() && known.value == value &&
         known.type == type;
}

void StatusFile::Assign(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view type, KnownValue& known) {
  if (Knows(known, value, type)) return;
  Edit edit;
  edit.assign = true;
  edit.value = std::string(value);
  edit.type = std::string(type);
  if (!Grouping() || !located_.load()) Locate();
  Learner learner;
  learner.value = &known;
  Commit(Record(section, key, std::move(edit), &learner));
}

void StatusFile::AssignFlag(std::string_view section, std::string_view key, bool value, KnownFlag& known) {
  const std::uint64_t stamp = known.stamp.load(std::memory_order_acquire);
  if (Grouping() && stamp != 0 && (stamp >> 1) == Generation() && (stamp & 1) == (value ? 1u : 0u)) return;
  Edit edit;
  edit.assign = true;
  edit.value = value ? "1" : "0";
  if (!Grouping() || !located_.load()) Locate();
  Learner learner;
  learner.flag = &known;
  learner.flagValue = value;
  Commit(Record(section, key, std::move(edit), &learner));
}

GatheredCount& StatusFile::Count(std::string_view section, std::string_view key) {
  std::unique_lock lock(mutex_);
  for (GatheredCount& count : counts_)
    if (Lower(count.section) == Lower(section) && Lower(count.key) == Lower(key)) return count;
  return counts_.emplace_back(std::string(section), std::string(key));
}

void StatusFile::Raise(GatheredCount& count, std::int64_t by) {
  if (by == 0) return;
  if (!Grouping()) {
    Add(count.section, count.key, by);
    return;
  }
  if (!located_.load()) Locate();
  count.amount.fetch_add(by);
  // The first raise since the last replacement schedules the next one.
  if (countsWaiting_.exchange(true)) return;
  ScheduleWithin(CurrentDelay(true));
}

void StatusFile::AssignNumbered(std::string_view key, std::string_view value) {
  int sections = 0;
  Read([&](const IniDocument& doc) { sections = CountNumberedSections(doc); });
  bool recorded = false;
  for (int i = 0; i < sections; ++i) {
    Edit edit;
    edit.assign = true;
    edit.value = std::string(value);
    recorded = Record(std::to_string(i), key, std::move(edit)) || recorded;
  }
  Commit(recorded);  // one replacement for them all
}

std::size_t StatusFile::PendingKeys() const {
  std::shared_lock lock(mutex_);
  std::size_t raised = 0;
  for (const GatheredCount& count : counts_) raised += count.amount.load() != 0 ? 1 : 0;
  return pending_.size() + inFlight_.size() + raised;
}

void StatusFile::ReplaceOnce(std::chrono::milliseconds lockLimit) {
  std::string path;
  {
    std::unique_lock lock(mutex_);
    // Raises from here on schedule the next replacement.
    countsWaiting_.store(false);
    GatherCounts();
    if (pending_.empty()) return;
    if (!dirty_) {
      ClearPending();  // the file says it all already, as far as the view knows
      return;
    }
    path = path_;
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<struct stat> written;
  try {
    // One locked replacement through the ini layer's lock and atomic
    // replace, with the view as the only parsed copy of the file: while the
    // file is the one the view stands on, the view (which holds every
    // pending edit) is what gets written; the ini layer keeps no copy.
    written = IniFile(path).ReplaceOwned([this](const LockedIniFile& file) { return BytesForReplacement(file); },
                                         lockLimit);
  } catch (...) {
    // The file is as it was: the edits it did not take stay pending, in
    // front of those made since.
    std::unique_lock lock(mutex_);
    replacing_ = false;
    ReturnInFlight();
    throw;
  }
  std::unique_lock lock(mutex_);
  replacing_ = false;
  // The view now stands on the new file (plus the writes made since).
  if (written) {
    identity_ = IdentityOf(*written);
    fileBytes_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(identity_.size, 0)));
    bytesWritten_ += static_cast<std::uint64_t>(written->st_size);
  }
  const bool large = inFlight_.size() >= kLargeBatchKeys;
  Pending().swap(inFlight_);  // a large batch leaves no storage behind
  lastReplacementMs_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  lock.unlock();
  // A large batch (the first pass's: every monitor's Notified and Alerts)
  // comes once, with the start's reading of the file; what they freed goes
  // back to the system instead of staying resident for the engine's life.
  if (large) ::malloc_trim(0);
}

std::optional<std::string> StatusFile::BytesForReplacement(const LockedIniFile& file) {
  std::unique_lock lock(mutex_);
  ReturnInFlight();  // an earlier try that wrote nothing (another writer created the file)
  replacing_ = true;
  const Identity onDisk = file.Exists() ? IdentityOf(file.Status()) : Identity();
  if (!viewValid_ || onDisk != identity_) {
    // Another writer changed the file since the view was built on it: the
    // view becomes that file with the pending edits on top, so their keys
    // survive and no increment is lost. Parsed with the view unlocked
    // (checks go on writing meanwhile).
    lock.unlock();
    IniDocument fresh = IniDocument::Parse(file.ReadBytes());
    lock.lock();
    RebuildView(std::move(fresh), onDisk);
  }
  if (!dirty_) {
    ClearPending();  // the file holds every edit already
    return std::nullopt;
  }
  inFlight_.swap(pending_);
  pendingIndex_.clear();
  dirty_ = false;  // writes made from now on set them again
  statusPending_ = false;
  return view_.Serialize();
}

void StatusFile::ReturnInFlight() {
  if (inFlight_.empty()) return;
  Pending newer;
  newer.swap(pending_);
  pendingIndex_.clear();
  Pending taken;
  taken.swap(inFlight_);
  for (KeyEdits& edits : taken)
    for (Edit& edit : edits.edits) AddPending(edits.section, edits.key, std::move(edit));
  for (KeyEdits& edits : newer)
    for (Edit& edit : edits.edits) AddPending(edits.section, edits.key, std::move(edit));
  dirty_ = true;
  statusPending_ = true;
}

void StatusFile::Failed(const std::string& error) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(flusherMutex_);
    // A full disk fails every try until there is room: said once, not at
    // every try.
    if (failing_) return;
    failing_ = true;
    handler = onError_;
  }
  if (handler) handler(error);
}

void StatusFile::Saved() {
  const std::string path = Path();
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(flusherMutex_);
    if (!failing_) return;
    failing_ = false;
    handler = onSaved_;
  }
  if (handler) handler(path);
}

bool StatusFile::FlushHeld(std::chrono::milliseconds lockLimit) {
  try {
    ReplaceOnce(lockLimit);
  } catch (const std::exception& e) {
    Failed(e.what());
    return false;
  }
  Saved();
  std::shared_lock lock(mutex_);
  return pending_.empty() && inFlight_.empty();
}

bool StatusFile::Flush() {
  std::lock_guard flushLock(flushMutex_);
  return FlushHeld(kIniLockTimeout);
}

bool StatusFile::Flush(std::chrono::steady_clock::time_point deadline) {
  // The flusher's replacement may be waiting for another program's lock:
  // that wait counts against the bound too.
  std::unique_lock flushLock(flushMutex_, deadline);
  if (!flushLock.owns_lock()) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Out of time: the lock is still tried once.
  return FlushHeld(std::max(left, std::chrono::milliseconds(0)));
}

void StatusFile::FlusherLoop() {
  std::unique_lock lock(flusherMutex_);
  for (;;) {
    if (stopping_) return;
    if (!hasDue_) {
      flusherWake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      flusherWake_.wait_until(lock, due_);
      continue;
    }
    hasDue_ = false;
    lock.unlock();
    bool ok = true;
    {
      std::lock_guard flushLock(flushMutex_);
      try {
        ReplaceOnce();
      } catch (const std::exception& e) {
        ok = false;
        Failed(e.what());
      }
      if (ok) Saved();
    }
    lock.lock();
    if (ok) {
      failures_ = 0;
      continue;
    }
    // The file stays whole and as it was; the writes wait for the next try,
    // less often while the fault lasts.
    failures_ = std::min(failures_ + 1, 5);
    if (!hasDue_) {
      const std::int64_t fixed = fixedDelayMs_.load();
      const auto base = fixed > 0 ? std::chrono::milliseconds(fixed) : kStatusWriteDelay;
      hasDue_ = true;
      due_ = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(base * (1 << failures_), kRetryAtMost);
    }
  }
}

void ReadMonitorFile(StatusFile* owner, const std::function<void(const IniDocument&)>& reader) {
  if (owner)
    owner->Read(reader);
  else
    IniFile(GetMonitorFileName()).Read(reader);
}

// --- the engine's two files ---

StatusFiles::StatusFiles(std::function<std::shared_ptr<RegistryStore>()> registry)
    : monitors_([registry] { return registry ? GetMonitorFileName(*registry()) : GetMonitorFileName(); }),
      temp_([registry] { return registry ? GetTempIniFileName(*registry()) : GetTempIniFileName(); }),
      tempAlerts_(temp_.Count(kTempSection, "Alerts")),
      tempChecks_(temp_.Count(kTempSection, "Checks")) {}

void StatusFiles::SetGrouping(bool on, std::chrono::milliseconds fixedDelay) {
  monitors_.SetGrouping(on, fixedDelay);
  temp_.SetGrouping(on, fixedDelay);
}

void StatusFiles::SetErrorHandler(const std::function<void(const std::string&)>& failed,
                                  const std::function<void(const std::string&)>& saved) {
  monitors_.SetErrorHandler(failed, saved);
  temp_.SetErrorHandler(failed, saved);
}

void StatusFiles::NewPass() {
  monitors_.NewPass();
  temp_.NewPass();
}

bool StatusFiles::Flush() {
  const bool monitors = monitors_.Flush();
  const bool temp = temp_.Flush();
  return monitors && temp;
}

std::vector<std::string> StatusFiles::FlushWithin(std::chrono::milliseconds bound) {
  // One deadline for both: a lock held on the first file leaves the second
  // what is left, and never the bound again.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> unsaved;
  for (StatusFile* file : {&monitors_, &temp_})
    if (!file->Flush(deadline)) unsaved.push_back(file->Path());
  return unsaved;
}

bool StatusFiles::MonitorSectionHolds(int index, std::string_view type, const KnownValue* known) {
  if (known) return monitors_.SectionHolds(std::to_string(index), type, *known);
  return monitors_.SectionHolds(std::to_string(index), type);
}

void StatusFiles::WriteMonitorStatus(int index, std::string_view text, std::string_view type, KnownValue* known) {
  if (!known) {
    monitors_.Assign(std::to_string(index), "Status", text, type);
    return;
  }
  // A status that stays as it was costs no lock at all.
  if (monitors_.Knows(*known, text, type)) return;
  monitors_.Assign(std::to_string(index), "Status", text, type, *known);
}

void StatusFiles::IncMonitorAlerts(int index, std::string_view type) {
  monitors_.Add(std::to_string(index), "Alerts", 1, type);
}

void StatusFiles::ResetMonitorAlerts() { monitors_.AssignNumbered("Alerts", "0"); }

void StatusFiles::WriteMonitorNotified(int index, bool value) {
  monitors_.Assign(std::to_string(index), "Notified", value ? "1" : "0");
}

void StatusFiles::ResetTempCounters() {
  temp_.Assign(kTempSection, "Alerts", "0");
  temp_.Assign(kTempSection, "Checks", "0");
  temp_.AssignFlag(kTempSection, "Tray", false, tray_);
}

void StatusFiles::IncTempAlerts() { temp_.Raise(tempAlerts_); }
void StatusFiles::IncTempChecks() { temp_.Raise(tempChecks_); }
void StatusFiles::WriteTempTray(bool value) { temp_.AssignFlag(kTempSection, "Tray", value, tray_); }

std::optional<std::string> StatusFiles::SwapTempBaseline(int index, std::string_view key, std::string_view current) {
  return temp_.Exchange(std::to_string(index), key, current);
}

}  // namespace korvane
