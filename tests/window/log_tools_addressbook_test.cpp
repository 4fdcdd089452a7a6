// The log viewer, the user tools and the address book window on a temporary
// installation, checking the files they write.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <thread>

#include "korvane/platform/codepage.h"
#include "korvane/platform/ini_file.h"
#include "korvane/window/address_book_window.h"
#include "korvane/window/captions.h"
#include "korvane/window/log_viewer.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/user_tools.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// Every test starts with English texts, the Log and Addressbook folders in place and the IniFile
// cache empty. Err builds the line the ui double records for the error text of a given id.
struct Fixture : test::WindowFixture {
  Fixture() {
    UseLanguage("english");
    std::filesystem::create_directories(inst.File("Log"));
    std::filesystem::create_directories(inst.File("Addressbook"));
    IniFile::ClearCache();
  }
  std::string Err(int id) const { return "error: " + Text(id).toStdString(); }
};

// ---------------------------------------------------------------- log viewer

TEST(LogViewer, ShowsTenThousandLinesNewestFirstAndSavesAndPrintsThem) {
  // The log is written through Utf8ToAnsi with a non-ASCII word, so the viewer has to decode the
  // code page back. Splitting gives exactly 10000 parts, so there is no trailing empty line, and
  // the last line written (9999) is shown first.
  Fixture f;
  std::string log;
  for (int i = 0; i < 10000; ++i) log += "Zeile " + std::to_string(i) + " Prüfung\r\n";
  WriteFileBytes(f.inst.File("Log/Kv_LogFile.log"), Utf8ToAnsi(log));
  QPointer<LogViewer> viewer = new LogViewer;
  const QStringList lines = viewer->MLog->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 10000);
  EXPECT_EQ(lines.front(), QStringLiteral("Zeile 9999 Prüfung"));
  EXPECT_EQ(lines.back(), QStringLiteral("Zeile 0 Prüfung"));

  // The name typed ends in ".log"; the file written ends in ".txt", and the
  // question about replacing it names that file.
  test::TempDir out;
  // The name answered ends in .log, but the file written is saved.txt. The first confirm answers
  // no and keeps "keep"; the second answers yes and overwrites the file.
  const std::string target = out.Path() + "/saved.txt";
  WriteFileBytes(target, "keep");
  f.ui->fileAnswers = {QString::fromStdString(out.Path() + "/saved.log")};
  f.ui->confirmAnswers = {false};
  viewer->SaveLog();
  EXPECT_EQ(f.ui->calls.back(), "confirm: " + Text(863).arg(QString::fromStdString(target)).toStdString());
  EXPECT_EQ(ReadFileBytes(target), "keep");
  f.ui->fileAnswers = {QString::fromStdString(out.Path() + "/saved.log")};
  f.ui->confirmAnswers = {true};
  viewer->SaveLog();
  const std::string saved = ReadFileBytes(target);
  // 26 bytes: "Zeile 9999 Prüfung" is 19 bytes in UTF-8 (the ü takes two), plus CRLF makes 21,
  // plus "Zeile" makes 26. So the file is saved as UTF-8 with CRLF line ends, newest line first.
  EXPECT_EQ(saved.substr(0, 26), "Zeile 9999 Prüfung\r\nZeile");
  EXPECT_FALSE(test::FileExists(out.Path() + "/saved.log"));

  viewer->PrintLog();
  EXPECT_EQ(f.ui->calls.back(), "print: Log");

  // Freed when closed.
  viewer->show();
  viewer->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(viewer.isNull());
}

// An empty log gives error 69 for Save and then 68 for Print, and nothing else. The log written
// next, A B C, is shown reversed with no trailing newline.
TEST(LogViewer, EmptyLogRefusesSaveAndPrintAndClearAsksFirst) {
  Fixture f;
  LogViewer empty;
  empty.SaveLog();
  empty.PrintLog();
  EXPECT_EQ(f.ui->calls, (std::vector<std::string>{f.Err(69), f.Err(68)}));

  WriteFileBytes(f.inst.File("Log/Kv_LogFile.log"), "A\r\nB\r\nC\r\n");
  LogViewer viewer;
  EXPECT_EQ(viewer.MLog->toPlainText(), QStringLiteral("C\nB\nA"));
  // The first ClearLog is answered no and leaves both the file and the view alone; the second is
  // answered yes and empties both.
  f.ui->confirmAnswers = {false, true};
  viewer.ClearLog();
  EXPECT_EQ(ReadFileBytes(f.inst.File("Log/Kv_LogFile.log")), "A\r\nB\r\nC\r\n");
  EXPECT_FALSE(viewer.MLog->toPlainText().isEmpty());
  viewer.ClearLog();
  EXPECT_EQ(ReadFileBytes(f.inst.File("Log/Kv_LogFile.log")), "");
  EXPECT_TRUE(viewer.MLog->toPlainText().isEmpty());
}

TEST(LogViewer, BinaryLogOpensWithoutHarm) {
  Fixture f;
  std::string bytes;
  // Every byte value from 0 to 255, sixteen times over.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i % 256));
  WriteFileBytes(f.inst.File("Log/Kv_LogFile.log"), bytes);
  LogViewer viewer;
  EXPECT_FALSE(viewer.MLog->toPlainText().isEmpty());
  EXPECT_EQ(FindFallbackCaptions(&viewer), std::vector<std::string>{});
}

// ---------------------------------------------------------------- user tools

// The tools window with the entry dialog answered by the test.
class ScriptedTools : public UserToolsDialog {
 public:
  using UserToolsDialog::UserToolsDialog;
  // An empty answer stands for Cancel. shown records the tool handed in, so a test can tell which
  // row was edited.
  std::optional<UserTool> answer;  // empty: Cancel
  UserTool shown;
  bool EditEntry(UserTool& tool, bool) override {
    shown = tool;
    if (!answer) return false;
    tool = *answer;
    return true;
  }
};

struct ToolsFixture : Fixture {
  std::string file = inst.File("Tools.ini");
  // b has no folder and no arguments; c's arguments contain a blank.
  UserTool a{"A", "/bin/a", "/tmp/", "-a"}, b{"B", "/bin/b", "", ""}, c{"C", "/bin/c", "/", "x y"};
  ToolsFixture() { SaveUserTools(file, {a, b, c}); }
};

// The existing file starts with a byte-order mark. After saving, it still starts with those three
// bytes, and the non-ASCII title loads back equal.
TEST(UserTools, SavingKeepsAUnicodeFilesMarkAndCharacters) {
  Fixture f;
  const std::string file = f.inst.File("Tools.ini");
  // What a common editor saves: UTF-8 with its byte-order mark.
  test::WriteFileBytes(file, "\xEF\xBB\xBF[0]\r\nTitle=Alt\r\n");
  const UserTool tool{"\xC3\x9C" "berwachung \xE2\x9C\x93", "/bin/check", "/tmp/", ""};
  SaveUserTools(file, {tool});
  EXPECT_EQ(test::ReadFileBytes(file).rfind("\xEF\xBB\xBF", 0), 0u) << "the mark is kept";
  EXPECT_EQ(LoadUserTools(file), (std::vector<UserTool>{tool}));
}

TEST(UserTools, DeleteMoveEditAndCloseWriteTheToolsShown) {
  {
    ToolsFixture f;
    ScriptedTools tools(nullptr, f.file);
    tools.LBTools->setCurrentRow(1);
    f.ui->confirmAnswers = {true};
    tools.DeleteTool();
    // Deleting changes only the list. CloseAndSave then writes a and c renumbered, and section "2"
    // is gone, so no stale third entry remains.
    EXPECT_EQ(LoadUserTools(f.file).size(), 3u) << "nothing written before Close";
    tools.CloseAndSave();
    EXPECT_EQ(LoadUserTools(f.file), (std::vector<UserTool>{f.a, f.c}));
    EXPECT_FALSE(IniFile(f.file).SectionExists("2"));
  }
  {
    // Delete row 0, then edit row 1: the edit changes the tool shown in
    // row 1 (C), never another.
    ToolsFixture f;
    ScriptedTools tools(nullptr, f.file);
    tools.LBTools->setCurrentRow(0);
    f.ui->confirmAnswers = {true};
    tools.DeleteTool();
    // After row 0 is deleted the list reads B, C, so row 1 is C.
    tools.LBTools->setCurrentRow(1);
    const UserTool edited{"C2", "/bin/c2", "/srv/", ""};
    tools.answer = edited;
    tools.EditTool();
    EXPECT_EQ(tools.shown, f.c);
    tools.CloseAndSave();
    EXPECT_EQ(LoadUserTools(f.file), (std::vector<UserTool>{f.b, edited}));
  }
  {
    ToolsFixture f;
    ScriptedTools tools(nullptr, f.file);
    tools.LBTools->setCurrentRow(1);
    // The list starts as A, B, C. After MoveUp on row 1, row 1 shows A; MoveDown then moves A to
    // row 2, giving B, C, A, which CloseAndSave writes.
    tools.MoveUp();
    EXPECT_EQ(tools.LBTools->currentRow(), 1);
    EXPECT_EQ(tools.LBTools->currentItem()->text(), "A");
    tools.MoveDown();
    EXPECT_EQ(tools.LBTools->currentRow(), 2);
    tools.answer.reset();
    // With answer reset, AddTool takes the Cancel path and the file is unchanged.
    tools.AddTool();  // Cancel writes nothing
    EXPECT_EQ(LoadUserTools(f.file), (std::vector<UserTool>{f.a, f.b, f.c}));
    tools.CloseAndSave();
    EXPECT_EQ(LoadUserTools(f.file), (std::vector<UserTool>{f.b, f.c, f.a}));
  }
}

// With the window shown and the list focused, neither Edit nor Delete is enabled, and EditTool
// opens no entry, so shown stays default. Only setCurrentRow enables both buttons.
TEST(UserTools, EditAndDeleteWaitForAChosenRowThoughTheFocusMakesTheFirstCurrent) {
  ToolsFixture f;
  ScriptedTools tools(nullptr, f.file);
  tools.show();
  tools.activateWindow();
  tools.LBTools->setFocus();
  QApplication::processEvents();
  auto* edit = tools.findChild<QPushButton*>("btnEdit");
  auto* remove = tools.findChild<QPushButton*>("btnDelete");
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(remove->isEnabled());
  tools.EditTool();  // no row chosen: nothing opens
  EXPECT_EQ(tools.shown, UserTool{});
  tools.LBTools->setCurrentRow(2);
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_TRUE(remove->isEnabled());
  tools.EditTool();
  EXPECT_EQ(tools.shown, f.c);
}

// A fresh fixture for each language; the entry dialog is checked in both its person and its host
// form.
TEST(SmallDialogs, EveryFieldReadsAsItsOwnLabelInBothLanguages) {
  for (const char* language : {"english", "german"}) {
    SCOPED_TRACE(language);
    Fixture f;
    f.UseLanguage(language);
    ToolPropsDialog props;
    AddressEntryDialog person(false), host(true);
    CredentialsDialog credentials;
    for (QWidget* dialog : std::initializer_list<QWidget*>{&props, &person, &host, &credentials})
      EXPECT_EQ(test::FieldsWithoutOwnName(dialog), std::vector<std::string>{}) << dialog->objectName().toStdString();
  }
}

// OK on an empty dialog shows two messages, 60 and then 61, one for each missing field, and the
// dialog is not accepted. With a title and a program filled in, it is accepted.
TEST(UserTools, EntryDialogNamesBothMissingFields) {
  Fixture f;
  ToolPropsDialog dialog;
  dialog.btnOK->click();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(f.ui->calls, (std::vector<std::string>{"message: " + Text(60).toStdString(),
                                                    "message: " + Text(61).toStdString()}));
  dialog.txtTitle->setText("T");
  dialog.txtProgram->setText("/bin/true");
  dialog.btnOK->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(UserTools, AToolRunsInItsWorkingFolder) {
  Fixture f;
  const std::string work = f.inst.File("work");
  std::filesystem::create_directories(work);
  const std::string script = f.inst.File("tool.sh");
  // The script writes pwd to a temporary file and then renames it, so the poll below never reads a
  // half-written file. The quoted argument reaches the script as $1.
  WriteFileBytes(script, "#!/bin/sh\npwd > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string out = f.inst.File("out.txt");
  SaveUserTools(f.inst.File("Tools.ini"), {{"Where", script, work, "\"" + out + "\""}});
  ASSERT_TRUE(RunUserTool(f.inst.File("Tools.ini"), 0));
  // Index 1 has no tool, so RunUserTool returns false.
  EXPECT_FALSE(RunUserTool(f.inst.File("Tools.ini"), 1));
  // Polls up to 600 times at 50 ms, 30 seconds in all.
  for (int i = 0; i < 600 && !test::FileExists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFileBytes(out), std::filesystem::canonical(work).string() + "\n");
}

// -------------------------------------------------------------- address book

// The window with the entry dialogs filled and confirmed by the test.
class ScriptedBook : public AddressBookWindow {
 public:
  // Stands in for showing the dialog modally: it runs fill, clicks OK, records where the focus
  // ended and returns the result. The book therefore sees Accepted only when the dialog's own
  // check passed.
  std::function<void(AddressEntryDialog&)> fill;
  QString focusAfter;  // objectName of the field with the focus after OK
  int ShowEntryDialog(AddressEntryDialog& dialog) override {
    if (fill) fill(dialog);
    dialog.btnOK->click();
    focusAfter = dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString();
    return dialog.result();
  }
};

// Person and Host build fill functions for the two forms of the entry dialog; the mobile number
// defaults to empty.
auto Person(const char* name, const char* mail, const char* mobile = "") {
  return [=](AddressEntryDialog& d) {
    d.txtName->setText(QString::fromUtf8(name));
    d.txtEMail->setText(QString::fromUtf8(mail));
    d.txtMobile->setText(QString::fromUtf8(mobile));
  };
}
auto Host(const char* name, const char* host) {
  return [=](AddressEntryDialog& d) {
    d.txtName->setText(QString::fromUtf8(name));
    d.txtHost->setText(QString::fromUtf8(host));
  };
}

// Adds three valid entries and records the file bytes. Each refused case must then show exactly
// its one error, leave the focus on the named field and leave the file byte for byte unchanged.
TEST(AddressBook, AddRefusesBadNamesAndDuplicatesWithTheFocusOnTheName) {
  Fixture f;
  const std::string file = f.inst.File("Addressbook/AddressBook.dat");
  ScriptedBook book;
  book.fill = Person("alice", "alice@kit.test");
  book.NewEntry(false);
  book.fill = Person("bob", "", "+49170");  // a mobile number alone is enough
  book.NewEntry(false);
  book.fill = Host("srv1", "10.0.0.1");
  book.NewEntry(true);
  ASSERT_EQ(book.lvEntries->topLevelItemCount(), 3);
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{});
  const std::string written = ReadFileBytes(file);

  struct Case {
    const char* why;
    std::function<void(AddressEntryDialog&)> fill;
    bool host;
    int text;
    const char* focus;
  };
  // A duplicate is refused across types: a host named "alice" clashes with the person "alice".
  const Case cases[] = {
      {"duplicate", Person("alice", "x@kit.test"), false, 351, "txtName"},
      {"duplicate host", Host("alice", "h"), true, 351, "txtName"},
      {"comma", Person("a,b", "x@kit.test"), false, 861, "txtName"},
      {"blank", Host("a b", "h"), true, 384, "txtName"},
      {"control character", Person("a\tb", "x@kit.test"), false, 384, "txtName"},
      {"empty name", Person("", "x@kit.test"), false, 349, "txtName"},
      {"no mail, no mobile", Person("carol", ""), false, 353, "txtEMail"},
      {"bad mail", Person("carol", "carol@"), false, 352, "txtEMail"},
      {"no host", Host("srv2", ""), true, 350, "txtHost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    f.ui->calls.clear();
    book.fill = c.fill;
    book.NewEntry(c.host);
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{f.Err(c.text)});
    EXPECT_EQ(book.focusAfter, QString::fromLatin1(c.focus));
    EXPECT_EQ(ReadFileBytes(file), written);
  }

  // Editing keeps its own name; renaming onto another entry is refused.
  f.ui->calls.clear();
  // Editing an entry under its own name is accepted and writes the new mail to section 0. Renaming
  // it to "bob" is refused with 351, and the name stays "alice".
  book.lvEntries->setCurrentItem(book.lvEntries->topLevelItem(0));
  book.fill = [](AddressEntryDialog& d) { d.txtEMail->setText("alice@new.test"); };
  book.EditEntry();
  EXPECT_EQ(IniFile(file).ReadString("0", "EMail", ""), "alice@new.test");
  book.lvEntries->setCurrentItem(book.lvEntries->topLevelItem(0));
  book.fill = [](AddressEntryDialog& d) { d.txtName->setText("bob"); };
  book.EditEntry();
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{f.Err(351)});
  EXPECT_EQ(IniFile(file).ReadString("0", "Name", ""), "alice");
}

// Deleting section 1 moves carol from [2] into [1], with all four pairs in their order, and
// removes [2]; section 0 is untouched.
TEST(AddressBook, DeletingTheMiddleShiftsEverySectionAndLeavesNoneStale) {
  Fixture f;
  const std::string file = f.inst.File("Addressbook/AddressBook.dat");
  WriteFileBytes(file,
                 "[0]\r\nType=Person\r\nName=alice\r\nEMail=a@kit.test\r\nPhone=1\r\n"
                 "[1]\r\nType=Host\r\nName=srv1\r\nHost=10.0.0.1\r\n"
                 "[2]\r\nType=Person\r\nName=carol\r\nEMail=c@kit.test\r\nPhone=3\r\n");
  ScriptedBook book;
  book.lvEntries->setCurrentItem(book.lvEntries->topLevelItem(1));
  f.ui->confirmAnswers = {true};
  book.DeleteEntry();
  ASSERT_EQ(book.lvEntries->topLevelItemCount(), 2);
  EXPECT_EQ(book.lvEntries->topLevelItem(1)->text(1), "carol");
  const IniFile ini(file);
  EXPECT_EQ(ini.ReadSectionPairs("1"), (std::vector<std::pair<std::string, std::string>>{
                                           {"Type", "Person"}, {"Name", "carol"}, {"EMail", "c@kit.test"}, {"Phone", "3"}}));
  EXPECT_FALSE(ini.SectionExists("2"));
  EXPECT_EQ(ini.ReadString("0", "Name", ""), "alice");
}

// An empty book refuses to print with error 338. In the next file the unknown type Robot is still
// listed, with its host in column 4. The entry in [3], after the gap at [2], is not loaded, so
// there are two rows.
TEST(AddressBook, GapsAndOtherTypesAndPrinting) {
  Fixture f;
  ScriptedBook empty;
  empty.PrintEntries();
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{f.Err(338)});

  WriteFileBytes(f.inst.File("Addressbook/AddressBook.dat"),
                 "[0]\r\nType=Robot\r\nName=r2\r\nHost=droid\r\n[1]\r\nType=Person\r\nName=p\r\nEMail=p@kit.test\r\n"
                 "[3]\r\nType=Person\r\nName=hidden\r\n");
  ScriptedBook book;
  ASSERT_EQ(book.lvEntries->topLevelItemCount(), 2);
  EXPECT_EQ(book.lvEntries->topLevelItem(0)->text(4), "droid");
  f.ui->calls.clear();
  book.PrintEntries();
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"print: Address book"});
  EXPECT_EQ(FindFallbackCaptions(&book), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane
