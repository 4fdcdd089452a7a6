#pragma once
// User tools: a menu of the administrator's own programs, each with a title,
// a program, a working folder and parameters, kept in "Tools.ini" beside the
// configuration program (one section per tool, "0", "1", ... without gaps,
// keys Title, App, Dir, Param).
//
// UserToolsDialog (TfrmTools) edits the list; ToolPropsDialog
// (TfrmToolsProps) edits one entry. The list is held in memory with each
// row's whole entry, so a delete or move never makes an edit address another
// tool: Add and Edit write the list as shown, Close writes it too, and
// closing the window in any other way keeps the file as last written.

#include <string>
#include <vector>

#include <QDialog>

class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;

namespace korvane {

struct UserTool {
  std::string title;
  std::string app;
  std::string dir;
  std::string param;
  bool operator==(const UserTool&) const = default;
};

// GetProgramDir() + "Tools.ini".
std::string UserToolsFileName();

// The tools of FileName, sections 0 .. CountNumberedSections - 1; a missing
// file gives none. Keys that are missing read as "".
std::vector<UserTool> LoadUserTools(const std::string& fileName);

// Replaces FileName by exactly the sections of Tools, in one step. Raises
// IniError naming the file when it cannot be written; the file is then as
// it was.
void SaveUserTools(const std::string& fileName, const std::vector<UserTool>& tools);

// Starts tool Index of FileName: its program with its parameters (split at
// blanks, double quotes grouping, no shell) in its working folder (the
// caller's when empty), detached. False when there is no such tool or it
// could not be started.
bool RunUserTool(const std::string& fileName, int index);

// Appends one action per tool of FileName to Menu ("mnuUserTool0", ...), each
// starting its tool; a tool that cannot start shows an error.
void AddUserToolActions(QMenu* menu, const std::string& fileName);

class ToolPropsDialog : public QDialog {
 public:
  explicit ToolPropsDialog(QWidget* parent = nullptr);
  // The entry shown in the four edits (set before exec(), read after OK).
  void SetTool(const UserTool& tool);
  UserTool Tool() const;

  QLineEdit* txtTitle;
  QLineEdit* txtProgram;
  QLineEdit* txtDir;
  QLineEdit* txtParameters;
  QPushButton* btnOK;

 private:
  bool Check();
  void Browse();
};

class UserToolsDialog : public QDialog {
 public:
  explicit UserToolsDialog(QWidget* parent = nullptr, std::string fileName = UserToolsFileName());

  // The tools as the list shows them now.
  const std::vector<UserTool>& Tools() const { return tools_; }

  void AddTool();
  void EditTool();
  void DeleteTool();
  void MoveUp();
  void MoveDown();
  void CloseAndSave();

  QListWidget* LBTools;

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  // The entry dialog for Add and Edit (tests replace what it answers).
  virtual bool EditEntry(UserTool& tool, bool isUpdate);

 private:
  void ShowTools(int selected);
  void WriteTools();
  void UpdateButtons();
  // The selected row, -1 when none is selected.
  int SelectedRow() const;

  std::string fileName_;
  std::vector<UserTool> tools_;
  QPushButton* btnEdit_;
  QPushButton* btnDelete_;
};

}  // namespace korvane
