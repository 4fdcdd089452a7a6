#pragma once
// Small helpers shared by the action editors and the pickers (private to
// window/).

#include <initializer_list>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QString>

#include "korvane/window/ok_flow.h"

namespace korvane::action_editor_util {

inline QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string S(const QString& text) { return text.toUtf8().toStdString(); }

template <typename Widget, typename... Args>
Widget* Named(const char* name, QWidget* parent, Args&&... args) {
  auto* widget = new Widget(std::forward<Args>(args)..., parent);
  widget->setObjectName(QString::fromUtf8(name));
  return widget;
}
inline QPushButton* NamedButton(const char* name, const QString& text, QWidget* parent) {
  return Named<QPushButton>(name, parent, text);
}
inline QLabel* NamedLabel(const char* name, const QString& text, QWidget* parent) {
  return Named<QLabel>(name, parent, text);
}
inline QGroupBox* NamedGroup(const char* name, const QString& title, QWidget* parent) {
  return Named<QGroupBox>(name, parent, title);
}
inline QRadioButton* NamedRadio(const char* name, const QString& text, QWidget* parent) {
  return Named<QRadioButton>(name, parent, text);
}
inline QCheckBox* NamedCheck(const char* name, const QString& text, QWidget* parent) {
  return Named<QCheckBox>(name, parent, text);
}
inline QLineEdit* NamedEdit(const char* name, QWidget* parent) { return Named<QLineEdit>(name, parent); }

// True when Text holds the field mark of action strings or a control
// character (line breaks and tabs pass when AllowLineBreaks is set): either
// would shift the fields of the string that follow.
bool HoldsForbiddenCharacter(const QString& text, bool allowLineBreaks = false);

// The first of Fields whose text holds a forbidden character, as a problem
// (text 830) that puts the focus on it.
std::optional<InputProblem> CheckFields(std::initializer_list<QLineEdit*> fields);

// Opens the file chooser; a chosen file's full name replaces Field's text.
void ChooseFileInto(QWidget* parent, QLineEdit* field, const QString& caption, const QString& filter);

}  // namespace korvane::action_editor_util
