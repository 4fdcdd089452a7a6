#pragma once
// The key tables of the monitor classes: for every class the keys of its
// monitor section in the order its Save writes them, with their kinds, the
// defaults a load gives for missing keys, and the field each key fills. The
// load and the save of every class, and the tests, work from these tables.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/config/monitoring.h"

namespace korvane {

enum class KeyKind : std::uint8_t {
  TypeWord,  // MonitoryType: the class's type word, written by every save, read only by the list
  String,    // the text unchanged
  Integer,   // decimal text
  Boolean,   // "1" or "0"; any number but 0 reads as true
  Secret,    // a string stored enciphered with the stored-value cipher
};

using MonitorField = std::variant<std::monostate, std::string TMonitoring::*, std::int32_t TMonitoring::*,
                                  bool TMonitoring::*>;

struct MonitorKey {
  std::string_view name;
  KeyKind kind = KeyKind::String;
  MonitorField field;
  // Default of a missing key: the text of a string key ...
  std::string_view defaultText;
  // ... or, when above 0, that many minutes as an interval text ("10 " and
  // the minute word of the language catalogue, text 148) ...
  std::int32_t defaultMinutes = 0;
  // ... or the number of an integer or Boolean key (Boolean: 0 false, 1 true).
  std::int32_t defaultNumber = 0;

  // The default a load gives when the key is missing (strings and secrets).
  std::string DefaultString() const;
};

struct MonitorClass {
  std::string_view typeWord;
  // The keys of the monitor section of an edited monitor, in file order.
  std::vector<MonitorKey> keys;
  // The key names in the order a new monitor (Index -1) writes them; empty
  // when that order is the same as the edited one.
  std::vector<std::string_view> newOrder;
  // Keys that the load reads and the save never writes.
  std::vector<MonitorKey> readOnlyKeys;
  // The schedule entries and the comment lines; nullptr when the class has
  // none.
  std::vector<std::string> TMonitoring::*schedule = nullptr;
  std::vector<std::string> TMonitoring::*comments = nullptr;
  // Makes an empty monitor of the class.
  std::unique_ptr<TMonitoring> (*create)() = nullptr;
  // Where the engine's keys stand among keys and readOnlyKeys (kNoKey:
  // none; kNotIndexed: IndexEngineKeys has not run).
  static constexpr std::int16_t kNoKey = -1, kNotIndexed = -2;
  std::array<std::int16_t, kEngineKeys> engineKeys{kNotIndexed, kNotIndexed, kNotIndexed, kNotIndexed};

  // The key named exactly Name among keys and readOnlyKeys; nullptr when none.
  const MonitorKey* Find(std::string_view name) const;
  // The same for one of the engine's keys, without a search once
  // IndexEngineKeys has run.
  const MonitorKey* Find(EngineKey key) const;
  // Notes where the engine's keys stand, once the key lists are complete
  // (the built-in classes do it when they are built).
  void IndexEngineKeys();
  // The keys in the order of a new or of an edited monitor.
  std::vector<const MonitorKey*> WriteOrder(bool newMonitor) const;
};

// The fourteen classes in the order the list matches their type words:
// SERVICE, FILE, PROCESS, HOST, EVENTLOG, DRIVE, DIRECTORY, SQL, PRINTER,
// USERGROUP, WEBSITE, ISDN, ZUNOMAILLOOP, SCRIPT.
const std::vector<const MonitorClass*>& MonitorClasses();
// The class whose type word is exactly TypeWord; nullptr for any other word.
const MonitorClass* FindMonitorClass(std::string_view typeWord);

}  // namespace korvane
