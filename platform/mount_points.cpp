/*
 * Reads a mount table in the kernel's format and returns the mount points that hold files, root
 * first, each listed once, in table order.
 */
#include "korvane/platform/mount_points.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace korvane {

namespace {

// The kernel writes blanks, tabs, newlines and backslashes of a mount point
// as three octal digits after a backslash.
std::string Unescape(std::string_view field) {
  // For example, \040 becomes (0<<6)|(4<<3)|0 = 32, a blank. A backslash not followed by three
  // octal digits is kept as it is.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A source that is a path or a network share counts whatever its type. Any other source counts
// only for the listed types, so pseudo file systems such as proc are left out.
bool HoldsFiles(std::string_view source, std::string_view type) {
  if (!source.empty() && source.front() == '/') return true;             // a device path
  if (source.starts_with("//") || source.find(":/") != std::string_view::npos) return true;  // network
  constexpr std::string_view kDiskTypes[] = {"zfs", "btrfs", "overlay", "fuseblk", "nfs", "nfs4", "cifs", "smb3"};
  return std::find(std::begin(kDiskTypes), std::end(kDiskTypes), type) != std::end(kDiskTypes);
}

}  // namespace

std::vector<std::string> ListMountPoints(const std::string& mountTable) {
  // Root is always in the list, even when the table cannot be read.
  std::vector<std::string> points{"/"};
  std::ifstream in(mountTable);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    // Lines with fewer than three fields are skipped.
    if (!(fields >> source >> target >> type)) continue;
    if (!HoldsFiles(source, type)) continue;
    std::string point = Unescape(target);
    if (point.empty() || point.front() != '/') continue;
    if (std::find(points.begin(), points.end(), point) == points.end()) points.push_back(std::move(point));
  }
  return points;
}

}  // namespace korvane
