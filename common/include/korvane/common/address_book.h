#pragma once
// The address book ("Addressbook/AddressBook.dat" of the installation
// folder): one section per entry, numbered "0", "1", ... without gaps (the
// list ends at the first missing or empty number), keys Type ("Person" or
// "Host"), Name (unique among the entries, compared exactly), EMail and
// Phone (persons), Host (hosts). And the alert count of a monitor.
//
// Every routine reads the file afresh. A missing file gives "", -1 or False;
// a missing AppPath raises RegistryError (GetAddressBookFileName).

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// EMail, Phone or Host of entry Index; "" when missing.
std::string ReadAddressBookEMail(int index);
std::string ReadAddressBookPhone(int index);
std::string ReadAddressBookHost(int index);

// Number of the first entry whose Name is Name exactly (case included); -1
// when none is.
int FindAddressBookEntry(std::string_view name);

// The names of all entries in entry order (persons and hosts).
std::vector<std::string> ListAddressBookNames();

// True when an entry whose Name is not OldName bears the Name NewName (exact
// comparisons). OldName is the edited entry's former name, "" for a new one.
bool AddressBookNameTaken(std::string_view newName, std::string_view oldName);

// Alerts of monitor Index in the monitor file; 0 when missing or no number.
// Raises RegistryError when MonFile is missing (GetMonitorFileName).
int ReadMonitorAlerts(int index);

}  // namespace korvane
