/*
 * Resolves where the suite's files live, mostly from string values under the LocalMachine root of
 * the registry store, and counts entries of INI files. Each registry-based function comes as a
 * pair: one takes a RegistryStore, and the other forwards the store from Registry(). The lenient
 * reader returns an empty string for a missing value, while the strict reader throws RegistryError
 * for a missing key or value. Both throw when the value is not a string. The writer and the
 * existence check turn every exception into false.
 */
#include "korvane/common/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "korvane/platform/ini_file.h"

namespace korvane {

// Appends '/' only when it is not already the last character, so "/opt/k" becomes "/opt/k/",
// "/opt/k/" is unchanged, and an empty folder becomes "/".
std::string IncludeTrailingSlash(std::string_view folder) {
  std::string f(folder);
  if (f.empty() || f.back() != '/') f.push_back('/');
  return f;
}

std::string ReadMachineRegistryString(std::string_view key, std::string_view name) {
  return ReadMachineRegistryString(*Registry(), key, name);
}

// A missing value gives an empty string, but a value of another type throws rather than being read
// as text.
std::string ReadMachineRegistryString(RegistryStore& registry, std::string_view key, std::string_view name) {
  const auto value = registry.ReadValue(RegRoot::LocalMachine, key, name);
  if (!value) return std::string();
  if (!value->IsString())
    throw RegistryError("Registry value \"" + std::string(name) + "\" of \"" + std::string(key) +
                        "\" is not a string");
  return value->text;
}

// Never creates the key: an absent key gives false, and so does any exception raised by the store
// or by the write.
bool WriteMachineRegistryString(std::string_view key, std::string_view name, std::string_view value) {
  try {
    auto reg = Registry();
    if (!reg->KeyExists(RegRoot::LocalMachine, key)) return false;
    reg->WriteValue(RegRoot::LocalMachine, key, name, RegValue::String(std::string(value)));
    return true;
  } catch (...) {
    return false;
  }
}

bool RegistryValueExists(RegRoot root, std::string_view key, std::string_view name) {
  try {
    auto reg = Registry();
    // KeyExists is checked first, so ReadValue is called only for a key that exists.
    return reg->KeyExists(root, key) && reg->ReadValue(root, key, name).has_value();
  } catch (...) {
    return false;
  }
}

std::string ReadMachineRegistryStringStrict(std::string_view key, std::string_view name) {
  return ReadMachineRegistryStringStrict(*Registry(), key, name);
}

// Throws a distinct RegistryError for a key that cannot be opened, for a missing value and for a
// non-string value, so the caller never gets an empty string for any of these.
std::string ReadMachineRegistryStringStrict(RegistryStore& registry, std::string_view key, std::string_view name) {
  if (!registry.KeyExists(RegRoot::LocalMachine, key))
    throw RegistryError("Registry key \"" + std::string(key) + "\" cannot be opened");
  const auto value = registry.ReadValue(RegRoot::LocalMachine, key, name);
  if (!value)
    throw RegistryError("Registry value \"" + std::string(name) + "\" of \"" + std::string(key) +
                        "\" does not exist");
  if (!value->IsString())
    throw RegistryError("Registry value \"" + std::string(name) + "\" of \"" + std::string(key) +
                        "\" is not a string");
  return value->text;
}

std::string GetAppPath() { return GetAppPath(*Registry()); }

std::string GetAppPath(RegistryStore& registry) {
  // The trailing slash lets callers append file names directly, as the INI name functions below
  // do.
  return IncludeTrailingSlash(ReadMachineRegistryString(registry, kKorvaneKey, "AppPath"));
}

std::string GetIniFileName() { return GetAppPath() + "Korvane.ini"; }

std::string GetIniFileName(RegistryStore& registry) { return GetAppPath(registry) + "Korvane.ini"; }

std::string GetTempIniFileName() { return GetAppPath() + "Temp.ini"; }

std::string GetTempIniFileName(RegistryStore& registry) { return GetAppPath(registry) + "Temp.ini"; }

std::string GetAddressBookFileName() {
  // Uses the strict reader, so a missing AppPath throws instead of yielding a path under "/".
  return IncludeTrailingSlash(ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath")) +
         "Addressbook/AddressBook.dat";
}

namespace {

// The registry value MonFile, and that the file exists (created empty when
// missing).
std::string LookUpMonitorFile(RegistryStore& registry) {
  // An empty MonFile value is returned as it is, without any file being touched.
  std::string name = ReadMachineRegistryStringStrict(registry, kKorvaneKey, "MonFile");
  if (!name.empty() && ::access(name.c_str(), F_OK) != 0) {
    // The monitor file holds enciphered secrets: readable by its owner only.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return name;
}

}  // namespace

std::string GetMonitorFileName() { return LookUpMonitorFile(*Registry()); }

std::string GetMonitorFileName(RegistryStore& registry) { return LookUpMonitorFile(registry); }

std::string GetProgramDir() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length n. An
  // error falls back to "./".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  // Keeps the slash, e.g. "/opt/k/bin/app" gives "/opt/k/bin/".
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

// Relative to the running executable's folder, not to AppPath.
std::string GetLocalSmsDir() { return GetProgramDir() + "SMS/"; }

std::string GetLanguageLibraryName() {
  const std::string language = GetLocalizationLanguage();
  // Only the exact lowercase value "german" selects the German file. Any other value, including an
  // empty one, selects English.
  return GetAppPath() + (language == "german" ? "Localization/Language_de.txt" : "Localization/Language_en.txt");
}

std::string GetLocalizationLanguage() {
  try {
    // A wrongly typed value counts as no language. Exceptions other than RegistryError still
    // propagate.
    return ReadMachineRegistryString(kKorvaneKey, "Language");
  } catch (const RegistryError&) {
    return std::string();
  }
}

int CountNumberedSections(const std::string& fileName) {
  int count = 0;
  // count stays 0 unless Read runs the callback.
  IniFile(fileName).Read([&](const IniDocument& doc) { count = CountNumberedSections(doc); });
  return count;
}

int CountSectionKeys(const std::string& fileName, std::string_view section) {
  // The number of entries ReadSection returns, narrowed to int.
  return static_cast<int>(IniFile(fileName).ReadSection(section).size());
}

}  // namespace korvane
