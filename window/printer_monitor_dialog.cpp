// The printer monitor dialog: a print server and a printer name. It has no
// schedule and no recipient pop-up; the engine makes no test for printers.

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "korvane/config/monitors.h"
#include "korvane/window/monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Printers take recipients only as a whole (AllOnly), and the dialog has no schedule page and no
// recipient pop-up.
constexpr MonitorDialogTraits kPrinterTraits{
    .typeWord = "PRINTER",
    .recipients = RecipientModel::AllOnly,
    .hasSchedule = false,
    .recipientPopup = false,
    .lastAddChoice = 4,
    .lastListedKind = 5,
};

class PrinterMonitorDialog : public MonitorDialogFrame {
 public:
  // Open() is called only after both line edits exist, since the overrides below use them.
  PrinterMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kPrinterTraits, context, parent) {
    auto* gbPrinter = Named(new QGroupBox(shtGeneral), "gbPrinter");
    auto* form = new QFormLayout(gbPrinter);
    txtPrintServer = Named(new QLineEdit(gbPrinter), "PrintServer");
    txtPrintername = Named(new QLineEdit(gbPrinter), "PrinterName");
    // The labels start without text; Captions() assigns them texts 289 and 290.
    form->addRow(Named(new QLabel(gbPrinter), "lblPrintserver"), txtPrintServer);
    form->addRow(Named(new QLabel(gbPrinter), "lblPrintername"), txtPrintername);
    GeneralLayout()->addWidget(gbPrinter);
    Open();
  }

  QLineEdit* txtPrintServer;
  QLineEdit* txtPrintername;

 protected:
  std::vector<CaptionEntry> Captions() const override {
    return {{"gbPrinter", 288}, {"lblPrintserver", 289}, {"lblPrintername", 290}};
  }

  void LoadFields() override {
    const auto& m = MonitorAs<TPrinterMon>();
    // fromStdString reads the stored strings as UTF-8, and toStdString in StoreFields writes them
    // back the same way.
    txtPrintServer->setText(QString::fromStdString(m.PrintServer));
    txtPrintername->setText(QString::fromStdString(m.PrinterName));
  }

  void StoreFields() override {
    auto& m = MonitorAs<TPrinterMon>();
    m.PrintServer = txtPrintServer->text().toStdString();
    m.PrinterName = txtPrintername->text().toStdString();
  }

  // The server is checked before the printer name, so when both are empty only message 331 is
  // reported. With both filled in, the frame's interval check decides.
  std::optional<FrameProblem> CheckGeneral() override {
    if (txtPrintServer->text().isEmpty()) return FrameProblem{Text(331), txtPrintServer};
    if (txtPrintername->text().isEmpty()) return FrameProblem{Text(332), txtPrintername};
    return IntervalProblem();
  }
};

}  // namespace

std::unique_ptr<MonitorDialog> CreatePrinterMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<PrinterMonitorDialog>(context, parent);
}

}  // namespace korvane
