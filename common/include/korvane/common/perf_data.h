#pragma once
// Performance objects of a machine: one object (for example the process
// list, index 230) with its instances, each with a name and the values of the
// object's counters, read from a data source.
//
// The source of the local machine is /proc: it serves the Process object 230
// with counter 784 (process id), one instance per running process, named by
// the suite's process naming rule without the name's extension. Other
// objects have no instances, and another computer cannot be read from Linux.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::int32_t kPerfProcessObject = 230;
inline constexpr std::uint32_t kPerfProcessIdCounter = 784;

struct TPerfCounter {
  std::uint32_t titleIndex = 0;
  // The counter's value; a 32-bit counter in the low half.
  std::uint64_t value = 0;
};
using TPerfCounters = std::vector<TPerfCounter>;

struct TPerfInstance {
  std::string name;
  TPerfCounters counters;  // in the order of the object's counters
};

class PerfDataSource {
 public:
  virtual ~PerfDataSource() = default;
  // The instances of object `objectIndex` on `machine` ("" is the local
  // machine); empty when the machine's data cannot be read. Never raises.
  virtual std::optional<std::vector<TPerfInstance>> Read(std::string_view machine, std::int32_t objectIndex) = 0;
};

// The local machine's data from the process table in use (ProcessTable()).
class ProcPerfDataSource : public PerfDataSource {
 public:
  std::optional<std::vector<TPerfInstance>> Read(std::string_view machine, std::int32_t objectIndex) override;
};

class TPerfObject {
 public:
  // Stores both and reads the data at once. `source` defaults to a
  // ProcPerfDataSource.
  TPerfObject(std::string machine, std::int32_t objectIndex, std::shared_ptr<PerfDataSource> source = nullptr);

  // Reads the data again; the instances of the previous read are gone.
  void Refresh();
  int Count() const { return static_cast<int>(instances_.size()); }
  const TPerfInstance& Instances(int index) const { return instances_.at(static_cast<std::size_t>(index)); }
  // Whether the last read reached the machine's data (a readable machine
  // may still have no instances of the object).
  bool WasRead() const { return read_; }
  const std::string& Machine() const { return machine_; }
  std::int32_t ObjectIndex() const { return objectIndex_; }

 private:
  std::string machine_;
  std::int32_t objectIndex_;
  std::shared_ptr<PerfDataSource> source_;
  std::vector<TPerfInstance> instances_;
  bool read_ = false;
};

// `name` without its extension (the text from the last dot of the file-name
// part on); a name that would become empty stays as it is.
std::string NameWithoutExtension(std::string_view name);

}  // namespace korvane
