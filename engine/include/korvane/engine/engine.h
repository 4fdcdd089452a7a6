#pragma once
// The monitoring engine: its passes over the monitor list, the threads and
// the loop its checks run on, and its stop.
//
// Sections: 1. Passes. 2. Threads. 3. Where a check waits. 4. Locks, in the
// order they nest. 5. Files and caches. 6. The stop, step by step.
//
// 1. Passes. Initialize loads the monitor list once (monitors added later
// count from the next start), finds each monitor's row of the dispatch table
// by its type word, starts readying what its tests need (CheckKind::prepare),
// zeroes "Temp.ini"'s counters and writes Notified := false for every
// monitor. A pass refreshes its per-pass reads (RefreshPassReads) and walks
// the sections in order under the monitor file owner's lock (shared): it
// skips a monitor without a row, a retired one and one whose check still
// runs, retires one whose section no longer names its type, re-reads a
// changed one and hands the checks to their pools. The first pass also resets
// every Alerts and forces each countdown to 1. Then the report thread starts
// (report enabled, none running, no stop) and the worker waits the pass
// period or the stop. When a pass's last check ends the console gets "Pass
// <n> checks ended after <ms> ms (<k> checks, <b> bytes of ini files written
// so far)", and what the notices' threads freed goes back to the system.
//
// 2. Threads, all the Engine's own (two engines share none):
//   - the worker (Run), and the report thread (one at a time);
//   - the event loop's thread (loop_): every wait with a descriptor or a
//     deadline: host tests and their LDAP binds, name lookups (c-ares, as
//     the system's resolver: host_probes.h), check programs (script hosts,
//     ISDN probes), the notices' pauses, their actions' waited programs and
//     their e-mails;
//   - four pools (WorkerPool, pools_), sized by EngineOptions::budget
//     (KorvaneEngine: CheckBudgetFor) or as a small engine's, making threads
//     as work needs them, joined by ~Engine:
//       local: checks whose test is local work (FILE, DIRECTORY, PROCESS,
//         DRIVE, EVENTLOG, USERGROUP) and the steps before a test that runs
//         elsewhere (HOST, WEBSITE, SCRIPT, ISDN); a thread per
//         kProcessorsPerLocalThread processors;
//       waiting: checks whose test blocks in a library or the service
//         manager (CheckKind::waits: SERVICE, SQL);
//       notices: a notice's steps after its pause, and back-to-normal alerts;
//       finishing: the frame's steps after a test that ran elsewhere, up to
//         a notice's pause: no program, no network, only locks and the disk;
//     the waiting and notice pools grow to their ceilings (CheckBudget) while
//     all their threads have been blocked for kPoolGrowAfter, each with a
//     watcher thread made when it is first blocked;
//   - the web fetcher's thread (EngineState::webFetcher): every page on one
//     libcurl multi handle, its names looked up on the loop;
//   - the status files' two flushers and the database row writer; while a
//     sound plays, its player's reaper; in KorvaneEngine, the signal thread
//     (Shutdown); and the process's short thread of libldap's first use
//     (ReadyLdapLibrary).
// Nothing makes a thread per check or per notice: the engine keeps within 64
// plus one per processor, and within 256 with every growable pool at its
// ceiling. In KorvaneEngine all threads share two allocator arenas.
//
// 3. Where a check waits. A check's frame (check_frame.h) runs its steps up
// to the test, and a test of its own thread, on its pool's thread; the rest
// is a coroutine. A test that runs elsewhere (CheckKind::startTest) waits on
// the loop or the fetcher and hands its result to the finishing pool, a
// batch per turn of the loop. The pause before actions (kActionPause) is a
// timer of the loop (NoticeLanes; under a test's manual clock, a wait of
// that clock); then the notice pool runs the actions in order and the alert,
// each program waited for and each e-mail waiting on the loop and coming
// back to the pool after (ResumeOnNotices): one monitor's wait delays no
// other monitor. Gates (FIFO, stopped by the stop) bound what waits at once
// by descriptors: host tests (EngineState::hostTests), check programs
// (checkPrograms), the notices' waits (noticeWaits), web fetches (the
// fetcher's own). A peer that may hang takes turns, the rest waiting without
// a thread: an ODBC data source kChecksPerPeer checks (CheckKind::peer,
// peerTurns_), a mail server kMailsPerServer e-mails (mailServers). A check
// ends (busy cleared, the pass's tally counted down) when its frame ends, on
// whichever thread that is.
//
// 4. Locks. No engine lock is held while a check's code runs, nor across a
// co_await. Taken alone: mutex_ (running_, passTallies_, passSerial_, the
// stop flag's setting; wake_ wakes the worker, the report thread and
// WaitIdle), and the mutex of each pool, gate, turns, NoticeLanes, the
// console, the fetcher, the row writer and the shared listings (no folder
// or /proc is read under theirs). Nested, in this order:
//   1. a status file owner's flush mutex (a TimedMutex: the stop waits for
//      it on the steady clock, within its bound);
//   2. the file's lock (IniFile::ReplaceOwned);
//   3. the owner's mutex;
//   4. its flusher's mutex;
// in the ini layer, the file's lock, then its cache entry's mutex; the text
// log's turn of this process (a TimedMutex), then the log file's lock
// (kLogLockTimeout at most for both, then standard error). With grouped
// writes the worker holds the monitor file owner's lock shared through its
// walk: readers go on; a write that changes the view (a check of an earlier
// pass writing Status, Alerts or Notified; the flusher's replacement) waits
// for the walk's end. scripts/test-sanitizers.sh --thread checks these
// orders. A Slot's monitor is touched by one check at a time (busy), and by
// the worker only while none runs.
//
// 5. Files and caches. The monitor file and "Temp.ini" each have one owner
// (EngineState::files), the engine's only parsed copy: checks write through
// it, notices and the report read its view; status_files.h says what is on
// disk when. The directory checks share the folder listings (file_search.h
// says what is kept and what proves it unchanged), the process checks of a
// pass one process listing, the checks the registry's per-pass copy.
//
// 6. The stop (Shutdown; SIGTERM or SIGINT in KorvaneEngine):
//   1. Stop: in one step the engine's program group refuses every start
//      (every program of a check, an action, a service, the SMS gateway,
//      systemctl, the machine control and the sound player starts under
//      EngineState::programs) and the checks' stop begins.
//   2. Every wait on the loop ends (EventLoop::EndWaits: sockets, lookups,
//      LDAP binds and readiness) and the gates and turns stop: what waits
//      there never starts.
//   3. Checks queued at a pool or a peer end without running; the pauses
//      before actions end; every web fetch ends (kWebFetcherStopBound). A
//      test cut off gives no result (one log line, no status, row or
//      alert); a skipped action and an e-mail not sent get a line each. An
//      alert still sends its network messages and SMS requests (starting no
//      SMS gateway), at once when the stop meets it in an e-mail, which may
//      go on until kStopMailBound after the stop began (at once while its
//      server's name is looked up).
//   4. The programs the checks and actions wait for are ended with their
//      process groups (SIGTERM, SIGKILL after kStopProgramGrace, reaped
//      within kProgramReapMargin).
//   5. Running checks get kStopCheckBound to write what they decided (a
//      result is written before its notice's slow channels).
//   6. The status files are flushed (another program's lock waited for at
//      most kStopStatusFlushBound), then the database rows (a locked
//      database or a full disk tried for at most kStopRowFlushBound).
//   7. The exit code: 0 when everything decided is saved, else 1 with one
//      line naming what was not (the checks still running, at most
//      kStopLineMonitors by name; the files; the rows).
// ~Engine's wait has no bound of its own (see there). Every check has a
// catch-all: an error ends that check with one text-log line naming the
// monitor (section number and type word) and the reason.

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
// (EngineState::folderListings, file_search.h) take at most this many bytes
// together, counted as the heap holds them, however many monitors and
// folders there are; a listing not asked for within kKeptListingIdleAge
// makes room for another. A listing being read is not within the bound: it
// is as large as its folder's names, held only while its check reads it (at
// most one per local thread at once), and kept only when it fits.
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
  // Stops, then waits for every check, notice and report thread to end,
  // with no bound of its own (WaitIdle of an hour): they use the engine's
  // state, so a check that never ends (a file check reading a file that
  // never ends) holds the destructor. A caller that must end in time calls
  // Shutdown and, when it returns 1, ends the process instead of destroying
  // the engine (KorvaneEngine does).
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
  // Asks Run to end (steps 1 to 3 of the stop, at the head of this file):
  // no pass starts after it, the engine's program group refuses every start
  // and, in the same step, running checks see the stop; every wait on the
  // loop ends and the gates start nothing more, before anything that may
  // take a while; checks still waiting for a thread or a peer's turn end
  // without running, the pauses before actions end and every web fetch
  // ends (bounded). Checks that run already go on to write what they
  // decided. Programs waited for go on until Shutdown ends them.
  // Thread-safe.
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
    bool holdsPeerTurn = false;  // see peer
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
    // check starts (null for a kind without one, so other monitors pay a
    // pointer for it), and whether that check holds one of the peer's turns.
    std::unique_ptr<std::string> peer;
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
// on the loop, one after the other, each as a host test's; then its
// connection, two while both address families are tried), a host test 3
// (kHostTestDescriptors, host_probes.h: its name lookup's sockets, those of
// one name server at a time, its UDP socket and its TCP one after a
// truncated answer, then one at a time while it orders the addresses; then
// its one connection), a notice's thread up to 4 (a service manager's
// command, a program started without waiting for it), a check program 3
// and a notice's wait on the loop 3 (below). Everything at once, the pools
// grown to their ceilings and the floors included, fits in any limit from
// kLeastBudgetOpenFiles up: below their floors, the loop's kinds of work
// get what room there is (one at the least). From kLeastOpenFiles up, on a
// machine of up to 8 processors, web fetches and host tests get their
// floors (kLeastWebFetches, kLeastHostTests), so a pass's slow tests (a
// silent server's time-out) share the loop's work rather than queue behind
// one another; below it KorvaneEngine says so at its start.
inline constexpr std::size_t kLeastBudgetOpenFiles = 64;
inline constexpr std::size_t kReservedDescriptors = 96;
inline constexpr std::size_t kLeastReservedDescriptors = 24;
inline constexpr std::size_t kReservedShare = 4;
inline constexpr std::size_t kLeastOpenFiles = 128;
inline constexpr std::size_t kLocalCheckDescriptors = 3;
inline constexpr std::size_t kWaitingCheckDescriptors = 4;
inline constexpr std::size_t kWebFetchDescriptors = 2;
inline constexpr std::size_t kNoticeDescriptors = 4;
// The shares of the spare descriptors, as "one unit per this many"; check
// programs and notices' waits take theirs out of what the fetches' and host
// tests' floors leave, the pools' growth an eighth of what then remains, and
// web fetches and host tests share the rest, half each.
inline constexpr std::size_t kLocalThreadShare = 12;
inline constexpr std::size_t kWaitingThreadShare = 16;
inline constexpr std::size_t kNoticeThreadShare = 48;
// Pool sizes. Local checks: a thread per this many processors, at least
// kLeastLocalThreads, beyond it no more than the descriptors leave room for
// (after the other floors, kLocalThreadShare). Waiting checks, notices:
// between the least and the most, by descriptors. The finishing lane: a
// fixed few. Host tests, check programs, the notices' waits and web fetches
// wait on the loop and the fetcher's thread, not on a pool, so 24 + 12 + 2 +
// the local ones + the engine's ten or so (worker, loop, fetcher, writers,
// report) stay under 64 plus a thread per processor, and grown to their
// ceilings, 64 + 32 + 2 + the local ones + ten + two watchers under 256.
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
// server's lookup, then its connection; a program: its pidfd). At once: one
// per kNoticeWaitShare spare descriptors, out of what the fetches' and host
// tests' floors leave, within the least and the most; an engine without a
// budget allows kDefaultNoticeWaits.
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
// tests'): the least local threads, two notice threads, the most waiting
// ones, growing to kWaitingThreadCeiling and kNoticeThreadCeiling.
inline constexpr std::size_t kSmallEngineLocalThreads = kLeastLocalThreads;
inline constexpr std::size_t kSmallEngineWaitingThreads = kMostWaitingThreads;
inline constexpr std::size_t kSmallEngineNoticeThreads = 2;
inline constexpr std::size_t kSmallEngineFinishingThreads = kFinishingThreads;

// The catch-all line of a thread: "Check of monitor <index> (<type>) ended: <reason>".
std::string CheckAbortMessage(int index, std::string_view typeWord, std::string_view reason);

}  // namespace korvane
