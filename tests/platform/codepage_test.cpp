#include "korvane/platform/codepage.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CodePage, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = AnsiToUtf8(all);
  EXPECT_EQ(Utf8ToAnsi(utf8), all);
}

TEST(CodePage, KnownCharacters) {
  EXPECT_EQ(AnsiToUtf8("\xE4\xA4\x80\x9F"), "\xC3\xA4\xC2\xA4\xE2\x82\xAC\xC5\xB8");  // a-umlaut, currency, euro, Y-diaeresis
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC"), "\x80");
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD x"), "? x") << "not in the code page";
  EXPECT_EQ(Utf8ToAnsi("\xE4\xA4"), "\xE4\xA4") << "bytes that are no UTF-8 pass through";
  EXPECT_EQ(Utf8ToAnsi("\xF0\x9F\x98\x80"), "?");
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
