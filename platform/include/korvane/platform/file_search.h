#pragma once
// Directory searches and file facts for the file and directory checks: what
// a directory search, a file's three times and a folder's total size mean on
// Linux.
//
// Meanings chosen here:
//  - A mask is an fnmatch(3) pattern on the entry's name; "*.*" means "*"
//    (every name, with or without a dot), and an empty mask means "*" too.
//  - A hidden file is a dot-file.
//  - The creation time is the birth time statx(2) reports where the file
//    system keeps one, else the time of the last status change.
//  - A folder's total size is the sum of the sizes of the regular files
//    below it, at any depth, without following symbolic links (so a link
//    loop is never entered and a linked folder is not counted twice).
//
// Nothing here follows a symbolic link except where it says so, opens a
// FIFO or device, or raises.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// True when `name` matches `mask` (see above).
bool NameMatchesMask(std::string_view name, std::string_view mask);

// Which entries a search lists.
enum class SearchEntries {
  AllEntries,   // every entry but "." and "..": files, folders, links, FIFOs, devices, dot-files
  NormalFiles,  // regular files (not through a link) that are not dot-files
};

// The names in `folder` that match `mask`, sorted by name (byte order).
// Empty when the folder cannot be read.
std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask, SearchEntries entries);

// What a directory search for `path` finds: the path itself when an entry of
// that name exists (a dangling link included), or, when the last part of
// `path` holds a wildcard ("*", "?", "["), the first matching entry of its
// folder. Empty when nothing is found.
std::optional<std::string> FindEntry(const std::string& path);
// The same, also giving the found entry's size as the search saw it (0 for a
// folder) when that is the size of the entry itself: a path without a
// wildcard that is not a symbolic link. Otherwise `size` is left empty.
std::optional<std::string> FindEntry(const std::string& path, std::optional<std::int64_t>& size);

// True when `path` names a folder (following links).
bool FolderExists(const std::string& path);

// The total size of the regular files below `folder` (see above), 64-bit.
// Empty when the folder does not exist or any folder below it cannot be
// read, so a partial sum is never taken for the size.
std::optional<std::int64_t> FolderTotalSize(const std::string& folder);

enum class FileTimeKind { Creation = 0, LastAccess = 1, LastWrite = 2 };

// The time of `path` (not following a link at its end); empty when it cannot
// be read.
std::optional<std::chrono::system_clock::time_point> FileTime(const std::string& path, FileTimeKind kind);

}  // namespace korvane
