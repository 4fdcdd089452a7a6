#pragma once
// A registry store for tests: it records every call and can refuse writes.
// Its values live in a store file of its own in a temporary folder, read and
// written by the real file store, so it behaves as the programs' store does.

#include <mutex>
#include <string>
#include <vector>

#include "korvane/platform/registry.h"
#include "test_support.h"

namespace korvane::test {

class RecordingRegistry final : public RegistryStore {
 public:
  RecordingRegistry();

  bool KeyExists(RegRoot root, std::string_view key) override;
  void CreateKey(RegRoot root, std::string_view key) override;
  std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name) override;
  void WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override;
  bool DeleteValue(RegRoot root, std::string_view key, std::string_view name) override;
  std::vector<std::string> ValueNames(RegRoot root, std::string_view key) override;

  // Every write after this raises RegistryError ("access denied").
  void SetRefuseWrites(bool refuse);
  // "read HKEY_LOCAL_MACHINE\...\Name", "write ...", "create ...", ...
  std::vector<std::string> Calls() const;

 private:
  // Records the call; raises when it writes and writes are refused.
  void Record(const std::string& what, RegRoot root, std::string_view key, std::string_view name = {},
              bool writes = false);

  TempDir dir_;
  FileRegistry store_;
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::string> calls_;
};

}  // namespace korvane::test
