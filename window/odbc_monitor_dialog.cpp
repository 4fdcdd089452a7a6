// The ODBC monitor dialog: one system data source of this computer, the
// account for it, and a button that tries the connection at once.

#include <exception>

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "korvane/common/desktop.h"
#include "korvane/common/odbc_connection.h"
#include "korvane/config/monitors.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Settings the shared monitor frame reads for this dialog: the type word, the help page opened
// from it, and the two text ids of its banner.
constexpr MonitorDialogTraits kOdbcTraits{
    .typeWord = "SQL",
    .helpTopic = "ODBCDataSource.htm",
    .bannerTitleId = 262,
    .bannerHintId = 510,
};

// Holds the function that lists the system data sources in a function-local static, so
// SetOdbcDataSourceLister can swap it. The static is set up once, but the default lambda calls
// GetOdbcDataSources again on every call, so each dialog sees the sources present when it opens.
OdbcDataSourceLister& Lister() {
  static OdbcDataSourceLister lister = [] {
    std::vector<std::string> names;
    GetOdbcDataSources(names);
    return names;
  };
  return lister;
}

// Holds the connection test in a static as Lister does, starting as TestOdbcConnection;
// SetOdbcConnectionTester replaces it for every dialog opened afterwards.
OdbcConnectionTester& Tester() {
  static OdbcConnectionTester tester = TestOdbcConnection;
  return tester;
}

// Adds the data source, user name and password to the General sheet of the shared frame, and maps
// them to and from the TSQLServerMon being edited.
class OdbcMonitorDialog : public MonitorDialogFrame {
 public:
  OdbcMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kOdbcTraits, context, parent) {
    auto* gb = Named(new QGroupBox(QStringLiteral("ODBC Data Source"), shtGeneral), "gbODBCSettings");
    auto* form = new QFormLayout(gb);
    cbUserDSN = Named(new QComboBox(gb), "UserDSN");
    txtUsername = Named(new QLineEdit(gb), "Username");
    txtPasswort = Named(new QLineEdit(gb), "Password");
    txtPasswort->setEchoMode(QLineEdit::Password);
    btnTest = Named(new QPushButton(gb), "btnTest");
    form->addRow(Named(new QLabel(QStringLiteral("System DSN"), gb), "lblDatabase"), cbUserDSN);
    form->addRow(Named(new QLabel(gb), "lblUser"), txtUsername);
    form->addRow(Named(new QLabel(QStringLiteral("Passwort"), gb), "lblPassword"), txtPasswort);
    form->addRow(btnTest);
    GeneralLayout()->addWidget(gb);

    // LoadFields selects the stored name by searching the combo's items, so the list has to be
    // filled before the fields are loaded.
    FillDataSources();
    for (QWidget* field : std::initializer_list<QWidget*>{txtUsername, txtPasswort, cbUserDSN}) WatchForChanges(field);
    connect(btnTest, &QPushButton::clicked, this, [this] { TestConnection(); });
    Open();
  }

  QComboBox* cbUserDSN;
  QLineEdit* txtUsername;
  QLineEdit* txtPasswort;
  QPushButton* btnTest;

 protected:
  // Only the user label and the test button get texts by id (86 and 321); the other labels keep
  // the English text set in the constructor.
  std::vector<CaptionEntry> Captions() const override { return {{"lblUser", 86}, {"btnTest", 321}}; }

  void LoadFields() override {
    const auto& m = MonitorAs<TSQLServerMon>();
    txtUsername->setText(QString::fromStdString(m.Username));
    txtPasswort->setText(QString::fromStdString(m.Password));
    // A data source deleted since the monitor was saved shows no choice.
    cbUserDSN->setCurrentIndex(cbUserDSN->findText(QString::fromStdString(m.UserDSN), Qt::MatchFixedString));
  }

  // With no data source selected, currentText is empty and an empty UserDSN would be stored;
  // CheckGeneral turns that case away.
  void StoreFields() override {
    auto& m = MonitorAs<TSQLServerMon>();
    m.UserDSN = cbUserDSN->currentText().toStdString();
    m.Username = txtUsername->text().toStdString();
    m.Password = txtPasswort->text().toStdString();
  }

  // A missing data source is reported before the interval check runs, so only one problem is shown
  // at a time.
  std::optional<FrameProblem> CheckGeneral() override {
    if (cbUserDSN->currentText().isEmpty())
      return FrameProblem{QStringLiteral("You must choose a System DSN"), nullptr, false};
    return IntervalProblem();
  }

 private:
  // If the lister throws, the error is shown with text 842 and names stays empty. The dialog still
  // opens, with an empty list and no choice.
  void FillDataSources() {
    std::vector<std::string> names;
    try {
      names = Lister()();
    } catch (const std::exception& error) {
      Ui().ShowError(this, Text(842).arg(QString::fromUtf8(error.what())));
    }
    for (const std::string& name : names) cbUserDSN->addItem(QString::fromStdString(name));
    // Preselects the first source when there is one; -1 leaves the combo blank, which CheckGeneral
    // rejects.
    cbUserDSN->setCurrentIndex(names.empty() ? -1 : 0);
  }

  // Tries the values as they stand in the fields, not the stored monitor, so the user can test
  // before saving. Success shows text 382; failure shows text 258 joined to text 259.
  void TestConnection() {
    if (Tester()(cbUserDSN->currentText().toStdString(), txtUsername->text().toStdString(),
                 txtPasswort->text().toStdString()))
      Ui().ShowMessage(this, Text(382));
    else
      Ui().ShowError(this, Text(258, "", " ") + Text(259));
  }
};

}  // namespace

// Returns the function that was in use, so a caller can put it back later.
OdbcDataSourceLister SetOdbcDataSourceLister(OdbcDataSourceLister lister) {
  auto previous = std::move(Lister());
  Lister() = std::move(lister);
  return previous;
}

OdbcConnectionTester SetOdbcConnectionTester(OdbcConnectionTester tester) {
  auto previous = std::move(Tester());
  Tester() = std::move(tester);
  return previous;
}

std::unique_ptr<MonitorDialog> CreateOdbcMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<OdbcMonitorDialog>(context, parent);
}

}  // namespace korvane
