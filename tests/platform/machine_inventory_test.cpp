// The machine's serial ports from a made-up sysfs folder, and its ODBC data
// sources from unixODBC with the SQLite driver.

#include "korvane/platform/machine_inventory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "test_support.h"

namespace korvane {
namespace {

// A tty folder counts as a serial port only if it has a "device" entry, so tty1 and console are
// left out.
TEST(MachineInventory, SerialPortsAreTtysWithADevice) {
  test::TempDir sys;
  for (const char* name : {"ttyS0", "ttyS10", "ttyS2", "ttyUSB0", "ttyACM0"})
    std::filesystem::create_directories(sys.File(name) + "/device");
  std::filesystem::create_directories(sys.File("tty1"));
  std::filesystem::create_directories(sys.File("console"));
  std::filesystem::create_directories(sys.File("devices/acm1"));
  std::filesystem::create_directories(sys.File("ttyACM1"));
  // ttyACM1's "device" is a symlink to a folder, and it still counts.
  std::filesystem::create_directory_symlink(sys.File("devices/acm1"), sys.File("ttyACM1") + "/device");

  // Names come back with /dev/ in front and sorted so that numbers compare as numbers: ttyS2 comes
  // before ttyS10, and the ACM ports come before the S ports, which come before the USB port.
  EXPECT_EQ(LinuxMachineInventory(sys.Path()).SerialPorts(),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                                      "/dev/ttyUSB0"}));
  // A sysfs folder that does not exist gives an empty list.
  EXPECT_TRUE(LinuxMachineInventory(sys.File("missing")).SerialPorts().empty());
}

TEST(MachineInventory, SystemOdbcDataSourcesOnly) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("odbcinst.ini"),
                       "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n");
  test::WriteFileBytes(dir.File("odbc.ini"),
                       "[KorvaneLog]\nDriver=SQLite3\nDatabase=" + dir.File("log.db") +
                           "\n\n[Reports]\nDriver=SQLite3\nDatabase=" + dir.File("reports.db") + "\n");
  std::filesystem::create_directory(dir.File("home"));
  test::WriteFileBytes(dir.File("home/.odbc.ini"), "[UserOnly]\nDriver=SQLite3\nDatabase=/dev/null\n");
  ::setenv("ODBCSYSINI", dir.Path().c_str(), 1);
  ::setenv("HOME", dir.File("home").c_str(), 1);
  ::unsetenv("ODBCINI");

  // Only the two system data sources appear, in file order. UserOnly, from the user's file, is
  // left out.
  EXPECT_EQ(LinuxMachineInventory().OdbcDataSources(), (std::vector<std::string>{"KorvaneLog", "Reports"}));
}

}  // namespace
}  // namespace korvane
