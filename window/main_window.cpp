// The main window: start-up, the monitor list and the commands.

#include "korvane/window/main_window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/common/text_log.h"
#include "korvane/common/texts.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/ui_services.h"

#ifndef KORVANE_HOMEPAGE
#define KORVANE_HOMEPAGE "https://www.halvik.example/"
#endif

namespace korvane {

namespace {

// Q converts a std::string to a QString, and S fetches a resource text by its number.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(int id) { return GetResString(id); }

// The pictures of the list (48 by 16), the status bar and the menus are
// drawn here: a coloured tag with the image's number, so every image is
// told apart on screen and in screenshots.
QIcon ListImage(int index) {
  // Each index is drawn only once and then kept for the rest of the run. Later calls return the
  // cached icon.
  static std::map<int, QIcon> cache;
  if (auto it = cache.find(index); it != cache.end()) return it->second;
  // Only the channel pictures use the list's full 48 pixels: the others are
  // drawn 16 wide, so no blank room stands between a tag and its text.
  const bool channels = index >= 1 && index <= 7;
  // Channel pictures are 48 wide: a 16-pixel tag, then three 7-pixel dots at x 19, 28 and 37.
  QPixmap pixmap(channels ? 48 : 16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QColor color;
  if (index == 25) color = QColor(40, 160, 60);  // status OK
  else if (index == 26) color = QColor(200, 50, 40);  // status not OK
  else if (index >= 1 && index <= 7) color = QColor(230, 160, 30);  // channels
  else color = QColor::fromHsv((index * 37) % 360, 140, 190);
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(1, 1, 14, 14), 3, 3);
  if (channels) {
    // One dot per channel: e-mail, SMS, network message.
    static const int kChannels[8] = {0, 4, 2, 1, 6, 5, 3, 7};
    // kChannels maps a picture index back to its three channel bits and is the inverse of kImages
    // in NotificationImage. For example, index 4 holds 6 (binary 110), so the e-mail and SMS dots
    // are dark and the network dot is light.
    for (int c = 0; c < 3; ++c) {
      // 4 >> c picks bits 4, 2 and 1 for dots 0, 1 and 2, the same bit order NotificationImage
      // uses.
      painter.setBrush((kChannels[index] & (4 >> c)) ? QColor(60, 60, 60) : QColor(220, 220, 220));
      painter.drawEllipse(QRectF(19 + c * 9, 4, 7, 7));
    }
  }
  cache.emplace(index, QIcon(pixmap));
  return cache[index];
}

// 25 and 26 are the same indexes the Status column uses for OK and for any other status.
QIcon StatusBarImage(bool on) { return ListImage(on ? 25 : 26); }

// The picture of a command in the toolbar and the menus: the desktop theme's
// icon when it has one, else the style's own.
QIcon CommandIcon(const char* themeName, QStyle::StandardPixmap fallback) {
  // The style's standard icon is used only when the theme has no icon of that name.
  return QIcon::fromTheme(QString::fromLatin1(themeName), QApplication::style()->standardIcon(fallback));
}

// Start Monitoring shows a start picture, Stop Monitoring a stop picture.
QIcon MonitoringCommandIcon(bool on) {
  return on ? CommandIcon("media-playback-stop", QStyle::SP_MediaStop)
            : CommandIcon("media-playback-start", QStyle::SP_MediaPlay);
}

// The widest a window may start: the 1024 pixels of a small screen.
constexpr int kMaxStartWidth = 1024;

// One row of the list as the row table builds it.
struct RowData {
  QString caption;
  // image and notificationImage are ListImage indexes; -1 means the cell gets no picture.
  int image = -1;
  QString typeText;
  QString interval;
  int notificationImage = -1;
  QString alerts;
  QString status;
  // When false, the Status cell gets no picture. When true, it shows 25 for exactly "OK" and 26
  // for any other text, the empty one included.
  bool statusImage = true;
};

QString WithComputer(const std::string& name, const std::string& computer) {
  // An empty computer name means the local machine: "Spooler" with "" gives "Spooler (Localhost)",
  // and with "SRV1" gives "Spooler (SRV1)".
  return Q(name) + (computer.empty() ? QStringLiteral(" (Localhost)") : QStringLiteral(" (") + Q(computer) + ")");
}

int NotificationImage(bool email, bool sms, bool netSend) {
  // Builds a three-bit code with e-mail as the highest bit. E-mail plus SMS gives 4|2 = 6, which
  // kImages turns into picture 4. No channel gives 0, which maps to -1, meaning no picture.
  const int code = (email ? 4 : 0) | (sms ? 2 : 0) | (netSend ? 1 : 0);
  // code 100 -> 1, 010 -> 2, 001 -> 3, 110 -> 4, 101 -> 5, 011 -> 6, 111 -> 7
  static constexpr int kImages[8] = {-1, 3, 2, 6, 1, 5, 4, 7};
  return kImages[code];
}

// Fills the cells every monitor type shares. The requires checks let a type without Alerts or
// Status compile, and its cells then stay empty.
template <typename M>
void Common(const M& m, RowData& row) {
  row.interval = Q(MainWindow::LocalizeInterval(m.CheckInterval));
  row.notificationImage = NotificationImage(m.EMailNotification, m.SMSNotification, m.NetSendNotification);
  if constexpr (requires { m.Alerts; }) row.alerts = QString::number(m.Alerts);
  if constexpr (requires { m.Status; }) row.status = Q(m.Status);
}

// Tries each known monitor type in turn and returns at the first dynamic_cast that matches. A
// monitor of none of these types gives nullopt, and RefreshList then adds no row for it.
std::optional<RowData> BuildRow(const TMonitoring& monitor) {
  RowData row;
  if (auto* m = dynamic_cast<const TServiceMon*>(&monitor)) {
    Common(*m, row);
    row.caption = WithComputer(m->DisplayName, m->Computername), row.image = 0, row.typeText = Q(S(41));
    return row;
  }
  if (auto* m = dynamic_cast<const TFileMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->Filename), row.image = 8, row.typeText = Q(S(42));
    return row;
  }
  if (auto* m = dynamic_cast<const TISDNMon*>(&monitor)) {
    Common(*m, row);
    row.caption = "ISDN", row.image = 28, row.typeText = "ISDN";
    return row;
  }
  if (auto* m = dynamic_cast<const TzunoMailLoopMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->Mailserver), row.image = 24, row.typeText = "ZUNO Message Loop";
    return row;
  }
  if (auto* m = dynamic_cast<const TDirectoryMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->Directory), row.image = 12, row.typeText = Q(S(45));
    return row;
  }
  if (auto* m = dynamic_cast<const TProcessMon*>(&monitor)) {
    Common(*m, row);
    row.caption = WithComputer(m->Filename, m->Host), row.image = 9, row.typeText = Q(S(373));
    return row;
  }
  if (auto* m = dynamic_cast<const THostMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->Host) + " (" + Q(m->HostType) + ")", row.image = 10, row.typeText = "Host";
    return row;
  }
  if (auto* m = dynamic_cast<const TEventLogMon*>(&monitor)) {
    Common(*m, row);
    row.caption = m->Computername.empty() ? QStringLiteral("Event Log") : "Event Log (" + Q(m->Computername) + ")";
    row.image = 11, row.typeText = "Event Log", row.statusImage = false;
    row.interval = Q(m->CheckInterval);  // shown as stored
    return row;
  }
  if (auto* m = dynamic_cast<const TDriveMon*>(&monitor)) {
    Common(*m, row);
    row.caption = WithComputer(m->Drive, m->Computername), row.image = 14, row.typeText = Q(S(44));
    return row;
  }
  if (auto* m = dynamic_cast<const TWebSiteMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->URL), row.image = 19, row.typeText = Q(S(391));
    return row;
  }
  if (auto* m = dynamic_cast<const TScriptMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->ScriptFile), row.image = 20, row.typeText = "Script";
    return row;
  }
  if (auto* m = dynamic_cast<const TUserGroupMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->User), row.image = 21, row.typeText = Q(S(486)), row.statusImage = false;
    return row;
  }
  if (auto* m = dynamic_cast<const TSQLServerMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(m->UserDSN), row.image = 16, row.typeText = "ODBC";
    return row;
  }
  if (auto* m = dynamic_cast<const TPrinterMon*>(&monitor)) {
    Common(*m, row);
    row.caption = Q(S(288)) + ": " + Q(m->PrinterName), row.image = 18, row.typeText = "Printer";
    // A printer row always shows the word "status" and no status picture. Reading its count from
    // the monitor file can throw, and RefreshList catches that and shows a bare row instead.
    row.status = QStringLiteral("status"), row.statusImage = false;
    // The printer monitor keeps no count of its own: its section's key.
    row.alerts = QString::number(
        IniFile(GetMonitorFileName()).ReadInteger(std::to_string(monitor.Index), "Alerts", 0));
    return row;
  }
  return std::nullopt;
}

void SetCell(QTreeWidgetItem* item, int column, const QString& text, int image) {
  item->setText(column, text);
  // kImageRole holds the picture index even when it is -1, so a cell's image can be read back as a
  // number without comparing icons.
  item->setData(column, MainWindow::kImageRole, image);
  if (image >= 0) item->setIcon(column, ListImage(image));
}

}  // namespace

// ------------------------------------------------------------------ start-up

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("frmMain"));
  // BuildControls must run first, because LoadCaptions, AdjustMenus and ShowMonitoringState look
  // actions and panels up by object name and dereference what they find.
  BuildControls();
  resize(673, 524);

  RunGuarded(this, [] { EnsureStartupFiles(); });
  LoadCaptions();
  AdjustMenus();
  RunGuarded(this, [this] { ClearMonitorStatus(); });
  RefreshList();
  // The display starts as off. SyncMonitoringState then switches it on, without touching the
  // service, if the service is already running.
  MonitorEngine = false;
  ShowMonitoringState();
  RunGuarded(this, [this] { SyncMonitoringState(); });
  ApplyLogRefreshInterval();
  RunGuarded(this, [this] { CheckMessengerService(); });
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const QPoint centered = area.center() - rect().center();
    // Centres the window on the primary screen's available area but never lets its top-left corner
    // go above or to the left of that area. A window larger than the screen thus keeps its title
    // bar on screen.
    move(std::max(area.left(), centered.x()), std::max(area.top(), centered.y()));
  }
}

MainWindow::~MainWindow() = default;

QAction* MainWindow::NewAction(const char* name, const QString& design, std::function<void()> handler) {
  auto* action = new QAction(design, this);
  action->setObjectName(QString::fromUtf8(name));
  // A null handler leaves the action unconnected. It can still be shown and enabled but does
  // nothing, as with SingleCheck, PTBRefresh and PTShow.
  if (handler) connect(action, &QAction::triggered, this, Guarded(this, std::move(handler)));
  return action;
}

// Returns null when no action has that name. Every caller here dereferences the result, so names
// must match those given in BuildControls.
QAction* MainWindow::ActionNamed(const char* name) const { return findChild<QAction*>(QString::fromUtf8(name)); }

void MainWindow::BuildControls() {
  // The list and the hidden activity list below it.
  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName(QStringLiteral("LogSplitter"));
  list_ = new QTreeWidget(splitter);
  list_->setObjectName(QStringLiteral("LVMonitorList"));
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // 48 by 16 leaves room for the dots of the channel pictures; all other pictures are 16 wide.
  list_->setIconSize(QSize(48, 16));
  list_->setColumnCount(6);
  list_->setHeaderLabels({"Object", "Monitoring Type", "Check Interval", "Notification", "Alerts", "Status"});
  const int widths[6] = {208, 91, 85, 98, 62, 117};
  for (int c = 0; c < 6; ++c) list_->setColumnWidth(c, widths[c]);
  list_->header()->setSectionsClickable(true);
  // The columns are fitted to their texts (FitColumns); a column that the
  // user sizes keeps the user's width from then on.
  list_->header()->setStretchLastSection(false);
  // sectionResized also fires for the program's own resizes. fittingColumns_ is set during
  // FitColumns, so only resizes outside it mark a column as sized by the user.
  connect(list_->header(), &QHeaderView::sectionResized, this, [this](int column) {
    if (!fittingColumns_) userSizedColumns_.insert(column);
  });
  // The viewport's resize events refit the columns, and the list's own key events carry the Delete
  // key; both go to eventFilter.
  list_->viewport()->installEventFilter(this);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->installEventFilter(this);
  lvLog_ = new QTreeWidget(splitter);
  lvLog_->setObjectName(QStringLiteral("lvLog"));
  lvLog_->setHeaderLabels({"Activity Log"});
  lvLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  lvLog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The activity list starts hidden. The Activity Log action toggles it, and that action's menu is
  // hidden as well.
  lvLog_->hide();
  setCentralWidget(splitter);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, Guarded(this, [this] { LVMonitorListClick(); }));
  connect(list_, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditSelected(); }));
  // A header click sorts by that column, rewrites the monitor file and may restart the service
  // (see SortByColumn).
  connect(list_->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { RunGuarded(this, [this, column] { SortByColumn(column); }); });

  // Actions.
  auto edit = [this] { EditSelected(); };
  auto remove = [this] { RemoveSelected(); };
  auto refresh = [this] { RefreshList(); };
  auto toggle = [this] { ToggleMonitoring(true); };
  auto open = [this] { OpenConfiguration(); };
  auto exportFile = [this] { ExportConfiguration(); };
  auto options = [this] { ShowOptions(); };
  auto logViewer = [this] {
    // The viewer is shown modeless and deletes itself on close, so the pointer is not kept.
    QWidget* viewer = Dialogs().CreateLogViewer(this);
    viewer->show();
  };
  auto addressBook = [this] {
    auto dialog = Dialogs().CreateAddressBook(this);
    dialog->setWindowTitle(Text(337));
    dialog->exec();
  };
  auto userTools = [this] {
    auto dialog = Dialogs().CreateUserTools(this);
    dialog->exec();
  };
  auto help = [] { Ui().ShowHelp("Welcometopic.htm"); };

  QMenuBar* bar = menuBar();
  auto menu = [&](const char* name, const QString& design) {
    QMenu* m = bar->addMenu(design);
    m->setObjectName(QString::fromUtf8(name));
    m->menuAction()->setObjectName(QString::fromUtf8(name) + "Action");
    return m;
  };
  QMenu* mnuFile = menu("mnuFile", "&File");
  mnuFile->addAction(NewAction("OpenConfiguration1", "Open Configuration...", open));
  mnuFile->addAction(NewAction("ExportConfiguration1", "Export Configuration...", exportFile));
  mnuFile->addSeparator();
  mnuFile->addAction(NewAction("mnuExit", "&Exit", [this] { close(); }));

  QMenu* mnuEdit = menu("mnuEdit", "&Edit");
  mnuEdit->addAction(NewAction("TBEditSelected", "E&dit Selected", edit));
  mnuEdit->addAction(NewAction("TBRemoveSelected", "&Remove Selected", remove));
  mnuEdit->addAction(NewAction("Addressbook1", "Address book", addressBook));
  mnuEdit->addAction(NewAction("GroupandUserManagement1", "&Group and User Management", nullptr));
  ActionNamed("Addressbook1")->setVisible(false);
  ActionNamed("GroupandUserManagement1")->setVisible(false);
  // The Edit menu's item and the toolbar's Edit button are enabled together, from the selection at
  // the moment the menu opens.
  connect(mnuEdit, &QMenu::aboutToShow, this, [this] {
    const bool selected = SelectedRow() >= 0;
    ActionNamed("TBEditSelected")->setEnabled(selected);
    ActionNamed("TBEdit")->setEnabled(selected);
  });

  QMenu* mnuMonitoring = menu("mnuMonitoring", "&Monitoring");
  // captionId picks the dialog's title text; visible false keeps the item out of the menu for
  // kinds that are not offered.
  struct Add {
    const char* name;
    const char* design;
    MonitorDialogKind kind;
    int captionId;
    bool visible;
  };
  // clang-format off
  const Add adds[] = {
      {"AddUserGroup1",      "Monitor User/Group membership", MonitorDialogKind::UserGroup,   475, false},
      {"mnuAddFile",         "Add &File",                     MonitorDialogKind::File,        18,  true},
      {"mnuAddEventlog",     "Add &Eventlog",                 MonitorDialogKind::EventLog,    0,   false},
      {"mnuAddHost",         "Add &Host",                     MonitorDialogKind::Host,        19,  true},
      {"mnuAddDirectory",    "Add &Drive",                    MonitorDialogKind::Drive,       16,  true},
      {"mnuAddODBC",         "Add ODBC Data Source",          MonitorDialogKind::ODBC,        262, true},
      {"mnuAddProcess",      "Add &Application",              MonitorDialogKind::Application, 374, true},
      {"AddPrinter1",        "Add &Printer",                  MonitorDialogKind::Printer,     336, false},
      {"mnuAddWebsite",      "Add Website",                   MonitorDialogKind::WebSite,     392, true},
      {"mnuAddService",      "Add &Service",                  MonitorDialogKind::Service,     20,  true},
      {"AddDirectory1",      "Add Directory",                 MonitorDialogKind::Directory,   187, true},
      {"EvaluateScript",     "&Evaluate Script",              MonitorDialogKind::Script,      438, true},
      {"mnuISDNControllers", "Add ISDN Controllers",          MonitorDialogKind::ISDN,        547, true},
  };
  // clang-format on
  for (const Add& a : adds) {
    const MonitorDialogKind kind = a.kind;
    const int captionId = a.captionId;
    QAction* action = NewAction(a.name, a.design, [this, kind, captionId] {
      // The event log dialog gets a fixed title instead of a looked-up text, since its captionId
      // is 0.
      if (kind == MonitorDialogKind::EventLog) AddMonitor(kind, 0, QStringLiteral("EventLog"));
      else AddMonitor(kind, captionId);
    });
    action->setVisible(a.visible);
    mnuMonitoring->addAction(action);
  }
  mnuMonitoring->addSeparator();
  QAction* start = NewAction("mnuStartmonitoring", "Start &Monitoring", toggle);
  start->setShortcut(Qt::Key_F9);
  mnuMonitoring->addAction(start);
  mnuMonitoring->addAction(NewAction("SingleCheck", "S&ingle Check", nullptr));
  ActionNamed("SingleCheck")->setVisible(false);
  QAction* refreshAction = NewAction("mnuRefresh", "Refres&h", refresh);
  refreshAction->setShortcut(Qt::Key_F5);
  mnuMonitoring->addAction(refreshAction);
  // Opening the Monitoring menu sets Remove Selected from the selection, although that item sits
  // in the Edit menu.
  connect(mnuMonitoring, &QMenu::aboutToShow, this,
          [this] { ActionNamed("TBRemoveSelected")->setEnabled(SelectedRow() >= 0); });

  QMenu* mnuShow = menu("mnuShow", "&Show");
  QAction* activity = NewAction("mnuActivityLog", "&Activity Log", nullptr);
  activity->setCheckable(true);
  // The checkable action shows and hides the activity list directly; it has no guarded handler.
  connect(activity, &QAction::toggled, this, [this](bool on) { lvLog_->setVisible(on); });
  mnuShow->addAction(activity);
  mnuShow->menuAction()->setVisible(false);

  QMenu* mnuTools = menu("mnuTools", "&Tools");
  mnuTools->addAction(NewAction("mnuKorvaneLog", "&Korvane Log", logViewer));
  mnuTools->addAction(NewAction("mnuKorvaneLedger", "Korvane Ledger",
                                [] { Ui().StartProgram(GetAppPath() + "bin/KorvaneDigest", {}); }));
  mnuTools->addAction(NewAction("mnuConfigureTools", "&Configure Tools", userTools));
  ActionNamed("mnuConfigureTools")->setVisible(false);
  mnuTools->addAction(NewAction("mnuService", "Monitoring Service Configuration",
                                [] { Ui().StartProgram(GetAppPath() + "bin/KorvaneLogon", {}); }));
  mnuTools->addAction(NewAction("TBPreferences", "&Options", options));
  QMenu* mnuLanguage = mnuTools->addMenu("Language");
  mnuLanguage->setObjectName(QStringLiteral("mnuLanguage"));
  mnuLanguage->addAction(NewAction("mnuEnglish", "English", [this] { SwitchLanguage("english"); }));
  mnuLanguage->addAction(NewAction("mnuGerman", "German", [this] { SwitchLanguage("german"); }));

  QMenu* mnuHelp = menu("mnuHelp", "&Help");
  mnuHelp->addAction(NewAction("mnuSubHelp", "H&elp", help));
  mnuHelp->addAction(NewAction("mnuHalvikHomepage", "Halvik Homepage",
                               [] { Ui().OpenUrl(QStringLiteral(KORVANE_HOMEPAGE)); }));
  mnuHelp->addAction(NewAction("mnuInfo", "&Info", [this] { ShowAbout(); }));

  // Toolbar.
  QToolBar* toolbar = addToolBar(QStringLiteral("Toolbar"));
  toolbar->setObjectName(QStringLiteral("TBToolbar1"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setIconSize(QSize(24, 24));
  toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  auto tool = [&](const char* name, const QString& design, std::function<void()> handler, const QIcon& icon,
                  bool visible = true) {
    QAction* action = NewAction(name, design, std::move(handler));
    action->setIcon(icon);
    action->setVisible(visible);
    toolbar->addAction(action);
    return action;
  };
  const QIcon openIcon = CommandIcon("document-open", QStyle::SP_DialogOpenButton);
  const QIcon exportIcon = CommandIcon("document-save-as", QStyle::SP_DialogSaveButton);
  const QIcon optionsIcon = CommandIcon("preferences-system", QStyle::SP_FileDialogDetailedView);
  const QIcon editIcon = CommandIcon("document-properties", QStyle::SP_FileDialogContentsView);
  const QIcon removeIcon = CommandIcon("edit-delete", QStyle::SP_TrashIcon);
  const QIcon refreshIcon = CommandIcon("view-refresh", QStyle::SP_BrowserReload);
  const QIcon logIcon = CommandIcon("text-x-generic", QStyle::SP_FileIcon);
  const QIcon helpIcon = CommandIcon("help-contents", QStyle::SP_DialogHelpButton);
  tool("TBMonitoring", "Start Monitoring", toggle, MonitoringCommandIcon(false));
  tool("TBSingleCheck", "Single Check", nullptr, CommandIcon("system-run", QStyle::SP_MediaSeekForward), false);
  toolbar->addSeparator();
  tool("TBItem1", "Open Configuration", open, openIcon);
  tool("TBItem3", "Export Configuration", exportFile, exportIcon);
  toolbar->addSeparator();
  tool("TBOptions", "Options", options, optionsIcon);
  tool("TBGroupMgm", "Group Management", nullptr, CommandIcon("system-users", QStyle::SP_DirHomeIcon), false);
  toolbar->addSeparator();
  // Edit starts disabled. A selection enables it through LVMonitorListClick, and opening the Edit
  // menu updates it as well.
  tool("TBEdit", "Edit", edit, editIcon)->setEnabled(false);
  tool("TBRemoveMonitoring", "Remove", remove, removeIcon);
  tool("ToolButton1", "Refresh", refresh, refreshIcon);
  toolbar->addSeparator();
  tool("TBAddressBook", "Address book", addressBook, CommandIcon("x-office-address-book", QStyle::SP_DirHomeIcon),
       false);
  tool("TBConfTools", "Tools", userTools, CommandIcon("applications-utilities", QStyle::SP_DesktopIcon), false);
  tool("TBItem2", "Korvane Log", logViewer, logIcon);
  toolbar->addSeparator();
  tool("TBHelp", "Help", help, helpIcon, false);
  // The menu items of the same commands show the same pictures.
  const std::pair<const char*, QIcon> menuIcons[] = {
      {"OpenConfiguration1", openIcon}, {"ExportConfiguration1", exportIcon}, {"TBEditSelected", editIcon},
      {"TBRemoveSelected", removeIcon}, {"mnuRefresh", refreshIcon},          {"mnuKorvaneLog", logIcon},
      {"TBPreferences", optionsIcon},   {"mnuSubHelp", helpIcon},             {"PTEdtSelected", editIcon},
      {"PTBDeleteSelected", removeIcon}};

  // Popups.
  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("PopupMenu"));
  popup_->addAction(NewAction("PTEdtSelected", "&Edit Selected", edit));
  popup_->addAction(NewAction("PTBDeleteSelected", "&Delete Selected", remove));
  popup_->addAction(NewAction("PTBRefresh", "&Refresh", nullptr));
  // The popup tests the current item, not the selection, so a current but unselected row still
  // enables its items.
  connect(popup_, &QMenu::aboutToShow, this, [this] {
    const bool current = list_->currentItem() != nullptr;
    ActionNamed("PTEdtSelected")->setEnabled(current);
    ActionNamed("PTBDeleteSelected")->setEnabled(current);
  });
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { popup_->popup(list_->viewport()->mapToGlobal(at)); });
  auto* pmLog = new QMenu(this);
  pmLog->setObjectName(QStringLiteral("pmLog"));
  // Clearing asks first; once confirmed, it empties the activity list and then the log file.
  pmLog->addAction(NewAction("pmClearActivityLog", "Clear Activity Log", [this] {
    if (!Ui().Confirm(this, Text(67))) return;
    lvLog_->clear();
    ClearLogFile();
  }));
  auto* tray = new QMenu(this);
  tray->setObjectName(QStringLiteral("TrayMenu"));
  tray->addAction(NewAction("PTShow", "&Show", nullptr));
  tray->addAction(NewAction("PTExit", "&Exit", [this] { close(); }));

  // Runs only after the popup is built, because two entries of menuIcons name popup actions that
  // did not exist before.
  for (const auto& [name, icon] : menuIcons) ActionNamed(name)->setIcon(icon);

  // Status bar: panel 0 shows the monitoring state with its image, 1 and 2
  // the engine's counters; panel 3 tells why the list could not be loaded.
  QStatusBar* status = statusBar();
  status->setObjectName(QStringLiteral("StatusBar"));
  panelIcon_ = new QLabel(this);
  panelIcon_->setObjectName(QStringLiteral("StatusPanelImage"));
  status->addWidget(panelIcon_);
  // Panel 0 is 24 pixels narrower to leave room for panelIcon_ beside it. Panel 3 alone stretches
  // to fill the rest of the bar.
  const int panelWidths[4] = {130 - 24, 160, 200, 50};
  for (int p = 0; p < 4; ++p) {
    panels_[p] = new QLabel(this);
    panels_[p]->setObjectName(QStringLiteral("StatusPanel%1").arg(p));
    panels_[p]->setMinimumWidth(panelWidths[p]);
    status->addWidget(panels_[p], p == 3 ? 1 : 0);
  }

  checkTimer_ = new QTimer(this);
  checkTimer_->setObjectName(QStringLiteral("CheckTimer"));
  // Every 7 seconds the list is reread and the display synced to the service through
  // CheckTimerTimer. EditSelected stops this timer while its dialog is open.
  checkTimer_->setInterval(7000);
  connect(checkTimer_, &QTimer::timeout, this, [this] { RunGuarded(this, [this] { CheckTimerTimer(); }); });
  checkTimer_->start();
  logTimer_ = new QTimer(this);
  // The log timer's interval comes from the settings through ApplyLogRefreshInterval; it is not
  // started here.
  logTimer_->setObjectName(QStringLiteral("LogTimer"));
}

void MainWindow::EnsureStartupFiles() {
  const std::string monFile = ReadMachineRegistryString(kKorvaneKey, "MonFile");
  // A monitor file that the registry names but that does not exist is created empty, readable and
  // writable only by its owner. An unnamed or existing file is left alone.
  if (!monFile.empty() && !std::filesystem::exists(monFile)) {
    QFile file(Q(monFile));
    if (file.open(QIODevice::WriteOnly)) file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }
  const std::string appPath = GetAppPath();
  std::error_code ignored;  // a failed copy leaves the settings at their defaults
  // Korvane.ini is made from the template tmpset.ini only when it does not exist, so an existing
  // one is never replaced despite overwrite_existing.
  if (!std::filesystem::exists(appPath + "Korvane.ini", ignored))
    std::filesystem::copy_file(appPath + "tmpset.ini", appPath + "Korvane.ini",
                               std::filesystem::copy_options::overwrite_existing, ignored);
}

void MainWindow::LoadCaptions() {
  // The language texts must be loaded before ApplyCaptions and before every Text call below.
  LoadLanguageLibrary();
  // clang-format off
  static constexpr CaptionEntry kCaptions[] = {
      {"frmMain", 439},
      {"mnuFile", 6},   {"OpenConfiguration1", 473}, {"ExportConfiguration1", 474}, {"mnuExit", 11},
      {"mnuEdit", 7},   {"TBEditSelected", 12},      {"TBRemoveSelected", 13},      {"Addressbook1", 337},
      {"mnuMonitoring", 8},
      {"AddUserGroup1", 475}, {"mnuAddFile", 18}, {"mnuAddEventlog", 17}, {"mnuAddHost", 19},
      {"mnuAddDirectory", 16}, {"mnuAddODBC", 262}, {"mnuAddProcess", 374}, {"AddPrinter1", 334},
      {"mnuAddWebsite", 392}, {"mnuAddService", 20}, {"AddDirectory1", 187}, {"EvaluateScript", 438},
      {"mnuISDNControllers", 547},
      {"mnuStartmonitoring", 21}, {"mnuRefresh", 22},
      {"mnuShow", 440},
      {"mnuTools", 9}, {"mnuKorvaneLog", 23}, {"mnuConfigureTools", 9}, {"mnuService", 537},
      {"TBPreferences", 14, "&"},
      {"mnuLanguage", 32}, {"mnuEnglish", 34}, {"mnuGerman", 33},
      {"mnuHelp", 10}, {"mnuSubHelp", 25}, {"mnuInfo", 27},
      {"PTEdtSelected", 12}, {"PTBDeleteSelected", 13}, {"PTBRefresh", 22},
      {"pmClearActivityLog", 442}, {"PTShow", 50}, {"PTExit", 11},
  };
  // clang-format on
  ApplyCaptions(this, kCaptions);
  // The toolbar's buttons name the same commands as the menu items.
  const std::pair<const char*, int> toolTexts[] = {{"TBItem1", 473}, {"TBItem3", 474}, {"TBOptions", 14},
                                                   {"TBEdit", 4},    {"TBRemoveMonitoring", 5}, {"ToolButton1", 22},
                                                   {"TBItem2", 23}};
  // Buttons drop the dots of the menu texts: "Open Configuration..." becomes "Open Configuration".
  // remove deletes every dot in the text, not only the trailing ones.
  for (const auto& [name, id] : toolTexts) ActionNamed(name)->setText(Text(id).remove('.'));
  auto* header = list_->headerItem();
  const int columnIds[5] = {335, 37, 38, 39, 274};
  for (int c = 0; c < 5; ++c) header->setText(c, Text(columnIds[c]));
  // Column 5 keeps the English word in every language.
  header->setText(5, QStringLiteral("Status"));
  lvLog_->headerItem()->setText(0, Text(443));
  // Called again here because the texts it sets depend on the language just loaded.
  ShowMonitoringState();
  // The window is at least as wide as its toolbar in this language.
  FitWidthToToolbar();
  // Columns are refitted because the new header and menu texts change the widths needed.
  FitColumns();
}

void MainWindow::AdjustMenus() {
  // After the captions are applied, the homepage item keeps a fixed English text and the ISDN item
  // stays hidden in every language.
  ActionNamed("mnuHalvikHomepage")->setText(QStringLiteral("Halvik Homepage"));
  ActionNamed("mnuISDNControllers")->setVisible(false);
}

void MainWindow::ApplyLogRefreshInterval() {
  TConfiguration settings;
  settings.Load();
  // A negative interval counts as 0, and seconds become milliseconds: 5 gives 5000.
  logTimer_->setInterval(std::max(0, settings.LogRefreshInterval) * 1000);
}

void MainWindow::CheckMessengerService() {
  TConfiguration settings;
  settings.Load();
  // The notice shows only when the warning is enabled, MessengerDisabled is set and it reports
  // true. The setting is turned off and saved only when the user ticks the box.
  if (!settings.WarnForMessenger || !MessengerDisabled || !MessengerDisabled()) return;
  auto notice = Dialogs().CreateWarnMessenger(this);
  notice->exec();
  if (notice->cbWarnAgain->isChecked()) {
    settings.WarnForMessenger = false;
    settings.Save();
  }
}

// ------------------------------------------------------------------ the list

std::string MainWindow::LocalizeInterval(const std::string& text) {
  std::string language;
  try {
    language = GetLocalizationLanguage();
  } catch (const std::exception&) {
    // A language value of the wrong kind counts as missing: the text stays.
  }
  auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is never replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  // In German, hours are replaced when the text has them; otherwise minutes are. For example, "2
  // hour(s)" becomes "2 Stunde(n)". Any other language, or an empty one, returns the text
  // unchanged.
  if (language == "german") {
    if (text.find("hour(s)") != std::string::npos) return replaceAll(text, "hour(s)", "Stunde(n)");
    if (text.find("minute(s)") != std::string::npos) return replaceAll(text, "minute(s)", "Minute(n)");
  } else if (language == "english") {
    if (text.find("Stunde(n)") != std::string::npos) return replaceAll(text, "Stunde(n)", "hour(s)");
    // Without hours, minutes are replaced directly; a text with neither unit comes back as it was.
    return replaceAll(text, "Minute(n)", "minute(s)");
  }
  return text;
}

void MainWindow::SetEditControlsEnabled(bool enabled) {
  // Covers Remove on the toolbar and in the Edit menu, and Edit on the toolbar. The Edit menu's
  // own Edit item is set only when that menu opens.
  for (const char* name : {"TBRemoveMonitoring", "TBRemoveSelected", "TBEdit"}) ActionNamed(name)->setEnabled(enabled);
}

void MainWindow::RefreshList() {
  // Clearing the list first also disables editing, since no row is selected until the user picks
  // one.
  list_->clear();
  SetEditControlsEnabled(false);
  panels_[3]->clear();
  try {
    // A load failure leaves an empty list with the reason in panel 3. The panel is cleared at the
    // start of every refresh.
    Monitoring.Load();
  } catch (const std::exception& e) {
    Monitoring.Items.clear();
    panels_[3]->setText(Text(807).arg(Q(e.what())));
  }
  for (const auto& monitor : Monitoring.Items) {
    std::optional<RowData> row;
    try {
      row = BuildRow(*monitor);
    } catch (const std::exception&) {
      // A row that cannot be built (its printer count unreadable) is shown
      // with what the monitor itself holds.
      row = RowData();
      row->caption = row->typeText = Q(std::string(monitor->TypeWord()));
    }
    // A monitor of no known type adds no row, so row positions need not match positions in
    // Monitoring.Items.
    if (!row) continue;
    auto* item = new QTreeWidgetItem(list_);
    SetCell(item, 0, row->caption, row->image);
    // The monitor's section number is kept under kSectionRole. EditSelected, RemoveSelected and
    // SortByColumn find monitors by it rather than by row.
    item->setData(0, kSectionRole, monitor->Index);
    SetCell(item, 1, row->typeText, -1);
    SetCell(item, 2, row->interval, -1);
    SetCell(item, 3, QString(), row->notificationImage);
    SetCell(item, 4, row->alerts, -1);
    SetCell(item, 5, row->status, row->statusImage ? (row->status == "OK" ? 25 : 26) : -1);
  }
  const IniFile temp(GetTempIniFileName());
  // Both counters come from the Temp section of the temporary INI file and show empty when absent.
  panels_[1]->setText(" " + Text(30) + ": " + Q(temp.ReadString("Temp", "Alerts", "")));
  panels_[2]->setText(" " + Text(31) + ": " + Q(temp.ReadString("Temp", "Checks", "")));
  FitColumns();
}

void MainWindow::FitColumns() {
  // fittingColumns_ keeps the resizes below from being counted as the user's.
  fittingColumns_ = true;
  QHeaderView* header = list_->header();
  int others = 0;
  for (int c = 1; c < list_->columnCount(); ++c) {
    if (!userSizedColumns_.count(c)) list_->resizeColumnToContents(c);
    others += header->sectionSize(c);
  }
  // The first column takes what room the others leave, and never less than
  // its own texts need.
  if (!userSizedColumns_.count(0)) {
    list_->resizeColumnToContents(0);
    // With a 700-pixel viewport and 450 pixels for the other columns, the first column gets 250
    // when its texts need 180. It stays at 180 when the others take 550.
    const int room = list_->viewport()->width() - others;
    if (room > header->sectionSize(0)) header->resizeSection(0, room);
  }
  fittingColumns_ = false;
}

void MainWindow::FitWidthToToolbar() {
  const auto* toolbar = findChild<QToolBar*>(QStringLiteral("TBToolbar1"));
  // Only ever grows the window, and never beyond 1024: a toolbar hint of 900 gives 908, one of
  // 1100 gives 1024.
  const int wanted = std::min(kMaxStartWidth, toolbar->sizeHint().width() + 8);
  if (width() < wanted) resize(wanted, height());
}

int MainWindow::SelectedRow() const {
  const auto selected = list_->selectedItems();
  // Returns -1 unless exactly one row is selected, even though the list allows only single
  // selection.
  if (selected.size() != 1) return -1;
  return list_->indexOfTopLevelItem(selected.front());
}

void MainWindow::CheckTimerTimer() {
  // The selection is remembered by row position, because RefreshList rebuilds every item. It is
  // restored only if that position still exists afterwards.
  const int remembered = SelectedRow();
  // Updates are off while the list is rebuilt and synced, so the intermediate empty list is not
  // painted.
  list_->setUpdatesEnabled(false);
  RefreshList();
  SyncMonitoringState();
  list_->setUpdatesEnabled(true);
  if (remembered >= 0 && remembered < list_->topLevelItemCount()) {
    list_->topLevelItem(remembered)->setSelected(true);
    list_->setCurrentItem(list_->topLevelItem(remembered));
  }
  // Runs after the reselection so the edit controls match it.
  LVMonitorListClick();
}

void MainWindow::LVMonitorListClick() { SetEditControlsEnabled(!list_->selectedItems().isEmpty()); }

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only the viewport's resize refits the columns; resize events of the list widget itself are
  // ignored.
  if (watched == list_->viewport() && event->type() == QEvent::Resize) FitColumns();
  // Delete acts on key release and only with one selected row. The event is consumed so the list
  // does not handle it as well.
  if (watched == list_ && event->type() == QEvent::KeyRelease &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete && SelectedRow() >= 0) {
    RunGuarded(this, [this] { RemoveSelected(); });
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// ------------------------------------------------------------------ commands

void MainWindow::AddMonitor(MonitorDialogKind kind, int captionId, const QString& caption) {
  // MonID -1 tells the dialog that it creates a new monitor.
  MonID = -1;
  auto dialog = Dialogs().CreateMonitorDialog(kind, MonitorDialogContext{&Monitoring, MonID}, this);
  dialog->IsUpdate = false;
  dialog->setWindowTitle(caption.isEmpty() ? Text(captionId) : caption);
  if (dialog->exec() != QDialog::Accepted) return;
  RefreshList();
  // After an accepted dialog the list is reread. A printer monitor never restarts the service;
  // every other kind restarts it when it is running.
  if (kind != MonitorDialogKind::Printer) RestartMonitoringService();
}

std::optional<std::pair<MonitorDialogKind, QString>> MainWindow::EditDialogFor(const QString& type) {
  using K = MonitorDialogKind;
  const auto is = [&](std::initializer_list<QString> words) {
    return std::find(words.begin(), words.end(), type) != words.end();
  };
  // Matches the Type column's text to a dialog kind and its title. The text may be the current
  // language's own, or, for some kinds, fixed English and German words. An unknown text gives
  // nullopt.
  if (type == Text(41)) return std::pair{K::Service, Text(20)};
  if (type == Text(42)) return std::pair{K::File, Text(18)};
  if (type == "ISDN") return std::pair{K::ISDN, Text(547)};
  if (type == Text(373)) return std::pair{K::Application, Text(374)};
  if (type == "Host") return std::pair{K::Host, Text(19)};
  if (type == "Event Log") return std::pair{K::EventLog, QStringLiteral("Event Log")};
  if (is({"Directory", "Verzeichnis"})) return std::pair{K::Directory, Text(187)};
  if (is({"Drive", "Laufwerk"})) return std::pair{K::Drive, Text(16)};
  if (is({"ODBC Data Source", "ODBC Datenquelle", "ODBC"})) return std::pair{K::ODBC, Text(262)};
  if (is({"Drucker", "Printer"})) return std::pair{K::Printer, Text(336)};
  if (type == Text(391)) return std::pair{K::WebSite, Text(392)};
  if (type == Text(486)) return std::pair{K::UserGroup, Text(475)};
  if (type == "Script") return std::pair{K::Script, Text(438)};
  return std::nullopt;
}

void MainWindow::EditSelected() {
  const int row = SelectedRow();
  if (row < 0) return;
  // The row is found again by its monitor's section number and caption, so
  // a file changed since the last refresh never opens another monitor.
  const QTreeWidgetItem* item = list_->topLevelItem(row);
  const int section = item->data(0, kSectionRole).toInt();
  const QString caption = item->text(0);
  RefreshList();
  int found = -1;
  for (int r = 0; r < list_->topLevelItemCount(); ++r) {
    const QTreeWidgetItem* candidate = list_->topLevelItem(r);
    if (candidate->data(0, kSectionRole).toInt() == section && candidate->text(0) == caption) found = r;
  }
  if (found < 0) return;
  list_->topLevelItem(found)->setSelected(true);
  list_->setCurrentItem(list_->topLevelItem(found));

  // The check timer is stopped so its refresh does not rebuild the list under the open dialog.
  // RestartTimer starts it again on every way out of the method, thrown exceptions included.
  checkTimer_->stop();
  // MonID is the found row's position and reaches the dialog through its context.
  MonID = found;
  struct RestartTimer {
    QTimer* timer;
    ~RestartTimer() { timer->start(); }
  } restartTimer{checkTimer_};
  // No dialog opens for a type EditDialogFor does not know, but the list is still reread.
  const auto choice = EditDialogFor(list_->topLevelItem(found)->text(1));
  if (choice) {
    auto dialog = Dialogs().CreateMonitorDialog(choice->first, MonitorDialogContext{&Monitoring, MonID}, this);
    dialog->setWindowTitle(choice->second);
    // The service restarts only when the dialog was accepted and reports changed settings.
    if (dialog->exec() == QDialog::Accepted && dialog->SettingsChanged()) RestartMonitoringService();
  }
  RefreshList();
}

void MainWindow::RemoveSelected() {
  const int row = SelectedRow();
  if (row < 0) return;
  // A declined confirmation removes nothing.
  if (!Ui().Confirm(this, Text(48))) return;
  const int section = list_->topLevelItem(row)->data(0, kSectionRole).toInt();
  auto& items = Monitoring.Items;
  const auto it = std::find_if(items.begin(), items.end(), [&](const auto& m) { return m->Index == section; });
  // A row whose monitor is no longer loaded removes nothing and leaves both the file and the list
  // as they are.
  if (it == items.end()) return;
  items.erase(it);
  // The removed section is passed as dropped, so RewriteMonitorFile does not refuse the file for
  // still holding that section unread.
  RewriteMonitorFile({section});
  delete list_->takeTopLevelItem(row);
  // The monitors after the removed one moved up a section: so do their rows.
  for (int r = 0; r < list_->topLevelItemCount(); ++r) {
    QTreeWidgetItem* item = list_->topLevelItem(r);
    const int at = item->data(0, kSectionRole).toInt();
    // Removing section 2 turns rows of sections 3 and 4 into 2 and 3; lower sections keep their
    // numbers.
    if (at > section) item->setData(0, kSectionRole, at - 1);
  }
  RestartMonitoringService();
}

// Compares two rows by one column as texts, without regard to case, in the
// user's locale; the alert counts compare as texts too.
static int CompareMonitorRows(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column) {
  const int c = QString::localeAwareCompare(a->text(column).toLower(), b->text(column).toLower());
  // Because the counts compare as texts, "10" sorts before "9".
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void MainWindow::SortByColumn(int column) {
  if (column < 0 || column >= 6) return;
  // Each column flips its own tag between 0 and 1, and 1 sorts ascending. A second click on the
  // same column therefore reverses its order, whatever was done to other columns.
  columnTags_[column] = 1 - columnTags_[column];
  sortAscending_ = columnTags_[column] == 1;
  // Every row is taken out of the list, sorted and put back in the new order.
  std::vector<QTreeWidgetItem*> rows;
  while (list_->topLevelItemCount() > 0) rows.push_back(list_->takeTopLevelItem(0));
  // stable_sort keeps rows with equal texts in their previous order.
  std::stable_sort(rows.begin(), rows.end(), [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    const int c = CompareMonitorRows(a, b, column);
    return sortAscending_ ? c < 0 : c > 0;
  });
  for (QTreeWidgetItem* row : rows) list_->addTopLevelItem(row);

  // The monitors follow their rows, matched by section number: two rows
  // with the same caption keep their own monitors.
  std::vector<std::unique_ptr<TMonitoring>> ordered;
  std::vector<std::unique_ptr<TMonitoring>>& items = Monitoring.Items;
  for (QTreeWidgetItem* row : rows) {
    const int section = row->data(0, kSectionRole).toInt();
    // Moved-from entries are null, hence the m check: each monitor is moved at most once, to the
    // first row with its section.
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& m) { return m && m->Index == section; });
    if (it != items.end()) ordered.push_back(std::move(*it));
  }
  // Monitors without a row keep their place at the end.
  for (auto& m : items)
    if (m) ordered.push_back(std::move(m));
  items = std::move(ordered);
  RewriteMonitorFile();
  // After the rewrite each row's section number is its position, matching the new order of
  // Monitoring.Items.
  for (int r = 0; r < list_->topLevelItemCount(); ++r) list_->topLevelItem(r)->setData(0, kSectionRole, r);
  RestartMonitoringService();
}

void MainWindow::SwitchLanguage(const std::string& language) {
  // The language is stored before LoadCaptions reads it. The monitor file is then rewritten, the
  // service restarted if running, and the list reread with the new texts.
  WriteMachineRegistryString(kKorvaneKey, "Language", language);
  LoadCaptions();
  RewriteMonitorFile();
  RestartMonitoringService();
  RefreshList();
}

void MainWindow::OpenConfiguration() {
  const auto chosen = Ui().ChooseOpenFile(this, Text(473).remove('.'), QStringLiteral("mon File (*.mon)"));
  // A cancelled dialog or a file that does not exist changes nothing, not even the registry.
  if (!chosen || !QFileInfo::exists(*chosen)) return;
  WriteMachineRegistryString(kKorvaneKey, "MonFile", chosen->toStdString());
  // While monitoring is on, ToggleMonitoring turns it off and stops the service; it rereads the
  // list itself.
  if (MonitorEngine) ToggleMonitoring(true);
  else RefreshList();
}

void MainWindow::ExportConfiguration() {
  const auto chosen = Ui().ChooseSaveFile(this, Text(474).remove('.'), QStringLiteral("mon File (*.mon)"));
  if (!chosen) return;
  const QString source = Q(GetMonitorFileName());
  if (!QFileInfo::exists(source)) return;
  // The copy gets the extension ".mon"; the name really written is the one
  // confirmed before it is replaced.
  const QFileInfo info(*chosen);
  // Everything from the last dot on is replaced: "report.txt" and "report" both give "report.mon",
  // and "a.b.c" gives "a.b.mon".
  const QString base = info.fileName().contains('.') ? info.fileName().left(info.fileName().lastIndexOf('.'))
                                                      : info.fileName();
  const QString target = info.dir().filePath(base + ".mon");
  if (QFileInfo::exists(target) && !Ui().Confirm(this, Text(801).arg(target))) return;
  QFile in(source);
  // QSaveFile replaces the target only on a successful commit. On any failure the target stays
  // untouched and the first problem is shown.
  QSaveFile out(target);
  QString problem;
  if (!in.open(QIODevice::ReadOnly)) problem = in.errorString();
  else if (!out.open(QIODevice::WriteOnly)) problem = out.errorString();
  else if (out.write(in.readAll()) < 0 || !out.commit()) problem = out.errorString();
  if (!problem.isEmpty()) Ui().ShowError(this, Text(802).arg(target, problem));
}

void MainWindow::ShowOptions() {
  auto dialog = Dialogs().CreateOptionsDialog(this);
  dialog->setWindowTitle(Text(14));
  dialog->exec();
  // The dialog is destroyed before the edit controls are reset and the log interval is read again.
  dialog.reset();
  SetEditControlsEnabled(false);
  ApplyLogRefreshInterval();
}

void MainWindow::ShowAbout() {
  auto box = Dialogs().CreateAboutBox(this);
  box->setWindowTitle(Text(133) + " Korvane " + box->windowTitle());
  box->exec();
}

// ---------------------------------------------------------------- monitoring

int MainWindow::MonitoringServiceState() {
  // Resolves the service name from its display name on the local computer, then queries that
  // service's state.
  return GetServiceStatus("", ServiceNameFromDisplayName(LocalComputerName(), kServiceDisplayName));
}

void MainWindow::ShowMonitoringState() {
  QAction* start = ActionNamed("mnuStartmonitoring");
  QAction* button = ActionNamed("TBMonitoring");
  if (MonitorEngine) {
    // While on, the menu item gets an ampersand put in front of the looked-up text; the button
    // shows the text without it.
    start->setText("&" + Text(47));
    button->setText(Text(47));
    button->setToolTip(Text(47));
  } else {
    start->setText(Text(21));
    button->setText(Text(21));
    button->setToolTip(Text(46));
  }
  start->setIcon(MonitoringCommandIcon(MonitorEngine));
  button->setIcon(MonitoringCommandIcon(MonitorEngine));
  // The button's data records what the display shows, 1 for on and 0 for off, and
  // SyncMonitoringState reads it back.
  button->setData(MonitorEngine ? 1 : 0);
  // Single Check is available only while monitoring is shown as off.
  ActionNamed("TBSingleCheck")->setEnabled(!MonitorEngine);
  ActionNamed("SingleCheck")->setEnabled(!MonitorEngine);
  panels_[0]->setText(MonitorEngine ? Text(29) : Text(28));
  panelIcon_->setPixmap(StatusBarImage(MonitorEngine).pixmap(48, 16));
}

// actOnService false changes only the flag and the display, as SyncMonitoringState needs; true
// also starts or stops the service.
void MainWindow::ToggleMonitoring(bool actOnService) {
  RefreshList();
  if (MonitorEngine) {
    MonitorEngine = false;
    ShowMonitoringState();
    if (actOnService) StopMonitoringService();
    // The list is reread after stopping, because StopMonitoringService clears the monitors' status
    // values.
    RefreshList();
  } else {
    MonitorEngine = true;
    ShowMonitoringState();
    if (actOnService) StartMonitoringService();
  }
}

void MainWindow::WriteServiceLog(const char* line) {
  try {
    WriteLogLine(line);
  } catch (const LogFileError&) {
    // The text log is a record, not a channel to the user: the outcome of
    // the service call is shown in the window either way.
  }
}

namespace {
// Restores the cursor on every way out of the scope, early returns included.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
}  // namespace

void MainWindow::StartMonitoringService() {
  WaitCursor wait;
  const int state = MonitoringServiceState();
  if (state == kServiceStateUnknown) {
    Ui().ShowError(this, Text(806));
    return;
  }
  // A running or pending service is left alone; only a stopped one is started.
  if (state != kServiceStopped) return;
  if (StartServiceAndWait("", kServiceName)) {
    WriteServiceLog("*** Monitoring started ***");
  } else {
    WriteServiceLog("Error: Can not start monitoring service");
    Ui().ShowError(this, Text(804));
  }
}

void MainWindow::StopMonitoringService() {
  WaitCursor wait;
  if (MonitoringServiceState() == kServiceRunning) {
    if (StopServiceAndWait("", kServiceName)) {
      WriteServiceLog("*** Monitoring stopped ***");
    } else {
      WriteServiceLog("Error: Can not stop monitoring service");
      Ui().ShowError(this, Text(805));
    }
  }
  // Status values are cleared after stopping. ClearMonitorStatus does nothing until the service
  // has reached the stopped state.
  ClearMonitorStatus();
}

void MainWindow::RestartMonitoringService() {
  // Only a running service is restarted. The notice shows 10, 50 and 100 percent around the stop
  // and the start.
  if (MonitoringServiceState() != kServiceRunning) return;
  auto notice = Dialogs().CreateRestartNotice(this);
  WaitCursor wait;
  notice->show();
  notice->SetProgress(10);
  StopServiceAndWait("", kServiceName);
  notice->SetProgress(50);
  StartServiceAndWait("", kServiceName);
  notice->SetProgress(100);
  // The notice stays at 100 percent for half a second before its owner closes it.
  CurrentClock().SleepFor(std::chrono::milliseconds(500));
  notice->CloseByOwner();
}

void MainWindow::SyncMonitoringState() {
  const int state = MonitoringServiceState();
  const bool showsOn = ActionNamed("TBMonitoring")->data().toInt() == 1;
  // Toggles the display only when both the flag and the button disagree with the service: stopped
  // while shown on, or running while shown off. Any other state, pending ones included, changes
  // nothing.
  if ((state == kServiceStopped && MonitorEngine && showsOn) || (state == kServiceRunning && !MonitorEngine && !showsOn))
    ToggleMonitoring(false);
}

void MainWindow::ClearMonitorStatus() {
  // Runs only while the service is stopped, so the engine is not writing statuses at the same
  // time.
  if (MonitoringServiceState() != kServiceStopped) return;
  Monitoring.Load();
  if (Monitoring.Items.empty()) return;
  // Only the Status keys of the monitors that were read change; every other
  // line of the file, sections this program cannot read included, stays.
  IniFile(GetMonitorFileName(), IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
    for (auto& monitor : Monitoring.Items) {
      if (std::string* status = monitor->StringField("Status")) {
        status->clear();
        const std::string section = std::to_string(monitor->Index);
        // The key is written only into sections that exist, so no empty section is added to the
        // file.
        if (doc.SectionExists(section)) doc.WriteString(section, "Status", "");
      }
    }
  });
}

// Rewrites the whole monitor file from Monitoring under the file's lock, in
// one step and in the file's own encoding (a UTF-8 or UTF-16 file an editor
// saved stays so, with its characters). The engine writes Status and Alerts
// while the window works: the values in the file at the moment of the
// rewrite are carried over from each monitor's old section (matched by
// section number and type word), so none is lost. A file with monitor
// sections that the list could not read (an unknown type, a section after a
// gap) or that is no text at all is not rewritten: that would drop what it
// holds.
void MainWindow::RewriteMonitorFile(const std::set<int>& dropped) {
  const std::string fileName = GetMonitorFileName();
  // loaded holds the sections read into Monitoring. A numbered section found in neither loaded nor
  // dropped makes the rewrite refuse.
  std::set<int> loaded;
  for (const auto& monitor : Monitoring.Items) loaded.insert(monitor->Index);
  IniFile(fileName, IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
    // The text, not the bytes: a UTF-16 file holds NUL bytes in every line.
    const std::string text = doc.Text();
    // Any control character other than CR, LF and tab marks the file as not text.
    const bool binary = std::any_of(text.begin(), text.end(), [](unsigned char c) {
      return c < 0x20 && c != '\r' && c != '\n' && c != '\t';
    });
    if (binary) throw IniError(Text(803).arg(Q(fileName)).toStdString());
    for (const std::string& section : doc.ReadSections()) {
      // At most 8 digits, so std::stoi cannot overflow. "123" counts as a monitor section;
      // "General" or "007x" do not.
      const bool numbered = !section.empty() && section.size() < 9 &&
                            std::all_of(section.begin(), section.end(), [](unsigned char c) { return std::isdigit(c); });
      if (numbered && doc.SectionExists(section) && !loaded.contains(std::stoi(section)) &&
          !dropped.contains(std::stoi(section)))
        throw IniError(Text(803).arg(Q(fileName)).toStdString());
    }
    for (auto& monitor : Monitoring.Items) {
      const std::string old = std::to_string(monitor->Index);
      // Values are carried over only when the old section has the same type word, so a section now
      // holding another kind of monitor passes nothing on. An index below 0 has no old section to
      // read.
      if (monitor->Index < 0 || doc.ReadString(old, "MonitoryType", "") != monitor->TypeWord()) continue;
      if (std::string* status = monitor->StringField("Status"); status && doc.ValueExists(old, "Status"))
        *status = doc.ReadString(old, "Status", "");
      if (std::int32_t* alerts = monitor->IntegerField("Alerts"); alerts && doc.ValueExists(old, "Alerts"))
        *alerts = doc.ReadInteger(old, "Alerts", 0);
    }
    // The new document starts empty in the old one's encoding, so the saved text keeps that
    // encoding.
    IniDocument rewritten = IniDocument::InEncodingOf(doc);
    Monitoring.SaveTo(rewritten);
    // An edit when the bytes differ, none when the file holds this list
    // already: the file is replaced exactly when the list changed it.
    doc.ReplaceWith(std::move(rewritten));
  });
}

}  // namespace korvane
