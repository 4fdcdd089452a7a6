#pragma once
// The monitoring engine: the worker's passes over the monitor list.
//
// Passes. Initialize loads the monitor list once (monitors added later take
// effect at the next start), finds each monitor's row of the dispatch table
// by its type word, starts readying, without waiting for it, what its
// monitors' tests need before they can begin (CheckKind::prepare:
// libldap's first use when there are LDAP host monitors), zeroes the
// counters of "Temp.ini" and writes Notified := false for every monitor.
// Each pass then refreshes the engine's per-pass reads (grouped writes only:
// the registry through its PassRegistry, the status files' names through it
// and their views, the settings a monitor's load takes, the script and ISDN
// checks' time limits, the database-logging flag) and, holding the monitor
// file owner's lock (shared with grouped writes) for its whole loop over
// the sections, for every monitor in section order: skips a monitor without
// a row, a retired one and one whose check still runs, makes sure the
// section still holds the monitor's type (else the monitor is retired until
// the engine restarts) and re-reads its section when it changed. It then
// writes its console text in one piece and hands each check to its pool,
// waking the pools' threads once. The first pass also resets every Alerts
// and forces each countdown to 1. After the pass the report thread starts
// when the report is enabled, no report thread runs and no stop began; then
// the worker waits the pass period (or until Stop).
//
// When the last check a pass started has ended, the console gets the line
// "Pass <n> checks ended after <ms> ms (<k> checks, <b> bytes of ini files
// written so far)", and, when notices ran since the last such pass, what
// their threads freed goes back to the system (their allocator arenas would
// keep it resident). The console is the
// engine's (EngineState::console, on EngineOptions::console; none: nothing
// at all): the checks' own lines ("Status: OK", "Status: Bad") go there too,
// added without a lock and written ahead of the engine's next text, at the
// latest with the end of their pass.
//
// Threads, all the Engine's own (two engines in one process share none),
// but for one short thread of the process (libldap's, below):
//   - the worker (Run), and the report thread (one at a time);
//   - the event loop's thread (loop_): sockets and timers of host tests
//     (LDAP binds among them), name lookups (the host tests', the web
//     sites' and their proxies', the servers' of the alerts' mails: c-ares
//     on the loop), the pauses before corrective actions. libldap's first
//     use, which may block on the system resolver for its whole time-out,
//     is made once per process, on a short thread of its own that
//     Initialize starts when the engine has LDAP monitors (ReadyLdapLibrary,
//     host_probes/ldap_probe.cpp); it is the process's, not the engine's,
//     because libldap's state is, and every engine in the process shares
//     it;
//   - four pools (WorkerPool, pools_), each made up to its most as work
//     needs threads, kept while the Engine lives, and ended and joined when
//     it is destroyed, after its checks and its loop; sized by
//     EngineOptions::budget (KorvaneEngine: CheckBudgetFor), else a small
//     engine's (kSmallEngineLocalThreads ...):
//       local: checks whose test is local work (FILE, DIRECTORY, PROCESS,
//         DRIVE, EVENTLOG, USERGROUP), and the first steps of those whose
//         test runs elsewhere (HOST, WEBSITE: steps 1 to 6, then the start
//         of the test); a thread per kProcessorsPerLocalThread processors;
//       waiting: checks whose test blocks on another machine or a program
//         (CheckKind::waits: SERVICE, SQL, SCRIPT, ISDN); at most
//         kMostWaitingThreads;
//       notices: whatever follows a failure notice's pause (ShouldRun, the
//         actions, ActionsDone, the alert, the tray and log line, the rest
//         of the check's steps) and back-to-normal alerts; at most
//         kMostNoticeThreads;
//       finishing: the frame's steps after a test that ran elsewhere (a
//         host test's result from the loop, handed over once per turn of
//         the loop; a page's from the fetcher's thread) up to a failure
//         notice's pause; it runs no program and waits on no network, so
//         no result queues behind a silent server. What it may wait for:
//         a Status write that changes the monitor file's view, for the
//         owner's lock (held shared through the worker's loop over the
//         sections, and alone while a replacement builds the file's
//         bytes); a text-log line, for the log's lock (kLogLockTimeout at
//         most); without grouped writes, the disk;
//   - the web fetcher's thread (EngineState::webFetcher, started with the
//     first fetch): every page at once on one libcurl multi handle, at most
//     budget->webFetches (kDefaultWebFetches) under way, their name lookups
//     included; it never waits for a lookup: the names (the site's, the
//     proxy's, or both behind a socks4:// or socks5:// proxy, one after
//     the other) are looked up on the loop (StartWebPageTest) and libcurl
//     gets the addresses in a name cache of each fetch's own, so libcurl
//     makes no lookup thread and no fetch's verdict rests on another's
//     lookup;
//   - while a sound action's sound plays, the thread that reaps its player
//     (the engine's notifier's channels own the player, SystemAlertChannels:
//     one sound at a time, ended with the notifier);
//   - the status files' two flushers (the monitor file's and "Temp.ini"'s,
//     with grouped writes) and the database row writer
//     (EngineState::databaseRows, with grouped writes);
//   - in KorvaneEngine, the signal thread, which runs Shutdown.
// In KorvaneEngine all of them share two allocator arenas (main.cpp), so
// what one thread frees in a pass serves another's in the next.
// A pass queues all its checks before it wakes the local and waiting pools,
// once. Nothing makes a thread per check: at 10,000 monitors of any mix the
// engine stays within its pools plus a handful.
//
// Host tests are coroutines on the loop (host_probes.h), not work of a pool
// thread: the engine's gate (EngineState::hostTests) lets budget->hostTests
// (kDefaultHostTests) run at once and queues the rest in order. An LDAP test
// waits on the loop for libldap's readiness within its time-out, and its
// server then still gets its whole time-out; one whose time-out passes
// first gives no result (one log line, "did not begin"; no status, row or
// alert), as a test the stop cuts off.
//
// A check's frame runs its steps up to the test, and the test of a kind
// without sub-tests, as plain calls on its pool's thread (CheckRun::Begin);
// the rest is a coroutine (a kind's run, or CheckRun::FinishAsync). It runs
// on its pool's thread (after a test that ran elsewhere, the finishing
// pool's) until the pause before corrective actions (kActionPause,
// actions.h), which is a timer of the loop (NoticeLanes): the thread goes
// back to its pool, and when the timer fires the frame goes on from the
// notice pool, in the same order of steps as ever. The check ends (busy
// cleared, the pass's tally counted down) when its frame ends, on whichever
// thread that is.
// Under another clock than the system's (a test's manual clock) the pause is
// a wait of that clock on the notice pool.
//
// Locks. mutex_ guards running_, passTallies_, passSerial_ and the stop
// flag's setting (wake_ wakes the worker's wait, the report thread's wait
// and WaitIdle); each pool's mutex guards its queue and counts; NoticeLanes'
// mutex guards its pending pauses; the console's mutex guards its stream (a
// check adds its line without it); the gate's, the fetcher's and the row
// writer's mutexes guard their queues; the shared process listing's mutex
// guards the listing, and /proc is walked without it (one walk at a time: a
// process check that asks meanwhile waits for that walk's result); the
// folder listings' mutex (EngineState::folderListings) guards the kept
// listings and their order, and no folder is read or stated under it. No engine
// lock is held while a check's code runs, and none across a co_await. With
// grouped writes the worker holds the monitor file owner's lock shared
// (StatusFile::Read; without them Read looks at the disk and holds it alone)
// through its loop over the sections: readers of the view (notices, the
// report) go on meanwhile, but whatever changes the monitor file's view
// takes that lock alone and so waits for the end of the loop: a check of an
// earlier pass still running that writes a new Status, Alerts or Notified
// (StatusFile::Record), and the flusher's replacement (its edits stay
// pending that long). A status that stays as it was (its KnownValue) and the
// raises of "Temp.ini"'s counts take no lock, and "Temp.ini" has an owner,
// and a lock, of its own. Where locks nest, they are taken in this order: an
// owner's flush mutex (a TimedMutex, platform/timed_mutex.h: a stop's Flush
// waits for it on the steady clock, within its bound), then the file's lock
// (IniFile::ReplaceOwned), then the owner's mutex, then its flusher's mutex;
// in the ini layer, the file's lock, then its cache entry's mutex; the text
// log's turn of this process (a TimedMutex too), then the log file's lock
// (text_log.h: a line waits kLogLockTimeout at most for both, on the steady
// clock, then goes to standard error). The timed locks are ones
// ThreadSanitizer sees, and its run of the engine's and the platform's
// tests (scripts/test-sanitizers.sh --thread) checks the orders they take.
// A Slot's monitor is touched by one check at a time (busy), and by the
// worker only while no check of it runs.
//
// Status files. Each file the engine writes (the monitor file, "Temp.ini")
// has one owner, a StatusFile in EngineState::files: its view of the file,
// its own lock over that view and the pending edits (the last value or the
// summed increments per key, each with the monitor type its section must
// still name), and, with grouped writes, a flusher thread that puts them on
// disk in one locked, atomic replacement within the grouping delay (without
// them every write is on disk when it returns; status_files.h: a status
// within kStatusLatencyBound; counters alone may wait up to
// kCounterLatencyBound in a large file; another writer's lock is waited for
// at most kIniLockTimeout, and the edits stay pending meanwhile; a file that
// cannot be replaced, a full disk's, keeps its edits pending and tried
// again, with one text-log line when that begins, "Status not saved yet,
// tried again shortly", and one when it is saved, "Held-back status writes
// saved"). Checks write only through it (CheckRun::Files,
// CheckRun::WriteStatus; the file and directory baselines of "Temp.ini" too,
// each read back from the view with its pending edit,
// StatusFiles::SwapTempBaseline); the notices (action and alert modes,
// recipients: Notice::monitorFile) and the report read the monitor file from
// its view, so the owner's copy is the engine's only parsed copy of each
// file, and a change another program made shows from the next pass. The
// PassRegistry (grouped writes) is the engine's own: its checks, their
// failure log lines and catch-all lines, the time limits of the script and
// ISDN checks and the actions of their notices read the registry through
// EngineState::registry (Notice::registry), and so do the status files'
// owners when they look for their files' names (at each pass); the
// process's store (Registry()) stays what it was. Still read through the
// process's store, which names the same installation (their readers take
// no store): the settings a monitor's load takes, the database-logging flag and
// the database's place, the report's setting and the report, an alert's
// address book and [SMTP] settings, and the other text-log lines of the
// checks (a host test's problem; a process list, a drive or a page that
// cannot be read; the file and directory checks' sub-test lines; a bad
// schedule entry), of the notices and of the engine. Other programs use the
// same files through IniFile and its lock. What costs a check nothing in the
// common case: a status that stays as it was (the Slot keeps what its checks
// learned of it, a KnownValue, valid while the owner's view generation
// stands), the tray flag that stays (a KnownFlag), and the "Temp.ini"
// counters (GatheredCount: one atomic addition, joined to the pending edits
// at the next replacement; the first raise after a replacement also tells
// the flusher when). None of them takes the owner's lock. The directory
// checks share the engine's folder listings (EngineState::folderListings, a
// FolderListingCache; file_search.h says what proves a listing unchanged:
// the folder's unique mount id, device, inode and times, on a file system
// judged at each real read): one per folder, mask and kind of entries
// however many monitors ask, a count alone for a count test, all within
// kKeptListingBytes (a listing asked for within kKeptListingIdleAge is never
// pushed out; one that finds no room is not kept, and its folder is read at
// each check). For a folder proved unchanged the count test costs one
// statx(2) and a lookup under the cache's mutex; the age test takes the kept
// names the same way but still reads the time of every listed file; a check
// with both asks the cache once.
//
// A stop (Shutdown; SIGTERM or SIGINT in KorvaneEngine). Stop refuses new
// programs (EngineState::programs, the engine's own ProgramGroup: every
// start, waited for or detached, of a check, an action, a service or the SMS
// gateway, and on the pools' threads systemctl, the machine control's
// commands and the sound player: ThreadProgramGroup; a start waiting its
// turn to fork is refused too; only the start half of a service restart
// whose stop half has begun runs under no group, with one log line) and
// begins the checks' stop, in one step. First of all that may take a while,
// every wait on the loop ends (EventLoop::EndWaits: sockets, lookups, web
// sites' and mail servers' names among them, LDAP binds and LDAP tests'
// waits for libldap's readiness) and the host tests queued at the gate
// end without starting; then it drops the queued checks, ends the pauses
// before actions (their actions are skipped, each with one log line) and
// ends every web fetch at once, queued, looking up or under way, starting
// none after it (WebFetcher::Stop waits at most kWebFetcherStopBound); a
// fetch or host test cut off so gives no result (one log line, "the engine
// is stopping", no status, row or alert). An alert then sends no further
// e-mail (one log line each) and starts no SMS gateway (one log line), but
// sends its network messages and writes its SMS requests, also for a notice
// that waited for a notice thread; one that the stop meets in a mail sends
// them at once, and its mail is given up kStopMailBound after the stop began,
// or at once while it still waits for its server's name (one log line).
// Shutdown then ends the programs the checks wait for with their process
// groups (kStopProgramGrace, and the process runner's
// kProgramReapMargin); running checks get kStopCheckBound to write what they
// decided (a kind writes its failure, and its recovery, before its notice's
// slow channels); then the status files are flushed (waiting for the flusher
// and another program's lock on them for at most kStopStatusFlushBound in
// all), and the engine's database rows (trying a locked database or a full
// disk for at most kStopRowFlushBound). Exit code 0 when everything decided
// is saved, else 1 with one line naming what this stop did not save (the
// checks still running, at most kStopLineMonitors of them by name, the files
// whose writes are not on disk, the rows it could not write); rows given up
// before the stop were the text log's to name and are not named again.
//
// Every check has a catch-all: an error ends that check with one text-log
// line naming the monitor (section number and type word) and the reason.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/engine/check_frame.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/html_report.h"
#include "korvane/engine/notifier.h"
#include "korvane/engine/peer_turns.h"
#include "korvane/engine/status_files.h"

namespace korvane {

class EventLoop;
class IniDocument;
class TMonitoring;
struct MonitorLoadSettings;

inline constexpr std::chrono::milliseconds kDefaultPassPeriod{60000};
inline constexpr std::chrono::milliseconds kDefaultReportDelay{5000};
// With grouped writes the process checks of a pass share one listing of the
// processes taken at most this long before each of them (a tenth of the pass
// period when that is shorter); without, each check lists anew.
inline constexpr std::chrono::milliseconds kProcessListingReuse{1000};
// KorvaneEngine groups the status writes of its checks (StatusFile): a
// status is on disk within kStatusLatencyBound (while no other program holds
// the file's lock), counters alone (no status
// among the pending writes) within kCounterLatencyBound, a database row at
// most kStatusWriteDelay after it was made (plus one transaction; the engine's
// own DatabaseRowQueue, EngineState::databaseRows). The engine itself reads
// its own writes at once. Rows that a locked database or a full disk keeps
// waiting are held in memory, at most kMostHeldDatabaseRows (some 100 bytes
// each), and written when the database takes them again; beyond the bound
// the oldest are given up and the text log (standard error when the text
// log cannot be written) says how many, once; the stop's line does not
// count them again.
inline constexpr std::size_t kMostHeldDatabaseRows = 100000;
// The folder listings the directory checks keep between their checks
// (EngineState::folderListings) take at most this many bytes together,
// counted as the heap holds them, however many monitors and folders there
// are (the rest of 8 MiB is left for the allocator's own overhead and the
// listings being read). A listing not asked for within kKeptListingIdleAge
// makes room for another; when no such listing does, the other is not kept
// and its folder is read at each check.
inline constexpr std::size_t kKeptListingBytes = std::size_t{6} << 20;
inline constexpr std::chrono::minutes kKeptListingIdleAge{10};

// How much runs at once with `openFiles` descriptors and `processors`
// processors, so that everything at once still finds its descriptors.
struct CheckBudget {
  // Set aside for the engine's own files.
  std::size_t reservedDescriptors = 0;
  std::size_t localThreads = 0;
  std::size_t waitingThreads = 0;
  std::size_t webFetches = 0;
  // Host tests under way at once (each its lookup's sockets or its
  // connection, on the loop).
  std::size_t hostTests = 0;
  // Script hosts and ISDN probes running at once (each waited for on the loop).
  std::size_t checkPrograms = 0;
  // Threads of the notice pool: the actions and alerts of notices.
  std::size_t noticeThreads = 0;
  // What the waiting and notice pools may grow to while all their threads
  // are blocked (at least their sizes).
  std::size_t waitingThreadCeiling = 0;
  std::size_t noticeThreadCeiling = 0;
  // Threads of the finishing lane: the frame's steps after a test that ran
  // elsewhere (a web fetch, a host test).
  std::size_t finishingThreads = 0;
  // Notices' waits on the loop at once (a program an action waits for, an
  // alert's e-mail: EngineState::noticeWaits).
  std::size_t noticeWaits = 0;
};
CheckBudget CheckBudgetFor(std::size_t openFiles, unsigned processors);

// The registry value PassPeriod of the product key (milliseconds, a string or
// an integer value); the default when missing, no number or below 1. Never
// raises.
std::chrono::milliseconds ReadPassPeriod();

struct EngineOptions {
  std::chrono::milliseconds passPeriod = kDefaultPassPeriod;
  // The report thread's wait before it reads the monitor file.
  std::chrono::milliseconds reportDelay = kDefaultReportDelay;
  // Actions and alerts; NullNotifier when empty.
  std::shared_ptr<Notifier> notifier;
  // The dispatch table; CheckKinds() when empty.
  std::vector<const CheckKind*> kinds;
  // Console lines; nullptr for none.
  std::ostream* console = nullptr;
  // KorvaneEngine: status and counter writes grouped (StatusFile), database
  // rows grouped and held through a locked database or a full disk
  // (EngineState::databaseRows), and the settings a check needs read once
  // per pass (the registry through a PassRegistry; the process checks of a
  // pass share one listing, kProcessListingReuse). Off: every write on disk
  // when it returns (a row that cannot be written is dropped), every value
  // read when needed.
  bool groupStatusWrites = false;
  // The sizes of the engine's pools and gates; KorvaneEngine's come from
  // CheckBudgetFor with its descriptors and processors. Empty: a small
  // engine's (tests; kDefaultWebFetches web fetches and kDefaultHostTests
  // host tests at once).
  std::optional<CheckBudget> budget;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  // Stops and waits for every check and report thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the monitor list (the head of this file says what else it does)
  // and starts readying what its monitors' tests need before they can begin
  // (CheckKind::prepare: libldap's first use for LDAP host monitors, made
  // once per process, ReadyLdapLibrary), without waiting for it.
  void Initialize();
  // One pass (hands its checks to the pools, does not wait for them).
  void RunPass();
  // Passes until Stop, each followed by the pass period.
  void Run();
  // Asks Run to end: no pass starts after it, checks still waiting for a
  // thread end without running, the engine's program group refuses every
  // start (EngineState::programs) and, in the same step, running checks see
  // the stop and their pause before actions ends (EngineState::stop); host
  // tests queued at the gate never start and every wait on the loop ends
  // (EventLoop::EndWaits; lookups of web names too), before anything that
  // may take a while; every web fetch ends at once without a result
  // (WebFetcher::Stop, bounded), so those checks end without a result.
  // Checks that run already go on to write what they decided. Thread-safe.
  void Stop();
  bool Stopping() const { return stop_.load(); }
  // Waits until no check or report thread runs, at most Timeout; true when
  // none runs.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The engine's whole stop, as SIGTERM or SIGINT asks for it: Stop; every
  // program the checks wait for is ended with its process group (SIGTERM,
  // SIGKILL after kStopProgramGrace; EngineState::programs.End); running
  // checks get kStopCheckBound to write what they decided; then every
  // grouped status, counter and database row is put on disk (the status
  // files: another program's lock is waited for at most
  // kStopStatusFlushBound; the rows: a locked database or a full disk is
  // tried for at most kStopRowFlushBound). Returns the exit code: 0 when
  // everything is saved; 1, with one line on `errors` naming what this stop
  // did not save (checks still running, writes that failed).
  // With 1 checks may still run: the caller ends the process without waiting
  // for them. Programs started under no group (or another engine's) are not
  // touched.
  int Shutdown(std::ostream& errors);

  std::size_t MonitorCount() const { return slots_.size(); }
  // The monitor object of list position I (tests).
  TMonitoring& MonitorAt(std::size_t i) { return *slots_[i]->monitor; }
  // Checks started so far (tests).
  std::int64_t ChecksStarted() const { return checksStarted_.load(); }
  EngineState& State() { return state_; }
  // Puts every pending status and counter write on disk. True when all of
  // them are there.
  bool FlushStatusFiles() { return state_.files.Flush(); }

 private:
  struct Slot {
    std::unique_ptr<TMonitoring> monitor;
    const CheckKind* kind = nullptr;
    std::atomic<bool> busy{false};
    bool retired = false;
    // The interval and schedule entries as the section held them when it
    // was last read (grouped writes on: one read per change, not per check).
    bool sectionValuesRead = false;
    std::string interval;
    ScheduleWindows schedule;
    // What the monitor's checks learned of its Status (one check at a time).
    KnownValue knownStatus;
    // The print of the section as the pass last took it, and the version of
    // the engine's view of the file it was taken on: while the view is the
    // same, so is the section.
    std::uint64_t sectionPrint = 0;
    StatusFile::Version printVersion;
    // The pass whose tally counts the check queued or running now.
    int checkPass = 0;
    // The peer its kind's test blocks on (CheckKind::peer), named when its
    // check starts, and whether that check holds one of the peer's turns.
    std::string peer;
    bool holdsPeerTurn = false;
  };
  void Console(std::string_view line);
  void FlushConsole();
  // The steps of a pass (RunPass): the per-pass reads (grouped writes only;
  // the settings a monitor's load takes, or nullptr when they are to be read
  // by each monitor), the pass's tally, the walk over the sections that
  // fills passReady_ and passLines_, one section's re-read (false: no check
  // of it this pass), and the start of the checks it found ready.
  const MonitorLoadSettings* RefreshPassReads(MonitorLoadSettings& loadSettings);
  void OpenPassTally();
  void TakeSections(const MonitorLoadSettings* passSettings);
  bool TakeSection(Slot& slot, const IniDocument& doc, const StatusFile::Version& viewVersion,
                   const MonitorLoadSettings* passSettings);
  void StartReadyChecks();
  struct StartedCheck;
  // The steps of a check: counted as started, handed to its pool, run there
  // (its frame, or a test that runs elsewhere and a finishing step).
  void StartCheck(Slot& slot);
  void PostCheck(Slot& slot);
  void CountCheckStarted(Slot& slot);
  void RunCheck(Slot& slot);
  // Ends a check that never ran (dropped, refused, or after the stop).
  void EndQueued(Slot& slot);
  void StartTestElsewhere(const std::shared_ptr<StartedCheck>& check, const std::shared_ptr<CheckRun>& run);
  void StartFrame(const std::shared_ptr<StartedCheck>& check, Task<void> frame);
  // Hands a finishing step to the finishing pool; on the loop's thread in
  // one batch per turn of the loop.
  void HandToFinishing(std::function<void()> finish);
  void StartReport();
  void ThreadStarted();
  void ThreadEnded();
  bool SectionStillHolds(Slot& slot, const IniDocument& doc);
  void CheckEnded(int pass);
  // "monitor 3 (HOST), monitor 7 (WEBSITE) and 12 more": the checks running
  // now, at most kStopLineMonitors of them by name.
  std::string RunningChecksText() const;

  class NoticeLanes;
  struct Pools;

  EngineOptions options_;
  // The local, waiting, notice and finishing pools (the thread list above);
  // the destructor ends them after every check and the loop.
  std::unique_ptr<Pools> pools_;
  // Outlives every check (destroyed after the destructor waited for them).
  std::unique_ptr<EventLoop> loop_;
  // The pauses before corrective actions (timers on loop_).
  std::unique_ptr<NoticeLanes> lanes_;
  // The turns of the peers that checks block on (CheckKind::peer).
  PeerTurns peerTurns_{kChecksPerPeer};
  // The finishing steps the loop's thread collected in its current turn,
  // handed to the finishing pool at the turn's end (HandToFinishing). Only
  // that thread touches it, and the destructor once the thread has ended.
  std::vector<std::function<void()>> finishBatch_;
  // With groupStatusWrites: the registry store read once per pass, handed
  // to the checks as EngineState::registry (never the process's store).
  std::shared_ptr<class PassRegistry> passRegistry_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // RunPass's own: the checks it starts and its console text, kept for
  // their room.
  std::vector<Slot*> passReady_;
  std::string passLines_;
  bool firstPass_ = true;
  int passes_ = 0;
  EngineState state_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reportBusy_{false};
  // What the engine's last report came to (its failures are logged once).
  ReportOutcome reportOutcome_;
  std::atomic<std::int64_t> checksStarted_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  // The checks of each pass still running, and when that pass began.
  struct PassTally {
    std::chrono::steady_clock::time_point start;
    int checks = 0;
    int running = 0;
  };
  int passSerial_ = 0;
  std::map<int, PassTally> passTallies_;
};

// The stop (Engine::Shutdown): a program a check waits for gets SIGTERM,
// and SIGKILL with its group this long after; then the checks get at most
// kStopCheckBound to write their results. With the reaping margin of the
// process runner the engine ends within about 5 s of the signal: at once
// when its programs end on SIGTERM, after kStopProgramGrace when one ignores
// it; plus at most kStopStatusFlushBound while another program holds a
// status file's lock (both files together; the writes not saved are named),
// and at most kStopRowFlushBound while the database log is locked or its
// disk full (the held rows are tried again until then).
inline constexpr std::chrono::milliseconds kStopProgramGrace{1000};
inline constexpr std::chrono::milliseconds kStopCheckBound{3000};
inline constexpr std::chrono::milliseconds kStopStatusFlushBound{2000};
inline constexpr std::chrono::milliseconds kStopRowFlushBound{5000};
// A notice's mail under way when the stop begins may go on this long after
// the stop began, then it is given up and its notice goes on (one text-log
// line); one still waiting for the lookup of its server's name, which runs
// on the loop (AlertMail::loop), is given up at once, as the stop ends that
// lookup. The rest of kStopCheckBound is left for the notices that wait for
// a notice thread behind it (their quick channels) and the checks' last
// writes.
inline constexpr std::chrono::milliseconds kStopMailBound{2000};
// The line of a stop that could not save everything names at most this many
// of the checks still running, then how many more there are.
inline constexpr std::size_t kStopLineMonitors = 5;

// The room the pass sets aside for each monitor's console lines (the blank
// line, "Processing worker thread..." and the kind's line with the time), so
// that the pass's text is one piece made without growing it.
inline constexpr std::size_t kConsoleBytesPerMonitor = 64;

// The descriptor budget: a reserve for the engine's own files (logs,
// database, ini files, journal, standard streams, the loop): the limit
// divided by kReservedShare, within kLeastReservedDescriptors and
// kReservedDescriptors; then what each unit of work may hold at once: a local
// check up to 3, a waiting check up to 4, a web fetch 2 (its name lookups
// on the loop, one after the other, each as a host test's but never with
// more sockets than this; then its connection, two while both address
// families are tried), a host test 3 (kHostTestDescriptors, host_probes.h:
// a name lookup's sockets, one per name server tried, which the lookup
// never lets grow beyond this; then its one connection), a notice up to 4
// (the lookup of its mail server's name, as a web fetch's, then its mail
// connection; the pipes of a program its actions run). Everything at
// once, floors included, fits in any limit from kLeastBudgetOpenFiles up:
// below their floors, web fetches and host tests get what room there is (one
// at the least). From kLeastOpenFiles up, on a machine of up to 8
// processors, they get their floors (kLeastWebFetches, kLeastHostTests), so
// a pass's slow tests (a silent server's time-out) share the loop's work
// rather than queue behind one another; below it KorvaneEngine says so at
// its start.
inline constexpr std::size_t kLeastBudgetOpenFiles = 64;
inline constexpr std::size_t kReservedDescriptors = 96;
inline constexpr std::size_t kLeastReservedDescriptors = 24;
inline constexpr std::size_t kReservedShare = 4;
inline constexpr std::size_t kLeastOpenFiles = 128;
inline constexpr std::size_t kLocalCheckDescriptors = 3;
inline constexpr std::size_t kWaitingCheckDescriptors = 4;
inline constexpr std::size_t kWebFetchDescriptors = 2;
inline constexpr std::size_t kNoticeDescriptors = 4;
// The shares of the spare descriptors, as "one unit per this many"; web
// fetches and host tests share what the threads leave, half each.
inline constexpr std::size_t kLocalThreadShare = 12;
inline constexpr std::size_t kWaitingThreadShare = 16;
inline constexpr std::size_t kNoticeThreadShare = 48;
// Pool sizes. Local checks: a thread per this many processors, at least
// kLeastLocalThreads, beyond it no more than the descriptors leave room for
// (after the other floors, kLocalThreadShare). Waiting checks, notices:
// between the least and the most, by descriptors. The finishing lane: a
// fixed few. Host tests and web fetches wait on the loop and the fetcher's
// thread, not on a pool, so 24 + 12 + 2 + the local ones + the engine's ten
// or so (worker, loop, fetcher, writers, report) stay under 64 plus a thread
// per processor.
inline constexpr unsigned kProcessorsPerLocalThread = 4;
inline constexpr std::size_t kLeastLocalThreads = 2;
inline constexpr std::size_t kLeastWaitingThreads = 4;
inline constexpr std::size_t kMostWaitingThreads = 24;
inline constexpr std::size_t kLeastWebFetches = 8;
inline constexpr std::size_t kMostWebFetches = 512;
// Web fetches at once of an engine without a budget: the fetcher's own
// default.
inline constexpr std::size_t kDefaultWebFetches = kDefaultMostWebFetchesInFlight;
inline constexpr std::size_t kLeastHostTests = 8;
inline constexpr std::size_t kMostHostTests = 4096;
// Host tests at once in an engine without a budget (tests).
inline constexpr std::size_t kDefaultHostTests = 512;
// A check program holds its pid descriptor, its output pipe and, for a moment, its exec-status pipe.
inline constexpr std::size_t kCheckProgramDescriptors = 3;
// The fewest check programs at once (fewer only where the descriptors leave no room for them).
inline constexpr std::size_t kLeastCheckPrograms = 8;
// The most check programs (script hosts, ISDN probes) at once, however many descriptors.
inline constexpr std::size_t kMostCheckPrograms = 256;
// One check program at once per this many spare descriptors, between the least and the most.
inline constexpr std::size_t kCheckProgramShare = 24;
// Check programs at once in an engine without a budget (tests).
inline constexpr std::size_t kDefaultCheckPrograms = 64;
inline constexpr std::size_t kLeastNoticeThreads = 1;
inline constexpr std::size_t kMostNoticeThreads = 12;
// What the waiting and notice pools grow to, at most, when all their threads
// have been blocked for kPoolGrowAfter (worker_pool.h): a data source that
// hangs holds kChecksPerPeer of them, and a notice holds one only for what
// cannot wait on the loop (a service manager's start, a machine command).
// By descriptors, one thread per kWaitingCeilingShare (kNoticeCeilingShare)
// spare ones, within the pool's size and these.
inline constexpr std::size_t kWaitingThreadCeiling = 64;
inline constexpr std::size_t kNoticeThreadCeiling = 32;
inline constexpr std::size_t kWaitingCeilingShare = 8;
inline constexpr std::size_t kNoticeCeilingShare = 16;
// A notice's wait on the loop holds up to this many descriptors (a mail: its
// server's lookup, then its connection; a program: its pidfd). At once: from
// what the threads leave, within the least and the most; an engine without
// a budget allows kDefaultNoticeWaits.
inline constexpr std::size_t kNoticeWaitDescriptors = 3;
inline constexpr std::size_t kLeastNoticeWaits = 8;
inline constexpr std::size_t kMostNoticeWaits = 512;
inline constexpr std::size_t kDefaultNoticeWaits = 256;
inline constexpr std::size_t kNoticeWaitShare = 32;
inline constexpr std::size_t kFinishingThreads = 2;
// A pool's queue starts with room for this many waiting jobs and doubles
// when full; it keeps its room, so a pass's checks are queued without
// allocating once it has grown to them.
inline constexpr std::size_t kLeastPoolQueueRoom = 64;
// The pools of an engine without a budget (EngineOptions::budget empty: the
// tests'): the least local and notice threads, the most waiting ones.
inline constexpr std::size_t kSmallEngineLocalThreads = kLeastLocalThreads;
inline constexpr std::size_t kSmallEngineWaitingThreads = kMostWaitingThreads;
inline constexpr std::size_t kSmallEngineNoticeThreads = 2;
inline constexpr std::size_t kSmallEngineFinishingThreads = kFinishingThreads;


// The catch-all line of a thread: "Check of monitor <index> (<type>) ended: <reason>".
std::string CheckAbortMessage(int index, std::string_view typeWord, std::string_view reason);

}  // namespace korvane
