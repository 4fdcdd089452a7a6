/*
 * Tests text from editor fields for characters that would break an action string, and fills a
 * field from the file chooser.
 */
#include "action_editor_util.h"

#include "korvane/window/captions.h"
#include "korvane/window/ui_services.h"

namespace korvane::action_editor_util {

bool HoldsForbiddenCharacter(const QString& text, bool allowLineBreaks) {
  for (const QChar c : text) {
    // U+00A4 is refused in every case, even when line breaks are allowed.
    if (c == QChar(0x00A4)) return true;
    // Other_Control covers the C0 and C1 control characters; with allowLineBreaks set, only \n, \r
    // and \t are let through.
    if (c.category() == QChar::Other_Control) {
      if (allowLineBreaks && (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))) continue;
      return true;
    }
  }
  return false;
}

std::optional<InputProblem> CheckFields(std::initializer_list<QLineEdit*> fields) {
  // Fields are checked in the order given, so that order decides which field gets the focus when
  // more than one is bad.
  for (QLineEdit* field : fields)
    if (HoldsForbiddenCharacter(field->text())) return InputProblem{Text(830), field};
  return std::nullopt;
}

void ChooseFileInto(QWidget* parent, QLineEdit* field, const QString& caption, const QString& filter) {
  // A cancelled chooser (no value) or an empty file name leaves the field's text as it was.
  if (const auto file = Ui().ChooseOpenFile(parent, caption, filter); file && !file->isEmpty()) field->setText(*file);
}

}  // namespace korvane::action_editor_util
