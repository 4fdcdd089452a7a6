#pragma once
// The machine's registry of settings: keys holding typed values (strings,
// expandable strings, integers). Key paths use "\" between their parts, as
// "SOFTWARE\Halvik\Korvane"; key and value names match without regard to
// letter case.
//
// The store on disk is an ini file, by default /etc/korvane/registry.ini, or
// the file that the environment variable KORVANE_REGISTRY names. Each key is a
// section named by its root and path; each value a line:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Halvik\Korvane]
//   AppPath=/opt/korvane
//   HandleMax=dword:1500
//   Greeting=expand:$HOME/hello
//
// A string that could be mistaken for a typed value, or that begins or ends
// in blanks, is written in double quotes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RegRoot { LocalMachine, CurrentUser };

enum class RegType { String, ExpandString, Integer };

struct RegValue {
  RegType type = RegType::String;
  std::string text;         // String, ExpandString
  std::int64_t number = 0;  // Integer

  static RegValue String(std::string s) { return {RegType::String, std::move(s), 0}; }
  static RegValue Expand(std::string s) { return {RegType::ExpandString, std::move(s), 0}; }
  static RegValue Integer(std::int64_t n) { return {RegType::Integer, std::string(), n}; }
  bool IsString() const { return type != RegType::Integer; }
  bool operator==(const RegValue&) const = default;
};

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view RootName(RegRoot root);

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // True when the key, or a key below it, exists.
  virtual bool KeyExists(RegRoot root, std::string_view key) = 0;
  // Creates the key (with its parents); nothing when it exists. Raises
  // RegistryError when the store cannot be written.
  virtual void CreateKey(RegRoot root, std::string_view key) = 0;
  // The value; empty when the key or the value does not exist.
  virtual std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name) = 0;
  // Writes the value into an existing key. Raises RegistryError when the key
  // does not exist or the store cannot be written.
  virtual void WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) = 0;
  // Removes the value; False when it was not there.
  virtual bool DeleteValue(RegRoot root, std::string_view key, std::string_view name) = 0;
  // The names of the key's values, in stored order.
  virtual std::vector<std::string> ValueNames(RegRoot root, std::string_view key) = 0;
};

// The store kept in an ini file. With an empty file name the file is the one
// that KORVANE_REGISTRY names at the moment of each call, else the default.
class FileRegistry : public RegistryStore {
 public:
  explicit FileRegistry(std::string fileName = std::string());

  std::string FileName() const;

  bool KeyExists(RegRoot root, std::string_view key) override;
  void CreateKey(RegRoot root, std::string_view key) override;
  std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name) override;
  void WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override;
  bool DeleteValue(RegRoot root, std::string_view key, std::string_view name) override;
  std::vector<std::string> ValueNames(RegRoot root, std::string_view key) override;

 private:
  std::string fileName_;
};

// The product's key of the machine's registry.
inline constexpr std::string_view kProductRegistryKey = "SOFTWARE\\Halvik\\Korvane";

// A string value (plain or expandable) of the product key; empty when it is
// missing, holds a number, or the store cannot be read. Never raises.
std::optional<std::string> ReadProductString(std::string_view name);

// The store path: KORVANE_REGISTRY when set and not empty, else
// /etc/korvane/registry.ini.
std::string DefaultRegistryPath();

// The registry the programs use: a FileRegistry on DefaultRegistryPath()
// unless another store was set.
std::shared_ptr<RegistryStore> Registry();
// Sets the store for the whole process (tests); nullptr returns to the
// default. Returns the previous store.
std::shared_ptr<RegistryStore> SetRegistry(std::shared_ptr<RegistryStore> store);

// Sets a store for the lifetime of the object and restores the previous one.
using ScopedRegistry = ScopedOverride<SetRegistry>;

}  // namespace korvane
