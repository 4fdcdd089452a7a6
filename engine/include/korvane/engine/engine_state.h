#pragma once
// The engine's state that its checks share: what an engine owns and hands to
// every check it runs (its loop, lanes, gates, pools of programs, status
// files, row queue, registry and caches). A check reaches it through
// CheckRun::Engine(); a kind that needs none of it includes only
// check_frame.h.

#include <chrono>
#include <functional>
#include <memory>

#include "korvane/common/database_log.h"
#include "korvane/common/web_fetcher.h"
#include "korvane/engine/check_lanes.h"
#include "korvane/engine/check_programs.h"
#include "korvane/engine/engine_console.h"
#include "korvane/engine/engine_stop.h"
#include "korvane/engine/event_log_positions.h"
#include "korvane/engine/host_test_gate.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/peer_turns.h"
#include "korvane/engine/process_names.h"
#include "korvane/engine/status_files.h"
#include "korvane/engine/turn_gate.h"
#include "korvane/platform/file_search.h"
#include "korvane/platform/process.h"
#include "korvane/platform/registry.h"

namespace korvane {

class EventLoop;

// Engine-wide state a check may need.
struct EngineState {
  // Where each event-log monitor stopped reading (the engine's Initialize
  // forgets them all).
  EventLogPositions eventLogPositions;
  // The engine's event loop: sockets and timers of the checks wait here, not
  // on a thread each. nullptr where no engine runs the check (tests that
  // make a CheckRun themselves): a kind then waits on its own thread.
  EventLoop* loop = nullptr;
  // The engine's notice lanes; nullptr where no engine runs the check: the
  // pause is then a wait of the suite's clock on the check's own thread.
  CheckLanes* lanes = nullptr;
  // Begun when the engine is asked to stop: a check then starts no new
  // program (its pending corrective actions are skipped, each with one log
  // line) and its pause before them ends at once.
  EngineStop stop;
  // The host tests under way on `loop` and those waiting their turn; the
  // engine sizes it from its budget and stops it when it stops.
  HostTestGate hostTests;
  // The waits of the engine's notices on `loop` (a program a corrective
  // action waits for, an alert's e-mail), each holding a turn while it
  // waits: sized from the engine's budget, stopped by its stop (a waiting
  // action is then skipped and a waiting e-mail not sent, each with its
  // line).
  TurnGate noticeWaits;
  // The alerts' e-mails under way per mail server ("host:port"): at most
  // kMailsPerServer each, the rest waiting their turn without a thread;
  // stopped by the engine's stop (a waiting e-mail is then not sent).
  PeerTurns mailServers{kMailsPerServer};
  // The script hosts and ISDN probes running on `loop` and those waiting
  // their turn (StartCheckProgram); the engine sizes it from its budget and
  // stops it when it stops.
  TurnGate checkPrograms;
  // Every program the engine starts (script hosts, ISDN probes, corrective
  // actions waited for or not, services it starts through the built-in
  // supervisor, the SMS gateway; on the pools' threads, which run under it,
  // the systemd back end's systemctl, the machine control's commands and
  // the sound player too) starts under this group. Engine::Stop makes
  // it refuse every start, just before it begins `stop`; Engine::Shutdown
  // ends the programs waited for.
  ProgramGroup programs;
  // The monitor file and "Temp.ini": every status and counter write; named
  // through the checks' registry (RegistryForChecks).
  StatusFiles files{[this] { return RegistryForChecks(); }};
  // The folder listings the directory checks share: one per folder, mask and
  // kind of entries, however many monitors ask, all of them within the
  // engine's budget (kKeptListingBytes, kKeptListingIdleAge; where no engine
  // runs the check none: every check reads its folder).
  FolderListingCache folderListings;
  // The process names the process checks of a pass share (the engine sets
  // its reuse time; without an engine every check lists anew).
  SharedProcessNames processNames;
  // EnableDBLogging as the pass read it: 1 on, 0 off, -1 read at every row.
  std::atomic<int> databaseLogging{-1};
  // Set by every notice (failure or back to normal); the pass that ends
  // next gives the memory its threads freed back to the system.
  std::atomic<bool> noticesSinceTrim{false};
  // The web-site fetches of the engine's checks (StartWebPageTest): one
  // thread and one connection cache for all of them, sized by the engine's
  // budget and stopped by its stop.
  WebFetcher webFetcher;
  // The console lines of the checks (Step::ConsoleFailed, ConsolePassed) and
  // of the engine (EngineOptions::console; none where no engine runs).
  EngineConsole console;
  // The engine's database rows, grouped and held while the database is
  // locked or its disk full (EngineOptions::groupStatusWrites); nullptr:
  // each row is written when its check makes it.
  std::unique_ptr<DatabaseRowQueue> databaseRows;
  // The registry the engine's checks read: with grouped writes the engine's
  // PassRegistry (each value read once per pass, for its checks alone);
  // nullptr: the process's store, read at every call.
  std::shared_ptr<RegistryStore> registry;
  // The store a check reads now.
  std::shared_ptr<RegistryStore> RegistryForChecks() const { return registry ? registry : Registry(); }
  // The script and ISDN checks' time limits: with grouped writes read by each
  // pass; else read by each check.
  PassProgramLimits programLimits;
  // The malformed schedule entries the engine's checks have named in the
  // text log (each once while the engine lives).
  ScheduleEntryReports scheduleReports;
};

}  // namespace korvane
