// The window foundation: caption tables, the command guard, the OK flow, the
// single-instance lock and the small windows.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <stdexcept>

#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/field_labels.h"
#include "korvane/window/ok_flow.h"
#include "korvane/window/single_instance.h"
#include "korvane/window/small_windows.h"
#include "window_test_util.h"

namespace korvane {
namespace {

// Applies a caption table in German and checks that each entry's text lands on the widget with
// that object name. The entry with two extra strings wraps its text in them, which is why the box
// title has a blank on each side. An entry whose object is absent is not an error: ApplyCaptions
// returns its name, and here that is only "lblNowhere".
TEST(CaptionTable, SetsTextsWithPrefixAndSuffixAndNamesWhatIsMissing) {
  test::WindowFixture f;
  f.UseLanguage("german");
  QDialog dialog;
  dialog.setObjectName("frmSample");
  auto* button = new QPushButton(&dialog);
  button->setObjectName("btnCancel");
  auto* box = new QGroupBox(&dialog);
  box->setObjectName("gbMain");
  static constexpr CaptionEntry kTable[] = {
      {"frmSample", 439}, {"btnCancel", 1}, {"gbMain", 467, " ", " "}, {"lblNowhere", 1}};
  const auto missing = ApplyCaptions(&dialog, kTable);
  EXPECT_EQ(missing, std::vector<std::string>{"lblNowhere"});
  EXPECT_EQ(dialog.windowTitle(), "Korvane Service Manager");
  EXPECT_EQ(button->text(), "Abbrechen");
  EXPECT_EQ(box->title(), " Besondere Anmeldedaten verwenden ");
  // Right after the table every caption is real text, so nothing is reported. Giving the button
  // the text of an id the test expects to have no entry makes exactly one widget count as a
  // fallback.
  EXPECT_TRUE(FindFallbackCaptions(&dialog).empty());
  button->setText(Text(999999));
  EXPECT_EQ(FindFallbackCaptions(&dialog).size(), 1u);
}

TEST(CommandGuard, ShowsTheErrorAndReturnsNormally) {
  test::WindowFixture f;
  // RunGuarded catches what the command throws, shows it through the ui double and returns false.
  // A standard exception shows its own message, while an int still yields an "error: " line whose
  // wording the test leaves open. A command that returns normally gives true and shows nothing, so
  // there are exactly two calls.
  EXPECT_FALSE(RunGuarded(nullptr, [] { throw std::runtime_error("Cannot write /x/Monitors.mon"); }));
  EXPECT_FALSE(RunGuarded(nullptr, [] { throw 42; }));
  EXPECT_TRUE(RunGuarded(nullptr, [] {}));
  ASSERT_EQ(f.ui->calls.size(), 2u);
  EXPECT_EQ(f.ui->calls[0], "error: Cannot write /x/Monitors.mon");
  EXPECT_EQ(f.ui->calls[1].rfind("error: ", 0), 0u);
}

// A minimal dialog wired through InstallOkFlow. The check reports an empty field as an
// InputProblem naming that field; the store copies the text, or throws when storeFails is set.
// flow holds the function InstallOkFlow returns, which runs the same check-then-store path without
// a click.
struct OkDialog {
  QDialog dialog;
  QLineEdit* field = new QLineEdit(&dialog);
  QPushButton* ok = new QPushButton("&OK", &dialog);
  QPushButton* cancel = new QPushButton("Cancel", &dialog);
  std::string stored;
  bool storeFails = false;
  std::function<bool()> flow;
  OkDialog() {
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(field);
    layout->addWidget(ok);
    layout->addWidget(cancel);
    flow = InstallOkFlow(
        &dialog, ok, cancel,
        [this]() -> std::optional<InputProblem> {
          if (field->text().isEmpty()) return InputProblem{"Please enter a host.", field};
          return std::nullopt;
        },
        [this] {
          if (storeFails) throw std::runtime_error("Cannot save the monitor");
          stored = field->text().toStdString();
        });
    // Shown so that visibility and the focus widget can be checked afterwards.
    dialog.show();
  }
};

// The focus starts on Cancel, so the test shows that a failed check moves the focus to the field
// named in the problem. It shows only that message and leaves the dialog open, with the result
// still at QDialog's initial Rejected; the store never runs.
TEST(OkFlow, AFailingCheckShowsTheErrorFocusesTheFieldAndStaysOpen) {
  test::WindowFixture f;
  OkDialog d;
  d.cancel->setFocus();
  QTest::mouseClick(d.ok, Qt::LeftButton);
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: Please enter a host."});
  EXPECT_TRUE(d.dialog.isVisible());
  EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
  EXPECT_EQ(d.dialog.focusWidget(), d.field);
  EXPECT_TRUE(d.stored.empty());
}

TEST(OkFlow, APassingCheckStoresThenClosesWithOk) {
  test::WindowFixture f;
  OkDialog d;
  d.field->setText("mail.example.org");
  d.ok->setFocus();
  // Space on a focused button clicks it, so the flow also runs from the keyboard. The store
  // happens before the close: stored is filled, the result is Accepted and no message is shown.
  QTest::keyClick(d.ok, Qt::Key_Space);
  EXPECT_EQ(d.stored, "mail.example.org");
  EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(d.dialog.isVisible());
  EXPECT_TRUE(f.ui->calls.empty());
}

TEST(OkFlow, AFailedStoreAndCancelBothLeaveNothingStored) {
  test::WindowFixture f;
  OkDialog d;
  d.field->setText("host");
  d.storeFails = true;
  // The check passes but the store throws: flow returns false, shows the thrown message and keeps
  // the dialog open. Cancel then closes it as Rejected, and stored stays empty because the throw
  // comes before the assignment.
  EXPECT_FALSE(d.flow());  // the double-click path
  EXPECT_TRUE(d.dialog.isVisible());
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: Cannot save the monitor"});
  QTest::mouseClick(d.cancel, Qt::LeftButton);
  EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(d.stored.empty());
}

// A holder that asks again is still granted the lock, while a second guard on the same lock file
// is refused. Destroying the first guard releases the lock, and only then does the second succeed.
TEST(SingleInstance, ASecondHolderIsRefusedUntilTheFirstEnds) {
  test::TempDir dir;
  const QString lock = QString::fromStdString(dir.File("Korvane.lock"));
  auto first = std::make_unique<SingleInstanceGuard>(lock);
  ASSERT_TRUE(first->TryAcquire());
  EXPECT_TRUE(first->TryAcquire());
  SingleInstanceGuard second(lock);
  EXPECT_FALSE(second.TryAcquire());
  first.reset();
  EXPECT_TRUE(second.TryAcquire());
}

// Each language gets its own fixture. FindFallbackCaptions must find nothing in any of the four
// small windows.
TEST(SmallWindows, ShowNoFallbackTextInEitherLanguage) {
  for (const char* language : {"english", "german"}) {
    test::WindowFixture f;
    f.UseLanguage(language);
    CredentialsDialog credentials;
    RestartNotice notice;
    WarnMessengerDialog messenger;
    AboutBox about;
    for (QWidget* w : std::initializer_list<QWidget*>{&credentials, &notice, &messenger, &about})
      EXPECT_EQ(FindFallbackCaptions(w), std::vector<std::string>{}) << language << " " << w->objectName().toStdString();
  }
}

// Copies the field back only when the dialog was accepted, as a caller would. After Cancel the
// user stays "admin" even though the field was changed while the dialog was shown.
TEST(SmallWindows, CredentialsCaptionsAndCancelKeepsTheCallersValues) {
  test::WindowFixture f;
  f.UseLanguage("english");
  auto dialog = Dialogs().CreateCredentials(nullptr);
  // The doubled backslash in the C++ literal is a single backslash in the label.
  EXPECT_EQ(dialog->findChild<QLabel*>("lbldomuser")->text(), "Domain\\User name");
  EXPECT_EQ(dialog->findChild<QLabel*>("lblComUser")->text(), "Computername\\User name");
  EXPECT_EQ(dialog->txtPassword->echoMode(), QLineEdit::Password);
  std::string user = "admin";
  dialog->txtUsername->setText(QString::fromStdString(user));
  dialog->show();
  dialog->txtUsername->setText("someone else");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
  if (dialog->result() == QDialog::Accepted) user = dialog->txtUsername->text().toStdString();
  EXPECT_EQ(user, "admin");
}

// While the notice is shown, close() returns false and Escape leaves it visible. Only CloseByOwner
// hides it; the progress value set reads back unchanged.
TEST(SmallWindows, TheRestartNoticeStaysOnTopAndOnlyItsOwnerClosesIt) {
  test::WindowFixture f;
  RestartNotice notice;
  EXPECT_TRUE(notice.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(notice.windowFlags() & Qt::WindowCloseButtonHint);
  notice.show();
  notice.SetProgress(50);
  EXPECT_EQ(notice.Progress(), 50);
  EXPECT_FALSE(notice.close());
  QTest::keyClick(&notice, Qt::Key_Escape);
  EXPECT_TRUE(notice.isVisible());
  notice.CloseByOwner();
  EXPECT_FALSE(notice.isVisible());
}

// The title is exactly VersionText, which is never empty, and the messenger's warn-again box
// starts unchecked.
TEST(SmallWindows, TheAboutBoxCarriesTheBuildVersion) {
  AboutBox about;
  EXPECT_EQ(about.windowTitle(), AboutBox::VersionText());
  EXPECT_FALSE(AboutBox::VersionText().isEmpty());
  WarnMessengerDialog messenger;
  EXPECT_FALSE(messenger.cbWarnAgain->isChecked());
}

// Scans every pixel of the logo. A pixel counts as lettering when it is fully opaque with a gray
// value of at least 200, and it must lie inside a margin of width/20. For a logo 400 wide the
// margin is 20, so lettering may only sit in columns 20 to 379. The loop returns at the first
// failing pixel so that only one failure is reported. At least one lettering pixel is required, so
// a blank logo does not pass.
TEST(SmallWindows, TheAboutBoxLogoDrawsItsNameAndVersionWhole) {
  AboutBox about;
  const QImage logo = about.findChild<QLabel*>("ImageLogo")->pixmap().toImage();
  ASSERT_FALSE(logo.isNull());
  // The white lettering keeps clear of both side edges: nothing is cut.
  const int margin = logo.width() / 20;
  int lettering = 0;
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) {
      if (qGray(logo.pixel(x, y)) < 200 || qAlpha(logo.pixel(x, y)) < 255) continue;
      ++lettering;
      EXPECT_TRUE(x >= margin && x < logo.width() - margin) << "lettering at the edge, x = " << x;
      if (x < margin || x >= logo.width() - margin) return;
    }
  EXPECT_GT(lettering, 0);
}

// Builds one layout of each kind JoinLabelsToFields handles. In a grid, a label to the left of a
// field becomes its buddy, and the field's name is the label text without the mnemonic ampersand
// ("SMTP &Server:" becomes "SMTP Server:"). A checkbox names the fields in the layout beside it
// (size and unit) and a field spanning the row below it. In a column, a label names the field
// under it.
TEST(FieldLabels, EachLabelNamesTheFieldBesideOrBelowItAndBoxesNameTheirFields) {
  QDialog dialog;
  auto* group = new QGroupBox(" SMTP Server ", &dialog);
  auto* grid = new QGridLayout(group);
  auto* lblHost = new QLabel("SMTP &Server:", group);
  auto* host = new QLineEdit(group);
  auto* lblPort = new QLabel("Port", group);
  auto* port = new QLineEdit(group);
  grid->addWidget(lblHost, 0, 0);
  grid->addWidget(host, 0, 1);
  grid->addWidget(lblPort, 0, 2);
  grid->addWidget(port, 0, 3);
  // A box with its number and unit; then a text field under its box.
  auto* sizeOver = new QCheckBox("Alert when size over", group);
  auto* size = new QLineEdit(group);
  auto* unit = new QComboBox(group);
  grid->addWidget(sizeOver, 1, 0);
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(size);
  sizeRow->addWidget(unit);
  grid->addLayout(sizeRow, 1, 1, 1, 3);
  auto* contains = new QCheckBox("Alert when it contains", group);
  auto* text = new QLineEdit(group);
  grid->addWidget(contains, 2, 0, 1, 4);
  grid->addWidget(text, 3, 0, 1, 4);
  // Label above field in a column; a label already joined stays joined;
  // a field with a name of its own keeps it.
  auto* column = new QVBoxLayout;
  auto* lblComment = new QLabel("Comment", &dialog);
  auto* comment = new QLineEdit(&dialog);
  auto* lblKept = new QLabel("Kept", &dialog);
  auto* kept = new QLineEdit(&dialog);
  lblKept->setBuddy(kept);
  auto* own = new QLineEdit(&dialog);
  own->setAccessibleName("Own");
  // The unnamed "Unit" label sits directly above kept, but kept already has lblKept as its buddy
  // and must keep the name "Kept".
  for (QWidget* w : std::initializer_list<QWidget*>{lblComment, comment, lblKept, new QLabel("Unit", &dialog), kept, own})
    column->addWidget(w);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(group);
  layout->addLayout(column);

  JoinLabelsToFields(&dialog);
  // Reads the name through the accessibility interface, so names that come from a buddy label
  // count as well as names set with setAccessibleName.
  auto name = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
  EXPECT_EQ(lblHost->buddy(), host);
  EXPECT_EQ(name(host), "SMTP Server:");
  EXPECT_EQ(name(port), "Port");
  EXPECT_EQ(name(size), "Alert when size over");
  EXPECT_EQ(unit->accessibleName(), "Alert when size over");
  EXPECT_EQ(name(text), "Alert when it contains");
  EXPECT_EQ(name(comment), "Comment");
  EXPECT_EQ(name(kept), "Kept");
  EXPECT_EQ(name(own), "Own");
  // No field anywhere in the dialog is left without a name of its own.
  EXPECT_EQ(test::FieldsWithoutOwnName(&dialog), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane
