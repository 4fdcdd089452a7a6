#pragma once
// Free space of a volume, and the drive table that gives Windows drive
// letters a meaning on Linux.
//
// The drive table is the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Halvik\Korvane\Drives: one string value per
// letter, named by the letter, holding the mount point ("C" = "/", "D" =
// "/srv"). Without a value for "C", "C" stands for "/". A value that does not
// begin with "/" maps nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kDriveTableKey = "SOFTWARE\\Halvik\\Korvane\\Drives";

// The mount point of a drive letter (either case); empty when the letter is
// not in the table. Never raises.
std::optional<std::string> DriveMountPoint(char letter);

// The local folder that a drive path names:
//  - a path beginning with "/" as it is;
//  - "X:", "X:\..." and "X:/..." through the drive table;
//  - the administrative share "\\machine\X$" (with "\" or "/" and an
//    optional folder after it) through the drive table, when machine is the
//    local computer.
// Empty for another computer, an unmapped letter or anything else.
std::optional<std::string> LocalPathOfDrive(std::string_view path);

// Free bytes of the volume that holds `path` (statvfs: free blocks times the
// fragment size, whatever the caller's quota), as a 64-bit count; empty when
// the path cannot be read. `path` is a local path.
std::optional<std::int64_t> VolumeFreeBytes(const std::string& path);

}  // namespace korvane
