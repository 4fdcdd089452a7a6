#pragma once
// Joins the labels of a window to the fields they name, so that each field
// has an accessible name of its own (what a screen reader reads, and what
// tests find a field by) instead of the title of the group around it.

class QWidget;

namespace korvane {

// Walks the layouts under Root. In each row of a grid, in a horizontal box
// and down a vertical box, a label whose next item is a field (line edit,
// drop-down list, spin box, text box) becomes that field's buddy. A field
// that no label precedes is named after the check box or radio button that
// precedes it ("Alert when the size exceeds" [ 10 ]), else after the field
// before it. Call it once the captions are set; it never replaces a name
// or a buddy that is already set.
void JoinLabelsToFields(QWidget* root);

}  // namespace korvane
