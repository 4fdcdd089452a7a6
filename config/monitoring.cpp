// The loading half of the monitor model: the list's Load, every class's
// LoadSection, the interval text and the actions' load.

#include "korvane/config/monitoring.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

// Key in each numbered section whose value is the type word that CreateMonitor uses to pick the
// monitor class.
constexpr std::string_view kTypeKey = "MonitoryType";
// Action keys are this prefix followed by a number starting at 1; CountActions counts every key in
// the section that starts with it.
constexpr std::string_view kActionPrefix = "ACTION";

// Returns null when the key is missing or its field variant holds a member of another type, so
// asking for a string through an integer key gives null rather than a wrong cast.
template <class T>
T* FieldOf(TMonitoring& monitor, const MonitorKey* key) {
  if (!key) return nullptr;
  auto* member = std::get_if<T TMonitoring::*>(&key->field);
  return member ? &(monitor.**member) : nullptr;
}

// The stored form `stored` deciphered, with `passPhrase` when one is given.
std::string Deciphered(std::string_view stored, const std::string* passPhrase) {
  return passPhrase ? DecryptText(stored, *passPhrase) : DecryptText(stored);
}

void ReadKey(const IniDocument& doc, const std::string& section, const MonitorKey& key, TMonitoring& monitor,
             const std::string* passPhrase) {
  // Only string, 32-bit integer and bool members are read; a key of any other member type leaves
  // the monitor unchanged.
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::string TMonitoring::*>) {
          // Secret keys default to empty stored text and are always deciphered; plain strings fall
          // back to the key's own default string.
          monitor.*member = key.kind == KeyKind::Secret ? Deciphered(doc.ReadString(section, key.name, ""), passPhrase)
                                                        : doc.ReadString(section, key.name, key.DefaultString());
        } else if constexpr (std::is_same_v<Member, std::int32_t TMonitoring::*>) {
          monitor.*member = doc.ReadInteger(section, key.name, key.defaultNumber);
        } else if constexpr (std::is_same_v<Member, bool TMonitoring::*>) {
          // A bool key's default is true exactly when its numeric default is nonzero.
          monitor.*member = doc.ReadBool(section, key.name, key.defaultNumber != 0);
        }
      },
      key.field);
}

// A decimal whole number with an optional sign that fits 32 bits.
bool ParseWholeNumber(std::string_view text, std::int32_t& value) {
  // One leading plus is dropped, so "+12" gives 12 while "++12" and a lone "+" fail; a minus is
  // left for from_chars.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Trailing text fails the match, so "12a" is rejected; "99999999999" fails because from_chars
  // reports it as out of range.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

TMonitoring::TMonitoring() = default;
TMonitoring::~TMonitoring() = default;

std::unique_ptr<TMonitoring> CreateMonitor(std::string_view typeWord) {
  const MonitorClass* cls = FindMonitorClass(typeWord);
  // An unknown type word gives null, and the caller must skip it.
  return cls ? cls->create() : nullptr;
}

void TMonitoring::Load() { LoadFrom(IniFile(GetMonitorFileName()).Snapshot()); }

void TMonitoring::LoadFrom(const IniDocument& doc) {
  Items.clear();
  const int count = CountNumberedSections(doc);
  for (int index = 0; index < count; ++index) {
    // A section with no type key is looked up under the word "ERROR".
    auto monitor = CreateMonitor(doc.ReadString(std::to_string(index), kTypeKey, "ERROR"));
    if (!monitor) continue;  // a type word the list does not know
    // A full load arms every monitor's countdown from its interval text.
    monitor->LoadSectionFrom(doc, index, true);
    // The monitor keeps its section number, so a skipped section before it
    // never makes it address another monitor's section.
    monitor->Index = index;
    Items.push_back(std::move(monitor));
  }
}

void TMonitoring::LoadSection(int index, bool armCountdown) {
  // Read in place: a copy of a list of thousands of monitors per monitor
  // would make a pass cost grow with the square of their number.
  IniFile(GetMonitorFileName()).Read([&](const IniDocument& doc) { LoadSectionFrom(doc, index, armCountdown); });
}

void TMonitoring::LoadSectionFrom(const IniDocument& doc, int index, bool armCountdown) {
  const MonitorClass* cls = Class();
  if (!cls) return;  // the list itself has no section
  const std::string section = std::to_string(index);
  // A pass that read the phrase once hands it over: a monitor list has many
  // enciphered keys.
  const std::string* passPhrase =
      loadSettings_ && loadSettings_->passPhrase ? &*loadSettings_->passPhrase : nullptr;
  // Editable keys are read first, then read-only keys, all from the same numbered section.
  for (const MonitorKey& key : cls->keys) ReadKey(doc, section, key, *this, passPhrase);
  for (const MonitorKey& key : cls->readOnlyKeys) ReadKey(doc, section, key, *this, passPhrase);

  // The countdown restarts at the interval in minutes, so "5 hours" gives 300; reloads pass false
  // and keep the countdown already running.
  if (armCountdown) Countdown = IntervalToMinutes(*StringField(EngineKey::CheckInterval));

  if (cls->comments) {
    auto& comments = this->*(cls->comments);
    comments.clear();
    // Missing comment keys give empty lines; a count beyond the keys the
    // section holds can only come from a damaged file and is cut there.
    const auto keysInSection = static_cast<std::int64_t>(doc.ReadSection(section).size());
    const std::int64_t lines = std::min<std::int64_t>(doc.ReadInteger(section, "CommentLines", 0), keysInSection);
    // A negative CommentLines value reads no lines. For example, a value of 50 in a section
    // holding 8 keys reads only Comment0 to Comment7.
    for (std::int64_t j = 0; j < lines; ++j)
      comments.push_back(doc.ReadString(section, "Comment" + std::to_string(j), ""));
  }

  if (cls->schedule) {
    auto& schedule = this->*(cls->schedule);
    schedule.clear();
    const std::string scheduleSection = section + "Schedule";
    // Entries are read under the names "0" up to one less than the number of keys in the schedule
    // section; a monitor with no schedule section gets the single default entry.
    if (doc.SectionExists(scheduleSection)) {
      const std::size_t entries = doc.ReadSection(scheduleSection).size();
      for (std::size_t j = 0; j < entries; ++j)
        schedule.push_back(doc.ReadString(scheduleSection, std::to_string(j), ""));
    } else {
      schedule.emplace_back(kDefaultScheduleEntry);
    }
  }

  // Actions use the same pass phrase, and AfterLoadSection runs only after every field, comment,
  // schedule line and action is filled.
  Actions.LoadFrom(doc, index, passPhrase);
  AfterLoadSection();
}

std::uint64_t TMonitoring::SectionPrint(const IniDocument& doc, int index) {
  const std::string section = std::to_string(index);
  // Combines the two fingerprints as main × 31 + schedule with unsigned wraparound, so editing
  // either section changes the print.
  const std::uint64_t print = doc.SectionFingerprint(section) * 31 + doc.SectionFingerprint(section + "Schedule");
  // Zero is replaced by 1, so a result of this method is never 0.
  return print == 0 ? 1 : print;
}

bool TMonitoring::ReloadSectionFrom(const IniDocument& doc, int index) {
  return ReloadSectionFrom(doc, index, SectionPrint(doc, index));
}

bool TMonitoring::ReloadSectionFrom(const IniDocument& doc, int index, std::uint64_t print,
                                    const MonitorLoadSettings* settings) {
  // The guard resets loadSettings_ on every return, so the settings pointer never outlives this
  // call.
  struct Given {
    const MonitorLoadSettings*& slot;
    ~Given() { slot = nullptr; }
  } given{loadSettings_};
  loadSettings_ = settings;
  // This points at the live field, so after LoadSectionFrom it holds the newly read status that is
  // stored at the end.
  const std::string* status = StringField(EngineKey::Status);
  // The section is read again if the file changed or the in-memory status differs from the last
  // loaded one; a class without a status key compares the print alone. A skipped load still runs
  // AfterLoadSection.
  if (print == loadedPrint_ && (!status || *status == loadedStatus_)) {
    AfterLoadSection();
    return false;
  }
  LoadSectionFrom(doc, index, false);
  loadedPrint_ = print;
  if (status) loadedStatus_ = *status;
  return true;
}

std::int64_t TMonitoring::IntervalToMinutes(std::string_view text) {
  constexpr std::int64_t kUnreadable = 60;
  // Only the first blank splits the text; all text after it is the unit word.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return kUnreadable;
  std::int32_t number = 0;
  if (!ParseWholeNumber(text.substr(0, blank), number)) return kUnreadable;
  const std::string_view unit = text.substr(blank + 1);
  std::int64_t minutes = number;
  // For example, "15 minute(s)" gives 15, "2 hours" gives 120, and text with no blank or a bad
  // number gives 60. An int32 times 60 fits in int64.
  if (unit != "minute(s)" && unit != "Minute(n)") minutes *= 60;  // every other unit word counts hours
  // An interval of 0 or less would never come round to a check.
  return minutes < 1 ? 1 : minutes;
}

std::string_view TMonitoring::TypeWord() const {
  const MonitorClass* cls = Class();
  return cls ? cls->typeWord : std::string_view();
}

std::vector<std::string>* TMonitoring::ScheduleList() {
  const MonitorClass* cls = Class();
  // Null when the monitor has no class or its class keeps no schedule list; CommentList follows
  // the same rule.
  return cls && cls->schedule ? &(this->*(cls->schedule)) : nullptr;
}

std::vector<std::string>* TMonitoring::CommentList() {
  const MonitorClass* cls = Class();
  return cls && cls->comments ? &(this->*(cls->comments)) : nullptr;
}

std::string* TMonitoring::StringField(std::string_view key) {
  const MonitorClass* cls = Class();
  // Null when there is no class, the name is not one of the class's keys, or the key's member is
  // not a string.
  return cls ? FieldOf<std::string>(*this, cls->Find(key)) : nullptr;
}

std::int32_t* TMonitoring::IntegerField(std::string_view key) {
  const MonitorClass* cls = Class();
  return cls ? FieldOf<std::int32_t>(*this, cls->Find(key)) : nullptr;
}

bool* TMonitoring::BoolField(std::string_view key) {
  const MonitorClass* cls = Class();
  return cls ? FieldOf<bool>(*this, cls->Find(key)) : nullptr;
}

const std::string* TMonitoring::StringField(std::string_view key) const {
  // The const overloads reuse the non-const lookup and return the same pointer as read-only.
  return const_cast<TMonitoring*>(this)->StringField(key);
}

const std::int32_t* TMonitoring::IntegerField(std::string_view key) const {
  return const_cast<TMonitoring*>(this)->IntegerField(key);
}

const bool* TMonitoring::BoolField(std::string_view key) const {
  return const_cast<TMonitoring*>(this)->BoolField(key);
}

std::string* TMonitoring::StringField(EngineKey key) {
  const MonitorClass* cls = Class();
  return cls ? FieldOf<std::string>(*this, cls->Find(key)) : nullptr;
}

const std::string* TMonitoring::StringField(EngineKey key) const {
  return const_cast<TMonitoring*>(this)->StringField(key);
}

const bool* TMonitoring::BoolField(EngineKey key) const {
  const MonitorClass* cls = Class();
  return cls ? FieldOf<bool>(const_cast<TMonitoring&>(*this), cls->Find(key)) : nullptr;
}

// --- TActionGroup ---

int TActionGroup::CountActions(const IniDocument& doc, int index) {
  int count = 0;
  for (const auto& [name, value] : doc.ReadSectionPairs(std::to_string(index)))
    if (name.compare(0, kActionPrefix.size(), kActionPrefix) == 0) ++count;
  return count;
}

int TActionGroup::CountActions(int index) const {
  int count = 0;
  // Counts while the file's document is held for reading, without copying it.
  IniFile(GetMonitorFileName()).Read([&](const IniDocument& doc) { count = CountActions(doc, index); });
  return count;
}

void TActionGroup::LoadFrom(const IniDocument& doc, int index, const std::string* passPhrase) {
  ActionStrings.clear();
  const std::string section = std::to_string(index);
  const int count = CountActions(doc, index);
  // This assumes keys numbered ACTION1 to ACTIONn with no gaps: with ACTION1 and ACTION3 present,
  // the count is 2, ACTION2 reads as empty and ACTION3 is not read.
  for (int j = 1; j <= count; ++j)
    ActionStrings.push_back(
        Deciphered(doc.ReadString(section, std::string(kActionPrefix) + std::to_string(j), ""), passPhrase));
}

void TActionGroup::Load(int index) {
  // Called with no pass phrase given, so LoadFrom's default argument applies.
  IniFile(GetMonitorFileName()).Read([&](const IniDocument& doc) { LoadFrom(doc, index); });
}

}  // namespace korvane
