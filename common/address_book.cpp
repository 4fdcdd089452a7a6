#include "korvane/common/address_book.h"

#include <functional>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

std::string ReadEntryKey(int index, std::string_view key) {
  return IniFile(GetAddressBookFileName()).ReadString(std::to_string(index), key, "");
}

// Calls Visit with the number and name of every entry in order, on one state
// of the file, until Visit returns true. Returns the number it stopped at,
// -1 when it never did.
int ForEachEntryName(const std::function<bool(int, const std::string&)>& visit) {
  int found = -1;
  IniFile(GetAddressBookFileName()).Read([&](const IniDocument& doc) {
    for (int i = 0; doc.SectionExists(std::to_string(i)); ++i) {
      if (visit(i, doc.ReadString(std::to_string(i), "Name", ""))) {
        found = i;
        return;
      }
    }
  });
  return found;
}

}  // namespace

std::string ReadAddressBookEMail(int index) { return ReadEntryKey(index, "EMail"); }
std::string ReadAddressBookPhone(int index) { return ReadEntryKey(index, "Phone"); }
std::string ReadAddressBookHost(int index) { return ReadEntryKey(index, "Host"); }

int FindAddressBookEntry(std::string_view name) {
  return ForEachEntryName([name](int, const std::string& entryName) { return entryName == name; });
}

std::vector<std::string> ListAddressBookNames() {
  std::vector<std::string> names;
  ForEachEntryName([&names](int, const std::string& name) {
    names.push_back(name);
    return false;
  });
  return names;
}

bool AddressBookNameTaken(std::string_view newName, std::string_view oldName) {
  return ForEachEntryName([&](int, const std::string& entryName) {
           return entryName != oldName && entryName == newName;
         }) >= 0;
}

int ReadMonitorAlerts(int index) {
  return IniFile(GetMonitorFileName()).ReadInteger(std::to_string(index), "Alerts", 0);
}

}  // namespace korvane
