// The script monitor dialog: the JavaScript file whose CheckFunction()
// decides the check.

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "korvane/config/monitors.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Scripts use per-channel recipient lists, and their schedule sits behind the week grid. The help
// page and banner texts come from the listed topic and ids.
constexpr MonitorDialogTraits kScriptTraits{
    .typeWord = "SCRIPT",
    .recipients = RecipientModel::ChannelLists,
    .scheduleBehindWeekGrid = true,
    .helpTopic = "Script.htm",
    .bannerTitleId = 438,
    .bannerHintId = 514,
};

// A JavaScript file whose CheckFunction() decides the check ("SCRIPT").
class ScriptMonitorDialog : public MonitorDialogFrame {
 public:
  ScriptMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QLineEdit* txtScript;
  QPushButton* btnChooseScript;
  // Picks the script file with the file chooser; a cancelled choice keeps
  // the text.
  void ChooseScript();

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;
};

}  // namespace

// The group box and its widgets are built on the frame's General page before Open() runs, so they
// exist by the time the overrides use them.
ScriptMonitorDialog::ScriptMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kScriptTraits, context, parent) {
  auto* gbScript = Named(new QGroupBox(QStringLiteral("Script"), shtGeneral), "gbScript");
  auto* layout = new QVBoxLayout(gbScript);
  auto* row = new QHBoxLayout;
  row->addWidget(NamedLabel(gbScript, "lblScript", QStringLiteral("Script")));
  txtScript = Named(new QLineEdit(gbScript), "ScriptFile");
  btnChooseScript = Named(new QPushButton(QStringLiteral("..."), gbScript), "btnChooseScript");
  row->addWidget(txtScript);
  row->addWidget(btnChooseScript);
  layout->addLayout(row);
  // The explanation's three lines are one sentence: lblScriptInfo1 shows
  // it whole, wrapped to the box (the other two stay hidden).
  for (const char* name : {"lblScriptInfo1", "lblScriptInfo2", "lblScriptInfo3"}) {
    QLabel* info = NamedLabel(gbScript, name);
    info->setWordWrap(true);
    // Only the label named lblScriptInfo1 stays visible; the other two are added but hidden.
    info->setVisible(info->objectName() == QStringLiteral("lblScriptInfo1"));
    layout->addWidget(info);
  }
  GeneralLayout()->addWidget(gbScript);

  // Only the script path is watched for edits; the chooser button changes it through setText.
  WatchForChanges(txtScript);
  connect(btnChooseScript, &QPushButton::clicked, this, [this] { ChooseScript(); });
  Open();
  // Captions() gives this label only text 889. Here, once Open() has run, it receives 889, 890 and
  // 891 joined by single spaces, so the whole sentence shows in one wrapped label.
  findChild<QLabel*>(QStringLiteral("lblScriptInfo1"))
      ->setText(QStringList{Text(889), Text(890), Text(891)}.join(QLatin1Char(' ')));
}

// The two hidden labels are captioned as well, so all three keep their texts.
std::vector<CaptionEntry> ScriptMonitorDialog::Captions() const {
  return {{"lblScriptInfo1", 889}, {"lblScriptInfo2", 890}, {"lblScriptInfo3", 891}};
}

void ScriptMonitorDialog::ChooseScript() {
  // The chooser is titled with text 893, and its filter text is 892 followed by " (*.js)". An
  // absent or empty answer leaves the current path untouched.
  const auto chosen = Ui().ChooseOpenFile(this, Text(893), Text(892, "", " (*.js)"));
  if (chosen && !chosen->isEmpty()) txtScript->setText(*chosen);
}

void ScriptMonitorDialog::LoadFields() { txtScript->setText(Q(MonitorAs<TScriptMon>().ScriptFile)); }

void ScriptMonitorDialog::StoreFields() { MonitorAs<TScriptMon>().ScriptFile = S(txtScript->text()); }

std::optional<FrameProblem> ScriptMonitorDialog::CheckGeneral() {
  // Only an empty path is refused, with message 302; whether the file exists is not checked here.
  if (txtScript->text().isEmpty()) return FrameProblem{Text(302), txtScript};
  return IntervalProblem();
}

std::unique_ptr<MonitorDialog> CreateScriptMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<ScriptMonitorDialog>(context, parent);
}

}  // namespace korvane
