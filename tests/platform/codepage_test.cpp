/*
 * Checks the platform's text conversions: a single-byte code page to and from UTF-8, UTF-8 repair
 * and validation, UTF-16 in both byte orders, cutting UTF-8 by UTF-16 units, and case handling.
 * Each test feeds fixed byte strings, or every possible byte or unit, and compares exact results.
 */
#include "korvane/platform/codepage.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CodePage, EveryByteRoundTrips) {
  std::string all;
  // All 256 byte values, NUL and control bytes included, so every byte needs a UTF-8 form that
  // maps back to it.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = AnsiToUtf8(all);
  EXPECT_EQ(Utf8ToAnsi(utf8), all);
}

TEST(CodePage, KnownCharacters) {
  EXPECT_EQ(AnsiToUtf8("\xE4\xA4\x80\x9F"), "\xC3\xA4\xC2\xA4\xE2\x82\xAC\xC5\xB8");  // a-umlaut, currency, euro, Y-diaeresis
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC"), "\x80");
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD x"), "? x") << "not in the code page";
  EXPECT_EQ(Utf8ToAnsi("\xE4\xA4"), "\xE4\xA4") << "bytes that are no UTF-8 pass through";
  // A four-byte character gives a single '?', not one per byte.
  EXPECT_EQ(Utf8ToAnsi("\xF0\x9F\x98\x80"), "?");
}

TEST(CodePage, ValidUtf8ReplacesEveryIllFormedPiece) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "plain \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xE9" "b", "a" + r + "b"},        // a Windows-1252 byte
      {"\xC3", r},                         // half a character at the end
      {"\xE4\xB8x", r + "x"},              // a cut sequence is one piece
      {"\xC0\xAF", r + r},                 // overlong
      {"\xED\xA0\x80", r},                 // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  // Overlong and out-of-range sequences yield one replacement per byte, while a cut sequence
  // yields one for the whole. IsValidUtf8 must be true exactly when ValidUtf8 changes nothing.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ValidUtf8(in), out) << ::testing::PrintToString(in);
    EXPECT_EQ(IsValidUtf8(in), in == out) << ::testing::PrintToString(in);
  }
}

TEST(CodePage, Utf16KeepsEveryCodeUnit) {
  // Every unit alone (unpaired surrogates too), and a pair.
  std::string units;
  // A fixed unit follows each one, so no two surrogates stand side by side and pair up; only the
  // last four bytes form a real pair.
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>(u >> 8));
    units.append("\x20\x00", 2);
  }
  units.append("\x3D\xD8\x00\xDE", 4);  // U+1F600
  const std::string utf8 = Utf16LeToUtf8(units);
  EXPECT_EQ(Utf8ToUtf16Le(utf8), units);
  EXPECT_TRUE(utf8.ends_with("\xF0\x9F\x98\x80"));
  EXPECT_EQ(Utf16LeToUtf8(std::string("A\x00\x42", 3)), "A") << "half a unit at the end is dropped";
  EXPECT_EQ(Utf8ToUtf16Le("\xE9"), std::string("\xFD\xFF", 2)) << "not UTF-8: U+FFFD";

  // Big-endian: the same units with their bytes swapped.
  std::string swapped = units;
  for (std::size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
  EXPECT_EQ(Utf16BeToUtf8(swapped), utf8);
  EXPECT_EQ(Utf8ToUtf16Be(utf8), swapped);
}

TEST(CodePage, PrefixByUtf16UnitsNeverSplitsACharacter) {
  const std::string smile = "\xF0\x9F\x98\x80";  // two units
  // The limit counts UTF-16 units. Each two-byte character is one unit, but the four-byte one
  // counts two, so a limit of 2 after "a" leaves it out whole.
  EXPECT_EQ(Utf8PrefixByUtf16Units("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(Utf8PrefixByUtf16Units("a" + smile, 2), "a");
  EXPECT_EQ(Utf8PrefixByUtf16Units("a" + smile, 3), "a" + smile);
  EXPECT_EQ(Utf8PrefixByUtf16Units("abc", 7), "abc");
}

TEST(CodePage, CaseFolding) {
  EXPECT_TRUE(SameTextNoCase("MonitoryType", "MONITORYTYPE"));
  EXPECT_TRUE(SameTextNoCase("\xC3\x84rger", "\xC3\xA4RGER"));  // Umlaut A
  EXPECT_FALSE(SameTextNoCase("a", "ab"));
  EXPECT_EQ(AnsiUpperCase("german \xC3\xA4\xE4\xB8\xAD"), "GERMAN \xC3\x84\xE4\xB8\xAD");
  EXPECT_EQ(AnsiLowerCase("ENGLISH"), "english");
}

}  // namespace
}  // namespace korvane
