// The registry store read once per pass.

#include "korvane/engine/pass_registry.h"

#include <cctype>
#include <mutex>

namespace korvane {

namespace {

std::string Id(RegRoot root, std::string_view key, std::string_view name) {
  // Root, key and name are joined by newlines and lowered, so cached lookups ignore case.
  // Key-existence entries use an empty name in their own map.
  std::string id = std::string(RootName(root)) + '\n' + std::string(key) + '\n' + std::string(name);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace

void PassRegistry::NewPass() {
  std::unique_lock lock(mutex_);
  // Drops every cached answer, so each later read goes to the store again.
  values_.clear();
  keys_.clear();
}

bool PassRegistry::KeyExists(RegRoot root, std::string_view key) {
  std::string id = Id(root, key, {});
  {
    std::shared_lock lock(mutex_);
    if (const auto it = keys_.find(id); it != keys_.end()) return it->second;
  }
  // The store is asked outside the lock, so two threads may ask at once. emplace keeps the first
  // answer stored.
  const bool exists = store_->KeyExists(root, key);  // an error is not kept
  std::unique_lock lock(mutex_);
  keys_.emplace(std::move(id), exists);
  return exists;
}

std::optional<RegValue> PassRegistry::ReadValue(RegRoot root, std::string_view key, std::string_view name) {
  std::string id = Id(root, key, name);
  {
    std::shared_lock lock(mutex_);
    // Absent values are cached as empty too, so within a pass an absent value is asked of the
    // store once.
    if (const auto it = values_.find(id); it != values_.end()) return it->second;
  }
  auto value = store_->ReadValue(root, key, name);
  std::unique_lock lock(mutex_);
  values_.emplace(std::move(id), value);
  return value;
}

void PassRegistry::CreateKey(RegRoot root, std::string_view key) {
  store_->CreateKey(root, key);
  NewPass();
}

void PassRegistry::WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) {
  // The write goes to the store first, then the whole cache is cleared so later reads see it.
  store_->WriteValue(root, key, name, value);
  NewPass();
}

bool PassRegistry::DeleteValue(RegRoot root, std::string_view key, std::string_view name) {
  const bool removed = store_->DeleteValue(root, key, name);
  NewPass();
  return removed;
}

std::vector<std::string> PassRegistry::ValueNames(RegRoot root, std::string_view key) {
  // Value names are not cached; each call asks the store.
  return store_->ValueNames(root, key);
}

}  // namespace korvane
