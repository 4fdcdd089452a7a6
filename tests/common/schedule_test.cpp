/*
 * Checks how schedule entries of the form "D, HH:MM - HH:MM" become captions, are split into four
 * time fields and are validated. The caption language comes from the Language value that
 * test::Installation provides, while splitting and validation read no registry.
 */
#include "korvane/common/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace korvane {
namespace {

// Only "english", in any letter case, gives English captions; every other value, an empty one, a
// near miss such as "englisch" and a missing value all give German.
TEST(Schedule, CaptionByLanguage) {
  test::Installation inst;
  const struct {
    std::optional<const char*> language;
    const char* caption;
  } languages[] = {{"english", "Everyday,  00:00 - 23:59"}, {"English", "Everyday,  00:00 - 23:59"},
                   {"ENGLISH", "Everyday,  00:00 - 23:59"}, {"german", "Täglich,  00:00 - 23:59"},
                   {"", "Täglich,  00:00 - 23:59"},         {"englisch", "Täglich,  00:00 - 23:59"},
                   {std::nullopt, "Täglich,  00:00 - 23:59"}};
  for (const auto& l : languages) {
    if (l.language)
      inst.SetValue("Language", *l.language);
    else
      inst.DeleteValue("Language");
    EXPECT_EQ(GetScheduleCaption(kDefaultScheduleEntry), l.caption) << l.language.value_or("(missing)");
  }
}

// Digits 0 to 6 name Monday to Sunday and 7 means every day; the caption is the day name, a comma
// and a blank, then the entry from its third character on, which is why two blanks follow the
// comma and "7" alone gives "Everyday, ".
TEST(Schedule, CaptionByDay) {
  test::Installation inst;
  inst.SetValue("Language", "english");
  const struct {
    const char* entry;
    const char* caption;
  } cases[] = {
      {"0, 08:00 - 17:00", "Monday,  08:00 - 17:00"},   {"1, 08:00 - 17:00", "Tuesday,  08:00 - 17:00"},
      {"2, 08:00 - 17:00", "Wednesday,  08:00 - 17:00"}, {"3, 08:00 - 17:00", "Thursday,  08:00 - 17:00"},
      {"4, 08:00 - 17:00", "Friday,  08:00 - 17:00"},   {"5, 08:00 - 17:00", "Saturday,  08:00 - 17:00"},
      {"6, 08:00 - 17:00", "Sunday,  08:00 - 17:00"},   {"7", "Everyday, "},
      // Malformed entries give no caption.
      {"8, 08:00 - 17:00", ""}, {"9, 08:00 - 17:00", ""}, {"x, 08:00 - 17:00", ""}, {"", ""}, {"ä", ""},
      {" 7, 08:00 - 17:00", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetScheduleCaption(c.entry), c.caption) << c.entry;
  inst.SetValue("Language", "german");
  EXPECT_EQ(GetScheduleCaption("3, 08:15 - 17:45"), "Donnerstag,  08:15 - 17:45");
}

// The fields are cut by position and separator only, with no check that they are digits, and every
// output is overwritten: each starts as "old" and any part missing from the entry ends up empty,
// as "7, 0" shows.
TEST(Schedule, Split) {
  const struct {
    const char* entry;
    const char* parts[4];
  } cases[] = {{"3, 08:15 - 17:45", {"08", "15", "17", "45"}},
               {"7, 00:00 - 23:59", {"00", "00", "23", "59"}},
               {"7, 0", {"0", "", "", ""}},
               {"", {"", "", "", ""}},
               {"7, ab:cd - ef:ghij", {"ab", "cd", "ef", "ghij"}}};
  for (const auto& c : cases) {
    std::string sh = "old", sm = "old", eh = "old", em = "old";
    SplitSchedule(c.entry, sh, sm, eh, em);
    EXPECT_EQ(sh, c.parts[0]) << c.entry;
    EXPECT_EQ(sm, c.parts[1]) << c.entry;
    EXPECT_EQ(eh, c.parts[2]) << c.entry;
    EXPECT_EQ(em, c.parts[3]) << c.entry;
  }
}

// A window is valid only when every field is all digits, hours lie in 0..23, minutes in 0..59 and
// the start lies strictly before the end; a sign, a blank, an empty field or an eleven-digit hour
// makes it invalid, while single digits such as "7" are accepted.
TEST(Schedule, WindowValidity) {
  const struct {
    const char* sh;
    const char* sm;
    const char* eh;
    const char* em;
    bool valid;
  } cases[] = {
      {"07", "59", "08", "00", true},  {"08", "00", "07", "59", false}, {"08", "00", "08", "00", false},
      {"25", "00", "07", "00", false}, {"00", "00", "23", "59", true},  {"00", "00", "24", "00", false},
      {"00", "60", "23", "00", false}, {"-1", "00", "08", "00", false}, {"0a", "00", "08", "00", false},
      {"", "00", "08", "00", false},   {"00", "00", "08", " 5", false}, {"7", "5", "8", "0", true},
      {"23", "58", "23", "59", true},  {"99999999999", "0", "1", "0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsScheduleWindowValid(c.sh, c.sm, c.eh, c.em), c.valid)
        << c.sh << ":" << c.sm << " - " << c.eh << ":" << c.em;
}

}  // namespace
}  // namespace korvane
