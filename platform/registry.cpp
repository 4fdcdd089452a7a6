/*
 * Keeps registry-style keys and values in an INI file: each key is a section named after its root
 * plus the normalized key path, and each value is an entry whose text carries a type prefix.
 * FileRegistry opens the file afresh on every call. Reads go through CheckReadable, so a missing
 * store reads as empty while an unreadable one raises RegistryError. Writes are owner-only updates
 * whose IniError is rethrown as RegistryError. The process holds one RegistryStore in a slot, made
 * lazily as a FileRegistry on the default path and replaceable through SetRegistry.
 */
#include "korvane/platform/registry.h"
#include "korvane/platform/process_slot.h"
#include <cstring>
#include <cerrno>
#include <unistd.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <map>

#include "korvane/platform/codepage.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

// "SOFTWARE/Halvik\Korvane\" -> "SOFTWARE\Halvik\Korvane"
std::string NormalizeKey(std::string_view key) {
  std::string k(key);
  for (auto& c : k)
    if (c == '/') c = '\\';
  std::string out;
  out.reserve(k.size());
  for (char c : k) {
    // A leading backslash and each backslash that follows another are dropped, so "\a\\b" becomes
    // "a\b".
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

// The root name stands alone for an empty key; LocalMachine with "SOFTWARE/X" gives
// "HKEY_LOCAL_MACHINE\SOFTWARE\X".
std::string SectionName(RegRoot root, std::string_view key) {
  std::string name(RootName(root));
  const std::string k = NormalizeKey(key);
  if (!k.empty()) name += "\\" + k;
  return name;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameTextNoCase(s.substr(0, prefix.size()), prefix);
}

// Compared without letter case; the child must have a backslash right after the parent's length,
// so "A\B" is a parent of "A\B\C" but not of "A\BC".
bool IsParentOrSame(std::string_view parent, std::string_view child) {
  if (SameTextNoCase(parent, child)) return true;
  return child.size() > parent.size() && child[parent.size()] == '\\' && StartsWithNoCase(child, parent);
}

constexpr std::string_view kDword = "dword:";
constexpr std::string_view kExpand = "expand:";

// Quotes text whose edge whitespace would otherwise be lost, or that would read back as quoted or
// typed; a string "dword:5" is stored as "\"dword:5\"" so that Decode returns it as a String.
// Empty text is never quoted.
std::string QuoteIfNeeded(const std::string& s) {
  const bool needs = !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' ||
                                    s.back() == '\t' || s.front() == '"' || s.front() == '\'' ||
                                    StartsWithNoCase(s, kDword) || StartsWithNoCase(s, kExpand));
  return needs ? "\"" + s + "\"" : s;
}

// Only one pair of double quotes enclosing the whole text is removed; single quotes and a lone
// double quote are kept.
std::string Unquote(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return std::string(raw);
}

std::string Encode(const RegValue& v) {
  switch (v.type) {
    case RegType::Integer:
      return std::string(kDword) + std::to_string(v.number);
    case RegType::ExpandString:
      return std::string(kExpand) + QuoteIfNeeded(v.text);
    case RegType::String:
      break;
  }
  return QuoteIfNeeded(v.text);
}

// Prefixes match without letter case; a dword number that ParseIniNumber rejects becomes 0, and
// text with no prefix is a String.
RegValue Decode(std::string_view raw) {
  if (StartsWithNoCase(raw, kDword)) {
    return RegValue::Integer(ParseIniNumber(raw.substr(kDword.size())).value_or(0));
  }
  if (StartsWithNoCase(raw, kExpand)) return RegValue::Expand(Unquote(raw.substr(kExpand.size())));
  return RegValue::String(Unquote(raw));
}

}  // namespace

std::string_view RootName(RegRoot root) {
  return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string DefaultRegistryPath() {
  const char* env = std::getenv("KORVANE_REGISTRY");
  // A set, non-empty KORVANE_REGISTRY wins over the built-in path.
  if (env && *env) return env;
  return "/etc/korvane/registry.ini";
}

// --- FileRegistry ---

namespace {

// A store that exists but cannot be read is an error, never "every value
// missing": a program run by another user would otherwise take defaults (the
// built-in pass phrase among them) that the other programs do not share.
const std::string& CheckReadable(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return file;  // no store yet: every value is missing
    throw RegistryError("The registry store \"" + file + "\" cannot be read (" + std::strerror(errno) + ")");
  }
  if (!S_ISREG(st.st_mode)) throw RegistryError("The registry store \"" + file + "\" is not a regular file");
  // AT_EACCESS checks read access against the effective ids, the ones the later open uses. The
  // file name is returned so that calls can wrap it inline.
  if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0)
    throw RegistryError("The registry store \"" + file + "\" cannot be read (" + std::strerror(errno) + ")");
  return file;
}

}  // namespace

FileRegistry::FileRegistry(std::string fileName) : fileName_(std::move(fileName)) {}

// An empty name resolves the default on every call, so a changed environment variable applies to
// the next call.
std::string FileRegistry::FileName() const { return fileName_.empty() ? DefaultRegistryPath() : fileName_; }

// True when the section or any section below it exists, so a key that holds only subkeys counts as
// existing.
bool FileRegistry::KeyExists(RegRoot root, std::string_view key) {
  const std::string wanted = SectionName(root, key);
  for (const auto& s : IniFile(CheckReadable(FileName())).ReadSections())
    if (IsParentOrSame(wanted, s)) return true;
  return false;
}

void FileRegistry::CreateKey(RegRoot root, std::string_view key) {
  const std::string section = SectionName(root, key);
  const std::string file = FileName();
  const auto slash = file.rfind('/');
  // A slash at position 0 means the file sits in "/", which needs no folder.
  if (slash != std::string::npos && slash > 0) {
    std::error_code ignored;  // a folder that cannot be made shows in the write below
    std::filesystem::create_directories(file.substr(0, slash), ignored);
  }
  try {
    IniFile(FileName(), IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) { doc.AddSection(section); });
  } catch (const IniError& e) {
    throw RegistryError(e.what());
  }
}

std::optional<RegValue> FileRegistry::ReadValue(RegRoot root, std::string_view key, std::string_view name) {
  const std::string file = FileName();
  const auto lookUp = [&]() -> std::optional<RegValue> {
    std::optional<std::string> raw;
    IniFile(CheckReadable(file)).Read([&](const IniDocument& doc) { raw = doc.FindRaw(SectionName(root, key), name); });
    if (!raw) return std::nullopt;
    return Decode(*raw);
  };
  return lookUp();
}

// Writes only into a key whose own section header exists; a key known only through its subkeys
// fails here, so CreateKey must come first.
void FileRegistry::WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) {
  const std::string section = SectionName(root, key);
  const std::string file = FileName();
  try {
    IniFile(file, IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
      if (!doc.HasSectionHeader(section))
        throw RegistryError("Registry key \"" + section + "\" does not exist in \"" + file + "\"");
      doc.WriteString(section, name, Encode(value));
    });
  } catch (const IniError& e) {
    throw RegistryError(e.what());
  }
}

bool FileRegistry::DeleteValue(RegRoot root, std::string_view key, std::string_view name) {
  const std::string section = SectionName(root, key);
  // A read-only check first, so that deleting a missing value never rewrites the file; the result
  // is tested again inside the update, because the file may have changed in between.
  if (!IniFile(CheckReadable(FileName())).ValueExists(section, name)) return false;
  bool removed = false;
  try {
    IniFile(FileName(), IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
      removed = doc.ValueExists(section, name);
      doc.DeleteKey(section, name);
    });
  } catch (const IniError& e) {
    throw RegistryError(e.what());
  }
  return removed;
}

std::vector<std::string> FileRegistry::ValueNames(RegRoot root, std::string_view key) {
  // Lists the entries of that one section only, not those of subkeys.
  return IniFile(CheckReadable(FileName())).ReadSection(SectionName(root, key));
}

// --- the process's store ---

namespace {
ProcessSlot<RegistryStore>& StoreSlot() {
  static ProcessSlot<RegistryStore> slot;
  return slot;
}
}  // namespace

// The first call with no store set installs a FileRegistry with an empty name, that is, on the
// default path.
std::shared_ptr<RegistryStore> Registry() {
  return StoreSlot().GetOrSet([] { return std::make_shared<FileRegistry>(); });
}

// Any exception, and any value for which IsString is false, reads as no value.
std::optional<std::string> ReadProductString(std::string_view name) {
  try {
    const auto value = Registry()->ReadValue(RegRoot::LocalMachine, kProductRegistryKey, name);
    if (value && value->IsString()) return value->text;
  } catch (const std::exception&) {
    // An unreadable store counts as a missing value.
  }
  return std::nullopt;
}

std::shared_ptr<RegistryStore> SetRegistry(std::shared_ptr<RegistryStore> store) {
  // Returns the store that was set before.
  return StoreSlot().Exchange(std::move(store));
}

}  // namespace korvane
