// The service and process pickers.

#include "korvane/window/pickers.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "action_editor_util.h"
#include "korvane/config/service_list.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/ui_services.h"
#include "korvane/wmi/korvane_wmi.h"

namespace korvane {

using namespace action_editor_util;

// With no script set, the dialog runs its normal modal loop. Otherwise the result is preset to
// Rejected, so a script that neither accepts nor rejects yields Rejected. The script then drives
// the dialog synchronously, and whatever result it leaves is returned.
int ScriptableDialog::exec() {
  if (!script) return QDialog::exec();
  setResult(QDialog::Rejected);
  script(*this);
  return result();
}

namespace {

// A small drawn state lamp: green for a service in any state but stopped,
// red for a stopped one.
QIcon StateIcon(int image) {
  // The 10-pixel circle is inset 3 pixels in a 16-pixel square, which centres it. Only
  // kServiceImageStopped gives red; every other image value gives green.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(image == kServiceImageStopped ? QColor(200, 40, 40) : QColor(40, 160, 60));
  painter.drawEllipse(QRectF(3, 3, 10, 10));
  return QIcon(pixmap);
}

// A row of a pick list: sorted by its text without regard to letter case,
// as the service list sorts its names.
class PickRow : public QTreeWidgetItem {
 public:
  PickRow(QTreeWidget* list, const QString& text) : QTreeWidgetItem(list, QStringList{text}) {}
  bool operator<(const QTreeWidgetItem& other) const override {
    // Names that differ only in letter case compare equal here. The case-sensitive fallback keeps
    // the order strict: "abc" against "ABC" gives 0, then "ABC" sorts first because 'A' (65) is
    // below 'a' (97).
    const int byCase = text(0).compare(other.text(0), Qt::CaseInsensitive);
    return byCase != 0 ? byCase < 0 : text(0) < other.text(0);
  }
};

// One read-only, one-column list sorted by its text.
QTreeWidget* PickList(const char* name, QWidget* parent) {
  // With sorting enabled, rows added later are placed through PickRow::operator<. SingleSelection
  // means at most one row can be selected.
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromUtf8(name));
  list->setColumnCount(1);
  list->setRootIsDecorated(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSortingEnabled(true);
  list->sortByColumn(0, Qt::AscendingOrder);
  return list;
}

// Only Cancel is wired here, to reject. OK is left to the caller so it can refuse an empty
// selection. The size is fixed at 360×420 once it has been applied.
void BuildPicker(QDialog* dialog, QTreeWidget* list, QPushButton*& ok, QPushButton*& cancel) {
  ok = NamedButton("btnOK", QStringLiteral("&OK"), dialog);
  ok->setDefault(true);
  cancel = NamedButton("btnCancel", QStringLiteral("Cancel"), dialog);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(list);
  layout->addLayout(buttons);
  dialog->resize(360, 420);
  dialog->setFixedSize(dialog->size());
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

// OK of a picker: with no row selected an information box and the picker
// stays open; else the row's text is the result.
bool PickerOk(QDialog* dialog, QTreeWidget* list, int emptyTextId, std::string& result) {
  // accepted turns true only after a row's text is stored and accept() is called. It stays false
  // when nothing is selected or the lambda does not run to its end.
  bool accepted = false;
  RunGuarded(dialog, [&] {
    const auto rows = list->selectedItems();
    if (rows.isEmpty()) {
      Ui().ShowMessage(dialog, Text(emptyTextId));
      return;
    }
    // Under SingleSelection the front item is the only selected row.
    result = S(rows.front()->text(0));
    dialog->accept();
    accepted = true;
  });
  return accepted;
}

}  // namespace

// ------------------------------------------------------------------ services

ServicePicker::ServicePicker(QWidget* parent) : ScriptableDialog(parent) {
  setObjectName(QStringLiteral("TfrmAvailableServices"));
  setWindowTitle(QStringLiteral("Services"));
  // The literal header is replaced below by text 154, once the captions have been applied.
  LVServices = PickList("LVServices", this);
  LVServices->setHeaderLabels({QStringLiteral("Services")});
  BuildPicker(this, LVServices, btnOK, btnCancel);
  static constexpr CaptionEntry kCaptions[] = {{"btnCancel", 1}};
  ApplyCaptions(this, kCaptions);
  LVServices->setHeaderLabels({Text(154)});
  // A click on OK and a double-click on a row both go through TryOk, so double-clicking picks that
  // row.
  connect(btnOK, &QPushButton::clicked, this, [this] { TryOk(); });
  connect(LVServices, &QTreeWidget::itemDoubleClicked, this, [this] { TryOk(); });
}

void ServicePicker::FillServiceList() {
  TServiceManager manager;
  // Services are listed for the computer named by SvcHost. Each name then gets one further status
  // query.
  manager.ListServices(SvcHost);
  for (const auto& name : manager.Services) {
    // Only kServiceStopped counts as stopped; every other status is shown as running.
    const int image =
        manager.GetServiceStatus(name, SvcHost) == kServiceStopped ? kServiceImageStopped : kServiceImageRunning;
    auto* row = new PickRow(LVServices, Q(name));
    row->setIcon(0, StateIcon(image));
    // The image number is also stored under Qt::UserRole next to the drawn icon.
    row->setData(0, Qt::UserRole, image);
  }
}

// With no row selected, message 156 is shown and the picker stays open. Otherwise the chosen row's
// text is written into SvcHost.
bool ServicePicker::TryOk() { return PickerOk(this, LVServices, 156, SvcHost); }

// ----------------------------------------------------------------- processes

ProcessPicker::ProcessPicker(QWidget* parent) : ScriptableDialog(parent) {
  setObjectName(QStringLiteral("TfrmAvailableProcesses"));
  setWindowTitle(QStringLiteral("Processes"));
  lvProcesses = PickList("lvProcesses", this);
  BuildPicker(this, lvProcesses, btnOK, btnCancel);
  static constexpr CaptionEntry kCaptions[] = {{"btnCancel", 1}};
  ApplyCaptions(this, kCaptions);
  // Unlike the service list, this header gets only the caption text 377, with no literal
  // placeholder first.
  lvProcesses->setHeaderLabels({Text(377)});
  connect(btnOK, &QPushButton::clicked, this, [this] { TryOk(); });
  connect(lvProcesses, &QTreeWidget::itemDoubleClicked, this, [this] { TryOk(); });
}

void ProcessPicker::FillProcessList() {
  std::vector<std::string> names;
  // Processes are listed on Host with the given account. The rows get no state icon.
  ListProcesses(Host.c_str(), Username.c_str(), Password.c_str(), &names);
  for (const auto& name : names) new PickRow(lvProcesses, Q(name));
}

// With no selection, message 375 is shown; a chosen row's text goes into Process.
bool ProcessPicker::TryOk() { return PickerOk(this, lvProcesses, 375, Process); }

}  // namespace korvane
