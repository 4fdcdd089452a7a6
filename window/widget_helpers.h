#pragma once
// Small helpers that the options dialog, the log viewer, the user tools and
// the address book share for building their widgets: every control gets its
// objectName when it is made, so caption tables and tests find it.

#include <string>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

namespace korvane::widgets {

template <typename W, typename... Args>
W* Named(const char* name, QWidget* parent, Args&&... args) {
  auto* widget = new W(std::forward<Args>(args)..., parent);
  widget->setObjectName(QString::fromUtf8(name));
  return widget;
}

inline QLabel* Label(const char* name, const QString& text, QWidget* parent) {
  return Named<QLabel>(name, parent, text);
}

inline QPushButton* Button(const char* name, const QString& text, QWidget* parent) {
  return Named<QPushButton>(name, parent, text);
}

inline QLineEdit* Edit(const char* name, QWidget* parent) { return Named<QLineEdit>(name, parent); }

inline QAction* Action(const char* name, const QString& text, QObject* parent) {
  auto* action = new QAction(text, parent);
  action->setObjectName(QString::fromUtf8(name));
  return action;
}

inline QString FromStd(const std::string& text) { return QString::fromStdString(text); }
inline std::string ToStd(const QString& text) { return text.toStdString(); }

// Name with its extension (the part after the last "." of the file name)
// replaced by Extension (".txt"); a name without one gets it appended.
inline QString ChangeFileExt(const QString& name, const QString& extension) {
  const int slash = name.lastIndexOf('/');
  const int dot = name.lastIndexOf('.');
  if (dot > slash + 1) return name.left(dot) + extension;
  return name + extension;
}

}  // namespace korvane::widgets
