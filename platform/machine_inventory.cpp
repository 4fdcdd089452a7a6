/*
 * Lists the machine's serial ports from sysfs and its system ODBC data sources. The rest of the
 * program gets its inventory from CurrentMachineInventory: the one set with SetMachineInventory,
 * or else a LinuxMachineInventory with its default root.
 */
#include "korvane/platform/machine_inventory.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "korvane/platform/process_slot.h"

namespace korvane {

namespace {

// Orders tty names by their letters, then by the number at their end
// (ttyS2 before ttyS10).
bool TtyNameLess(const std::string& a, const std::string& b) {
  // Splits a name into the text before its trailing digits and their value. Only the first nine
  // digits are read, so stol cannot overflow. A name with no digits gets -1, so ttyS sorts before
  // ttyS0, and ttyS10 gives (ttyS, 10).
  auto split = [](const std::string& s) {
    std::size_t digits = s.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
    const std::string number = s.substr(digits);
    return std::make_pair(s.substr(0, digits), number.empty() ? -1L : std::stol(number.substr(0, 9)));
  };
  return split(a) < split(b);
}

ProcessSlot<const MachineInventory>& InventorySlot() {
  static ProcessSlot<const MachineInventory> slot;
  return slot;
}

}  // namespace

LinuxMachineInventory::LinuxMachineInventory(std::string sysfsTtyRoot) : sysfsTtyRoot_(std::move(sysfsTtyRoot)) {}

std::vector<std::string> LinuxMachineInventory::SerialPorts() const {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or stepping through the folder ends the list with what was found so far. Only
  // entries that have a device child are listed.
  for (std::filesystem::directory_iterator it(sysfsTtyRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code existsError;
    if (std::filesystem::exists(it->path() / "device", existsError)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), TtyNameLess);
  for (auto& name : names) name = "/dev/" + name;
  return names;
}

std::vector<std::string> LinuxMachineInventory::OdbcDataSources() const {
  std::vector<std::string> list;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return list;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR description[512];
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT descriptionLength = 0;
  // Starts with system data sources only, then steps through them until the driver manager reports
  // no more data or an error. The descriptions are fetched but dropped.
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  while (SQL_SUCCEEDED(SQLDataSources(env, direction, name, sizeof name, &nameLength, description,
                                     sizeof description, &descriptionLength))) {
    list.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return list;
}

const MachineInventory& CurrentMachineInventory() {
  static const LinuxMachineInventory machine;
  const MachineInventory* set = InventorySlot().Peek();
  return set != nullptr ? *set : machine;
}

// The inventory is borrowed, so the caller must keep it alive while it is set. Returns the
// previous one, or null when none was set.
const MachineInventory* SetMachineInventory(const MachineInventory* inventory) {
  return InventorySlot().Exchange(ProcessSlot<const MachineInventory>::Borrow(inventory)).get();
}

}  // namespace korvane
