/*
 * Tests TConfiguration's Load and Save against the settings file named by GetIniFileName, each
 * inside its own test::Installation. Filled gives every field a non-default value, so a round trip
 * proves each key is both written and read back. The saved file is then inspected through IniFile
 * for its permissions, section order, key spelling and enciphered secrets, and for agreement with
 * the SettingsKeys table. Further cases cover keys matched without regard to case, unknown keys
 * kept on save, the fallback for unparsable numbers and the IniError raised when the file cannot
 * be written.
 */
#include "korvane/config/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane {
namespace {

// Every field set to a value other than its default.
TConfiguration Filled() {
  TConfiguration c;
  c.Host = "mail.example.org";
  c.Port = "587";
  c.Username = "mailer";
  // The password has a non-ASCII byte pair, a space and double quotes, so the round trip checks
  // that such characters survive enciphering and storage.
  c.Password = "p\xC3\xA4ss \"word\"";
  c.Sendername = "Korvane";
  c.Senderaddress = "korvane@example.org";
  c.RecipientName = "Ops";
  c.RecipientAddress = "ops@example.org";
  c.DefaultRecipient = "admin@example.org";
  c.Subject = "Alert";
  c.UseAuthentication = true;
  c.HighPriority = true;
  c.SendHTMLALerts = true;
  c.AlwaysNotify = true;
  c.OverwriteLog = true;
  c.BackupLog = true;
  c.AutoStart = true;
  c.MaxNotifications = 7;
  c.UseLog = true;
  c.LogFileSize = 250;
  c.UseTray = true;
  c.AppStartCount = 3;
  // These booleans default to true, so they are set false to differ from their defaults.
  c.AlwaysStartAlertApp = false;
  c.AppAlreadyRunning = false;
  c.NotifiyOnce = true;
  c.NotifiyBackups = true;
  c.WarnForMessenger = true;
  c.AlwaysStartProcess = false;
  c.ProcessStartCount = 4;
  c.LogRefreshInterval = 30;
  c.EnableDBLogging = false;
  c.Modem = false;
  c.PIN = "1234";
  c.Protocol = "PDU";
  c.SMSC = "+491710760000";
  c.Sender = "Korvane";
  c.ComPort = "/dev/ttyUSB0";
  c.Recipient = "+4917012345";
  c.InitializeString = "AT&F";
  c.Parity = "None";
  c.StopBits = "1";
  c.BaudRate = "19200";
  c.DataBits = "8";
  c.QuerryPIN = true;
  c.Destination = "operator";
  c.AlwaysControlSvc = false;
  c.Restarts = "3";
  c.ProxyPort = 3128;
  c.ProxyServer = "proxy.example.org";
  c.ProxyUsername = "proxyuser";
  c.ProxyPassword = "proxypass";
  c.SOCKSProxy = "socks.example.org";
  c.SOCKSPort = "1080";
  c.GenerateSummary = true;
  c.SummaryFile = "/srv/www/status.htm";
  c.SummaryInterval = 5;
  c.SummaryUsername = "reporter";
  c.SummaryPassword = "reportpass";
  c.Computername = "webhost";
  return c;
}

TEST(Configuration, DefaultsWithoutFile) {
  test::Installation inst;
  TConfiguration c;
  c.Load();
  // Load only reads: a missing file leaves the defaults below in place and creates nothing.
  EXPECT_FALSE(test::FileExists(GetIniFileName())) << "a load writes nothing";
  // Only the fields whose loaded default differs from a default-constructed TConfiguration are set
  // here. In both tests LogFile comes from the installation path, not from the file.
  TConfiguration expected;
  expected.Port = "25";
  expected.Restarts = "0";
  expected.MaxNotifications = 1;
  expected.LogFileSize = 10;
  expected.AppStartCount = 1;
  expected.SummaryInterval = 1;
  expected.LogRefreshInterval = 10;
  expected.Modem = true;
  expected.AlwaysControlSvc = true;
  expected.AlwaysStartAlertApp = true;
  expected.AppAlreadyRunning = true;
  expected.AlwaysStartProcess = true;
  expected.EnableDBLogging = true;
  expected.LogFile = inst.AppPath() + "Log/Kv_LogFile.log";
  EXPECT_EQ(c, expected);
}

TEST(Configuration, RoundTripOfEveryKey) {
  test::Installation inst;
  const TConfiguration saved = Filled();
  // Save is callable on a const object, so writing leaves the configuration itself unchanged.
  saved.Save();
  TConfiguration loaded;
  loaded.Load();
  TConfiguration expected = saved;
  expected.LogFile = inst.AppPath() + "Log/Kv_LogFile.log";
  EXPECT_EQ(loaded, expected);

  // A fresh file: owner only, sections in the order of the writes, secrets
  // enciphered and two keys in their written spelling.
  struct stat st{};
  ASSERT_EQ(::stat(GetIniFileName().c_str(), &st), 0);
  // Only the owner may read or write the new file, which holds enciphered credentials.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  IniFile ini(GetIniFileName());
  EXPECT_EQ(ini.ReadSections(),
            (std::vector<std::string>{"SMTP", "General", "SMS", "NetSend", "Services", "Proxy", "Summary"}));
  // The written spellings SenderAddress and Autostart differ from the field names Senderaddress
  // and AutoStart.
  EXPECT_EQ(ini.ReadSection("SMTP")[5], "SenderAddress");
  EXPECT_EQ(ini.ReadSection("General")[3], "Autostart");
  // Summary has Username and Password keys of its own, separate from those of SMTP.
  EXPECT_EQ(ini.ReadSection("Summary"),
            (std::vector<std::string>{"GenerateSummary", "SummaryFile", "SummaryInterval", "Username", "Password",
                                      "Computername"}));
  // The save writes the keys of the one table of settings, in its order.
  std::vector<std::string> written, table;
  // Flattening every section/key pair in file order must reproduce SettingsKeys exactly, so that
  // table alone decides which keys are written, how they are spelled and in what order.
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section)) written.push_back(section + "/" + key);
  for (const SettingKey* key : SettingsKeys())
    table.push_back(std::string(key->section) + "/" + std::string(key->writeName));
  EXPECT_EQ(written, table);
  const std::pair<const char*, const char*> secrets[] = {
      {"SMTP", "Username"},   {"SMTP", "Password"},      {"SMS", "PIN"},          {"Proxy", "ProxyUsername"},
      {"Proxy", "ProxyPassword"}, {"Summary", "Username"}, {"Summary", "Password"}, {"Summary", "Computername"},
  };
  // Each secret is stored as a non-empty string made only of uppercase hexadecimal digits, never
  // as its plain value.
  for (const auto& [section, key] : secrets) {
    const std::string stored = ini.ReadString(section, key, "");
    EXPECT_FALSE(stored.empty()) << section << "/" << key;
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << section << "/" << key;
  }
  // DecryptText turns the stored form back into the exact password.
  EXPECT_EQ(DecryptText(ini.ReadString("SMTP", "Password", "")), saved.Password);
  // Two differently set passwords must be stored differently, which shows that each secret is
  // enciphered from its own field.
  EXPECT_NE(ini.ReadString("Summary", "Password", ""), ini.ReadString("SMTP", "Password", ""))
      << "the mail and the report account are distinct";
}

// Sections and keys are matched regardless of case. A save rewrites a matched entry under the
// spelling already in the file and leaves keys outside the table in place.
TEST(Configuration, KeysMatchWithoutRegardToCaseAndUnknownKeysStay) {
  test::Installation inst;
  test::WriteFileBytes(GetIniFileName(),
                       "[SMTP]\r\nSenderaddress=old@example.org\r\nExtra=kept\r\n"
                       "[general]\r\nAutoStart=1\r\n[Proxy]\r\nProxyPort=abc\r\n"
                       "[Summary]\r\nUsername=\r\nPassword=\r\n");
  TConfiguration c;
  c.Load();
  EXPECT_EQ(c.Senderaddress, "old@example.org");
  EXPECT_TRUE(c.AutoStart);
  // A numeric key holding letters loads as 0.
  EXPECT_EQ(c.ProxyPort, 0) << "letters read as the default";
  EXPECT_EQ(c.SummaryUsername, "");

  c.Senderaddress = "new@example.org";
  c.AutoStart = false;
  c.Save();
  IniFile ini(GetIniFileName());
  const auto smtp = ini.ReadSection("SMTP");
  EXPECT_EQ(std::count(smtp.begin(), smtp.end(), "Senderaddress"), 1) << "the entry keeps its spelling";
  EXPECT_EQ(std::count(smtp.begin(), smtp.end(), "SenderAddress"), 0) << "no second entry";
  // Lookups through IniFile also ignore case.
  EXPECT_EQ(ini.ReadString("SMTP", "senderADDRESS", ""), "new@example.org");
  EXPECT_EQ(ini.ReadString("SMTP", "Extra", ""), "kept");
  EXPECT_FALSE(ini.ReadBool("General", "Autostart", true));
  // The entry keeps the file's spelling AutoStart, not the table's Autostart.
  EXPECT_EQ(ini.ReadSection("General")[0], "AutoStart");
  EXPECT_EQ(ini.ReadString("Summary", "Username", "x"), "") << "an empty secret is stored empty";
  EXPECT_EQ(ini.ReadString("Summary", "Password", "x"), "");
}

TEST(Configuration, UnwritableFileRaises) {
  test::Installation inst;
  // Pointing AppPath at a folder that does not exist makes the settings file unwritable, so Save
  // throws IniError.
  inst.SetValue("AppPath", inst.AppPath() + "no/such/folder");
  EXPECT_THROW(Filled().Save(), IniError);
}

}  // namespace
}  // namespace korvane
