/*
 * Maps a drive-letter path such as "D:\dir", or "\\machine\D$\dir" when the machine is this
 * computer, onto a local POSIX path, and reports the free bytes of the volume that holds a path. A
 * letter finds its mount point in a table read from the registry store under kDriveTableKey, with
 * C falling back to the root. Join then appends the folder part, turning backslashes into slashes.
 * VolumeFreeBytes takes a local path, such as one LocalPathOfDrive returns.
 */
#include "korvane/platform/disk_space.h"

#include <sys/statvfs.h>

#include <cctype>
#include <limits>

#include "korvane/platform/registry.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The mount point of `letter` joined with the folder after the drive part
// ("" or a text beginning with a separator).
std::optional<std::string> Join(char letter, std::string_view rest) {
  auto mount = DriveMountPoint(letter);
  if (!mount) return std::nullopt;
  std::string path = *mount;
  for (const char c : rest) {
    const char part = c == '\\' ? '/' : c;
    // A slash right after another is dropped, so mount "/" joined with "\dir" gives "/dir", not
    // "//dir"; doubled separators inside the folder part collapse the same way.
    if (part == '/' && !path.empty() && path.back() == '/') continue;
    path += part;
  }
  return path;
}

}  // namespace

std::optional<std::string> DriveMountPoint(char letter) {
  // The table is looked up with the upper-case letter, so 'd' and 'D' find the same entry.
  if (!IsLetter(letter)) return std::nullopt;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  try {
    const auto value = Registry()->ReadValue(RegRoot::LocalMachine, kDriveTableKey, std::string(1, upper));
    if (value) {
      // An entry that exists but is not a string starting with '/' hides the default below: even C
      // then has no mount point.
      if (value->IsString() && !value->text.empty() && value->text[0] == '/') return value->text;
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // An unreadable store has no table: only the default below is left.
  }
  // With no entry, or with a store that cannot be read, only C maps, and it maps to the root.
  if (upper == 'C') return std::string("/");
  return std::nullopt;
}

std::optional<std::string> LocalPathOfDrive(std::string_view path) {
  // An absolute POSIX path is returned as it stands.
  if (!path.empty() && path[0] == '/') return std::string(path);
  // Accepts "D:" alone or "D:" followed by a separator; a drive-relative form such as "D:dir" is
  // refused.
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':' && (path.size() == 2 || IsSeparator(path[2])))
    return Join(path[0], path.substr(2));
  // UNC form: only an administrative share "X$" on this computer maps, e.g. "\\host\D$\logs" gives
  // D's mount point joined with "\logs".
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    const std::string_view rest = path.substr(2);
    const auto separator = rest.find_first_of("\\/");
    // A machine name with no share after it has no local path.
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view machine = rest.substr(0, separator);
    const std::string_view share = rest.substr(separator + 1);
    if (machine.empty() || !IsLocalComputer(machine)) return std::nullopt;
    if (share.size() < 2 || !IsLetter(share[0]) || share[1] != '$') return std::nullopt;
    if (share.size() > 2 && !IsSeparator(share[2])) return std::nullopt;
    return Join(share[0], share.substr(2));
  }
  return std::nullopt;
}

std::optional<std::int64_t> VolumeFreeBytes(const std::string& path) {
  struct statvfs volume{};
  if (path.empty() || ::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
  const std::uint64_t blocks = volume.f_bfree;
  // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero. f_bfree also
  // counts blocks only the superuser may use.
  const std::uint64_t size = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A volume larger than the 64-bit count can hold reads as the largest count.
  if (size != 0 && blocks > kMax / size) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * size);
}

}  // namespace korvane
