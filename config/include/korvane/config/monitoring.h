#pragma once
// The monitor list and the monitor file.
//
// The monitor file (the registry value MonFile) holds one section per monitor,
// named "0", "1", ... without gaps (the first number whose section holds no key
// ends the list), its schedule in a section named by the number followed by
// "Schedule", and its corrective actions as the enciphered keys ACTION1,
// ACTION2, ... of its monitor section. The key MonitoryType names the class.
//
// TMonitoring plays two roles: an instance of it is the monitor list (Items),
// which loads the whole file and rewrites it; and it is the base of the
// fourteen monitor classes (monitors.h), each of which loads and saves its own
// sections. The key tables of the classes are in monitor_keys.h.
//
// The loading half (Load, LoadSection, IntervalToMinutes, TActionGroup's Load
// and CountActions) lives in the library korvane_config; the saving half (every
// Save and SaveTo) lives in korvane_config_save, which the engine does not
// link.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/common/schedule.h"

namespace korvane {

class IniDocument;
struct MonitorClass;

// The keys the engine reads in every check of every monitor: their fields
// are reached through the class's table without a search by name.
enum class EngineKey : std::uint8_t { Status, CheckInterval, ScheduleMonitoring, NotifiyBackups };
inline constexpr std::size_t kEngineKeys = 4;

// kDefaultScheduleEntry, the schedule entry of a monitor without schedule
// section (every day, all day), comes from schedule.h.

// The ordered corrective actions of one monitor: the keys ACTION1, ACTION2, ...
// of its monitor section, each an enciphered action string.
class TActionGroup {
 public:
  // Section number of the owning monitor; the monitor's Save sets it.
  int Index = 0;
  // The plain action strings in the order they run.
  std::vector<std::string> ActionStrings;

  // Number of keys of monitor section Index whose names begin with "ACTION"
  // (letter case counts, so ActionType does not count).
  int CountActions(int Index) const;
  // Fills ActionStrings from monitor section Index (does not set Index).
  void Load(int Index);
  // Writes ActionStrings into monitor section Index. Saving half.
  void Save() const;

  // The same on a file's content held in memory.
  static int CountActions(const IniDocument& doc, int index);
  // `passPhrase`: the pass phrase as its reader read it (nullptr: read
  // for each action).
  void LoadFrom(const IniDocument& doc, int index, const std::string* passPhrase = nullptr);
  void SaveTo(IniDocument& doc) const;  // saving half
};

// The SOCKS 5 proxy the host monitors' tests go through (program settings
// SOCKSProxy and SOCKSPort, as stored); an empty host means none.
struct SocksProxySetting {
  std::string host;
  std::string port;
};

// What loading a monitor takes from the program settings ("Korvane.ini").
struct MonitorLoadSettings {
  std::int32_t notifyLimit = 0;  // TFileMon::NotifyLimit
  // The pass phrase of the enciphered keys (GetPassPhrase); empty when it
  // could not be read: each key then reads it itself.
  std::optional<std::string> passPhrase;
  // THostMon::SocksProxy: one copy, shared by every host monitor loaded with
  // these settings (never nullptr from ReadMonitorLoadSettings).
  std::shared_ptr<const SocksProxySetting> socksProxy;
};
// The settings as they are now.
MonitorLoadSettings ReadMonitorLoadSettings();

class TMonitoring {
 public:
  TMonitoring();
  virtual ~TMonitoring();
  TMonitoring(const TMonitoring&) = delete;
  TMonitoring& operator=(const TMonitoring&) = delete;

  // --- the monitor list ---

  // The monitors of the list, owned; empty in a monitor object.
  std::vector<std::unique_ptr<TMonitoring>> Items;

  // Replaces Items by the monitors of the monitor file, in section order.
  // Each monitor's Index is its section number; a section whose type word is
  // not known exactly is skipped without moving any other monitor's section.
  void Load();
  // The same from the monitor file's content `doc` (the engine's view of it).
  void LoadFrom(const IniDocument& doc);

  // On the list: rewrites the whole monitor file from Items, monitor k as
  // section k (its Index becomes k), in one step. Everything else the file
  // held is dropped.
  // On a monitor: writes its section, schedule section and actions at
  // section Index, or at the first free number when Index is -1 (Index then
  // holds that number).
  // Saving half.
  void Save();

  // The interval text ("10 minute(s)", "2 Stunde(n)") in minutes: the number
  // before the first blank, times 60 unless the unit word after it is exactly
  // "minute(s)" or "Minute(n)". A text that does not parse gives 60; an
  // interval below 1 minute counts as 1.
  static std::int64_t IntervalToMinutes(std::string_view text);

  // --- a monitor ---

  // Section number in the monitor file; -1 for a monitor not yet stored.
  int Index = -1;
  // Minutes until the next check, counted down by the engine.
  std::int64_t Countdown = 0;
  // Runtime counters of the engine, never stored: passes counted for the
  // pass-count alert and action modes, failures since the last pass, and
  // whether the corrective actions already ran for the present failure. Safe
  // to read from another thread.
  std::atomic<std::int32_t> PassCount{0};
  std::atomic<std::int32_t> FailureCount{0};
  std::atomic<bool> ActionsDone{false};
  // The corrective actions.
  TActionGroup Actions;

  // Fills the fields from monitor section Index of the monitor file; with
  // ArmCountdown also sets Countdown from the interval. Does not set the
  // Index field.
  void LoadSection(int Index, bool ArmCountdown);
  // The same on a file's content held in memory.
  void LoadSectionFrom(const IniDocument& doc, int index, bool armCountdown);
  // The edits of Save, applied to a file's content held in memory (on the
  // list: the whole file, into an empty document). Saving half.
  void SaveTo(IniDocument& doc);

  // The class's type word and key tables; nullptr for the list itself.
  virtual const MonitorClass* Class() const { return nullptr; }

  // The type word ("SERVICE", ...); empty for the list.
  std::string_view TypeWord() const;
  // The schedule entries, or nullptr for a class without schedule (printer).
  std::vector<std::string>* ScheduleList();
  // The comment lines, or nullptr for a class without comments.
  std::vector<std::string>* CommentList();
  // The field stored under Key (its exact name), or nullptr when the class
  // has no such key of that kind. Enciphered keys are string fields.
  std::string* StringField(std::string_view key);
  std::int32_t* IntegerField(std::string_view key);
  bool* BoolField(std::string_view key);
  const std::string* StringField(std::string_view key) const;
  const std::int32_t* IntegerField(std::string_view key) const;
  const bool* BoolField(std::string_view key) const;
  // The same for the engine's keys (the names EngineKey spells).
  std::string* StringField(EngineKey key);
  const std::string* StringField(EngineKey key) const;
  const bool* BoolField(EngineKey key) const;
  // LoadSectionFrom(Doc, Index, false), unless neither the section nor its
  // schedule section changed since this object's last load by this
  // function, and its Status is still what that load gave it: then only the
  // class's work after a load is done again. True when the keys were read.
  bool ReloadSectionFrom(const IniDocument& doc, int index);
  // The same with the sections' print already taken (SectionPrint), and
  // what a load takes from the program settings as the caller read them
  // (the engine: once per pass; nullptr reads them now).
  bool ReloadSectionFrom(const IniDocument& doc, int index, std::uint64_t print,
                         const MonitorLoadSettings* settings = nullptr);
  // A print of monitor Index's section and its schedule section as they
  // stand in Doc (never 0).
  static std::uint64_t SectionPrint(const IniDocument& doc, int index);
  // True when Print is that of the sections this object's last
  // ReloadSectionFrom read.
  bool LoadedFrom(std::uint64_t print) const { return print == loadedPrint_; }

 protected:
  // Work of a class after its keys, schedule and actions are loaded.
  virtual void AfterLoadSection() {}
  // The settings ReloadSectionFrom was given, while it runs; else nullptr.
  const MonitorLoadSettings* LoadSettings() const { return loadSettings_; }

 private:
  std::uint64_t loadedPrint_ = 0;
  std::string loadedStatus_;
  const MonitorLoadSettings* loadSettings_ = nullptr;
};

// A new, empty monitor of the class whose type word is exactly TypeWord
// (letter case counts); nullptr for any other word.
std::unique_ptr<TMonitoring> CreateMonitor(std::string_view typeWord);


}  // namespace korvane
