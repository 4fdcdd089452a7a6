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

// Valid UTF-8 of a text that should be UTF-8: every piece that is not
// (a stray byte, a cut or overlong sequence, an encoded surrogate) becomes
// U+FFFD, one for each ill-formed piece; valid characters stay as they are.
std::string ValidUtf8(std::string_view text);

// UTF-16 little-endian bytes (without their mark) to UTF-8. An unpaired
// surrogate keeps its place in its three-byte form (as generalized UTF-8
// writes it), so Utf8ToUtf16Le gives the same bytes back; a last odd byte,
// half a code unit, is dropped.
std::string Utf16LeToUtf8(std::string_view utf16);

// UTF-8 (surrogates in their three-byte form allowed) to UTF-16
// little-endian bytes without a mark. A piece that is not UTF-8 becomes
// U+FFFD.
std::string Utf8ToUtf16Le(std::string_view utf8);

// The same two conversions for UTF-16 big-endian bytes.
std::string Utf16BeToUtf8(std::string_view utf16);
std::string Utf8ToUtf16Be(std::string_view utf8);

// True when ValidUtf8(text) is text itself: no ill-formed piece, no encoded
// surrogate.
bool IsValidUtf8(std::string_view text);

// The longest start of a UTF-8 text that takes at most `maxUnits` UTF-16
// code units (a character above U+FFFF takes two), never ending inside a
// character.
std::string_view Utf8PrefixByUtf16Units(std::string_view utf8, std::size_t maxUnits);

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
