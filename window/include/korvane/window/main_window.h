#pragma once
// The main window of the configuration program Korvane: the monitor list
// with its types, intervals, notification channels, alert counts and
// statuses, refreshed every 7 seconds while the engine runs; the status bar
// with the monitoring state and the engine's counters of "Temp.ini"; and the
// commands of the menus, the toolbar and the list popup that add, edit,
// remove and re-sort monitors, open and export monitor files, switch the
// language, open the other windows and start and stop the monitoring
// service "KvMon" through the service routines.
//
// Every control carries its form name as objectName ("LVMonitorList",
// "TBMonitoring", "mnuAddFile", ...), so tests find them. Message boxes and
// file choosers go through Ui(), sub-windows through Dialogs().
//
// The rows follow Monitoring.Items one to one; each row also carries its
// monitor's section number (kSectionRole of column 0), so a command that
// acts on a row finds its monitor by section number, never by caption.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QMainWindow>

#include "korvane/config/monitoring.h"

class QLabel;
class QMenu;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace korvane {

enum class MonitorDialogKind;

class MainWindow : public QMainWindow {
 public:
  // Item data roles of the monitor list: the image number of a cell (-1 for
  // none) and, in column 0, the monitor's section number.
  static constexpr int kImageRole = Qt::UserRole + 1;
  static constexpr int kSectionRole = Qt::UserRole + 2;
  // Display name and key name of the monitoring service.
  static constexpr const char* kServiceDisplayName = "Korvane Monitoring";
  static constexpr const char* kServiceName = "KvMon";

  // Runs the start-up steps: start-up files, captions, clearing the
  // statuses when the service is stopped, the first refresh, following the
  // service's state, the messenger notice.
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // --- state (read by the monitor dialogs through their context) ---
  TMonitoring Monitoring;
  int MonID = -1;
  bool MonitorEngine = false;

  // --- start-up ---
  // Creates the monitor file when missing (empty) and "Korvane.ini" from
  // "tmpset.ini" when missing; failures are ignored.
  static void EnsureStartupFiles();
  // Loads the catalogue the language value names and sets every caption.
  void LoadCaptions();
  void AdjustMenus();
  void ApplyLogRefreshInterval();
  // Tells, once per start until ticked off, that network messages cannot be
  // delivered. On Linux they go to users' terminals, so there is no service
  // that can be disabled: the notice shows only when MessengerDisabled says
  // so (tests set it).
  void CheckMessengerService();
  std::function<bool()> MessengerDisabled = [] { return false; };

  // --- the list ---
  // Reloads Monitoring and rebuilds the rows and the counter panels. A file
  // that cannot be loaded gives an empty list and its reason in panel 3.
  void RefreshList();
  // The refresh timer's tick: refresh, follow the service, keep the selected
  // row by index.
  void CheckTimerTimer();
  void LVMonitorListClick();
  // Interval text with its unit word in the current language.
  static std::string LocalizeInterval(const std::string& text);

  // --- commands ---
  void AddMonitor(MonitorDialogKind kind, int captionId, const QString& caption = QString());
  void EditSelected();
  void RemoveSelected();
  void SortByColumn(int column);
  void SwitchLanguage(const std::string& language);
  void OpenConfiguration();
  void ExportConfiguration();
  void ShowOptions();
  void ShowAbout();
  // The dialog for a row's type text; the kind, or none for the mail loop.
  static std::optional<std::pair<MonitorDialogKind, QString>> EditDialogFor(const QString& typeText);

  // --- monitoring ---
  void ToggleMonitoring(bool actOnService);
  void StartMonitoringService();
  void StopMonitoringService();
  void RestartMonitoringService();
  void SyncMonitoringState();
  void ClearMonitorStatus();
  // The service's state: 1 stopped, 4 running, 1000 unreadable, ...
  static int MonitoringServiceState();

  QTreeWidget* List() const { return list_; }
  QTimer* RefreshTimer() const { return checkTimer_; }
  // The image number that status panel 0 shows (0 on, 1 off).
  int StatusImage() const { return MonitorEngine ? 0 : 1; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QAction* NewAction(const char* name, const QString& design, std::function<void()> handler);
  QAction* ActionNamed(const char* name) const;
  void SetEditControlsEnabled(bool enabled);
  // Sizes the columns to their texts and headers, except those the user
  // sized; the first column takes the room that remains.
  void FitColumns();
  // Widens the window (up to 1024 pixels) until every toolbar button shows.
  void FitWidthToToolbar();
  void ShowMonitoringState();
  int SelectedRow() const;
  // Rewrites the whole monitor file from Monitoring (see main_window.cpp);
  // Dropped: sections of monitors removed from the list on purpose.
  void RewriteMonitorFile(const std::set<int>& dropped = {});
  void WriteServiceLog(const char* line);

  QTreeWidget* list_ = nullptr;
  QTreeWidget* lvLog_ = nullptr;
  QLabel* panels_[4] = {};
  QLabel* panelIcon_ = nullptr;
  QTimer* checkTimer_ = nullptr;
  QTimer* logTimer_ = nullptr;
  QMenu* popup_ = nullptr;
  std::vector<int> columnTags_ = std::vector<int>(6, 0);
  bool sortAscending_ = true;
  std::set<int> userSizedColumns_;
  bool fittingColumns_ = false;
};

}  // namespace korvane
