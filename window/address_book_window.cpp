/*
 * Shows and edits an address book kept in an INI file whose entries sit in sections named by
 * consecutive numbers from 0. AddressBookWindow loads every numbered section into a list view. Its
 * menus, toolbar, double-click and Delete key run the new, edit, delete and print commands.
 * AddressEntryDialog checks the typed fields through an OK flow, then writes a Person or Host
 * section, either appended after the last one or over the edited index. Deletion shifts later
 * sections down so the numbering has no gaps. Every command reloads the list afterwards, so row
 * positions again equal section numbers.
 */
#include "korvane/window/address_book_window.h"

#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "korvane/common/address_book.h"
#include "korvane/common/email_address.h"
#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ok_flow.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/ui_services.h"
#include "widget_helpers.h"

#ifndef KORVANE_HOMEPAGE
#define KORVANE_HOMEPAGE "https://www.halvik.example/"
#endif

namespace korvane {

using widgets::FromStd;
using widgets::ToStd;

// Removes section index by copying each later section one number down and then erasing the last
// one, so the sections stay numbered without gaps. Example: with count 4 and index 1, section 2 is
// copied to 1, section 3 to 2, then section 3 is erased. An index outside 0..count-1 leaves the
// document as it was.
void DeleteAddressBookEntry(const std::string& fileName, int index) {
  IniFile(fileName).Update([index](IniDocument& doc) {
    const int count = CountNumberedSections(doc);
    if (index < 0 || index >= count) return;
    for (int k = index; k + 1 < count; ++k) {
      const auto pairs = doc.ReadSectionPairs(std::to_string(k + 1));
      const std::string target = std::to_string(k);
      // Erasing the target before writing means keys held only by the old entry do not survive,
      // such as a Phone key when a Host moves into a Person's slot.
      doc.EraseSection(target);
      for (const auto& [key, value] : pairs) doc.WriteString(target, key, value);
    }
    // When index is the last section, the loop does nothing and this line alone removes the entry.
    doc.EraseSection(std::to_string(count - 1));
  });
}

namespace {

// clang-format off
constexpr CaptionEntry kWindowCaptions[] = {
    {"File1", 6},        {"NewUser1", 343},   {"NewPerson1", 341}, {"NewPerson2", 341},
    {"NewHost1", 342},   {"NewHost2", 342},   {"Print1", 64},      {"Exit1", 11},
    {"Edit1", 7},        {"DeleteUser1", 348}, {"EditUser1", 347}, {"Help1", 10},
    {"Help2", 10},       {"HalvikSoftwareHomepage1", 26},          {"Info1", 27},
};
// Pairs an object name with a text id so that ApplyCaptions can relabel those widgets after they
// are built.
constexpr CaptionEntry kEntryCaptions[] = {{"lblMobile", 340}, {"btnCancel", 1}};
// clang-format on

// A name must be one word that recipient lists can hold: no blank, no
// comma, no control character.
bool HasBlank(const QString& name) {
  // isSpace counts tabs and other Unicode whitespace, not only the plain space.
  for (QChar c : name)
    if (c.isSpace()) return true;
  return false;
}
// Commas and characters of category Other_Control count as separators.
bool HasSeparator(const QString& name) {
  for (QChar c : name)
    if (c == ',' || c.category() == QChar::Other_Control) return true;
  return false;
}

}  // namespace

// host decides which fields are built. txtHost exists only for hosts, and txtEMail and txtMobile
// only for persons, so the checker and the writer test isHost_ before using them.
AddressEntryDialog::AddressEntryDialog(bool host, QWidget* parent) : QDialog(parent), isHost_(host) {
  setObjectName(host ? QStringLiteral("TfrmABHost") : QStringLiteral("TfrmAddPerson"));
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);
  txtName = widgets::Edit("txtName", this);
  grid->addWidget(widgets::Label("lblName", QStringLiteral("Name"), this), 0, 0);
  grid->addWidget(txtName, 0, 1);
  if (host) {
    txtHost = widgets::Edit("txtHost", this);
    grid->addWidget(widgets::Label("lblHost", QStringLiteral("Host"), this), 1, 0);
    grid->addWidget(txtHost, 1, 1);
  } else {
    txtEMail = widgets::Edit("txtEMail", this);
    // The e-mail field starts with "@", so it is not empty. The "both empty" check only fires once
    // the user clears it, and otherwise the address goes through IsValidEmailAddress.
    txtEMail->setText(QStringLiteral("@"));
    txtMobile = widgets::Edit("txtMobile", this);
    grid->addWidget(widgets::Label("lblEMail", QStringLiteral("E-Mail"), this), 1, 0);
    grid->addWidget(txtEMail, 1, 1);
    grid->addWidget(widgets::Label("lblMobile", QStringLiteral("Mobile"), this), 2, 0);
    grid->addWidget(txtMobile, 2, 1);
  }
  btnOK = widgets::Button("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  auto* btnCancel = widgets::Button("btnCancel", QStringLiteral("Cancel"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  // The button row is always grid row 3, so in host mode row 2 stays empty.
  grid->addLayout(buttons, 3, 0, 1, 2);
  ApplyCaptions(this, kEntryCaptions);

  // The first lambda returns the first problem it finds, as a message and the field it concerns,
  // or nullopt. The second lambda writes the entry. The checks run in order: required fields, then
  // the shape of the name, then duplicates.
  InstallOkFlow(
      this, btnOK, btnCancel,
      [this]() -> std::optional<InputProblem> {
        const QString name = txtName->text();
        if (name.isEmpty()) return InputProblem{Text(349), txtName};
        if (!isHost_) {
          const QString mail = txtEMail->text();
          // A person needs at least one of e-mail or mobile. The mobile text is never
          // format-checked.
          if (mail.isEmpty() && txtMobile->text().isEmpty()) return InputProblem{Text(353), txtEMail};
          if (!mail.isEmpty() && !IsValidEmailAddress(ToStd(mail))) return InputProblem{Text(352), txtEMail};
        } else if (txtHost->text().isEmpty()) {
          return InputProblem{Text(350), txtHost};
        }
        if (HasBlank(name)) return InputProblem{Text(384), txtName};
        if (HasSeparator(name)) return InputProblem{Text(861), txtName};
        // A duplicate name keeps the dialog open, so nothing typed is lost.
        if (AddressBookNameTaken(ToStd(name), IsUpdate ? ExcludeName : std::string()))
          return InputProblem{Text(351), txtName};
        return std::nullopt;
      },
      [this] {
        const std::string file = GetAddressBookFileName();
        IniFile(file).Update([this](IniDocument& doc) {
          // A new entry takes the number one past the last section. With sections 0 to 2, it goes
          // to "3". An edit writes over EntryIndex in place.
          const int section = IsUpdate ? EntryIndex : CountNumberedSections(doc);
          const std::string name = std::to_string(section);
          // LoadEntries treats only a Type of exactly "Person" as a person, and shows any other
          // value as a Host.
          doc.WriteString(name, "Type", isHost_ ? "Host" : "Person");
          doc.WriteString(name, "Name", ToStd(txtName->text()));
          if (isHost_) {
            doc.WriteString(name, "Host", ToStd(txtHost->text()));
          } else {
            doc.WriteString(name, "EMail", ToStd(txtEMail->text()));
            doc.WriteString(name, "Phone", ToStd(txtMobile->text()));
          }
        });
      });
}

// ---------------------------------------------------------------- window

AddressBookWindow::AddressBookWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfrmAddressbook"));
  setWindowTitle(QStringLiteral("Address book"));
  resize(620, 380);

  // Builds a named QAction and connects its handler through Guarded. An empty handler leaves the
  // action unconnected.
  auto action = [this](const char* name, const QString& text, std::function<void()> handler) {
    QAction* a = widgets::Action(name, text, this);
    if (handler) connect(a, &QAction::triggered, this, Guarded(this, std::move(handler)));
    return a;
  };
  // The menu bar and the pmNew popup share these lambdas, so both run the same command.
  auto newPerson = [this] { NewEntry(false); };
  auto newHost = [this] { NewEntry(true); };
  auto help = [] { Ui().ShowHelp("Welcometopic.htm"); };

  auto* bar = new QMenuBar(this);
  QMenu* file1 = bar->addMenu(QStringLiteral("&File"));
  file1->setObjectName(QStringLiteral("File1"));
  QMenu* newUser1 = file1->addMenu(QStringLiteral("New"));
  newUser1->setObjectName(QStringLiteral("NewUser1"));
  newUser1->addAction(action("NewPerson1", QStringLiteral("New Person"), newPerson));
  newUser1->addAction(action("NewHost1", QStringLiteral("New Host"), newHost));
  file1->addAction(action("Print1", QStringLiteral("Print"), [this] { PrintEntries(); }));
  file1->addSeparator();
  file1->addAction(action("Exit1", QStringLiteral("&Exit"), [this] { reject(); }));
  QMenu* edit1 = bar->addMenu(QStringLiteral("&Edit"));
  edit1->setObjectName(QStringLiteral("Edit1"));
  edit1->addAction(action("DeleteUser1", QStringLiteral("Delete User"), [this] { DeleteEntry(); }));
  edit1->addAction(action("EditUser1", QStringLiteral("Edit User"), [this] { EditEntry(); }));
  QMenu* help1 = bar->addMenu(QStringLiteral("&Help"));
  help1->setObjectName(QStringLiteral("Help1"));
  help1->addAction(action("Help2", QStringLiteral("&Help"), help));
  help1->addAction(action("HalvikSoftwareHomepage1", QStringLiteral("&Halvik Software Homepage"),
                          [] { Ui().OpenUrl(QStringLiteral(KORVANE_HOMEPAGE)); }));
  help1->addAction(action("Info1", QStringLiteral("&Info"), [this] {
    auto box = Dialogs().CreateAboutBox(this);
    box->setWindowTitle(Text(133) + " " + box->windowTitle());
    box->exec();
  }));

  auto* pmNew = new QMenu(this);
  pmNew->setObjectName(QStringLiteral("pmNew"));
  pmNew->addAction(action("NewPerson2", QStringLiteral("New Person"), newPerson));
  pmNew->addAction(action("NewHost2", QStringLiteral("New Host"), newHost));
  auto* toolbar = widgets::Named<QToolBar>("TBToolbar1", this);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The popup opens at the mouse position, not under the toolbar button.
  toolbar->addAction(action("tbNew", QStringLiteral("New"), [pmNew] { pmNew->popup(QCursor::pos()); }));
  toolbar->addAction(action("tbDelete", QStringLiteral("Delete"), [this] { DeleteEntry(); }));
  toolbar->addAction(action("TBItem3", QStringLiteral("Edit"), [this] { EditEntry(); }));
  toolbar->addAction(action("TBItem4", QStringLiteral("Print"), [this] { PrintEntries(); }));
  toolbar->addAction(action("tbHelp", QStringLiteral("Help"), help));

  lvEntries = widgets::Named<QTreeWidget>("lvEntries", this);
  lvEntries->setRootIsDecorated(false);
  lvEntries->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvEntries->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Column order is type, name, e-mail, mobile, host. EditEntry and PrintEntries read rows by
  // these indexes.
  lvEntries->setHeaderLabels({Text(339), QStringLiteral("Name"), QStringLiteral("E-Mail"), Text(340),
                              QStringLiteral("Host")});
  connect(lvEntries, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditEntry(); }));

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(bar);
  layout->addWidget(toolbar);
  layout->addWidget(lvEntries, 1);
  ApplyCaptions(this, kWindowCaptions);
  // The toolbar names the same commands as the menus.
  for (auto [name, id] : {std::pair{"tbDelete", 348}, {"TBItem3", 347}, {"TBItem4", 64}, {"tbHelp", 10},
                          {"tbNew", 343}})
    SetCaption(this, QString::fromLatin1(name), Text(id).remove('&'));

  // Fills the list once while the window is built.
  RunGuarded(this, [this] { LoadEntries(); });
}

// Rebuilds the list from scratch, so row i always shows section i. EditEntry and DeleteEntry
// depend on this when they turn the current row into a section number. UserRole holds 0 for Person
// and 1 for any other type.
void AddressBookWindow::LoadEntries() {
  lvEntries->clear();
  IniFile(GetAddressBookFileName()).Read([this](const IniDocument& doc) {
    const int count = CountNumberedSections(doc);
    for (int i = 0; i < count; ++i) {
      const std::string s = std::to_string(i);
      auto* row = new QTreeWidgetItem(lvEntries);
      const bool person = doc.ReadString(s, "Type", "") == "Person";
      row->setData(0, Qt::UserRole, person ? 0 : 1);
      row->setText(0, person ? QStringLiteral("Person") : QStringLiteral("Host"));
      row->setText(1, FromStd(doc.ReadString(s, "Name", "")));
      if (person) {
        row->setText(2, FromStd(doc.ReadString(s, "EMail", "")));
        row->setText(3, FromStd(doc.ReadString(s, "Phone", "")));
      } else {
        row->setText(4, FromStd(doc.ReadString(s, "Host", "")));
      }
    }
  });
}

// All entry dialogs are shown through this method. The callers ignore the result and reload either
// way.
int AddressBookWindow::ShowEntryDialog(AddressEntryDialog& dialog) { return dialog.exec(); }

void AddressBookWindow::NewEntry(bool host) {
  AddressEntryDialog dialog(host, this);
  dialog.setWindowTitle(Text(host ? 342 : 341));
  ShowEntryDialog(dialog);
  // Reloads whether the dialog ended with OK or Cancel, so a written entry appears in the list.
  LoadEntries();
}

void AddressBookWindow::EditEntry() {
  QTreeWidgetItem* row = lvEntries->currentItem();
  if (!row) return;
  const int index = lvEntries->indexOfTopLevelItem(row);
  // In SelectRecipient mode, opening an entry picks it instead of editing it. RecipientIndex gets
  // the row index, which equals the section number, and the window closes accepted.
  if (SelectRecipient) {
    RecipientIndex = index;
    accept();
    return;
  }
  // The entry type comes from UserRole, so an edit keeps the type the entry already has.
  const bool host = row->data(0, Qt::UserRole).toInt() == 1;
  AddressEntryDialog dialog(host, this);
  dialog.setWindowTitle(Text(347));
  dialog.IsUpdate = true;
  dialog.EntryIndex = index;
  // Passing the current name as ExcludeName means saving without renaming is not reported as a
  // duplicate.
  dialog.ExcludeName = ToStd(row->text(1));
  dialog.txtName->setText(row->text(1));
  if (host) {
    dialog.txtHost->setText(row->text(4));
  } else {
    dialog.txtEMail->setText(row->text(2));
    dialog.txtMobile->setText(row->text(3));
  }
  ShowEntryDialog(dialog);
  LoadEntries();
}

void AddressBookWindow::DeleteEntry() {
  QTreeWidgetItem* row = lvEntries->currentItem();
  if (!row) return;
  // Nothing changes unless the user confirms.
  if (!Ui().Confirm(this, Text(53))) return;
  const int index = lvEntries->indexOfTopLevelItem(row);
  // An exception from the file update is shown with its message, and the list is still reloaded
  // afterwards.
  try {
    DeleteAddressBookEntry(GetAddressBookFileName(), index);
  } catch (const std::exception& e) {
    Ui().ShowError(this, Text(869).arg(QString::fromUtf8(e.what())));
  }
  LoadEntries();
}

void AddressBookWindow::PrintEntries() {
  // An empty list shows an error instead of printing.
  if (lvEntries->topLevelItemCount() == 0) {
    Ui().ShowError(this, Text(338));
    return;
  }
  QStringList lines;
  // Prints what the list view holds, not a fresh read of the file, so the output matches the last
  // load.
  for (int i = 0; i < lvEntries->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvEntries->topLevelItem(i);
    if (row->data(0, Qt::UserRole).toInt() == 0)
      lines << "Type: Person, Name: " + row->text(1) + ", E-Mail: " + row->text(2) + ", Mobile: " + row->text(3);
    else
      lines << "Type: Host, Name: " + row->text(1) + ", Host: " + row->text(4);
  }
  Ui().PrintText(this, windowTitle(), lines.join('\n'));
}

// Delete only removes an entry while the list has focus. Any other key, or Delete pressed
// elsewhere, goes to QDialog's default handling.
void AddressBookWindow::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete && lvEntries->hasFocus()) {
    RunGuarded(this, [this] { DeleteEntry(); });
    return;
  }
  QDialog::keyReleaseEvent(event);
}

}  // namespace korvane
