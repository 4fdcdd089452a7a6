#pragma once
// The options dialog (TfrmOptions): the program settings of "Korvane.ini"
// (TConfiguration) and the SMS gateway's "SMS/SMS.ini" (TSMSConfig), the
// monitoring service's start type, the test mail, the test SMS and the
// database reset.
//
// The dialog keeps no settings object: opening copies freshly loaded
// settings into the controls, and saving (OK or Apply) loads them again,
// sets what the dialog shows and saves. Settings the dialog does not show,
// and those of its hidden page (the proxy), keep their stored values.
// "Korvane.ini" and "SMS.ini" are saved independently: a failure of one
// names its file and the other is still saved. OK closes the dialog after a
// save that succeeded, whether it was pressed with the mouse or the keyboard;
// Apply saves and keeps it open; Cancel stores nothing that was not applied.

#include <string>
#include <vector>

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace korvane {

class OptionsDialog : public QDialog {
 public:
  // Page order of PageControl (the hidden proxy page counts).
  enum Page { General, Email, SMSDevice, NetSend, Log, Proxy, Summary };

  explicit OptionsDialog(QWidget* parent = nullptr);

  // The help page of Page ("General2.htm"), chosen by the page itself.
  static std::string HelpTopic(int page);

  // Saves both files (btnOK and btnApply). True when both were saved; a
  // failure shows an error naming the file(s) concerned. The input check
  // runs first and stops the save with its error.
  bool SaveSettings();

  QTabWidget* PageControl;

 private:
  void BuildGeneralPage();
  void BuildEmailPage();
  void BuildSmsPage();
  void BuildNetSendPage();
  void BuildLogPage();
  void BuildProxyPage();
  void BuildSummaryPage();
  void LoadSettings();
  void ConnectChangeHandlers();
  void UpdateEnabledControls();
  void UpdateTabInfo(const QString& text);
  QString CheckInput(QWidget** field) const;
  void SendTestMail();
  void SendTestSms();
  void ResetDatabase();
  void BrowseSummaryFile();
  void ShowSummary();
  void ShowLog();
  void ClearLog();
  void DetectProxy();
  void ShowHelpOfPage();

  QLabel* lblTabInfo;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnApply;
  QPushButton* btnHelp;

  // General
  QRadioButton* rbAutostart;
  QRadioButton* rbManually;
  QCheckBox* cbAlwaysNotify;
  QLabel* lblAlwaysNotify;
  QSpinBox* txtMaxAlerts;
  QCheckBox* cbTray;
  // E-mail
  QLineEdit* txtSMTPHost;
  QLineEdit* txtSMTPUsername;
  QLineEdit* txtSMTPPWD;
  QLineEdit* txtSMTPPort;
  QCheckBox* cbAuthentication;
  QLineEdit* txtSMTPSenderAddress;
  QLineEdit* txtSMTPSubject;
  QCheckBox* cbHighPriority;
  QCheckBox* cbSendHTMLAlert;
  QLineEdit* txtDefaultRecipient;
  // SMS
  QComboBox* cbComPort;
  QComboBox* cbBaudRate;
  QLineEdit* txtSMSDefaultRecipient;
  QCheckBox* cbPin;
  QLineEdit* txtPIN;
  QComboBox* cbDataFormat;
  QLineEdit* txtSMSLogFile;
  // Network messages
  QLineEdit* txtNetSendDefault;
  // Logging
  QCheckBox* cbLog;
  QLabel* lblMaxSize;
  QSpinBox* txtLogfileSize;
  QLabel* lblKB;
  QRadioButton* cbOverwriteLog;
  QRadioButton* cbBackupLog;
  QSpinBox* txtLogRefresh;
  QPushButton* btnShowLog;
  QPushButton* btnClearLog;
  QCheckBox* cbDbLog;
  // Proxy (hidden page)
  QLineEdit* txtProxyServer;
  QLineEdit* txtProxyPort;
  QLineEdit* txtSOCKSProxy;
  QLineEdit* txtSOCKSPort;
  QLineEdit* txtProxyUsername;
  QLineEdit* txtProxyPassword;
  // The stored proxy port, kept when the edit holds no usable number.
  int storedProxyPort_ = 0;
  // Status report
  QCheckBox* cbGenerateSummary;
  QLineEdit* txtSummaryFile;
  QSpinBox* txtSummaryInterval;
  QLineEdit* txtLogonUsername;
  QLineEdit* txtLogonPassword;
  QLineEdit* txtLogonComputername;
  // The report page's controls that follow cbGenerateSummary.
  std::vector<QWidget*> summaryControls_;
};

}  // namespace korvane
