#pragma once
// The registry store as a pass of the engine reads it: each value and key
// looked up once per pass (its checks ask for the same few values thousands
// of times), every write passed on and forgetting what was read.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "korvane/platform/registry.h"

namespace korvane {

class PassRegistry : public RegistryStore {
 public:
  explicit PassRegistry(std::shared_ptr<RegistryStore> store) : store_(std::move(store)) {}

  // Forgets what was read: the next lookups see the store as it is now.
  void NewPass();

  bool KeyExists(RegRoot root, std::string_view key) override;
  void CreateKey(RegRoot root, std::string_view key) override;
  std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name) override;
  void WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override;
  bool DeleteValue(RegRoot root, std::string_view key, std::string_view name) override;
  std::vector<std::string> ValueNames(RegRoot root, std::string_view key) override;

 private:
  std::shared_ptr<RegistryStore> store_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::optional<RegValue>> values_;
  std::unordered_map<std::string, bool> keys_;
};

}  // namespace korvane
