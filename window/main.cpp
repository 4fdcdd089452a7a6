// Korvane: the configuration window of the monitoring suite.
//
//   Korvane                     the window (one per user; a second start
//                               ends at once without showing anything)
//   Korvane --screenshots DIR   writes pictures of the main window, of
//                               every window it opens and of every page of
//                               the options dialog and of each monitor
//                               dialog, in English and German, into DIR
//                               and ends

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

#include "korvane/common/paths.h"
#include "korvane/window/action_editors.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/main_window.h"
#include "korvane/window/pickers.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/single_instance.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  // Nothing can be done about a full pipe inside a signal handler.
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the main window as File > Exit does.
void CloseOnTerminate(QWidget* window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] { window->close(); });
  std::signal(SIGTERM, OnTerminate);
  std::signal(SIGINT, OnTerminate);
}

// Shows Window, lets it lay out and saves its picture as Folder/Name.png;
// False when the picture could not be written.
bool Shoot(QWidget* window, const QString& folder, const QString& name) {
  window->show();
  QApplication::processEvents();
  return window->grab().save(folder + "/" + name + ".png");
}

// Every visible page of the tab control Pages of Window, one picture each,
// named Prefix_<page>_<language>; the number of pictures that failed.
int ShootPages(QWidget* window, QTabWidget* pages, const QString& folder, const QString& prefix,
               const QString& language) {
  int failures = 0;
  window->show();
  for (int page = 0; page < pages->count(); ++page) {
    if (!pages->isTabVisible(page)) continue;
    pages->setCurrentIndex(page);
    const QString name = QStringLiteral("%1_%2_%3").arg(prefix, pages->widget(page)->objectName(), language);
    if (!Shoot(window, folder, name)) ++failures;
  }
  return failures;
}

int WriteScreenshots(const QString& folder) {
  using korvane::Dialogs;
  QDir().mkpath(folder);
  const std::string before = korvane::GetLocalizationLanguage();
  int failures = 0;
  for (const char* name : {"english", "german"}) {
    const QString language = QString::fromLatin1(name);
    korvane::WriteMachineRegistryString(korvane::kKorvaneKey, "Language", name);
    korvane::MainWindow window;
    window.RefreshTimer()->stop();
    if (!Shoot(&window, folder, "Korvane_" + language)) ++failures;

    // The options dialog, page by page.
    {
      auto options = Dialogs().CreateOptionsDialog(&window);
      if (auto* pages = options->findChild<QTabWidget*>(QStringLiteral("PageControl")))
        failures += ShootPages(options.get(), pages, folder, QStringLiteral("Options"), language);
      else ++failures;
    }
    // The other windows, each as it first shows.
    std::vector<std::pair<QString, std::unique_ptr<QWidget>>> windows;
    windows.emplace_back("Log", Dialogs().CreateLogViewer(&window));
    windows.emplace_back("Addressbook", Dialogs().CreateAddressBook(&window));
    windows.emplace_back("Tools", Dialogs().CreateUserTools(&window));
    windows.emplace_back("About", Dialogs().CreateAboutBox(&window));
    windows.emplace_back("Credentials", Dialogs().CreateCredentials(&window));
    windows.emplace_back("RestartNotice", Dialogs().CreateRestartNotice(&window));
    windows.emplace_back("WarnMessenger", Dialogs().CreateWarnMessenger(&window));
    windows.emplace_back("ActionChooser", Dialogs().CreateActionChooser(&window));
    for (int kind = 0; kind <= 7; ++kind)
      if (auto editor = Dialogs().CreateActionEditor(kind, &window))
        windows.emplace_back(QStringLiteral("ActionEditor%1").arg(kind), std::move(editor));
    windows.emplace_back("UrlValue", Dialogs().CreateUrlValueDialog(&window));
    windows.emplace_back("ServicePicker", Dialogs().CreateServicePicker(&window));
    windows.emplace_back("ProcessPicker", Dialogs().CreateProcessPicker(&window));
    for (auto& [shot, shown] : windows) {
      if (!shown || !Shoot(shown.get(), folder, shot + "_" + language)) ++failures;
      shown.reset();
    }
    // Every monitor dialog for a new monitor, every page.
    using korvane::MonitorDialogKind;
    for (int kind = 0; kind <= static_cast<int>(MonitorDialogKind::Script); ++kind) {
      auto dialog = Dialogs().CreateMonitorDialog(static_cast<MonitorDialogKind>(kind), {&window.Monitoring, -1}, &window);
      auto* pages = dialog ? dialog->findChild<QTabWidget*>(QStringLiteral("pgcMain")) : nullptr;
      if (!pages) {
        ++failures;
        continue;
      }
      failures += ShootPages(dialog.get(), pages, folder, dialog->objectName(), language);
    }
  }
  korvane::WriteMachineRegistryString(korvane::kKorvaneKey, "Language", before);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::SingleInstanceGuard instance;
  if (!instance.TryAcquire()) return 0;

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Korvane Service Manager"));
  const QStringList args = QApplication::arguments();
  if (args.size() >= 3 && args[1] == QStringLiteral("--screenshots")) return WriteScreenshots(args[2]);

  korvane::MainWindow window;
  CloseOnTerminate(&window);
  window.show();
  return QApplication::exec();
}
