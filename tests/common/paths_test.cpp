/*
 * Checks how install paths, file names and the language library are derived from string values
 * under the product's machine registry key. It also checks how the registry read and write helpers
 * treat a missing key, a wrong value type and a refused write. Each test gets its own registry:
 * test::Installation supplies one whose values SetValue and DeleteValue change, while
 * ScopedRegistry installs a bare RecordingRegistry for as long as the scope lives. The last test
 * covers the INI helpers that count numbered sections and the keys of one section.
 */
#include "korvane/common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvane/platform/ini_file.h"
#include "recording_registry.h"
#include "test_support.h"

namespace korvane {
namespace {

// AppPath gets a trailing slash only when it lacks one, so the value with and without the slash
// gives the same INI path.
TEST(Paths, AppPathAndFileNames) {
  test::Installation inst;
  inst.SetValue("AppPath", "/opt/korvane");
  EXPECT_EQ(GetAppPath(), "/opt/korvane/");
  EXPECT_EQ(GetIniFileName(), "/opt/korvane/Korvane.ini");
  inst.SetValue("AppPath", "/opt/korvane/");
  EXPECT_EQ(GetIniFileName(), "/opt/korvane/Korvane.ini");
  EXPECT_EQ(GetTempIniFileName(), "/opt/korvane/Temp.ini");
  EXPECT_EQ(GetAddressBookFileName(), "/opt/korvane/Addressbook/AddressBook.dat");
  // Without AppPath the lenient readers fall back to the root folder, while the address book name
  // reads its value strictly and throws.
  inst.DeleteValue("AppPath");
  EXPECT_EQ(GetAppPath(), "/");
  EXPECT_EQ(GetIniFileName(), "/Korvane.ini");
  EXPECT_THROW(GetAddressBookFileName(), RegistryError) << "strict read";
}

// Not even the key exists here: reads give empty text, the monitor file name still throws, and a
// write fails rather than creating the key.
TEST(Paths, NoProductKey) {
  ScopedRegistry scope(std::make_shared<test::RecordingRegistry>());
  EXPECT_EQ(ReadMachineRegistryString(kKorvaneKey, "AppPath"), "");
  EXPECT_EQ(GetIniFileName(), "/Korvane.ini");
  EXPECT_THROW(GetMonitorFileName(), RegistryError);
  EXPECT_EQ(GetLocalizationLanguage(), "");
  EXPECT_FALSE(WriteMachineRegistryString(kKorvaneKey, "Language", "german")) << "nothing was written";
  EXPECT_FALSE(RegistryValueExists(RegRoot::LocalMachine, kKorvaneKey, "Language"));
}

TEST(Paths, RegistryReadsAndWrites) {
  auto mem = std::make_shared<test::RecordingRegistry>();
  ScopedRegistry scope(mem);
  mem->CreateKey(RegRoot::LocalMachine, kKorvaneKey);
  EXPECT_TRUE(WriteMachineRegistryString(kKorvaneKey, "MonFile", "/tmp/x.mon"));
  // Value names match without regard to case: "monfile" finds the value written as "MonFile".
  EXPECT_TRUE(RegistryValueExists(RegRoot::LocalMachine, kKorvaneKey, "monfile"));
  EXPECT_EQ(ReadMachineRegistryString(kKorvaneKey, "MonFile"), "/tmp/x.mon");
  mem->WriteValue(RegRoot::LocalMachine, kKorvaneKey, "HandleMax", RegValue::Integer(5));
  // An integer value throws even through the lenient reader, which forgives only a missing value.
  EXPECT_THROW(ReadMachineRegistryString(kKorvaneKey, "HandleMax"), RegistryError);
  EXPECT_THROW(ReadMachineRegistryStringStrict(kKorvaneKey, "HandleMax"), RegistryError);
  EXPECT_THROW(ReadMachineRegistryStringStrict(kKorvaneKey, "Missing"), RegistryError);
  mem->WriteValue(RegRoot::LocalMachine, kKorvaneKey, "Exp", RegValue::Expand("$X"));
  // An expandable string comes back as stored, with "$X" not expanded.
  EXPECT_EQ(ReadMachineRegistryStringStrict(kKorvaneKey, "Exp"), "$X");
  mem->SetRefuseWrites(true);
  EXPECT_FALSE(WriteMachineRegistryString(kKorvaneKey, "MonFile", "/other")) << "a refused write is no success";
  EXPECT_EQ(ReadMachineRegistryString(kKorvaneKey, "MonFile"), "/tmp/x.mon");
}

TEST(Paths, MonitorFileIsCreatedWhenMissing) {
  test::Installation inst;
  const std::string mon = inst.File("monitors.mon");
  inst.SetValue("MonFile", mon);
  // Asking for the monitor file name creates the file, empty and with mode 0600, when it is
  // missing.
  EXPECT_EQ(GetMonitorFileName(), mon);
  ASSERT_TRUE(test::FileExists(mon));
  EXPECT_EQ(test::ReadFileBytes(mon), "");
  struct stat st{};
  ASSERT_EQ(::stat(mon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  test::WriteFileBytes(mon, "[0]\r\nMonitoryType=FILE\r\n");
  EXPECT_EQ(GetMonitorFileName(), mon);
  EXPECT_EQ(test::ReadFileBytes(mon), "[0]\r\nMonitoryType=FILE\r\n") << "an existing file is untouched";
  // When the folder does not exist, the name is still returned and no error is raised.
  inst.SetValue("MonFile", inst.File("no/such/folder.mon"));
  EXPECT_EQ(GetMonitorFileName(), inst.File("no/such/folder.mon")) << "passed over in silence";
}

// Only the exact lowercase "german" picks the German library; "German", "GERMAN", "english" and an
// empty value all fall to Language_en.txt, while GetLocalizationLanguage hands back the stored
// value unchanged.
TEST(Paths, LanguageLibrary) {
  test::Installation inst;
  const struct {
    const char* value;
    const char* file;
  } cases[] = {{"german", "Language_de.txt"}, {"German", "Language_en.txt"}, {"GERMAN", "Language_en.txt"},
               {"english", "Language_en.txt"}, {"", "Language_en.txt"}};
  for (const auto& c : cases) {
    inst.SetValue("Language", c.value);
    EXPECT_EQ(GetLanguageLibraryName(), inst.AppPath() + "Localization/" + c.file) << c.value;
    EXPECT_EQ(GetLocalizationLanguage(), c.value);
  }
  inst.DeleteValue("Language");
  EXPECT_EQ(GetLanguageLibraryName(), inst.AppPath() + "Localization/Language_en.txt");
}

// The program folder is returned with a trailing slash and exists on disk; the local SMS folder is
// its "SMS/" subfolder.
TEST(Paths, ProgramDir) {
  const std::string dir = GetProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(test::FileExists(dir));
  EXPECT_EQ(GetLocalSmsDir(), dir + "SMS/");
}

// Counting runs from [0] upward and stops at the first number that is missing or holds no key:
// [0],[1],[3] gives 2; an empty [0] gives 0; [1] written before [0] still gives 2; a [1] holding
// only a comment line gives 1.
TEST(NumberedSections, Counts) {
  test::TempDir dir;
  const std::string f = dir.File("list.ini");
  const struct {
    const char* bytes;
    int count;
  } cases[] = {
      {"", 0},
      {"[0]\r\na=1\r\n[1]\r\na=1\r\n[3]\r\na=1\r\n", 2},
      {"[0]\r\n[1]\r\na=1\r\n", 0},
      {"[1]\r\na=1\r\n[0]\r\nb=1\r\n", 2},
      {"[0]\r\na=1\r\n[1]\r\n;only a comment\r\n[2]\r\na=1\r\n", 1},
  };
  for (const auto& c : cases) {
    test::WriteFileBytes(f, c.bytes);
    EXPECT_EQ(CountNumberedSections(f), c.count) << c.bytes;
  }
  // Section names match without regard to case and the ";c=3" comment line is not a key, so [S]
  // counts 2 for "s"; an absent section and a missing file both count 0.
  test::WriteFileBytes(f, "[S]\r\na=1\r\nb=2\r\n;c=3\r\n");
  EXPECT_EQ(CountSectionKeys(f, "s"), 2);
  EXPECT_EQ(CountSectionKeys(f, "T"), 0);
  EXPECT_EQ(CountNumberedSections(dir.File("missing.ini")), 0);
}

}  // namespace
}  // namespace korvane
