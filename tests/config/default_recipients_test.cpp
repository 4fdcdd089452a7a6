/*
 * Tests that the default mail, net-send and SMS recipients are read afresh on each call. The mail
 * and net-send recipients come from the application's settings file. The SMS recipient comes from
 * a separate file placed by the gateway's AppPath value under kTextoraKey.
 */
#include "korvane/config/default_recipients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/registry.h"
#include "test_support.h"

namespace korvane {
namespace {

TEST(DefaultRecipients, ReadAfreshFromTheSettings) {
  test::Installation inst;
  EXPECT_EQ(GetDefaultMailRecipient(), "") << "no settings file";
  EXPECT_EQ(GetDefaultNetSendRecipient(), "");
  test::WriteFileBytes(GetIniFileName(),
                       "[SMTP]\r\nDefaultRecipient=ops@example.com\r\n[NetSend]\r\nDestination=admin\r\n");
  EXPECT_EQ(GetDefaultMailRecipient(), "ops@example.com");
  EXPECT_EQ(GetDefaultNetSendRecipient(), "admin");
  // A rewrite between calls changes the results, and a section missing from the new file gives an
  // empty net-send recipient.
  test::WriteFileBytes(GetIniFileName(), "[SMTP]\r\nDefaultRecipient=night@example.com\r\n");
  EXPECT_EQ(GetDefaultMailRecipient(), "night@example.com");
  EXPECT_EQ(GetDefaultNetSendRecipient(), "");
}

TEST(DefaultRecipients, SmsFromTheGatewaySettings) {
  test::Installation inst;
  // The SMS settings file is expected in the SMS subfolder of the path stored here.
  inst.SetValue(kTextoraKey, "AppPath", inst.File("gateway"));
  EXPECT_EQ(GetDefaultSmsRecipient(), "") << "no settings file";
  ASSERT_EQ(::mkdir(inst.File("gateway").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inst.File("gateway/SMS").c_str(), 0755), 0);
  test::WriteFileBytes(GetSmsIniFileName(), "[SMS]\r\nPort=/dev/ttyUSB0\r\nDefaultRecipient=+49170123456\r\n");
  EXPECT_EQ(GetDefaultSmsRecipient(), "+49170123456");
  test::WriteFileBytes(GetSmsIniFileName(), "[SMS]\r\nDefaultRecipient=+4930999\r\n");
  EXPECT_EQ(GetDefaultSmsRecipient(), "+4930999");
  // Once this value is removed, the SMS file can no longer be located.
  inst.Registry().DeleteValue(RegRoot::LocalMachine, kTextoraKey, "AppPath");
  EXPECT_EQ(GetDefaultSmsRecipient(), "") << "no gateway set up";
}

}  // namespace
}  // namespace korvane
