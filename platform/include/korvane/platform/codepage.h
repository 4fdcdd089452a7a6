#pragma once
// Conversion between the Windows-1252 code page that Korvane's files are
// stored in and the UTF-8 text the programs work with in memory.

#include <string>
#include <string_view>

namespace korvane {

// Windows-1252 bytes to UTF-8. The five bytes that the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 control characters
// of the same value, so every byte sequence survives the round trip.
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 to Windows-1252. A character the code page cannot hold becomes "?".
// A byte that is not part of a valid UTF-8 sequence is kept as it is, so text
// that already is Windows-1252 passes through unchanged.
std::string Utf8ToAnsi(std::string_view utf8);

// Case folding of one Windows-1252 byte (upper to lower case), as the
// platform compares ini and registry names.
unsigned char AnsiFoldCase(unsigned char c);

// Case-insensitive equality of two Windows-1252 texts.
bool AnsiEqualNoCase(std::string_view a, std::string_view b);

// Case-insensitive equality of two UTF-8 texts (compared as Windows-1252).
bool SameTextNoCase(std::string_view utf8a, std::string_view utf8b);

// Upper-case form of a UTF-8 text for the letters of Windows-1252.
std::string AnsiUpperCase(std::string_view utf8);
std::string AnsiLowerCase(std::string_view utf8);

}  // namespace korvane
