#pragma once
// The syntax check of an e-mail address that every field taking addresses
// runs.

#include <string_view>

namespace korvane {

// True when Address is a valid e-mail address: a local part of dot-separated
// words of atom characters or quoted texts, "@", and a domain of at least two
// dot-separated labels, each starting with a letter, holding letters, digits
// and inner hyphens. Only characters below 128 are allowed outside a quoted
// text; a quoted text holds no control characters (codes 0-31 and 127).
bool IsValidEmailAddress(std::string_view address);

}  // namespace korvane
