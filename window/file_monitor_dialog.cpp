// The file monitor dialog: one file and the conditions on it that count as a
// failure, with the account for a file on another computer.

#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "korvane/config/monitors.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// No recipient model is set here, unlike the drive and event-log traits.
constexpr MonitorDialogTraits kFileTraits{
    .typeWord = "FILE",
    .helpTopic = "Files.htm",
    .bannerTitleId = 18,
    .bannerHintId = 507,
};

// The size units, in English whatever the language: the stored unit is the
// list's text.
const QStringList kUnits = {QStringLiteral("Megabytes"), QStringLiteral("Kilobytes"), QStringLiteral("Bytes")};

// One file path plus size, content and existence conditions. Each of three check boxes enables its
// own value fields, and the account for the file is kept in members edited through a separate
// prompt.
class FileMonitorDialog : public MonitorDialogFrame {
 public:
  FileMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kFileTraits, context, parent) {
    auto* gbFile = Named(new QGroupBox(shtGeneral), "gbFile");
    auto* grid = new QGridLayout(gbFile);
    txtFile = Named(new QLineEdit(gbFile), "Filename");
    // Opens a file chooser; it does not pick a computer.
    btnChooseHost = Named(new QPushButton(QStringLiteral("..."), gbFile), "btnChooseHost");
    grid->addWidget(Named(new QLabel(gbFile), "lblFile"), 0, 0);
    grid->addWidget(txtFile, 0, 1, 1, 2);
    grid->addWidget(btnChooseHost, 0, 3);

    cbSizeOver = Named(new QCheckBox(gbFile), "NotificationExtends");
    txtExtValue = Named(new QLineEdit(gbFile), "ExtSize");
    cbExtValue = Named(new QComboBox(gbFile), "ExtendValue");
    cbSizeBelow = Named(new QCheckBox(gbFile), "NotificationUnderneath");
    txtUnderneathValue = Named(new QLineEdit(gbFile), "UnderneathSize");
    cbUndernaethValue = Named(new QComboBox(gbFile), "cbUndernaethValue");
    // Both unit lists hold kUnits in the same order, so ShowSize can pick an item by its index in
    // kUnits.
    for (QComboBox* units : {cbExtValue, cbUndernaethValue}) units->addItems(kUnits);
    for (QLineEdit* size : {txtExtValue, txtUnderneathValue}) {
      DigitsOnly(size);
      // Room for a 64-bit size beside the wide unit list.
      size->setMinimumWidth(120);
    }
    grid->addWidget(cbSizeOver, 1, 0);
    grid->addWidget(txtExtValue, 1, 1);
    grid->addWidget(cbExtValue, 1, 2);
    grid->addWidget(cbSizeBelow, 2, 0);
    grid->addWidget(txtUnderneathValue, 2, 1);
    grid->addWidget(cbUndernaethValue, 2, 2);
    cbSizeChange = Named(new QCheckBox(gbFile), "NotificationFileSize");
    cbString = Named(new QCheckBox(gbFile), "NotifyContainsString");
    txtFileString = Named(new QLineEdit(gbFile), "AlertString");
    cbCaseSensitive = Named(new QCheckBox(gbFile), "CaseSensitive");
    cbFileExists = Named(new QCheckBox(gbFile), "NotifyFileExists");
    cbFileNotExists = Named(new QCheckBox(gbFile), "NotifyFileNotExists");
    btnCredentials = Named(new QPushButton(gbFile), "btnCredentials");
    grid->addWidget(cbSizeChange, 3, 0, 1, 3);
    grid->addWidget(cbString, 4, 0, 1, 3);
    grid->addWidget(txtFileString, 5, 0, 1, 2);
    grid->addWidget(cbCaseSensitive, 5, 2);
    grid->addWidget(cbFileExists, 6, 0, 1, 3);
    grid->addWidget(cbFileNotExists, 7, 0, 1, 3);
    grid->addWidget(btnCredentials, 8, 0);
    GeneralLayout()->addWidget(gbFile);

    for (QWidget* field : std::initializer_list<QWidget*>{txtFile, txtExtValue, txtUnderneathValue, cbExtValue,
                                                          cbUndernaethValue, txtFileString, cbSizeChange,
                                                          cbFileExists, cbFileNotExists, cbSizeOver, cbSizeBelow,
                                                          cbString})
      WatchForChanges(field);
    // Toggling any of the three boxes re-runs ApplyEnabling for all the dependent fields.
    for (QCheckBox* box : {cbSizeOver, cbSizeBelow, cbString})
      connect(box, &QCheckBox::toggled, this, [this] { ApplyEnabling(); });
    connect(btnChooseHost, &QPushButton::clicked, this, [this] {
      // A cancelled or empty choice leaves the current path unchanged.
      if (const auto file = Ui().ChooseOpenFile(this, Text(42), QStringLiteral("*.* (*)")); file && !file->isEmpty())
        txtFile->setText(*file);
    });
    connect(btnCredentials, &QPushButton::clicked, this, [this] { AskCredentials(); });
    Open();
    // Called after Open so the enabled state matches the boxes as they are once Open has run.
    ApplyEnabling();
  }

  QLineEdit* txtFile;
  QPushButton* btnChooseHost;
  QCheckBox* cbSizeOver;
  QLineEdit* txtExtValue;
  QComboBox* cbExtValue;
  QCheckBox* cbSizeBelow;
  QLineEdit* txtUnderneathValue;
  QComboBox* cbUndernaethValue;
  QCheckBox* cbSizeChange;
  QCheckBox* cbString;
  QLineEdit* txtFileString;
  QCheckBox* cbCaseSensitive;
  QCheckBox* cbFileExists;
  QCheckBox* cbFileNotExists;
  QPushButton* btnCredentials;

 protected:
  std::vector<CaptionEntry> Captions() const override {
    return {{"gbFile", 42},
            {"lblFile", 42},
            {"NotificationExtends", 357},
            {"NotificationUnderneath", 358},
            {"NotificationFileSize", 246},
            {"NotifyContainsString", 386},
            {"CaseSensitive", 504},
            {"NotifyFileExists", 400},
            {"NotifyFileNotExists", 401},
            {"btnCredentials", 467, "", "..."}};
  }

  // The three credentials go into members, not fields, because only the AskCredentials prompt
  // shows them.
  void LoadFields() override {
    const auto& m = MonitorAs<TFileMon>();
    txtFile->setText(Q(m.Filename));
    cbSizeOver->setChecked(m.NotificationExtends);
    cbSizeBelow->setChecked(m.NotificationUnderneath);
    cbSizeChange->setChecked(m.NotificationFileSize);
    cbString->setChecked(m.NotifyContainsString);
    cbFileExists->setChecked(m.NotifyFileExists);
    cbFileNotExists->setChecked(m.NotifyFileNotExists);
    txtFileString->setText(Q(m.AlertString));
    cbCaseSensitive->setChecked(m.CaseSensitive);
    credHost_ = m.Cred_Host;
    credUser_ = m.Cred_Username;
    credPassword_ = m.Cred_Password;
    ShowSize(m.ExtSize, txtExtValue, cbExtValue);
    ShowSize(m.UnderneathSize, txtUnderneathValue, cbUndernaethValue);
  }

  // The sizes are stored as "<digits> <unit>": "500" with Megabytes becomes "500 Megabytes". An
  // empty value gives " Megabytes", which ShowSize reads back as an empty value with Megabytes
  // selected.
  void StoreFields() override {
    auto& m = MonitorAs<TFileMon>();
    m.Filename = txtFile->text().toStdString();
    m.NotificationExtends = cbSizeOver->isChecked();
    m.NotificationUnderneath = cbSizeBelow->isChecked();
    m.NotificationFileSize = cbSizeChange->isChecked();
    m.NotifyFileExists = cbFileExists->isChecked();
    m.NotifyFileNotExists = cbFileNotExists->isChecked();
    m.NotifyContainsString = cbString->isChecked();
    m.CaseSensitive = cbCaseSensitive->isChecked();
    m.ExtSize = (txtExtValue->text() + " " + cbExtValue->currentText()).toStdString();
    m.ExtendValue = cbExtValue->currentText().toStdString();
    m.UnderneathSize = (txtUnderneathValue->text() + " " + cbUndernaethValue->currentText()).toStdString();
    m.AlertString = txtFileString->text().toStdString();
    m.Cred_Host = credHost_;
    m.Cred_Username = credUser_;
    m.Cred_Password = credPassword_;
  }

  // The first failing check is returned with the widget it concerns. Size fields are checked only
  // while their box is checked, each against 0 to the largest long long; the search text is
  // checked after the interval.
  std::optional<FrameProblem> CheckGeneral() override {
    constexpr long long kMaxSize = std::numeric_limits<long long>::max();
    if (txtFile->text().isEmpty()) return FrameProblem{Text(323), txtFile};
    if (cbSizeOver->isChecked()) {
      if (txtExtValue->text().isEmpty()) return FrameProblem{Text(360), txtExtValue};
      if (auto problem = NumberProblem(txtExtValue, 0, kMaxSize, false)) return problem;
    }
    if (cbSizeBelow->isChecked()) {
      if (txtUnderneathValue->text().isEmpty()) return FrameProblem{Text(359), txtUnderneathValue};
      if (auto problem = NumberProblem(txtUnderneathValue, 0, kMaxSize, false)) return problem;
    }
    if (auto problem = IntervalProblem()) return problem;
    if (cbString->isChecked() && txtFileString->text().isEmpty()) return FrameProblem{Text(385), txtFileString};
    return std::nullopt;
  }

 private:
  // "500 Kilobytes": the value into the edit, the unit chooses the item
  // (another word leaves the choice); a bare unit word is no value.
  static void ShowSize(const std::string& stored, QLineEdit* value, QComboBox* unit) {
    const QString text = Q(stored);
    // Examples: "500 Kilobytes" selects item 1 and shows "500"; "Megabytes" clears the value and
    // leaves the unit unchanged; "500" or "500 Gigs" shows "500" and leaves the unit unchanged.
    const qsizetype blank = text.indexOf(QLatin1Char(' '));
    const QString word = blank < 0 ? text : text.mid(blank + 1);
    if (const int item = static_cast<int>(kUnits.indexOf(word)); item >= 0 && blank >= 0) unit->setCurrentIndex(item);
    if (blank < 0 && kUnits.contains(text)) {
      value->clear();
      return;
    }
    value->setText(blank < 0 ? text : text.left(blank));
  }

  // Disabled fields keep their text, and StoreFields still saves it.
  void ApplyEnabling() {
    txtExtValue->setEnabled(cbSizeOver->isChecked());
    cbExtValue->setEnabled(cbSizeOver->isChecked());
    txtUnderneathValue->setEnabled(cbSizeBelow->isChecked());
    cbUndernaethValue->setEnabled(cbSizeBelow->isChecked());
    txtFileString->setEnabled(cbString->isChecked());
    cbCaseSensitive->setEnabled(cbString->isChecked());
  }

  // The prompt is made with no parent. Only Accepted replaces all three credentials, and Cancel
  // keeps the old ones; they reach the monitor on the next StoreFields.
  void AskCredentials() {
    auto prompt = Dialogs().CreateCredentials(nullptr);
    prompt->setWindowTitle(Text(467));
    prompt->txtComputer->setText(Q(credHost_));
    prompt->txtUsername->setText(Q(credUser_));
    prompt->txtPassword->setText(Q(credPassword_));
    if (prompt->exec() != QDialog::Accepted) return;
    credHost_ = prompt->txtComputer->text().toStdString();
    credUser_ = prompt->txtUsername->text().toStdString();
    credPassword_ = prompt->txtPassword->text().toStdString();
  }

  // Hold the account between LoadFields and StoreFields, since no visible field holds it.
  std::string credHost_, credUser_, credPassword_;
};

}  // namespace

// Callers receive the dialog through the MonitorDialog interface.
std::unique_ptr<MonitorDialog> CreateFileMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<FileMonitorDialog>(context, parent);
}

}  // namespace korvane
