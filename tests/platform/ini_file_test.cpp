/*
 * Tests the ini layer through its public calls. An IniDocument parses file bytes into lines it can
 * read, edit and serialize back. An IniFile ties a document to a path: it caches what it reads,
 * notices outside changes, and replaces the file whole under a lock on each write that changes
 * bytes. The tests cover the exact bytes each edit produces, how values read back (numbers,
 * quotes, defaults, code page, UTF-8 and UTF-16), and that failing, nested, concurrent or killed
 * writers lose nothing and leave no stray file. Each test works in a fresh TempDir and compares
 * raw bytes.
 */
#include "korvane/platform/ini_file.h"
#include "korvane/platform/codepage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace korvane {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// One row of the parameterized layout test: the starting bytes (empty means no file at all), an
// operation on an IniFile, and the exact bytes expected afterwards. `name` becomes the test's name
// suffix, so it must stay a valid, unique identifier.
struct LayoutCase {
  const char* name;
  std::string before;
  std::function<void(IniFile&)> operation;
  std::string after;
};

class IniLayout : public ::testing::TestWithParam<LayoutCase> {};

// `before` is written only when non-empty, so the first case starts with no file. The ListDir
// check proves a write leaves no temporary file beside the target.
TEST_P(IniLayout, WritesExactBytes) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("test.ini");
  if (!c.before.empty()) WriteFileBytes(path, c.before);
  IniFile ini(path);
  c.operation(ini);
  EXPECT_EQ(ReadFileBytes(path), c.after);
  EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"test.ini"}) << "no file left beside it";
}

// Captures by value because the lambda is stored in a LayoutCase and runs long after these
// arguments are gone.
auto Write(std::string s, std::string k, std::string v) {
  return [=](IniFile& ini) { ini.WriteString(s, k, v); };
}

// A new section goes straight after the last line with no blank line added. A new key goes after
// the section's last key line, before any blank or comment line. Names match without regard to
// case and keep the file's spelling: writing "key" over "  KeY = old " gives "KeY=new". A missing
// final line break is added before appended lines. In values and names each CR or LF byte becomes
// one space, so "x\r\ny\nz" gives "x  y z". Seven bytes of UTF-8 store as three code-page bytes,
// and a character outside the code page stores as "?".
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLayout,
    ::testing::Values(
        LayoutCase{"new_file", "", Write("A", "k", "v"), "[A]\r\nk=v\r\n"},
        LayoutCase{"new_section_at_end_without_blank_line", "[A]\r\na=1\r\n", Write("B", "b", "2"),
                   "[A]\r\na=1\r\n[B]\r\nb=2\r\n"},
        LayoutCase{"new_section_after_blank", "[A]\r\na=1\r\n\r\n", Write("B", "b", "2"),
                   "[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n"},
        LayoutCase{"new_key_after_last_key", "[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n", Write("A", "c", "3"),
                   "[A]\r\na=1\r\nc=3\r\n\r\n[B]\r\nb=2\r\n"},
        LayoutCase{"new_key_before_comment", "[A]\r\na=1\r\n;note\r\n[B]\r\n", Write("A", "c", "3"),
                   "[A]\r\na=1\r\nc=3\r\n;note\r\n[B]\r\n"},
        LayoutCase{"new_key_in_empty_section", "[A]\r\n[B]\r\nb=1\r\n", Write("a", "k", "v"),
                   "[A]\r\nk=v\r\n[B]\r\nb=1\r\n"},
        LayoutCase{"existing_key_keeps_place_and_spelling", "[A]\r\n  KeY = old \r\nz=1\r\n",
                   Write("a", "key", "new"), "[A]\r\nKeY=new\r\nz=1\r\n"},
        // The value it holds already: the line stays, blanks and all.
        LayoutCase{"same_value_keeps_the_line", "[A]\r\n  k = 1 \r\n", Write("a", "K", "1"), "[A]\r\n  k = 1 \r\n"},
        // "1" in quotes reads back as 1, but is not the text 1: written anew.
        LayoutCase{"quoted_value_is_written_anew", "[A]\r\nk = \"1\"\r\n", Write("A", "k", "1"), "[A]\r\nk=1\r\n"},
        LayoutCase{"case_insensitive_section", "[Sect]\r\nx=1\r\n", Write("SECT", "y", "2"),
                   "[Sect]\r\nx=1\r\ny=2\r\n"},
        LayoutCase{"duplicate_section_first_wins", "[A]\r\nk=1\r\n[a]\r\nk=2\r\n", Write("A", "k", "3"),
                   "[A]\r\nk=3\r\n[a]\r\nk=2\r\n"},
        LayoutCase{"commented_key_not_matched", "[A]\r\n;k=1\r\n", Write("A", "k", "2"),
                   "[A]\r\nk=2\r\n;k=1\r\n"},
        LayoutCase{"no_final_line_break_new_key", "[A]\r\na=1", Write("A", "b", "2"), "[A]\r\na=1\r\nb=2\r\n"},
        LayoutCase{"no_final_line_break_new_section", "[A]\r\na=1", Write("B", "x", "1"),
                   "[A]\r\na=1\r\n[B]\r\nx=1\r\n"},
        LayoutCase{"lf_lines_kept", "[A]\na=1\nb=2\n", Write("A", "a", "9"), "[A]\na=9\nb=2\n"},
        LayoutCase{"value_with_line_breaks", "", Write("A", "k", "x\r\ny\nz"), "[A]\r\nk=x  y z\r\n"},
        LayoutCase{"name_with_line_break", "", Write("A\r\n[B]", "k\n", "v"), "[A  [B]]\r\nk=v\r\n"},
        LayoutCase{"windows_1252_bytes", "", Write("A", "k", "\xC3\xA4\xC2\xA4\xE2\x82\xAC"),
                   "[A]\r\nk=\xE4\xA4\x80\r\n"},
        LayoutCase{"character_outside_code_page", "", Write("A", "k", "\xE4\xB8\xAD"), "[A]\r\nk=?\r\n"},
        LayoutCase{"integer_and_bool", "",
                   [](IniFile& ini) {
                     // WriteInteger stores a signed decimal and WriteBool stores 1 or 0. Each new
                     // key goes after the previous one in call order.
                     ini.WriteInteger("A", "n", -42);
                     ini.WriteBool("A", "t", true);
                     ini.WriteBool("A", "f", false);
                   },
                   "[A]\r\nn=-42\r\nt=1\r\nf=0\r\n"},
        LayoutCase{"erase_section", "[A]\r\na=1\r\n\r\n[B]\r\nb=1\r\n;c\r\n\r\n[C]\r\nc=1\r\n",
                   [](IniFile& ini) { ini.EraseSection("b"); }, "[A]\r\na=1\r\n\r\n[C]\r\nc=1\r\n"},
        LayoutCase{"erase_then_write_moves_to_end", "[1]\r\na=1\r\n\r\n[2]\r\nb=1\r\n",
                   [](IniFile& ini) {
                     // EraseSection removes the header and everything up to the next header. In
                     // erase_section that includes the ";c" comment and the blank line. A later
                     // write to the same name appends the section at the end, not at its old
                     // place.
                     ini.EraseSection("1");
                     ini.WriteString("1", "a", "2");
                   },
                   "[2]\r\nb=1\r\n[1]\r\na=2\r\n"},
        LayoutCase{"delete_key", "[A]\r\na=1\r\nb=2\r\n", [](IniFile& ini) { ini.DeleteKey("A", "A"); },
                   "[A]\r\nb=2\r\n"},
        LayoutCase{"batch_equals_single_writes", "[A]\r\na=1\r\n",
                   [](IniFile& ini) {
                     // Several edits in one Update give the same bytes as separate writes. Section
                     // B is created inside the batch, its key is written twice, and the last value
                     // wins.
                     ini.Update([](IniDocument& d) {
                       d.WriteString("B", "x", "1");
                       d.WriteString("A", "y", "2");
                       d.WriteString("B", "x", "3");
                     });
                   },
                   "[A]\r\na=1\r\ny=2\r\n[B]\r\nx=3\r\n"}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return p.param.name; });

TEST(IniRead, ValuesAndDefaults) {
  TempDir dir;
  const std::string path = dir.File("r.ini");
  WriteFileBytes(path,
                 ";k=comment\r\n"
                 "[A]\r\n"
                 "  Hex = 0x1F \r\n"
                 "neg=-7\r\n"
                 "big=4294967296\r\n"
                 "hexall=0xFFFFFFFF\r\n"
                 "junk=12abc\r\n"
                 "q=\"quoted value\"\r\n"
                 "sq='x'\r\n"
                 "mixed=\"x'\r\n"
                 "inner=a \"b\" c\r\n"
                 "bare\r\n"
                 "ansi=\xE4\xA4\r\n"
                 "[a]\r\n"
                 "neg=99\r\n"
                 "[Empty]\r\n");
  IniFile ini(path);
  // Blanks around "0x1F" are trimmed and the hex form is parsed: 0x1F = 31. Both section and key
  // match without regard to case.
  EXPECT_EQ(ini.ReadInteger("a", "hex", 0), 31);
  EXPECT_EQ(ini.ReadInteger("A", "neg", 0), -7) << "first of duplicate sections wins";
  // 4294967296 is 2^32, one past what 32 bits hold, so ReadInteger falls back to its default, 5.
  // ReadInt64 returns the number.
  EXPECT_EQ(ini.ReadInteger("A", "big", 5), 5) << "does not fit 32 bits";
  EXPECT_EQ(ini.ReadInt64("A", "big", 5), 4294967296LL);
  // 0xFFFFFFFF fills all 32 bits and reads back as -1, so hex is taken as a 32-bit pattern, not
  // range-checked as a positive number.
  EXPECT_EQ(ini.ReadInteger("A", "hexall", 0), -1);
  // Trailing letters make the whole value unreadable as a number, so the default comes back rather
  // than 12.
  EXPECT_EQ(ini.ReadInteger("A", "junk", 3), 3);
  EXPECT_EQ(ini.ReadInteger("A", "missing", 8), 8);
  // ReadBool goes through the number: 31 is true, and the unparsable "12abc" gives the default.
  EXPECT_TRUE(ini.ReadBool("A", "hex", false));
  EXPECT_FALSE(ini.ReadBool("A", "junk", false));
  // One matching pair of quotes, double or single, around the whole value is stripped. Mismatched
  // quotes, or quotes inside the value, stay as they are.
  EXPECT_EQ(ini.ReadString("A", "q", ""), "quoted value");
  EXPECT_EQ(ini.ReadString("A", "sq", ""), "x");
  EXPECT_EQ(ini.ReadString("A", "mixed", ""), "\"x'");
  EXPECT_EQ(ini.ReadString("A", "inner", ""), "a \"b\" c");
  EXPECT_EQ(ini.ReadString("A", "bare", "d"), "d") << "a line without \"=\" is no key";
  // A file without a mark is code-page text: the two stored bytes come back as four bytes of
  // UTF-8.
  EXPECT_EQ(ini.ReadString("A", "ansi", ""), "\xC3\xA4\xC2\xA4");
  // The ";k=comment" line before any header belongs to no section and is a comment, so it gives no
  // key.
  EXPECT_EQ(ini.ReadString("A", "k", "none"), "none");
  EXPECT_TRUE(ini.SectionExists("A"));
  // ReadSections lists every header, keyless ones included. The duplicate "[a]" is listed once,
  // under the first spelling.
  EXPECT_FALSE(ini.SectionExists("Empty")) << "a section without keys does not count";
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "Empty"}));
  // Keys are listed in file order with the file's spelling. "bare" is left out.
  EXPECT_EQ(ini.ReadSection("A"), (std::vector<std::string>{"Hex", "neg", "big", "hexall", "junk", "q", "sq",
                                                             "mixed", "inner", "ansi"}));
  // ReadSectionValues gives trimmed "key=value" text, not the raw line.
  EXPECT_EQ(ini.ReadSectionValues("A")[0], "Hex=0x1F");
}

// Lines without "=" are no keys: reads give the default, lists leave them
// out, and they alone make no section exist.
TEST(IniRead, LinesWithoutEqualsAreNoKeys) {
  TempDir dir;
  const std::string path = dir.File("n.ini");
  WriteFileBytes(path, "[Names]\r\nname1=a\r\n# note\r\nname3\r\n[Only]\r\nname3\r\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("Names", "name3", "def"), "def");
  EXPECT_FALSE(ini.ValueExists("Names", "name3"));
  EXPECT_EQ(ini.ReadSection("Names"), std::vector<std::string>{"name1"});
  EXPECT_EQ(ini.ReadSectionValues("Names"), std::vector<std::string>{"name1=a"});
  EXPECT_FALSE(ini.SectionExists("Only"));
  // Writing the key adds a real line and keeps the bare one.
  ini.WriteString("Names", "name3", "c");
  // The new line goes right after "name1=a", the last real key. The "# note" line and the bare
  // line are not keys, so they do not move the insertion point.
  EXPECT_EQ(ReadFileBytes(path), "[Names]\r\nname1=a\r\nname3=c\r\n# note\r\nname3\r\n[Only]\r\nname3\r\n");
}

TEST(IniRead, DefaultLosesTrailingBlanks) {
  TempDir dir;
  IniFile ini(dir.File("d.ini"));
  // Only trailing blanks and tabs are stripped from the default; leading ones stay, so "  def \t"
  // gives "  def".
  EXPECT_EQ(ini.ReadString("A", "k", "def  "), "def");
  EXPECT_EQ(ini.ReadString("A", "k", "  def \t"), "  def");
}

// A file saved with a UTF-8 byte-order mark keeps its first section, and
// stays UTF-8 with its mark.
TEST(IniRead, Utf8FileWithByteOrderMark) {
  TempDir dir;
  const std::string path = dir.File("bom.ini");
  // The file begins with the three-byte UTF-8 mark, directly followed by the first header.
  WriteFileBytes(path, "\xEF\xBB\xBF[First]\r\nname=\xC3\xA4\xE4\xB8\xAD\r\n");
  IniFile ini(path);
  // The mark is not taken as part of the header, so "[First]" is found, here under a different
  // case.
  EXPECT_TRUE(ini.SectionExists("first"));
  EXPECT_EQ(ini.ReadString("First", "name", ""), "\xC3\xA4\xE4\xB8\xAD");
  ini.WriteString("First", "more", "\xE2\x82\xAC");
  // The new value goes in as UTF-8 without conversion, and the mark at the start is kept.
  EXPECT_EQ(ReadFileBytes(path), "\xEF\xBB\xBF[First]\r\nname=\xC3\xA4\xE4\xB8\xAD\r\nmore=\xE2\x82\xAC\r\n");
}

// A Unicode file is cut in characters, and what it reads is always valid
// UTF-8, so writing back what was read never stores a broken value.
TEST(IniRead, Utf8FileIsCutInCharactersAndReadsValidUtf8) {
  TempDir dir;
  const std::string path = dir.File("bom.ini");
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // `e` is a two-byte character, `smile` a four-byte one, and `r` the three bytes of U+FFFD, the
  // replacement character.
  const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80", r = "\xEF\xBF\xBD";
  // Not valid UTF-8: a lead byte with no continuation, a 0xFF byte, and a lead byte cut off by the
  // line end.
  const std::string badLine = "bad=a\xE9\xFF" "b\xC3\r\n";
  WriteFileBytes(path, "\xEF\xBB\xBF[A]\r\nfits=" + repeat(e, 1024) + "\r\nlong=" + repeat(e, 3000) +
                           "\r\npair=" + std::string(2046, 'a') + smile + "\r\n" + badLine);
  IniFile ini(path);
  // 1024 two-byte characters are 2048 bytes but only 1024 characters, so they come back whole.
  EXPECT_EQ(ini.ReadString("A", "fits", ""), repeat(e, 1024));
  // The 3000 characters are cut to 2047 characters, which is 4094 bytes, so the limit counts
  // characters, not bytes.
  EXPECT_EQ(ini.ReadString("A", "long", ""), repeat(e, 2047));
  // After 2046 places the four-byte character needs two more, which would pass 2047. It is left
  // out whole rather than split.
  EXPECT_EQ(ini.ReadString("A", "pair", ""), std::string(2046, 'a')) << "a character is never split";
  // Each invalid byte reads as one U+FFFD: 0xE9 and 0xFF give two, and the cut-off 0xC3 before the
  // line end gives the third.
  EXPECT_EQ(ini.ReadString("A", "bad", ""), "a" + r + r + "b" + r);

  // Writing back the value just read stores exactly the 2047 characters.
  ini.WriteString("A", "copy", ini.ReadString("A", "long", ""));
  // Since the file is UTF-8, the invalid byte 0xE9 is stored as U+FFFD rather than as raw bytes.
  ini.WriteString("A", "bytes", "x\xE9y");
  const std::string after = ReadFileBytes(path);
  EXPECT_NE(after.find(badLine), std::string::npos) << "an untouched line keeps its bytes";
  EXPECT_NE(after.find("\r\ncopy=" + repeat(e, 2047) + "\r\n"), std::string::npos);
  EXPECT_NE(after.find("\r\nbytes=x" + r + "y\r\n"), std::string::npos) << "only UTF-8 goes into the file";
}

// UTF-16 with its mark in either byte order: FF FE, little-endian (the
// "Unicode" files of Windows editors), and FE FF, big-endian.
std::string Utf16File(std::u16string_view text, bool bigEndian) {
  // Starts with the mark for the chosen order. Each 16-bit unit then goes out as two bytes, low
  // byte first for little-endian and high byte first for big-endian: 0x0041 becomes 41 00 or 00
  // 41. Units are copied as given, so unpaired surrogates pass through unchanged.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t u : text) {
    const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  }
  return out;
}

TEST(IniRead, Utf16FileIsReadAndWrittenAsUtf16) {
 // The same checks run once per byte order. SCOPED_TRACE names the order in any failure.
 for (const bool bigEndian : {false, true}) {
  SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
  const auto bytes = [&](std::u16string_view text) { return Utf16File(text, bigEndian); };
  TempDir dir;
  const std::string path = dir.File("unicode.ini");
  // An unpaired surrogate in a line that is not touched keeps its place.
  const std::u16string before = u"; Kommentar\r\n[Erste]\r\nname=\u00E4\u4E2D\U0001F600\r\nodd=x\xD800y\r\n";
  WriteFileBytes(path, bytes(before));
  IniFile ini(path);
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"Erste"});
  // The UTF-16 content reads as UTF-8, including a surrogate pair that becomes four bytes. Names
  // match without regard to case.
  EXPECT_EQ(ini.ReadString("erste", "NAME", ""), "\xC3\xA4\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // The unpaired surrogate 0xD800 reads as U+FFFD.
  EXPECT_EQ(ini.ReadString("Erste", "odd", ""), "x\xEF\xBF\xBDy");
  ini.WriteString("Erste", "more", "\xE2\x82\xAC");
  ini.WriteString("Neu", "k", "\xC3\x9F");
  // Appended lines are encoded in UTF-16 in the same byte order. The earlier bytes, the unpaired
  // surrogate included, stay as they were.
  EXPECT_EQ(ReadFileBytes(path), bytes(before + u"more=\u20AC\r\n[Neu]\r\nk=\u00DF\r\n"));
  EXPECT_EQ(ini.ReadString("Neu", "k", ""), "\xC3\x9F");
 }
}

// In a Unicode file a name with a piece that is not valid is listed with
// U+FFFD in its place, and that listed name finds it again: for reads,
// writes and erasing. Untouched lines keep their bytes.
TEST(IniRead, ANameListedWithAReplacementCharacterIsFoundUnderIt) {
  const std::string r = "\xEF\xBF\xBD";
  const auto utf8 = [](const std::string& text) { return "\xEF\xBB\xBF" + text; };
  struct Case {
    const char* what;
    std::string before, afterWrite, afterErase;
  };
  // In the UTF-8 case the section name holds a stray 0xE9 and the key a 0xFF. The UTF-16 case uses
  // unpaired surrogates in the same places.
  const Case cases[] = {
      {"utf-8 with stray bytes", utf8("[S\xE9x]\r\nk\xFF=old\r\nkeep=1\r\n[T]\r\nt=1\r\n"),
       utf8("[S\xE9x]\r\nk\xFF=new\r\nkeep=1\r\n[T]\r\nt=1\r\n"), utf8("[T]\r\nt=1\r\n")},
      {"utf-16 with unpaired surrogates", Utf16File(u"[S\xDC00x]\r\nk\xD800=old\r\nkeep=1\r\n[T]\r\nt=1\r\n", false),
       Utf16File(u"[S\xDC00x]\r\nk\xD800=new\r\nkeep=1\r\n[T]\r\nt=1\r\n", false),
       Utf16File(u"[T]\r\nt=1\r\n", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("odd.ini");
    WriteFileBytes(path, c.before);
    IniFile ini(path);
    // Both invalid pieces are listed as U+FFFD.
    ASSERT_EQ(ini.ReadSections(), (std::vector<std::string>{"S" + r + "x", "T"}));
    const std::string section = ini.ReadSections()[0];
    ASSERT_EQ(ini.ReadSection(section), (std::vector<std::string>{"k" + r, "keep"}));
    const std::string key = ini.ReadSection(section)[0];
    // Lookup by the listed name still ignores the case of the other letters: "s" and "X" match "S"
    // and "x".
    EXPECT_TRUE(ini.SectionExists("s" + r + "X"));
    EXPECT_EQ(ini.ReadString(section, key, "missing"), "old");
    EXPECT_EQ(ini.ReadSectionPairs(section)[0], std::make_pair(key, std::string("old")));

    // The write finds the line through the listed name but keeps the name's original bytes in the
    // file. Only the value changes.
    ini.WriteString(section, key, "new");
    EXPECT_EQ(ReadFileBytes(path), c.afterWrite) << "the line found, its name's bytes kept";
    ini.DeleteKey(section, key);
    EXPECT_EQ(ini.ReadSection(section), std::vector<std::string>{"keep"});
    // Erasing by the listed name removes the whole section, header and the remaining "keep" line.
    ini.EraseSection(section);
    EXPECT_EQ(ReadFileBytes(path), c.afterErase);
  }
}

// A document rebuilt from nothing "in the encoding of" a file's writes what
// that file would: a whole-file rewrite keeps the file's encoding. Taken in
// place of the file's content it counts as a change exactly when the bytes
// differ, whatever change count the rebuilt document brings along.
TEST(IniDocument, ARebuiltDocumentKeepsTheEncodingAndCountsAsAChangeWhenItsBytesDiffer) {
  // The text mixes one character that fits the code page with several that do not.
  const std::string text = "\xC3\x9C" "berwachung \xE2\x9C\x93 \xE7\x9B\xA3\xE8\xA6\x96";
  const std::string lines = "[0]\r\nName=x\r\n";
  const std::u16string lines16 = u"[0]\r\nName=x\r\n";
  struct Case {
    const char* mark;
    std::string file;
    std::string stored;  // what reads back
  };
  // A file without a mark is in the code page, so characters outside it come back as "?". Files
  // with a UTF-8 or UTF-16 mark keep the text whole. `stored` is what a fresh parse of the rebuilt
  // bytes reads.
  const Case cases[] = {
      {"", lines, "\xC3\x9C" "berwachung ? ??"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF" + lines, text},
      {"\xFF\xFE", Utf16File(lines16, false), text},
      {"\xFE\xFF", Utf16File(lines16, true), text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.mark)));
    IniDocument file = IniDocument::Parse(c.file);
    // InEncodingOf gives an empty document that serializes in the encoding of `file`, mark
    // included.
    IniDocument rebuilt = IniDocument::InEncodingOf(file);
    rebuilt.WriteString("0", "Name", text);
    const std::string bytes = rebuilt.Serialize();
    EXPECT_TRUE(bytes.starts_with(c.mark));
    if (!*c.mark) {
      // Without a mark, the two-byte first character becomes a single byte, and each of the three
      // characters outside the code page becomes "?".
      EXPECT_EQ(bytes, "[0]\r\nName=\xDC" "berwachung ? ??\r\n");
    }
    EXPECT_EQ(IniDocument::Parse(bytes).ReadString("0", "Name", ""), c.stored);

    // `same` rebuilds exactly the content the file already has, so its bytes equal the file's.
    IniDocument same = IniDocument::InEncodingOf(file);
    same.WriteString("0", "Name", "x");
    const std::uint64_t before = file.ChangeCount();
    // ReplaceWith compares serialized bytes: equal bytes leave ChangeCount as it was. Differing
    // bytes add exactly one, whatever count `rebuilt` brought from its own WriteString.
    file.ReplaceWith(same);
    EXPECT_EQ(file.ChangeCount(), before) << "the same bytes: no change";
    file.ReplaceWith(rebuilt);
    EXPECT_EQ(file.ChangeCount(), before + 1);
    EXPECT_EQ(file.Serialize(), bytes);
  }
}

// Edits in the middle of a section, one after another on one document:
// each line after the edited one keeps its bytes and reads the same, the
// next section too, whatever the edited line's new length.
TEST(IniDocument, EditsInsideASectionLeaveTheOtherLinesWhole) {
  // The document mixes CRLF and LF line ends, and its last line has no line break.
  IniDocument doc = IniDocument::Parse("[A]\r\na=1\r\n; note\r\nb = two \r\nc=3\n[B]\r\nd=4");
  struct Step {
    const char* what;
    std::function<void(IniDocument&)> edit;
    const char* after;
  } steps[] = {
      {"a longer value", [](IniDocument& d) { d.WriteString("A", "a", "a much longer value"); },
       "[A]\r\na=a much longer value\r\n; note\r\nb = two \r\nc=3\n[B]\r\nd=4"},
      {"a shorter value", [](IniDocument& d) { d.WriteString("A", "b", "2"); },
       "[A]\r\na=a much longer value\r\n; note\r\nb=2\r\nc=3\n[B]\r\nd=4"},
      {"a key removed", [](IniDocument& d) { d.DeleteKey("A", "a"); }, "[A]\r\n; note\r\nb=2\r\nc=3\n[B]\r\nd=4"},
      {"a key added", [](IniDocument& d) { d.WriteString("A", "e", "5"); },
       "[A]\r\n; note\r\nb=2\r\nc=3\ne=5\r\n[B]\r\nd=4"},
      {"a key after the last line", [](IniDocument& d) { d.WriteString("B", "f", "6"); },
       "[A]\r\n; note\r\nb=2\r\nc=3\ne=5\r\n[B]\r\nd=4\r\nf=6\r\n"},
      {"the first line emptied", [](IniDocument& d) { d.WriteString("A", "b", ""); },
       "[A]\r\n; note\r\nb=\r\nc=3\ne=5\r\n[B]\r\nd=4\r\nf=6\r\n"},
  };
  // Each step edits the same document in turn, so later steps see earlier edits. Comparing every
  // pair with a fresh parse of the expected bytes catches a parsed view that drifts from the text
  // after line lengths change. A rewritten line loses its blanks ("b = two " becomes "b=2"). A key
  // added after the LF line "c=3" still gets CRLF. A key after "d=4" first adds the missing line
  // break.
  for (const Step& step : steps) {
    step.edit(doc);
    EXPECT_EQ(doc.Serialize(), step.after) << step.what;
    const IniDocument reread = IniDocument::Parse(step.after);
    for (const char* section : {"A", "B"})
      EXPECT_EQ(doc.ReadSectionPairs(section), reread.ReadSectionPairs(section)) << step.what << " " << section;
  }
  EXPECT_EQ(doc.ReadString("A", "c", ""), "3");
  EXPECT_EQ(doc.ReadString("B", "d", ""), "4");
}

TEST(IniRead, LongValueIsCutAt2047) {
  TempDir dir;
  const std::string path = dir.File("long.ini");
  IniFile ini(path);
  ini.WriteString("A", "k", std::string(3000, 'x'));
  // The file holds all 3000 bytes: its size is the framing "[A]\r\nk=\r\n" plus 3000.
  EXPECT_EQ(ReadFileBytes(path).size(), std::string("[A]\r\nk=\r\n").size() + 3000) << "stored whole";
  // Reads return at most 2047 characters, even when more are stored.
  EXPECT_EQ(ini.ReadString("A", "k", ""), std::string(2047, 'x'));
}

TEST(IniRead, EveryByteSurvivesAWriteAndRead) {
  TempDir dir;
  IniFile ini(dir.File("bytes.ini"));
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != '\r' && b != '\n') all.push_back(static_cast<char>(b));
  // Every other byte is taken as a code-page character and converted to UTF-8. The angle brackets
  // keep blanks and quotes off the ends, where reads would trim or strip them.
  const std::string value = "<" + AnsiToUtf8(all) + ">";
  ini.WriteString("A", "k", value);
  EXPECT_EQ(ini.ReadString("A", "k", ""), value);
}

TEST(IniRead, BrokenFilesGiveDefaults) {
  TempDir dir;
  const std::vector<std::string> contents = {
      "", std::string("\0\0\0\xFF\xFE[\x01=\x02", 10), "[A", "[A]\r\nk", "\r\r\r\n\n=\n[]\n=x\n", "[A]\r\nk=1\r\n[B"};
  for (const auto& bytes : contents) {
    const std::string path = dir.File("broken.ini");
    WriteFileBytes(path, bytes);
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("X", "k", "def"), "def");
    // Only the last content holds "k=1" under [A]; every other one must give the default 7.
    EXPECT_EQ(ini.ReadInteger("A", "k", 7), bytes.find("k=1") != std::string::npos ? 1 : 7);
    ini.WriteString("Z", "z", "1");  // writing keeps what was there
    // The new section is appended, so the broken bytes stay as the file's unchanged prefix.
    EXPECT_EQ(ReadFileBytes(path).substr(0, bytes.size()), bytes);
    EXPECT_EQ(ini.ReadString("Z", "z", ""), "1");
  }
  EXPECT_EQ(IniFile(dir.File("missing.ini")).ReadString("A", "k", "d"), "d");
  // A read of a missing file returns defaults and does not create the file.
  EXPECT_FALSE(test::FileExists(dir.File("missing.ini"))) << "a read creates nothing";
}

TEST(IniWrite, FailureNamesTheFileAndKeepsData) {
  TempDir dir;
  // The parent folder "sub" does not exist, so the write cannot succeed and must throw IniError
  // with the path in its message.
  const std::string path = dir.File("sub/none.ini");
  IniFile ini(path);
  try {
    ini.WriteString("A", "k", "v");
    FAIL() << "expected IniError";
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  // An edit that throws leaves the file as it was.
  const std::string good = dir.File("good.ini");
  WriteFileBytes(good, "[A]\r\nk=1\r\n");
  IniFile g(good);
  EXPECT_EQ(g.ReadString("A", "k", ""), "1");
  // The exception from the Update callback passes out unchanged, the edit made before it is
  // dropped, and the cached read still gives 1.
  EXPECT_THROW(g.Update([](IniDocument& d) {
    d.WriteString("A", "k", "2");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(ReadFileBytes(good), "[A]\r\nk=1\r\n");
  EXPECT_EQ(g.ReadString("A", "k", ""), "1");
}

TEST(IniWrite, NewFileModeAndExistingModeKept) {
  TempDir dir;
  const std::string secret = dir.File("secret.ini");
  // A new file made with OwnerOnly access gets mode 0600.
  IniFile(secret, IniFileAccess::OwnerOnly).WriteString("A", "k", "v");
  struct stat st{};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(secret.c_str(), 0640);
  // Rewriting a file keeps its current mode, 0640, and does not apply the default for new files.
  IniFile(secret).WriteString("A", "k", "w");
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An owner that keeps its own parsed copy replaces the file under the ini
// layer's lock: `build` sees the file as locked, its bytes replace the file
// whole (or nothing changes), a failure leaves the file as it was, and the
// ini layer keeps no copy of the file beside the owner's.
TEST(IniReplaceOwned, BuildsOnTheLockedFileAndKeepsNoCopy) {
  TempDir dir;
  const std::string path = dir.File("owned.ini");
  WriteFileBytes(path, "[A]\r\nk=1\r\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
  // HoldsCopyOf shows whether the ini layer caches content for this path. The read above filled
  // that cache.
  ASSERT_TRUE(IniFile::HoldsCopyOf(path)) << "a read caches the file";

  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // `build` runs with the file locked. It can check that the file exists, get its status (the same
  // inode as before), and read its bytes, each time from the start. Returning nullopt writes
  // nothing, and ReplaceOwned then returns an empty result.
  const auto seen = ini.ReplaceOwned([&](const LockedIniFile& file) -> std::optional<std::string> {
    EXPECT_TRUE(file.Exists());
    EXPECT_EQ(file.Status().st_ino, before.st_ino);
    EXPECT_EQ(file.ReadBytes(), "[A]\r\nk=1\r\n");
    EXPECT_EQ(file.ReadBytes(), "[A]\r\nk=1\r\n") << "read again from the start";
    return std::nullopt;
  });
  EXPECT_FALSE(seen) << "nothing to write";
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left alone";
  // Even when nothing is written, ReplaceOwned drops the ini layer's cached copy of the path.
  EXPECT_FALSE(IniFile::HoldsCopyOf(path)) << "the owner's copy is the only one";

  // Returned bytes replace the file whole. The result is the stat of the file now in place, so its
  // inode and change time match a fresh stat.
  const auto written = ini.ReplaceOwned([](const LockedIniFile&) { return std::optional<std::string>("[A]\r\nk=2\r\n"); });
  ASSERT_TRUE(written);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(written->st_ino, after.st_ino);
  EXPECT_EQ(written->st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "the status of the file now in place";
  EXPECT_EQ(ReadFileBytes(path), "[A]\r\nk=2\r\n");
  EXPECT_FALSE(IniFile::HoldsCopyOf(path));
  // With the cache dropped, this read goes to the file on disk and sees the replacement.
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");

  // A throwing `build` passes its exception out, and the file keeps its last content.
  EXPECT_THROW(ini.ReplaceOwned([](const LockedIniFile&) -> std::optional<std::string> {
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(ReadFileBytes(path), "[A]\r\nk=2\r\n");

  // A missing file is created whole, with the mode of its access.
  const std::string fresh = dir.File("fresh.ini");
  // For a missing file, `build` sees Exists() false and empty bytes. The file is then created with
  // the access mode given, OwnerOnly giving 0600.
  IniFile(fresh, IniFileAccess::OwnerOnly).ReplaceOwned([](const LockedIniFile& file) {
    EXPECT_FALSE(file.Exists());
    EXPECT_EQ(file.ReadBytes(), "");
    return std::optional<std::string>("[B]\r\nk=1\r\n");
  });
  EXPECT_EQ(ReadFileBytes(fresh), "[B]\r\nk=1\r\n");
  ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // No replacement possible (a folder where its hidden name goes): the
  // error names the file, which stays as it was.
  const std::string blocked = dir.File(".owned.ini.korvane-new/x");
  // A folder sits at the hidden name the replacement would use, and it holds a child so it is not
  // empty. The replacement cannot take that name.
  ASSERT_EQ(::mkdir(dir.File(".owned.ini.korvane-new").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  try {
    ini.ReplaceOwned([](const LockedIniFile&) { return std::optional<std::string>("[A]\r\nk=3\r\n"); });
    ADD_FAILURE() << "expected IniError";
  } catch (const IniError& e) {
    // The error message names the target file, not the hidden name.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFileBytes(path), "[A]\r\nk=2\r\n");
}

TEST(IniRead, SeesChangesMadeBehindItsBack) {
  TempDir dir;
  const std::string path = dir.File("c.ini");
  IniFile ini(path);
  ini.WriteString("A", "k", "1");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
  // The new content has the same length as the old, so a check on size alone would not notice the
  // rewrite.
  WriteFileBytes(path, "[A]\r\nk=2\r\n");  // same size, rewritten in place
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  ::unlink(path.c_str());
  // Once the file is deleted, reads fall back to the default rather than serving the cached "2".
  EXPECT_EQ(ini.ReadString("A", "k", "gone"), "gone");
}

// Eight threads and a second process each add 1 to a counter 200 times while
// another thread rewrites a second key: no increment and no key is lost.
TEST(IniConcurrency, CountersFromThreadsAndProcesses) {
  TempDir dir;
  const std::string path = dir.File("Temp.ini");
  {
    IniFile ini(path);
    // Seeds 50 keys that must survive, plus the counter at 0, in one write.
    ini.Update([](IniDocument& d) {
      for (int i = 0; i < 50; ++i) d.WriteString("Keep", "k" + std::to_string(i), "value " + std::to_string(i));
      d.WriteInteger("Temp", "Checks", 0);
    });
  }
  constexpr int kRounds = 200;
  // Each Update reads the counter and writes it back inside one locked edit, so no two increments
  // can both read the same value.
  auto increment = [&]() {
    IniFile ini(path);
    for (int i = 0; i < kRounds; ++i)
      ini.Update([](IniDocument& d) { d.WriteInteger("Temp", "Checks", d.ReadInteger("Temp", "Checks", 0) + 1); });
  };
  // The fork happens before any thread is started, so the child is not a copy of a process with
  // running threads.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit so it never runs the test framework's teardown. Its status tells
  // the parent whether any increment threw.
  if (child == 0) {
    try {
      increment();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(increment);
  std::thread rewriter([&]() {
    IniFile ini(path);
    for (int i = 0; i < kRounds; ++i) ini.WriteString("Status", "Text", "round " + std::to_string(i));
  });
  for (auto& t : threads) t.join();
  rewriter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // ClearCache makes the final reads come from disk rather than from copies kept in this process.
  IniFile::ClearCache();
  IniFile ini(path);
  // Eight threads plus the child, 200 rounds each: 9 × 200 = 1800.
  EXPECT_EQ(ini.ReadInteger("Temp", "Checks", -1), 9 * kRounds);
  // The rewriter's last round, 199, must be the value that stays.
  EXPECT_EQ(ini.ReadString("Status", "Text", ""), "round " + std::to_string(kRounds - 1));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ini.ReadString("Keep", "k" + std::to_string(i), ""), "value " + std::to_string(i));
  EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"Temp.ini"});
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST(IniConcurrency, KilledWriterLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.File("big.ini");
  constexpr int kKeys = 3000;
  // One Update writes 3000 keys over 30 sections, all with the same version, so each file on disk
  // holds a single version throughout.
  auto writeVersion = [&](int version) {
    IniFile(path).Update([&](IniDocument& d) {
      for (int k = 0; k < kKeys; ++k) d.WriteInteger("S" + std::to_string(k % 30), "k" + std::to_string(k), version);
    });
  };
  writeVersion(0);
  // A fixed seed makes the kill times repeat from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes new versions without end until the parent kills it.
    if (child == 0) {
      for (int v = 1;; ++v) writeVersion(v);
    }
    // Waits between 2 and 22 milliseconds, then kills the child at an arbitrary point in its
    // writing.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    IniFile::ClearCache();
    // The bytes are parsed directly, with no IniFile in between, so the check sees only what is on
    // disk.
    const IniDocument doc = IniDocument::Parse(ReadFileBytes(path));
    const auto first = doc.ReadInt64("S0", "k0", -1);
    // A partly written file would mix versions or miss keys. Every key must equal k0's version,
    // and k0 must be present.
    ASSERT_GE(first, 0);
    for (int k = 0; k < kKeys; ++k)
      ASSERT_EQ(doc.ReadInt64("S" + std::to_string(k % 30), "k" + std::to_string(k), -1), first) << "round " << round;
    // A writer killed in the instant between naming its new file and putting
    // it in place leaves that one hidden name; the next write reuses it.
    const auto left = test::ListDir(dir.Path());
    EXPECT_TRUE(left == std::vector<std::string>{"big.ini"} ||
                left == (std::vector<std::string>{".big.ini.korvane-new", "big.ini"}));
  }
  // A completed write reuses and clears any hidden name a killed writer left, so only the file
  // remains.
  writeVersion(1000);
  EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{"big.ini"});
}

TEST(IniDocument, RoundTripKeepsUntouchedBytes) {
  // The bytes hold text before any header, a comment, blanks and tabs around "=", an LF line end,
  // and a lone CR between "[B]" and "b=3".
  const std::string bytes = "junk before\r\n[A]\r\n; comment\r\n  spaced = 1  \r\n\tother=\t2\n[B]\rb=3";
  // Parsing and serializing without edits returns every byte unchanged.
  EXPECT_EQ(IniDocument::Parse(bytes).Serialize(), bytes);
  const IniDocument d = IniDocument::Parse(bytes);
  EXPECT_EQ(d.ReadString("A", "spaced", ""), "1");
  EXPECT_EQ(d.ReadString("A", "other", ""), "2");
  // The lone CR counts as a line break, so "b=3" is a key of [B].
  EXPECT_EQ(d.ReadString("B", "b", ""), "3");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(IniWrite, ThroughASymbolicLink) {
  test::TempDir dir;
  const std::string real = dir.File("real.ini");
  const std::string link = dir.File("link.ini");
  test::WriteFileBytes(real, "[A]\r\nk=1\r\n");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The write goes through the link to its target.
  IniFile(link).WriteString("A", "k", "2");
  EXPECT_EQ(test::ReadFileBytes(real), "[A]\r\nk=2\r\n");
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // The link is not replaced by a regular file.
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(IniFile(link).ReadString("A", "k", ""), "2");
}

TEST(IniRead, NestedReadsOfOneFile) {
  test::TempDir dir;
  IniFile ini(dir.File("n.ini"));
  ini.WriteString("A", "next", "B");
  ini.WriteString("B", "k", "found");
  std::string value;
  // A read of the same file inside Read's callback works, so reads can nest. Here the first read
  // supplies the section name the inner read uses.
  ini.Read([&](const IniDocument& doc) { value = ini.ReadString(doc.ReadString("A", "next", ""), "k", ""); });
  EXPECT_EQ(value, "found");
}

// A reader holds no lock while its callback runs: a write of the same file
// from inside it goes to the disk at once (and takes its lock), and the
// content the reader was handed stays as it was.
TEST(IniRead, AWriteFromInsideAReadLeavesTheReadersContentAlone) {
  test::TempDir dir;
  const std::string path = dir.File("w.ini");
  IniFile ini(path);
  ini.WriteString("A", "k", "old");
  std::string seenBefore, seenAfter, readAgain;
  ini.Read([&](const IniDocument& doc) {
    seenBefore = doc.ReadString("A", "k", "");
    // Writes through a second IniFile for the same path, while the reader's callback is still
    // running.
    IniFile(path).WriteString("A", "k", "new");
    readAgain = ini.ReadString("A", "k", "");
    // `doc` is the content handed to the callback before the write, and it does not change.
    // `readAgain` above already sees the new value.
    seenAfter = doc.ReadString("A", "k", "");
  });
  EXPECT_EQ(seenBefore, "old");
  EXPECT_EQ(seenAfter, "old") << "the reader's content changed under it";
  EXPECT_EQ(readAgain, "new");
  EXPECT_EQ(test::ReadFileBytes(path), "[A]\r\nk=new\r\n");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "new");
}

// An edit holds the file: a read or write of it from inside the edit would
// wait for itself. It is refused, and the file stays as it was.
TEST(IniWrite, UsingTheFileFromInsideItsOwnEditIsRefused) {
  test::TempDir dir;
  const std::string path = dir.File("e.ini");
  IniFile ini(path);
  ini.WriteString("A", "k", "1");
  // A read of the same file inside its own Update throws IniError instead of waiting forever, and
  // the pending edit is dropped.
  EXPECT_THROW(ini.Update([&](IniDocument& doc) {
    doc.WriteString("A", "k", "2");
    (void)ini.ReadString("A", "k", "");
  }),
               IniError);
  EXPECT_THROW(ini.Update([&](IniDocument& doc) {
    doc.WriteString("A", "k", "3");
    // A different IniFile object on the same path is refused too, so the refusal is tied to the
    // path and not to the object.
    IniFile(path).WriteString("B", "k", "x");
  }),
               IniError);
  EXPECT_EQ(test::ReadFileBytes(path), "[A]\r\nk=1\r\n");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
  // After the refused edits the lock is free again, and a normal write and read work.
  ini.WriteString("A", "k", "4");  // the file is free again
  EXPECT_EQ(ini.ReadString("A", "k", ""), "4");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(IniCreateNew, TakesTheFirstFreeNameAndNeverReplaces) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("req.ev"), "taken");
  IniDocument doc;
  doc.WriteString("ev", "Host", "h");
  // Maps a try number to a candidate name: 0 gives "req.ev", and n > 0 gives "req_n.ev".
  auto nameFor = [](int n) { return n == 0 ? std::string("req.ev") : "req_" + std::to_string(n) + ".ev"; };
  // "req.ev" is taken, so the second try, n = 1, is used. CreateNew returns the full path, and
  // OwnerOnly gives mode 0600.
  EXPECT_EQ(IniFile::CreateNew(dir.Path(), nameFor, 5, doc, IniFileAccess::OwnerOnly), dir.File("req_1.ev"));
  // A trailing slash on the folder gives the same kind of path. This time n = 0 and n = 1 are
  // taken, so "req_2.ev" is used.
  EXPECT_EQ(IniFile::CreateNew(dir.Path() + "/", nameFor, 5, doc), dir.File("req_2.ev"));
  // A name already taken is never written over.
  EXPECT_EQ(test::ReadFileBytes(dir.File("req.ev")), "taken");
  EXPECT_EQ(test::ReadFileBytes(dir.File("req_1.ev")), "[ev]\r\nHost=h\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("req_1.ev").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With 2 tries, only "req.ev" and "req_1.ev" are tried. Both are taken, so it throws rather than
  // replacing one.
  EXPECT_THROW(IniFile::CreateNew(dir.Path(), nameFor, 2, doc), IniError) << "every name taken";
  // A folder that does not exist also gives IniError.
  EXPECT_THROW(IniFile::CreateNew(dir.File("missing"), nameFor, 2, doc), IniError);
  EXPECT_EQ(test::ListDir(dir.Path()), (std::vector<std::string>{"req.ev", "req_1.ev", "req_2.ev"}));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(IniWrite, AWriteThatChangesNothingLeavesTheFileAlone) {
  test::TempDir dir;
  const std::string path = dir.File("same.ini");
  IniFile ini(path);
  ini.WriteString("A", "k", "v");
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The same value under other letter cases, deleting a key that is not there, and erasing a
  // section that is not there change no bytes.
  ini.WriteString("a", "K", "v");
  ini.DeleteKey("A", "missing");
  ini.EraseSection("missing");
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode is unchanged, so the file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
  ini.WriteString("A", "k", "w");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A real change writes a new file and renames it into place, so the inode differs.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(test::ReadFileBytes(path), "[A]\r\nk=w\r\n");

  // The value a spaced line holds already: neither the line nor the file
  // changes.
  test::WriteFileBytes(path, "[A]\r\nk = w \r\n");
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // After trimming, the spaced line already holds "w", so the write changes no bytes.
  ini.WriteString("A", "k", "w");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
  EXPECT_EQ(test::ReadFileBytes(path), "[A]\r\nk = w \r\n");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A FIFO where the file should be: the write returns at once with an error,
// and a read gives the defaults.
TEST(IniHostile, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string path = dir.File("fifo.ini");
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  IniFile ini(path);
  // The write throws IniError at once instead of waiting for a reader on the FIFO.
  EXPECT_THROW(ini.WriteString("A", "k", "v"), IniError);
  EXPECT_EQ(ini.ReadString("A", "k", "d"), "d");
}

TEST(IniHostile, DanglingLinkIsRefused) {
  TempDir dir;
  const std::string link = dir.File("link.ini");
  ASSERT_EQ(::symlink(dir.File("target.ini").c_str(), link.c_str()), 0);
  // The write is refused instead of creating the missing target through the link.
  EXPECT_THROW(IniFile(link).WriteString("A", "k", "v"), IniError);
  // The target is not created, and the link itself is kept.
  EXPECT_FALSE(test::FileExists(dir.File("target.ini")));
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Run as another user (nobody), a writer may not take over a read-only file
// or another user's file through the rename, though it may write the folder.
TEST(IniHostile, ReadOnlyAndForeignFilesStayUntouched) {
  // Changing to another user takes root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // The folder is opened to all users so that the other user could create files in it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  const std::string readOnly = dir.File("readonly.ini");
  const std::string foreign = dir.File("foreign.ini");
  WriteFileBytes(readOnly, "[A]\r\nk=1\r\n");
  WriteFileBytes(foreign, "[A]\r\nk=1\r\n");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
  // readonly.ini belongs to the other user but has mode 0444. foreign.ini stays root's, with mode
  // 0644.
  ASSERT_EQ(::chown(readOnly.c_str(), 65534, 65534), 0);  // nobody's, but read-only
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is set before the user, because after setuid the process could no longer change
    // its group. Exit code 2 marks that the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int refused = 0;
    for (const std::string& path : {readOnly, foreign}) {
      try {
        IniFile(path).WriteString("A", "k", "2");
      } catch (const IniError& e) {
        // A refusal counts only if its message names the file. The child exits 0 only when both
        // files are refused.
        if (std::string(e.what()).find(path) != std::string::npos) ++refused;
      }
    }
    ::_exit(refused == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFileBytes(readOnly), "[A]\r\nk=1\r\n");
  EXPECT_EQ(ReadFileBytes(foreign), "[A]\r\nk=1\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  // foreign.ini is still owned by root, so it was not replaced by a file owned by the other user.
  EXPECT_EQ(st.st_uid, 0u);
  // The refused writes leave no temporary file behind.
  EXPECT_EQ(test::ListDir(dir.Path()), (std::vector<std::string>{"foreign.ini", "readonly.ini"}));
}

// A first write that fails (here: the file size limit, as on a full disk)
// leaves no empty file behind.
TEST(IniHostile, FailedWriteOfANewFileLeavesNothing) {
  TempDir dir;
  const std::string path = dir.File("new.ini");
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that going past the size limit makes the write fail with an error rather
  // than killing the test process.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // An 8-byte limit is smaller than the file this write needs.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool raised = false;
  try {
    IniFile(path).WriteString("Section", "key", "a value longer than eight bytes");
  } catch (const IniError&) {
    raised = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(raised);
  // Neither the new file nor any temporary file is left in the folder.
  EXPECT_EQ(test::ListDir(dir.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane
