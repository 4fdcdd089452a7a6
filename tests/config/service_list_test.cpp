// The service list of a computer, through the scripted service manager.

#include "scripted_service_backend.h"
#include "korvane/config/service_list.h"

#include <gtest/gtest.h>

#include "korvane/platform/service_backend.h"

namespace korvane {
namespace {

// Every test runs against the scripted service manager, which the scope object installs for the
// fixture's lifetime; three services in three different states exist before any test body runs.
class ServiceList : public ::testing::Test {
 protected:
  ServiceList() : fake_(std::make_shared<ScriptedServiceBackend>()), scope_(fake_) {
    fake_->AddService("svcSMS", "textora SMS", kServiceStopped);
    fake_->AddService("KvMon", "Korvane Monitoring", kServiceRunning);
    fake_->AddService("cron", "Regular background program processing daemon", kServiceStartPending);
  }
  std::shared_ptr<ScriptedServiceBackend> fake_;
  // Declared after fake_, so it is built from the backend that already exists and, since members
  // are destroyed in reverse order, it is torn down before that backend.
  ScopedServiceBackend scope_;
};

TEST_F(ServiceList, ListsDisplayNamesSortedAndAppends) {
  TServiceManager list;
  // Both the empty computer name and LocalComputerName() reach the scripted local manager, and the
  // list holds display names rather than key names such as KvMon.
  list.ListServices("");
  const std::vector<std::string> once = {"Korvane Monitoring", "Regular background program processing daemon",
                                         "textora SMS"};
  EXPECT_EQ(list.Services, once);
  list.ListServices(LocalComputerName());
  EXPECT_EQ(list.Services.size(), 6u) << "a second call appends";
  // Index 1 also holding this name shows that all six entries are sorted together, not left as two
  // sorted blocks of three.
  EXPECT_EQ(list.Services[0], "Korvane Monitoring");
  EXPECT_EQ(list.Services[1], "Korvane Monitoring");

  TServiceManager remote;
  // Listing throws for any other computer, whereas the status and key-name queries below answer
  // with an unknown state or an empty string instead.
  EXPECT_THROW(remote.ListServices("fileserver"), ServiceError);
}

TEST_F(ServiceList, StateAndKeyNameByDisplayName) {
  TServiceManager list;
  EXPECT_EQ(list.GetServiceStatus("Korvane Monitoring", ""), kServiceRunning);
  // Display names match in any letter case, and "." names the local computer just as "" does.
  EXPECT_EQ(list.GetServiceStatus("textora sms", "."), kServiceStopped);
  EXPECT_EQ(list.GetServiceStatus("Regular background program processing daemon", ""), kServiceStartPending);
  EXPECT_EQ(list.GetServiceStatus("No Such Service", ""), kServiceStateUnknown);
  EXPECT_EQ(list.GetServiceStatus("Korvane Monitoring", "fileserver"), kServiceStateUnknown);

  EXPECT_EQ(list.GetServiceKeyName("", "Korvane Monitoring"), "KvMon");
  EXPECT_EQ(list.GetServiceKeyName("", "No Such Service"), "");
  EXPECT_EQ(list.GetServiceKeyName("fileserver", "Korvane Monitoring"), "");
  // A 255-character key name does not fit the 254 characters of the answer, so the lookup gives an
  // empty string rather than a cut-off name; 254 characters still come back whole.
  fake_->AddService(std::string(255, 'x'), "Too Long");
  EXPECT_EQ(list.GetServiceKeyName("", "Too Long"), "") << "the answer's buffer holds 254 characters";
  fake_->AddService(std::string(254, 'y'), "Fits");
  EXPECT_EQ(list.GetServiceKeyName("", "Fits"), std::string(254, 'y'));
}

}  // namespace
}  // namespace korvane
