// The outside programs of the script and ISDN checks.

#include "korvane/engine/check_programs.h"

#include <mutex>
#include <utility>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr int kDefaultLimitSeconds = 60;

std::mutex programsMutex;
std::string scriptHost;
std::string isdnProbe;

std::string Swap(std::string& slot, std::string value) {
  std::lock_guard lock(programsMutex);
  return std::exchange(slot, std::move(value));
}

std::string Get(const std::string& slot, const char* defaultName) {
  {
    std::lock_guard lock(programsMutex);
    if (!slot.empty()) return slot;
  }
  return GetProgramDir() + defaultName;
}

std::chrono::seconds Limit(const char* key) {
  const int seconds = IniFile(GetIniFileName()).ReadInteger("General", key, kDefaultLimitSeconds);
  return std::chrono::seconds(seconds >= 1 ? seconds : kDefaultLimitSeconds);
}

}  // namespace

std::string ScriptHostProgram() { return Get(scriptHost, "KorvaneScriptHost"); }
std::string SetScriptHostProgram(std::string fileName) { return Swap(scriptHost, std::move(fileName)); }
std::string IsdnProbeProgram() { return Get(isdnProbe, "KorvaneIsdnProbe/KorvaneIsdnProbe"); }
std::string SetIsdnProbeProgram(std::string fileName) { return Swap(isdnProbe, std::move(fileName)); }

std::chrono::seconds ScriptTimeLimit() { return Limit("ScriptTimeLimit"); }
std::chrono::seconds IsdnProbeTimeLimit() { return Limit("IsdnProbeTimeLimit"); }

}  // namespace korvane
