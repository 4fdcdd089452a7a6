/*
 * Converts text among Windows-1252 bytes, UTF-8 and UTF-16 in either byte order, and folds case
 * over the letters Windows-1252 has. Bytes 0x80..0x9F go through a 32-entry table, and every other
 * single byte equals its code point. UTF-8 is read in two ways: DecodeUtf8 accepts a whole
 * well-formed sequence or reports 0, while NextUtf8 steps over ill-formed input one maximal piece
 * at a time, so that callers can put one U+FFFD in place of each piece. Case mapping turns each
 * character into its Windows-1252 byte, looks it up in tables built on first use, and turns it
 * back; characters without a byte pass through unchanged.
 */
#include "korvane/platform/codepage.h"

#include <array>
#include <cstdint>

namespace korvane {
namespace {

// Unicode code points of bytes 0x80..0x9F in Windows-1252; the undefined
// bytes map to the C1 control of the same value.
constexpr std::array<char32_t, 32> kHighTable = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t AnsiToCodePoint(unsigned char b) {
  // The byte minus 0x80 is the table index, so 0x85 reads entry 5; bytes below 0x80 and from 0xA0
  // up are their own code points.
  if (b >= 0x80 && b < 0xA0) return kHighTable[b - 0x80];
  return b;
}

// The inverse of AnsiToCodePoint: ASCII and 0xA0..0xFF map to themselves, anything else is
// searched for among the 32 table entries, and -1 means Windows-1252 has no byte for it.
int CodePointToAnsi(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kHighTable.size(); ++i)
    if (kHighTable[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

// Picks 1 to 4 bytes by range; for example 0xE9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller keeps i below s.size(); bytes 0x80..0xBF and 0xF8 and up fall through to the final
  // else as invalid.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid as a whole.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lower bound rejects overlong forms: C0 80 decodes to 0, which is below min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// One step through a text that should be UTF-8: a character (a surrogate
// in its three-byte form included) or one ill-formed piece, the longest start
// of a sequence that cannot be completed.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  char32_t cp = 0;
};

Utf8Step NextUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {k, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, true, cp};
}

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::string& out, char32_t unit, bool bigEndian) {
  const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>((unit >> 8) & 0xFF);
  out.push_back(bigEndian ? high : low);
  out.push_back(bigEndian ? low : high);
}

std::string Utf16ToUtf8(std::string_view utf16, bool bigEndian) {
  std::string out;
  out.reserve(utf16.size());
  // A trailing odd byte forms no unit and is dropped.
  const std::size_t units = utf16.size() / 2;
  const auto unitAt = [&](std::size_t k) {
    const auto first = static_cast<unsigned char>(utf16[2 * k]), second = static_cast<unsigned char>(utf16[2 * k + 1]);
    return static_cast<char32_t>(bigEndian ? (first << 8) | second : first | (second << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unitAt(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unitAt(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    AppendUtf8(out, u);  // an unpaired surrogate too, in its three-byte form
  }
  return out;
}

std::string Utf8ToUtf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Step step = NextUtf8(utf8, i);
    // A surrogate in its three-byte form is valid here and is written as a single unit.
    const char32_t cp = step.valid ? step.cp : kReplacement;
    if (cp >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: its top ten bits 0x3D make D83D and its low ten bits 0x200
      // make DE00.
      AppendUtf16(out, 0xD800 + ((cp - 0x10000) >> 10), bigEndian);
      AppendUtf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), bigEndian);
    } else {
      AppendUtf16(out, cp, bigEndian);
    }
    i += step.length;
  }
  return out;
}

// lower maps each upper-case letter to its lower-case partner and upper does the reverse; every
// other byte maps to itself, so 0xDF has no upper-case form.
struct FoldTables {
  std::array<unsigned char, 256> lower{};
  std::array<unsigned char, 256> upper{};
  FoldTables() {
    for (int i = 0; i < 256; ++i) lower[i] = upper[i] = static_cast<unsigned char>(i);
    auto pair = [this](int up, int lo) {
      lower[up] = static_cast<unsigned char>(lo);
      upper[lo] = static_cast<unsigned char>(up);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c)
      if (c != 0xD7) pair(c, c + 32);  // not the multiplication sign
    pair(0x8A, 0x9A);  // S caron
    pair(0x8C, 0x9C);  // OE
    pair(0x8E, 0x9E);  // Z caron
    pair(0x9F, 0xFF);  // Y diaeresis
  }
};

const FoldTables& Tables() {
  static const FoldTables tables;
  return tables;
}

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  // The reserve allows for some high bytes, which take two or three UTF-8 bytes each.
  out.reserve(ansi.size() + ansi.size() / 8);
  for (char c : ansi) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out.push_back(c);
    else
      AppendUtf8(out, AnsiToCodePoint(b));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(utf8, i, cp);
    // The result may then mix raw bytes with converted ones.
    if (len == 0) {  // not UTF-8: keep the byte as it stands
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const int a = CodePointToAnsi(cp);
    // A character with no Windows-1252 byte becomes '?'.
    out.push_back(a < 0 ? '?' : static_cast<char>(a));
    i += len;
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = NextUtf8(text, i);
    // Each ill-formed piece and each surrogate becomes one U+FFFD (three bytes), whatever its
    // length.
    if (step.valid && !IsSurrogate(step.cp))
      out.append(text.substr(i, step.length));
    else
      AppendUtf8(out, kReplacement);
    i += step.length;
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view utf16) { return Utf16ToUtf8(utf16, false); }

std::string Utf8ToUtf16Le(std::string_view utf8) { return Utf8ToUtf16(utf8, false); }

std::string Utf16BeToUtf8(std::string_view utf16) { return Utf16ToUtf8(utf16, true); }

std::string Utf8ToUtf16Be(std::string_view utf8) { return Utf8ToUtf16(utf8, true); }

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII skips NextUtf8, the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = NextUtf8(text, i);
    if (!step.valid || IsSurrogate(step.cp)) return false;
    i += step.length;
  }
  return true;
}

std::string_view Utf8PrefixByUtf16Units(std::string_view utf8, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Step step = NextUtf8(utf8, i);
    // An ill-formed piece counts one unit, as Utf8ToUtf16 writes one U+FFFD for it. The cut falls
    // before the character that would pass maxUnits, so none is split: "a😀" with maxUnits 2 gives
    // "a".
    units += step.valid && step.cp >= 0x10000 ? 2 : 1;
    if (units > maxUnits) return utf8.substr(0, i);
    i += step.length;
  }
  return utf8;
}

unsigned char AnsiFoldCase(unsigned char c) { return Tables().lower[c]; }

bool AnsiEqualNoCase(std::string_view a, std::string_view b) {
  // Folding is byte for byte, so texts of different lengths never match.
  if (a.size() != b.size()) return false;
  const auto& lower = Tables().lower;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower[static_cast<unsigned char>(a[i])] != lower[static_cast<unsigned char>(b[i])])
      return false;
  return true;
}

bool SameTextNoCase(std::string_view utf8a, std::string_view utf8b) {
  // Both sides pass through Windows-1252, so two different characters it has no byte for both
  // become '?' and compare equal.
  return AnsiEqualNoCase(Utf8ToAnsi(utf8a), Utf8ToAnsi(utf8b));
}

namespace {
std::string MapCase(std::string_view utf8, const std::array<unsigned char, 256>& table) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(utf8, i, cp);
    // Stray bytes and characters without a Windows-1252 byte are copied unchanged, so only the
    // Windows-1252 letters change case.
    if (len == 0) {  // a stray byte stays as it is
      out.push_back(utf8[i++]);
      continue;
    }
    const int a = CodePointToAnsi(cp);
    if (a < 0)
      out.append(utf8.substr(i, len));
    else
      AppendUtf8(out, AnsiToCodePoint(table[static_cast<unsigned char>(a)]));
    i += len;
  }
  return out;
}
}  // namespace

std::string AnsiUpperCase(std::string_view utf8) { return MapCase(utf8, Tables().upper); }

std::string AnsiLowerCase(std::string_view utf8) { return MapCase(utf8, Tables().lower); }

}  // namespace korvane
