// The main window on a temporary installation: start-up, the list, the
// refresh, the commands and the monitoring service through the built-in
// supervisor with a real stand-in engine process.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <chrono>

#include "korvane/common/paths.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/main_window.h"
#include "korvane/window/small_windows.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// An installation with a monitor file, the doubles, and a built-in
// supervisor of its own (so no test ever asks the machine's systemd).
struct MainFixture : test::WindowFixture {
  std::shared_ptr<BuiltinServiceBackend> services;
  std::unique_ptr<ScopedServiceBackend> serviceScope;
  // Built from the fixture's temporary installation before the constructor body runs, so the
  // MonFile value set below can point at it.
  std::string monFile = inst.File("Monitors.mon");

  MainFixture() {
    inst.SetValue("MonFile", monFile);
    inst.SetValue("Language", "english");
    // A supervisor of the test's own, built over the installation's services path, so starting and
    // stopping KvMon never touches the machine's service manager.
    services = std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{inst.File("services"), 5000ms});
    // Created after services so the scope holds a live backend; while it exists, the window's
    // service calls reach this supervisor.
    serviceScope = std::make_unique<ScopedServiceBackend>(services);
    // The monitoring log is written under Log; the service test reads Log/Kv_LogFile.log after a
    // start and a stop.
    std::filesystem::create_directories(inst.File("Log"));
    // Drops any copy of an INI file cached by an earlier test, so the window reads this
    // installation's files as they are on disk.
    IniFile::ClearCache();
  }
  // Runs before the members are destroyed; stopping only a running KvMon keeps a started sleep
  // process from outliving its test.
  ~MainFixture() {
    if (services->RunningPid("KvMon")) services->Stop("KvMon");
  }
  // Defines "KvMon" as a real program: a shell that sleeps, standing in
  // for the engine.
  void DefineService() {
    // A program that sleeps for 120 seconds stays alive for a whole test, so a restart shows up as
    // a new pid rather than as a process that already ended.
    BuiltinServiceDefinition d;
    d.name = "KvMon";
    d.displayName = "Korvane Monitoring";
    d.program = "/bin/sleep";
    d.arguments = {"120"};
    services->DefineService(d);
  }
  // Saves monitors as the monitor file.
  void WriteMonitors(std::vector<std::unique_ptr<TMonitoring>> monitors) {
    // Save writes to the file that the installation's MonFile value names, so these monitors land
    // in monFile unless a test points MonFile elsewhere first.
    TMonitoring list;
    list.Items = std::move(monitors);
    list.Save();
  }
  // Reads through IniFile with "?" as the default, so a missing section or key reads as "?" and
  // never as an empty status.
  std::string Section(int n, const char* key) const { return IniFile(monFile).ReadString(std::to_string(n), key, "?"); }
};

// Builds a monitor of the concrete type T, lets the lambda set its fields, and hands it back as
// the base type that TMonitoring::Items holds.
template <typename T>
std::unique_ptr<TMonitoring> Make(const std::function<void(T&)>& fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// A service monitor checked every 10 minutes; passing "" as status gives a row with an empty
// status column.
std::unique_ptr<TMonitoring> Service(const std::string& name, const std::string& status = "OK") {
  return Make<TServiceMon>([&](TServiceMon& m) {
    m.DisplayName = name;
    m.CheckInterval = "10 minute(s)";
    m.Status = status;
  });
}

// Reads the six columns of top-level row r as text; the row must exist, since topLevelItem returns
// null past the end.
std::vector<std::string> Row(QTreeWidget* list, int r) {
  std::vector<std::string> cells;
  for (int c = 0; c < 6; ++c) cells.push_back(list->topLevelItem(r)->text(c).toStdString());
  return cells;
}

// QVariant::toInt gives 0 when the role holds nothing, so every -1 the tests expect has to be
// stored by the window itself.
int Image(QTreeWidget* list, int r, int c) { return list->topLevelItem(r)->data(c, MainWindow::kImageRole).toInt(); }

TEST(MainWindowStartup, CreatesTheStartupFilesOnAnEmptyInstallation) {
  MainFixture f;
  // A tmpset.ini with known bytes; the window's start-up is expected to copy them unchanged into
  // Korvane.ini.
  test::WriteFileBytes(f.inst.File("tmpset.ini"), "[General]\r\nUseLog=1\r\n");
  MainWindow window;
  EXPECT_TRUE(test::FileExists(f.monFile));
  EXPECT_EQ(test::ReadFileBytes(f.inst.File("Korvane.ini")), "[General]\r\nUseLog=1\r\n");
  EXPECT_EQ(window.List()->topLevelItemCount(), 0);
  // No Temp.ini exists, so the alerts panel shows its caption with no number after it.
  EXPECT_EQ(window.findChild<QLabel*>("StatusPanel1")->text(), " Alerts: ");
  EXPECT_FALSE(window.MonitorEngine);
  // Nothing is selected in an empty list, so the edit command starts disabled.
  EXPECT_FALSE(window.findChild<QAction*>("TBEdit")->isEnabled());
  EXPECT_FALSE(window.findChild<QAction*>("mnuISDNControllers")->isVisible());
}

TEST(MainWindowList, ShowsOneRowPerMonitorKindWithImagesByTheRules) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> all;
  all.push_back(Make<TServiceMon>([](auto& m) {
    m.DisplayName = "Print Spooler", m.CheckInterval = "10 minute(s)", m.Status = "OK", m.Alerts = 3;
    m.SMSNotification = m.NetSendNotification = true;
  }));
  all.push_back(Make<TFileMon>([](auto& m) { m.Filename = "/var/log/syslog", m.CheckInterval = "2 hour(s)", m.Status = "ok"; }));
  all.push_back(Make<TISDNMon>([](auto& m) { m.CheckInterval = "1 minute(s)"; }));
  all.push_back(Make<TzunoMailLoopMon>([](auto& m) { m.Mailserver = "mail.example.org"; }));
  all.push_back(Make<TDirectoryMon>([](auto& m) { m.Directory = "/srv/in"; }));
  all.push_back(Make<TProcessMon>([](auto& m) { m.Filename = "nginx", m.Host = "web1"; }));
  all.push_back(Make<THostMon>([](auto& m) { m.Host = "db1"; }));
  all.push_back(Make<TEventLogMon>([](auto& m) {
    m.CheckInterval = "5 minute(s)", m.Status = "OK", m.EMailNotification = true;
  }));
  all.push_back(Make<TDriveMon>([](auto& m) { m.Drive = "C", m.EMailNotification = m.SMSNotification = m.NetSendNotification = true; }));
  all.push_back(Make<TWebSiteMon>([](auto& m) { m.URL = "http://example.org/"; }));
  all.push_back(Make<TScriptMon>([](auto& m) { m.ScriptFile = "/opt/check.js"; }));
  all.push_back(Make<TUserGroupMon>([](auto& m) { m.User = "alice", m.Status = "OK"; }));
  all.push_back(Make<TSQLServerMon>([](auto& m) { m.UserDSN = "Sales"; }));
  all.push_back(Make<TPrinterMon>([](auto& m) { m.PrinterName = "Laser"; }));
  f.WriteMonitors(std::move(all));
  // Written after the save, straight into the file, so the printer row shows 4 alerts that no
  // monitor object carried.
  IniFile(f.monFile).WriteInteger("13", "Alerts", 4);

  MainWindow window;  // clears the statuses: the service is stopped
  // Start-up cleared every status, so these four are written back to check how a refresh turns
  // status texts into images.
  for (const auto& [section, status] : {std::pair{"0", "OK"}, {"1", "ok"}, {"7", "OK"}, {"11", "OK"}})
    IniFile(f.monFile).WriteString(section, "Status", status);
  // The refresh reads the statuses written above, since the window loaded the list before they
  // existed.
  window.RefreshList();
  QTreeWidget* list = window.List();
  ASSERT_EQ(list->topLevelItemCount(), 14);
  // clang-format off
  struct Expect { std::vector<std::string> cells; int image, notification, status; };
  // Each row is six cell texts, then the images expected in columns 0, 3 and 5; a row with no
  // notification flag set expects -1 in column 3.
  const Expect rows[] = {
      {{"Print Spooler (Localhost)", "Service", "10 minute(s)", "", "3", "OK"}, 0, 6, 25},
      {{"/var/log/syslog", "File", "2 hour(s)", "", "0", "ok"},                  8, -1, 26},  // "ok" is not "OK"
      {{"ISDN", "ISDN", "1 minute(s)", "", "0", ""},                              28, -1, 26},
      {{"mail.example.org", "ZUNO Message Loop", "", "", "0", ""},                24, -1, 26},
      {{"/srv/in", "Directory", "", "", "0", ""},                                 12, -1, 26},
      {{"nginx (web1)", "Application", "", "", "0", ""},                          9, -1, 26},
      {{"db1 ()", "Host", "", "", "0", ""},                                       10, -1, 26},
      {{"Event Log", "Event Log", "5 minute(s)", "", "0", "OK"},                  11, 1, -1},
      {{"C (Localhost)", "Drive", "", "", "0", ""},                               14, 7, 26},
      {{"http://example.org/", "Website", "", "", "0", ""},                       19, -1, 26},
      {{"/opt/check.js", "Script", "", "", "0", ""},                              20, -1, 26},
      {{"alice", "User/Group", "", "", "0", "OK"},                                21, -1, -1},
      {{"Sales", "ODBC", "", "", "0", ""},                                        16, -1, 26},
      {{"Printer: Laser", "Printer", "", "", "4", "status"},                      18, -1, -1},
  };
  // clang-format on
  for (int r = 0; r < 14; ++r) {
    // The row number in each message tells which monitor kind failed.
    EXPECT_EQ(Row(list, r), rows[r].cells) << "row " << r;
    EXPECT_EQ(Image(list, r, 0), rows[r].image) << "row " << r;
    EXPECT_EQ(Image(list, r, 3), rows[r].notification) << "row " << r;
    EXPECT_EQ(Image(list, r, 5), rows[r].status) << "row " << r;
  }

  // Switching the language value alone changes nothing on screen; LoadCaptions and a refresh are
  // both needed before the German texts appear.
  f.UseLanguage("german");
  window.LoadCaptions();
  window.RefreshList();
  EXPECT_EQ(Row(list, 0)[1], "Dienst");
  EXPECT_EQ(Row(list, 0)[2], "10 Minute(n)");
  EXPECT_EQ(Row(list, 1)[2], "2 Stunde(n)");
  // The event-log monitor's interval is compared against its stored text, unlike the service and
  // file rows above it.
  EXPECT_EQ(Row(list, 7)[2], "5 minute(s)") << "event-log intervals show as stored";
  EXPECT_EQ(window.List()->headerItem()->text(0), "Objekt");
}

TEST(MainWindowList, LocalizesIntervalsByTheLanguageValue) {
  MainFixture f;
  struct Case { const char* language; const char* in; const char* out; };
  const Case cases[] = {
      {"german", "5 minute(s)", "5 Minute(n)"},
      {"german", "1 hour(s) 2 minute(s)", "1 Stunde(n) 2 minute(s)"},  // only hours when both appear
      {"english", "3 Stunde(n)", "3 hour(s)"},
      {"english", "3 Minute(n)", "3 minute(s)"},
      {"German", "5 minute(s)", "5 minute(s)"},  // case counts
  };
  for (const auto& c : cases) {
    // LocalizeInterval reads the Language value on each call, so changing the value between cases
    // is enough.
    f.inst.SetValue("Language", c.language);
    EXPECT_EQ(MainWindow::LocalizeInterval(c.in), c.out) << c.language << " " << c.in;
  }
  // With the value gone, the interval comes back unchanged and no exception is thrown.
  f.inst.DeleteValue("Language");
  EXPECT_EQ(MainWindow::LocalizeInterval("5 minute(s)"), "5 minute(s)") << "a missing value never raises";
}

TEST(MainWindowList, TheRefreshShowsWhatTheEngineWroteAndKeepsTheSelection) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("A", ""));
  monitors.push_back(Service("B", ""));
  f.WriteMonitors(std::move(monitors));
  // Temp.ini holds the counts the engine writes; the window shows them in status panels 1 and 2.
  test::WriteFileBytes(f.inst.File("Temp.ini"), "[Temp]\r\nAlerts=7\r\nChecks=12\r\n");
  MainWindow window;
  window.List()->topLevelItem(1)->setSelected(true);
  // These stand for what the engine writes while the window runs; the window has not read them
  // yet.
  IniFile(f.monFile).WriteString("1", "Status", "Service is not running");
  IniFile(f.monFile).WriteInteger("1", "Alerts", 2);
  // The timer handler rereads the file, refreshes row 1 and keeps its selection, so the remove
  // command stays enabled.
  window.CheckTimerTimer();
  EXPECT_EQ(Row(window.List(), 1)[5], "Service is not running");
  EXPECT_EQ(Row(window.List(), 1)[4], "2");
  EXPECT_TRUE(window.List()->topLevelItem(1)->isSelected());
  EXPECT_TRUE(window.findChild<QAction*>("TBRemoveMonitoring")->isEnabled());
  EXPECT_EQ(window.findChild<QLabel*>("StatusPanel1")->text(), " Alerts: 7");
  EXPECT_EQ(window.findChild<QLabel*>("StatusPanel2")->text(), " Checks: 12");
}

TEST(MainWindowCommands, RemovingTheMiddleMonitorRenumbersTheSections) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  for (const char* name : {"A", "B", "C"}) monitors.push_back(Service(name));
  f.WriteMonitors(std::move(monitors));
  MainWindow window;
  window.List()->topLevelItem(1)->setSelected(true);
  // Confirm answers are used in order: the first removal is refused and the second accepted.
  f.ui->confirmAnswers = {false, true};
  window.RemoveSelected();
  EXPECT_EQ(f.Section(1, "DisplayName"), "B") << "No keeps it";
  window.RemoveSelected();
  // Each removal asks once, whatever the answer was.
  EXPECT_EQ(f.ui->CallsStartingWith("confirm: "), (std::vector<std::string>{
                                                      "confirm: Do you really want to remove the selected monitor?",
                                                      "confirm: Do you really want to remove the selected monitor?"}));
  EXPECT_EQ(f.Section(0, "DisplayName"), "A");
  EXPECT_EQ(f.Section(1, "DisplayName"), "C");
  // Removing section 1 of three moves C down to 1 and leaves no section 2, so the numbers stay
  // contiguous from 0.
  EXPECT_FALSE(IniFile(f.monFile).SectionExists("2"));
  EXPECT_EQ(window.List()->topLevelItemCount(), 2);
  EXPECT_TRUE(f.dialogs->created.empty()) << "a stopped service is not restarted";

  // The row of C now stands for section 1: removing it at once, before the
  // list is read again, removes C.
  window.List()->clearSelection();
  window.List()->topLevelItem(1)->setSelected(true);
  f.ui->confirmAnswers = {true};
  window.RemoveSelected();
  EXPECT_EQ(f.Section(0, "DisplayName"), "A");
  EXPECT_FALSE(IniFile(f.monFile).SectionExists("1"));
  EXPECT_EQ(window.List()->topLevelItemCount(), 1);
}

TEST(MainWindowCommands, SortingFollowsTheRowsBySectionAndReversesOnTheSecondClick) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("b"));
  monitors.push_back(Service("A"));
  // Two monitors with the same caption check that sorting moves whole sections rather than
  // matching rows by their text.
  monitors.push_back(Service("b"));  // same caption as the first
  f.WriteMonitors(std::move(monitors));
  MainWindow window;
  IniFile(f.monFile).WriteString("0", "Status", "first b");
  IniFile(f.monFile).WriteString("2", "Status", "second b");
  // The engine writes a status after the window loaded the list.
  IniFile(f.monFile).WriteString("1", "Status", "written by the engine");
  // The first click on a column sorts ascending; section 0 ends up with the status the engine
  // wrote after loading, so the sort carries values read from the file rather than from the list
  // loaded at start.
  window.SortByColumn(0);
  EXPECT_EQ(f.Section(0, "DisplayName"), "A");
  EXPECT_EQ(f.Section(0, "Status"), "written by the engine");
  EXPECT_EQ(f.Section(1, "DisplayName"), "b");
  EXPECT_EQ(f.Section(2, "Status"), "second b") << "each b keeps its own section's values";
  // A second click on the same column reverses the order: A moves to the last section, and each b
  // keeps its own status.
  window.SortByColumn(0);
  EXPECT_EQ(f.Section(2, "DisplayName"), "A");
  EXPECT_EQ(f.Section(0, "Status"), "first b");
  EXPECT_EQ(f.Section(1, "Status"), "second b");

  // Alert counts sort as texts: 10 before 9.
  IniFile(f.monFile).WriteInteger("0", "Alerts", 9);
  IniFile(f.monFile).WriteInteger("1", "Alerts", 10);
  IniFile(f.monFile).WriteInteger("2", "Alerts", 0);
  window.RefreshList();
  // Column 4 has not been clicked before, so this sort is ascending; compared as text, "0" < "10"
  // < "9", which puts 10 in row 1 and 9 in section 2.
  window.SortByColumn(4);
  EXPECT_EQ(Row(window.List(), 1)[4], "10");
  EXPECT_EQ(f.Section(2, "Alerts"), "9");
}

// The monitor names of the file as it is on disk (read as bytes, not through
// this process's cached copy), in section order.
std::vector<std::string> NamesOnDisk(const std::string& monFile) {
  // Parses the raw bytes, so a rewrite that reached only the cache and not the disk would show up
  // as a mismatch.
  const IniDocument doc = IniDocument::Parse(test::ReadFileBytes(monFile));
  std::vector<std::string> names;
  // CountNumberedSections bounds the loop; a name missing from a section reads as "?".
  for (int n = 0; n < CountNumberedSections(doc); ++n)
    names.push_back(doc.ReadString(std::to_string(n), "DisplayName", "?"));
  return names;
}

TEST(MainWindowCommands, EveryWholeFileRewriteReachesTheDiskWhateverCameBefore) {
  using Names = std::vector<std::string>;
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  for (const char* name : {"b", "a", "c"}) monitors.push_back(Service(name, ""));
  f.WriteMonitors(std::move(monitors));
  MainWindow window;
  // b, a, c are written out as a, b, c.
  window.SortByColumn(0);
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"a", "b", "c"}));
  window.SortByColumn(0);
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"c", "b", "a"})) << "the second click in a row";
  // The language switch is expected to rewrite the whole file while keeping the order the last
  // sort left.
  window.SwitchLanguage("german");
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"c", "b", "a"}));
  window.SortByColumn(0);
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"a", "b", "c"})) << "a sort after the language switch";
  // Row 1 holds b after the ascending sort, so this removes b.
  window.List()->topLevelItem(1)->setSelected(true);
  f.ui->confirmAnswers = {true};
  window.RemoveSelected();
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"a", "c"}));
  // After the refresh, row 1 is c; the second removal leaves only a.
  window.RefreshList();  // as the window's timer does
  window.List()->clearSelection();
  window.List()->topLevelItem(1)->setSelected(true);
  f.ui->confirmAnswers = {true};
  window.RemoveSelected();
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"a"}));
  // Sorting a single monitor, once or twice, leaves it as the only section.
  window.SortByColumn(0);
  window.SortByColumn(0);
  EXPECT_EQ(NamesOnDisk(f.monFile), (Names{"a"}));
  EXPECT_TRUE(f.ui->CallsStartingWith("error: ").empty());
}

TEST(MainWindowCommands, RemovingTheOnlyMonitorOfAFileReadFromDiskEmptiesIt) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("only", ""));
  f.WriteMonitors(std::move(monitors));
  // Clearing the cache makes the window read this file from disk, as it would a file another
  // program wrote.
  IniFile::ClearCache();  // the file as another program left it
  MainWindow window;
  window.List()->topLevelItem(0)->setSelected(true);
  f.ui->confirmAnswers = {true};
  window.RemoveSelected();
  EXPECT_EQ(NamesOnDisk(f.monFile), std::vector<std::string>{});
  // Removing the last monitor leaves a file of zero bytes, not one that keeps an empty section.
  EXPECT_EQ(test::ReadFileBytes(f.monFile), "");
}

// Monitor files an editor saved in Unicode: a sort and a removal rewrite the
// whole file in its own encoding, mark and characters kept.
TEST(MainWindowCommands, AWholeFileRewriteKeepsTheFilesUnicodeEncodingAndCharacters) {
  using Names = std::vector<std::string>;
  // Three names with non-ASCII bytes; they are written as c, a, b so that a sort has to reorder
  // them.
  const std::string a = "a \xE7\x9B\xA3\xE8\xA6\x96", b = "b \xE2\x9C\x93",
                    c = "c \xC3\x9C" "berwachung \xE2\x9C\x93 \xE7\x9B\xA3\xE8\xA6\x96";
  // Each of the two byte-order marks is tried in turn, each time with a fresh installation.
  for (const std::string mark : {"\xEF\xBB\xBF", "\xFF\xFE"}) {
    SCOPED_TRACE(::testing::PrintToString(mark));
    MainFixture f;
    TMonitoring list;
    for (const std::string& name : {c, a, b}) list.Items.push_back(Service(name, ""));
    // The document starts from the mark alone, so SaveTo writes the monitors into a document that
    // carries that encoding, and Serialize gives the file's bytes.
    IniDocument unicode = IniDocument::Parse(mark);
    list.SaveTo(unicode);
    test::WriteFileBytes(f.monFile, unicode.Serialize());
    // The window has to read the file written above from disk, not from a copy cached by the save.
    IniFile::ClearCache();
    MainWindow window;
    window.SortByColumn(0);
    // After the sort, the file still begins with the same mark, and the names come back byte for
    // byte.
    EXPECT_TRUE(test::ReadFileBytes(f.monFile).starts_with(mark));
    EXPECT_EQ(NamesOnDisk(f.monFile), (Names{a, b, c}));
    window.List()->topLevelItem(1)->setSelected(true);
    f.ui->confirmAnswers = {true};
    // Row 1 is b after the sort; removing it rewrites the file again in the same encoding.
    window.RemoveSelected();
    EXPECT_TRUE(test::ReadFileBytes(f.monFile).starts_with(mark));
    EXPECT_EQ(NamesOnDisk(f.monFile), (Names{a, c}));
    EXPECT_TRUE(f.ui->CallsStartingWith("error: ").empty());
  }
}

TEST(MainWindowCommands, MonitoringStartsAndStopsTheRealService) {
  MainFixture f;
  f.DefineService();
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("A", "OK"));
  f.WriteMonitors(std::move(monitors));
  // UseLog is set in Korvane.ini here, and the log file is checked after the stop below.
  test::WriteFileBytes(f.inst.File("Korvane.ini"), "[General]\r\nUseLog=1\r\n");
  MainWindow window;
  EXPECT_EQ(f.Section(0, "Status"), "") << "statuses are cleared at start while the service is stopped";

  // When the service is stopped, the call starts it; the same call with true stops it again
  // further down, so the service's current state decides what the call does.
  window.ToggleMonitoring(true);
  EXPECT_TRUE(window.MonitorEngine);
  EXPECT_EQ(MainWindow::MonitoringServiceState(), kServiceRunning);
  EXPECT_EQ(window.findChild<QLabel*>("StatusPanel0")->text(), "Monitoring on");
  EXPECT_EQ(window.findChild<QAction*>("mnuStartmonitoring")->text(), "&Stop Monitoring");

  // A whole-file rewrite while it runs restarts the engine.
  const auto before = f.services->RunningPid("KvMon");
  window.SwitchLanguage("german");
  // The restart notice is expected to report its progress at 10, 50 and 100.
  EXPECT_EQ(f.dialogs->noticeProgress, (std::vector<int>{10, 50, 100}));
  const auto after = f.services->RunningPid("KvMon");
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  // The title stays English after the switch, while the menu text changes to German.
  EXPECT_EQ(window.windowTitle(), "Korvane Service Manager");
  EXPECT_EQ(window.findChild<QAction*>("mnuStartmonitoring")->text(), "&Überwachung beenden");

  // A status the engine might have written; the stop is expected to clear it.
  IniFile(f.monFile).WriteString("0", "Status", "Dienst läuft nicht");
  window.ToggleMonitoring(true);
  EXPECT_FALSE(window.MonitorEngine);
  EXPECT_EQ(MainWindow::MonitoringServiceState(), kServiceStopped);
  EXPECT_EQ(f.Section(0, "Status"), "") << "a stop clears the statuses";
  const std::string log = test::ReadFileBytes(f.inst.File("Log/Kv_LogFile.log"));
  EXPECT_NE(log.find("*** Monitoring started ***"), std::string::npos);
  EXPECT_NE(log.find("*** Monitoring stopped ***"), std::string::npos);
  EXPECT_TRUE(f.ui->CallsStartingWith("error: ").empty());
}

TEST(MainWindowCommands, FollowsAServiceStartedElsewhereAndReportsARefusedStart) {
  MainFixture f;
  f.DefineService();
  MainWindow window;
  // Started directly through the supervisor, not by the window; the timer handler is expected to
  // notice the service running.
  f.services->Start("KvMon");
  window.CheckTimerTimer();
  EXPECT_TRUE(window.MonitorEngine);
  // While the engine runs, the window reports status image 0.
  EXPECT_EQ(window.StatusImage(), 0);
  f.services->Stop("KvMon");
  window.CheckTimerTimer();
  EXPECT_FALSE(window.MonitorEngine);

  // A service whose program cannot start.
  BuiltinServiceDefinition broken;
  broken.name = "KvMon";
  broken.displayName = "Korvane Monitoring";
  broken.program = f.inst.File("bin/missing-engine");
  f.services->DefineService(broken);
  window.ToggleMonitoring(true);
  EXPECT_EQ(f.ui->CallsStartingWith("error: "),
            std::vector<std::string>{"error: The monitoring service could not be started."});
}

TEST(MainWindowCommands, AddAndEditGoThroughTheFactoryWithTheirCaptions) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("A"));
  monitors.push_back(Make<TDriveMon>([](auto& m) { m.Drive = "C"; }));
  monitors.push_back(Make<TzunoMailLoopMon>([](auto& m) { m.Mailserver = "mx"; }));
  f.WriteMonitors(std::move(monitors));
  MainWindow window;
  f.dialogs->monitorResult = QDialog::Accepted;
  // -2 tells the test whether the dialog ran at all, since an add passes -1 and an edit passes a
  // section number.
  int seenMonId = -2;
  f.dialogs->onMonitorExec = [&](StandInMonitorDialog& d) { seenMonId = d.Context().monId; };
  // An add passes monId -1; editing row 1, the drive, passes its section number 1.
  window.findChild<QAction*>("mnuAddHost")->trigger();
  EXPECT_EQ(seenMonId, -1);
  window.List()->topLevelItem(1)->setSelected(true);
  window.EditSelected();
  EXPECT_EQ(seenMonId, 1);
  window.List()->topLevelItem(2)->setSelected(true);
  // The mail-loop row opens no dialog, so only the host and drive dialogs are created, each with
  // its caption.
  window.EditSelected();  // the mail loop has no dialog
  EXPECT_EQ(f.dialogs->created, (std::vector<std::string>{"monitor TfrmAdd_Host", "monitor TfrmAdd_Drive"}));
  EXPECT_EQ(f.dialogs->shownCaptions, (std::vector<std::string>{"Add Host", "Add Drive"}));
  // The refresh timer is running again after the dialogs have closed.
  EXPECT_TRUE(window.RefreshTimer()->isActive());

  // The file changed under the selected row: nothing opens.
  window.List()->topLevelItem(0)->setSelected(true);
  // The file now differs from the selected row's caption, so the edit is refused and no third
  // dialog is created.
  IniFile(f.monFile).WriteString("0", "DisplayName", "Z");
  window.EditSelected();
  EXPECT_EQ(f.dialogs->created.size(), 2u);
}

TEST(MainWindowCommands, ExportWritesTheConfirmedMonFileAndReportsAFailedCopy) {
  MainFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("A"));
  f.WriteMonitors(std::move(monitors));
  MainWindow window;
  const std::string original = test::ReadFileBytes(f.monFile);

  // A .txt name is chosen; the export is expected to write copy.mon beside it and no .txt file.
  f.ui->fileAnswers = {QString::fromStdString(f.inst.File("copy.txt"))};
  window.ExportConfiguration();
  EXPECT_EQ(test::ReadFileBytes(f.inst.File("copy.mon")), original);
  EXPECT_FALSE(test::FileExists(f.inst.File("copy.txt")));

  test::WriteFileBytes(f.inst.File("copy.mon"), "older");
  f.ui->fileAnswers = {QString::fromStdString(f.inst.File("copy.mon"))};
  // The chosen file already exists, so the export asks first; refusing leaves the old bytes in
  // place.
  f.ui->confirmAnswers = {false};
  window.ExportConfiguration();
  EXPECT_EQ(test::ReadFileBytes(f.inst.File("copy.mon")), "older") << "not confirmed, not replaced";
  EXPECT_EQ(f.ui->CallsStartingWith("confirm: ").size(), 1u);

  // The folder does not exist, so the copy fails and exactly one error is reported.
  f.ui->fileAnswers = {QString::fromStdString(f.inst.File("no/such/folder/x.mon"))};
  window.ExportConfiguration();
  ASSERT_EQ(f.ui->CallsStartingWith("error: ").size(), 1u);
}

TEST(MainWindowCommands, OpenSwitchesTheFileAndTheOtherCommandsReachTheirWindows) {
  MainFixture f;
  MainWindow window;
  const std::string other = f.inst.File("other.mon");
  TMonitoring list;
  list.Items.push_back(Service("Other"));
  // Save writes to the file MonFile names, so the value points at other.mon only while it is
  // saved, then goes back.
  f.inst.SetValue("MonFile", other);
  list.Save();
  f.inst.SetValue("MonFile", f.monFile);
  f.ui->fileAnswers = {QString::fromStdString(f.inst.File("missing.mon")), QString::fromStdString(other)};
  // The first answer names a file that does not exist, so the monitor file stays the same; the
  // second opens other.mon and reloads the list.
  window.OpenConfiguration();
  EXPECT_EQ(GetMonitorFileName(), f.monFile) << "a missing file changes nothing";
  window.OpenConfiguration();
  EXPECT_EQ(GetMonitorFileName(), other);
  EXPECT_EQ(Row(window.List(), 0)[0], "Other (Localhost)");

  window.findChild<QAction*>("mnuInfo")->trigger();
  EXPECT_EQ(f.dialogs->aboutCaption, "About Korvane " + AboutBox::VersionText().toStdString());
  window.findChild<QAction*>("TBOptions")->trigger();
  window.findChild<QAction*>("mnuSubHelp")->trigger();
  window.findChild<QAction*>("mnuService")->trigger();
  window.findChild<QAction*>("mnuKorvaneLedger")->trigger();
  window.findChild<QAction*>("mnuHalvikHomepage")->trigger();
  // Only the about and options commands create dialogs; help, the two programs and the web page go
  // through the recorded ui calls, in the order they were triggered.
  EXPECT_EQ(f.dialogs->created, (std::vector<std::string>{"about", "options"}));
  EXPECT_EQ(f.ui->calls, (std::vector<std::string>{"open: Open Configuration", "open: Open Configuration",
                                                   "help: Welcometopic.htm", "start: " + f.inst.File("bin/KorvaneLogon"),
                                                   "start: " + f.inst.File("bin/KorvaneDigest"),
                                                   "url: https://www.halvik.example/"}));
}

TEST(MainWindowBadInput, UnreadableSectionsAreShownAsFarAsPossibleAndNeverRewritten) {
  struct Case { const char* why; std::string bytes; int rows; };
  // Binary bytes give no rows; an unknown type in section 1 is skipped while sections 0 and 2 are
  // shown; a gap after section 0 stops reading, so only one row is shown.
  const Case cases[] = {
      {"binary", std::string("\x00\x01\xff[0\x00]\r\n\x7f", 9), 0},
      {"unknown type", "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=A\r\n[1]\r\nMonitoryType=TELEX\r\n"
                       "[2]\r\nMonitoryType=SERVICE\r\nDisplayName=C\r\n", 2},
      {"gap", "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=A\r\n[2]\r\nMonitoryType=SERVICE\r\nDisplayName=C\r\n", 1},
  };
  for (const auto& c : cases) {
    MainFixture f;
    test::WriteFileBytes(f.monFile, c.bytes);
    // A Temp.ini that cannot be read leaves the alerts panel with its caption and no number.
    test::WriteFileBytes(f.inst.File("Temp.ini"), std::string("\x01garbage\r\n[Temp\r\nAlerts", 22));
    MainWindow window;
    EXPECT_EQ(window.List()->topLevelItemCount(), c.rows) << c.why;
    EXPECT_EQ(window.findChild<QLabel*>("StatusPanel1")->text(), " Alerts: ") << c.why;
    const std::string before = test::ReadFileBytes(f.monFile);
    // RunGuarded stands for the header click's handler; a sort or removal over such a file must
    // report an error and leave the bytes unchanged.
    RunGuarded(&window, [&] { window.SortByColumn(0); });  // as the header click runs it
    // With no rows, there is nothing to select or remove.
    if (c.rows > 0) {
      window.List()->topLevelItem(0)->setSelected(true);
      f.ui->confirmAnswers = {true};
      RunGuarded(&window, [&] { window.RemoveSelected(); });
    }
    EXPECT_EQ(test::ReadFileBytes(f.monFile), before) << c.why;
    EXPECT_FALSE(f.ui->CallsStartingWith("error: ").empty()) << c.why;
  }
}

TEST(MainWindowNotices, TheMessengerNoticeShowsUntilItsBoxIsTicked) {
  MainFixture f;
  test::WriteFileBytes(f.inst.File("Korvane.ini"), "[General]\r\nWarnForMessenger=1\r\n");
  MainWindow window;
  // Stubbed so that the messenger check always finds the service disabled, whatever the machine's
  // state.
  window.MessengerDisabled = [] { return true; };
  window.CheckMessengerService();
  window.CheckMessengerService();
  // The box is ticked during the third notice, so the fourth call shows none: three notices in
  // all.
  f.dialogs->tickWarnAgain = true;
  window.CheckMessengerService();
  window.CheckMessengerService();
  EXPECT_EQ(f.dialogs->created, (std::vector<std::string>{"messenger", "messenger", "messenger"}));
}

TEST(MainWindowLook, EveryToolbarCommandShowsAtTheStartingWidthInBothLanguages) {
  for (const char* language : {"english", "german"}) {
    SCOPED_TRACE(language);
    MainFixture f;
    f.inst.SetValue("Language", language);
    MainWindow window;
    // Stopped so that the timer does not refresh the list while pending events are processed.
    window.RefreshTimer()->stop();
    window.show();
    QApplication::processEvents();
    EXPECT_GE(window.width(), 673);
    EXPECT_LE(window.width(), 1024) << "fits a 1024 by 768 screen";
    auto* toolbar = window.findChild<QToolBar*>("TBToolbar1");
    int commands = 0;
    for (QAction* action : toolbar->actions()) {
      // Separators and hidden actions are not counted; each of the 8 visible commands must have a
      // visible button, an icon and a text.
      if (action->isSeparator() || !action->isVisible()) continue;
      ++commands;
      QWidget* button = toolbar->widgetForAction(action);
      ASSERT_NE(button, nullptr) << action->objectName().toStdString();
      EXPECT_TRUE(button->isVisible()) << action->objectName().toStdString() << " is behind the overflow arrow";
      EXPECT_FALSE(action->icon().isNull()) << action->objectName().toStdString();
      EXPECT_FALSE(action->text().isEmpty()) << action->objectName().toStdString();
    }
    EXPECT_EQ(commands, 8);
  }
}

TEST(MainWindowLook, ColumnsFitTheirTextsAndTheUsersWidthWins) {
  MainFixture f;
  f.WriteMonitors({});
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(Service("Mail Transfer Agent (Long Display Name Of The Postfix Service)"));
  monitors.push_back(Service("cron", "Offline"));
  f.WriteMonitors(std::move(monitors));
  f.inst.SetValue("Language", "german");
  MainWindow window;
  window.RefreshTimer()->stop();
  window.show();
  QApplication::processEvents();
  QTreeWidget* list = window.List();
  QHeaderView* header = list->header();
  // Each column must be at least as wide as its header hint and as each cell's text plus its icon;
  // together the columns must fill the viewport.
  auto fitted = [&] {
    int total = 0;
    for (int c = 0; c < list->columnCount(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << "header text cut";
      for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* item = list->topLevelItem(r);
        const int icon = item->icon(c).isNull() ? 0 : list->iconSize().width();
        EXPECT_GE(header->sectionSize(c), list->fontMetrics().horizontalAdvance(item->text(c)) + icon)
            << "cell text cut: " << item->text(c).toStdString();
      }
      total += header->sectionSize(c);
    }
    EXPECT_GE(total, list->viewport()->width()) << "the first column takes the remaining width";
  };
  fitted();
  // A refresh must keep the fitted widths.
  window.RefreshList();
  fitted();
  // A column the user sized keeps its width through refreshes.
  header->resizeSection(2, 300);
  window.RefreshList();
  EXPECT_EQ(header->sectionSize(2), 300);
}

TEST(AllWindows, ShowNoFallbackTextInEnglishOrGerman) {
  for (const char* language : {"english", "german"}) {
    MainFixture f;
    f.inst.SetValue("Language", language);
    MainWindow window;
    EXPECT_EQ(FindFallbackCaptions(&window), std::vector<std::string>{}) << language;
    // Each dialog is released from its unique_ptr and deleted once it has been checked.
    for (QWidget* w : std::initializer_list<QWidget*>{Dialogs().CreateCredentials(nullptr).release(),
                                                      Dialogs().CreateRestartNotice(nullptr).release(),
                                                      Dialogs().CreateWarnMessenger(nullptr).release(),
                                                      Dialogs().CreateAboutBox(nullptr).release()}) {
      EXPECT_EQ(FindFallbackCaptions(w), std::vector<std::string>{}) << language;
      delete w;
    }
  }
}

}  // namespace
}  // namespace korvane
