// Korvane: the configuration window of the monitoring suite.
//
//   Korvane                     the window (one per user; a second start
//                               ends at once without showing anything)
//   Korvane --screenshots DIR   writes pictures of the main window, of the
//                               windows it opens and of a few monitor
//                               dialogs, in English and German, into DIR
//                               and ends

#include <csignal>
#include <string>

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

#include "korvane/common/paths.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/main_window.h"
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

int WriteScreenshots(const QString& folder) {
  QDir().mkpath(folder);
  const std::string before = korvane::GetLocalizationLanguage();
  int failures = 0;
  for (const char* language : {"english", "german"}) {
    korvane::WriteMachineRegistryString(korvane::kKorvaneKey, "Language", language);
    korvane::MainWindow window;
    window.RefreshTimer()->stop();
    window.show();
    QApplication::processEvents();
    const QString file = folder + "/Korvane_" + language + ".png";
    if (!window.grab().save(file)) ++failures;
    // The windows opened from the main window, each as it first shows.
    const std::pair<const char*, QWidget*> windows[] = {
        {"Options", korvane::Dialogs().CreateOptionsDialog(&window).release()},
        {"Log", korvane::Dialogs().CreateLogViewer(&window)},
        {"Addressbook", korvane::Dialogs().CreateAddressBook(&window).release()},
        {"Tools", korvane::Dialogs().CreateUserTools(&window).release()},
    };
    for (const auto& [name, shown] : windows) {
      shown->show();
      QApplication::processEvents();
      if (!shown->grab().save(folder + "/" + name + "_" + language + ".png")) ++failures;
      delete shown;
    }
    // A few monitor dialogs for a new monitor, every page of the first.
    using korvane::MonitorDialogKind;
    for (const MonitorDialogKind kind : {MonitorDialogKind::Service, MonitorDialogKind::File, MonitorDialogKind::Host,
                                         MonitorDialogKind::Directory, MonitorDialogKind::Drive}) {
      auto dialog = korvane::Dialogs().CreateMonitorDialog(kind, {&window.Monitoring, -1}, &window);
      auto* pages = dialog->findChild<QTabWidget*>(QStringLiteral("pgcMain"));
      if (!pages) {
        ++failures;
        continue;
      }
      dialog->show();
      const int shownPages = kind == MonitorDialogKind::Service ? pages->count() : 1;
      for (int page = 0; page < shownPages; ++page) {
        if (!pages->isTabVisible(page)) continue;
        pages->setCurrentIndex(page);
        QApplication::processEvents();
        const QString shot = QStringLiteral("%1/%2_%3_%4.png")
                                 .arg(folder, dialog->objectName(), pages->widget(page)->objectName(), language);
        if (!dialog->grab().save(shot)) ++failures;
      }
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
