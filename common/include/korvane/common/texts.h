#pragma once
// Texts by id: every text of the user interface, and the engine's status and
// notification texts, are looked up by a positive number in the language
// catalogue that the process loaded ("Localization/Language_en.txt" or
// "Localization/Language_de.txt" of the installation folder).
//
// A catalogue is UTF-8 text, one text per line: "<id>=<text>". Lines starting
// with "#", lines without "=" and lines whose id is no positive number are
// skipped; the first text of an id wins. In a text, "\n", "\t", "\r" and
// "\\" stand for a line feed, a tab, a carriage return and a backslash, and a
// text in double quotes loses them (so it can keep blanks at its ends).

#include <string>

namespace korvane {

// Loads the catalogue File as the process's language library, replacing the
// one loaded before. False when the file cannot be read; no library is
// loaded then.
bool LoadLanguageLibrary(const std::string& fileName);
// Loads the catalogue that GetLanguageLibraryName() names.
bool LoadLanguageLibrary();
// Forgets the loaded catalogue.
void UnloadLanguageLibrary();
// True when a catalogue is loaded.
bool LanguageLibraryLoaded();

// The text of Id: "Resource string for code <Id> not defined!" when Id is not
// positive or no catalogue is loaded, "Invalid Message!" when the catalogue
// has no text for Id. Texts are cut to 255 characters. Never raises.
std::string GetResString(int id);

}  // namespace korvane
