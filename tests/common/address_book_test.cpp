/*
 * Tests the address book readers, which work on an INI-style file Addressbook/AddressBook.dat
 * whose sections are numbered [0], [1] and so on. WriteBook writes raw bytes to that file. The
 * readers depend on the installation's AppPath setting: once it is deleted they throw
 * RegistryError, while a missing file or folder only gives empty results or -1. ReadMonitorAlerts
 * reads the Alerts key of the file named by the MonFile setting.
 */
#include "korvane/common/address_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvane/common/paths.h"
#include "test_support.h"

namespace korvane {
namespace {

class AddressBook : public ::testing::Test {
 protected:
  // The result of mkdir is not checked; the byte write follows either way.
  void WriteBook(std::string_view bytes) {
    ::mkdir(inst.File("Addressbook").c_str(), 0755);
    test::WriteFileBytes(inst.File("Addressbook/AddressBook.dat"), bytes);
  }
  test::Installation inst;
};

TEST_F(AddressBook, LookupsStopAtTheFirstGap) {
  // Stored in Windows-1252: "J\xFCrgen" is "Jürgen".
  WriteBook(
      "[0]\r\nType=Person\r\nName=Alice\r\nEMail=alice@example.com\r\nPhone=+491701234\r\n"
      "[1]\r\nType=Host\r\nName=J\xFCrgen\r\nHost=srv1\r\n"
      "[3]\r\nType=Person\r\nName=Carol\r\nEMail=carol@example.com\r\n");
  // Section [2] is missing, so lookups and listing stop after [1] and never reach [3].
  EXPECT_EQ(FindAddressBookEntry("Alice"), 0);
  // The UTF-8 name matches the stored Windows-1252 bytes.
  EXPECT_EQ(FindAddressBookEntry("Jürgen"), 1);
  EXPECT_EQ(FindAddressBookEntry("alice"), -1) << "names compare with case";
  EXPECT_EQ(FindAddressBookEntry("Carol"), -1) << "an entry after a gap is not seen";
  EXPECT_EQ(FindAddressBookEntry(""), -1);
  EXPECT_FALSE(AddressBookNameTaken("Carol", ""));
  EXPECT_EQ(ListAddressBookNames(), (std::vector<std::string>{"Alice", "Jürgen"}));

  EXPECT_EQ(ReadAddressBookEMail(0), "alice@example.com");
  EXPECT_EQ(ReadAddressBookPhone(0), "+491701234");
  EXPECT_EQ(ReadAddressBookHost(0), "");
  EXPECT_EQ(ReadAddressBookHost(1), "srv1");
  EXPECT_EQ(ReadAddressBookEMail(1), "");
  // An index past the gap, or a negative index, gives "" like a missing key.
  EXPECT_EQ(ReadAddressBookEMail(2), "");
  EXPECT_EQ(ReadAddressBookEMail(-1), "");
}

TEST_F(AddressBook, NameTaken) {
  WriteBook("[0]\r\nName=X\r\n[1]\r\nName=X\r\n[2]\r\nName=Y\r\n");
  // The second argument is the entry's old name; every entry bearing it is skipped, and names
  // compare with case.
  EXPECT_FALSE(AddressBookNameTaken("X", "X")) << "every entry named like the old name is passed over";
  EXPECT_TRUE(AddressBookNameTaken("Y", "X"));
  EXPECT_TRUE(AddressBookNameTaken("X", ""));
  EXPECT_FALSE(AddressBookNameTaken("y", ""));
  EXPECT_FALSE(AddressBookNameTaken("Z", ""));
}

TEST_F(AddressBook, MissingFileOrFolder) {
  EXPECT_EQ(ReadAddressBookEMail(0), "");
  EXPECT_EQ(FindAddressBookEntry("Alice"), -1);
  EXPECT_FALSE(AddressBookNameTaken("Alice", ""));
  EXPECT_TRUE(ListAddressBookNames().empty());
  inst.DeleteValue("AppPath");
  EXPECT_THROW(FindAddressBookEntry("Alice"), RegistryError);
  EXPECT_THROW(ReadAddressBookPhone(0), RegistryError);
}

TEST_F(AddressBook, MonitorAlerts) {
  inst.SetValue("MonFile", inst.File("monitors.mon"));
  test::WriteFileBytes(inst.File("monitors.mon"),
                       "[0]\r\nMonitoryType=SERVICE\r\nAlerts=3\r\n[1]\r\nAlerts=many\r\n[2]\r\nStatus=OK\r\n");
  EXPECT_EQ(ReadMonitorAlerts(0), 3);
  // A non-numeric value, a missing key and a missing section each give 0.
  EXPECT_EQ(ReadMonitorAlerts(1), 0);
  EXPECT_EQ(ReadMonitorAlerts(2), 0);
  EXPECT_EQ(ReadMonitorAlerts(7), 0);
  inst.DeleteValue("MonFile");
  EXPECT_THROW(ReadMonitorAlerts(0), RegistryError);
}

}  // namespace
}  // namespace korvane
