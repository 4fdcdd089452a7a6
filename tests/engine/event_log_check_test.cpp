// The event-log check on the built-in store (a real SQLite file) and on a
// real journal file: baselines per monitor and log, newest first, one notice
// per matching record, and no alert counters.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/process.h"

namespace korvane::test {
namespace {

// Records which event record each failure notice was about.
class EventNotifier final : public Notifier {
 public:
  struct Seen {
    int index;
    std::string log;
    std::uint32_t eventId;
    std::size_t messageSize;
    bool operator==(const Seen&) const = default;
  };
  // Records only the class name of each notice whose actions are asked for, and returns no output
  // lines for them.
  std::vector<std::string> RunActions(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    classNames_.emplace_back(notice.className);
    return {};
  }
  // A notice without an event record is kept as "<no record>" with id 0 and size 0, so it shows up
  // as a mismatch in the comparisons instead of vanishing.
  void SendFailureAlert(const Notice& notice, const std::vector<std::string>&) override {
    std::lock_guard lock(mutex_);
    if (notice.eventRecord)
      seen_.push_back({notice.index, notice.eventRecord->log, notice.eventRecord->eventId,
                       notice.eventRecord->message.size()});
    else
      seen_.push_back({notice.index, "<no record>", 0, 0});
  }
  void SendBackOkAlert(const Notice&) override {
    std::lock_guard lock(mutex_);
    ++backOk_;
  }
  // std::exchange hands over the notices and leaves the list empty, so each check in a test sees
  // only what came since the previous Take; ClassNames is never cleared and covers the whole test.
  std::vector<Seen> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::vector<std::string> ClassNames() {
    std::lock_guard lock(mutex_);
    return classNames_;
  }
  int BackOk() {
    std::lock_guard lock(mutex_);
    return backOk_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::string> classNames_;
  int backOk_ = 0;
};

// The default message "text" is 4 bytes long: that is the 4 in the expected Seen entries.
NewEventRecord Rec(EventRecordType type, std::uint32_t id, std::string message = "text") {
  NewEventRecord r;
  r.type = type;
  r.source = "Tests";
  r.eventId = id;
  r.message = std::move(message);
  return r;
}

class EventLogCheckTest : public EngineFixture {
 protected:
  // Only the record types switched on here match; information records are off unless asked for,
  // and NotifiyBackups=1 lets the tests show that no back-to-normal notice comes anyway.
  static std::string Monitor(int index, const std::string& log, bool errors = true, bool information = false) {
    return Section(index, "EVENTLOG",
                   "EventLogFile=" + log + "\r\nEventType_Error=" + (errors ? "1" : "0") +
                       "\r\nEventType_Information=" + (information ? "1" : "0") + "\r\nNotifiyBackups=1\r\n");
  }
  // Declared before scope_, so the store exists when scope_ installs it as the engine's event log
  // for the test's life.
  std::shared_ptr<BuiltinEventLog> store_ = std::make_shared<BuiltinEventLog>(install_.File("Log/eventlog.db"));
  ScopedEventLog scope_{store_};
  std::shared_ptr<EventNotifier> events_ = std::make_shared<EventNotifier>();
};

TEST_F(EventLogCheckTest, BaselineThenOneNoticePerMatchingRecordNewestFirst) {
  // The first pass records the log's end as its baseline, so this record is never looked at.
  store_->Append("System", Rec(EventRecordType::Error, 1));  // before the engine: never alerted
  WriteFileBytes(MonitorFile(), Monitor(0, "System"));
  auto engine = Start(events_);
  Pass(*engine);
  EXPECT_TRUE(events_->Take().empty()) << "the first check only takes the baseline";
  EXPECT_EQ(Read("0", "Status"), "<missing>");

  // A long text with control characters travels to the notice unchanged.
  std::string big(100 * 1024, 'x');
  // With 100 * 1024 bytes, the expected size below is 102400.
  big[10] = '\x01';
  big[20] = '\n';
  store_->Append("System", Rec(EventRecordType::Error, 10, big));
  store_->Append("System", Rec(EventRecordType::Information, 11));
  store_->Append("System", Rec(EventRecordType::Error, 12));
  store_->Append("Application", Rec(EventRecordType::Error, 13));  // another log
  Pass(*engine);
  // Record 11 is information, which this monitor ignores, and 13 is in another log; 12 comes
  // before 10, newest first.
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{0, "System", 12, 4}, {0, "System", 10, big.size()}}));
  EXPECT_EQ(events_->ClassNames(), (std::vector<std::string>{"TEventLogMon", "TEventLogMon"}));
  EXPECT_EQ(Read("0", "Status"), "Error");
  EXPECT_EQ(Temp("Tray"), "1");
  EXPECT_EQ(Temp("Checks"), "2");
  EXPECT_EQ(Temp("Alerts"), "0") << "the event-log check counts no alerts";
  EXPECT_EQ(Read("0", "Alerts"), "0");
  EXPECT_TRUE(DatabaseRows().empty());

  Pass(*engine);  // nothing new: the status stays
  EXPECT_TRUE(events_->Take().empty());
  EXPECT_EQ(Read("0", "Status"), "Error");

  store_->Append("System", Rec(EventRecordType::Information, 14));
  Pass(*engine);  // new records, none matching
  EXPECT_TRUE(events_->Take().empty());
  // New records that match nothing turn the status to OK, whereas a pass with no new records left
  // Error in place.
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(events_->BackOk(), 0) << "no back-to-normal notice";
}

TEST_F(EventLogCheckTest, ClearedLogExaminesNothingThenSeesWhatComesAfter) {
  store_->Append("System", Rec(EventRecordType::Error, 1));
  WriteFileBytes(MonitorFile(), Monitor(0, "system"));  // log names match in any letter case
  auto engine = Start(events_);
  Pass(*engine);
  store_->ClearLog("System");
  Pass(*engine);
  EXPECT_TRUE(events_->Take().empty());
  EXPECT_EQ(Read("0", "Status"), "<missing>");
  // The log was cleared after the baseline was taken, yet this record is still found, so the
  // position adjusts to the emptied log.
  store_->Append("System", Rec(EventRecordType::Error, 2));
  Pass(*engine);
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{0, "System", 2, 4}}));
}

TEST_F(EventLogCheckTest, TwoMonitorsOnOneLogBothAlert) {
  WriteFileBytes(MonitorFile(), Monitor(0, "Application") + Monitor(1, "Application"));
  auto engine = Start(events_);
  Pass(*engine);
  store_->Append("Application", Rec(EventRecordType::Error, 5));
  Pass(*engine);
  auto seen = events_->Take();
  // The two monitors' notices may come in either order, so they are sorted by index before the
  // comparison.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  EXPECT_EQ(seen, (std::vector<EventNotifier::Seen>{{0, "Application", 5, 4}, {1, "Application", 5, 4}}));
  EXPECT_EQ(Read("0", "Status"), "Error");
  EXPECT_EQ(Read("1", "Status"), "Error");
}

TEST_F(EventLogCheckTest, AllMeansEveryLogEachWithItsOwnBaseline) {
  // This record in Security is older than the baseline of every log, so it never gives a notice.
  store_->Append("Security", Rec(EventRecordType::Error, 1));
  WriteFileBytes(MonitorFile(), Monitor(0, "ALL"));
  auto engine = Start(events_);
  Pass(*engine);
  store_->Append("System", Rec(EventRecordType::Error, 2));
  store_->Append("Application", Rec(EventRecordType::Error, 3));
  Pass(*engine);
  auto seen = events_->Take();
  // Only the set is checked: notices from different logs are sorted by id, since their order
  // across logs is not asserted.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.eventId < b.eventId; });
  EXPECT_EQ(seen, (std::vector<EventNotifier::Seen>{{0, "System", 2, 4}, {0, "Application", 3, 4}}));
  Pass(*engine);
  EXPECT_TRUE(events_->Take().empty()) << "records are examined once";
}

TEST_F(EventLogCheckTest, UnknownLogAndUnreadableLogChangeNothing) {
  auto broken = std::make_shared<MemoryEventLog>();
  // Replaces the SQLite store for the rest of the test; "Nowhere" is a log it does not know, so
  // monitor 0 never gets a status.
  ScopedEventLog useBroken(broken);
  WriteFileBytes(MonitorFile(), Monitor(0, "Nowhere") + Monitor(1, "System"));
  auto engine = Start(events_);
  Pass(*engine);
  broken->Append("System", Rec(EventRecordType::Error, 1));
  // Broken after the append: the next pass reads nothing, logs the failure and keeps its position,
  // so the pass after the repair still finds record 1.
  broken->SetBroken(true);
  Pass(*engine);
  EXPECT_TRUE(events_->Take().empty());
  EXPECT_NE(LogText().find("Event log System of monitor 1 cannot be read"), std::string::npos) << LogText();
  broken->SetBroken(false);
  Pass(*engine);
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{1, "System", 1, 4}}))
      << "a record is not lost while the log cannot be read";
  EXPECT_EQ(Read("0", "Status"), "<missing>");
}

TEST_F(EventLogCheckTest, EachEngineRunTakesAFreshBaseline) {
  WriteFileBytes(MonitorFile(), Monitor(0, "System"));
  {
    // This engine is destroyed at the closing brace, and the next one takes a new baseline after
    // record 1.
    auto engine = Start(events_);
    Pass(*engine);
  }
  store_->Append("System", Rec(EventRecordType::Error, 1));  // while no engine ran
  auto engine = Start(events_);
  Pass(*engine);
  EXPECT_TRUE(events_->Take().empty());
  store_->Append("System", Rec(EventRecordType::Error, 2));
  Pass(*engine);
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{0, "System", 2, 4}}));
}

// The positions are the engine's own: two engines on one log each take
// their own baseline and see each record once, and what an engine keeps is
// in its state, for as long as the engine lives.
TEST_F(EventLogCheckTest, EachEngineKeepsItsOwnPositions) {
  WriteFileBytes(MonitorFile(), Monitor(0, "System"));
  auto first = Start(events_);
  Pass(*first);
  store_->Append("System", Rec(EventRecordType::Error, 1));
  auto second = Start(events_);
  // The second engine's baseline is taken after record 1, so only the first engine gives notice of
  // record 1.
  Pass(*second);
  EXPECT_TRUE(events_->Take().empty()) << "the second engine's first check takes its baseline after record 1";
  Pass(*first);
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{0, "System", 1, 4}}));
  store_->Append("System", Rec(EventRecordType::Error, 2));
  Pass(*second);
  EXPECT_EQ(events_->Take(), (std::vector<EventNotifier::Seen>{{0, "System", 2, 4}}));

  for (Engine* engine : {first.get(), second.get()}) {
    // Each engine's state holds exactly one position for this monitor, under the log's name.
    const auto kept = engine->State().eventLogPositions.Load(0, engine->MonitorAt(0));
    EXPECT_EQ(kept.positions.size(), 1u);
    EXPECT_EQ(kept.positions.count("System"), 1u);
  }
}

// ----------------------------------------------------------------- journal

std::string ExportEntry(int n, const std::string& priority, const std::string& message) {
  // An entry in the journal export format: the wall-clock time in microseconds goes up by one
  // second per n, and the blank line at the end closes the entry.
  return "__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000LL + n * 1000000LL) +
         "\n__MONOTONIC_TIMESTAMP=" + std::to_string(1000 + n) +
         "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_TRANSPORT=kernel\nPRIORITY=" + priority +
         "\nMESSAGE=" + message + "\n\n";
}

TEST_F(EventLogCheckTest, RunsOnARealJournalFile) {
  std::string remote;
  // The last of these paths that exists is the one used.
  for (const char* p : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    struct stat st{};
    if (::stat(p, &st) == 0) remote = p;
  }
  if (remote.empty()) GTEST_SKIP() << "systemd-journal-remote is not installed: no journal file can be made here";
  const std::string journal = install_.File("made.journal");
  auto append = [&](const std::string& entries) {
    WriteFileBytes(install_.File("in.export"), entries);
    ProcessOptions po;
    // Each conversion may run for up to 60 s before it is ended.
    po.timeout = std::chrono::seconds(60);
    po.captureOutput = true;
    const auto made = RunProcess({remote, "-o", journal, install_.File("in.export")}, po);
    ASSERT_TRUE(made.exited && made.exitCode == 0) << made.output;
  };
  // Written before the engine starts, so the first pass's baseline lies after it.
  append(ExportEntry(1, "2", "old trouble"));
  JournalEventLogOptions options;
  options.files = {journal};
  ScopedEventLog useJournal(std::make_shared<JournalEventLog>(options));

  WriteFileBytes(MonitorFile(), Monitor(0, "System"));
  auto engine = Start(events_);
  Pass(*engine);
  // Priorities 3 and 1 are reported as errors, while priority 6 falls under information, which
  // this monitor ignores: two notices.
  append(ExportEntry(2, "3", "new trouble") + ExportEntry(3, "6", "all fine") + ExportEntry(4, "1", "worse"));
  Pass(*engine);
  const auto seen = events_->Take();
  ASSERT_EQ(seen.size(), 2u);
  // Entry 4, "worse", is the newest, so its notice comes first.
  EXPECT_EQ(seen[0].messageSize, std::string("worse").size()) << "newest first";
  EXPECT_EQ(seen[1].messageSize, std::string("new trouble").size());
  EXPECT_EQ(Read("0", "Status"), "Error");
}

}  // namespace
}  // namespace korvane::test
