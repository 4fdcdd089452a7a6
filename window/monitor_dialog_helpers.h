#pragma once
// Small helpers shared by the monitor dialog files of this folder.

#include <string>

#include <QComboBox>
#include <QLabel>
#include <QString>

namespace korvane::dialog_helpers {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QString& text) { return text.toStdString(); }

template <class T>
T* Named(T* object, const char* name) {
  object->setObjectName(QString::fromLatin1(name));
  return object;
}

inline QLabel* NamedLabel(QWidget* parent, const char* name, const QString& text = QString()) {
  return Named(new QLabel(text, parent), name);
}

// Selects the item whose text equals `value` without regard to case. A
// value that matches no item is added as an item of its own and selected,
// so that it is shown and stored again as it was; an empty value leaves no
// item selected.
inline void SelectOrKeep(QComboBox* combo, const std::string& value) {
  const QString text = Q(value);
  if (text.isEmpty()) {
    combo->setCurrentIndex(-1);
    return;
  }
  const int found = combo->findText(text, Qt::MatchFixedString);
  if (found >= 0) {
    combo->setCurrentIndex(found);
    return;
  }
  combo->addItem(text);
  combo->setCurrentIndex(combo->count() - 1);
}

}  // namespace korvane::dialog_helpers
