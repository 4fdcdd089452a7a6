// The SMS settings in the gateway's "SMS/SMS.ini".

#include "korvane/config/sms_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane {
namespace {

class SmsSettings : public ::testing::Test {
 protected:
  // Points the gateway's AppPath in the installation registry at a "gateway" folder and creates
  // gateway/SMS beneath it, so that Save finds the folder the INI file lives in.
  SmsSettings() {
    inst_.SetValue(kTextoraKey, "AppPath", inst_.File("gateway"));
    ::mkdir(inst_.File("gateway").c_str(), 0755);
    ::mkdir(inst_.File("gateway/SMS").c_str(), 0755);
  }
  std::string IniName() const { return inst_.File("gateway/SMS/SMS.ini"); }
  test::Installation inst_;
};

TEST_F(SmsSettings, NewObjectAndDefaultsOfAMissingFile) {
  // Only Load supplies defaults: a new object has empty texts and QuerryPIN false.
  TSMSConfig fresh;
  EXPECT_FALSE(fresh.QuerryPIN);
  EXPECT_EQ(fresh.Port, "");
  EXPECT_EQ(fresh.BaudRate, "");

  // Load of a missing file yields COM1 and 9600 without writing anything.
  TSMSConfig c;
  c.Load();
  EXPECT_EQ(c.Port, "COM1");
  EXPECT_EQ(c.BaudRate, "9600");
  EXPECT_FALSE(c.QuerryPIN);
  EXPECT_EQ(c.PIN, "");
  EXPECT_EQ(c.DeviceName, "");
  EXPECT_FALSE(test::FileExists(IniName())) << "loading creates no file";
}

TEST_F(SmsSettings, RoundTripKeepsOrderCipherAndForeignKeys) {
  // The file already holds DeviceName, a key that Save does not write, so the expected bytes show
  // existing keys kept in front and new keys appended in field order with CRLF line ends.
  test::WriteFileBytes(IniName(), "[SMS]\r\nDeviceName=Siemens MC35\r\n");
  TSMSConfig c;
  c.QuerryPIN = true;
  c.Port = "/dev/ttyUSB0";
  c.DefaultRecipient = "+49170123456";
  c.PIN = "4711";
  c.BaudRate = "19200";
  c.LogFile = "/opt/textora/SMS/sms.log";
  c.DataFormat = "8,n,1";
  c.Save();

  // The enciphered PIN is read back from the file first, because its ciphertext cannot be spelt
  // out in the expected bytes.
  const std::string pin = IniFile(IniName()).ReadString("SMS", "PIN", "");
  EXPECT_EQ(test::ReadFileBytes(IniName()),
            "[SMS]\r\nDeviceName=Siemens MC35\r\nQuerryPIN=1\r\nPort=/dev/ttyUSB0\r\nDefaultRecipient=+49170123456\r\n"
            "PIN=" + pin + "\r\nBaudRate=19200\r\nLogFile=/opt/textora/SMS/sms.log\r\nDataFormat=8,n,1\r\n");
  EXPECT_NE(pin, "4711");
  EXPECT_EQ(DecryptText(pin), "4711");

  TSMSConfig back;
  back.Load();
  EXPECT_TRUE(back.QuerryPIN);
  EXPECT_EQ(back.Port, "/dev/ttyUSB0");
  EXPECT_EQ(back.DefaultRecipient, "+49170123456");
  EXPECT_EQ(back.PIN, "4711");
  EXPECT_EQ(back.BaudRate, "19200");
  EXPECT_EQ(back.LogFile, "/opt/textora/SMS/sms.log");
  EXPECT_EQ(back.DataFormat, "8,n,1");
  EXPECT_EQ(back.DeviceName, "Siemens MC35") << "Save leaves DeviceName untouched";
}

TEST_F(SmsSettings, NewFileIsPrivateAndAMissingFolderFails) {
  TSMSConfig c;
  c.PIN = "1234";
  c.Save();
  struct stat st{};
  ASSERT_EQ(::stat(IniName().c_str(), &st), 0);
  // Save creates the file with owner-only permissions, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the enciphered PIN";

  // With AppPath moved to a folder that does not exist, Save throws IniError and creates neither
  // the folder nor the file.
  inst_.SetValue(kTextoraKey, "AppPath", inst_.File("nowhere"));
  EXPECT_THROW(c.Save(), IniError);
  EXPECT_FALSE(test::FileExists(inst_.File("nowhere")));
}

}  // namespace
}  // namespace korvane
