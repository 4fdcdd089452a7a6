// The install routine's systemd units: quoting and refusals.

#include <gtest/gtest.h>

#include <filesystem>

#include "korvane/common/service_install.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A systemd target whose systemctl is the fake in the test folder. KORVANE_FAKE_SYSTEMD points
// that fake at dir_, where it records its calls and looks for fail-* marker files.
class UnitInstall : public ::testing::Test {
 protected:
  UnitInstall() {
    target_.unitFolder = dir_.File("units");
    target_.systemctl = std::string(KORVANE_TEST_SERVICE_DIR) + "/systemctl";
    fs::create_directories(target_.unitFolder);
    ::setenv("KORVANE_FAKE_SYSTEMD", dir_.Path().c_str(), 1);
  }
  std::string Unit(const std::string& name) const { return test::ReadFileBytes(target_.unitFolder + "/" + name + ".service"); }

  test::TempDir dir_;
  ServiceInstallTarget target_;
};

// The program path holds a space and a double quote. The arguments hold a space, a $ and a
// backslash.
TEST_F(UnitInstall, QuotesProgramAndArgumentsSoSystemdTakesThemLiterally) {
  ServiceInstallSpec spec{"svcSMS", "Textora 100% SMS", kServiceDemandStart, "/opt/my korvane/bin/Textora\"Daemon",
                          {"a b", "$HOME", "back\\slash"}, false};
  ASSERT_FALSE(InstallService(spec, target_));
  const std::string unit = Unit("svcSMS");
  // A % in the description is doubled to %% so systemd takes it literally.
  EXPECT_NE(unit.find("\nDescription=Textora 100%% SMS\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my korvane/bin/Textora\\\"Daemon\" \"a b\" \"$$HOME\" \"back\\\\slash\"\n"),
            std::string::npos)
      << unit;
  // The last field of the spec is false here, so no KillMode line is written.
  EXPECT_EQ(unit.find("KillMode"), std::string::npos) << "the whole service stops unless asked otherwise";
  // The fake records each argument of a call on its own line. A service started on demand gets
  // "disable", with "--" before the unit name.
  EXPECT_NE(test::ReadFileBytes(dir_.File("calls")).find("disable\n--no-ask-password\n--\nsvcSMS.service\n"), std::string::npos)
      << "a service started on demand is not enabled";
}

TEST_F(UnitInstall, RefusesWhatWouldBreakTheUnitAndWritesNothing) {
  // The refused cases are a space in the name, a newline in the description, a relative program
  // path and a newline in an argument. Each must fail without writing a file.
  const std::vector<ServiceInstallSpec> bad = {
      {"Kv Mon", "x", kServiceAutoStart, "/bin/true", {}, true},
      {"KvMon", "two\nlines", kServiceAutoStart, "/bin/true", {}, true},
      {"KvMon", "x", kServiceAutoStart, "relative/path", {}, true},
      {"KvMon", "x", kServiceAutoStart, "/bin/true", {"new\nline"}, true},
  };
  for (const auto& spec : bad) EXPECT_TRUE(InstallService(spec, target_)) << spec.name << " " << spec.program;
  EXPECT_TRUE(test::ListDir(target_.unitFolder).empty());
}

TEST_F(UnitInstall, AFailingEnableIsReported) {
  // The marker file makes the fake systemctl's enable fail; the error must say "Access denied".
  test::WriteFileBytes(dir_.File("fail-enable"), "");
  const auto error = InstallService({"KvMon", "Korvane Monitoring", kServiceAutoStart, "/bin/true", {}, true}, target_);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Access denied"), std::string::npos) << *error;
}

TEST_F(UnitInstall, AFailedInstallLeavesTheUnitFolderAsItWas) {
  const std::string dropIn = target_.unitFolder + "/KvMon.service.d/korvane-registry.conf";
  ServiceInstallSpec spec{"KvMon", "Korvane Monitoring", kServiceAutoStart, "/bin/true", {}, true};
  ::setenv("KORVANE_REGISTRY", "/srv/first/registry.ini", 1);
  // Where systemd does not run, it takes no unit.
  test::WriteFileBytes(dir_.File("fail-daemon-reload"), "");
  EXPECT_TRUE(InstallService(spec, target_));
  EXPECT_TRUE(test::ListDir(target_.unitFolder).empty());
  // A unit folder the installation had to make goes as well.
  target_.unitFolder = dir_.File("made/units");
  // A unit folder that did not exist before the install is removed again when the install fails.
  EXPECT_TRUE(InstallService(spec, target_));
  EXPECT_FALSE(test::FileExists(target_.unitFolder));
  target_.unitFolder = dir_.File("units");

  // Over an earlier installation, a failed one leaves that as it was.
  fs::remove(dir_.File("fail-daemon-reload"));
  // A successful install first, whose unit and drop-in are kept for comparison.
  ASSERT_FALSE(InstallService(spec, target_));
  const std::string unitBefore = Unit("KvMon");
  const std::string dropInBefore = test::ReadFileBytes(dropIn);
  test::WriteFileBytes(dir_.File("fail-enable"), "");
  spec.program = "/bin/false";
  ::setenv("KORVANE_REGISTRY", "/srv/second/registry.ini", 1);
  // The second install fails at enable with a new program and a new registry path. The earlier
  // unit and drop-in come back unchanged, and no other file is left in the folder.
  EXPECT_TRUE(InstallService(spec, target_));
  EXPECT_EQ(Unit("KvMon"), unitBefore);
  EXPECT_EQ(test::ReadFileBytes(dropIn), dropInBefore);
  EXPECT_EQ(test::ListDir(target_.unitFolder), (std::vector<std::string>{"KvMon.service", "KvMon.service.d"}));
  ::unsetenv("KORVANE_REGISTRY");
}

TEST_F(UnitInstall, TheRegistryStoreOfTheInstallationGoesWithTheUnit) {
  const ServiceInstallSpec spec{"KvMon", "Korvane Monitoring", kServiceAutoStart, "/bin/true", {}, true};
  const std::string dropIn = target_.unitFolder + "/KvMon.service.d/korvane-registry.conf";
  ::setenv("KORVANE_REGISTRY", "/srv/kv 100%/reg\"istry.ini", 1);
  ASSERT_FALSE(InstallService(spec, target_));
  // The registry path from the environment goes into the drop-in quoted and escaped: % becomes %%
  // and " becomes \".
  EXPECT_EQ(test::ReadFileBytes(dropIn),
            "[Service]\nEnvironment=\"KORVANE_REGISTRY=/srv/kv 100%%/reg\\\"istry.ini\"\n");
  // Installed again without a store of its own: the machine's store.
  ::unsetenv("KORVANE_REGISTRY");
  // Installed again without the variable, the unit stays but its registry drop-in is removed.
  ASSERT_FALSE(InstallService(spec, target_));
  EXPECT_FALSE(test::FileExists(dropIn));
  EXPECT_TRUE(test::FileExists(target_.unitFolder + "/KvMon.service"));
}

TEST(BuiltinInstall, AStopOfTheMainProcessOnlyIsKeptInTheEntry) {
  test::TempDir dir;
  ServiceInstallTarget target;
  target.kind = ServiceInstallTarget::Kind::Builtin;
  target.builtinFolder = dir.File("services");
  BuiltinServiceBackend manager({target.builtinFolder});
  // Installing twice over the same entry: true stores the Process kill mode and false
  // ControlGroup, and the second install replaces the first one's mode.
  for (const bool mainOnly : {true, false}) {
    ASSERT_FALSE(InstallService({"KvMon", "Korvane Monitoring", kServiceAutoStart, "/bin/true", {}, mainOnly}, target));
    EXPECT_EQ(manager.ReadDefinition("KvMon")->killMode,
              mainOnly ? ServiceKillMode::Process : ServiceKillMode::ControlGroup);
  }
}

}  // namespace
}  // namespace korvane
