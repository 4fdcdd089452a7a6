/*
 * Loads a text catalogue of "id=text" lines from a file into a map and looks texts up by number. A
 * load builds a new map aside and swaps it in under gMutex. GetResString copies the shared pointer
 * under the lock and reads the map outside it, so a reload or unload never changes a map that a
 * reader holds.
 */
#include "korvane/common/texts.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "korvane/common/paths.h"
#include "korvane/platform/file_io.h"

namespace korvane {

namespace {

using Catalogue = std::unordered_map<int, std::string>;

// The loaded catalogue; replaced whole, read without copying the map.
std::mutex gMutex;
std::shared_ptr<const Catalogue> gCatalogue;

// Counted in characters, not bytes (see CutCharacters).
constexpr std::size_t kMaxTextLength = 255;

// "\n", "\t" and "\\" in a catalogue text stand for a line feed, a tab and a
// backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      // "\r" is read too; any other pair, such as "\x", and a trailing lone backslash stay as
      // written.
      if (n == 'n' || n == 't' || n == 'r' || n == '\\') {
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : '\\');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Cuts a UTF-8 text to at most Max characters.
std::string CutCharacters(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls on a character start: with max 2, "aéb"
    // keeps "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

}  // namespace

bool LoadLanguageLibrary(const std::string& fileName) {
  const std::optional<std::string> bytes = ReadWholeFile(fileName);
  if (!bytes) {
    // An unreadable file also drops the catalogue loaded before.
    UnloadLanguageLibrary();
    return false;
  }
  auto catalogue = std::make_shared<Catalogue>();
  std::istringstream in(*bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;  // not a text line
    int id = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + eq, id);
    // The id must be the whole text before '=', in plain decimal digits and above zero: "12=x"
    // counts, while " 12=x", "+12=x" and "0=x" are skipped.
    if (ec != std::errc() || ptr != line.data() + eq || id <= 0) continue;
    std::string_view text = std::string_view(line).substr(eq + 1);
    // A text in double quotes loses them, so that it can keep blanks at its
    // ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // A repeated id keeps the text of its first line.
    catalogue->try_emplace(id, CutCharacters(Unescape(text), kMaxTextLength));
  }
  std::lock_guard lock(gMutex);
  gCatalogue = std::move(catalogue);
  return true;
}

bool LoadLanguageLibrary() {
  try {
    return LoadLanguageLibrary(GetLanguageLibraryName());
  } catch (...) {
    UnloadLanguageLibrary();
    return false;
  }
}

void UnloadLanguageLibrary() {
  std::lock_guard lock(gMutex);
  gCatalogue.reset();
}

bool LanguageLibraryLoaded() {
  std::lock_guard lock(gMutex);
  return gCatalogue != nullptr;
}

std::string GetResString(int id) {
  const auto undefined = [id] { return "Resource string for code " + std::to_string(id) + " not defined!"; };
  try {
    std::shared_ptr<const Catalogue> catalogue;
    {
      std::lock_guard lock(gMutex);
      catalogue = gCatalogue;
    }
    if (id <= 0 || !catalogue) return undefined();
    const auto it = catalogue->find(id);
    // An id missing from a loaded catalogue gives "Invalid Message!", while id 0 or below, or no
    // catalogue, gives the "not defined" text.
    return it == catalogue->end() ? std::string("Invalid Message!") : it->second;
  } catch (...) {
    return undefined();
  }
}

}  // namespace korvane
