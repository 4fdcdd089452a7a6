/*
 * Tests the language catalogue: a text file of "id=text" lines loaded by LoadLanguageLibrary and
 * read through GetResString. The tests cover the fallback messages, the 255-character cut, the
 * "\n" escape, and lines that are skipped in broken files. They also cover how the installation's
 * Language value picks the catalogue and the help folder. TearDown unloads the catalogue so none
 * carries over into the next test.
 */
#include "korvane/common/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvane/common/desktop.h"
#include "korvane/common/paths.h"
#include "test_support.h"

namespace korvane {
namespace {

class Texts : public ::testing::Test {
 protected:
  void TearDown() override { UnloadLanguageLibrary(); }
};

TEST_F(Texts, FallbacksAndCut) {
  UnloadLanguageLibrary();
  // With no catalogue loaded, every id gets the "not defined" text.
  EXPECT_EQ(GetResString(148), "Resource string for code 148 not defined!");

  test::TempDir dir;
  const std::string file = dir.File("Language_en.txt");
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  test::WriteFileBytes(file, "# comment\n5=five\n7=" + std::string(300, 'x') + "\n8=" + umlauts +
                                 "\n9=two\\nlines\r\n");
  ASSERT_TRUE(LoadLanguageLibrary(file));
  EXPECT_EQ(GetResString(5), "five");
  // With a catalogue loaded, ids of 0 or below still get "not defined", while a positive id the
  // file lacks gets "Invalid Message!".
  EXPECT_EQ(GetResString(0), "Resource string for code 0 not defined!");
  EXPECT_EQ(GetResString(-5), "Resource string for code -5 not defined!");
  EXPECT_EQ(GetResString(999), "Invalid Message!");
  EXPECT_EQ(GetResString(7), std::string(255, 'x'));
  // 300 two-byte characters (600 bytes) are cut to 255 characters, that is 510 bytes, so no
  // character is split.
  EXPECT_EQ(GetResString(8), umlauts.substr(0, 510)) << "255 characters, not bytes";
  // A backslash followed by n in the file becomes a line break; the CRLF at the line's end is not
  // part of the text.
  EXPECT_EQ(GetResString(9), "two\nlines");
}

// Lines without "=", with an empty, non-positive, oversized or non-numeric id, or with control
// bytes are skipped. A repeated id keeps its first text, and "6=" gives an empty text rather than
// a missing one.
TEST_F(Texts, BrokenCataloguesNeverFail) {
  test::TempDir dir;
  const std::string file = dir.File("broken.txt");
  std::string content =
      "no equals sign\n=empty id\n-3=negative\n0=zero\n99999999999=too big\n12x=junk\n5=first\n5=second\n";
  // The explicit length of 7 keeps the embedded NUL byte in the content.
  content += std::string("\x01\xFF\xFE=\x00\x80\n", 7);
  content += "6=\n";
  test::WriteFileBytes(file, content);
  ASSERT_TRUE(LoadLanguageLibrary(file));
  EXPECT_EQ(GetResString(5), "first");
  EXPECT_EQ(GetResString(6), "");
  EXPECT_EQ(GetResString(12), "Invalid Message!");
  EXPECT_EQ(GetResString(-3), "Resource string for code -3 not defined!");

  // A failed load also drops the catalogue loaded before it, so id 5 falls back again.
  EXPECT_FALSE(LoadLanguageLibrary(dir.File("missing.txt")));
  EXPECT_FALSE(LanguageLibraryLoaded());
  EXPECT_EQ(GetResString(5), "Resource string for code 5 not defined!");
  EXPECT_FALSE(LoadLanguageLibrary(dir.Path())) << "a folder is no catalogue";
}

// The language value chooses the catalogue (German only for exactly
// "german") and the help pages (English only when upper-cased "ENGLISH").
TEST_F(Texts, LanguageChoice) {
  test::Installation inst;
  std::filesystem::create_directory(inst.File("Localization"));
  for (const char* name : {"Language_en.txt", "Language_de.txt"})
    std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/" + name, inst.File("Localization/") + name);
  struct Case {
    const char* value;  // nullptr: missing
    const char* minutes;
    const char* help;
  };
  const Case cases[] = {
      {"german", "Minute(n)", "Help_d/"}, {"German", "minute(s)", "Help_d/"}, {"ENGLISH", "minute(s)", "Help_e/"},
      {"english", "minute(s)", "Help_e/"}, {"", "minute(s)", "Help_d/"},     {nullptr, "minute(s)", "Help_d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    if (c.value)
      inst.SetValue("Language", c.value);
    else
      inst.DeleteValue("Language");
    // Without a path, the catalogue comes from the installation's Localization folder, chosen by
    // the Language value.
    ASSERT_TRUE(LoadLanguageLibrary());
    EXPECT_EQ(GetResString(148), c.minutes);
    EXPECT_EQ(GetHelpFileName(), inst.AppPath() + c.help) << "a missing language never raises";
  }
  // A missing Language never throws, but a missing AppPath makes GetHelpFileName throw
  // RegistryError.
  inst.DeleteValue("AppPath");
  EXPECT_THROW(GetHelpFileName(), RegistryError);
}

}  // namespace
}  // namespace korvane
