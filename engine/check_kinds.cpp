// The dispatch table of the check kinds. One line per kind; the kinds live in
// engine/checks/<kind>_check.cpp.

#include "korvane/engine/check_kinds.h"

namespace korvane {

const std::vector<const CheckKind*>& CheckKinds() {
  static const std::vector<const CheckKind*> table = {
      &ServiceCheck(),
      &OdbcCheck(),
      &ProcessCheck(),
      &DriveCheck(),
      &WebSiteCheck(),
      &UserGroupCheck(),
      &FileCheck(),
      &DirectoryCheck(),
      &HostCheck(),
      &ScriptCheck(),
      &EventLogCheck(),
      &IsdnCheck(),
  };
  return table;
}

const CheckKind* FindCheckKind(const std::vector<const CheckKind*>& kinds, std::string_view typeWord) {
  for (const CheckKind* kind : kinds)
    if (kind->typeWord == typeWord) return kind;
  return nullptr;
}

const CheckKind* FindCheckKind(std::string_view typeWord) { return FindCheckKind(CheckKinds(), typeWord); }

}  // namespace korvane
