// The in-memory form of an ini file: sections of lines, kept as the
// Windows-1252 bytes of the file so that untouched lines are written back
// unchanged. Each section holds its bytes in one piece, and its lines say
// where they stand in it: a large file (the monitor file of many monitors)
// takes little more memory than its size. A file that starts with a UTF-8 byte-order mark is kept in its
// UTF-8 bytes; one that starts with a UTF-16 mark (FF FE little-endian, a
// "Unicode" file of Windows editors, or FE FF big-endian) is held as UTF-8
// and written back in the same UTF-16 with its mark, unpaired surrogates
// included.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvane/platform/codepage.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

enum class LineKind : std::uint8_t { Blank, Comment, Header, Key };

// A line's terminator: "\r\n", "\n", "\r", or "" for a last line without
// one. One byte, not a view: a large file has many lines.
class LineEnd {
 public:
  LineEnd() = default;
  LineEnd(std::string_view text)  // NOLINT(google-explicit-constructor): assigned from the terminators' text
      : code_(text == "\r\n" ? kCrLfCode : text == "\n" ? kLfCode : text == "\r" ? kCrCode : kNoneCode) {}
  operator std::string_view() const {  // NOLINT(google-explicit-constructor)
    switch (code_) {
      case kCrLfCode: return "\r\n";
      case kLfCode: return "\n";
      case kCrCode: return "\r";
      default: return {};
    }
  }
  std::size_t size() const { return std::string_view(*this).size(); }
  bool empty() const { return code_ == kNoneCode; }
  // One number per terminator.
  std::uint8_t Code() const { return code_; }

 private:
  static constexpr std::uint8_t kNoneCode = 0, kCrLfCode = 1, kLfCode = 2, kCrCode = 3;
  std::uint8_t code_ = kNoneCode;
};

// A line of a section: where its text stands in the section's text, and
// what it is. A large file holds many lines: a line is 24 bytes, its text
// held once, in its section's.
struct Line {
  std::uint32_t begin = 0;   // in the section's text
  std::uint32_t length = 0;  // without the terminator
  std::uint32_t nameBegin = 0, nameLen = 0;  // in the line's text
  // A key's value runs from here (in the line's text) to the line's last
  // character that is not a blank.
  std::uint32_t valueBegin = 0;
  LineEnd eol;
  LineKind kind = LineKind::Blank;
  // In a Unicode file, the name holds a piece that is not UTF-8 (or an
  // unpaired surrogate of a UTF-16 file): it is listed, and found, by its
  // valid form, each such piece read as U+FFFD.
  bool oddName = false;
};

void Classify(Line& line, std::string_view t);

struct Section {
  std::string name;    // trimmed name as written in the file; empty for the preamble
  // The section's bytes as the file holds them (a UTF-16 file's as UTF-8):
  // its lines, each with its terminator, one after the other.
  std::string text;
  std::vector<Line> lines;  // lines[0] is the header line when header is set
  bool header = true;  // false for the lines before the first header

  // For a UTF-16 file, the section's bytes in UTF-16, built when first
  // needed after a change and kept, as the file's writer holds on to the
  // pieces it is handed; a copy of the section starts without.
  struct Utf16Slot {
    mutable std::unique_ptr<std::string> bytes;
    Utf16Slot() = default;
    Utf16Slot(const Utf16Slot&) noexcept {}
    Utf16Slot& operator=(const Utf16Slot&) noexcept {
      bytes.reset();
      return *this;
    }
    Utf16Slot(Utf16Slot&&) noexcept = default;
    Utf16Slot& operator=(Utf16Slot&&) noexcept = default;
  } utf16;

  // The section's fingerprint, 0 until asked for after a change. Readers
  // that share the document may ask at once, so it is atomic.
  struct Fingerprint {
    mutable std::atomic<std::uint64_t> value{0};
    Fingerprint() = default;
    // noexcept, so a section moves (never is copied) when the list of
    // sections grows: a copy would keep each section's lines with no room
    // for one more, and the next new key would double them.
    Fingerprint(const Fingerprint& other) noexcept : value(other.value.load(std::memory_order_relaxed)) {}
    Fingerprint& operator=(const Fingerprint& other) noexcept {
      value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  } fingerprint;

  std::string_view TextOf(const Line& line) const { return std::string_view(text).substr(line.begin, line.length); }
  std::string_view NameOf(const Line& line) const { return TextOf(line).substr(line.nameBegin, line.nameLen); }
  std::string_view ValueOf(const Line& line) const {
    std::string_view value = TextOf(line).substr(line.valueBegin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }

  void Changed() {
    utf16.bytes.reset();
    fingerprint.value.store(0, std::memory_order_relaxed);
  }
  std::string_view Utf16Bytes(bool bigEndian) const {
    if (!utf16.bytes) utf16.bytes = std::make_unique<std::string>(bigEndian ? Utf8ToUtf16Be(text) : Utf8ToUtf16Le(text));
    return *utf16.bytes;
  }

  // Line `i` gets the text `lineText` (its terminator kept).
  void SetLineText(std::size_t i, std::string_view lineText) {
    Line& line = lines[i];
    const std::size_t old = line.length;
    Splice(line.begin, old, lineText, {});
    line.length = static_cast<std::uint32_t>(lineText.size());
    Classify(line, lineText);
    Shift(i + 1, static_cast<std::int64_t>(lineText.size()) - static_cast<std::int64_t>(old));
  }
  // Line `i` ends with CR LF when it has no terminator (the file's last
  // line, with a line coming after it).
  void EndLine(std::size_t i) {
    Line& line = lines[i];
    if (!line.eol.empty()) return;
    Splice(line.begin + line.length, 0, kCrLfText, {});
    line.eol = kCrLfText;
    Shift(i + 1, 2);
  }
  // A new line of text `lineText` and terminator `eol` before line `i` (at
  // the end when `i` is the number of lines).
  Line& InsertLine(std::size_t i, std::string_view lineText, LineEnd eol) {
    const std::size_t at = i < lines.size() ? lines[i].begin : text.size();
    Splice(at, 0, lineText, eol);
    Line line;
    line.begin = static_cast<std::uint32_t>(at);
    line.length = static_cast<std::uint32_t>(lineText.size());
    line.eol = eol;
    Classify(line, lineText);
    // Sections get a key or two more, not twice their lines; growing by a
    // quarter still keeps a run of new keys cheap.
    if (lines.size() == lines.capacity()) lines.reserve(lines.size() + std::max<std::size_t>(4, lines.size() / 4));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
    Shift(i + 1, static_cast<std::int64_t>(lineText.size() + eol.size()));
    return lines[i];
  }
  void EraseLine(std::size_t i) {
    const Line line = lines[i];
    text.erase(line.begin, line.length + line.eol.size());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    Shift(i, -static_cast<std::int64_t>(line.length + line.eol.size()));
  }

 private:
  static constexpr std::string_view kCrLfText = "\r\n";
  void Shift(std::size_t from, std::int64_t delta) {
    for (std::size_t j = from; j < lines.size(); ++j)
      lines[j].begin = static_cast<std::uint32_t>(static_cast<std::int64_t>(lines[j].begin) + delta);
  }
  // Replaces `count` bytes of the text at `at` by `first` and `second`. A
  // text that must grow grows by a little, not twice its size: most
  // sections of a large file get a key or two and no more.
  void Splice(std::size_t at, std::size_t count, std::string_view first, std::string_view second) {
    const std::size_t size = text.size() - count + first.size() + second.size();
    if (size <= text.capacity()) {
      text.replace(at, count, first);
      text.insert(at + first.size(), second);
      return;
    }
    std::string grown;
    grown.reserve(size + std::max<std::size_t>(16, size / 8));
    grown.append(std::string_view(text).substr(0, at)).append(first).append(second);
    grown.append(std::string_view(text).substr(at + count));
    text.swap(grown);
  }
};

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Name or value as it goes into the file: Windows-1252, no line breaks.
// A file with a byte-order mark is kept in Unicode, so what goes into it is
// valid UTF-8 (a piece that is not becomes U+FFFD); every other file is
// Windows-1252.
std::string ToFileText(bool utf8File, std::string_view utf8, bool trim) {
  std::string a = utf8File ? ValidUtf8(utf8) : Utf8ToAnsi(utf8);
  for (auto& c : a)
    if (c == '\r' || c == '\n') c = ' ';
  if (trim) a = std::string(Trim(a));
  return a;
}

// Letter case folded: Windows-1252 letters, or in a UTF-8 file the ASCII ones
// (the bytes of other characters are left alone).
char FoldByte(bool utf8File, char c) {
  const auto b = static_cast<unsigned char>(c);
  return static_cast<char>(utf8File ? (b >= 'A' && b <= 'Z' ? b + 32 : b) : AnsiFoldCase(b));
}

std::string Fold(bool utf8File, std::string_view text) {
  std::string f(text);
  for (auto& c : f) c = FoldByte(utf8File, c);
  return f;
}

bool EqualNoCase(bool utf8File, std::string_view a, std::string_view b) {
  if (!utf8File) return AnsiEqualNoCase(a, b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldByte(true, a[i]) != FoldByte(true, b[i])) return false;
  return true;
}

// True when ToFileText(file, text, true) is text itself: printable ASCII
// without a blank at either end. Names of sections and keys nearly always
// are, and are then looked up without a copy.
bool IsPlainName(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back()));
}

// Calls f with the name as the file writes it.
template <class F>
decltype(auto) WithFileName(bool utf8File, std::string_view name, F&& f) {
  if (IsPlainName(name)) return f(name);
  const std::string converted = ToFileText(utf8File, name, true);
  return f(std::string_view(converted));
}

// Section names are looked up by their folded form, also from a view.
// Marks of document states: one counter for all documents of the process.
std::uint64_t NextMark() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Text of the file as UTF-8; in a Unicode file a piece that is not UTF-8
// reads as U+FFFD, never as its raw bytes.
std::string ToUtf8(bool utf8File, std::string_view text) {
  return utf8File ? ValidUtf8(text) : AnsiToUtf8(text);
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

void Classify(Line& line, std::string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e && IsBlank(t[b])) ++b;
  while (e > b && IsBlank(t[e - 1])) --e;
  line.nameBegin = line.nameLen = line.valueBegin = 0;
  if (b == e) {
    line.kind = LineKind::Blank;
  } else if (t[b] == ';') {
    line.kind = LineKind::Comment;
  } else if (t[b] == '[') {
    line.kind = LineKind::Header;
    std::size_t close = t.find(']', b + 1);
    if (close == std::string_view::npos || close > e) close = e;
    std::size_t nb = b + 1, ne = close;
    while (nb < ne && IsBlank(t[nb])) ++nb;
    while (ne > nb && IsBlank(t[ne - 1])) --ne;
    line.nameBegin = static_cast<std::uint32_t>(nb);
    line.nameLen = static_cast<std::uint32_t>(ne - nb);
  } else if (t.substr(b, e - b).find('=') == std::string_view::npos) {
    // A line without "=" is no key: it reads like a comment.
    line.kind = LineKind::Comment;
  } else {
    line.kind = LineKind::Key;
    const std::size_t eq = t.substr(0, e).find('=', b);
    std::size_t ne = (eq == std::string_view::npos) ? e : eq;
    while (ne > b && IsBlank(t[ne - 1])) --ne;
    line.nameBegin = static_cast<std::uint32_t>(b);
    line.nameLen = static_cast<std::uint32_t>(ne - b);
    if (eq == std::string_view::npos) {
      line.valueBegin = static_cast<std::uint32_t>(e);
    } else {
      std::size_t vb = eq + 1;
      while (vb < e && IsBlank(t[vb])) ++vb;
      line.valueBegin = static_cast<std::uint32_t>(vb);
    }
  }
}

std::string KeyLineText(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + value.size() + 1);
  text.append(name).push_back('=');
  text.append(value);
  return text;
}

std::string HeaderLineText(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text.push_back('[');
  text.append(name).push_back(']');
  return text;
}

// What a read gives for a value as stored: one pair of enclosing quotes
// removed, cut at the longest read, converted to UTF-8. The cut counts
// characters as the platform's profile functions do, in UTF-16 code units,
// and never splits a character.
std::string ReadForm(bool utf8File, std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
    raw = raw.substr(1, raw.size() - 2);
  if (utf8File) {
    std::string text = ValidUtf8(raw.substr(0, std::min(raw.size(), 4 * kIniMaxValueLength)));
    text.resize(Utf8PrefixByUtf16Units(text, kIniMaxValueLength).size());
    return text;
  }
  if (raw.size() > kIniMaxValueLength) raw = raw.substr(0, kIniMaxValueLength);
  return AnsiToUtf8(raw);
}

}  // namespace

namespace {
bool IsHexForm(std::string_view t) { return t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'); }
}  // namespace

std::optional<std::int64_t> ParseIniNumber(std::string_view text) {
  text = Trim(text);
  if (IsHexForm(text)) {
    // Hexadecimal: digits only, read as the bits of the number.
    const std::string_view digits = text.substr(2);
    if (digits.size() > 16) return std::nullopt;
    std::uint64_t bits = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return static_cast<std::int64_t>(bits);
  }
  std::size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == 1 && text.size() > 1 && text[1] == '-') return std::nullopt;
  std::int64_t n = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(first, last, n, 10);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return n;
}

struct IniDocument::Impl {
  std::vector<Section> sections;                   // sections[0] is the preamble
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;  // folded name -> first section
  std::uint64_t changes = 0;                           // edits that changed the bytes
  std::uint64_t mark = NextMark();                     // see IniDocument::Mark
  bool utf8 = false;   // the text is UTF-8: the file starts with a byte-order mark, kept in front of it
  bool utf16 = false;  // the file is UTF-16 (and utf8 is set: held as UTF-8)
  bool bigEndian = false;  // with utf16: big-endian

  std::string_view ByteOrderMark() const {
    if (utf16) return bigEndian ? kUtf16BeBom : kUtf16LeBom;
    return utf8 ? kUtf8Bom : std::string_view();
  }
  // The bytes of a section in the file.
  std::string_view FileBytes(const Section& s) const {
    return utf16 ? s.Utf16Bytes(bigEndian) : std::string_view(s.text);
  }

  // The key a section of that stored name has in the index: its name as it
  // is listed (in a Unicode file every piece that is not UTF-8 as U+FFFD),
  // folded.
  std::string IndexKey(std::string_view storedName) const {
    if (utf8 && !IsValidUtf8(storedName)) [[unlikely]]
      return Fold(true, ValidUtf8(storedName));
    return Fold(utf8, storedName);
  }
  void NoteOddName(Line& line, std::string_view lineText) const {
    line.oddName = utf8 && line.kind != LineKind::Blank && line.kind != LineKind::Comment &&
                   !IsValidUtf8(lineText.substr(line.nameBegin, line.nameLen));
  }
  // True when the key line is named `fileName` (a name in the file's text, as
  // a caller's name is converted: valid UTF-8 in a Unicode file).
  bool KeyIs(const Section& s, const Line& line, std::string_view fileName) const {
    if (line.oddName) [[unlikely]]
      return EqualNoCase(true, ValidUtf8(s.NameOf(line)), fileName);
    // The name's length first: it is at hand without reading the line.
    return line.nameLen == fileName.size() && EqualNoCase(utf8, s.NameOf(line), fileName);
  }
  bool SameKey(const Section& s, const Line& a, const Line& b) const {
    if (a.oddName || b.oddName) [[unlikely]]
      return EqualNoCase(true, ValidUtf8(s.NameOf(a)), ValidUtf8(s.NameOf(b)));
    return EqualNoCase(utf8, s.NameOf(a), s.NameOf(b));
  }

  void Touch(Section& s) {
    s.Changed();
    Bump();
  }
  void Bump() {
    ++changes;
    mark = NextMark();
  }

  Impl() {
    Section preamble;
    preamble.header = false;
    sections.push_back(std::move(preamble));
  }

  // Sections named by a plain number ("0", "17", not "017"), as a monitor
  // file's are, found by that number: numbered[n] is the first section
  // named n. Only numbers near the count of sections are kept there (a lone
  // "[999999]" does not grow it); a name not found there is looked up in
  // the index.
  std::vector<std::uint32_t> numbered;
  static constexpr std::size_t kMostNumbered = 1u << 22;

  static std::optional<std::size_t> NumberOf(std::string_view name) {
    if (name.empty() || name.size() > 7 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
    std::size_t n = 0;
    for (const char c : name) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n < kMostNumbered ? std::optional<std::size_t>(n) : std::nullopt;
  }

  void Index(const std::string& ansiName, std::size_t at) {
    if (!index.try_emplace(IndexKey(ansiName), at).second) return;
    if (const auto n = NumberOf(ansiName); n && *n <= 2 * sections.size() + 1024) {
      if (numbered.size() <= *n) numbered.resize(*n + 1, 0);
      numbered[*n] = static_cast<std::uint32_t>(at);
    }
  }

  void Reindex() {
    index.clear();
    numbered.clear();
    for (std::size_t i = 1; i < sections.size(); ++i) Index(sections[i].name, i);
  }

  std::size_t SectionAt(std::string_view ansiName) const {
    if (const auto n = NumberOf(ansiName); n && *n < numbered.size() && numbered[*n] != 0) return numbered[*n];
    constexpr std::size_t kShort = 128;
    decltype(index)::const_iterator it;
    if (ansiName.size() <= kShort) {
      char folded[kShort];
      for (std::size_t i = 0; i < ansiName.size(); ++i) folded[i] = FoldByte(utf8, ansiName[i]);
      it = index.find(std::string_view(folded, ansiName.size()));
    } else {
      it = index.find(Fold(utf8, ansiName));
    }
    return it == index.end() ? 0 : it->second;
  }
  const Section* FindSection(std::string_view ansiName) const {
    const std::size_t at = SectionAt(ansiName);
    return at == 0 ? nullptr : &sections[at];
  }
  Section* FindSection(std::string_view ansiName) {
    const std::size_t at = SectionAt(ansiName);
    return at == 0 ? nullptr : &sections[at];
  }
  // The section named in UTF-8, as a caller names it.
  const Section* FindNamed(std::string_view section) const {
    return WithFileName(utf8, section, [this](std::string_view name) { return FindSection(name); });
  }

  const Line* FindKey(const Section& s, std::string_view ansiKey) const {
    for (const auto& line : s.lines)
      if (line.kind == LineKind::Key && KeyIs(s, line, ansiKey)) return &line;
    return nullptr;
  }

  // The value of the key as it stands in the file (trimmed); empty optional
  // when the section or key is missing.
  std::optional<std::string_view> Lookup(std::string_view section, std::string_view key) const {
    const Section* s = FindNamed(section);
    if (!s) return std::nullopt;
    const Line* line = WithFileName(utf8, key, [this, s](std::string_view name) { return FindKey(*s, name); });
    if (!line) return std::nullopt;
    return s->ValueOf(*line);
  }

  Section* LastNonEmptySection() {
    for (auto it = sections.rbegin(); it != sections.rend(); ++it)
      if (!it->lines.empty()) return &*it;
    return nullptr;
  }

  Section& AppendSection(const std::string& ansiName) {
    if (Section* lastSection = LastNonEmptySection()) {
      Touch(*lastSection);
      // The new section goes directly after the last line, without a blank
      // line between them.
      lastSection->EndLine(lastSection->lines.size() - 1);
    }
    Section s;
    s.name = ansiName;
    s.InsertLine(0, HeaderLineText(ansiName), kCrLf);
    sections.push_back(std::move(s));
    Index(ansiName, sections.size() - 1);
    Bump();
    return sections.back();
  }
};

IniDocument::IniDocument() : impl_(std::make_unique<Impl>()) {}
IniDocument::~IniDocument() = default;
IniDocument::IniDocument(const IniDocument& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
IniDocument& IniDocument::operator=(const IniDocument& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
IniDocument::IniDocument(IniDocument&& other) noexcept : impl_(std::move(other.impl_)) {
  other.impl_ = nullptr;
}
IniDocument& IniDocument::operator=(IniDocument&& other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  Impl& d = *doc.impl_;
  std::string converted;
  if (bytes.starts_with(kUtf8Bom)) {
    d.utf8 = true;
    bytes.remove_prefix(kUtf8Bom.size());
  } else if (bytes.starts_with(kUtf16LeBom)) {
    d.utf8 = d.utf16 = true;
    converted = Utf16LeToUtf8(bytes.substr(kUtf16LeBom.size()));
    bytes = converted;
  } else if (bytes.starts_with(kUtf16BeBom)) {
    d.utf8 = d.utf16 = d.bigEndian = true;
    converted = Utf16BeToUtf8(bytes.substr(kUtf16BeBom.size()));
    bytes = converted;
  }
  // Each section's text is its piece of the file, taken whole once the
  // next header (or the end) is found.
  std::size_t sectionStart = 0;
  const auto closeSection = [&](std::size_t end) {
    d.sections.back().text.assign(bytes.substr(sectionStart, end - sectionStart));
  };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lineStart = pos;
    std::size_t end = pos;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    Line line;
    line.length = static_cast<std::uint32_t>(end - lineStart);
    if (end < bytes.size()) {
      if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') {
        line.eol = kCrLf;
        pos = end + 2;
      } else {
        line.eol = bytes[end] == '\r' ? std::string_view("\r") : std::string_view("\n");
        pos = end + 1;
      }
    } else {
      pos = end;
    }
    const std::string_view lineText = bytes.substr(lineStart, end - lineStart);
    Classify(line, lineText);
    if (d.utf8) d.NoteOddName(line, lineText);
    if (line.kind == LineKind::Header) {
      closeSection(lineStart);
      sectionStart = lineStart;
      Section s;
      s.name.assign(lineText.substr(line.nameBegin, line.nameLen));
      d.sections.push_back(std::move(s));
    }
    line.begin = static_cast<std::uint32_t>(lineStart - sectionStart);
    d.sections.back().lines.push_back(line);
  }
  closeSection(bytes.size());
  // Each section's lines take the room they need: a large file holds many
  // sections, and a key added later grows its section by a little (see
  // WriteString).
  for (Section& s : d.sections)
    if (s.lines.capacity() > s.lines.size()) s.lines.shrink_to_fit();
  d.Reindex();
  return doc;
}

IniDocument IniDocument::InEncodingOf(const IniDocument& other) {
  IniDocument doc;
  doc.impl_->utf8 = other.impl_->utf8;
  doc.impl_->utf16 = other.impl_->utf16;
  doc.impl_->bigEndian = other.impl_->bigEndian;
  return doc;
}

std::string IniDocument::Text() const {
  std::string text;
  for (const auto& s : impl_->sections) text.append(s.text);
  return ToUtf8(impl_->utf8, text);
}

// Built from the sections' text, without keeping a UTF-16 file's pieces:
// readers sharing the document may serialize it at once.
std::string IniDocument::Serialize() const {
  const Impl& d = *impl_;
  std::string out(d.ByteOrderMark());
  if (d.utf16) {
    for (const auto& s : d.sections) out.append(d.bigEndian ? Utf8ToUtf16Be(s.text) : Utf8ToUtf16Le(s.text));
    return out;
  }
  std::size_t total = out.size();
  for (const auto& s : d.sections) total += s.text.size();
  out.reserve(total);
  for (const auto& s : d.sections) out.append(s.text);
  return out;
}

void IniDocument::ForEachChunk(const std::function<void(std::string_view)>& sink) const {
  if (!impl_->ByteOrderMark().empty()) sink(impl_->ByteOrderMark());
  for (const auto& s : impl_->sections) {
    // A section ends with a whole line, so each converts on its own.
    const std::string_view bytes = impl_->FileBytes(s);
    if (!bytes.empty()) sink(bytes);
  }
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
  const auto value = impl_->Lookup(section, key);
  if (!value) return std::nullopt;
  return ReadForm(impl_->utf8, *value);
}

std::optional<std::string> IniDocument::FindRaw(std::string_view section, std::string_view key) const {
  const auto value = impl_->Lookup(section, key);
  if (!value) return std::nullopt;
  return ToUtf8(impl_->utf8, *value);
}

std::string IniDocument::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
  auto v = Find(section, key);
  if (v) return std::move(*v);
  // A missing key gives the default without its trailing blanks.
  while (!defaultValue.empty() && IsBlank(defaultValue.back())) defaultValue.remove_suffix(1);
  return std::string(defaultValue);
}

std::int32_t IniDocument::ReadInteger(std::string_view section, std::string_view key,
                                      std::int32_t defaultValue) const {
  const auto value = impl_->Lookup(section, key);
  if (!value) return defaultValue;
  const std::string text = ReadForm(impl_->utf8, *value);
  const auto n = ParseIniNumber(text);
  if (!n) return defaultValue;
  if (IsHexForm(Trim(text))) {
    // Up to eight hexadecimal digits are the 32 bits of the number.
    const auto bits = static_cast<std::uint64_t>(*n);
    if (bits > std::numeric_limits<std::uint32_t>::max()) return defaultValue;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  }
  if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return defaultValue;
  return static_cast<std::int32_t>(*n);
}

std::int64_t IniDocument::ReadInt64(std::string_view section, std::string_view key,
                                    std::int64_t defaultValue) const {
  const auto value = impl_->Lookup(section, key);
  if (!value) return defaultValue;
  return ParseIniNumber(ReadForm(impl_->utf8, *value)).value_or(defaultValue);
}

bool IniDocument::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniDocument::SectionExists(std::string_view section) const {
  const Section* s = impl_->FindNamed(section);
  if (!s) return false;
  for (const auto& line : s->lines)
    if (line.kind == LineKind::Key) return true;
  return false;
}

std::uint64_t IniDocument::SectionFingerprint(std::string_view section) const {
  const Section* s = impl_->FindNamed(section);
  if (!s) return 0;
  if (const std::uint64_t known = s->fingerprint.value.load(std::memory_order_relaxed)) return known;
  // The section's text: its lines as they stand, with their terminators.
  std::uint64_t hash = std::hash<std::string_view>{}(s->text);
  if (hash == 0) hash = 1;
  s->fingerprint.value.store(hash, std::memory_order_relaxed);
  return hash;
}

bool IniDocument::HasSectionHeader(std::string_view section) const {
  return impl_->FindNamed(section) != nullptr;
}

bool IniDocument::ValueExists(std::string_view section, std::string_view key) const {
  return impl_->Lookup(section, key).has_value();
}

std::vector<std::string> IniDocument::ReadSections() const {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < impl_->sections.size(); ++i) {
    const auto it = impl_->index.find(impl_->IndexKey(impl_->sections[i].name));
    if (it != impl_->index.end() && it->second == i) names.push_back(ToUtf8(impl_->utf8, impl_->sections[i].name));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> IniDocument::ReadSectionPairs(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Section* s = impl_->FindNamed(section);
  if (!s) return pairs;
  std::vector<const Line*> seen;
  for (const auto& line : s->lines) {
    if (line.kind != LineKind::Key) continue;
    bool duplicate = false;
    for (const Line* n : seen)
      if (impl_->SameKey(*s, *n, line)) duplicate = true;
    if (duplicate) continue;
    seen.push_back(&line);
    pairs.emplace_back(ToUtf8(impl_->utf8, s->NameOf(line)), ReadForm(impl_->utf8, s->ValueOf(line)));
  }
  return pairs;
}

std::vector<std::string> IniDocument::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  for (auto& [name, value] : ReadSectionPairs(section)) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> IniDocument::ReadSectionValues(std::string_view section) const {
  std::vector<std::string> lines;
  for (auto& [name, value] : ReadSectionPairs(section)) lines.push_back(name + "=" + value);
  return lines;
}

void IniDocument::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string sec = ToFileText(impl_->utf8, section, true);
  const std::string name = ToFileText(impl_->utf8, key, true);
  const std::string val = ToFileText(impl_->utf8, value, false);
  Section* s = impl_->FindSection(sec);
  if (!s) {
    s = &impl_->AppendSection(sec);
    s->InsertLine(s->lines.size(), KeyLineText(name, val), kCrLf);
    return;
  }
  std::size_t insertAt = s->header ? 1 : 0;
  for (std::size_t i = 0; i < s->lines.size(); ++i) {
    const Line& line = s->lines[i];
    if (line.kind != LineKind::Key) continue;
    if (impl_->KeyIs(*s, line, name)) {
      // The key holds this value already: its line stays as it is, blanks
      // around "=" and all.
      if (s->ValueOf(line) == val) return;
      const std::string updated = KeyLineText(s->NameOf(line), val);
      if (updated == s->TextOf(line)) return;  // the same line: nothing changes
      s->SetLineText(i, updated);
      impl_->NoteOddName(s->lines[i], updated);
      impl_->Touch(*s);
      return;
    }
    insertAt = i + 1;
  }
  impl_->Touch(*s);
  // The line before the new one must end: it may be the file's last line.
  s->EndLine(insertAt - 1);
  s->InsertLine(insertAt, KeyLineText(name, val), kCrLf);
}

void IniDocument::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniDocument::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniDocument::EraseSection(std::string_view section) {
  const std::string folded = impl_->IndexKey(ToFileText(impl_->utf8, section, true));
  auto& secs = impl_->sections;
  std::vector<Section> kept;
  kept.reserve(secs.size());
  bool erased = false;
  for (std::size_t i = 0; i < secs.size(); ++i) {
    if (i > 0 && impl_->IndexKey(secs[i].name) == folded)
      erased = true;
    else
      kept.push_back(std::move(secs[i]));
  }
  secs = std::move(kept);
  if (erased) {
    impl_->Reindex();
    impl_->Bump();
  }
}

void IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = impl_->FindSection(ToFileText(impl_->utf8, section, true));
  if (!s) return;
  const std::string name = ToFileText(impl_->utf8, key, true);
  for (std::size_t i = 0; i < s->lines.size(); ++i) {
    if (s->lines[i].kind == LineKind::Key && impl_->KeyIs(*s, s->lines[i], name)) {
      impl_->Touch(*s);
      s->EraseLine(i);
      return;
    }
  }
}

void IniDocument::AddSection(std::string_view section) {
  const std::string sec = ToFileText(impl_->utf8, section, true);
  if (!impl_->FindSection(sec)) impl_->AppendSection(sec);
}

void IniDocument::ReplaceWith(IniDocument other) {
  if (other.Serialize() == Serialize()) return;
  // The count goes on from this document's: a caller that compares counts
  // sees the change whatever count the other document brought along.
  const std::uint64_t changes = impl_->changes;
  std::swap(impl_, other.impl_);
  impl_->changes = changes;
  impl_->Bump();
}

std::uint64_t IniDocument::ChangeCount() const { return impl_->changes; }

std::uint64_t IniDocument::Mark() const { return impl_->mark; }

bool IniDocument::Empty() const {
  for (const auto& s : impl_->sections)
    if (!s.lines.empty()) return false;
  return true;
}

int CountNumberedSections(const IniDocument& doc) {
  int count = 0;
  while (doc.SectionExists(std::to_string(count))) ++count;
  return count;
}

}  // namespace korvane
