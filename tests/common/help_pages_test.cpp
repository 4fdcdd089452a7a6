// Guards the help pages of the configuration window: every topic that the
// window's code opens exists in English and in German, both languages hold
// the same pages, every link leads to a page (or the stylesheet) that is
// there, the contents page reaches every page, and each page is simple,
// well-formed UTF-8 HTML without scripts or outside resources.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Holds one folder per language and, at its top, the shared stylesheets.
const fs::path kHelpDir(KORVANE_HELP_DIR);
// The language folders as the installation names them, with their sources.
const std::map<std::string, std::string> kLanguages = {{"en", "Help_e"}, {"de", "Help_d"}};

// The ".htm" names that appear as string literals in the code of the window
// and the common routines: the topics handed to the help viewer, by traits,
// tables or calls.
std::map<std::string, std::string> TopicsInCode() {
  // Maps each topic to the source file, relative to the source root, that names it; used only in
  // failure messages.
  std::map<std::string, std::string> topics;
  const fs::path root(KORVANE_SOURCE_DIR);
  // Only a quoted literal of letters, digits and underscores ending in ".htm" is found; a name
  // built at run time is not.
  const std::regex literal(R"xx("([A-Za-z0-9_]+\.htm)")xx");
  for (const char* folder : {"window", "common"}) {
    // A default-made recursive_directory_iterator is the end iterator.
    for (auto it = fs::recursive_directory_iterator(root / folder); it != decltype(it)(); ++it) {
      if (it->is_directory()) {
        // The help folder holds pages, not code, so the scan does not descend into it.
        if (it->path() == kHelpDir) it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string code = test::ReadFileBytes(it->path().string());
      // emplace keeps the first file found for a topic named in several.
      for (std::sregex_iterator m(code.begin(), code.end(), literal), end; m != end; ++m)
        topics.emplace((*m)[1], fs::relative(it->path(), root).string());
    }
  }
  return topics;
}

std::set<std::string> FilesOf(const fs::path& folder, const std::string& extension) {
  std::set<std::string> names;
  // Only regular files whose extension equals the given one; names are stored without folder and
  // duplicates merge in the set.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == extension) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> PagesOf(const std::string& language) { return FilesOf(kHelpDir / language, ".htm"); }

// The values of every href and src attribute of Page.
std::vector<std::string> LinksOf(const std::string& page) {
  std::vector<std::string> links;
  // Case-blind, so HREF counts too; only double-quoted values are seen.
  const std::regex attribute(R"xx(\b(?:href|src)\s*=\s*"([^"]*)")xx", std::regex::icase);
  for (std::sregex_iterator m(page.begin(), page.end(), attribute), end; m != end; ++m) links.push_back((*m)[1]);
  return links;
}

// Checks lead-byte ranges and that each is followed by the right count of continuation bytes
// (10xxxxxx); 0xC0, 0xC1 and bytes above 0xF4 are refused outright.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    int follow = 0;
    if (c < 0x80) follow = 0;
    else if (c >= 0xC2 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else if (c >= 0xF0 && c <= 0xF4) follow = 3;
    else return false;
    // The last follower would lie past the end: for "\xC3", i + 1 = 1 is not below size 1.
    if (i + follow >= text.size()) return false;
    for (int k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

// The faults of Page's markup: unbalanced or misnested elements, a bare "<"
// or "&", scripts, event handlers and inline frames.
std::vector<std::string> MarkupFaults(const std::string& page) {
  // Void elements take no closing tag and are never put on the open stack.
  static const std::set<std::string> kVoid = {"meta", "link", "br", "hr", "img", "col", "wbr"};
  static const std::set<std::string> kForbidden = {"script", "iframe", "object", "embed", "frame", "form"};
  std::vector<std::string> faults;
  std::vector<std::string> open;
  // Groups: 1 the closing slash, 2 the name, 3 the attributes, each double-quoted without '<' or
  // '>', 4 a self-closing slash.
  const std::regex tag(R"(<(/?)([A-Za-z][A-Za-z0-9]*)((?:\s+[A-Za-z-]+(?:\s*=\s*"[^"<>]*")?)*)\s*(/?)>)");
  const std::regex handler(R"(\son[a-z]+\s*=)", std::regex::icase);
  const std::regex entity(R"(&(?:[A-Za-z]+|#[0-9]+|#x[0-9A-Fa-f]+);)");
  std::size_t i = 0;
  while (i < page.size()) {
    const char c = page[i];
    if (c == '&') {
      std::smatch m;
      // Only the next 12 characters are tried, so a longer entity counts as a bare '&'.
      const std::string rest = page.substr(i, 12);
      if (!std::regex_search(rest, m, entity, std::regex_constants::match_continuous))
        faults.push_back("a bare '&' at offset " + std::to_string(i));
      // Step one byte only; the entity's letters are then scanned as plain text.
      ++i;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    if (page.compare(i, 4, "<!--") == 0) {
      const auto end = page.find("-->", i);
      // An unclosed comment ends the scan at once and drops the faults found so far.
      if (end == std::string::npos) return {"an unclosed comment"};
      i = end + 3;
      continue;
    }
    if (page.compare(i, 9, "<!DOCTYPE") == 0) {
      i = page.find('>', i) + 1;
      continue;
    }
    std::smatch m;
    // Takes the text up to and including the next '>', or the rest of the page without one; the
    // whole of it must be one tag, so in "<p>1 < 2</p>" the text "< 2</p>" is reported.
    const std::string rest = page.substr(i, page.find('>', i) == std::string::npos ? std::string::npos
                                                                                   : page.find('>', i) - i + 1);
    if (!std::regex_match(rest, m, tag)) {
      faults.push_back("not a tag: " + rest.substr(0, 40));
      ++i;
      continue;
    }
    std::string name = m[2];
    // Lower-casing lets "<P>" be closed by "</p>".
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string attributes = m[3];
    if (kForbidden.count(name)) faults.push_back("a <" + name + "> element");
    if (std::regex_search(attributes, handler)) faults.push_back("an event handler in <" + name + ">");
    // A closing tag must match the innermost open element; a mismatch is reported without popping,
    // so "<p><em>x</p></em>" also leaves "<p>" never closed.
    if (m[1].length() > 0) {
      if (open.empty() || open.back() != name)
        faults.push_back("</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">"));
      else
        open.pop_back();
    } else if (!kVoid.count(name) && m[4].length() == 0) {
      open.push_back(name);
    }
    i += rest.size();
  }
  for (const auto& name : open) faults.push_back("<" + name + "> is never closed");
  return faults;
}

TEST(HelpPages, EveryTopicTheWindowOpensExistsInBothLanguages) {
  const auto topics = TopicsInCode();
  // The window opens a topic from each monitor dialog, the options pages,
  // the action chooser and the help menu: far more than a handful.
  ASSERT_GE(topics.size(), 15u) << "the topic scan found too little; has the code's form changed?";
  // Welcometopic.htm is the contents page the next test starts from.
  ASSERT_TRUE(topics.count("Welcometopic.htm"));
  for (const auto& [language, installed] : kLanguages) {
    const auto pages = PagesOf(language);
    for (const auto& [topic, where] : topics)
      EXPECT_TRUE(pages.count(topic)) << where << " opens \"" << topic << "\", which " << installed
                                      << " lacks (common/help/" << language << "/)";
  }
}

TEST(HelpPages, BothLanguagesHoldTheSamePages) {
  const auto en = PagesOf("en");
  const auto de = PagesOf("de");
  for (const auto& page : en) EXPECT_TRUE(de.count(page)) << page << " has no German page";
  for (const auto& page : de) EXPECT_TRUE(en.count(page)) << page << " has no English page";
}

TEST(HelpPages, LinksLeadOnlyToPagesThatExist) {
  // The stylesheets at the top of the help folder, which any page may link to.
  const auto shared = FilesOf(kHelpDir, ".css");
  ASSERT_FALSE(shared.empty());
  for (const auto& [language, installed] : kLanguages) {
    const auto pages = PagesOf(language);
    for (const auto& page : pages) {
      const std::string text = test::ReadFileBytes((kHelpDir / language / page).string());
      for (const std::string& link : LinksOf(text)) {
        const std::string where = language + "/" + page + ": link \"" + link + "\"";
        // A colon catches any scheme, such as "http:" or "mailto:"; a leading slash or a backslash
        // names a path outside; an empty link is refused too.
        if (link.empty() || link.find(':') != std::string::npos || link.starts_with("/") ||
            link.find('\\') != std::string::npos) {
          ADD_FAILURE() << where << " leaves the help folder";
          continue;
        }
        // Only the file name before a '#' fragment is checked.
        const std::string file = link.substr(0, link.find('#'));
        if (file.empty()) continue;  // a place on the same page
        // A link must name a page of its own language or a shared stylesheet.
        if (!pages.count(file) && !shared.count(file)) ADD_FAILURE() << where << " leads to no page";
      }
    }
  }
}

TEST(HelpPages, ContentsPageReachesEveryPage) {
  for (const auto& [language, installed] : kLanguages) {
    const auto pages = PagesOf(language);
    ASSERT_TRUE(pages.count("Welcometopic.htm")) << language;
    std::set<std::string> linked;
    for (const auto& link : LinksOf(test::ReadFileBytes((kHelpDir / language / "Welcometopic.htm").string())))
      linked.insert(link.substr(0, link.find('#')));
    for (const auto& page : pages) {
      if (page == "Welcometopic.htm") continue;
      EXPECT_TRUE(linked.count(page)) << language << "/Welcometopic.htm does not list " << page;
    }
  }
}

TEST(HelpPages, PagesAreSimpleUtf8Html) {
  // The title must hold at least one character that is not a blank.
  const std::regex title(R"(<title>[^<]*\S[^<]*</title>)");
  for (const auto& [language, installed] : kLanguages) {
    for (const auto& page : PagesOf(language)) {
      const std::string where = language + "/" + page;
      const std::string text = test::ReadFileBytes((kHelpDir / language / page).string());
      EXPECT_TRUE(IsValidUtf8(text)) << where << " is not UTF-8";
      EXPECT_TRUE(text.starts_with("<!DOCTYPE html>")) << where;
      EXPECT_NE(text.find("<html lang=\"" + language + "\">"), std::string::npos) << where << ": language";
      EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos) << where << ": charset";
      EXPECT_TRUE(std::regex_search(text, title)) << where << ": title";
      for (const auto& fault : MarkupFaults(text)) ADD_FAILURE() << where << ": " << fault;
    }
  }
}

// The markup check itself must see the faults it is there for.
TEST(HelpPages, MarkupCheckFindsBrokenPages) {
  // A page without faults must give none, or every page would fail.
  EXPECT_TRUE(MarkupFaults("<p>a <em>b</em> &amp; c<br></p>").empty());
  const std::vector<std::string> broken = {
      "<p>open",          "<p><em>x</p></em>", "a & b",   "<p>1 < 2</p>",
      "<script></script>", "<p onclick=\"x\">a</p>", "</p>",
  };
  for (const auto& page : broken) EXPECT_FALSE(MarkupFaults(page).empty()) << page;
  EXPECT_FALSE(IsValidUtf8("\xC3"));
  // 0xFC is above 0xF4, so it is no valid lead byte.
  EXPECT_FALSE(IsValidUtf8("Gr\xFC\xDF"));
  EXPECT_TRUE(IsValidUtf8("Gr\xC3\xBC\xC3\x9F"));
}

}  // namespace
}  // namespace korvane
