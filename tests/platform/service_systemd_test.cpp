// The systemd back end against a stand-in systemctl on PATH that records its
// argument vectors and answers like the real one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "korvane/platform/service_backend.h"
#include "test_support.h"

namespace korvane {
namespace {

// Each test gets a fresh temporary folder and backend. The constructor puts
// KORVANE_TEST_SERVICES_DIR first on PATH so the systemctl there is found before any other.
// KORVANE_FAKE_SYSTEMD tells that systemctl where to read unit state and record its calls. The
// destructor restores PATH, which also undoes a test that changed it. An unset PATH comes back as
// an empty one.
class SystemdBackEnd : public ::testing::Test {
 protected:
  SystemdBackEnd() {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (std::string(KORVANE_TEST_SERVICES_DIR) + ":" + oldPath_).c_str(), 1);
    ::setenv("KORVANE_FAKE_SYSTEMD", dir_.Path().c_str(), 1);
    SystemdOptions o;
    // The "units" folder is not created here, so StartTypeAndDisplayName can check that no drop-in
    // made it appear.
    o.unitFolder = dir_.File("units");
    // The odd 7 ms lets StatesMapFromActiveState tell that a start-pending waitHint of 7 comes
    // from this option.
    o.pendingWaitHint = std::chrono::milliseconds(7);
    o.commandTimeout = std::chrono::milliseconds(20000);
    manager_ = std::make_unique<SystemdServiceBackend>(o);
  }
  ~SystemdBackEnd() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("KORVANE_FAKE_SYSTEMD");
  }

  // Writes the two per-unit files the systemctl answers from, each ending in a newline. A unit
  // with neither file reads as unknown to systemd, as "missing" does below.
  void Unit(const std::string& unit, const std::string& active, const std::string& description) {
    test::WriteFileBytes(dir_.File(unit + ".active"), active + "\n");
    test::WriteFileBytes(dir_.File(unit + ".desc"), description + "\n");
  }

  // The argument vectors systemctl was called with.
  std::vector<std::vector<std::string>> Calls() const {
    // Starts with one open record. Each "--end--" line closes it and opens the next, and pop_back
    // drops the open record left after the last marker. For example,
    // "start\n--\nx.service\n--end--\n" gives [[start, --, x.service], []], then [[start, --,
    // x.service]]. An empty log gives [[]], then an empty list.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(test::ReadFileBytes(dir_.File("calls")));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--end--")
        calls.emplace_back();
      else
        calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
  }

  // Declared before manager_, so the backend is destroyed before the folder its unit path points
  // into.
  test::TempDir dir_;
  std::string oldPath_;
  std::unique_ptr<SystemdServiceBackend> manager_;
};

using Args = std::vector<std::string>;

// One unit is rewritten for every row. "bewildered" stands for any ActiveState the backend does
// not know.
TEST_F(SystemdBackEnd, StatesMapFromActiveState) {
  const std::vector<std::pair<std::string, int>> table = {
      {"active", kServiceRunning},      {"reloading", kServiceRunning},     {"inactive", kServiceStopped},
      {"failed", kServiceStopped},      {"activating", kServiceStartPending}, {"deactivating", kServiceStopPending},
      {"bewildered", kServiceStateUnknown}};
  for (const auto& [active, state] : table) {
    Unit("probe.service", active, "Probe");
    const auto s = manager_->QueryStatus("probe");
    // An empty result counts as unknown too, so the last row passes whether or not QueryStatus
    // returns a status.
    EXPECT_EQ(s ? s->state : kServiceStateUnknown, state) << active;
    if (state == kServiceStartPending) {
      EXPECT_EQ(s->checkPoint, 1u);
      EXPECT_EQ(s->waitHint, 7u);
    }
  }
  EXPECT_FALSE(manager_->QueryStatus("missing")) << "an unknown unit cannot be opened";
  // The first recorded call is the show for probe: ".service" is appended, and "--" ends the
  // options so the name can never be read as one.
  EXPECT_EQ(Calls().front(), (Args{"show", "--property=Id,LoadState,ActiveState,Description", "--", "probe.service"}));
}

TEST_F(SystemdBackEnd, StartAndStopRunSystemctlWithAnArgumentVector) {
  Unit("KvMon.service", "inactive", "Korvane Monitoring");
  const auto start = manager_->Start("KvMon");
  EXPECT_TRUE(start.accepted) << start.error;
  EXPECT_EQ(manager_->QueryStatus("KvMon")->state, kServiceRunning);
  EXPECT_FALSE(manager_->Start("KvMon").accepted) << "a running unit is not started again";

  EXPECT_TRUE(manager_->Stop("KvMon").accepted);
  EXPECT_EQ(manager_->QueryStatus("KvMon")->state, kServiceStopped);
  // Stopping a stopped unit is refused, but the result still carries the status that was read.
  const auto again = manager_->Stop("KvMon");
  EXPECT_FALSE(again.accepted);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.status->state, kServiceStopped);

  // The indices count on each Start and Stop first running one show, a refused one running nothing
  // more, and each QueryStatus running one show. That gives show, start, show, show (refused
  // start), show, stop.
  const auto calls = Calls();
  EXPECT_EQ(calls[1], (Args{"start", "--no-ask-password", "--", "KvMon.service"}));
  EXPECT_EQ(calls[5], (Args{"stop", "--no-ask-password", "--", "KvMon.service"}));

  // An empty "<unit>.fail" file makes the systemctl fail the start; its failure text must reach
  // the error.
  test::WriteFileBytes(dir_.File("KvMon.service.fail"), "");
  const auto failed = manager_->Start("KvMon");
  EXPECT_FALSE(failed.accepted);
  EXPECT_NE(failed.error.find("failed"), std::string::npos) << failed.error;
  EXPECT_FALSE(manager_->Start("missing").accepted);
}

// Names with blanks, path parts, quotes, shell syntax, a leading dash, an embedded newline, or no
// text at all must be rejected by UnitName. With no name, QueryStatus, Start and Stop run no
// systemctl at all, so the call log stays empty.
TEST_F(SystemdBackEnd, NamesThatAreNoUnitNamesReachNoSystemctl) {
  for (const std::string name : {"a b", "../x", "x/y", "\"q\"", "$(id)", "a;b", "-h", "--now", "", "a\nb"}) {
    EXPECT_EQ(SystemdServiceBackend::UnitName(name), "") << name;
    EXPECT_FALSE(manager_->QueryStatus(name)) << name;
    EXPECT_FALSE(manager_->Start(name).accepted) << name;
    EXPECT_FALSE(manager_->Stop(name).accepted) << name;
  }
  EXPECT_TRUE(Calls().empty());
  // "@" is allowed, and a name already ending in ".service" is not given a second suffix.
  EXPECT_EQ(SystemdServiceBackend::UnitName("getty@tty1"), "getty@tty1.service");
  EXPECT_EQ(SystemdServiceBackend::UnitName("ssh.service"), "ssh.service");
}

TEST_F(SystemdBackEnd, ListsServicesWithDescriptionsAndFindsKeyNames) {
  Unit("KvMon.service", "active", "Korvane Monitoring");
  Unit("svcSMS.service", "inactive", "Textora SMS gateway");
  const auto listing = manager_->ListServices();
  ASSERT_TRUE(listing.ok) << listing.error;
  // Only the two units given state files here are expected, in this order.
  ASSERT_EQ(listing.services.size(), 2u) << "the template unit is left out";
  EXPECT_EQ(listing.services[0].name, "KvMon");
  EXPECT_EQ(listing.services[0].displayName, "Korvane Monitoring");
  EXPECT_EQ(listing.services[1].displayName, "Textora SMS gateway");
  // The display name is matched without regard to case, and the key name comes back without
  // ".service".
  EXPECT_EQ(manager_->KeyNameFromDisplayName("textora sms GATEWAY"), "svcSMS");
  EXPECT_FALSE(manager_->KeyNameFromDisplayName("Nobody"));
}

TEST_F(SystemdBackEnd, StartTypeAndDisplayName) {
  Unit("KvMon.service", "inactive", "Korvane Monitoring");
  // A start type of AutoStart enables the unit. A display name equal to the current Description
  // writes no drop-in.
  EXPECT_EQ(manager_->ChangeConfig("KvMon", "Korvane Monitoring", kServiceAutoStart), ServiceConfigResult::Changed);
  EXPECT_EQ(test::ReadFileBytes(dir_.File("KvMon.service.enabled")), "enabled\n");
  EXPECT_FALSE(test::FileExists(dir_.File("units"))) << "an unchanged display name needs no drop-in";

  // A new display name goes to a drop-in under "<unit>.d". "%" is doubled, so systemd reads it as
  // a literal percent, and the trailing newline is dropped. A daemon-reload follows the write.
  EXPECT_EQ(manager_->ChangeConfig("KvMon", "Korvane 100% Monitoring\n", kServiceDemandStart),
            ServiceConfigResult::Changed);
  EXPECT_EQ(test::ReadFileBytes(dir_.File("KvMon.service.enabled")), "disabled\n");
  EXPECT_EQ(test::ReadFileBytes(dir_.File("units/KvMon.service.d/korvane-display-name.conf")),
            "[Unit]\nDescription=Korvane 100%% Monitoring\n");
  EXPECT_EQ(Calls().back(), (Args{"daemon-reload", "--no-ask-password"}));

  EXPECT_EQ(manager_->ChangeConfig("missing", "x", kServiceAutoStart), ServiceConfigResult::Failed);
  // 9 is no start type the backend accepts, so the change is refused.
  EXPECT_EQ(manager_->ChangeConfig("KvMon", "x", 9), ServiceConfigResult::Failed);
}

TEST_F(SystemdBackEnd, MissingSystemctlReadsAsUnreadable) {
  ::setenv("PATH", dir_.Path().c_str(), 1);
  EXPECT_FALSE(manager_->QueryStatus("KvMon"));
  EXPECT_FALSE(manager_->Start("KvMon").accepted);
  EXPECT_FALSE(manager_->ListServices().ok);
}

TEST_F(SystemdBackEnd, UnitWriterKeepsArgumentsAndTheKillMode) {
  BuiltinServiceDefinition d;
  d.name = "svcSMS";
  d.displayName = "Textora 100% SMS";
  d.program = "/opt/korvane/bin/TextoraDaemon";
  d.arguments = {"a b", "$HOME", "say \"hi\"", "back\\slash"};
  d.startType = kServiceAutoStart;
  const std::string plain = SystemdServiceBackend::UnitText(d);
  EXPECT_NE(plain.find("Description=Textora 100%% SMS\n"), std::string::npos) << plain;
  // In the unit file, every ExecStart word, the program included, is double-quoted. "$" becomes
  // "$$" so systemd does not expand it, and quotes and backslashes inside a word get a backslash.
  EXPECT_NE(plain.find("ExecStart=\"/opt/korvane/bin/TextoraDaemon\" \"a b\" \"$$HOME\" \"say \\\"hi\\\"\" "
                       "\"back\\\\slash\"\n"),
            std::string::npos)
      << plain;
  // Without KillMode, systemd's default stop ends every process of the service.
  EXPECT_EQ(plain.find("KillMode"), std::string::npos) << "by default a stop ends every process of the service";

  d.killMode = ServiceKillMode::Process;
  // State files are written first, so the unit is known to the systemctl once DefineService
  // reloads.
  Unit("svcSMS.service", "inactive", "Textora 100% SMS");  // what systemd knows after its reload
  manager_->DefineService(d);
  const std::string written = test::ReadFileBytes(dir_.File("units/svcSMS.service"));
  EXPECT_NE(written.find("\nKillMode=process\n"), std::string::npos) << written;
  // DefineService writes exactly UnitText into the unit folder, then runs daemon-reload and,
  // because of AutoStart, enable.
  EXPECT_EQ(written, SystemdServiceBackend::UnitText(d));
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], (Args{"daemon-reload", "--no-ask-password"}));
  EXPECT_EQ(calls.back(), (Args{"enable", "--no-ask-password", "--", "svcSMS.service"}));

  d.name = "../evil";
  // A name with path parts must throw, not write a unit outside the folder.
  EXPECT_THROW(manager_->DefineService(d), ServiceError);
}

}  // namespace
}  // namespace korvane
