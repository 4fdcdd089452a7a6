// The ISDN monitor dialog: which controllers the engine tests. When it
// opens it asks the ISDN probe how many controllers the computer has and
// offers only those.

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>

#include "korvane/common/paths.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/process.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// The frame settings for this kind: the "ISDN" type word, recipients kept as per-channel lists,
// the help page and the banner text ids.
constexpr MonitorDialogTraits kIsdnTraits{
    .typeWord = "ISDN",
    .recipients = RecipientModel::ChannelLists,
    .helpTopic = "ISDNController.htm",
    .bannerTitleId = 547,
    .bannerHintId = 548,
};

// How long the probe may run before it is ended, unless SetProbe gives another limit.
constexpr std::chrono::milliseconds kDefaultProbeLimit{10000};

struct ProbeSetting {
  std::string program;
  std::chrono::milliseconds limit = kDefaultProbeLimit;
};

// One setting shared by every ISDN dialog in the process; an empty program means the default probe
// path, which EnableControllers works out at each use.
ProbeSetting& Probe() {
  static ProbeSetting setting;
  return setting;
}

// Reads the flag of controller n+1; n must be 0 to 9, because the array has ten entries.
bool CheckedOf(const TISDNMon& m, int n) {
  const bool values[] = {m.CheckController1, m.CheckController2, m.CheckController3, m.CheckController4,
                         m.CheckController5, m.CheckController6, m.CheckController7, m.CheckController8,
                         m.CheckController9, m.CheckController10};
  return values[n];
}

// Same mapping as CheckedOf, but it returns a reference so that StoreFields can write the flag.
bool& FieldOf(TISDNMon& m, int n) {
  bool* fields[] = {&m.CheckController1, &m.CheckController2, &m.CheckController3, &m.CheckController4,
                    &m.CheckController5, &m.CheckController6, &m.CheckController7, &m.CheckController8,
                    &m.CheckController9, &m.CheckController10};
  return *fields[n];
}

}  // namespace

IsdnProbeAnswer CountIsdnControllers(const std::string& program, std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.timeout = limit;
  // After the timeout the probe gets another 500 ms before it is killed.
  options.killGrace = std::chrono::milliseconds(500);
  options.captureOutput = true;
  const ProcessResult result = RunProcess({program, "/count"}, options);
  // A probe that cannot start names its program in the problem text.
  if (!result.started) return {std::nullopt, Text(885).arg(Q(program))};
  // The limit is shown in seconds: 10000 ms gives "10", 2500 ms gives "2.5".
  if (result.timedOut)
    return {std::nullopt, Text(886).arg(QString::number(static_cast<double>(limit.count()) / 1000.0))};
  const QString output = Q(result.output).trimmed();
  if (!output.isEmpty()) {
    // Only the first line counts: output "3\nready" gives 3, while "3x" fails toInt and gives the
    // problem text with at most 60 characters of that line.
    const QString first = output.section(QLatin1Char('\n'), 0, 0).trimmed();
    bool ok = false;
    const int count = first.toInt(&ok, 10);
    if (!ok) return {std::nullopt, Text(887).arg(first.left(60))};
    return {count, QString()};
  }
  // With no output and no normal exit, the signal number becomes the problem.
  if (!result.exited) return {std::nullopt, Text(887).arg(QStringLiteral("signal %1").arg(result.signal))};
  // With no output but a normal exit, the exit code is the count, so exit 4 means four
  // controllers.
  return {result.exitCode, QString()};
}

void IsdnMonitorDialog::SetProbe(std::string program, std::chrono::milliseconds limit) {
  Probe() = ProbeSetting{std::move(program), limit};
}

IsdnMonitorDialog::IsdnMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kIsdnTraits, context, parent) {
  auto* gbISDN = Named(new QGroupBox(QStringLiteral("ISDN Controller"), shtGeneral), "gbISDN");
  auto* grid = new QGridLayout(gbISDN);
  grid->addWidget(NamedLabel(gbISDN, "Label1", QStringLiteral("Controllers:")), 0, 0, 1, 2);
  for (int n = 0; n < 10; ++n) {
    const QString name = QStringLiteral("CheckController%1").arg(n + 1);
    cbCtrl[n] = new QCheckBox(QStringLiteral("Controller %1").arg(n + 1), gbISDN);
    cbCtrl[n]->setObjectName(name);
    // Controllers 1 to 5 fill column 0 and 6 to 10 fill column 1 (Controller 7, n=6, sits at row
    // 2, column 1), because row 0 holds the label.
    grid->addWidget(cbCtrl[n], 1 + n % 5, n / 5);
  }
  lblProbeProblem = NamedLabel(gbISDN, "lblProbeProblem");
  lblProbeProblem->setWordWrap(true);
  lblProbeProblem->hide();
  grid->addWidget(lblProbeProblem, 6, 0, 1, 2);
  GeneralLayout()->addWidget(gbISDN);

  // The probe runs in the constructor, so creating the dialog waits until the probe answers or its
  // limit runs out.
  EnableControllers();
  Open();
}

void IsdnMonitorDialog::EnableControllers() {
  const std::string program =
      Probe().program.empty() ? GetProgramDir() + "KorvaneIsdnProbe/KorvaneIsdnProbe" : Probe().program;
  const IsdnProbeAnswer answer = CountIsdnControllers(program, Probe().limit);
  lblProbeProblem->setText(answer.problem);
  lblProbeProblem->setVisible(!answer.problem.isEmpty());
  // A count outside 1 to 10 (0 on a computer without controllers) leaves
  // every box enabled, as does a probe that gave no count.
  if (!answer.count || *answer.count < 1 || *answer.count > 10) return;
  // With a count of 3, boxes 1 to 3 stay enabled and boxes 4 to 10 are disabled.
  for (int n = 0; n < 10; ++n) cbCtrl[n]->setEnabled(n < *answer.count);
}

void IsdnMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TISDNMon>();
  // A box the probe disabled still shows, and keeps, its stored value.
  for (int n = 0; n < 10; ++n) cbCtrl[n]->setChecked(CheckedOf(m, n));
}

void IsdnMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TISDNMon>();
  for (int n = 0; n < 10; ++n) FieldOf(m, n) = cbCtrl[n]->isChecked();
}

// Only the frame's interval check applies, so leaving every controller unchecked passes.
std::optional<FrameProblem> IsdnMonitorDialog::CheckGeneral() { return IntervalProblem(); }

std::unique_ptr<MonitorDialog> CreateIsdnMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<IsdnMonitorDialog>(context, parent);
}

}  // namespace korvane
