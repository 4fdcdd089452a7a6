// The URL action editor and its form-value dialog.

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "action_editor_util.h"
#include "korvane/common/action_string.h"
#include "korvane/window/action_editors.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ui_services.h"

namespace korvane {

using namespace action_editor_util;

// These fill the agent combo box. Because the box is editable, any other text can be typed
// instead.
std::vector<std::string> UrlActionAgents() {
  return {"Mozilla/4.0 (compatible; Mozilla/4.0; Korvane)", "Mozilla/4.0 (compatible; MSIE 6.0; Korvane)",
          "Mozilla/4.0 (compatible; MSIE 5.5; Korvane)", "Mozilla/4.0 (compatible; MSIE 4.0; Korvane)"};
}

// -------------------------------------------------------------- value dialog

UrlValueDialog::UrlValueDialog(QWidget* parent) : ScriptableDialog(parent) {
  // The object names given here are the keys used by the caption table below.
  setObjectName(QStringLiteral("TfrmAction_URL_Value"));
  setWindowTitle(QStringLiteral("Value"));
  txtVaraible = NamedEdit("txtVaraible", this);
  mValue = new QPlainTextEdit(this);
  mValue->setObjectName(QStringLiteral("mValue"));
  btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  btnCancel = NamedButton("btnCancel", QStringLiteral("Cancel"), this);
  auto* grid = new QGridLayout;
  grid->addWidget(NamedLabel("lblVariable", QStringLiteral("Name"), this), 0, 0);
  grid->addWidget(txtVaraible, 0, 1);
  grid->addWidget(NamedLabel("lblValue", QStringLiteral("Value"), this), 1, 0, Qt::AlignTop);
  grid->addWidget(mValue, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  // The dialog takes its size from the layout and cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  static constexpr CaptionEntry kCaptions[] = {{"lblValue", 330}, {"btnCancel", 1}};
  ApplyCaptions(this, kCaptions);
  // OK goes through TryOk, so the dialog closes only when the checks pass. Cancel leaves Variable
  // and Value as they were before the dialog opened.
  connect(btnOK, &QPushButton::clicked, this, [this] { TryOk(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void UrlValueDialog::LoadAction() {
  // For a new pair the fields stay blank; only an update shows the stored name and value.
  if (!IsUpdate) return;
  txtVaraible->setText(Q(Variable));
  mValue->setPlainText(Q(Value));
}

bool UrlValueDialog::TryOk() {
  return TryAcceptDialog(
      this,
      [this]() -> std::optional<InputProblem> {
        // The checks run in order and stop at the first problem, which is returned together with
        // the widget it concerns.
        if (txtVaraible->text().isEmpty()) return InputProblem{Text(307), txtVaraible};
        if (mValue->toPlainText().isEmpty()) return InputProblem{Text(306), mValue};
        // Only the name goes through CheckFields; the value gets its own character check with the
        // multi-line flag set.
        if (auto problem = CheckFields({txtVaraible})) return problem;
        // A value may span lines; the list splits at field marks only.
        if (HoldsForbiddenCharacter(mValue->toPlainText(), true)) return InputProblem{Text(830), mValue};
        return std::nullopt;
      },
      [this] {
        // Variable and Value are written only here. A cancelled fresh dialog therefore leaves them
        // empty, and AddValue relies on that to add nothing.
        Variable = S(txtVaraible->text());
        Value = S(mValue->toPlainText());
      });
}

// ---------------------------------------------------------------- URL editor

UrlActionEditor::UrlActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmAction_URL"));
  setWindowTitle(QStringLiteral("Call URL"));
  txtURL = NamedEdit("txtURL", this);
  cbAgent = new QComboBox(this);
  cbAgent->setObjectName(QStringLiteral("cbAgent"));
  cbAgent->setEditable(true);
  for (const auto& agent : UrlActionAgents()) cbAgent->addItem(Q(agent));
  // A new action starts with the first agent and POST selected; LoadAction overrides both for an
  // existing action.
  cbAgent->setCurrentIndex(0);
  rbPOST = NamedRadio("rbPOST", QStringLiteral("POST"), this);
  rbGET = NamedRadio("rbGET", QStringLiteral("GET"), this);
  rbHEAD = NamedRadio("rbHEAD", QStringLiteral("HEAD"), this);
  rbPOST->setChecked(true);
  lbValues = new QListWidget(this);
  lbValues->setObjectName(QStringLiteral("lbValues"));
  btnAddValue = NamedButton("btnAddValue", QStringLiteral("Add"), this);
  btnEditValue = NamedButton("btnEditValue", QStringLiteral("Edit"), this);
  btnDeleteValue = NamedButton("btnDeleteValue", QStringLiteral("Delete"), this);
  btnTest->show();  // shown, but it does nothing

  auto* grid = new QGridLayout;
  grid->addWidget(NamedLabel("lblURL", QStringLiteral("URL"), this), 0, 0);
  grid->addWidget(txtURL, 0, 1);
  grid->addWidget(NamedLabel("lblAgent", QStringLiteral("User agent"), this), 1, 0);
  grid->addWidget(cbAgent, 1, 1);
  grid->addWidget(NamedLabel("lblHTMLMethode", QStringLiteral("HTTP method"), this), 2, 0);
  auto* methods = new QHBoxLayout;
  methods->addWidget(rbPOST);
  methods->addWidget(rbGET);
  methods->addWidget(rbHEAD);
  methods->addStretch();
  grid->addLayout(methods, 2, 1);
  grid->addWidget(NamedLabel("lblValues", QStringLiteral("Form values"), this), 3, 0, Qt::AlignTop);
  grid->addWidget(lbValues, 3, 1);
  auto* valueButtons = new QVBoxLayout;
  valueButtons->addWidget(btnAddValue);
  valueButtons->addWidget(btnEditValue);
  valueButtons->addWidget(btnDeleteValue);
  valueButtons->addStretch();
  grid->addLayout(valueButtons, 3, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  AddButtons(layout);

  static constexpr CaptionEntry kCaptions[] = {{"lblValues", 329},   {"btnAddValue", 3}, {"btnEditValue", 4},
                                               {"btnDeleteValue", 5}, {"lblHTMLMethode", 328}};
  ApplyCaptions(this, kCaptions);

  connect(btnAddValue, &QPushButton::clicked, this, Guarded(this, [this] { AddValue(); }));
  connect(btnEditValue, &QPushButton::clicked, this, Guarded(this, [this] { EditValue(); }));
  // A double-click on a pair does the same as the Edit button.
  connect(lbValues, &QListWidget::itemDoubleClicked, this, Guarded(this, [this] { EditValue(); }));
  connect(btnDeleteValue, &QPushButton::clicked, this, Guarded(this, [this] { DeleteValue(); }));
}

int UrlActionEditor::Kind() const { return kActionUrl; }

void UrlActionEditor::LoadAction() {
  if (!IsUpdate) return;
  txtURL->setText(Q(GetUrlActionUrl(ActionValue)));
  // setEditText is used so that a stored agent missing from the list still shows.
  cbAgent->setEditText(Q(GetUrlActionAgent(ActionValue)));
  // The list is cleared first, so loading a second time does not duplicate the pairs.
  lbValues->clear();
  for (const auto& value : GetUrlActionValues(ActionValue)) lbValues->addItem(Q(value));
  // Method codes 1, 2 and 3 select POST, GET and HEAD. Any other code leaves the radio that was
  // already checked, which is POST on a new editor.
  switch (GetUrlActionMethod(ActionValue)) {
    case 1: rbPOST->setChecked(true); break;
    case 2: rbGET->setChecked(true); break;
    case 3: rbHEAD->setChecked(true); break;
    default: break;
  }
}

bool UrlActionEditor::ReadActionString(std::string_view action) {
  // Marks the editor as an update and keeps the raw string, which the Get functions then take
  // apart; the method always returns true.
  IsUpdate = true;
  ActionValue = std::string(action);
  LoadAction();
  return true;
}

// The URL's emptiness, the agent's emptiness, the URL's fields and the agent's characters are
// checked in that order, and the first failure is returned.
std::optional<InputProblem> UrlActionEditor::Check() {
  if (txtURL->text().isEmpty()) return InputProblem{Text(304), txtURL};
  if (cbAgent->currentText().isEmpty()) return InputProblem{Text(305), cbAgent};
  if (auto problem = CheckFields({txtURL})) return problem;
  if (HoldsForbiddenCharacter(cbAgent->currentText())) return InputProblem{Text(830), cbAgent};
  return std::nullopt;
}

std::string UrlActionEditor::Build() {
  const std::string mark(kActionFieldMark);
  // If no radio is checked, the method text is empty.
  const char* method = rbPOST->isChecked() ? "POST" : rbGET->isChecked() ? "GET" : rbHEAD->isChecked() ? "HEAD" : "";
  std::string values;
  // With mark M, URL u, agent A, GET and pairs "a=1" and "b=2", the result is "URL:u" M "Agent:A"
  // M "Method:GET" M "Value1:a=1" M "Value2:b=2" M. Each value carries a trailing mark, and a
  // leading mark is added only when values exist.
  for (int i = 0; i < lbValues->count(); ++i)
    values += "Value" + std::to_string(i + 1) + ":" + S(lbValues->item(i)->text()) + mark;
  // Without values the string ends right after the method, with no mark.
  if (!values.empty()) values = mark + values;
  return "URL:" + S(txtURL->text()) + mark + "Agent:" + S(cbAgent->currentText()) + mark + "Method:" + method + values;
}

void UrlActionEditor::AddValue() {
  auto dialog = Dialogs().CreateUrlValueDialog(this);
  dialog->setWindowTitle(Text(330));
  // The result of exec is ignored; whether the dialog was accepted is read from whether both name
  // and value are set.
  dialog->exec();
  if (!dialog->Variable.empty() && !dialog->Value.empty())
    lbValues->addItem(Q(dialog->Variable + "=" + dialog->Value));
}

void UrlActionEditor::EditValue() {
  QListWidgetItem* row = lbValues->currentItem();
  // The current row must also be selected, so a row that is merely current through focus is not
  // edited.
  if (!row || !row->isSelected() || row->text().isEmpty()) return;
  auto dialog = Dialogs().CreateUrlValueDialog(this);
  dialog->setWindowTitle(Text(330));
  dialog->IsUpdate = true;
  const std::string pair = S(row->text());
  dialog->Variable = GetValueName(pair);
  dialog->Value = GetValueData(pair);
  dialog->LoadAction();
  dialog->exec();
  // After a cancel, the dialog still holds the name and value split from the row, so the row is
  // rewritten from those loaded parts.
  if (!dialog->Variable.empty() && !dialog->Value.empty()) row->setText(Q(dialog->Variable + "=" + dialog->Value));
}

void UrlActionEditor::DeleteValue() {
  QListWidgetItem* row = lbValues->currentItem();
  if (!row || !row->isSelected()) return;
  // The user confirms first. takeItem removes the row from the list and returns it, and delete
  // then frees it.
  if (Ui().Confirm(this, Text(303))) delete lbValues->takeItem(lbValues->row(row));
}

}  // namespace korvane
