#pragma once
// What a window asks of the desktop: message boxes, confirmations, input
// boxes, file and folder choosers, printing, help pages, web pages and
// starting programs. Every window of the configuration program goes through
// this interface and never calls QMessageBox, QFileDialog and the like
// itself, so that a test replaces all of it by RecordingUiServices and never
// meets a real modal box.
//
// The process-wide instance is Ui(); tests install their own with
// ScopedUiServices. Every call runs on the user-interface thread.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "korvane/platform/scoped_override.h"

class QWidget;

namespace korvane {

class UiServices {
 public:
  virtual ~UiServices() = default;

  // An information box with an OK button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // An error box with an OK button.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // A question with Yes and No; True on Yes.
  virtual bool Confirm(QWidget* parent, const QString& text) = 0;
  // An input box with one line of text; empty when it was cancelled.
  virtual std::optional<QString> AskText(QWidget* parent, const QString& caption, const QString& prompt,
                                         const QString& initial) = 0;
  // A file chooser for an existing file. Filter is in Qt's form
  // ("mon File (*.mon)"). Empty when cancelled.
  virtual std::optional<QString> ChooseOpenFile(QWidget* parent, const QString& caption, const QString& filter) = 0;
  // A file chooser for a file to write. It does not ask before overwriting:
  // the caller knows the name it will really write and confirms that one.
  virtual std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter) = 0;
  // A folder chooser; empty when cancelled.
  virtual std::optional<QString> ChooseFolder(QWidget* parent, const QString& caption) = 0;
  // Prints Text after the print dialog; False when cancelled or failed.
  virtual bool PrintText(QWidget* parent, const QString& title, const QString& text) = 0;
  // Opens help page Topic ("Welcometopic.htm") in the desktop's browser.
  // Never raises: a page that cannot be shown is dropped.
  virtual void ShowHelp(const std::string& topic) = 0;
  // Opens a web address in the desktop's browser; False when it could not.
  virtual bool OpenUrl(const QString& url) = 0;
  // Starts Program (an absolute path) with Arguments detached, through the
  // suite's process runner; False when it could not be started.
  virtual bool StartProgram(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The double for tests: records every call as one line and answers from
// queues filled beforehand. Lines: "message: <text>", "error: <text>",
// "confirm: <text>", "ask: <prompt>", "open: <caption>", "save: <caption>",
// "folder: <caption>", "print: <title>", "help: <topic>", "url: <address>",
// "start: <program> <arg> ...". An empty queue answers No, cancelled or, for
// OpenUrl and StartProgram, success.
class RecordingUiServices : public UiServices {
 public:
  std::vector<std::string> calls;
  std::deque<bool> confirmAnswers;
  // A null QString (QString()) in these queues answers "cancelled".
  std::deque<QString> textAnswers;
  // The text each input box proposed, in order.
  std::vector<QString> textProposals;
  std::deque<QString> fileAnswers;  // open, save and folder choosers
  bool printSucceeds = true;
  bool startSucceeds = true;

  // The calls that begin with Prefix ("error: ").
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;

  void ShowMessage(QWidget* parent, const QString& text) override;
  void ShowError(QWidget* parent, const QString& text) override;
  bool Confirm(QWidget* parent, const QString& text) override;
  std::optional<QString> AskText(QWidget* parent, const QString& caption, const QString& prompt,
                                 const QString& initial) override;
  std::optional<QString> ChooseOpenFile(QWidget* parent, const QString& caption, const QString& filter) override;
  std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter) override;
  std::optional<QString> ChooseFolder(QWidget* parent, const QString& caption) override;
  bool PrintText(QWidget* parent, const QString& title, const QString& text) override;
  void ShowHelp(const std::string& topic) override;
  bool OpenUrl(const QString& url) override;
  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments) override;

 private:
  static std::optional<QString> Next(std::deque<QString>& answers);
};

// The instance in use: the one installed last, else the real boxes and
// choosers of Qt.
UiServices& Ui();
// Installs Services as the instance in use; returns the one before.
std::shared_ptr<UiServices> SetUiServices(std::shared_ptr<UiServices> services);

using ScopedUiServices = ScopedOverride<SetUiServices>;

}  // namespace korvane
