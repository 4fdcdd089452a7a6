#include "korvane/window/field_labels.h"

#include <algorithm>
#include <vector>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QHash>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTextEdit>

namespace korvane {

namespace {

bool IsField(const QWidget* widget) {
  return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QComboBox*>(widget) ||
         qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
         qobject_cast<const QTextEdit*>(widget);
}

// The text a caption gives as a name: without "&" marks, blanks at the
// ends and a closing colon.
QString NameOf(QString text) {
  text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
  text = text.trimmed();
  if (text.endsWith(QLatin1Char(':'))) text.chop(1);
  return text.trimmed();
}

// The widgets of a layout item in reading order (a nested layout gives its
// own widgets, left to right or top to bottom).
void AppendWidgets(QLayoutItem* item, std::vector<QWidget*>& out) {
  if (QWidget* widget = item->widget()) {
    out.push_back(widget);
  } else if (QLayout* layout = item->layout()) {
    for (int i = 0; i < layout->count(); ++i) AppendWidgets(layout->itemAt(i), out);
  }
}

// The rows of Layout, each a sequence of widgets in reading order.
std::vector<std::vector<QWidget*>> RowsOf(QLayout* layout) {
  std::vector<std::vector<QWidget*>> rows;
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    rows.resize(grid->rowCount());
    std::vector<std::vector<std::pair<int, QLayoutItem*>>> cells(grid->rowCount());
    for (int i = 0; i < grid->count(); ++i) {
      int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
      grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
      cells[row].emplace_back(column, grid->itemAt(i));
    }
    for (int row = 0; row < grid->rowCount(); ++row) {
      std::stable_sort(cells[row].begin(), cells[row].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [column, item] : cells[row]) AppendWidgets(item, rows[row]);
    }
  } else if (auto* form = qobject_cast<QFormLayout*>(layout)) {
    for (int row = 0; row < form->rowCount(); ++row) {
      rows.emplace_back();
      for (auto role : {QFormLayout::LabelRole, QFormLayout::FieldRole, QFormLayout::SpanningRole})
        if (QLayoutItem* item = form->itemAt(row, role)) AppendWidgets(item, rows.back());
    }
  } else if (layout) {
    rows.emplace_back();
    for (int i = 0; i < layout->count(); ++i) AppendWidgets(layout->itemAt(i), rows.back());
  }
  return rows;
}

void CollectLayouts(QLayout* layout, std::vector<QLayout*>& out) {
  if (!layout) return;
  out.push_back(layout);
  for (int i = 0; i < layout->count(); ++i)
    if (QLayout* inner = layout->itemAt(i)->layout()) CollectLayouts(inner, out);
}

}  // namespace

void JoinLabelsToFields(QWidget* root) {
  std::vector<QLayout*> layouts;
  CollectLayouts(root->layout(), layouts);
  for (QWidget* widget : root->findChildren<QWidget*>()) CollectLayouts(widget->layout(), layouts);

  QSet<QWidget*> named;
  QHash<QWidget*, QLabel*> buddyOf;
  for (QLabel* label : root->findChildren<QLabel*>())
    if (label->buddy()) {
      named.insert(label->buddy());
      buddyOf.insert(label->buddy(), label);
    }
  for (QWidget* widget : root->findChildren<QWidget*>())
    if (IsField(widget) && !widget->accessibleName().isEmpty()) named.insert(widget);

  // The rows of each layout, in order.
  std::vector<std::vector<std::vector<QWidget*>>> grids;
  for (QLayout* layout : layouts) grids.push_back(RowsOf(layout));
  std::vector<std::vector<QWidget*>> rows;
  for (const auto& grid : grids) rows.insert(rows.end(), grid.begin(), grid.end());

  // First the labels: a label names the field that follows it.
  for (const auto& row : rows) {
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      auto* label = qobject_cast<QLabel*>(row[i]);
      QWidget* field = row[i + 1];
      if (!label || label->buddy() || NameOf(label->text()).isEmpty() || !IsField(field) || named.contains(field))
        continue;
      label->setBuddy(field);
      named.insert(field);
      buddyOf.insert(field, label);
    }
  }
  // Then the fields no label names: after the box or field before them, in
  // their row or, for the first of a row, at the end of the row above.
  auto nameBefore = [&](QWidget* before) {
    if (auto* button = qobject_cast<QAbstractButton*>(before)) return NameOf(button->text());
    if (auto* label = qobject_cast<QLabel*>(before)) return NameOf(label->text());
    if (IsField(before))
      return buddyOf.contains(before) ? NameOf(buddyOf[before]->text()) : before->accessibleName();
    return QString();
  };
  for (const auto& grid : grids) {
    for (std::size_t r = 0; r < grid.size(); ++r) {
      const auto& row = grid[r];
      for (std::size_t i = 0; i < row.size(); ++i) {
        QWidget* field = row[i];
        if (!IsField(field) || named.contains(field)) continue;
        QWidget* before = i > 0 ? row[i - 1] : (r > 0 && !grid[r - 1].empty() ? grid[r - 1].back() : nullptr);
        const QString name = before ? nameBefore(before) : QString();
        if (name.isEmpty()) continue;
        field->setAccessibleName(name);
        named.insert(field);
      }
    }
  }
}

}  // namespace korvane
