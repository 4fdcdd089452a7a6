// The directory monitor dialog: a directory, reached with its own
// credentials, and the seven tests that can be switched on together.

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>

#include "korvane/config/monitors.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Constant traits passed to MonitorDialogFrame by the constructor.
constexpr MonitorDialogTraits kDirectoryTraits{
    .typeWord = "DIRECTORY",
    .recipients = RecipientModel::ChannelLists,
    .scheduleBehindWeekGrid = true,
    .recipientEditsChangeSettings = true,
    .helpTopic = "Directory.htm",
    .bannerTitleId = 187,
    .bannerHintId = 513,
};

// Both bounds are held as long long, the type passed as the upper limit to NumberProblem.
constexpr long long kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr long long kMax64 = std::numeric_limits<std::int64_t>::max();

// Item order is Megabytes, Kilobytes, Bytes. StoreFields saves the item text, not the index, and
// LoadFields selects by that text with SelectOrKeep.
QComboBox* UnitCombo(QWidget* parent, const char* name) {
  auto* combo = Named(new QComboBox(parent), name);
  combo->addItems({QStringLiteral("Megabytes"), QStringLiteral("Kilobytes"), QStringLiteral("Bytes")});
  return combo;
}

}  // namespace

// The rows are laid out on a grid with five columns. row is advanced with the last widget placed
// on each line, so inserting a line only needs row++ on its last widget.
DirectoryMonitorDialog::DirectoryMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kDirectoryTraits, context, parent) {
  auto* gbDirectory = Named(new QGroupBox(shtGeneral), "gbDirectory");
  auto* grid = new QGridLayout(gbDirectory);
  int row = 0;
  auto* dirRow = new QHBoxLayout;
  txtDirectory = Named(new QLineEdit(gbDirectory), "Directory");
  btnChooseDir = Named(new QPushButton(QStringLiteral("..."), gbDirectory), "btnChooseDir");
  btnCredentials = Named(new QPushButton(gbDirectory), "btnCredentials");
  dirRow->addWidget(txtDirectory);
  dirRow->addWidget(btnChooseDir);
  dirRow->addWidget(btnCredentials);
  grid->addWidget(NamedLabel(gbDirectory, "lblDirectory"), row, 0);
  // The directory edit and its two buttons span columns 1 to 4, beside the label in column 0.
  grid->addLayout(dirRow, row++, 1, 1, 4);

  cbDirExists = Named(new QCheckBox(gbDirectory), "AlertExists");
  grid->addWidget(cbDirExists, row++, 0, 1, 5);
  cbDirChange = Named(new QCheckBox(gbDirectory), "AlertChange");
  grid->addWidget(cbDirChange, row++, 0, 1, 5);

  cbSizeOver = Named(new QCheckBox(gbDirectory), "AlertSizeOver");
  txtExtValue = Named(new QLineEdit(gbDirectory), "SizeOver");
  cbExtValue = UnitCombo(gbDirectory, "ExtendUnit");
  grid->addWidget(cbSizeOver, row, 0, 1, 2);
  grid->addWidget(txtExtValue, row, 2);
  grid->addWidget(cbExtValue, row++, 3);

  cbSizeBelow = Named(new QCheckBox(gbDirectory), "AlertSizeUnder");
  txtUnderneathValue = Named(new QLineEdit(gbDirectory), "SizeUnder");
  cbUndernaethValue = UnitCombo(gbDirectory, "UnderneathUnit");
  grid->addWidget(cbSizeBelow, row, 0, 1, 2);
  grid->addWidget(txtUnderneathValue, row, 2);
  grid->addWidget(cbUndernaethValue, row++, 3);

  cbDirContains = Named(new QCheckBox(gbDirectory), "AlertContainsString");
  grid->addWidget(cbDirContains, row++, 0, 1, 5);
  // ApplyEnabledStates finds lblFilter, lblString, lblFileFilter, lblFileAgeType and lblThresh by
  // name with findChild, so these names must stay unique and unchanged.
  auto* lblFilter = NamedLabel(gbDirectory, "lblFilter", QStringLiteral("Filter"));
  txtExtension = Named(new QLineEdit(QStringLiteral("*.*"), gbDirectory), "FileExtension");
  auto* lblString = NamedLabel(gbDirectory, "lblString");
  txtCheckString = Named(new QLineEdit(gbDirectory), "CheckString");
  grid->addWidget(lblFilter, row, 0);
  grid->addWidget(txtExtension, row, 1);
  grid->addWidget(lblString, row, 2);
  grid->addWidget(txtCheckString, row++, 3, 1, 2);

  cbOldFiles = Named(new QCheckBox(gbDirectory), "AlertFileAge");
  txtFileTime = Named(new QLineEdit(QStringLiteral("5"), gbDirectory), "FileAgeValue");
  cbFileTimeValues = Named(new QComboBox(gbDirectory), "CheckFileAgeInMinutes");
  cbFileTimeValues->addItems({Text(148), Text(149)});
  grid->addWidget(cbOldFiles, row, 0, 1, 2);
  grid->addWidget(txtFileTime, row, 2);
  grid->addWidget(cbFileTimeValues, row++, 3);
  auto* lblFileFilter = NamedLabel(gbDirectory, "lblFileFilter", QStringLiteral("Filter"));
  txtFileFilter = Named(new QLineEdit(QStringLiteral("*.*"), gbDirectory), "FileFilter");
  auto* lblFileAgeType = NamedLabel(gbDirectory, "lblFileAgeType");
  cbFileAgeType = Named(new QComboBox(gbDirectory), "FileAgeCheckType");
  // 0 creation, 1 last access, 2 last write: a new monitor tests the last write.
  cbFileAgeType->addItems({Text(500), Text(501), Text(502)});
  cbFileAgeType->setCurrentIndex(2);
  grid->addWidget(lblFileFilter, row, 0);
  grid->addWidget(txtFileFilter, row, 1);
  grid->addWidget(lblFileAgeType, row, 2);
  grid->addWidget(cbFileAgeType, row++, 3);
  // A new monitor starts with the threshold test on and a threshold of 1.
  cbCheckFileCount = Named(new QCheckBox(gbDirectory), "UseTreshold");
  cbCheckFileCount->setChecked(true);
  txtFileTresh = Named(new QLineEdit(QStringLiteral("1"), gbDirectory), "Treshold");
  auto* lblThresh = NamedLabel(gbDirectory, "lblThresh");
  // The threshold reads as one line under the age test it belongs to:
  // "[x] [1] files that have to be affected before sending notifications".
  auto* threshRow = new QHBoxLayout;
  threshRow->addWidget(cbCheckFileCount);
  threshRow->addWidget(txtFileTresh);
  threshRow->addWidget(lblThresh);
  threshRow->addStretch(1);
  grid->addLayout(threshRow, row++, 0, 1, 5);

  cbFileCount = Named(new QCheckBox(gbDirectory), "AlertFileCount");
  txtFileCount = Named(new QLineEdit(gbDirectory), "FileCount");
  grid->addWidget(cbFileCount, row, 0, 1, 2);
  grid->addWidget(txtFileCount, row, 2);
  grid->addWidget(NamedLabel(gbDirectory, "lblFiles"), row++, 3);
  GeneralLayout()->addWidget(gbDirectory);

  // The five number edits are capped at 120 pixels wide so the unit boxes beside them stay in
  // view.
  for (QLineEdit* number : {txtExtValue, txtUnderneathValue, txtFileTime, txtFileTresh, txtFileCount})
    number->setMaximumWidth(120);
  for (QWidget* field : std::initializer_list<QWidget*>{
           txtDirectory, cbDirExists, cbDirChange, cbSizeOver, txtExtValue, cbExtValue, cbSizeBelow,
           txtUnderneathValue, cbUndernaethValue, cbDirContains, txtExtension, txtCheckString, cbOldFiles,
           txtFileTime, cbFileTimeValues, txtFileFilter, cbFileAgeType, cbCheckFileCount, txtFileTresh, cbFileCount,
           txtFileCount})
    WatchForChanges(field);
  // Only the six boxes that have dependent fields re-run ApplyEnabledStates; the exists and change
  // boxes have none.
  for (QCheckBox* box : {cbSizeOver, cbSizeBelow, cbDirContains, cbOldFiles, cbCheckFileCount, cbFileCount})
    connect(box, &QCheckBox::toggled, this, [this] { ApplyEnabledStates(); });
  connect(btnChooseDir, &QPushButton::clicked, this, [this] { ChooseDirectory(); });
  connect(btnCredentials, &QPushButton::clicked, this, [this] { EditCredentials(); });
  Open();
  // This runs after Open() so the enabled states match the boxes as they are once the dialog has
  // opened.
  ApplyEnabledStates();
}

// btnCredentials shows text 467 followed by "..."; EditCredentials uses text 467 alone as the
// prompt's title.
std::vector<CaptionEntry> DirectoryMonitorDialog::Captions() const {
  return {{"gbDirectory", 45},   {"lblDirectory", 45},      {"btnCredentials", 467, "", "..."},
          {"AlertExists", 459},  {"AlertChange", 460},      {"AlertSizeOver", 527},
          {"AlertSizeUnder", 528}, {"AlertContainsString", 461}, {"lblString", 462},
          {"AlertFileAge", 487}, {"lblFileAgeType", 503},   {"lblThresh", 492},
          {"AlertFileCount", 525}, {"lblFiles", 526}};
}

// Each field is enabled only while its box is ticked. The threshold needs both the age test and
// its own box. For example, if age is ticked and the threshold box is not, the age fields are
// enabled and txtFileTresh is disabled. If age is unticked, the threshold box and its edit are
// both disabled.
void DirectoryMonitorDialog::ApplyEnabledStates() {
  txtExtValue->setEnabled(cbSizeOver->isChecked());
  cbExtValue->setEnabled(cbSizeOver->isChecked());
  txtUnderneathValue->setEnabled(cbSizeBelow->isChecked());
  cbUndernaethValue->setEnabled(cbSizeBelow->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{findChild<QLabel*>(QStringLiteral("lblFilter")), txtExtension,
                                                    findChild<QLabel*>(QStringLiteral("lblString")), txtCheckString})
    w->setEnabled(cbDirContains->isChecked());
  txtFileCount->setEnabled(cbFileCount->isChecked());
  const bool old = cbOldFiles->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{
           txtFileTime, cbFileTimeValues, txtFileFilter, findChild<QLabel*>(QStringLiteral("lblFileFilter")),
           cbFileAgeType, findChild<QLabel*>(QStringLiteral("lblFileAgeType")), cbCheckFileCount})
    w->setEnabled(old);
  const bool threshold = old && cbCheckFileCount->isChecked();
  txtFileTresh->setEnabled(threshold);
  findChild<QLabel*>(QStringLiteral("lblThresh"))->setEnabled(threshold);
}

// A cancelled or empty choice leaves the directory text unchanged.
void DirectoryMonitorDialog::ChooseDirectory() {
  const auto chosen = Ui().ChooseFolder(this, Text(894));
  if (chosen && !chosen->isEmpty()) txtDirectory->setText(*chosen);
}

// The settings are marked changed before the prompt opens, so a cancelled prompt still counts as a
// change. The credentials are kept in credHost, credUsername and credPassword, not in widgets, and
// StoreFields copies them into the monitor.
void DirectoryMonitorDialog::EditCredentials() {
  MarkChanged();
  auto prompt = Dialogs().CreateCredentials(nullptr);
  prompt->setWindowTitle(Text(467));
  prompt->txtComputer->setText(Q(credHost));
  prompt->txtUsername->setText(Q(credUsername));
  prompt->txtPassword->setText(Q(credPassword));
  // On cancel the members keep their old values.
  if (prompt->exec() != QDialog::Accepted) return;
  credHost = S(prompt->txtComputer->text());
  credUsername = S(prompt->txtUsername->text());
  credPassword = S(prompt->txtPassword->text());
}

// A FileAgeCheckType outside 0 to 2 selects index -1, so nothing is shown. For example, a stored 5
// gives index -1, and StoreFields then leaves 5 in place. The closing ApplyEnabledStates covers
// boxes whose setChecked changed nothing and so sent no toggled signal.
void DirectoryMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TDirectoryMon>();
  credHost = m.Cred_Host;
  credUsername = m.Cred_Username;
  credPassword = m.Cred_Password;
  cbCheckFileCount->setChecked(m.UseTreshold);
  cbFileAgeType->setCurrentIndex(m.FileAgeCheckType >= 0 && m.FileAgeCheckType < 3 ? m.FileAgeCheckType : -1);
  txtDirectory->setText(Q(m.Directory));
  txtFileTresh->setText(QString::number(m.Treshold));
  cbFileCount->setChecked(m.AlertFileCount);
  txtFileCount->setText(Q(m.FileCount));
  // true (minutes) selects index 0, and false selects index 1.
  cbFileTimeValues->setCurrentIndex(m.CheckFileAgeInMinutes ? 0 : 1);
  cbOldFiles->setChecked(m.AlertFileAge);
  txtFileFilter->setText(Q(m.FileFilter));
  txtFileTime->setText(Q(m.FileAgeValue));
  cbDirExists->setChecked(m.AlertExists);
  cbDirChange->setChecked(m.AlertChange);
  cbSizeBelow->setChecked(m.AlertSizeUnder);
  cbSizeOver->setChecked(m.AlertSizeOver);
  cbDirContains->setChecked(m.AlertContainsString);
  txtCheckString->setText(Q(m.CheckString));
  txtUnderneathValue->setText(Q(m.SizeUnder));
  txtExtValue->setText(Q(m.SizeOver));
  txtExtension->setText(Q(m.FileExtension));
  SelectOrKeep(cbExtValue, m.ExtendUnit);
  SelectOrKeep(cbUndernaethValue, m.UnderneathUnit);
  ApplyEnabledStates();
}

void DirectoryMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TDirectoryMon>();
  // Text that is not a number, such as "abc", becomes 0. The cast to int32 keeps the number
  // unchanged only within 0 to kMax32, the range that CheckGeneral requires.
  m.Treshold = static_cast<std::int32_t>(txtFileTresh->text().trimmed().toLongLong());
  // A stored date type this list does not know stays as it was.
  if (cbFileAgeType->currentIndex() >= 0) m.FileAgeCheckType = cbFileAgeType->currentIndex();
  m.AlertFileCount = cbFileCount->isChecked();
  m.FileCount = S(txtFileCount->text());
  m.UseTreshold = cbCheckFileCount->isChecked();
  m.CheckFileAgeInMinutes = cbFileTimeValues->currentIndex() == 0;
  m.FileAgeValue = S(txtFileTime->text());
  m.FileFilter = S(txtFileFilter->text());
  m.Directory = S(txtDirectory->text());
  m.AlertExists = cbDirExists->isChecked();
  m.AlertChange = cbDirChange->isChecked();
  m.AlertSizeUnder = cbSizeBelow->isChecked();
  m.AlertSizeOver = cbSizeOver->isChecked();
  m.AlertContainsString = cbDirContains->isChecked();
  m.AlertFileAge = cbOldFiles->isChecked();
  m.CheckString = S(txtCheckString->text());
  m.SizeUnder = S(txtUnderneathValue->text());
  m.SizeOver = S(txtExtValue->text());
  m.FileExtension = S(txtExtension->text());
  m.ExtendUnit = S(cbExtValue->currentText());
  m.UnderneathUnit = S(cbUndernaethValue->currentText());
  m.Cred_Host = credHost;
  m.Cred_Username = credUsername;
  m.Cred_Password = credPassword;
}

// The first problem found is returned with its widget, in this order: directory, threshold, age,
// size over, size under, contained text, file count, interval. The threshold is checked even while
// its test is off, and the size, age, text and count fields only while their boxes are ticked.
std::optional<FrameProblem> DirectoryMonitorDialog::CheckGeneral() {
  if (txtDirectory->text().isEmpty()) return FrameProblem{Text(463), txtDirectory};
  // NumberProblem is called here only to detect a problem, and again below to return it once the
  // edit has been enabled. For example, an empty threshold enables txtFileTresh and returns
  // Text(493).
  if (txtFileTresh->text().trimmed().isEmpty() ||
      NumberProblem(txtFileTresh, 0, kMax32, false)) {
    // The threshold can be reported while its test is off: it is enabled
    // first, so that it can take the focus.
    txtFileTresh->setEnabled(true);
    if (txtFileTresh->text().trimmed().isEmpty()) return FrameProblem{Text(493), txtFileTresh};
    return NumberProblem(txtFileTresh, 0, kMax32, false);
  }
  if (cbOldFiles->isChecked()) {
    if (txtFileFilter->text().isEmpty()) return FrameProblem{Text(490), txtFileFilter};
    if (txtFileTime->text().trimmed().isEmpty()) return FrameProblem{Text(489), txtFileTime};
    if (auto problem = NumberProblem(txtFileTime, 0, kMax64, false)) return problem;
  }
  if (cbSizeOver->isChecked()) {
    if (txtExtValue->text().trimmed().isEmpty()) return FrameProblem{Text(360), txtExtValue};
    if (auto problem = NumberProblem(txtExtValue, 0, kMax64, false)) return problem;
  }
  if (cbSizeBelow->isChecked()) {
    if (txtUnderneathValue->text().trimmed().isEmpty()) return FrameProblem{Text(359), txtUnderneathValue};
    if (auto problem = NumberProblem(txtUnderneathValue, 0, kMax64, false)) return problem;
  }
  if (cbDirContains->isChecked()) {
    if (txtCheckString->text().isEmpty()) return FrameProblem{Text(385), txtCheckString};
    if (txtExtension->text().isEmpty()) return FrameProblem{Text(466), txtExtension};
  }
  // The file count has no separate check for empty text; NumberProblem alone decides it.
  if (cbFileCount->isChecked())
    if (auto problem = NumberProblem(txtFileCount, 0, kMax64, false)) return problem;
  return IntervalProblem();
}

// NewMonitorDialog in dialog_factory.cpp uses this for MonitorDialogKind::Directory, and the
// caller owns the result.
std::unique_ptr<MonitorDialog> CreateDirectoryMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<DirectoryMonitorDialog>(context, parent);
}

}  // namespace korvane
