#include "korvane/common/email_address.h"

namespace korvane {

namespace {

bool IsLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool IsAtom(char32_t c) {
  constexpr std::string_view kMarks = "!#$%&'*+-=?^_`{|}~";
  return IsLetter(c) || IsDigit(c) || (c > 0 && c < 128 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool IsControl(char32_t c) { return c < 32 || c == 127; }

// The character at S[I] and its length in bytes. A byte that does not start a
// whole, shortest UTF-8 sequence counts as one character of its own value.
char32_t NextCharacter(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 1;
  std::size_t need = 0;
  char32_t cp = b0;
  if ((b0 & 0xE0) == 0xC0) need = 1, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) need = 2, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) need = 3, cp = b0 & 0x07;
  if (need == 0 || i + need >= s.size()) return b0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong form stands for no character of its own.
  constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[need]) return b0;
  length = need + 1;
  return cp;
}

}  // namespace

bool IsValidEmailAddress(std::string_view address) {
  int state = 0;
  int labels = 1;
  for (std::size_t i = 0, length = 0; i < address.size(); i += length) {
    const char32_t c = NextCharacter(address, i, length);
    switch (state) {
      case 0:  // start of the local part
        if (IsAtom(c)) state = 1;
        else if (c == '"') state = 2;
        else return false;
        break;
      case 1:  // in a word of the local part
        if (c == '@') state = 6;
        else if (c == '.') state = 5;
        else if (!IsAtom(c)) return false;
        break;
      case 2:  // inside a quoted text
        if (c == '\\') state = 3;
        else if (c == '"') state = 4;
        else if (c >= 128 || IsControl(c)) return false;
        break;
      case 3:  // after a backslash in a quoted text
        if (IsControl(c)) return false;
        state = 2;
        break;
      case 4:  // after a closing quote
        if (c == '@') state = 6;
        else if (c == '.') state = 5;
        else return false;
        break;
      case 5:  // after a dot in the local part
        if (IsAtom(c)) state = 1;
        else if (c == '"') state = 2;
        else return false;
        break;
      case 6:  // at the start of a domain label
        if (IsLetter(c)) state = 7;
        else return false;
        break;
      case 7:  // in a domain label
        if (c == '.') {
          state = 6;
          ++labels;
        } else if (c == '-') {
          state = 8;
        } else if (!IsLetter(c) && !IsDigit(c)) {
          return false;
        }
        break;
      case 8:  // after a hyphen in a domain label
        if (IsLetter(c) || IsDigit(c)) state = 7;
        else if (c != '-') return false;
        break;
      default:
        return false;
    }
  }
  return state == 7 && labels >= 2;
}

}  // namespace korvane
