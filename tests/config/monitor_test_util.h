#pragma once
// Helpers of the monitor model's tests: a throw-away installation with its
// monitor file, monitors filled with distinctive values from the key tables,
// and field-by-field comparison.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvane/common/texts.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitoring.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane::test {

// An installation whose MonFile names "Monitors.ini" in it, with the English
// text catalogue loaded (the minute word of default intervals).
class MonitorFileTest : public ::testing::Test {
 protected:
  MonitorFileTest() : monFile_(install_.File("Monitors.ini")) {
    install_.SetValue("MonFile", monFile_);
    LoadLanguageLibrary(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt");
  }
  ~MonitorFileTest() override { UnloadLanguageLibrary(); }

  const std::string& MonFile() const { return monFile_; }
  void WriteMonFile(std::string_view bytes) {
    WriteFileBytes(monFile_, bytes);
    IniFile::ClearCache();
  }
  std::string MonFileBytes() const { return ReadFileBytes(monFile_); }
  IniDocument MonFileDoc() const { return IniDocument::Parse(MonFileBytes()); }

  Installation install_;
  std::string monFile_;
};

inline const MonitorClass& ClassOf(const TMonitoring& monitor) { return *monitor.Class(); }

// Sets every field of the key tables (written keys and read-only ones) to a
// value of its own that differs with Seed: texts with a non-ASCII letter,
// numbers, alternating Booleans, the last secret of the class empty; and
// two comment lines, two schedule entries and two action strings.
inline void FillDistinct(TMonitoring& monitor, int seed) {
  const MonitorClass& cls = ClassOf(monitor);
  const MonitorKey* lastSecret = nullptr;
  for (const MonitorKey& key : cls.keys)
    if (key.kind == KeyKind::Secret) lastSecret = &key;
  int position = 0;
  for (const auto* list : {&cls.keys, &cls.readOnlyKeys}) {
    for (const MonitorKey& key : *list) {
      ++position;
      const std::string name(key.name);
      const std::string tag = std::to_string(seed);
      switch (key.kind) {
        case KeyKind::TypeWord:
          break;
        case KeyKind::String:
          *monitor.StringField(name) =
              name == "CheckInterval" ? std::to_string(seed * 5) + " minute(s)" : name + " \xC3\xA4 " + tag;
          break;
        case KeyKind::Secret:
          *monitor.StringField(name) = &key == lastSecret ? "" : "s\xC3\x9F" + name + tag;
          break;
        case KeyKind::Integer:
          *monitor.IntegerField(name) = seed * 100 + position;
          break;
        case KeyKind::Boolean:
          *monitor.BoolField(name) = (position + seed) % 2 == 0;
          break;
      }
    }
  }
  if (auto* comments = monitor.CommentList())
    *comments = {"comment \xC3\xB6 " + std::to_string(seed), "second line"};
  if (auto* schedule = monitor.ScheduleList())
    *schedule = {"1, 08:00 - 17:" + std::to_string(10 + seed), "5, 00:00 - 06:00"};
  monitor.Actions.ActionStrings = {"0\xC2\xA4svc" + std::to_string(seed), "1\xC2\xA4/bin/true\xC2\xA4-x"};
}

// Field-by-field equality of two monitors of one class, over the keys a
// save writes, the comments, the schedule and the actions.
inline void ExpectSameStoredFields(const TMonitoring& expected, const TMonitoring& actual) {
  const MonitorClass& cls = ClassOf(expected);
  ASSERT_EQ(&cls, actual.Class());
  for (const MonitorKey& key : cls.keys) {
    const std::string name(key.name);
    switch (key.kind) {
      case KeyKind::TypeWord:
        break;
      case KeyKind::String:
      case KeyKind::Secret:
        EXPECT_EQ(*expected.StringField(name), *actual.StringField(name)) << cls.typeWord << " " << name;
        break;
      case KeyKind::Integer:
        EXPECT_EQ(*expected.IntegerField(name), *actual.IntegerField(name)) << cls.typeWord << " " << name;
        break;
      case KeyKind::Boolean:
        EXPECT_EQ(*expected.BoolField(name), *actual.BoolField(name)) << cls.typeWord << " " << name;
        break;
    }
  }
  auto& e = const_cast<TMonitoring&>(expected);
  auto& a = const_cast<TMonitoring&>(actual);
  if (e.CommentList()) {
    EXPECT_EQ(*e.CommentList(), *a.CommentList()) << cls.typeWord;
  }
  if (e.ScheduleList()) {
    EXPECT_EQ(*e.ScheduleList(), *a.ScheduleList()) << cls.typeWord;
  }
  EXPECT_EQ(expected.Actions.ActionStrings, actual.Actions.ActionStrings) << cls.typeWord;
}

inline std::vector<std::string> TypeWords() {
  std::vector<std::string> words;
  for (const MonitorClass* cls : MonitorClasses()) words.emplace_back(cls->typeWord);
  return words;
}

}  // namespace korvane::test
