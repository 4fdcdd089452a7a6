#pragma once
// The product's registry values, the installation folder and the fixed file
// names under it, and the count of numbered ini sections.
//
// Folders returned here always end in "/".

#include <string>
#include <string_view>

#include "korvane/platform/registry.h"

namespace korvane {

// Registry keys of the products (under HKEY_LOCAL_MACHINE).
inline constexpr std::string_view kKorvaneKey = kProductRegistryKey;
inline constexpr std::string_view kTextoraKey = "SOFTWARE\\Halvik\\Textora";

// The string value Name of Key under HKEY_LOCAL_MACHINE; "" when the key or
// the value is missing. Raises RegistryError when the value is not a string.
std::string ReadMachineRegistryString(std::string_view key, std::string_view name);

// Writes Name as a string value into the existing Key under
// HKEY_LOCAL_MACHINE. False when nothing was written: the key does not exist
// or the write failed. Never raises.
bool WriteMachineRegistryString(std::string_view key, std::string_view name, std::string_view value);

// True when Key exists under Root and holds a value Name.
bool RegistryValueExists(RegRoot root, std::string_view key, std::string_view name);

// The string value Name of Key under HKEY_LOCAL_MACHINE. Raises
// RegistryError when the key cannot be opened, or the value is missing or is
// not a string (plain or expandable).
std::string ReadMachineRegistryStringStrict(std::string_view key, std::string_view name);

// The installation folder: AppPath with "/" appended when it has none; "/"
// when AppPath is missing.
std::string GetAppPath();
// GetAppPath() + "Korvane.ini"
std::string GetIniFileName();
// GetAppPath() + "Temp.ini"
std::string GetTempIniFileName();
// AppPath (strict read) + "/Addressbook/AddressBook.dat"
std::string GetAddressBookFileName();
// MonFile (strict read), unchanged; the file is created empty when missing.
std::string GetMonitorFileName();
// Folder of the running program's own file.
std::string GetProgramDir();
// GetProgramDir() + "SMS/"
std::string GetLocalSmsDir();

// GetAppPath() + "Localization/Language_de.txt" when the language value is
// exactly "german", else GetAppPath() + "Localization/Language_en.txt".
std::string GetLanguageLibraryName();
// The registry value Language; "" when it or the key is missing.
std::string GetLocalizationLanguage();

// Number of sections "0", "1", ... that follow one another in the file, each
// holding at least one key.
int CountNumberedSections(const std::string& fileName);
// Number of keys in Section; 0 when it is missing.
int CountSectionKeys(const std::string& fileName, std::string_view section);

// The same reads from `registry` rather than the process's store (Registry()):
// the engine's checks read the store as their pass does.
std::string ReadMachineRegistryString(RegistryStore& registry, std::string_view key, std::string_view name);
std::string ReadMachineRegistryStringStrict(RegistryStore& registry, std::string_view key, std::string_view name);
std::string GetAppPath(RegistryStore& registry);
std::string GetIniFileName(RegistryStore& registry);
std::string GetTempIniFileName(RegistryStore& registry);
std::string GetMonitorFileName(RegistryStore& registry);

// Appends "/" to a folder that does not end in one.
std::string IncludeTrailingSlash(std::string_view folder);

}  // namespace korvane
