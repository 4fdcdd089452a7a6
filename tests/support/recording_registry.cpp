/*
 * Wraps a file-backed registry kept in a temporary folder of its own. Every call first passes
 * through Record, which logs a line made of the verb and the path: the root's name, the key and
 * the value name, joined by backslashes. For a write while refusal is on, Record throws before the
 * store is touched. A refused write therefore leaves the stored values unchanged but still shows
 * in Calls.
 */
#include "recording_registry.h"

namespace korvane::test {

// dir_ is declared before store_, so the folder already exists when the store's file path is taken
// from it.
RecordingRegistry::RecordingRegistry() : store_(dir_.File("registry.ini")) {}

void RecordingRegistry::Record(const std::string& what, RegRoot root, std::string_view key, std::string_view name,
                               bool writes) {
  std::string path = std::string(RootName(root));
  std::string k(key);
  while (!k.empty() && (k.back() == '\\' || k.back() == '/')) k.pop_back();
  if (!k.empty()) path += "\\" + k;
  if (!name.empty()) path += "\\" + std::string(name);
  std::lock_guard lock(mutex_);
  calls_.push_back(what + " " + path);
  if (writes && refuse_) throw RegistryError("Access denied to registry key \"" + path + "\"");
}

bool RecordingRegistry::KeyExists(RegRoot root, std::string_view key) {
  Record("exists", root, key);
  return store_.KeyExists(root, key);
}

void RecordingRegistry::CreateKey(RegRoot root, std::string_view key) {
  Record("create", root, key, {}, true);
  store_.CreateKey(root, key);
}

std::optional<RegValue> RecordingRegistry::ReadValue(RegRoot root, std::string_view key, std::string_view name) {
  Record("read", root, key, name);
  return store_.ReadValue(root, key, name);
}

void RecordingRegistry::WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) {
  Record("write", root, key, name, true);
  store_.WriteValue(root, key, name, value);
}

bool RecordingRegistry::DeleteValue(RegRoot root, std::string_view key, std::string_view name) {
  Record("delete", root, key, name, true);
  return store_.DeleteValue(root, key, name);
}

std::vector<std::string> RecordingRegistry::ValueNames(RegRoot root, std::string_view key) {
  Record("names", root, key);
  return store_.ValueNames(root, key);
}

void RecordingRegistry::SetRefuseWrites(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<std::string> RecordingRegistry::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace korvane::test
