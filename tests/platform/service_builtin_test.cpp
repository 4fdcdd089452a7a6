// The built-in supervisor, starting and stopping real processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Fixture giving each test a fresh temporary services folder and a backend whose time-out between
// SIGTERM and SIGKILL is 300 ms.
class BuiltinSupervisor : public ::testing::Test {
 protected:
  BuiltinSupervisor() : manager_(BuiltinServiceOptions{dir_.File("services"), 300ms}) {}

  ~BuiltinSupervisor() override {
    // Leave no program of a test behind.
    for (const auto& s : manager_.ListServices().services)
      if (manager_.RunningPid(s.name)) manager_.Stop(s.name);
  }

  // The first element of argv becomes the program and the rest its arguments, so argv must not be
  // empty; the display name is derived from the name.
  void Define(const std::string& name, std::vector<std::string> argv, int startType = kServiceDemandStart) {
    BuiltinServiceDefinition d;
    d.name = name;
    d.displayName = name + " display";
    d.program = argv.front();
    d.arguments.assign(argv.begin() + 1, argv.end());
    d.startType = startType;
    manager_.DefineService(d);
  }

  // Maps a service without status to kServiceStateUnknown, so tests can compare a single int.
  int State(const std::string& name) {
    const auto s = manager_.QueryStatus(name);
    return s ? s->state : kServiceStateUnknown;
  }

  // Polls up to 500 times at 10 ms, about five seconds, because a signalled process may take a
  // moment to disappear.
  static bool WaitGone(pid_t pid) {
    for (int i = 0; i < 500 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
    return !ProcessAlive(pid);
  }

  // dir_ must stay declared before manager_: members are built in declaration order, and the
  // constructor passes a path from dir_ to manager_.
  test::TempDir dir_;
  BuiltinServiceBackend manager_;
};

TEST_F(BuiltinSupervisor, StartsAndStopsARealProgram) {
  const std::string marker = dir_.File("marker");
  // The arguments reach the program as they are: no shell between.
  Define("Probe", {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"; exec sleep 60", "sh", "a b;$(id)'\"|&", marker});
  EXPECT_EQ(State("Probe"), kServiceStopped);

  const auto started = manager_.Start("Probe");
  ASSERT_TRUE(started.accepted) << started.error;
  EXPECT_EQ(State("probe"), kServiceRunning) << "service names match without regard to case";
  const auto pid = manager_.RunningPid("Probe");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(ProcessAlive(*pid));
  // The program writes the marker on its own schedule after Start returns, so the test polls for
  // up to about five seconds.
  for (int i = 0; i < 500 && test::ReadFileBytes(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::ReadFileBytes(marker), "a b;$(id)'\"|&");

  // A refused start still reports the current status, here Running.
  const auto again = manager_.Start("Probe");
  EXPECT_FALSE(again.accepted) << "a running service is not started twice";
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.status->state, kServiceRunning);

  const auto stopped = manager_.Stop("Probe");
  EXPECT_TRUE(stopped.accepted);
  EXPECT_EQ(State("Probe"), kServiceStopped);
  EXPECT_TRUE(WaitGone(*pid)) << "the process is gone";

  const auto stopAgain = manager_.Stop("Probe");
  EXPECT_FALSE(stopAgain.accepted);
  ASSERT_TRUE(stopAgain.status) << "a refused stop hands back the state";
  EXPECT_EQ(stopAgain.status->state, kServiceStopped);
}

// A start on behalf of a program group's owner: the group is tested at the
// spawn itself, so a stop that begins while the start waits for the
// service's lock (another start or stop holds it) spawns nothing.
TEST_F(BuiltinSupervisor, AStartUnderAStoppingGroupSpawnsNothing) {
  const std::string marker = dir_.File("marker");
  Define("Probe", {"/bin/sh", "-c", "echo ran > \"$0\"; exec sleep 60", marker});
  ProgramGroup group;
  // Holding the service's lock file keeps StartUnder waiting, so group.Refuse() happens before the
  // spawn; closing the descriptor releases the flock and lets the start go on.
  const int lock = ::open((dir_.File("services") + "/.Probe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ServiceControlResult refused;
  std::thread starter([&] { refused = manager_.StartUnder("Probe", group); });
  group.Refuse();
  ::close(lock);
  starter.join();
  EXPECT_FALSE(refused.accepted);
  EXPECT_NE(refused.error.find("is not started: its starter is stopping"), std::string::npos) << refused.error;
  EXPECT_EQ(State("Probe"), kServiceStopped);
  EXPECT_FALSE(test::FileExists(marker));

  // Once the group allows starts again, the same call spawns the program.
  group.Allow();
  const auto started = manager_.StartUnder("Probe", group);
  EXPECT_TRUE(started.accepted) << started.error;
  EXPECT_EQ(State("Probe"), kServiceRunning);
}

TEST_F(BuiltinSupervisor, ProgramIgnoringSigtermIsKilledAfterTheTimeOut) {
  const std::string ready = dir_.File("ready");
  // The ready file is written only after the trap is set, so waiting for it shows that SIGTERM is
  // ignored before Stop is called; without that wait, the stop could land first and prove nothing.
  Define("Stubborn", {"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; exec sleep 60", "sh", ready});
  ASSERT_TRUE(manager_.Start("Stubborn").accepted);
  const auto pid = manager_.RunningPid("Stubborn");
  ASSERT_TRUE(pid);
  for (int i = 0; i < 1000 && !test::FileExists(ready); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(test::FileExists(ready)) << "the program ignores SIGTERM from here on";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_.Stop("Stubborn").accepted);
  // Stop blocks until the process is gone, so its duration must reach the fixture's 300 ms
  // time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms) << "SIGTERM first, SIGKILL after the time-out";
  EXPECT_EQ(State("Stubborn"), kServiceStopped);
  EXPECT_TRUE(WaitGone(*pid));
}

TEST_F(BuiltinSupervisor, ProgramThatEndsAtOnceIsAFailedStartOneThatEndsLaterReadsStopped) {
  // exit 0 ends at once, which Start counts as a failure rather than as a run that stopped.
  Define("Brief", {"/bin/sh", "-c", "exit 0"});
  const auto failed = manager_.Start("Brief");
  EXPECT_FALSE(failed.accepted) << "the program did not keep running";
  EXPECT_NE(failed.error.find("ended at once"), std::string::npos) << failed.error;
  ASSERT_TRUE(failed.status);
  EXPECT_EQ(failed.status->state, kServiceStopped);
  EXPECT_EQ(State("Brief"), kServiceStopped);
  // A failed start leaves no state record behind, which is why the second Start tries again and
  // fails with the same error.
  EXPECT_FALSE(test::FileExists(dir_.File("services/Brief.state")));
  EXPECT_EQ(manager_.Start("Brief").error, failed.error) << "tried afresh, not refused as running";

  // sleep 2 outlives the start check and then ends on its own; polling for up to ten seconds shows
  // the state turning to Stopped without any Stop call.
  Define("Later", {"/bin/sleep", "2"});
  ASSERT_TRUE(manager_.Start("Later").accepted);
  int state = kServiceRunning;
  for (int i = 0; i < 1000 && state == kServiceRunning; ++i) {
    std::this_thread::sleep_for(10ms);
    state = State("Later");
  }
  EXPECT_EQ(state, kServiceStopped);
  EXPECT_TRUE(manager_.Start("Later").accepted) << "and can be started again";
}

TEST_F(BuiltinSupervisor, AReusedPidNeverReadsAsTheService) {
  Define("Ghost", {"/bin/sleep", "60"});
  // A record that names a living process (this test) that the supervisor did
  // not start: the start time does not match.
  IniFile state(dir_.File("services/Ghost.state"));
  // The record names this test's own live process, with a start time of 1 that cannot match it, so
  // a pid alone must not make the service read as running.
  state.WriteInteger("State", "Pid", ::getpid());
  state.WriteInteger("State", "StartTime", 1);
  EXPECT_EQ(State("Ghost"), kServiceStopped);
  const auto stop = manager_.Stop("Ghost");
  EXPECT_FALSE(stop.accepted) << "the process is not signalled";
  EXPECT_TRUE(ProcessAlive(::getpid()));
}

TEST_F(BuiltinSupervisor, MissingProgramDisabledServiceAndUnknownService) {
  Define("Nowhere", {"/no/such/program"});
  const auto r = manager_.Start("Nowhere");
  EXPECT_FALSE(r.accepted);
  EXPECT_NE(r.error.find("cannot be started"), std::string::npos) << r.error;
  EXPECT_EQ(State("Nowhere"), kServiceStopped);

  // A disabled service refuses to start even though its program exists.
  Define("Off", {"/bin/sleep", "60"}, kServiceDisabled);
  EXPECT_FALSE(manager_.Start("Off").accepted);
  EXPECT_EQ(State("Off"), kServiceStopped);

  EXPECT_FALSE(manager_.QueryStatus("Unknown"));
  EXPECT_FALSE(manager_.Start("Unknown").accepted);
  const auto stop = manager_.Stop("Unknown");
  EXPECT_FALSE(stop.accepted);
  EXPECT_FALSE(stop.status) << "a service that cannot be opened hands back no state";
}

TEST_F(BuiltinSupervisor, BrokenEntryIsReportedNotFatal) {
  Define("Good", {"/bin/sleep", "60"});
  // The broken entries are a missing program, a relative program path, a Name entry that differs
  // from the file name, a file name containing a blank, and a file of binary bytes; each yields
  // one problem, and only Good is listed.
  test::WriteFileBytes(dir_.File("services/NoProgram.service"), "[Service]\r\nDisplayName=Broken\r\n");
  test::WriteFileBytes(dir_.File("services/Relative.service"), "[Service]\r\nProgram=sleep\r\n");
  test::WriteFileBytes(dir_.File("services/Other.service"), "[Service]\r\nName=Good\r\nProgram=/bin/true\r\n");
  test::WriteFileBytes(dir_.File("services/bad name.service"), "[Service]\r\nProgram=/bin/true\r\n");
  test::WriteFileBytes(dir_.File("services/Binary.service"), std::string("\0\x01\xff[", 4));

  const auto listing = manager_.ListServices();
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.services.size(), 1u);
  EXPECT_EQ(listing.services[0].name, "Good");
  EXPECT_EQ(listing.services[0].displayName, "Good display");
  EXPECT_EQ(listing.problems.size(), 5u);

  // The entry with the blank in its name is left out here, since that name is no valid service
  // name.
  for (const char* broken : {"NoProgram", "Relative", "Other", "Binary"}) {
    EXPECT_FALSE(manager_.QueryStatus(broken)) << broken;
    const auto r = manager_.Start(broken);
    EXPECT_FALSE(r.accepted) << broken;
    EXPECT_FALSE(r.error.empty()) << broken;
  }
  EXPECT_EQ(State("Good"), kServiceStopped);
}

TEST_F(BuiltinSupervisor, NamesNeverLeaveTheFolder) {
  test::WriteFileBytes(dir_.File("outside.service"), "[Service]\r\nProgram=/bin/true\r\n");
  // Path separators, parent references, blanks, shell characters, a leading dot or dash, the empty
  // name, a 256-character name and a newline must all be rejected before any file is touched.
  const std::vector<std::string> names = {"../outside", "a/b", "a b", "\"quoted\"", "x;rm -rf /", "$(id)",
                                          "`id`", ".hidden", "-n", "", std::string(256, 'a'), "a\nb"};
  for (const auto& name : names) {
    EXPECT_FALSE(BuiltinServiceBackend::ValidServiceName(name)) << name;
    EXPECT_FALSE(manager_.QueryStatus(name)) << name;
    EXPECT_FALSE(manager_.Start(name).accepted) << name;
    EXPECT_FALSE(manager_.Stop(name).accepted) << name;
    EXPECT_EQ(manager_.ChangeConfig(name, "x", kServiceAutoStart), ServiceConfigResult::Failed) << name;
    BuiltinServiceDefinition d;
    d.name = name;
    d.program = "/bin/true";
    EXPECT_THROW(manager_.DefineService(d), ServiceError) << name;
  }
  // Only the prepared file remains in the temporary folder, so none of the calls created anything,
  // not even the services folder.
  EXPECT_EQ(test::ListDir(dir_.Path()), (std::vector<std::string>{"outside.service"}));
}

TEST_F(BuiltinSupervisor, ConfigurationChangesUnderTheDatabaseLock) {
  Define("KvMon", {"/bin/sleep", "60"});
  // The lower-case name finds KvMon because service names match without regard to case, and
  // KeyNameFromDisplayName matches display names the same way.
  EXPECT_EQ(manager_.ChangeConfig("kvmon", "Korvane Monitoring", kServiceAutoStart), ServiceConfigResult::Changed);
  auto d = manager_.ReadDefinition("KvMon");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->displayName, "Korvane Monitoring");
  EXPECT_EQ(d->startType, kServiceAutoStart);
  EXPECT_EQ(manager_.KeyNameFromDisplayName("KORVANE monitoring"), "KvMon");
  EXPECT_FALSE(manager_.KeyNameFromDisplayName("Nobody"));

  {
    // Another holder of the lock: nothing changes.
    const int fd = ::open(manager_.DatabaseLockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(manager_.ChangeConfig("KvMon", "Other", kServiceDemandStart), ServiceConfigResult::Locked);
    ::close(fd);
  }
  d = manager_.ReadDefinition("KvMon");
  EXPECT_EQ(d->displayName, "Korvane Monitoring");
  EXPECT_EQ(d->startType, kServiceAutoStart);
  // The start type 7 is rejected with Failed.
  EXPECT_EQ(manager_.ChangeConfig("KvMon", "x", 7), ServiceConfigResult::Failed);
}

// Six threads race to start the same service; exactly one start may be accepted, and the service
// must end up running.
TEST_F(BuiltinSupervisor, ConcurrentStartsStartOneProgram) {
  Define("Once", {"/bin/sleep", "60"});
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (manager_.Start("Once").accepted) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(State("Once"), kServiceRunning);
}

// Waits until the file holds Lines lines; returns them.
std::vector<std::string> WaitForLines(const std::string& file, std::size_t lines) {
  // Re-reads the whole file each round, because the script appends lines while it runs; after
  // about five seconds it gives up and returns what it has.
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    out.clear();
    std::istringstream in(test::ReadFileBytes(file));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

// A wrapper that starts two programs, one of them deaf to SIGTERM, and
// records their pids.
const char kWrapper[] =
    "sleep 60 & echo $! >> \"$1\"; (trap '' TERM; exec sleep 61) & echo $! >> \"$1\"; wait";

TEST_F(BuiltinSupervisor, StopEndsEveryProcessOfTheService) {
  const std::string pids = dir_.File("pids");
  Define("Wrapper", {"/bin/sh", "-c", kWrapper, "sh", pids});
  ASSERT_TRUE(manager_.Start("Wrapper").accepted);
  const auto children = WaitForLines(pids, 2);
  ASSERT_EQ(children.size(), 2u);
  // The trap is set once the subshell runs its exec: wait for the program.
  const pid_t deaf = std::stoi(children[1]);
  // /proc/<pid>/comm reads sleep only after the subshell has execed, and an ignored signal stays
  // ignored across exec, so the trap is in place by then.
  for (int i = 0; i < 2000 && test::ReadFileBytes("/proc/" + children[1] + "/comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(test::ReadFileBytes("/proc/" + children[1] + "/comm"), "sleep\n")
      << "the deaf child must ignore SIGTERM before the stop, or the test shows nothing";

  const auto stopped = manager_.Stop("Wrapper");
  EXPECT_TRUE(stopped.accepted);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(stopped.status->state, kServiceStopped) << "stopped only once the whole group is gone";
  for (const auto& child : children) EXPECT_FALSE(ProcessAlive(std::stoi(child))) << "child " << child;
  EXPECT_FALSE(ProcessAlive(deaf)) << "a child deaf to SIGTERM gets SIGKILL after the time-out";
  EXPECT_EQ(State("Wrapper"), kServiceStopped);
}

TEST_F(BuiltinSupervisor, KillModeProcessStopsOnlyTheProgram) {
  const std::string pids = dir_.File("pids");
  BuiltinServiceDefinition d;
  d.name = "Gateway";
  d.program = "/bin/sh";
  d.arguments = {"-c", "sleep 60 & echo $! >> \"$1\"; wait", "sh", pids};
  // With ServiceKillMode::Process the stop ends only the main process, so the background sleep
  // survives; the test kills it at the end to leave nothing running.
  d.killMode = ServiceKillMode::Process;
  manager_.DefineService(d);
  const auto read = manager_.ReadDefinition("Gateway");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->killMode, ServiceKillMode::Process);

  ASSERT_TRUE(manager_.Start("Gateway").accepted);
  const auto main = manager_.RunningPid("Gateway");
  const auto children = WaitForLines(pids, 1);
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(main);
  EXPECT_TRUE(manager_.Stop("Gateway").accepted);
  EXPECT_TRUE(WaitGone(*main));
  const pid_t child = std::stoi(children[0]);
  EXPECT_TRUE(ProcessAlive(child)) << "what the program started lives on";
  EXPECT_EQ(State("Gateway"), kServiceStopped);
  ::kill(child, SIGKILL);
}

// Sets the umask for one test.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison; a path that
  // cannot be stat'ed reads as 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(BuiltinSupervisor, UnderUmaskZeroNothingBecomesWritableByOthers) {
  ScopedUmask mask(0);
  Define("Probe", {"/bin/sleep", "60"});
  // With umask 0, the modes come only from what the backend requests: 0755 for the folder, 0644
  // for the definition, and a state file without group or other write bits.
  EXPECT_EQ(ModeOf(dir_.File("services")), 0755u);
  EXPECT_EQ(ModeOf(dir_.File("services/Probe.service")), 0644u);
  ASSERT_TRUE(manager_.Start("Probe").accepted);
  EXPECT_EQ(ModeOf(dir_.File("services/Probe.state")) & 022, 0u);
  EXPECT_TRUE(manager_.Stop("Probe").accepted);
}

TEST_F(BuiltinSupervisor, DefinitionOrFolderThatOthersCouldChangeIsRefused) {
  const std::string marker = dir_.File("ran");
  Define("Probe", {"/bin/sh", "-c", ": > \"$1\"; exec sleep 60", "sh", marker});
  const std::string file = dir_.File("services/Probe.service");
  const std::string folder = dir_.File("services");
  struct Case {
    const char* why;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* message;
  };
  const Case cases[] = {
      {"definition writable by others", [&] { ::chmod(file.c_str(), 0666); }, [&] { ::chmod(file.c_str(), 0644); },
       "is writable by group or others"},
      {"definition writable by the group", [&] { ::chmod(file.c_str(), 0664); }, [&] { ::chmod(file.c_str(), 0644); },
       "is writable by group or others"},
      {"folder writable by others", [&] { ::chmod(folder.c_str(), 0777); }, [&] { ::chmod(folder.c_str(), 0755); },
       "is writable by group or others"},
      {"definition of another user", [&] { (void)!::chown(file.c_str(), 65534, 65534); },
       [&] { (void)!::chown(file.c_str(), ::geteuid(), ::getegid()); }, "is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The ownership case needs root to chown the file, so other users skip it.
    if (std::string(c.message).find("another user") != std::string::npos && ::geteuid() != 0) continue;
    // Each case spoils one thing, checks that start, status and listing all refuse the definition
    // and that the marker never appeared, then mends it before the next case.
    c.spoil();
    const auto r = manager_.Start("Probe");
    EXPECT_FALSE(r.accepted);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_FALSE(manager_.QueryStatus("Probe"));
    const auto listing = manager_.ListServices();
    // Exactly one problem is expected, so a mend that failed would show up in the next case.
    ASSERT_EQ(listing.problems.size(), 1u);
    EXPECT_NE(listing.problems[0].find("refused"), std::string::npos) << listing.problems[0];
    EXPECT_FALSE(test::FileExists(marker)) << "the program never ran";
    c.mend();
  }
  ASSERT_TRUE(manager_.Start("Probe").accepted) << "a safe definition runs";

  // A rewrite of a definition that was unsafe makes it safe again.
  ::chmod(file.c_str(), 0666);
  // Define rewrites the file with mode 0644, after which the definition reads again.
  Define("Probe", {"/bin/sleep", "60"});
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_TRUE(manager_.ReadDefinition("Probe"));
}

TEST_F(BuiltinSupervisor, StateRecordThatOthersCouldWriteIsIgnored) {
  Define("Ghost", {"/bin/sleep", "60"});
  // A record naming a living process, in a file anybody could have written.
  const std::string stateFile = dir_.File("services/Ghost.state");
  // The state file names a live pid but is writable by everyone, so Stop must not act on it and
  // this process stays alive.
  test::WriteFileBytes(stateFile, "[State]\r\nPid=" + std::to_string(::getpid()) + "\r\n");
  ::chmod(stateFile.c_str(), 0666);
  EXPECT_FALSE(manager_.Stop("Ghost").accepted);
  EXPECT_TRUE(ProcessAlive(::getpid()));
}

}  // namespace
}  // namespace korvane
