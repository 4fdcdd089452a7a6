// The Linux back end of shutdown, run against stand-in programs only: no
// test ever asks the real systemctl or loginctl.

#include "korvane/platform/machine_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace korvane {
namespace {

class LinuxShutdown : public ::testing::Test {
 protected:
  // A stand-in that records its arguments and exits with `exitCode`.
  std::string StandIn(const std::string& name, int exitCode) {
    const std::string path = dir_.File(name);
    test::WriteFileBytes(path, "#!/bin/sh\necho \"$@\" >> '" + dir_.File("calls") + "'\nexit " +
                                   std::to_string(exitCode) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Calls() const {
    return test::FileExists(dir_.File("calls")) ? test::ReadFileBytes(dir_.File("calls")) : std::string();
  }
  test::TempDir dir_;
};

TEST_F(LinuxShutdown, AsksLogindWithoutForce) {
  LinuxMachineControlOptions options;
  options.systemctl = StandIn("systemctl", 0);
  options.loginctl = StandIn("loginctl", 0);
  LinuxMachineControl control(options);
  EXPECT_TRUE(control.Shutdown(ShutdownKind::Reboot));
  EXPECT_TRUE(control.Shutdown(ShutdownKind::PowerOff));
  // Reboot and power-off both go to systemctl with --check-inhibitors=yes and without --force, so
  // active inhibitors can still stop them.
  std::string expected =
      "--no-ask-password --check-inhibitors=yes reboot\n--no-ask-password --check-inhibitors=yes poweroff\n";
  const std::string session = LinuxMachineControl::SessionToLogOff();
  // LogOff depends on whether this environment has a session. When SessionToLogOff finds none,
  // Shutdown returns false, loginctl is never called, and nothing is added to the expected calls.
  EXPECT_EQ(control.Shutdown(ShutdownKind::LogOff), !session.empty()) << "no session, nothing to log off";
  if (!session.empty()) expected += "--no-ask-password terminate-session " + session + "\n";
  // A single string comparison also checks the order: both systemctl lines come before the
  // loginctl line.
  EXPECT_EQ(Calls(), expected);
}

TEST_F(LinuxShutdown, ARefusalIsFalse) {
  LinuxMachineControlOptions options;
  // A nonzero exit from systemctl becomes false.
  options.systemctl = StandIn("systemctl", 1);
  EXPECT_FALSE(LinuxMachineControl(options).Shutdown(ShutdownKind::Reboot));
  // A path to a file that does not exist cannot start, and Shutdown reports that as false too.
  options.systemctl = dir_.File("missing");
  EXPECT_FALSE(LinuxMachineControl(options).Shutdown(ShutdownKind::PowerOff));
}

TEST(LinuxPrivileges, UnknownNamesAreFalse) {
  LinuxMachineControl control;
  EXPECT_FALSE(control.EnablePrivilege("SeNoSuchPrivilege", true));
  EXPECT_FALSE(control.EnablePrivilege("", true));
  // Privilege names are matched regardless of case.
  EXPECT_EQ(LinuxMachineControl::CapabilityOf("seshutdownprivilege"), LinuxMachineControl::CapabilityOf("SeShutdownPrivilege"));
}

}  // namespace
}  // namespace korvane
