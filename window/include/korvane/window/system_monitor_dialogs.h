#pragma once
// The monitor dialogs of drives, web sites, scripts, event logs,
// directories, users and groups and ISDN controllers, built on
// MonitorDialogFrame, one file each (window/<kind>_monitor_dialog.cpp). The
// widgets bound to a key carry the key's name as objectName. The event-log,
// directory and ISDN dialogs are declared here, with public members, because
// tests drive what they add to the frame; the others live in their files.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/window/monitor_dialog_frame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace korvane {

// New entries of the event log that match a filter ("EVENTLOG"). Its
// recipients are address-book names, stored in AlertRecipients alone.
class EventLogMonitorDialog : public MonitorDialogFrame {
 public:
  // Picks one of `names` (the address book's entries); nothing when
  // cancelled. Tests replace it; by default a list box.
  using RecipientChooser = std::function<std::optional<QString>(QWidget* parent, const QStringList& names)>;

  EventLogMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QComboBox* cbLogFile;
  QComboBox* cbEventSources;
  QCheckBox* cbEventType_Error;
  QCheckBox* cbEventType_Information;
  QCheckBox* cbEventType_Warning;
  QCheckBox* cbEventType_Auditsuccess;
  QCheckBox* cbEventType_AuditFailure;
  QLineEdit* txtEventCategory;
  QLineEdit* txtEventID;
  QLineEdit* txtEventUser;
  QCheckBox* cbCheckDescription;
  QLineEdit* txtDescription;
  QLineEdit* txtHost;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;
  // What could not be read from the event-log layer; hidden when all was.
  QLabel* lblEventLogProblem;

  // Refills the log and source lists from the event-log layer, keeping the
  // chosen log and the source text.
  void FillEventLogLists();
  // Adds a recipient picked from the address book.
  void AddRecipientFromAddressBook();

  // The chooser used by AddRecipientFromAddressBook (process-wide; tests
  // install their own and restore the previous one).
  static RecipientChooser SetRecipientChooser(RecipientChooser chooser);

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;

 private:
  std::string storedLogFile_;
};

// The notification flags of an event-log monitor from its recipients, as
// the address book gives them: a name whose entry has an e-mail address
// sets EMailNotification, a host NetSendNotification, a phone
// SMSNotification; a name without entry sets nothing. `names` is the
// comma-joined list.
struct NotificationFlags {
  bool email = false, netSend = false, sms = false;
};
NotificationFlags NotificationFlagsOf(const std::string& names);

// A directory, its size, its files and their age ("DIRECTORY").
class DirectoryMonitorDialog : public MonitorDialogFrame {
 public:
  DirectoryMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QLineEdit* txtDirectory;
  QPushButton* btnChooseDir;
  QPushButton* btnCredentials;
  QCheckBox* cbDirExists;
  QCheckBox* cbDirChange;
  QCheckBox* cbSizeOver;
  QLineEdit* txtExtValue;
  QComboBox* cbExtValue;
  QCheckBox* cbSizeBelow;
  QLineEdit* txtUnderneathValue;
  QComboBox* cbUndernaethValue;
  QCheckBox* cbDirContains;
  QLineEdit* txtExtension;
  QLineEdit* txtCheckString;
  QCheckBox* cbOldFiles;
  QLineEdit* txtFileTime;
  QComboBox* cbFileTimeValues;
  QLineEdit* txtFileFilter;
  QComboBox* cbFileAgeType;
  QCheckBox* cbCheckFileCount;
  QLineEdit* txtFileTresh;
  QCheckBox* cbFileCount;
  QLineEdit* txtFileCount;

  void ChooseDirectory();
  // The credentials prompt; OK takes its three values.
  void EditCredentials();
  // The credentials as they will be stored (computer, user, password).
  std::string credHost, credUsername, credPassword;

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;

 private:
  void ApplyEnabledStates();
};

// The ISDN probe's answer to "/count".
struct IsdnProbeAnswer {
  // The number of controllers, when the probe gave one.
  std::optional<int> count;
  // Why there is none, for the user; empty when the probe answered.
  QString problem;
};

// Runs `program` with "/count", waiting at most `limit` (then it is ended).
// The first line the probe writes, a decimal number, is its answer; a probe
// that writes nothing answers with its exit code. Never raises.
IsdnProbeAnswer CountIsdnControllers(const std::string& program, std::chrono::milliseconds limit);

// The ISDN controllers 1 to 10 of the computer ("ISDN").
class IsdnMonitorDialog : public MonitorDialogFrame {
 public:
  IsdnMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QCheckBox* cbCtrl[10];
  // What went wrong with the probe; hidden when it answered.
  QLabel* lblProbeProblem;

  // The probe the dialog runs, and how long it waits for it: by default
  // GetProgramDir() + "KorvaneIsdnProbe/KorvaneIsdnProbe" and 10 seconds.
  // Tests set their own; an empty program returns to the default.
  static void SetProbe(std::string program, std::chrono::milliseconds limit);

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;

 private:
  void EnableControllers();
};

std::unique_ptr<MonitorDialog> CreateDriveMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateWebSiteMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateScriptMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateEventLogMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateDirectoryMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateUserGroupMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateIsdnMonitorDialog(const MonitorDialogContext& context, QWidget* parent);

}  // namespace korvane
