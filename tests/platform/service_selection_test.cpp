// The local computer and the choice of the back end.

#include <gtest/gtest.h>

#include "scripted_service_backend.h"
#include "korvane/platform/service_backend.h"
#include "test_support.h"

namespace korvane {
namespace {

TEST(ServiceSelection, LocalComputerNames) {
  const std::string own = LocalComputerName();
  ASSERT_FALSE(own.empty());
  std::string upper = own;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The empty name, a dot, localhost in any case, both loopback addresses, and the machine's own
  // name in either case or after a double backslash all count as local.
  for (const std::string& name : {std::string(), std::string("."), std::string("localhost"), std::string("LocalHost"),
                                 std::string("127.0.0.1"), std::string("::1"), own, upper, "\\\\" + own})
    EXPECT_TRUE(IsLocalComputer(name)) << name;
  // A bare double backslash, another host, another address and a mere prefix of localhost are not
  // local.
  for (const std::string name : {"fileserver.example.org", "10.1.2.3", "\\\\", "local"})
    EXPECT_FALSE(IsLocalComputer(name)) << name;
}

TEST(ServiceSelection, RegistryNamesTheBackEnd) {
  test::Installation inst;
  inst.SetValue("ServiceManager", "builtin");
  // With ServiceManager set to builtin, the folder defaults to services under the app path; a
  // ServiceFolder value replaces it, with its trailing slash dropped.
  auto builtin = std::dynamic_pointer_cast<BuiltinServiceBackend>(CurrentServiceBackend());
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->Folder(), inst.AppPath() + "services");

  inst.SetValue("ServiceFolder", inst.File("elsewhere/"));
  builtin = std::dynamic_pointer_cast<BuiltinServiceBackend>(CurrentServiceBackend());
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->Folder(), inst.File("elsewhere"));

  // The back-end name matches without regard to case.
  inst.SetValue("ServiceManager", "SYSTEMD");
  EXPECT_TRUE(std::dynamic_pointer_cast<SystemdServiceBackend>(CurrentServiceBackend()));

  auto fake = std::make_shared<ScriptedServiceBackend>();
  {
    // ScopedServiceBackend puts the given backend in place only for its own lifetime.
    ScopedServiceBackend scope(fake);
    EXPECT_EQ(CurrentServiceBackend(), fake);
  }
  EXPECT_NE(CurrentServiceBackend(), fake);
}

TEST(ServiceSelection, OtherComputersCannotBeOpened) {
  test::TempDir dir;
  BuiltinServiceBackend builtin(BuiltinServiceOptions{dir.Path(), std::chrono::milliseconds(100)});
  SystemdServiceBackend systemd;
  // The empty name opens the local machine; a remote name is refused by both back ends.
  EXPECT_TRUE(builtin.OpenMachine(""));
  EXPECT_FALSE(builtin.OpenMachine("fileserver"));
  EXPECT_FALSE(systemd.OpenMachine("fileserver"));
}

}  // namespace
}  // namespace korvane
