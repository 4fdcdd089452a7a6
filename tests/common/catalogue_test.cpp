// Guards the two text catalogues: both hold the same ids, every line is well
// formed, and every id that the code asks for with GetResString(<number>) has
// a text in both.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/common/texts.h"
#include "test_support.h"

namespace korvane {
namespace {

const std::string kEnglish = std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt";
const std::string kGerman = std::string(KORVANE_LOCALIZATION_DIR) + "/Language_de.txt";

// Parses a catalogue strictly; every fault is added to Faults.
std::map<int, std::string> ParseStrict(const std::string& file, std::vector<std::string>& faults) {
  std::map<int, std::string> texts;
  std::istringstream in(test::ReadFileBytes(file));
  std::string line;
  int number = 0;
  const std::regex shape(R"(([1-9][0-9]{0,8})=(.*))");
  while (std::getline(in, line)) {
    ++number;
    const std::string where = file + ":" + std::to_string(number);
    if (!line.empty() && line.back() == '\r') faults.push_back(where + ": CR LF line end");
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      faults.push_back(where + ": not <id>=<text>: " + line);
      continue;
    }
    const int id = std::stoi(m[1]);
    if (m[2].length() == 0) faults.push_back(where + ": empty text");
    if (!texts.emplace(id, m[2]).second) faults.push_back(where + ": id " + std::to_string(id) + " twice");
  }
  return texts;
}

// Ids of GetResString(<number>) calls in the sources (tests excluded: they
// ask for missing ids on purpose).
std::map<int, std::string> IdsUsedInCode() {
  std::map<int, std::string> used;
  const std::filesystem::path root(KORVANE_SOURCE_DIR);
  const std::regex call(R"(GetResString\s*\(\s*([0-9]+)\s*\))");
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with(".") || name.starts_with("build") || name == "tests") it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp") continue;
    const std::string code = test::ReadFileBytes(it->path().string());
    for (std::sregex_iterator m(code.begin(), code.end(), call), end; m != end; ++m)
      used.emplace(std::stoi((*m)[1]), std::filesystem::relative(it->path(), root).string());
  }
  return used;
}

TEST(Catalogues, WellFormedWithTheSameIds) {
  std::vector<std::string> faults;
  const auto en = ParseStrict(kEnglish, faults);
  const auto de = ParseStrict(kGerman, faults);
  for (const auto& f : faults) ADD_FAILURE() << f;
  for (const auto& [id, text] : en)
    if (!de.count(id)) ADD_FAILURE() << "id " << id << " (\"" << text << "\") is missing from the German catalogue";
  for (const auto& [id, text] : de)
    if (!en.count(id)) ADD_FAILURE() << "id " << id << " (\"" << text << "\") is missing from the English catalogue";
  EXPECT_GT(en.size(), 200u);
}

TEST(Catalogues, EveryIdUsedInTheCodeHasBothTexts) {
  std::vector<std::string> faults;
  const auto en = ParseStrict(kEnglish, faults);
  const auto de = ParseStrict(kGerman, faults);
  for (const auto& [id, file] : IdsUsedInCode()) {
    EXPECT_TRUE(en.count(id)) << "GetResString(" << id << ") in " << file << " has no English text";
    EXPECT_TRUE(de.count(id)) << "GetResString(" << id << ") in " << file << " has no German text";
  }
}

// Texts that the programs compare or store must read exactly so, and the
// type words that pick a monitor's dialog must stay apart.
TEST(Catalogues, FunctionalTexts) {
  struct Language {
    std::string file;
    std::map<int, std::string> exact;
  };
  const Language languages[] = {
      {kEnglish, {{148, "minute(s)"}, {149, "hour(s)"}, {44, "Drive"}, {45, "Directory"}, {159, "OK"}}},
      {kGerman, {{148, "Minute(n)"}, {149, "Stunde(n)"}, {44, "Laufwerk"}, {45, "Verzeichnis"}, {159, "OK"}}},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.file);
    ASSERT_TRUE(LoadLanguageLibrary(language.file));
    for (const auto& [id, text] : language.exact) EXPECT_EQ(GetResString(id), text) << id;
    // Type words of the monitor list, and the fixed type words beside them.
    std::set<std::string> types{"ISDN", "Host", "Event Log", "ODBC Data Source", "ODBC Datenquelle", "ODBC",
                                "Drucker", "Printer", "Script", "Drive", "Laufwerk", "Directory", "Verzeichnis"};
    for (int id : {41, 42, 373, 391, 486})
      EXPECT_TRUE(types.insert(GetResString(id)).second) << "type word " << id << " is not distinct";
    EXPECT_NE(GetResString(407), "OK");
    EXPECT_NE(GetResString(407), "N/A");
    EXPECT_EQ(GetResString(194).back(), ' ') << "quoted texts keep their blanks";
    EXPECT_EQ(GetResString(209).front(), ' ');
  }
  UnloadLanguageLibrary();
}

// The English texts of the options dialog's controls are the dialog's own
// design captions.
TEST(Catalogues, EnglishTextsOfTheOptionsDialogAreItsCaptions) {
  const std::map<int, std::string> captions = {
      {81, "Alert Notification"},
      {82, "Always send notification"},
      {83, "Number of maximal alert notifications per monitoring"},
      {87, "Use Authentication"},
      {95, "Send with high priority"},
      {113, "Enable Log"},
      {118, "Overwrite logfile when maximum size is reached"},
      {441, "Backup log file when maximum size is reached"},
      {542, "Reset Database"},
      {543, "Enable logging to database for generating reports"},
  };
  ASSERT_TRUE(LoadLanguageLibrary(kEnglish));
  for (const auto& [id, caption] : captions) EXPECT_EQ(GetResString(id), caption) << id;
  UnloadLanguageLibrary();
}

}  // namespace
}  // namespace korvane
