/*
 * Keeps a list of external tools in an INI file, one numbered section per tool holding its title,
 * program, working folder and parameters. LoadUserTools and SaveUserTools read and rewrite the
 * whole list at once. RunUserTool reloads the file and starts one entry by its index, and
 * AddUserToolActions adds one menu item per entry that calls it. UserToolsDialog edits an
 * in-memory copy of the list and uses ToolPropsDialog for single entries. Adds and edits are
 * written at once, while deletions and moves reach the file through Close.
 */
#include "korvane/window/user_tools.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "korvane/common/paths.h"
#include "korvane/common/system_utils.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/ui_services.h"
#include "widget_helpers.h"

namespace korvane {

using widgets::Button;
using widgets::FromStd;
using widgets::ToStd;

std::string UserToolsFileName() { return GetProgramDir() + "Tools.ini"; }

std::vector<UserTool> LoadUserTools(const std::string& fileName) {
  std::vector<UserTool> tools;
  IniFile(fileName).Read([&](const IniDocument& doc) {
    // Sections are read by the names "0" up to count minus one, and any missing key reads as an
    // empty string.
    const int count = CountNumberedSections(doc);
    for (int i = 0; i < count; ++i) {
      const std::string section = std::to_string(i);
      tools.push_back({doc.ReadString(section, "Title", ""), doc.ReadString(section, "App", ""),
                       doc.ReadString(section, "Dir", ""), doc.ReadString(section, "Param", "")});
    }
  });
  return tools;
}

void SaveUserTools(const std::string& fileName, const std::vector<UserTool>& tools) {
  // Rebuilt in the file's own encoding, so a Unicode file keeps its text.
  IniFile(fileName).Update([&](IniDocument& current) {
    // The rebuilt document holds only the sections 0 up to size minus one before it replaces the
    // current one. Shrinking the list from three tools to two therefore drops section "2".
    IniDocument doc = IniDocument::InEncodingOf(current);
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const std::string section = std::to_string(i);
      doc.WriteString(section, "Title", tools[i].title);
      doc.WriteString(section, "App", tools[i].app);
      doc.WriteString(section, "Dir", tools[i].dir);
      doc.WriteString(section, "Param", tools[i].param);
    }
    current.ReplaceWith(std::move(doc));
  });
}

bool RunUserTool(const std::string& fileName, int index) {
  // The file is read again on each run, so the index refers to the file as it is at click time. If
  // the list shrinks from three to two after the menu was built, index 2 returns false.
  const auto tools = LoadUserTools(fileName);
  if (index < 0 || index >= static_cast<int>(tools.size()) || tools[index].app.empty()) return false;
  const UserTool& tool = tools[index];
  std::vector<std::string> argv = {tool.app};
  // The parameter string is split into separate arguments that are passed straight to the process,
  // not through a shell.
  for (auto& argument : SplitParameters(tool.param)) argv.push_back(std::move(argument));
  ProcessOptions options;
  options.wait = false;
  // The tool runs in its own working folder, as its entry says.
  options.workingDir = tool.dir;
  return RunProcess(argv, options).started;
}

void AddUserToolActions(QMenu* menu, const std::string& fileName) {
  const auto tools = LoadUserTools(fileName);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    QAction* action = widgets::Action(("mnuUserTool" + std::to_string(i)).c_str(), FromStd(tools[i].title), menu);
    menu->addAction(action);
    const int index = static_cast<int>(i);
    // The app name is captured when the menu is built, only for the error text. Using the menu as
    // context ends the connection together with the menu.
    QObject::connect(action, &QAction::triggered, menu, [menu, fileName, index, app = tools[i].app] {
      if (!RunUserTool(fileName, index)) Ui().ShowError(menu, Text(868).arg(FromStd(app)));
    });
  }
}

// ----------------------------------------------------------- entry dialog

namespace {

// clang-format off
constexpr CaptionEntry kPropsCaptions[] = {
    {"TfrmToolsProps", 52}, {"lblTitle", 58},   {"lblProgram", 55}, {"lblWorkingDir", 56},
    {"lblParams", 57},      {"btnCancel", 1},   {"btnBrowse", 54},
};
constexpr CaptionEntry kToolsCaptions[] = {
    {"btnAdd", 3}, {"btnEdit", 4}, {"btnDelete", 5}, {"btnClose", 51},
};
// clang-format on

}  // namespace

ToolPropsDialog::ToolPropsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfrmToolsProps"));
  txtTitle = widgets::Edit("txtTitle", this);
  txtProgram = widgets::Edit("txtProgram", this);
  txtDir = widgets::Edit("txtDir", this);
  txtParameters = widgets::Edit("txtParameters", this);
  btnOK = Button("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  auto* btnCancel = Button("btnCancel", QStringLiteral("Cancel"), this);
  auto* btnBrowse = Button("btnBrowse", QStringLiteral("&Browse..."), this);
  auto* grid = new QGridLayout(this);
  // The edit column takes any extra width.
  grid->setColumnStretch(1, 1);
  grid->addWidget(widgets::Label("lblTitle", QStringLiteral("Title"), this), 0, 0);
  grid->addWidget(txtTitle, 0, 1, 1, 2);
  grid->addWidget(widgets::Label("lblProgram", QStringLiteral("Program"), this), 1, 0);
  grid->addWidget(txtProgram, 1, 1);
  grid->addWidget(btnBrowse, 1, 2);
  grid->addWidget(widgets::Label("lblWorkingDir", QStringLiteral("Working Dir"), this), 2, 0);
  grid->addWidget(txtDir, 2, 1, 1, 2);
  grid->addWidget(widgets::Label("lblParams", QStringLiteral("Parameters"), this), 3, 0);
  grid->addWidget(txtParameters, 3, 1, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  grid->addLayout(buttons, 4, 0, 1, 3);
  ApplyCaptions(this, kPropsCaptions);
  // The dialog closes only when Check reports both fields filled.
  connect(btnOK, &QPushButton::clicked, this, Guarded(this, [this] {
            if (Check()) accept();
          }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnBrowse, &QPushButton::clicked, this, Guarded(this, [this] { Browse(); }));
}

void ToolPropsDialog::SetTool(const UserTool& tool) {
  txtTitle->setText(FromStd(tool.title));
  txtProgram->setText(FromStd(tool.app));
  txtDir->setText(FromStd(tool.dir));
  txtParameters->setText(FromStd(tool.param));
}

UserTool ToolPropsDialog::Tool() const {
  return {ToStd(txtTitle->text()), ToStd(txtProgram->text()), ToStd(txtDir->text()), ToStd(txtParameters->text())};
}

bool ToolPropsDialog::Check() {
  // Both checks run, so the user learns of both missing fields at once.
  const bool noTitle = txtTitle->text().isEmpty();
  const bool noProgram = txtProgram->text().isEmpty();
  if (noTitle) Ui().ShowMessage(this, Text(60));
  if (noProgram) Ui().ShowMessage(this, Text(61));
  // Focus goes to the first missing field, with the title before the program.
  if (noTitle) txtTitle->setFocus(Qt::OtherFocusReason);
  else if (noProgram) txtProgram->setFocus(Qt::OtherFocusReason);
  return !noTitle && !noProgram;
}

void ToolPropsDialog::Browse() {
  // The filter shows all files; a cancel leaves every field unchanged.
  const auto file = Ui().ChooseOpenFile(this, QString(), Text(59) + " (*)");
  if (!file) return;
  txtProgram->setText(*file);
  // The working folder is overwritten with the chosen program's folder plus a trailing slash. For
  // example, "/opt/x/run" gives "/opt/x/".
  txtDir->setText(FromStd(IncludeTrailingSlash(ToStd(QFileInfo(*file).absolutePath()))));
}

// ------------------------------------------------------------ tools list

UserToolsDialog::UserToolsDialog(QWidget* parent, std::string fileName)
    : QDialog(parent), fileName_(std::move(fileName)) {
  setObjectName(QStringLiteral("TfrmTools"));
  setWindowTitle(QStringLiteral("Tools"));
  LBTools = widgets::Named<QListWidget>("LBTools", this);
  auto* btnAdd = Button("btnAdd", QStringLiteral("&Add"), this);
  btnEdit_ = Button("btnEdit", QStringLiteral("&Edit"), this);
  btnDelete_ = Button("btnDelete", QStringLiteral("&Delete"), this);
  auto* btnClose = Button("btnClose", QStringLiteral("&Close"), this);
  auto* btnUp = widgets::Named<QToolButton>("btnUp", this);
  btnUp->setArrowType(Qt::UpArrow);
  auto* btnDown = widgets::Named<QToolButton>("btnDown", this);
  btnDown->setArrowType(Qt::DownArrow);

  auto* side = new QVBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{btnAdd, btnEdit_, btnDelete_}) side->addWidget(w);
  side->addStretch(1);
  side->addWidget(btnUp);
  side->addWidget(btnDown);
  side->addStretch(1);
  side->addWidget(btnClose);
  auto* body = new QHBoxLayout;
  auto* listSide = new QVBoxLayout;
  listSide->addWidget(widgets::Label("lblTools", QStringLiteral("Tools"), this));
  listSide->addWidget(LBTools, 1);
  body->addLayout(listSide, 1);
  body->addLayout(side);
  setLayout(body);
  ApplyCaptions(this, kToolsCaptions);

  connect(btnAdd, &QPushButton::clicked, this, Guarded(this, [this] { AddTool(); }));
  connect(btnEdit_, &QPushButton::clicked, this, Guarded(this, [this] { EditTool(); }));
  connect(btnDelete_, &QPushButton::clicked, this, Guarded(this, [this] { DeleteTool(); }));
  connect(btnUp, &QToolButton::clicked, this, Guarded(this, [this] { MoveUp(); }));
  connect(btnDown, &QToolButton::clicked, this, Guarded(this, [this] { MoveDown(); }));
  connect(btnClose, &QPushButton::clicked, this, Guarded(this, [this] { CloseAndSave(); }));
  connect(LBTools, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  connect(LBTools, &QListWidget::itemDoubleClicked, this, Guarded(this, [this] { EditTool(); }));

  // The file is read once; from here on the dialog works on this copy.
  tools_ = LoadUserTools(fileName_);
  // No row is selected, so Edit and Delete start out disabled.
  ShowTools(-1);
}

// The whole list is rebuilt from tools_, and -1 leaves no row current.
void UserToolsDialog::ShowTools(int selected) {
  LBTools->clear();
  for (const auto& tool : tools_) LBTools->addItem(FromStd(tool.title));
  LBTools->setCurrentRow(selected);
  UpdateButtons();
}

int UserToolsDialog::SelectedRow() const {
  const auto selected = LBTools->selectedItems();
  return selected.isEmpty() ? -1 : LBTools->row(selected.front());
}

void UserToolsDialog::UpdateButtons() {
  // A row counts as chosen only when selected: the focus alone makes the
  // first row current without selecting it.
  const bool selected = SelectedRow() >= 0;
  btnEdit_->setEnabled(selected);
  btnDelete_->setEnabled(selected);
}

void UserToolsDialog::WriteTools() {
  // A failed write shows the exception text, and the dialog stays open with the change still in
  // tools_.
  try {
    SaveUserTools(fileName_, tools_);
  } catch (const std::exception& e) {
    Ui().ShowError(this, QString::fromUtf8(e.what()));
  }
}

// For an add the dialog starts blank. The tool is changed only when the dialog is accepted.
bool UserToolsDialog::EditEntry(UserTool& tool, bool isUpdate) {
  ToolPropsDialog dialog(this);
  if (isUpdate) dialog.SetTool(tool);
  if (dialog.exec() != QDialog::Accepted) return false;
  tool = dialog.Tool();
  return true;
}

void UserToolsDialog::AddTool() {
  UserTool tool;
  if (!EditEntry(tool, false)) return;
  tools_.push_back(tool);
  WriteTools();
  // SelectedRow is read before ShowTools clears the list, so the earlier selection is kept and the
  // new tool at the end is not selected.
  ShowTools(SelectedRow());
}

void UserToolsDialog::EditTool() {
  const int row = SelectedRow();
  // Any row that does not match an entry in tools_ is ignored.
  if (row < 0 || row >= static_cast<int>(tools_.size())) return;
  UserTool tool = tools_[row];
  if (!EditEntry(tool, true)) return;
  tools_[row] = tool;
  WriteTools();
  ShowTools(row);
}

void UserToolsDialog::DeleteTool() {
  const int row = SelectedRow();
  if (row < 0 || row >= static_cast<int>(tools_.size())) return;
  if (!Ui().Confirm(this, Text(53))) return;
  tools_.erase(tools_.begin() + row);
  ShowTools(-1);
}

void UserToolsDialog::MoveUp() {
  const int row = SelectedRow();
  // With the first row selected or nothing selected, nothing moves; row 0 is only made current
  // when the list is not empty.
  if (row <= 0) {
    if (!tools_.empty()) LBTools->setCurrentRow(0);
    return;
  }
  std::swap(tools_[row], tools_[row - 1]);
  // Moving the second row up keeps the selection on the second row.
  ShowTools(row == 1 ? 1 : row - 1);
}

void UserToolsDialog::MoveDown() {
  const int row = SelectedRow();
  // With the last row selected or nothing selected, nothing happens.
  if (row < 0 || row + 1 >= static_cast<int>(tools_.size())) return;
  std::swap(tools_[row], tools_[row + 1]);
  ShowTools(row + 1);
}

void UserToolsDialog::CloseAndSave() {
  // Written before accept, so the file holds the final order and any deletions.
  SaveUserTools(fileName_, tools_);
  accept();
}

void UserToolsDialog::keyReleaseEvent(QKeyEvent* event) {
  // Delete acts on key release, only while the list has focus and a row is selected; all other
  // keys go to QDialog.
  if (event->key() == Qt::Key_Delete && LBTools->hasFocus() && SelectedRow() >= 0) {
    RunGuarded(this, [this] { DeleteTool(); });
    return;
  }
  QDialog::keyReleaseEvent(event);
}

}  // namespace korvane
