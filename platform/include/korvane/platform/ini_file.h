#pragma once
// Ini files as Korvane stores them: Windows private-profile layout, stored in
// the Windows-1252 code page, read and written as UTF-8 text.
//
// Layout rules (the same for every ini file of the suite):
//  - "[section]" and "key=value" lines ending in CR LF; names are matched
//    without regard to letter case; names and values are trimmed on read.
//  - Lines starting with ";" are comments. The first of duplicate sections or
//    keys wins. A line without "=" inside a section is no key (reads, key
//    lists and SectionExists leave it out). A missing key reads as the default
//    without its trailing blanks.
//  - A value read back that begins and ends with the same quote character
//    (" or ') loses that one pair of quotes. Reads are cut at 2047 characters.
//  - A new section is appended at the end of the file, directly after its
//    last line (no blank line is inserted); a new key goes after the last key
//    of its section; an existing key keeps its line, its spelling and its
//    place, and a write of the value it holds (its stored text, trimmed, is
//    the new value exactly) leaves its line, and the file, as they are.
//  - A file that starts with a UTF-8 byte-order mark is read as UTF-8 and
//    kept UTF-8, with its mark, when written; one that starts with FF FE is
//    read and written as UTF-16 little-endian, with its mark, and one that
//    starts with FE FF as UTF-16 big-endian. In these, reads are cut in
//    characters and a piece that is not valid reads as U+FFFD, in names too:
//    a name is listed, and found, in that form.
//  - A CR or LF inside a written name or value becomes a blank.
//  - Integers are decimal, or hexadecimal with "0x"/"0X"; anything else reads
//    as the default. Booleans are written "1"/"0"; any number but 0 is true.
//
// Every IniFile operation sees what is in the file now. Writes are serialised
// between threads and processes and replace the file atomically, so a reader
// never sees a half-written file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvane/platform/file_io.h"

namespace korvane {

// How long a write waits for another writer's lock on the file (another
// thread's or another program's) before it gives up with IniError, the file
// as it was.
inline constexpr std::chrono::seconds kIniLockTimeout{20};

// Raised when an ini file cannot be written; the message names the file.
class IniError : public FileError {
 public:
  using FileError::FileError;
};

// Longest text a read returns, in characters.
inline constexpr std::size_t kIniMaxValueLength = 2047;

// Parses a number the way ini reads do: decimal with an optional sign, or
// hexadecimal after "0x"/"0X". Empty optional when the text is no number or
// does not fit.
std::optional<std::int64_t> ParseIniNumber(std::string_view text);

// One ini file held in memory. All names and values at this interface are
// UTF-8; the document itself keeps the text of the file in its encoding
// (Windows-1252, or Unicode after a byte-order mark), so lines that are not
// touched are written back exactly as they were read.
class IniDocument {
 public:
  IniDocument();
  ~IniDocument();
  IniDocument(const IniDocument&);
  IniDocument& operator=(const IniDocument&);
  IniDocument(IniDocument&&) noexcept;
  IniDocument& operator=(IniDocument&&) noexcept;

  // Parses the bytes of a file (Windows-1252, or the Unicode its byte-order
  // mark names). Never fails: any bytes give some document.
  static IniDocument Parse(std::string_view fileBytes);
  // A document without lines in the encoding of `other`: it stores what is
  // written to it as `other` would, and its bytes start with the same mark
  // (a whole-file rewrite keeps the file's encoding this way).
  static IniDocument InEncodingOf(const IniDocument& other);
  // The bytes of the file, in its encoding.
  std::string Serialize() const;
  // The lines as UTF-8 text, without a mark: a Windows-1252 file converted,
  // a Unicode one with each piece that is not valid as U+FFFD.
  std::string Text() const;
  // The same bytes in consecutive pieces, without joining them.
  void ForEachChunk(const std::function<void(std::string_view)>& sink) const;

  // --- reads ---
  // The value of Key, trimmed, without a pair of enclosing quotes and cut at
  // 2047 characters; empty optional when the section or key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // The value text after "=" as it stands in the file (trimmed only, no
  // quote removal, no cut).
  std::optional<std::string> FindRaw(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t defaultValue) const;
  std::int64_t ReadInt64(std::string_view section, std::string_view key,
                         std::int64_t defaultValue) const;
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // True when the section holds at least one key.
  bool SectionExists(std::string_view section) const;
  // A number that changes whenever the lines of the section change (the
  // first section of that name); 0 when there is no such section.
  std::uint64_t SectionFingerprint(std::string_view section) const;
  // True when a header of the section is present, even without keys.
  bool HasSectionHeader(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Names of all sections in file order (the first of duplicates), empty
  // sections included.
  std::vector<std::string> ReadSections() const;
  // Names of the keys of a section in file order (the first of duplicates).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // "name=value" for every key of a section, values as ReadString gives them.
  std::vector<std::string> ReadSectionValues(std::string_view section) const;
  // (name, value) pairs of a section, values as ReadString gives them.
  std::vector<std::pair<std::string, std::string>> ReadSectionPairs(std::string_view section) const;

  // --- writes ---
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes every section of that name with all its lines.
  void EraseSection(std::string_view section);
  // Removes the key from the section; nothing when it is not there.
  void DeleteKey(std::string_view section, std::string_view key);
  // Appends an empty section header when the section has none yet.
  void AddSection(std::string_view section);
  // Takes the content of `other`, its encoding included, in place of this
  // document's: one edit when the bytes differ, none when they are the same
  // (so an IniFile::Update that rebuilds the whole file replaces it exactly
  // when its bytes change).
  void ReplaceWith(IniDocument other);

  bool Empty() const;
  // Grows with every edit that changed the document's bytes (writing a value
  // a key already holds changes nothing).
  std::uint64_t ChangeCount() const;
  // Changes with every change of the content; documents with the same mark
  // hold the same content (a copy keeps the mark of what it copied).
  std::uint64_t Mark() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of numbered sections "0", "1", ... of `doc`, counted up to the
// first number whose section holds no key (the monitor list, the address
// book and every other numbered list of the suite count this way).
int CountNumberedSections(const IniDocument& doc);

// How a file is created when it does not exist yet.
enum class IniFileAccess {
  Shared,      // readable by everybody (subject to the umask)
  OwnerOnly,   // readable and writable by its owner only (files with secrets)
};

class LockedIniFile;

// An ini file on disk. Cheap to create: it holds only the file name; every
// operation goes to the file (parsing is cached while the file is unchanged).
//
// Reads of a missing, unreadable, empty, binary or truncated file give the
// defaults. A write that cannot happen raises IniError naming the file and
// leaves the file as it was.
class IniFile {
 public:
  explicit IniFile(std::string fileName, IniFileAccess access = IniFileAccess::Shared);

  const std::string& FileName() const { return fileName_; }

  // --- reads ---
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t defaultValue) const;
  std::int64_t ReadInt64(std::string_view section, std::string_view key,
                         std::int64_t defaultValue) const;
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSectionValues(std::string_view section) const;
  std::vector<std::pair<std::string, std::string>> ReadSectionPairs(std::string_view section) const;

  // Runs Reader on the file's current content (for several reads that must
  // see one state of the file). The content stays as it is while Reader
  // runs, and no lock is held meanwhile: Reader may read this file again, or
  // write it (its writes are on disk, not in the content it was handed).
  void Read(const std::function<void(const IniDocument&)>& reader) const;
  // A copy of the file's current content.
  IniDocument Snapshot() const;

  // --- writes (each one is a locked, atomic replacement of the file) ---
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

  // Applies several edits as one write under one lock (a read-modify-write
  // such as a counter increment, or a monitor's save). The bytes are those of
  // the edits applied one by one. When Edit throws, the file is unchanged and
  // the exception is passed on. Edit must not use this file through IniFile
  // itself: such a read or write (it would wait for the edit) raises
  // IniError, and so the Update does, leaving the file unchanged.
  void Update(const std::function<void(IniDocument&)>& edit);
  // Replaces the whole file by Document in one step.
  void Replace(const IniDocument& document);

  // For an owner that keeps its own parsed copy of the file (the engine's
  // status files): one replacement of the file, under the lock and in the
  // atomic way every write of this class takes, by the bytes `build` returns
  // for the file as it finds it locked (std::nullopt: the file stays as it
  // is). `build` runs while the file is locked, and runs again when another
  // writer created a missing file meanwhile. The ini layer keeps no copy of
  // this file: one cached by an earlier read is dropped, so the owner's is
  // the only one. Returns the new file's status, or std::nullopt when
  // nothing was written. Raises IniError naming the file, which is then as
  // it was; an exception from `build` is passed on, the file unchanged.
  // `lockLimit`: how long to wait for another writer's lock (an owner that
  // must end within a bound of its own waits less than kIniLockTimeout).
  std::optional<struct stat> ReplaceOwned(
      const std::function<std::optional<std::string>(const LockedIniFile&)>& build,
      std::chrono::milliseconds lockLimit = kIniLockTimeout);

  // Bytes this process has written into ini files so far (measurements).
  static std::uint64_t BytesWritten();
  // True when this process holds a parsed copy of the file `fileName` in
  // its cache (tests and measurements).
  static bool HoldsCopyOf(const std::string& fileName);

  // Writes Document as a new file of Folder, named NameFor(0), or, when a
  // file of that name exists, NameFor(1), ... up to Attempts names. The file
  // appears under its name whole or not at all, and never replaces another
  // file (for request files that a consumer picks up). Returns the full name;
  // raises IniError when no name is free or the file cannot be written.
  static std::string CreateNew(const std::string& folder, const std::function<std::string(int)>& nameFor,
                               int attempts, const IniDocument& document,
                               IniFileAccess access = IniFileAccess::Shared);

  // Drops this process's cached copies of all ini files (tests).
  static void ClearCache();

 private:
  std::string fileName_;
  IniFileAccess access_;
};

// The file as IniFile::ReplaceOwned finds it, locked.
class LockedIniFile {
 public:
  LockedIniFile(const std::string& fileName, const LockedFile& locked) : fileName_(fileName), locked_(locked) {}

  // False when there is no file yet: the replacement creates it.
  bool Exists() const { return !locked_.missing; }
  // The file as it was locked (device, inode, size, times); zero when it
  // does not exist.
  const struct stat& Status() const { return locked_.st; }
  // The whole file; empty when it does not exist. Raises IniError naming
  // the file when it cannot be read.
  std::string ReadBytes() const;

 private:
  const std::string& fileName_;
  const LockedFile& locked_;
};

}  // namespace korvane
