#pragma once
// The log viewer (TfrmLog): the text log of the installation, newest line
// first, with commands to empty, copy, save and print it. It reads the log
// once when it is made and keeps no link to the file. The main window shows
// it without waiting; it frees itself when it is closed.

#include <QDialog>

class QPlainTextEdit;

namespace korvane {

class LogViewer : public QDialog {
 public:
  explicit LogViewer(QWidget* parent = nullptr);

  void ClearLog();
  void SaveLog();
  void PrintLog();

  QPlainTextEdit* MLog;
};

}  // namespace korvane
