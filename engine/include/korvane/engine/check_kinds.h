#pragma once
// The dispatch table: one row per checked monitor type, keyed by the type
// word (MonitoryType). The order is the order in which the rows are tried.
// Printer and mail-loop monitors have no row: they are loaded, never checked.
//
// To add a kind: write engine/checks/<kind>_check.cpp defining its row
// function (see check_frame.h), declare it below and add it to the table in
// engine/check_kinds.cpp.

#include <string_view>
#include <vector>

#include "korvane/engine/check_frame.h"

namespace korvane {

// The rows of the kinds.
const CheckKind& ServiceCheck();
const CheckKind& OdbcCheck();
const CheckKind& ProcessCheck();
const CheckKind& DriveCheck();
const CheckKind& WebSiteCheck();
const CheckKind& UserGroupCheck();
const CheckKind& FileCheck();
const CheckKind& DirectoryCheck();
const CheckKind& HostCheck();
const CheckKind& ScriptCheck();
const CheckKind& EventLogCheck();
const CheckKind& IsdnCheck();

// Every row, in table order.
const std::vector<const CheckKind*>& CheckKinds();

// The row for TypeWord (exact, letter case counts); nullptr when none.
const CheckKind* FindCheckKind(std::string_view typeWord);
const CheckKind* FindCheckKind(const std::vector<const CheckKind*>& kinds, std::string_view typeWord);

}  // namespace korvane
