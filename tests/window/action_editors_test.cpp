// The action chooser, the action editors, the URL editor and the pickers:
// the action strings they write, read back by the action-string readers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include "korvane/common/action_string.h"
#include "korvane/common/cipher.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/action_editors.h"
#include "korvane/window/captions.h"
#include "window_test_util.h"

namespace korvane {
namespace {

// Kept as a std::string so that each expected action string below can be built with operator+ from
// string literals and the mark.
const std::string M(kActionFieldMark);

template <typename W>
W* Child(QWidget* root, const char* name) {
  // findChild searches every descendant by object name. Any one name is enough, whichever layout
  // or container holds the widget.
  auto* w = root->findChild<W*>(QString::fromUtf8(name));
  // EXPECT_NE records a failure naming the missing widget but does not stop the test, so null is
  // still returned to the caller.
  EXPECT_NE(w, nullptr) << name;
  return w;
}
QLineEdit* Edit(QWidget* root, const char* name) { return Child<QLineEdit>(root, name); }
// setText puts the whole text in at once, with no key events. So TryOk can be given input that
// typing would filter out, such as the "+17" event id below.
void Type(QWidget* root, const char* name, const std::string& text) {
  Edit(root, name)->setText(QString::fromStdString(text));
}
// toStdString yields UTF-8, so field texts compare directly with the UTF-8 literals used
// throughout, such as "alpha Backup".
std::string Str(const QString& s) { return s.toStdString(); }

// One kind: how a user fills a new editor, the string that must come out,
// and a check that the readers give back what was typed.
struct Case {
  // The action kind handed to CreateActionEditor; it also picks the Case whose fill prepares a
  // valid editor in the refusal test.
  int kind;
  // Acts as the user of a freshly created, empty editor.
  std::function<void(QWidget&)> fill;
  // The exact string TryOk must store in ActionValue after fill; compared byte for byte.
  std::function<std::string()> expected;
  // Runs the action-string readers on what the editor wrote and checks each field comes back as
  // typed.
  std::function<void(const std::string&)> readBack;
  // Changes one field of an editor opened on `expected`, and the string then.
  std::function<void(QWidget&)> editOne;
  // The expected string after editOne: equal to expected except in the one changed field.
  std::function<std::string()> edited;
};

// Builds a fresh list on each call. The lambdas capture nothing, so a copy, as in the refusal
// test, behaves the same.
std::vector<Case> Cases() {
  return {
      {kActionService,
       [](QWidget& d) {
         // The name holds a colon and a non-ASCII letter. The reader must split on the field mark
         // only, not on the first colon after the prefix.
         Type(&d, "txtService", "Prüf:Dienst");
         Type(&d, "txtHost", "srv01");
         // The backslash between domain and user must pass through unescaped, as the readback
         // shows.
         Type(&d, "txtUsername", "DOM\\jörg");
         // A service password is written in clear with its space kept; only the event-log password
         // is enciphered.
         Type(&d, "txtPassword", "gEh eim");
         // Choosing the restart button is written as "Ctrl:2"; the edit that selects stop below
         // turns it into "Ctrl:0".
         Child<QRadioButton>(&d, "rbRestartService")->setChecked(true);
       },
       [] { return "SERVICE:Prüf:Dienst" + M + "Computer:srv01" + M + "Username:DOM\\jörg" + M + "Password:gEh eim" + M + "Ctrl:2"; },
       [](const std::string& s) {
         EXPECT_EQ(GetServiceActionName(s), "Prüf:Dienst");
         EXPECT_EQ(GetServiceActionComputer(s), "srv01");
         EXPECT_EQ(GetServiceActionUser(s), "DOM\\jörg");
         EXPECT_EQ(GetServiceActionPassword(s), "gEh eim");
         EXPECT_EQ(GetServiceActionControl(s), 2);
       },
       [](QWidget& d) { Child<QRadioButton>(&d, "rbStop")->setChecked(true); },
       [] { return "SERVICE:Prüf:Dienst" + M + "Computer:srv01" + M + "Username:DOM\\jörg" + M + "Password:gEh eim" + M + "Ctrl:0"; }},
      {kActionProcess,
       [](QWidget& d) {
         // A path with a non-ASCII letter, kept verbatim in the string and by
         // GetProcessActionFile.
         Type(&d, "txtProcessFile", "/opt/tools/rün.sh");
         // Quotes and spaces in the parameters are stored unchanged; nothing is split or unquoted.
         Type(&d, "txtParameters", "-a 1 \"x y\"");
         // Checked gives "Running:1". The wait option is left alone, so "WaitFor:0" is its default
         // for a new editor.
         Child<QCheckBox>(&d, "cbCheckRunning")->setChecked(true);
       },
       [] { return "PROCESS:/opt/tools/rün.sh" + M + "Running:1" + M + "Parameters:-a 1 \"x y\"" + M + "WaitFor:0"; },
       [](const std::string& s) {
         EXPECT_EQ(GetProcessActionFile(s), "/opt/tools/rün.sh");
         EXPECT_TRUE(GetProcessActionCheckRunning(s));
         EXPECT_EQ(GetProcessActionParameters(s), "-a 1 \"x y\"");
         EXPECT_FALSE(GetProcessActionWaitFor(s));
       },
       [](QWidget& d) { Type(&d, "txtParameters", "--quiet"); },
       [] { return "PROCESS:/opt/tools/rün.sh" + M + "Running:1" + M + "Parameters:--quiet" + M + "WaitFor:0"; }},
      {kActionScript, [](QWidget& d) { Type(&d, "txtScript", "/srv/scripts/fix it.vbs"); },
       [] { return std::string("SCRIPT:/srv/scripts/fix it.vbs"); },
       [](const std::string& s) { EXPECT_EQ(GetActionArgument(s), "/srv/scripts/fix it.vbs"); },
       [](QWidget& d) { Type(&d, "txtScript", "/srv/other.vbs"); }, [] { return std::string("SCRIPT:/srv/other.vbs"); }},
      {kActionAudio, [](QWidget& d) { Type(&d, "txtAudioFile", "/usr/share/sounds/alarm.wav"); },
       [] { return std::string("AUDIO:/usr/share/sounds/alarm.wav"); },
       [](const std::string& s) { EXPECT_EQ(GetActionArgument(s), "/usr/share/sounds/alarm.wav"); },
       [](QWidget& d) { Type(&d, "txtAudioFile", "/tmp/b.wav"); }, [] { return std::string("AUDIO:/tmp/b.wav"); }},
      {kActionReboot, [](QWidget& d) { Child<QRadioButton>(&d, "rbShutDown")->setChecked(true); },
       [] { return "REBOOT:" + M + "Type:3"; },
       [](const std::string& s) {
         // A new restart action has no target: "REBOOT:" is followed directly by the mark, and the
         // reader gives "".
         EXPECT_EQ(GetActionTarget(s), "");
         // The shut-down button is written as Type 3; log-off, chosen by editOne, as Type 2.
         EXPECT_EQ(GetRebootType(s), 3);
       },
       [](QWidget& d) { Child<QRadioButton>(&d, "rbLogOff")->setChecked(true); },
       [] { return "REBOOT:" + M + "Type:2"; }},
      {kActionTerminateProcess,
       [](QWidget& d) {
         Type(&d, "txtProcess", "java");
         Type(&d, "txtHost", "appsrv");
         Type(&d, "txtUsername", "admin");
         // A password holding ':' and '=' comes back whole, so these readers split fields on the
         // mark alone.
         Type(&d, "txtPassword", "x:y=z");
       },
       [] { return "TERMINATEPROC:java" + M + "Host:appsrv" + M + "Username:admin" + M + "Password:x:y=z"; },
       [](const std::string& s) {
         EXPECT_EQ(GetTerminateActionProcess(s), "java");
         EXPECT_EQ(GetTerminateActionHost(s), "appsrv");
         EXPECT_EQ(GetTerminateActionUser(s), "admin");
         EXPECT_EQ(GetTerminateActionPassword(s), "x:y=z");
       },
       [](QWidget& d) { Type(&d, "txtUsername", "root"); },
       [] { return "TERMINATEPROC:java" + M + "Host:appsrv" + M + "Username:root" + M + "Password:x:y=z"; }},
      {kActionEventLog,
       [](QWidget& d) {
         Type(&d, "txtMessage", "Platte voll: bitte prüfen");
         // Combo indexes are written as plain numbers: index 2 becomes "Log:2" and index 1 below
         // "Type:1".
         Child<QComboBox>(&d, "cbLogFile")->setCurrentIndex(2);
         Child<QComboBox>(&d, "cbLogType")->setCurrentIndex(1);
         Type(&d, "txtID", "17");
         Type(&d, "txtPWD", "geh¤eim");  // enciphered: any character is safe
       },
       [] {
         // The password part is EncryptText's output, so the expected string is computed at run
         // time. Host and user, left empty, are still written with their labels.
         return "EVENTLOG:Platte voll: bitte prüfen" + M + "Log:2" + M + "Type:1" + M + "ID:17" + M + "Category:0" + M +
                "Host:" + M + "Username:" + M + "Password:" + EncryptText("geh¤eim");
       },
       [](const std::string& s) {
         EXPECT_EQ(GetEventLogActionMessage(s), "Platte voll: bitte prüfen");
         EXPECT_EQ(GetEventLogActionLog(s), 2);
         EXPECT_EQ(GetEventLogActionType(s), 1);
         EXPECT_EQ(GetEventLogActionId(s), "17");
         // The category is read back as "0"; the editor writes "0" whatever an edited string held,
         // as TheEventIdIsDigitsOnly shows.
         EXPECT_EQ(GetEventLogActionCategory(s), "0");
         EXPECT_EQ(GetEventLogActionHost(s), "");
         EXPECT_EQ(GetEventLogActionUser(s), "");
         // The reader deciphers, so the typed password comes back even though the string holds
         // only its enciphered form.
         EXPECT_EQ(GetEventLogActionPassword(s), "geh¤eim");
       },
       [](QWidget& d) { Type(&d, "txtHost", "dc1"); },
       [] {
         return "EVENTLOG:Platte voll: bitte prüfen" + M + "Log:2" + M + "Type:1" + M + "ID:17" + M + "Category:0" + M +
                "Host:dc1" + M + "Username:" + M + "Password:" + EncryptText("geh¤eim");
       }},
      {kActionUrl,
       [](QWidget& d) {
         Type(&d, "txtURL", "http://example.org/hook?a=1");
         // setEditText sets free text in the editable agent combo; the agent need not be one of
         // the listed entries.
         Child<QComboBox>(&d, "cbAgent")->setEditText("Mozilla/4.0 (compatible; MSIE 6.0; Korvane)");
         Child<QRadioButton>(&d, "rbGET")->setChecked(true);
         auto* values = Child<QListWidget>(&d, "lbValues");
         values->addItem("user=jörg");
         // A form value may contain a line feed. It is stored raw inside "Value2:" and read back
         // unchanged.
         values->addItem("note=a b\nc");
       },
       [] {
         // With form values present the string ends in a trailing mark after the last value. A URL
         // string without values ends at the method, as the plain cases in the URL test show.
         return "URL:http://example.org/hook?a=1" + M + "Agent:Mozilla/4.0 (compatible; MSIE 6.0; Korvane)" + M +
                "Method:GET" + M + "Value1:user=jörg" + M + "Value2:note=a b\nc" + M;
       },
       [](const std::string& s) {
         EXPECT_EQ(GetUrlActionUrl(s), "http://example.org/hook?a=1");
         EXPECT_EQ(GetUrlActionAgent(s), "Mozilla/4.0 (compatible; MSIE 6.0; Korvane)");
         // The reader turns "Method:GET" into the number 2.
         EXPECT_EQ(GetUrlActionMethod(s), 2);
         EXPECT_EQ(GetUrlActionValues(s), (std::vector<std::string>{"user=jörg", "note=a b\nc"}));
       },
       [](QWidget& d) { Child<QRadioButton>(&d, "rbHEAD")->setChecked(true); },
       [] {
         return "URL:http://example.org/hook?a=1" + M + "Agent:Mozilla/4.0 (compatible; MSIE 6.0; Korvane)" + M +
                "Method:HEAD" + M + "Value1:user=jörg" + M + "Value2:note=a b\nc" + M;
       }},
  };
}

// Runs every Case under both languages. Each kind is checked for caption and cancel text, then
// filled, confirmed, compared and read back, and finally reopened twice: once confirmed unchanged,
// once with one field changed.
TEST(ActionEditors, EachKindWritesItsStringAndTheReadersGiveBackWhatWasTyped) {
  test::WindowFixture f;
  for (const char* language : {"English", "German"}) {
    f.UseLanguage(language);
    for (const auto& c : Cases()) {
      SCOPED_TRACE(std::string(language) + " kind " + std::to_string(c.kind));
      // Dialogs() is the factory that AddAction and EditAction also use; the WindowFixture records
      // what it creates.
      auto editor = Dialogs().CreateActionEditor(c.kind, nullptr);
      ASSERT_TRUE(editor);
      EXPECT_EQ(editor->Kind(), c.kind);
      EXPECT_TRUE(FindFallbackCaptions(editor.get()).empty());
      // The cancel button carries resource 1 in whichever language is active.
      EXPECT_EQ(Str(Child<QPushButton>(editor.get(), "btnCancel")->text()), GetResString(1));
      EXPECT_TRUE(editor->ActionValue.empty());
      c.fill(*editor);
      // If OK is refused, printing the recorded UI calls shows which error the check raised.
      ASSERT_TRUE(editor->TryOk()) << testing::PrintToString(f.ui->calls);
      EXPECT_EQ(editor->result(), QDialog::Accepted);
      EXPECT_EQ(editor->ActionValue, c.expected());
      c.readBack(editor->ActionValue);

      // Open the written string and confirm it: nothing changes; change one
      // field: only that field changes.
      auto again = Dialogs().CreateActionEditor(c.kind, nullptr);
      // A well-formed string must be accepted; confirming it unchanged must reproduce it exactly,
      // so reading and writing are inverse.
      EXPECT_TRUE(again->ReadActionString(c.expected()));
      ASSERT_TRUE(again->TryOk());
      EXPECT_EQ(again->ActionValue, c.expected());
      auto edit = Dialogs().CreateActionEditor(c.kind, nullptr);
      // The return value is not needed here; the previous step already checked that this string is
      // accepted.
      edit->ReadActionString(c.expected());
      c.editOne(*edit);
      ASSERT_TRUE(edit->TryOk());
      EXPECT_EQ(edit->ActionValue, c.edited());
    }
  }
  // Every check in the loop passed without one error or message box.
  EXPECT_TRUE(f.ui->calls.empty());
}

// For every kind from 0 to 7, and for the form-value dialog, FieldsWithoutOwnName must report no
// field, in both languages.
TEST(ActionEditors, EveryFieldOfEveryEditorReadsAsItsOwnLabel) {
  test::WindowFixture f;
  for (const char* language : {"english", "german"}) {
    f.UseLanguage(language);
    for (int kind = 0; kind <= 7; ++kind) {
      auto editor = Dialogs().CreateActionEditor(kind, nullptr);
      ASSERT_NE(editor, nullptr) << kind;
      EXPECT_EQ(test::FieldsWithoutOwnName(editor.get()), std::vector<std::string>{}) << language << " kind " << kind;
    }
    auto values = Dialogs().CreateUrlValueDialog(nullptr);
    EXPECT_EQ(test::FieldsWithoutOwnName(values.get()), std::vector<std::string>{}) << language;
  }
}

// For each kind that has a check, confirms an untouched editor, expects exactly one error and
// focus on the named field, then cancels.
TEST(ActionEditors, CancelLeavesActionValueEmptyAndTheChecksNameTheMissingField) {
  test::WindowFixture f;
  struct Empty {
    int kind;
    // Resource id of the single error the empty editor's check must raise.
    int textId;
    const char* focus;  // "" when the check puts the focus nowhere
  };
  // The restart kind is absent: its editor has no check, as tested after the loop.
  for (const Empty& e : {Empty{kActionService, 156, "txtService"}, Empty{kActionProcess, 323, ""},
                         Empty{kActionScript, 302, ""}, Empty{kActionAudio, 309, ""},
                         Empty{kActionTerminateProcess, 375, "txtProcess"}, Empty{kActionEventLog, 497, "txtMessage"},
                         Empty{kActionUrl, 304, "txtURL"}}) {
    SCOPED_TRACE(e.kind);
    // Cleared per kind, so the equality below sees only this editor's error.
    f.ui->calls.clear();
    auto editor = Dialogs().CreateActionEditor(e.kind, nullptr);
    // Shown, so that isVisible proves the refused dialog stayed open and the focus set by the
    // check can be read.
    editor->show();
    EXPECT_FALSE(editor->TryOk());
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(e.textId)});
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->ActionValue.empty());
    // An empty focus string means the check moves focus nowhere, so there is nothing to compare.
    if (*e.focus) {
      EXPECT_EQ(editor->focusWidget(), editor->findChild<QWidget*>(e.focus));
    }
    // A real click on Cancel must reject the dialog and leave ActionValue empty.
    QTest::mouseClick(Child<QPushButton>(editor.get(), "btnCancel"), Qt::LeftButton);
    EXPECT_EQ(editor->result(), QDialog::Rejected);
    EXPECT_TRUE(editor->ActionValue.empty());
  }
  // The URL editor also wants an agent.
  f.ui->calls.clear();
  // Built directly rather than through Dialogs(); the tests reach its member widgets by name.
  UrlActionEditor url;
  url.txtURL->setText("http://x");
  // A URL alone is not enough: an empty agent gets its own error, resource 305.
  url.cbAgent->setEditText("");
  EXPECT_FALSE(url.TryOk());
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(305)});
  // The restart editor has no check; its hidden computer field is empty for
  // a new action and keeps that of an edited one.
  RebootActionEditor reboot;
  // The computer field exists but is hidden; its value still travels through ReadActionString and
  // TryOk.
  EXPECT_TRUE(reboot.txtComputer->isHidden());
  EXPECT_TRUE(reboot.TryOk());
  // A new restart action writes an empty target and Type 1, so neither radio button needs
  // choosing.
  EXPECT_EQ(reboot.ActionValue, "REBOOT:" + M + "Type:1");
  RebootActionEditor kept;
  // Type 2 selects the log-off button, and the hidden field keeps "pc7" so OK writes it back.
  kept.ReadActionString("REBOOT:pc7" + M + "Type:2");
  EXPECT_TRUE(kept.rbLogOff->isChecked());
  EXPECT_TRUE(kept.TryOk());
  EXPECT_EQ(kept.ActionValue, "REBOOT:pc7" + M + "Type:2");
}

TEST(ActionEditors, AFieldWithTheFieldMarkOrAControlCharacterIsRefused) {
  test::WindowFixture f;
  // Copied once; only fill is used, to make every other field valid.
  const auto cases = Cases();
  struct Refusal {
    int kind;
    const char* field;
  };
  // Each listed field is checked on its own with each bad string.
  const Refusal fields[] = {
      {kActionService, "txtService"},  {kActionService, "txtHost"},         {kActionService, "txtUsername"},
      {kActionService, "txtPassword"}, {kActionProcess, "txtProcessFile"},  {kActionProcess, "txtParameters"},
      {kActionScript, "txtScript"},    {kActionAudio, "txtAudioFile"},      {kActionTerminateProcess, "txtProcess"},
      {kActionTerminateProcess, "txtHost"}, {kActionTerminateProcess, "txtUsername"},
      {kActionTerminateProcess, "txtPassword"}, {kActionEventLog, "txtMessage"}, {kActionEventLog, "txtHost"},
      {kActionEventLog, "txtUser"},    {kActionUrl, "txtURL"},
  };
  for (const auto& r : fields) {
    // Each bad string is typed over one field of an otherwise valid editor.
    for (const char* bad : {"a¤b", "a\tb", "a\x01z", "a\xC2\x85z"}) {
      SCOPED_TRACE(std::string(r.field) + " " + bad);
      f.ui->calls.clear();
      auto editor = Dialogs().CreateActionEditor(r.kind, nullptr);
      editor->show();
      // Filling the whole editor first makes the bad field the only reason to refuse, so the error
      // must be 830 and not a missing-field error.
      for (const auto& c : cases)
        if (c.kind == r.kind) c.fill(*editor);
      Type(editor.get(), r.field, bad);
      EXPECT_FALSE(editor->TryOk());
      // Exactly one error per attempt: the check stops at the first bad field.
      EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(830)});
      // Focus goes to the refused field, so the user lands where the bad text is.
      EXPECT_EQ(editor->focusWidget(), editor->findChild<QWidget*>(r.field));
      EXPECT_TRUE(editor->ActionValue.empty());
    }
  }
  // The agent of a URL action, and a form value's name; a value may hold
  // line breaks and tabs but not the mark.
  f.ui->calls.clear();
  UrlActionEditor url;
  url.txtURL->setText("http://x");
  // The agent combo is checked like the text fields.
  url.cbAgent->setEditText("A¤gent");
  EXPECT_FALSE(url.TryOk());
  UrlValueDialog value;
  // The value dialog checks the name for these characters too; txtVaraible is the name field as
  // the dialog spells it.
  value.txtVaraible->setText("na\x02me");
  value.mValue->setPlainText("v");
  EXPECT_FALSE(value.TryOk());
  value.txtVaraible->setText("name");
  // A value may not hold the mark even though it may hold line breaks.
  value.mValue->setPlainText("v¤w");
  EXPECT_FALSE(value.TryOk());
  // Three refusals so far, each raising error 830 once.
  EXPECT_EQ(f.ui->calls, std::vector<std::string>(3, "error: " + GetResString(830)));
  // CR LF becomes a lone line feed and the tab is kept, so a multi-line value is stored the same
  // on every platform.
  value.mValue->setPlainText("line 1\r\nline\t2");
  EXPECT_TRUE(value.TryOk());
  EXPECT_EQ(value.Value, "line 1\nline\t2");  // the memo keeps line feeds
}

TEST(ActionEditors, TheEventIdIsDigitsOnly) {
  test::WindowFixture f;
  struct IdCase {
    const char* typed;
    const char* written;  // nullptr: refused
  };
  // Blank or empty gives "0" and surrounding spaces are trimmed. A sign, an inner space, letters
  // or non-ASCII characters are refused.
  for (const IdCase& c : {IdCase{"", "0"}, IdCase{"17", "17"}, IdCase{" 17 ", "17"}, IdCase{"   ", "0"},
                          IdCase{"+17", nullptr}, IdCase{"1 7", nullptr}, IdCase{"abc", nullptr},
                          IdCase{"-1", nullptr}, IdCase{"١٢", nullptr}}) {
    SCOPED_TRACE(c.typed);
    f.ui->calls.clear();
    EventLogActionEditor editor;
    editor.show();
    editor.txtMessage->setText("m");
    editor.txtID->setText(QString::fromUtf8(c.typed));
    if (c.written) {
      ASSERT_TRUE(editor.TryOk());
      EXPECT_EQ(GetEventLogActionId(editor.ActionValue), c.written);
      // A valid id is also written back into the field in its normalised form, e.g. " 17 " becomes
      // "17".
      EXPECT_EQ(Str(editor.txtID->text()), c.written);
    } else {
      EXPECT_FALSE(editor.TryOk());
      // A refused id raises error 831 and puts the focus on the id field.
      EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(831)});
      EXPECT_EQ(editor.focusWidget(), editor.txtID);
    }
  }
  // Typing: keys other than digits are dropped.
  EventLogActionEditor typed;
  typed.show();
  // Real key events go through the field's input filter: "1 +2a3" keeps only the digits and gives
  // "123".
  QTest::keyClicks(typed.txtID, "1 +2a3");
  EXPECT_EQ(Str(typed.txtID->text()), "123");
  // An edited action's category is written "0" whatever it held.
  EventLogActionEditor edited;
  // Category 5 is read in, but the editor has no control for it.
  edited.ReadActionString("EVENTLOG:m" + M + "Log:1" + M + "Type:4" + M + "ID:9" + M + "Category:5" + M + "Host:h" +
                          M + "Username:u" + M + "Password:");
  // Log and type indexes come straight from "Log:1" and "Type:4".
  EXPECT_EQ(edited.cbLogFile->currentIndex(), 1);
  EXPECT_EQ(edited.cbLogType->currentIndex(), 4);
  ASSERT_TRUE(edited.TryOk());
  // Everything read is written back unchanged except the category, which becomes 0. The empty
  // password stays empty after "Password:".
  EXPECT_EQ(edited.ActionValue, "EVENTLOG:m" + M + "Log:1" + M + "Type:4" + M + "ID:9" + M + "Category:0" + M +
                                    "Host:h" + M + "Username:u" + M + "Password:");
}

TEST(ActionChooser, ConfirmsOnlyAChoiceAndAddActionOpensTheChosenEditor) {
  test::WindowFixture f;
  f.UseLanguage("German");
  ActionChooser chooser;
  chooser.show();
  // Each of the seven rows shows its resource text, in this order, in the active language.
  ASSERT_EQ(chooser.lbActions->count(), kChooserChoices);
  const int texts[] = {318, 317, 316, 314, 313, 383, 494};
  for (int i = 0; i < kChooserChoices; ++i) EXPECT_EQ(Str(chooser.lbActions->item(i)->text()), GetResString(texts[i]));
  EXPECT_TRUE(FindFallbackCaptions(&chooser).empty());
  // OK with no row chosen raises error 319, keeps the chooser open and leaves SelectedAction at
  // -1.
  QTest::mouseClick(chooser.btnOK, Qt::LeftButton);
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(319)});
  EXPECT_TRUE(chooser.isVisible());
  EXPECT_EQ(chooser.SelectedAction, -1);
  // Help opens the actions page through the UI hook rather than a real browser.
  QTest::mouseClick(chooser.btnHelp, Qt::LeftButton);
  EXPECT_EQ(f.ui->calls.back(), "help: Actions.htm");
  // A double click on a row closes it with that row.
  auto* row = chooser.lbActions->item(3);
  const QRect rect = chooser.lbActions->visualItemRect(row);
  // The first click makes the row current, so the double click that follows both picks it and
  // accepts.
  QTest::mouseClick(chooser.lbActions->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(chooser.lbActions->viewport(), Qt::LeftButton, {}, rect.center());
  EXPECT_EQ(chooser.result(), QDialog::Accepted);
  // SelectedAction is the zero-based row of the double-clicked item.
  EXPECT_EQ(chooser.SelectedAction, 3);

  // The whole protocol: choice 3 (sound) opens the sound editor under the
  // kind's caption.
  std::vector<std::string> titles;
  // The hook runs for every dialog AddAction shows, in order, acting as the user: first the
  // chooser, then the editor it leads to.
  f.dialogs->onActionDialog = [&](QDialog& shown) {
    titles.push_back(Str(shown.windowTitle()));
    if (auto* c = dynamic_cast<ActionChooser*>(&shown)) {
      c->lbActions->setCurrentRow(3);
      c->TryOk();
    } else if (auto* e = dynamic_cast<ActionEditor*>(&shown)) {
      Type(e, "txtAudioFile", "/a.wav");
      e->TryOk();
    }
  };
  // AddAction returns the editor's string only when both dialogs are accepted.
  EXPECT_EQ(AddAction(nullptr), std::optional<std::string>("AUDIO:/a.wav"));
  EXPECT_EQ(f.dialogs->created, (std::vector<std::string>{"chooser", "action TfrmAction_Audio"}));
  // Row 3 of the chooser carries resource 314, and the sound editor opened for it takes the same
  // resource as its caption; the chooser's own caption is 320.
  EXPECT_EQ(titles, (std::vector<std::string>{GetResString(320), GetResString(314)}));

  // Cancelled in the editor: nothing.
  f.dialogs->onActionDialog = [](QDialog& shown) {
    if (auto* c = dynamic_cast<ActionChooser*>(&shown)) {
      // Row 6 leads to the event-log editor, as the last created dialog confirms below.
      c->lbActions->setCurrentRow(6);
      c->TryOk();
    } else {
      // Rejecting the editor makes AddAction give nothing, even though a choice was confirmed.
      shown.reject();
    }
  };
  EXPECT_EQ(AddAction(nullptr), std::nullopt);
  EXPECT_EQ(f.dialogs->created.back(), "action TfrmActEventLog");
}

TEST(ActionEditors, EditActionCopesWithDamagedUnknownAndHugeStrings) {
  test::WindowFixture f;
  // Every editor shown is confirmed at once. The cast holds because unknown kinds open no dialog
  // at all.
  f.dialogs->onActionDialog = [](QDialog& shown) { static_cast<ActionEditor&>(shown).TryOk(); };

  // Unknown kinds: a message, no editor.
  for (const std::string& bad : std::vector<std::string>{"FOO:bar", "", ":x", "SERVICEX:y"}) {
    f.ui->calls.clear();
    // A string whose kind is not known yields nothing and the single error 832.
    EXPECT_EQ(EditAction(nullptr, bad), std::nullopt);
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(832)});
  }
  // None of the four unknown strings got as far as creating a dialog.
  EXPECT_TRUE(f.dialogs->created.empty());

  // Truncated strings: a message, then the editor with defaults where the
  // string gives nothing.
  struct Damaged {
    std::string action;
    std::string written;
  };
  // An empty "Ctrl:" falls back to 1. Lower-case "service" is still taken as the service kind
  // (message 833, not 832), but with no name OK refuses. A truncated process string gets all
  // defaults, and "Type:x" gives Type 1 with target "pc" kept.
  for (const Damaged& d : {Damaged{"SERVICE:Spooler" + M + "Computer:pc" + M + "Username:u" + M + "Password:p" + M + "Ctrl:",
                                   "SERVICE:Spooler" + M + "Computer:pc" + M + "Username:u" + M + "Password:p" + M + "Ctrl:1"},
                           Damaged{"service", ""},
                           Damaged{"PROCESS:/bin/x" + M + "Run", "PROCESS:/bin/x" + M + "Running:0" + M + "Parameters:" + M + "WaitFor:0"},
                           Damaged{"REBOOT:pc" + M + "Type:x", "REBOOT:pc" + M + "Type:1"}}) {
    SCOPED_TRACE(d.action);
    f.ui->calls.clear();
    const auto result = EditAction(nullptr, d.action);
    // The damage message comes before anything the editor's check may raise.
    EXPECT_EQ(f.ui->calls.front(), "message: " + GetResString(833));
    if (d.written.empty()) {
      EXPECT_EQ(result, std::nullopt);  // no service name: the check refuses
    } else {
      EXPECT_EQ(result, std::optional<std::string>(d.written));
    }
  }

  // A string of 5,000 characters opens whole; it is too long to be stored,
  // so OK refuses it with a message instead of writing what cannot be read
  // back.
  f.ui->calls.clear();
  // "/" plus 5,000 'a' makes a 5,001-character path, hence the size checked below.
  const std::string huge = "PROCESS:/" + std::string(5000, 'a') + M + "Running:1" + M + "Parameters:" + M + "WaitFor:1";
  ProcessActionEditor editor;
  // Reading does not limit length: the whole path lands in the field.
  EXPECT_TRUE(editor.ReadActionString(huge));
  EXPECT_EQ(editor.txtProcessFile->text().size(), 5001);
  EXPECT_FALSE(editor.TryOk());
  // OK refuses with 834 and writes nothing, so no string is stored that could not be read back.
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + GetResString(834)});
  EXPECT_TRUE(editor.ActionValue.empty());
  editor.txtProcessFile->setText("/bin/ok");
  // The same editor accepts once the path is short.
  EXPECT_TRUE(editor.TryOk());
}

TEST(UrlActionEditor, OpenAndOkKeepsTheStringAndTheValueCommandsWork) {
  test::WindowFixture f;
  // Ten times opened and confirmed: byte-identical, no empty value added.
  const std::string original = "URL:http://h/p" + M + "Agent:Mozilla/4.0 (compatible; Mozilla/4.0; Korvane)" + M +
                               "Method:POST" + M + "Value1:a=x y" + M + "Value2:note=a b\nc" + M;
  std::string current = original;
  // Each pass reads the previous output, so any drift, such as an added empty value or a changed
  // agent, would build up over ten rounds.
  for (int i = 0; i < 10; ++i) {
    UrlActionEditor editor;
    editor.ReadActionString(current);
    ASSERT_TRUE(editor.TryOk());
    current = editor.ActionValue;
  }
  EXPECT_EQ(current, original);
  // Without values, and with a method no radio button names.
  const std::pair<std::string, std::string> plain[] = {
      {"URL:u" + M + "Agent:ag" + M + "Method:GET", "URL:u" + M + "Agent:ag" + M + "Method:GET"},
      {"URL:u" + M + "Agent:ag" + M + "Method:", "URL:u" + M + "Agent:ag" + M + "Method:POST"}};
  for (const auto& [read, written] : plain) {
    UrlActionEditor editor;
    editor.ReadActionString(read);
    ASSERT_TRUE(editor.TryOk());
    EXPECT_EQ(editor.ActionValue, written);
  }

  UrlActionEditor editor;
  EXPECT_TRUE(Child<QPushButton>(&editor, "btnTest")->isVisibleTo(&editor));
  // A new editor shows the first of UrlActionAgents, which has four entries in the combo.
  EXPECT_EQ(Str(editor.cbAgent->currentText()), UrlActionAgents().front());
  EXPECT_EQ(editor.cbAgent->count(), 4);
  // Add: a value dialog filled with a multi-line value.
  f.dialogs->onActionDialog = [](QDialog& shown) {
    auto& d = static_cast<UrlValueDialog&>(shown);
    // The add dialog is captioned with resource 330.
    EXPECT_EQ(Str(d.windowTitle()), GetResString(330));
    d.txtVaraible->setText("memo");
    d.mValue->setPlainText("a b\nc");
    d.TryOk();
  };
  QTest::mouseClick(editor.btnAddValue, Qt::LeftButton);
  ASSERT_EQ(editor.lbValues->count(), 1);
  // A row is name and value joined by "=", the line feed in the value kept.
  EXPECT_EQ(Str(editor.lbValues->item(0)->text()), "memo=a b\nc");
  // Edit: the dialog gets the halves at the first "=".
  editor.lbValues->addItem("k=v=w");
  editor.lbValues->setCurrentRow(1);
  std::pair<std::string, std::string> loaded;
  f.dialogs->onActionDialog = [&](QDialog& shown) {
    auto& d = static_cast<UrlValueDialog&>(shown);
    loaded = {Str(d.txtVaraible->text()), Str(d.mValue->toPlainText())};
    d.mValue->setPlainText("new");
    d.TryOk();
  };
  QTest::mouseClick(editor.btnEditValue, Qt::LeftButton);
  EXPECT_EQ(loaded, (std::pair<std::string, std::string>{"k", "v=w"}));
  EXPECT_EQ(Str(editor.lbValues->item(1)->text()), "k=new");
  // A cancelled edit writes the row back unchanged.
  f.dialogs->onActionDialog = [](QDialog& shown) { shown.reject(); };
  // Rejecting the dialog leaves the row as it was.
  QTest::mouseClick(editor.btnEditValue, Qt::LeftButton);
  EXPECT_EQ(Str(editor.lbValues->item(1)->text()), "k=new");
  // Delete: nothing selected asks nothing; Yes removes the row.
  editor.lbValues->clearSelection();
  // With no current row, Delete must not ask at all, and both rows stay.
  editor.lbValues->setCurrentRow(-1);
  QTest::mouseClick(editor.btnDeleteValue, Qt::LeftButton);
  EXPECT_TRUE(f.ui->CallsStartingWith("confirm: ").empty());
  EXPECT_EQ(editor.lbValues->count(), 2);
  editor.lbValues->setCurrentRow(0);
  // The queued answer is what the confirm hook returns; it must be queued before the click.
  f.ui->confirmAnswers.push_back(true);
  QTest::mouseClick(editor.btnDeleteValue, Qt::LeftButton);
  EXPECT_EQ(f.ui->CallsStartingWith("confirm: "), std::vector<std::string>{"confirm: " + GetResString(303)});
  ASSERT_EQ(editor.lbValues->count(), 1);
  editor.txtURL->setText("http://h");
  ASSERT_TRUE(editor.TryOk());
  // Row 0 ("memo=…") was deleted, so "k=new" becomes Value1. The agent and POST method are the new
  // editor's defaults.
  EXPECT_EQ(editor.ActionValue, "URL:http://h" + M + "Agent:" + UrlActionAgents().front() + M + "Method:POST" + M +
                                    "Value1:k=new" + M);

  // The value dialog's checks.
  f.ui->calls.clear();
  UrlValueDialog value;
  // An empty name is refused first with 307; with a name, an empty value is refused with 306.
  EXPECT_FALSE(value.TryOk());
  value.txtVaraible->setText("n");
  EXPECT_FALSE(value.TryOk());
  EXPECT_EQ(f.ui->calls, (std::vector<std::string>{"error: " + GetResString(307), "error: " + GetResString(306)}));
}

// ------------------------------------------------------------------ pickers

class ServicePickerTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before backend_ takes a path
  // inside it, and scope_ installs backend_ only after it is built.
  ServicePickerTest()
      : backend_(std::make_shared<BuiltinServiceBackend>(
            BuiltinServiceOptions{dir_.File("services"), std::chrono::milliseconds(2000)})),
        scope_(backend_) {
    // The display names sort as "alpha Backup" before "Zeta Mail Relay" only when case is ignored,
    // which the list order checks.
    Define("kvAlpha", "Zeta Mail Relay");
    Define("kvBeta", "alpha Backup");
    // Only kvAlpha is started, so the running row is "Zeta Mail Relay" and the stopped row is
    // "alpha Backup".
    started_ = backend_->Start("kvAlpha").accepted;
  }
  // Stops the started service so its sleep process does not outlive the test.
  ~ServicePickerTest() override { backend_->Stop("kvAlpha"); }
  void Define(const std::string& name, const std::string& display) {
    BuiltinServiceDefinition d;
    d.name = name;
    d.displayName = display;
    // A long sleep keeps the started service running for the whole test.
    d.program = "/bin/sleep";
    d.arguments = {"300"};
    backend_->DefineService(d);
  }
  test::WindowFixture f_;
  // Declared before backend_ on purpose: the constructor passes one of its paths to the backend.
  test::TempDir dir_;
  std::shared_ptr<BuiltinServiceBackend> backend_;
  ScopedServiceBackend scope_;
  bool started_ = false;
};

TEST_F(ServicePickerTest, ListsRealServicesWithStateAndPutsTheDisplayNameIntoTheAction) {
  ASSERT_TRUE(started_);
  ServicePicker picker;
  picker.show();
  picker.FillServiceList();
  ASSERT_EQ(picker.LVServices->topLevelItemCount(), 2);
  EXPECT_EQ(Str(picker.LVServices->topLevelItem(0)->text(0)), "alpha Backup");
  // The row's state image index is kept under Qt::UserRole.
  EXPECT_EQ(picker.LVServices->topLevelItem(0)->data(0, Qt::UserRole).toInt(), kServiceImageStopped);
  EXPECT_EQ(Str(picker.LVServices->topLevelItem(1)->text(0)), "Zeta Mail Relay");
  EXPECT_EQ(picker.LVServices->topLevelItem(1)->data(0, Qt::UserRole).toInt(), kServiceImageRunning);
  // OK with nothing selected: an information box, the picker stays open.
  QTest::mouseClick(picker.btnOK, Qt::LeftButton);
  // OK with nothing selected gives an information message, not an error.
  EXPECT_EQ(f_.ui->calls, std::vector<std::string>{"message: " + GetResString(156)});
  EXPECT_TRUE(picker.isVisible());
  // A double click on a row picks it.
  auto* tree = picker.LVServices;
  const QRect rect = tree->visualItemRect(tree->topLevelItem(1));
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
  EXPECT_EQ(picker.result(), QDialog::Accepted);
  // SvcHost holds the picked row's display name, not the service's short name.
  EXPECT_EQ(picker.SvcHost, "Zeta Mail Relay");

  // From the service editor: caption, computer and the chosen display name.
  std::string caption;
  f_.dialogs->onActionDialog = [&](QDialog& shown) {
    auto& p = static_cast<ServicePicker&>(shown);
    caption = Str(p.windowTitle());
    p.LVServices->setCurrentItem(p.LVServices->topLevelItem(1));
    p.TryOk();
  };
  ServiceActionEditor editor;
  QTest::mouseClick(editor.btnChooseService, Qt::LeftButton);
  // With the host field empty the caption names the local computer.
  EXPECT_EQ(caption, GetResString(273) + " " + LocalComputerName());
  EXPECT_EQ(Str(editor.txtService->text()), "Zeta Mail Relay");
  ASSERT_TRUE(editor.TryOk());
  EXPECT_EQ(GetServiceActionName(editor.ActionValue), "Zeta Mail Relay");
  // A cancelled picker leaves the field alone.
  f_.dialogs->onActionDialog = [](QDialog& shown) { shown.reject(); };
  QTest::mouseClick(editor.btnChooseService, Qt::LeftButton);
  EXPECT_EQ(Str(editor.txtService->text()), "Zeta Mail Relay");
}

TEST_F(ServicePickerTest, AListingErrorIsShownAndThePickerNotOpened) {
  ServiceActionEditor editor;
  // A host other than this computer makes listing fail, so no picker opens.
  editor.txtHost->setText("fileserver.example");
  bool shown = false;
  f_.dialogs->onActionDialog = [&](QDialog&) { shown = true; };
  QTest::mouseClick(editor.btnChooseService, Qt::LeftButton);
  EXPECT_FALSE(shown);
  ASSERT_EQ(f_.ui->calls.size(), 1u);
  EXPECT_NE(f_.ui->calls[0].find("error: "), std::string::npos);
  // The error text names the host that could not be listed.
  EXPECT_NE(f_.ui->calls[0].find("fileserver.example"), std::string::npos);
  EXPECT_TRUE(editor.txtService->text().isEmpty());
}

TEST(ProcessPicker, ListsAChildOfTheTestAndTerminateEditorTakesIt) {
  test::WindowFixture f;
  test::TempDir dir;
  // A copy of sleep under a name unique to this test, so an exact match in the process list can
  // only be this child.
  const std::string program = dir.File("kvpickprobe");
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child runs the copy with argv[0] set to the same name; _exit(127) ends it without
    // running the parent's exit handlers if exec fails.
    execl(program.c_str(), "kvpickprobe", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kills and reaps the child when the test leaves this scope, including an early return from a
  // failed ASSERT.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};

  // The child shows up once it has run its program (a handshake, no timing).
  const auto listed = [] {
    ProcessPicker picker;
    picker.FillProcessList();
    return !picker.lvProcesses->findItems("kvpickprobe", Qt::MatchExactly).isEmpty();
  };
  // Polls for at most 1000 × 10 ms, 10 s. The loop ends as soon as the child is listed, so a fast
  // run never waits.
  for (int i = 0; i < 1000 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(listed());

  std::string caption;
  f.dialogs->onActionDialog = [&](QDialog& shown) {
    auto& p = static_cast<ProcessPicker&>(shown);
    caption = Str(p.windowTitle());
    // With the host field empty the picker lists locally with an empty Host.
    EXPECT_TRUE(p.Host.empty());
    // A first OK with nothing selected raises message 375 and keeps the picker open; the second,
    // after choosing, accepts.
    p.TryOk();  // nothing selected: a message, still open
    p.lvProcesses->setCurrentItem(p.lvProcesses->findItems("kvpickprobe", Qt::MatchExactly).front());
    p.TryOk();
  };
  TerminateProcessActionEditor editor;
  // A user name is not used for a local listing.
  editor.txtUsername->setText("ignored locally");
  QTest::mouseClick(editor.btnChooseProcess, Qt::LeftButton);
  EXPECT_EQ(caption, GetResString(378) + " localhost");
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"message: " + GetResString(375)});
  EXPECT_EQ(Str(editor.txtProcess->text()), "kvpickprobe");

  // Another computer cannot be listed: the error and the hint, no picker.
  f.ui->calls.clear();
  editor.txtHost->setText("appsrv");
  bool shown = false;
  f.dialogs->onActionDialog = [&](QDialog&) { shown = true; };
  QTest::mouseClick(editor.btnChooseProcess, Qt::LeftButton);
  EXPECT_FALSE(shown);
  ASSERT_EQ(f.ui->calls.size(), 1u);
  const std::string suffix = " - User account informations are probably wrong";
  // rfind with position 0 is true only when the call starts with "error: ".
  EXPECT_EQ(f.ui->calls[0].rfind("error: ", 0), 0u);
  EXPECT_EQ(f.ui->calls[0].substr(f.ui->calls[0].size() - suffix.size()), suffix);
  // The failed listing left the chosen process in the field.
  EXPECT_EQ(Str(editor.txtProcess->text()), "kvpickprobe");
}

TEST(ActionEditors, FileButtonsPutTheChosenFileIntoTheField) {
  test::WindowFixture f;
  struct FileCase {
    int kind;
    const char* field;
  };
  for (const FileCase& c : {FileCase{kActionProcess, "txtProcessFile"}, FileCase{kActionScript, "txtScript"},
                            FileCase{kActionAudio, "txtAudioFile"}}) {
    auto editor = Dialogs().CreateActionEditor(c.kind, nullptr);
    Type(editor.get(), c.field, "old");
    // An empty QString as the file answer stands for a cancelled file dialog, so the field must
    // keep "old".
    f.ui->fileAnswers.push_back(QString());  // cancelled: the field stays
    QTest::mouseClick(Child<QPushButton>(editor.get(), "btnChooseFile"), Qt::LeftButton);
    EXPECT_EQ(Str(Edit(editor.get(), c.field)->text()), "old");
    f.ui->fileAnswers.push_back("/srv/new file");
    QTest::mouseClick(Child<QPushButton>(editor.get(), "btnChooseFile"), Qt::LeftButton);
    EXPECT_EQ(Str(Edit(editor.get(), c.field)->text()), "/srv/new file");
  }
  // Three kinds with two clicks each: six open-file calls.
  EXPECT_EQ(f.ui->CallsStartingWith("open: ").size(), 6u);
}

// The editors inside a stand-in monitor dialog: its action list adds and
// edits through AddAction/EditAction and shows the readers' captions.
TEST(ActionEditors, WorkInsideAStandInMonitorDialog) {
  test::WindowFixture f;
  StandInMonitorDialog monitor(MonitorDialogKind::Service, {}, nullptr);
  std::vector<std::string> actions;
  int step = 0;
  // Row 0 of the chooser opens the service editor. step sends the first pass (AddAction) to typing
  // "Spooler" and the second (EditAction) to choosing stop.
  f.dialogs->onActionDialog = [&](QDialog& shown) {
    if (auto* c = dynamic_cast<ActionChooser*>(&shown)) {
      c->lbActions->setCurrentRow(0);
      c->TryOk();
    } else if (auto* e = dynamic_cast<ServiceActionEditor*>(&shown)) {
      if (step++ == 0) e->txtService->setText("Spooler");
      else e->rbStop->setChecked(true);
      e->TryOk();
    }
  };
  if (auto added = AddAction(&monitor)) actions.push_back(*added);
  ASSERT_EQ(actions.size(), 1u);
  // Built from resource 318 of chooser row 0, the service name and the resource for the control a
  // new editor writes.
  EXPECT_EQ(GetActionCaption(actions[0]), GetResString(318) + ": Spooler (" + GetResString(140) + ")");
  if (auto edited = EditAction(&monitor, actions[0])) actions[0] = *edited;
  // After choosing stop the caption shows resource 141 in place of 140.
  EXPECT_EQ(GetActionCaption(actions[0]), GetResString(318) + ": Spooler (" + GetResString(141) + ")");
  // Empty computer, user and password are still written, each with its label and nothing after it.
  EXPECT_EQ(actions[0], "SERVICE:Spooler" + M + "Computer:" + M + "Username:" + M + "Password:" + M + "Ctrl:0");
}

}  // namespace
}  // namespace korvane
