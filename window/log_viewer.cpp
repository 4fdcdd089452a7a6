/*
 * Shows the application log in a read-only, non-wrapping text view, with menus to clear, save,
 * print and copy it and to open help or an about box. The constructor builds the menus, wires each
 * action through Guarded and fills the view once from TAppLog. Closing the window deletes it.
 * SaveLog and PrintLog both work from the view's current text and refuse an empty view. ClearLog
 * empties both the stored log and the view.
 */
#include "korvane/window/log_viewer.h"

#include <QFileInfo>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include "korvane/config/app_log.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/ui_services.h"
#include "widget_helpers.h"

#ifndef KORVANE_HOMEPAGE
#define KORVANE_HOMEPAGE "https://www.halvik.example/"
#endif

namespace korvane {

namespace {

// clang-format off
constexpr CaptionEntry kCaptions[] = {
    {"mnuFile", 6},    {"TBClearLog", 62}, {"TBSaveLog", 63}, {"TBPrint", 64},
    {"TBExit", 65},    {"mnuEdit", 7},     {"TBCopy", 66},    {"mnuHelp", 10},
    {"TBHelp", 25},    {"TBHalvikHomepage", 26},
};
// clang-format on

}  // namespace

LogViewer::LogViewer(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfrmLog"));
  setWindowTitle(QStringLiteral("Log"));
  // Closing deletes the dialog, so a caller that only calls show on it need not keep or free the
  // pointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  resize(664, 437);

  auto* bar = new QMenuBar(this);
  auto menu = [&](const char* name, const QString& title) {
    QMenu* m = bar->addMenu(title);
    m->setObjectName(QString::fromUtf8(name));
    return m;
  };
  auto item = [&](QMenu* m, const char* name, const QString& text, std::function<void()> handler) {
    QAction* action = widgets::Action(name, text, this);
    m->addAction(action);
    connect(action, &QAction::triggered, this, Guarded(this, std::move(handler)));
    return action;
  };
  QMenu* mnuFile = menu("mnuFile", QStringLiteral("&File"));
  item(mnuFile, "TBClearLog", QStringLiteral("Clear &Log"), [this] { ClearLog(); });
  item(mnuFile, "TBSaveLog", QStringLiteral("&Save Log"), [this] { SaveLog(); });
  item(mnuFile, "TBPrint", QStringLiteral("&Print"), [this] { PrintLog(); });
  mnuFile->addSeparator();
  item(mnuFile, "TBExit", QStringLiteral("&Close"), [this] { close(); });
  QMenu* mnuEdit = menu("mnuEdit", QStringLiteral("&Edit"));
  item(mnuEdit, "TBCopy", QStringLiteral("&Copy"), [this] { MLog->copy(); });
  QMenu* mnuHelp = menu("mnuHelp", QStringLiteral("&Help"));
  item(mnuHelp, "TBHelp", QStringLiteral("H&elp"), [] { Ui().ShowHelp("Welcometopic.htm"); });
  item(mnuHelp, "TBHalvikHomepage", QStringLiteral("&Halvik Software Homepage"), [] {
    Ui().OpenUrl(QStringLiteral(KORVANE_HOMEPAGE));
  })->setVisible(false);
  item(mnuHelp, "TBInfo", QStringLiteral("&Info"), [this] {
    auto box = Dialogs().CreateAboutBox(this);
    // The about box's own title is kept and gets the looked-up text put in front of it.
    box->setWindowTitle(Text(133) + " " + box->windowTitle());
    box->exec();
  });

  MLog = widgets::Named<QPlainTextEdit>("MLog", this);
  MLog->setReadOnly(true);
  MLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* btnOK = widgets::Button("btnOK", QStringLiteral("&OK"), this);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::close);

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(bar);
  layout->addWidget(MLog, 1);
  layout->addWidget(btnOK, 0, Qt::AlignRight);
  // Only the names listed in kCaptions get looked-up texts, so TBInfo and btnOK keep the English
  // texts given above.
  ApplyCaptions(this, kCaptions);

  RunGuarded(this, [this] {
    TAppLog log;
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(log.Lines.size()));
    // Walking log.Lines backwards puts its last entry on the first line of the view.
    for (auto it = log.Lines.rbegin(); it != log.Lines.rend(); ++it) lines << QString::fromStdString(*it);
    MLog->setPlainText(lines.join('\n'));
  });
}

void LogViewer::ClearLog() {
  // A declined confirmation leaves both the stored log and the view untouched.
  if (!Ui().Confirm(this, Text(67))) return;
  ClearAppLog();
  MLog->clear();
}

void LogViewer::SaveLog() {
  // An empty view shows an error and opens no file dialog at all.
  if (MLog->document()->isEmpty()) {
    Ui().ShowError(this, Text(69));
    return;
  }
  const auto chosen = Ui().ChooseSaveFile(this, QString(), "Text " + Text(42) + " (*.txt)");
  if (!chosen) return;
  // The file written always ends in ".txt"; the question about replacing a
  // file is asked for that name, not for the one typed.
  const QString target = widgets::ChangeFileExt(*chosen, QStringLiteral(".txt"));
  if (QFileInfo::exists(target) && !Ui().Confirm(this, Text(863).arg(target))) return;
  QSaveFile out(target);
  // Lines are joined with CR LF and one more CR LF is appended, so "a\nb" is written as
  // "a\r\nb\r\n" in UTF-8.
  const QByteArray bytes = MLog->toPlainText().replace('\n', QStringLiteral("\r\n")).toUtf8() + "\r\n";
  // A short write skips the commit, and QSaveFile then discards its temporary file. The target is
  // replaced only when open, the full write and commit all succeed. Otherwise the error names the
  // target.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
    Ui().ShowError(this, Text(866).arg(target, out.errorString()));
}

void LogViewer::PrintLog() {
  if (MLog->document()->isEmpty()) {
    Ui().ShowError(this, Text(68));
    return;
  }
  // The print service lays the lines out page by page, so no line is drawn
  // below the printable area.
  Ui().PrintText(this, windowTitle(), MLog->toPlainText());
}

}  // namespace korvane
