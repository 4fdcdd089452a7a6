/*
 * Presents the local process list as performance-counter instances. ProcPerfDataSource lists
 * processes and gives each one an instance named after it without its extension, carrying its pid
 * under kPerfProcessIdCounter. TPerfObject holds a machine name, an object index and a source, and
 * fills its instance list at construction and on every Refresh.
 */
#include "korvane/common/perf_data.h"

#include "korvane/platform/process_table.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

std::string NameWithoutExtension(std::string_view name) {
  // Both '/' and '\' count as separators.
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  // Examples: "bin/app.exe" gives "bin/app". ".bashrc", "dir/.hidden" and "a.b/c" are returned
  // unchanged, because the dot is first, follows the separator, or comes before it.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot == 0 ||
      (slash != std::string_view::npos && dot == slash + 1))
    return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::vector<TPerfInstance>> ProcPerfDataSource::Read(std::string_view machine,
                                                                    std::int32_t objectIndex) {
  // nullopt means the data could not be read. A readable machine with another object index gives
  // an empty list instead.
  if (!IsLocalComputer(machine)) return std::nullopt;
  std::vector<TPerfInstance> instances;
  if (objectIndex != kPerfProcessObject) return instances;
  const ProcessListing listing = ProcessTable()->List();
  if (!listing.ok) return std::nullopt;
  instances.reserve(listing.processes.size());
  for (const auto& process : listing.processes)
    instances.push_back({NameWithoutExtension(process.name),
                         {{kPerfProcessIdCounter, static_cast<std::uint64_t>(process.pid)}}});
  return instances;
}

TPerfObject::TPerfObject(std::string machine, std::int32_t objectIndex, std::shared_ptr<PerfDataSource> source)
    : machine_(std::move(machine)),
      objectIndex_(objectIndex),
      source_(source ? std::move(source) : std::make_shared<ProcPerfDataSource>()) {
  Refresh();
}

void TPerfObject::Refresh() {
  // Clearing first means a failed read leaves no stale instances, and read_ is false.
  instances_.clear();
  auto data = source_->Read(machine_, objectIndex_);
  read_ = data.has_value();
  if (data) instances_ = std::move(*data);
}

}  // namespace korvane
