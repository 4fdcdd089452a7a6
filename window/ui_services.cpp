// The Qt desktop services and their recording double.

#include "korvane/window/ui_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QUrl>

#include "korvane/common/desktop.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace {

// With a null parent the caption is empty; otherwise each box borrows the title of the top-level
// window it was raised from.
QString WindowTitle(QWidget* parent) {
  return parent && parent->window() ? parent->window()->windowTitle() : QString();
}

// The real boxes and choosers of Qt.
class QtUiServices : public UiServices {
 public:
  void ShowMessage(QWidget* parent, const QString& text) override {
    QMessageBox::information(parent, WindowTitle(parent), text, QMessageBox::Ok);
  }

  void ShowError(QWidget* parent, const QString& text) override {
    QMessageBox::critical(parent, WindowTitle(parent), text, QMessageBox::Ok);
  }

  bool Confirm(QWidget* parent, const QString& text) override {
    // The default button is No, so pressing Enter without choosing answers No; any result other
    // than Yes returns false.
    return QMessageBox::question(parent, WindowTitle(parent), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }

  std::optional<QString> AskText(QWidget* parent, const QString& caption, const QString& prompt,
                                 const QString& initial) override {
    // The ok flag separates Cancel from an accepted empty entry: accepting an empty line returns
    // an empty value, while Cancel returns nullopt.
    bool ok = false;
    const QString text = QInputDialog::getText(parent, caption, prompt, QLineEdit::Normal, initial, &ok);
    if (!ok) return std::nullopt;
    return text;
  }

  std::optional<QString> ChooseOpenFile(QWidget* parent, const QString& caption, const QString& filter) override {
    // The chooser returns an empty name when cancelled, which is mapped to nullopt.
    const QString name = QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    if (name.isEmpty()) return std::nullopt;
    return name;
  }

  std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& caption, const QString& filter) override {
    // With DontConfirmOverwrite, picking an existing file returns its name without a replace
    // prompt.
    const QString name = QFileDialog::getSaveFileName(parent, caption, QString(), filter, nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty()) return std::nullopt;
    return name;
  }

  std::optional<QString> ChooseFolder(QWidget* parent, const QString& caption) override {
    const QString name = QFileDialog::getExistingDirectory(parent, caption);
    if (name.isEmpty()) return std::nullopt;
    return name;
  }

  // Returns false when the print dialog is cancelled; otherwise the text is printed as plain text,
  // and the result is whether the printer ended outside its error state. The document name becomes
  // the print job's title.
  bool PrintText(QWidget* parent, const QString& title, const QString& text) override {
    QPrinter printer;
    printer.setDocName(title);
    QPrintDialog dialog(&printer, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    QTextDocument document;
    document.setPlainText(text);
    document.print(&printer);
    return printer.printerState() != QPrinter::Error;
  }

  void ShowHelp(const std::string& topic) override {
    try {
      ShowHelpTopic(topic);
    } catch (const std::exception&) {
      // Without an installation folder there is no help page to show; help
      // is never worth an error box.
    }
  }

  bool OpenUrl(const QString& url) override { return QDesktopServices::openUrl(QUrl(url)); }

  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments) override {
    // The program goes first, as argv zero, followed by the arguments in order.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    // With wait off, the call returns once the process has started, so the result says only
    // whether it started, not how it ended.
    options.wait = false;
    return RunProcess(argv, options).started;
  }
};

}  // namespace

// ------------------------------------------------------------------ double

std::vector<std::string> RecordingUiServices::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  // A starts-with test: the prefix "confirm: " matches "confirm: Delete?" but not "error: confirm:
  // x". An empty prefix matches every call.
  for (const auto& call : calls)
    if (call.rfind(prefix, 0) == 0) result.push_back(call);
  return result;
}

// Each call is recorded as "kind: text", and CallsStartingWith filters on that kind prefix.
void RecordingUiServices::ShowMessage(QWidget*, const QString& text) { calls.push_back("message: " + text.toStdString()); }

void RecordingUiServices::ShowError(QWidget*, const QString& text) { calls.push_back("error: " + text.toStdString()); }

bool RecordingUiServices::Confirm(QWidget*, const QString& text) {
  calls.push_back("confirm: " + text.toStdString());
  // Queued answers are used in call order; once the queue runs out, every further Confirm answers
  // false, like the real box's default No.
  if (confirmAnswers.empty()) return false;
  const bool answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

std::optional<QString> RecordingUiServices::AskText(QWidget*, const QString&, const QString& prompt,
                                                    const QString& initial) {
  calls.push_back("ask: " + prompt.toStdString());
  // The prompt goes into calls, and the initial text goes into textProposals, so a test can check
  // what the dialog would have offered.
  textProposals.push_back(initial);
  return Next(textAnswers);
}

// An empty queue gives nullopt. A null QString in the queue stands for a cancel, while an empty
// but non-null string is returned as an accepted empty answer.
std::optional<QString> RecordingUiServices::Next(std::deque<QString>& answers) {
  if (answers.empty()) return std::nullopt;
  const QString answer = answers.front();
  answers.pop_front();
  if (answer.isNull()) return std::nullopt;
  return std::optional<QString>(std::in_place, answer);
}

std::optional<QString> RecordingUiServices::ChooseOpenFile(QWidget*, const QString& caption, const QString&) {
  calls.push_back("open: " + caption.toStdString());
  // Open, save and folder choosers share fileAnswers, so the queued names are taken in call order
  // across all three.
  return Next(fileAnswers);
}

std::optional<QString> RecordingUiServices::ChooseSaveFile(QWidget*, const QString& caption, const QString&) {
  calls.push_back("save: " + caption.toStdString());
  return Next(fileAnswers);
}

std::optional<QString> RecordingUiServices::ChooseFolder(QWidget*, const QString& caption) {
  calls.push_back("folder: " + caption.toStdString());
  return Next(fileAnswers);
}

bool RecordingUiServices::PrintText(QWidget*, const QString& title, const QString&) {
  calls.push_back("print: " + title.toStdString());
  return printSucceeds;
}

void RecordingUiServices::ShowHelp(const std::string& topic) { calls.push_back("help: " + topic); }

bool RecordingUiServices::OpenUrl(const QString& url) {
  calls.push_back("url: " + url.toStdString());
  // Always reports success.
  return true;
}

bool RecordingUiServices::StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = "start: " + program;
  // Arguments are joined by single spaces, so one argument that contains a space looks the same as
  // two arguments.
  for (const auto& a : arguments) line += " " + a;
  calls.push_back(line);
  return startSucceeds;
}

// ---------------------------------------------------------------- instance

namespace {
std::shared_ptr<UiServices>& Current() {
  // The Qt services are created on the first call to Ui or SetUiServices; the reference lets
  // SetUiServices replace the stored pointer.
  static std::shared_ptr<UiServices> current = std::make_shared<QtUiServices>();
  return current;
}
}  // namespace

// A reference taken here stays valid only while its object is still owned, either by Current or by
// whoever holds the pointer that SetUiServices returned.
UiServices& Ui() { return *Current(); }

std::shared_ptr<UiServices> SetUiServices(std::shared_ptr<UiServices> services) {
  // The current pointer is copied before the swap, so the caller gets the old object back. For
  // example, SetUiServices(recorder) returns the Qt services, and passing them back restores them.
  // A null argument installs a fresh Qt instance.
  auto previous = Current();
  Current() = services ? std::move(services) : std::make_shared<QtUiServices>();
  return previous;
}

}  // namespace korvane
