#pragma once
// Helpers of the window tests: an installation with the text catalogues in
// place and the desktop and dialog doubles installed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "korvane/common/texts.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ui_services.h"
#include "test_support.h"

namespace korvane::test {

// Copies the two catalogues into "Localization/" of the installation.
inline void InstallCatalogues(const Installation& inst) {
  std::filesystem::create_directories(inst.File("Localization"));
  for (const char* name : {"Language_en.txt", "Language_de.txt"})
    std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/" + name, inst.File("Localization/") + name,
                               std::filesystem::copy_options::overwrite_existing);
}

// The fields under Root (line edits, drop-down lists, spin boxes, text
// boxes) that have no name of their own, each as "objectName: name read":
// a field counts as named when a label is joined to it or it carries an
// accessible name itself, and the name read is that text.
// A screen reader reads an unnamed field as the group around it.
inline std::vector<std::string> FieldsWithoutOwnName(QWidget* root) {
  std::vector<std::string> unnamed;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const bool field = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
                       qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QPlainTextEdit*>(w);
    if (!field) continue;
    // The edit inside a drop-down list or spin box is part of it.
    if (qobject_cast<QComboBox*>(w->parentWidget()) || qobject_cast<QAbstractSpinBox*>(w->parentWidget())) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    const QString name = face ? face->text(QAccessible::Name) : QString();
    QString expected = w->accessibleName();
    if (expected.isEmpty())
      for (QLabel* label : root->findChildren<QLabel*>())
        if (label->buddy() == w) expected = QString(label->text()).remove('&');
    // On Linux a drop-down list reads its current item as its name and
    // gives its label through the label relation instead.
    const bool readsItsLabel = qobject_cast<QComboBox*>(w) || name.trimmed() == expected.trimmed();
    if (expected.trimmed().isEmpty() || !readsItsLabel)
      unnamed.push_back(w->objectName().toStdString() + ": " + name.toStdString());
  }
  return unnamed;
}

// An installation with catalogues and the two doubles in place.
struct WindowFixture {
  Installation inst;
  std::shared_ptr<RecordingUiServices> ui = std::make_shared<RecordingUiServices>();
  std::shared_ptr<RecordingDialogFactory> dialogs = std::make_shared<RecordingDialogFactory>();
  ScopedUiServices uiScope{ui};
  ScopedDialogFactory dialogScope{dialogs};

  WindowFixture() { InstallCatalogues(inst); }
  ~WindowFixture() { UnloadLanguageLibrary(); }
  // Sets the language value and loads its catalogue.
  void UseLanguage(const std::string& language) {
    inst.SetValue("Language", language);
    LoadLanguageLibrary();
  }
};

}  // namespace korvane::test
