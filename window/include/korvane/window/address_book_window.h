#pragma once
// The address book window (TfrmAddressbook) and its two entry dialogs
// (TfrmAddPerson, TfrmABHost) over "Addressbook/AddressBook.dat": one
// section per entry, "0", "1", ... without gaps. Row i of the list shows
// section i; the list is read again from the file after every change.
//
// An entry's name is the key by which monitors name their recipients, so it
// holds no blank, comma or control character and is unique: the entry
// dialogs refuse anything else and stay open with the focus on the name.
// Deleting an entry moves every later section one number down and leaves no
// stale section behind.

#include <string>

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace korvane {

// Erases section Index of the address book FileName and moves every later
// section of the list one number down, keys and values as they are, as one
// write. Raises IniError naming the file when it cannot be written.
void DeleteAddressBookEntry(const std::string& fileName, int index);

// The entry dialog of a person (Host False) or a host (Host True).
class AddressEntryDialog : public QDialog {
 public:
  AddressEntryDialog(bool host, QWidget* parent = nullptr);

  // Edit an existing entry: section EntryIndex, whose name was ExcludeName.
  bool IsUpdate = false;
  int EntryIndex = -1;
  std::string ExcludeName;

  QLineEdit* txtName;
  QLineEdit* txtEMail = nullptr;   // person
  QLineEdit* txtMobile = nullptr;  // person
  QLineEdit* txtHost = nullptr;    // host
  QPushButton* btnOK;

 private:
  bool isHost_;
};

class AddressBookWindow : public QDialog {
 public:
  explicit AddressBookWindow(QWidget* parent = nullptr);

  // Picker mode: a double-click sets RecipientIndex and closes with OK.
  bool SelectRecipient = false;
  int RecipientIndex = -1;

  void LoadEntries();
  void NewEntry(bool host);
  void EditEntry();
  void DeleteEntry();
  void PrintEntries();

  QTreeWidget* lvEntries;

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  // Shows an entry dialog modally (tests replace what the user does).
  virtual int ShowEntryDialog(AddressEntryDialog& dialog);
};

}  // namespace korvane
