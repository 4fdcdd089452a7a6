#include "korvane/common/default_recipients.h"

#include <gtest/gtest.h>

#include "korvane/common/paths.h"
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
  test::WriteFileBytes(GetIniFileName(), "[SMTP]\r\nDefaultRecipient=night@example.com\r\n");
  EXPECT_EQ(GetDefaultMailRecipient(), "night@example.com");
  EXPECT_EQ(GetDefaultNetSendRecipient(), "");
}

}  // namespace
}  // namespace korvane
