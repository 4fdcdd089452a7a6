// The saving half of the monitor model: a monitor's Save, the actions' Save
// and the rewrite of the whole monitor file. The engine does not link it.
//
// Every save is built as the edits the file would see key by key, applied to
// the file's content in memory and written in one step: a monitor's save as
// one locked update, the list's save as one replacement of the whole file.
// The monitor file holds enciphered secrets, so a file made here is readable
// by its owner only.

#include <string>
#include <type_traits>
#include <variant>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitoring.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr std::string_view kTypeKey = "MonitoryType";

IniFile MonitorFile() { return IniFile(GetMonitorFileName(), IniFileAccess::OwnerOnly); }

void WriteKey(IniDocument& doc, const std::string& section, const MonitorKey& key, const MonitorClass& cls,
              const TMonitoring& monitor) {
  if (key.kind == KeyKind::TypeWord) {
    doc.WriteString(section, kTypeKey, cls.typeWord);
    return;
  }
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::string TMonitoring::*>) {
          const std::string& value = monitor.*member;
          doc.WriteString(section, key.name, key.kind == KeyKind::Secret ? EncryptText(value) : value);
        } else if constexpr (std::is_same_v<Member, std::int32_t TMonitoring::*>) {
          doc.WriteInteger(section, key.name, monitor.*member);
        } else if constexpr (std::is_same_v<Member, bool TMonitoring::*>) {
          doc.WriteBool(section, key.name, monitor.*member);
        }
      },
      key.field);
}

}  // namespace

void TMonitoring::SaveTo(IniDocument& doc) {
  const MonitorClass* cls = Class();
  if (!cls) {
    // The list: monitor k becomes section k.
    for (std::size_t k = 0; k < Items.size(); ++k) {
      Items[k]->Index = static_cast<int>(k);
      Items[k]->SaveTo(doc);
    }
    return;
  }

  const bool newMonitor = Index < 0;
  if (newMonitor) Index = CountNumberedSections(doc);  // the first free number fills a gap
  Actions.Index = Index;
  const std::string section = std::to_string(Index);
  // An edited monitor's section is written afresh, so no stale key stays.
  if (!newMonitor) doc.EraseSection(section);

  for (const MonitorKey* key : cls->WriteOrder(newMonitor)) WriteKey(doc, section, *key, *cls, *this);

  if (cls->comments) {
    const auto& comments = this->*(cls->comments);
    doc.WriteInteger(section, "CommentLines", static_cast<std::int64_t>(comments.size()));
    for (std::size_t j = 0; j < comments.size(); ++j)
      doc.WriteString(section, "Comment" + std::to_string(j), comments[j]);
  }

  if (cls->schedule) {
    const std::string scheduleSection = section + "Schedule";
    if (doc.SectionExists(scheduleSection)) doc.EraseSection(scheduleSection);
    const auto& schedule = this->*(cls->schedule);
    for (std::size_t j = 0; j < schedule.size(); ++j)
      doc.WriteString(scheduleSection, std::to_string(j), schedule[j]);
  }

  Actions.SaveTo(doc);
}

void TMonitoring::Save() {
  IniFile file = MonitorFile();
  if (!Class()) {
    // The whole list, in the file's own encoding (a Unicode file stays one).
    file.Update([&](IniDocument& doc) {
      IniDocument rewritten = IniDocument::InEncodingOf(doc);
      SaveTo(rewritten);
      doc.ReplaceWith(std::move(rewritten));
    });
    return;
  }
  const int index = Index;
  const int actionsIndex = Actions.Index;
  try {
    file.Update([&](IniDocument& doc) {
      Index = index;
      SaveTo(doc);
    });
  } catch (...) {
    // Nothing was stored: a new monitor stays new.
    Index = index;
    Actions.Index = actionsIndex;
    throw;
  }
}

void TActionGroup::SaveTo(IniDocument& doc) const {
  const std::string section = std::to_string(Index);
  for (std::size_t j = 0; j < ActionStrings.size(); ++j)
    doc.WriteString(section, "ACTION" + std::to_string(j + 1), EncryptText(ActionStrings[j]));
}

void TActionGroup::Save() const {
  MonitorFile().Update([&](IniDocument& doc) { SaveTo(doc); });
}

}  // namespace korvane
