// Caption tables applied from texts by id.

#include "korvane/window/captions.h"

#include "korvane/window/field_labels.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>
#include <QWidget>

#include "korvane/common/texts.h"

namespace korvane {

// The text is prefix, then the resource string, then suffix, with both ends read as UTF-8. For
// example, Text(467, "", "...") is the text for 467 followed by "...".
QString Text(int id, const char* prefix, const char* suffix) {
  return QString::fromUtf8(prefix) + QString::fromStdString(GetResString(id)) + QString::fromUtf8(suffix);
}

namespace {

// The order of the casts matters. A QMenu is also a QWidget, so it has to be matched before the
// generic widget case. A widget that matches no earlier case gets a window title only when it is
// the root or a top-level window; otherwise false is returned.
bool SetOn(QObject* object, const QString& text, bool isRoot) {
  if (auto* menu = qobject_cast<QMenu*>(object)) {
    menu->setTitle(text);
    return true;
  }
  if (auto* action = qobject_cast<QAction*>(object)) {
    action->setText(text);
    return true;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    button->setText(text);
    return true;
  }
  if (auto* label = qobject_cast<QLabel*>(object)) {
    label->setText(text);
    return true;
  }
  if (auto* group = qobject_cast<QGroupBox*>(object)) {
    group->setTitle(text);
    return true;
  }
  if (auto* widget = qobject_cast<QWidget*>(object); widget && (isRoot || widget->isWindow())) {
    widget->setWindowTitle(text);
    return true;
  }
  return false;
}

// A text containing either marker phrase is reported by FindFallbackCaptions.
bool IsFallback(const QString& text) {
  return text.contains(QStringLiteral("Resource string for code")) || text.contains(QStringLiteral("Invalid Message!"));
}

}  // namespace

// The root is compared on its own because findChild searches only the children. The root is passed
// as isRoot, so a root that is not a window still gets a window title. Among the children, the
// first object found with the name is used.
bool SetCaption(QObject* root, const QString& name, const QString& text) {
  if (root->objectName() == name) return SetOn(root, text, true);
  QObject* object = root->findChild<QObject*>(name);
  return object && SetOn(object, text, false);
}

// A row that fails does not stop the loop. The object names whose caption could not be set are
// returned in table order, and an empty result means every row was applied.
std::vector<std::string> ApplyCaptions(QWidget* root, std::span<const CaptionEntry> table) {
  std::vector<std::string> missing;
  for (const auto& row : table)
    if (!SetCaption(root, QString::fromUtf8(row.objectName), Text(row.textId, row.prefix, row.suffix)))
      missing.emplace_back(row.objectName);
  // With the captions in place, each label names the field beside it.
  JoinLabelsToFields(root);
  return missing;
}

// Each entry has the form "objectName: text". The root's title is checked before the loop because
// findChildren does not include the root, and a tree widget adds one check for each header column.
std::vector<std::string> FindFallbackCaptions(QWidget* root) {
  std::vector<std::string> found;
  auto note = [&](const QObject* object, const QString& text) {
    if (IsFallback(text)) found.push_back(object->objectName().toStdString() + ": " + text.toStdString());
  };
  note(root, root->windowTitle());
  for (QObject* object : root->findChildren<QObject*>()) {
    if (auto* menu = qobject_cast<QMenu*>(object)) note(object, menu->title());
    else if (auto* action = qobject_cast<QAction*>(object)) note(object, action->text());
    else if (auto* button = qobject_cast<QAbstractButton*>(object)) note(object, button->text());
    else if (auto* label = qobject_cast<QLabel*>(object)) note(object, label->text());
    else if (auto* group = qobject_cast<QGroupBox*>(object)) note(object, group->title());
    else if (auto* tree = qobject_cast<QTreeWidget*>(object)) {
      for (int c = 0; c < tree->columnCount(); ++c) note(object, tree->headerItem()->text(c));
    } else if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->isWindow()) {
      note(object, widget->windowTitle());
    }
  }
  return found;
}

}  // namespace korvane
