#pragma once
// Caption tables: every window sets the texts of its controls from texts by
// id when it is created (the main window also when the language changes).
// A window lists its controls in a table of CaptionEntry rows, one per
// control, named by the control's objectName, and calls ApplyCaptions.
//
//   constexpr CaptionEntry kCaptions[] = {
//       {"btnCancel", 1},
//       {"TBPreferences", 14, "&"},        // "&" + text 14
//       {"lbldomuser", 469, "", "\\User"}, // text 469 + "\User"
//   };
//   ApplyCaptions(this, kCaptions);
//
// The row whose name is the window's own objectName sets the window title.

#include <span>
#include <string>
#include <vector>

#include <QString>

class QObject;
class QWidget;

namespace korvane {

struct CaptionEntry {
  const char* objectName;
  int textId;
  const char* prefix = "";
  const char* suffix = "";
};

// Prefix + GetResString(Id) + Suffix, as a QString.
QString Text(int id, const char* prefix = "", const char* suffix = "");

// Sets Text on the object named Name below Root (or Root itself): a QAction
// or QAbstractButton its text, a QMenu its title, a QLabel or QGroupBox its
// text/title, a top-level widget its window title. False when no such object
// exists or it has no caption of these kinds.
bool SetCaption(QObject* root, const QString& name, const QString& text);

// Applies every row, then joins each label to the field beside it
// (JoinLabelsToFields); returns the object names that were not found (a
// window test expects none).
std::vector<std::string> ApplyCaptions(QWidget* root, std::span<const CaptionEntry> table);

// Every caption text below Root (actions, buttons, menus, labels, group
// boxes, list headers, the window title) that holds one of the two fallback
// texts of the text lookup, as "objectName: text". A window test opens a
// window in each language and expects this to be empty.
std::vector<std::string> FindFallbackCaptions(QWidget* root);

}  // namespace korvane
