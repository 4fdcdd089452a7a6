// The event-log back ends: the built-in store on a real SQLite file, the
// journal on real journal files, and the double.

#include "korvane/platform/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "korvane/platform/process.h"
#include "test_support.h"

namespace korvane {
namespace {

// Source and category are fixed, so the shared checks can see that they come back unchanged.
NewEventRecord Rec(EventRecordType type, std::string message, std::uint32_t id = 1) {
  NewEventRecord r;
  r.type = type;
  r.source = "Probe";
  r.eventId = id;
  r.category = 7;
  r.message = std::move(message);
  return r;
}

std::vector<std::string> Messages(const EventReadResult& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.push_back(rec.message);
  return out;
}

using Strings = std::vector<std::string>;

// What every back end that keeps its own records must do.
void ExpectPositionsAndClearing(EventLog& log, const std::function<void(std::string_view)>& clear) {
  // Every back end starts with the same three logs, listed in this order.
  EXPECT_EQ(log.ListLogs(), (Strings{"Application", "Security", "System"}));
  // The position is present but empty for a log with no records, so reading after it starts at the
  // beginning.
  EXPECT_EQ(log.EndPosition("System"), std::string()) << "an empty log";
  // An id above 2^31 shows the full unsigned 32-bit value survives.
  log.Append("Application", Rec(EventRecordType::Error, "a1", 4000000000u));
  // The lowercase name reaches the System log: log names match without regard to case.
  log.Append("system", Rec(EventRecordType::Warning, "s1"));
  // Taken after a1 only, so reading after it yields a2 and a3.
  const auto baseline = log.EndPosition("Application");
  ASSERT_TRUE(baseline);
  log.Append("Application", Rec(EventRecordType::Information, "a2"));
  log.Append("Application", Rec(EventRecordType::AuditFailure, "a3"));

  const auto all = log.ReadAfter("Application", "", 100);
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(Messages(all), (Strings{"a1", "a2", "a3"}));
  EXPECT_EQ(all.records[0].eventId, 4000000000u);
  EXPECT_EQ(all.records[0].type, EventRecordType::Error);
  EXPECT_EQ(all.records[2].type, EventRecordType::AuditFailure);
  EXPECT_EQ(all.records[0].category, 7);
  EXPECT_EQ(all.records[0].source, "Probe");
  EXPECT_EQ(log.CountRecords("Application"), 3u);
  EXPECT_EQ(log.CountRecords("System"), 1u);
  EXPECT_FALSE(log.CountRecords("Nowhere"));

  const auto fresh = log.ReadAfter("APPLICATION", *baseline, 1);
  ASSERT_TRUE(fresh.ok);
  EXPECT_FALSE(fresh.positionLost);
  // The limit of 1 returns a2 alone, and nextPosition points just past it.
  EXPECT_EQ(Messages(fresh), Strings{"a2"}) << "at most the limit";
  const auto rest = log.ReadAfter("Application", fresh.nextPosition, 100);
  EXPECT_EQ(Messages(rest), Strings{"a3"});
  const auto none = log.ReadAfter("Application", rest.nextPosition, 100);
  EXPECT_TRUE(none.records.empty());
  // Reading at the end returns nothing and hands back the same position, so a caller can keep
  // polling with it.
  EXPECT_EQ(none.nextPosition, rest.nextPosition);

  // A cleared log: the old position is gone, only later records are new.
  clear("Application");
  const auto cleared = log.ReadAfter("Application", rest.nextPosition, 100);
  EXPECT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.records.empty());
  // The read still succeeds, but the flag tells the caller its position no longer exists.
  EXPECT_TRUE(cleared.positionLost);
  log.Append("Application", Rec(EventRecordType::Error, "after"));
  // The stale position now yields only the record appended after the clear; the old records are
  // not replayed.
  EXPECT_EQ(Messages(log.ReadAfter("Application", rest.nextPosition, 100)), Strings{"after"});
  EXPECT_FALSE(log.ReadAfter("Nowhere", "", 10).ok);
  // An unknown log fails a read through `ok` but an append by throwing.
  EXPECT_THROW(log.Append("Nowhere", Rec(EventRecordType::Error, "x")), EventLogError);
}

TEST(BuiltinEventLog, KeepsRecordsInOrderAcrossPositionsAndClearing) {
  test::TempDir dir;
  // The store sits in a subfolder, which is made for it on the first write.
  BuiltinEventLog log(dir.File("Log/eventlog.db"));
  ExpectPositionsAndClearing(log, [&](std::string_view name) { log.ClearLog(name); });
  struct stat st{};
  ASSERT_EQ(::stat(log.FileName().c_str(), &st), 0);
  // No permission bits are set for group or others.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the store is its owner's only";
  // A position that cannot be parsed reads from the start.
  EXPECT_FALSE(log.ReadAfter("Application", "garbage", 10).records.empty()) << "an unreadable position reads all";
}

TEST(BuiltinEventLog, OddTextsAndAStoreMadeAnew) {
  test::TempDir dir;
  BuiltinEventLog log(dir.File("eventlog.db"));
  const std::string big(100 * 1024, 'x');
  // A NUL, CR LF, an escape byte and SQL text all must be stored as data and read back byte for
  // byte.
  constexpr char kOdd[] = "a\0b\r\n\x1b'; DROP TABLE records; --";
  const std::string odd(kOdd, sizeof kOdd - 1);  // the whole literal, its NUL included
  log.Append("Application", Rec(EventRecordType::Error, big));
  log.Append("Application", Rec(EventRecordType::Error, odd));
  const auto read = log.ReadAfter("Application", "", 10);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].message, big);
  EXPECT_EQ(read.records[1].message, odd);
  // Append fills in a user though Rec sets none.
  EXPECT_FALSE(read.records[0].user.empty());

  // A position of a store that was deleted and made anew: read from the start.
  std::filesystem::remove(log.FileName());
  log.Append("Application", Rec(EventRecordType::Error, "new store"));
  const auto again = log.ReadAfter("Application", read.nextPosition, 10);
  EXPECT_TRUE(again.positionLost);
  EXPECT_EQ(Messages(again), Strings{"new store"});

  // The store's folder path runs through a regular file, so the store can never be made: reads
  // fail, there is no end position, and appends throw.
  BuiltinEventLog broken(dir.File("no-folder-file/x/eventlog.db"));
  test::WriteFileBytes(dir.File("no-folder-file"), "x");
  EXPECT_FALSE(broken.ReadAfter("Application", "", 10).ok);
  EXPECT_FALSE(broken.EndPosition("Application"));
  EXPECT_THROW(broken.Append("Application", Rec(EventRecordType::Error, "x")), EventLogError);
}

TEST(MemoryEventLog, BehavesLikeTheStore) {
  MemoryEventLog log;
  ExpectPositionsAndClearing(log, [&](std::string_view name) { log.ClearLog(name); });
  // The double's broken switch makes it fail reads and counts, as a store that cannot be opened
  // would.
  log.SetBroken(true);
  EXPECT_FALSE(log.ReadAfter("Application", "", 10).ok);
  EXPECT_FALSE(log.CountRecords("Application"));
}

TEST(EventLogSelection, RegistryValueChoosesTheBackEnd) {
  test::Installation inst;
  inst.SetValue("EventLog", "builtin");
  auto chosen = std::dynamic_pointer_cast<BuiltinEventLog>(EventLogFromSettings());
  ASSERT_TRUE(chosen);
  // The built-in store lives under the installation's path in Log/.
  EXPECT_EQ(chosen->FileName(), inst.AppPath() + "Log/eventlog.db");
  inst.SetValue("EventLog", "Journal");
  EXPECT_TRUE(std::dynamic_pointer_cast<JournalEventLog>(EventLogFromSettings()));
  auto memory = std::make_shared<MemoryEventLog>();
  // While the scope lives, MachineEventLog returns the given log.
  ScopedEventLog scope(memory);
  EXPECT_EQ(MachineEventLog(), memory);
  EXPECT_EQ(LogForSource("security"), "Security");
  // A "security" source maps to the Security log, and other sources to Application.
  EXPECT_EQ(LogForSource("Korvane"), "Application");
}

// ----------------------------------------------------------------- journal

// One entry in the journal export format; values with a line break go in
// its binary form.
std::string ExportEntry(const Strings& fields) {
  // Each field is "NAME=value". A value with a line break is written as the name line, then its
  // length as 8 little-endian bytes, then the raw value and a newline. For example, "MESSAGE=a\nb"
  // gives "MESSAGE\n", the bytes 03 00 00 00 00 00 00 00, and then "a\nb\n". An empty line ends
  // the entry.
  std::string out;
  for (const auto& f : fields) {
    const auto eq = f.find('=');
    const std::string value = f.substr(eq + 1);
    if (value.find('\n') == std::string::npos) {
      out += f + "\n";
      continue;
    }
    out += f.substr(0, eq) + "\n";
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    out += value + "\n";
  }
  return out + "\n";
}

std::optional<std::string> FindJournalRemote() {
  // The first of the two usual install paths that exists wins.
  for (const char* p : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    struct stat st{};
    if (::stat(p, &st) == 0) return std::string(p);
  }
  return std::nullopt;
}

TEST(JournalEventLog, ReadsLogsTypesAndOwnRecordsFromARealJournalFile) {
  const auto remote = FindJournalRemote();
  if (!remote) GTEST_SKIP() << "systemd-journal-remote is not installed: no journal file can be made here";
  test::TempDir dir;

  // What the writer sends, captured instead of going to journald.
  std::vector<Strings> sent;
  JournalEventLogOptions writing;
  // The writer's fields are captured here instead of going to journald, and 0 reports success.
  writing.send = [&](const Strings& fields) {
    sent.push_back(fields);
    return 0;
  };
  JournalEventLog writer(writing);
  writer.Append("Security", Rec(EventRecordType::AuditSuccess, "own audit", 77));
  writer.Append("Application", Rec(EventRecordType::Error, "line one\nline two", 78));
  EXPECT_THROW(writer.Append("Nowhere", Rec(EventRecordType::Error, "x")), EventLogError);
  JournalEventLogOptions refusing;
  // A negative errno from send makes Append throw.
  refusing.send = [](const Strings&) { return -ENOENT; };
  EXPECT_THROW(JournalEventLog(refusing).Append("System", Rec(EventRecordType::Error, "x")), EventLogError);

  std::string exported = ExportEntry({"__REALTIME_TIMESTAMP=1700000000000000", "__MONOTONIC_TIMESTAMP=1000",
                                      "_BOOT_ID=0123456789abcdef0123456789abcdef", "_TRANSPORT=kernel",
                                      "PRIORITY=2", "MESSAGE=kernel trouble"});
  // The expected reads below show the mapping. The kernel entry and the system unit's stdout go to
  // System, the syslog entry with facility 10 (authpriv) goes to Security, and the user unit's
  // entry goes to Application.
  exported += ExportEntry({"_TRANSPORT=syslog", "SYSLOG_FACILITY=10", "PRIORITY=5", "SYSLOG_IDENTIFIER=sshd",
                           "MESSAGE=login"});
  exported += ExportEntry({"_TRANSPORT=stdout", "_SYSTEMD_UNIT=cron.service", "PRIORITY=4", "MESSAGE=unit warns"});
  exported += ExportEntry({"_TRANSPORT=journal", "_SYSTEMD_UNIT=user@1000.service",
                           "_SYSTEMD_USER_UNIT=app.service", "PRIORITY=7", "MESSAGE=user app"});
  // The writer's own records join the same file after the foreign ones, so they read back through
  // the same path.
  for (const auto& fields : sent) exported += ExportEntry(fields);
  test::WriteFileBytes(dir.File("in.export"), exported);
  const std::string file = dir.File("made.journal");
  ProcessOptions po;
  po.timeout = std::chrono::seconds(60);
  po.captureOutput = true;
  // systemd-journal-remote turns the export text into a real journal file at `file`.
  const auto made = RunProcess({*remote, "-o", file, dir.File("in.export")}, po);
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.output;

  JournalEventLogOptions reading;
  reading.files = {file};
  JournalEventLog log(reading);
  const auto system = log.ReadAfter("System", "", 100);
  ASSERT_TRUE(system.ok) << system.error;
  EXPECT_EQ(Messages(system), (Strings{"kernel trouble", "unit warns"}));
  EXPECT_EQ(system.records[0].type, EventRecordType::Error) << "priority 2";
  EXPECT_EQ(system.records[1].type, EventRecordType::Warning) << "priority 4";
  const auto security = log.ReadAfter("Security", "", 100);
  // Records come in file order: sshd's login, then the writer's audit.
  EXPECT_EQ(Messages(security), (Strings{"login", "own audit"}));
  EXPECT_EQ(security.records[0].type, EventRecordType::Information) << "priority 5";
  EXPECT_EQ(security.records[0].source, "sshd");
  EXPECT_EQ(security.records[1].type, EventRecordType::AuditSuccess) << "an own record keeps its type";
  EXPECT_EQ(security.records[1].eventId, 77u);
  EXPECT_EQ(security.records[1].category, 7);
  const auto app = log.ReadAfter("Application", "", 100);
  // The two-line message survives the binary field form.
  EXPECT_EQ(Messages(app), (Strings{"user app", "line one\nline two"}));
  EXPECT_EQ(log.CountRecords("Application"), 2u);

  // Positions are cursors: after the first System record comes the second.
  const auto next = log.ReadAfter("System", system.records[0].position, 100);
  EXPECT_FALSE(next.positionLost);
  EXPECT_EQ(Messages(next), Strings{"unit warns"});
  const auto end = log.EndPosition("System");
  ASSERT_TRUE(end);
  EXPECT_TRUE(log.ReadAfter("System", *end, 100).records.empty()) << "nothing after the newest entry";
  // The System end position gives nothing for Application either: positions are cursors into the
  // whole journal, not per log.
  EXPECT_TRUE(log.ReadAfter("Application", *end, 100).records.empty());

  JournalEventLogOptions missing;
  missing.files = {dir.File("none.journal")};
  // A journal file that does not exist makes the read fail instead of returning no records.
  EXPECT_FALSE(JournalEventLog(missing).ReadAfter("System", "", 10).ok);
}

}  // namespace
}  // namespace korvane
