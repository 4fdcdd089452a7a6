/*
 * Runs one shared scenario against two RegistryStore implementations, the file-backed FileRegistry
 * and a test RecordingRegistry, so both must keep the same rules. Key paths and value names match
 * without regard to case, and forward slashes or a trailing separator name the same key. The
 * parents of a created key exist, and a write into a missing key throws instead of creating it.
 * Further tests check the store file's permission bits, the environment variable that picks the
 * default file, and that an unparsable file reads as empty but can still be written.
 */
#include "korvane/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "recording_registry.h"
#include "test_support.h"

namespace korvane {
namespace {

constexpr std::string_view kKey = "SOFTWARE\\Halvik\\Korvane";

// Expects an empty store: the first three checks assume no key exists yet.
void ExerciseStore(RegistryStore& reg) {
  EXPECT_FALSE(reg.KeyExists(RegRoot::LocalMachine, kKey));
  EXPECT_FALSE(reg.ReadValue(RegRoot::LocalMachine, kKey, "AppPath"));
  EXPECT_THROW(reg.WriteValue(RegRoot::LocalMachine, kKey, "AppPath", RegValue::String("x")), RegistryError)
      << "a missing key is not created by a write";
  reg.CreateKey(RegRoot::LocalMachine, kKey);
  EXPECT_TRUE(reg.KeyExists(RegRoot::LocalMachine, "software\\HALVIK")) << "parent of an existing key";
  EXPECT_TRUE(reg.KeyExists(RegRoot::LocalMachine, "SOFTWARE/Halvik/Korvane/"));
  EXPECT_FALSE(reg.KeyExists(RegRoot::CurrentUser, kKey));
  // A path whose last component is only the start of a real component does not count as a parent
  // key.
  EXPECT_FALSE(reg.KeyExists(RegRoot::LocalMachine, "SOFTWARE\\Halv"));

  // Each value must read back unchanged and keep its kind, including outer blanks, quotes, text
  // that looks like a typed entry, escaped bytes and a negative integer.
  const std::vector<std::pair<std::string, RegValue>> values = {
      {"AppPath", RegValue::String("/opt/korvane/")},
      {"Empty", RegValue::String("")},
      {"Spaced", RegValue::String("  two blanks  ")},
      {"Quoted", RegValue::String("\"quoted\"")},
      {"LooksTyped", RegValue::String("dword:12")},
      {"Umlaut", RegValue::String("M\xC3\xBCller")},
      {"Expand", RegValue::Expand("$HOME/x")},
      {"HandleMax", RegValue::Integer(1500)},
      {"Negative", RegValue::Integer(-3)},
  };
  for (const auto& [name, value] : values) reg.WriteValue(RegRoot::LocalMachine, kKey, name, value);
  for (const auto& [name, value] : values) {
    // Reading through a lower-case path also proves that key lookup ignores case.
    const auto read = reg.ReadValue(RegRoot::LocalMachine, "software\\halvik\\korvane", name);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*read, value) << name;
  }
  EXPECT_EQ(reg.ReadValue(RegRoot::LocalMachine, kKey, "APPPATH")->text, "/opt/korvane/");
  EXPECT_EQ(reg.ValueNames(RegRoot::LocalMachine, kKey).size(), values.size());
  // DeleteValue reports whether something was removed: true for the case-varied name, then false
  // once the value is gone.
  EXPECT_TRUE(reg.DeleteValue(RegRoot::LocalMachine, kKey, "appPATH"));
  EXPECT_FALSE(reg.DeleteValue(RegRoot::LocalMachine, kKey, "AppPath"));
  EXPECT_FALSE(reg.ReadValue(RegRoot::LocalMachine, kKey, "AppPath"));
}

TEST(Registry, FileStore) {
  test::TempDir dir;
  FileRegistry reg(dir.File("etc/registry.ini"));
  ExerciseStore(reg);
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("etc/registry.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store can hold the pass phrase";
}

TEST(Registry, RecordingStoreAndRefusal) {
  test::RecordingRegistry reg;
  ExerciseStore(reg);
  reg.SetRefuseWrites(true);
  EXPECT_THROW(reg.WriteValue(RegRoot::LocalMachine, kKey, "X", RegValue::String("1")), RegistryError);
  // A refused write is still logged, with the root spelled out in full and the value name appended
  // to the key path.
  EXPECT_EQ(reg.Calls().back(), "write HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane\\X");
  EXPECT_FALSE(reg.ReadValue(RegRoot::LocalMachine, kKey, "X"));
}

TEST(Registry, EnvironmentChoosesTheFile) {
  test::TempDir dir;
  const std::string path = dir.File("reg.ini");
  test::WriteFileBytes(path, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane]\r\nLanguage=german\r\n");
  ::setenv("KORVANE_REGISTRY", path.c_str(), 1);
  EXPECT_EQ(DefaultRegistryPath(), path);
  FileRegistry reg;
  EXPECT_EQ(reg.ReadValue(RegRoot::LocalMachine, kKey, "Language")->text, "german");
  ::unsetenv("KORVANE_REGISTRY");
  EXPECT_EQ(DefaultRegistryPath(), "/etc/korvane/registry.ini");
}

TEST(Registry, BrokenStoreReadsAsEmpty) {
  test::TempDir dir;
  const std::string path = dir.File("reg.ini");
  // Subtracting one from sizeof drops only the literal's final null, so the embedded leading null
  // byte is kept by the length-taking string constructor.
  static const char kJunk[] = "\0\xFF[HKEY_LOCAL_MACHINE\\SOFTWARE\x01\r\n=dword:zz\r\n";
  test::WriteFileBytes(path, std::string(kJunk, sizeof kJunk - 1));
  FileRegistry reg(path);
  EXPECT_FALSE(reg.ReadValue(RegRoot::LocalMachine, kKey, "AppPath"));
  reg.CreateKey(RegRoot::LocalMachine, kKey);
  reg.WriteValue(RegRoot::LocalMachine, kKey, "AppPath", RegValue::String("/x"));
  EXPECT_EQ(reg.ReadValue(RegRoot::LocalMachine, kKey, "AppPath")->text, "/x");
}

}  // namespace
}  // namespace korvane
