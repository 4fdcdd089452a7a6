// Installing and removing the suite's own services: systemd units or entries
// of the built-in supervisor, and the account a service runs under.

#include "korvane/common/service_install.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogonDropIn = "korvane-logon.conf";
// Names the registry store for a service installed while KORVANE_REGISTRY
// named one: systemd starts its services with an environment of its own.
constexpr std::string_view kRegistryDropIn = "korvane-registry.conf";

bool HasControlCharacter(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

struct Systemctl {
  bool ok = false;
  std::string text;
};

Systemctl RunSystemctl(const ServiceInstallTarget& target, std::vector<std::string> args) {
  args.insert(args.begin(), target.systemctl);
  ProcessOptions options;
  options.captureOutput = true;
  options.timeout = std::chrono::milliseconds(120000);
  const ProcessResult r = RunProcess(args, options);
  if (!r.started) return {false, target.systemctl + " cannot be started: " + std::strerror(r.error)};
  std::string text = r.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (r.exited && r.exitCode == 0) return {true, text};
  if (text.empty()) text = target.systemctl + " " + args[1] + " failed";
  return {false, text};
}

std::string UnitFile(const ServiceInstallTarget& target, std::string_view name) {
  return target.unitFolder + "/" + std::string(name) + ".service";
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ServiceSetupError CheckSpec(const ServiceInstallSpec& spec) {
  if (!BuiltinServiceBackend::ValidServiceName(spec.name)) return "\"" + spec.name + "\" is no valid service name";
  if (spec.program.empty() || spec.program.front() != '/')
    return "the program \"" + spec.program + "\" is no absolute path";
  if (HasControlCharacter(spec.displayName) || HasControlCharacter(spec.program))
    return "the display name or program path holds a control character";
  for (const auto& a : spec.arguments)
    if (HasControlCharacter(a)) return "an argument holds a control character";
  return std::nullopt;
}

BuiltinServiceDefinition DefinitionOf(const ServiceInstallSpec& spec) {
  BuiltinServiceDefinition def;
  def.name = spec.name;
  def.displayName = spec.displayName;
  def.program = spec.program;
  def.arguments = spec.arguments;
  def.startType = spec.startType;
  def.killMode = spec.stopMainProcessOnly ? ServiceKillMode::Process : ServiceKillMode::ControlGroup;
  def.openFiles = spec.openFiles;
  return def;
}

// The drop-in that hands the registry store named by KORVANE_REGISTRY to
// the service, or removes one left from an earlier installation.
ServiceSetupError WriteRegistryDropIn(const ServiceInstallSpec& spec, const ServiceInstallTarget& target) {
  const std::string folder = UnitFile(target, spec.name) + ".d";
  const std::string dropIn = folder + "/" + std::string(kRegistryDropIn);
  std::error_code ec;
  const char* store = std::getenv("KORVANE_REGISTRY");
  if (!store || !*store) {
    fs::remove(dropIn, ec);
    if (ec) return "\"" + dropIn + "\" cannot be removed: " + ec.message();
    return std::nullopt;
  }
  const std::string path = fs::absolute(store, ec).lexically_normal().string();
  if (ec || HasControlCharacter(path)) return "the registry store \"" + std::string(store) + "\" cannot be named in a unit";
  // One quoted assignment; systemd expands "%" specifiers there.
  std::string value = "KORVANE_REGISTRY=" + path;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  quoted += '"';
  fs::create_directories(folder, ec);
  if (ec) return "\"" + folder + "\" cannot be made: " + ec.message();
  try {
    WriteFileAtomically(dropIn, "[Service]\nEnvironment=" + quoted + "\n");
  } catch (const FileError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The files and folders an installation of a unit may write, as they were
// before it: a failed installation puts them back, so it leaves nothing of
// its own behind and an earlier installation as it was.
class UnitFilesBefore {
 public:
  UnitFilesBefore(const ServiceInstallTarget& target, std::string_view name) {
    const std::string unit = UnitFile(target, name);
    for (const std::string& folder : {target.unitFolder, unit + ".d"}) folders_.push_back({folder, IsFolder(folder)});
    for (const std::string& file : {unit, unit + ".d/" + std::string(kRegistryDropIn)})
      files_.push_back({file, IsPresent(file), IsFile(file) ? ReadWholeFile(file) : std::nullopt});
  }

  // True when the unit file is no longer what it was.
  bool UnitChanged() const {
    const File& unit = files_.front();
    return (IsFile(unit.path) ? ReadWholeFile(unit.path) : std::nullopt) != unit.bytes;
  }

  // Puts every file back (or removes it when it was not there), then removes
  // the folders that the installation made. Returns what could not be put
  // back. Never raises.
  std::string Restore() const {
    std::string problems;
    for (const auto& f : files_) {
      std::error_code ec;
      try {
        if (f.bytes)
          WriteFileAtomically(f.path, *f.bytes);
        else if (!f.existed)
          fs::remove(f.path, ec);
        // One that was there but could not be read is left as it is.
      } catch (const std::exception& e) {
        problems += std::string("; ") + e.what();
      }
      if (ec) problems += "; \"" + f.path + "\" cannot be removed: " + ec.message();
    }
    // The innermost first; only an empty folder goes.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      std::error_code ec;
      if (!it->existed && IsFolder(it->path)) fs::remove(it->path, ec);
    }
    return problems;
  }

 private:
  static bool IsPresent(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static bool IsFolder(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  struct Folder {
    std::string path;
    bool existed;
  };
  struct File {
    std::string path;
    bool existed;
    std::optional<std::string> bytes;  // empty: it was not there, or unreadable
  };
  std::vector<Folder> folders_;
  std::vector<File> files_;
};

ServiceSetupError InstallSystemd(const ServiceInstallSpec& spec, const ServiceInstallTarget& target) {
  const UnitFilesBefore before(target, spec.name);
  std::string error;
  // The drop-in before the unit, whose definition makes systemd read both.
  if (auto dropInError = WriteRegistryDropIn(spec, target)) {
    error = *dropInError;
  } else {
    SystemdOptions options;
    options.systemctl = target.systemctl;
    options.unitFolder = target.unitFolder;
    try {
      SystemdServiceBackend(options).DefineService(DefinitionOf(spec));
      return std::nullopt;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  const bool unitWritten = before.UnitChanged();
  error += before.Restore();
  // systemd may have read the new unit already: it reads the old state again.
  if (unitWritten) RunSystemctl(target, {"daemon-reload"});
  return error;
}

ServiceSetupError InstallBuiltin(const ServiceInstallSpec& spec, const ServiceInstallTarget& target) {
  if (target.builtinFolder.empty()) return std::string("no folder for service entries is set");
  BuiltinServiceBackend manager({target.builtinFolder});
  BuiltinServiceDefinition def = DefinitionOf(spec);
  // A new installation over an old one keeps the account set for it.
  if (const auto old = manager.ReadDefinition(spec.name)) def.account = old->account;
  try {
    std::error_code ec;
    fs::create_directories(target.builtinFolder, ec);
    if (ec) return "\"" + target.builtinFolder + "\" cannot be made: " + ec.message();
    manager.DefineService(def);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

ServiceInstallTarget ServiceInstallTargetFromSettings() {
  ServiceInstallTarget target;
  const auto manager = CurrentServiceBackend();
  if (const auto* builtin = dynamic_cast<const BuiltinServiceBackend*>(manager.get())) {
    target.kind = ServiceInstallTarget::Kind::Builtin;
    target.builtinFolder = builtin->Folder();
  }
  try {
    const std::string folder = ReadMachineRegistryString(kKorvaneKey, "SystemdUnitFolder");
    if (!folder.empty()) target.unitFolder = folder;
  } catch (const std::exception&) {
    // A value of the wrong type counts as missing: the standard folder.
  }
  while (target.unitFolder.size() > 1 && target.unitFolder.back() == '/') target.unitFolder.pop_back();
  return target;
}

ServiceSetupError InstallService(const ServiceInstallSpec& spec, const ServiceInstallTarget& target) {
  if (auto e = CheckSpec(spec)) return e;
  return target.kind == ServiceInstallTarget::Kind::Systemd ? InstallSystemd(spec, target)
                                                            : InstallBuiltin(spec, target);
}

ServiceSetupError UninstallService(std::string_view name, const ServiceInstallTarget& target) {
  const std::string missing = "The service \"" + std::string(name) + "\" is not installed";
  if (!BuiltinServiceBackend::ValidServiceName(name)) return "\"" + std::string(name) + "\" is no valid service name";
  if (target.kind == ServiceInstallTarget::Kind::Systemd) {
    const std::string file = UnitFile(target, name);
    if (!IsFile(file)) return missing;
    const std::string unitName = std::string(name) + ".service";
    // Neither may fail the removal: a unit systemd has not loaded yet
    // cannot be stopped or disabled, and need not be.
    RunSystemctl(target, {"disable", "--", unitName});
    RunSystemctl(target, {"stop", "--", unitName});
    std::error_code ec;
    if (!fs::remove(file, ec) || ec) return "\"" + file + "\" cannot be removed: " + ec.message();
    fs::remove_all(file + ".d", ec);
    RunSystemctl(target, {"daemon-reload"});
    return std::nullopt;
  }
  BuiltinServiceBackend manager({target.builtinFolder});
  const auto def = manager.ReadDefinition(name);
  if (!def) return missing;
  // An entry removed under a running program would leave it without a way
  // to be stopped.
  if (manager.RunningPid(def->name)) {
    const auto stop = manager.Stop(def->name);
    if (manager.RunningPid(def->name)) return "The service \"" + def->name + "\" cannot be stopped: " + stop.error;
  }
  std::error_code ec;
  const std::string file = target.builtinFolder + "/" + def->name + ".service";
  if (!fs::remove(file, ec) || ec) return "\"" + file + "\" cannot be removed: " + ec.message();
  return std::nullopt;
}

std::optional<std::string> LocalUserFromAccount(std::string_view account, std::string* problem) {
  auto fail = [&](std::string text) -> std::optional<std::string> {
    if (problem) *problem = std::move(text);
    return std::nullopt;
  };
  std::string_view user = account;
  if (const auto slash = account.find('\\'); slash != std::string_view::npos) {
    const std::string_view machine = account.substr(0, slash);
    if (machine.empty() || (machine != "." && !IsLocalComputer(machine)))
      return fail("The account \"" + std::string(account) + "\" is not an account of this computer");
    user = account.substr(slash + 1);
  }
  // Linux user names are at most 32 characters.
  bool plain = !user.empty() && user.size() <= 32 && user.front() != '-';
  for (const char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '$';
    if (!ok) plain = false;
  }
  const std::string shown = account.size() > 64 ? std::string(account.substr(0, 64)) + "..." : std::string(account);
  if (!plain) return fail("\"" + shown + "\" is no valid user name");
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const std::string name(user);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found) return fail("The user \"" + name + "\" does not exist on this computer");
  return name;
}

ServiceSetupError SetServiceAccount(std::string_view name, std::string_view account,
                                    const ServiceInstallTarget& target) {
  std::string user;
  if (!account.empty() && !SameTextNoCase(account, "LocalSystem")) {
    std::string problem;
    const auto local = LocalUserFromAccount(account, &problem);
    if (!local) return problem;
    user = *local;
  }
  if (target.kind == ServiceInstallTarget::Kind::Systemd) {
    const std::string file = UnitFile(target, name);
    if (!IsFile(file)) return "The service \"" + std::string(name) + "\" is not installed";
    const std::string folder = file + ".d";
    const std::string dropIn = folder + "/" + std::string(kLogonDropIn);
    std::error_code ec;
    if (user.empty()) {
      fs::remove(dropIn, ec);
      if (ec) return "\"" + dropIn + "\" cannot be removed: " + ec.message();
    } else {
      fs::create_directories(folder, ec);
      if (ec) return "\"" + folder + "\" cannot be made: " + ec.message();
      try {
        WriteFileAtomically(dropIn, "[Service]\nUser=" + user + "\n");
      } catch (const FileError& e) {
        return std::string(e.what());
      }
    }
    const Systemctl reload = RunSystemctl(target, {"daemon-reload"});
    if (!reload.ok) return reload.text;
    return std::nullopt;
  }
  BuiltinServiceBackend manager({target.builtinFolder});
  std::string problem;
  auto def = manager.ReadDefinition(name, &problem);
  if (!def) return problem;
  def->account = user;
  try {
    manager.DefineService(*def);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<int> HandleServiceSwitches(const std::vector<std::string>& args, const ServiceInstallSpec& spec,
                                         const ServiceInstallTarget& target) {
  bool install = false, uninstall = false, silent = false;
  for (const auto& arg : args) {
    std::string_view word = arg;
    if (!word.empty() && (word.front() == '/' || word.front() == '-')) word.remove_prefix(1);
    if (SameTextNoCase(word, "INSTALL"))
      install = true;
    else if (SameTextNoCase(word, "UNINSTALL"))
      uninstall = true;
    else if (SameTextNoCase(word, "SILENT"))
      silent = true;
  }
  if (!install && !uninstall) return std::nullopt;
  try {
    // With both, the installation is removed, as the last word of the
    // service framework is its removal.
    const ServiceSetupError error = uninstall ? UninstallService(spec.name, target) : InstallService(spec, target);
    if (error) {
      if (!silent)
        std::cerr << "Service \"" << spec.name << "\" failed to " << (uninstall ? "uninstall" : "install")
                  << " with error: \"" << *error << "\"" << std::endl;
      return 1;
    }
    if (!silent)
      std::cout << (uninstall ? "Service uninstalled successfully" : "Service installed successfully") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    if (!silent) std::cerr << "Service \"" << spec.name << "\": " << e.what() << std::endl;
    return 1;
  }
}

std::optional<int> HandleServiceSwitches(int argc, const char* const* argv, const ServiceInstallSpec& spec) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  bool any = false;
  for (const auto& a : args) {
    std::string_view w = a;
    if (!w.empty() && (w.front() == '/' || w.front() == '-')) w.remove_prefix(1);
    any = any || SameTextNoCase(w, "INSTALL") || SameTextNoCase(w, "UNINSTALL");
  }
  if (!any) return std::nullopt;
  try {
    return HandleServiceSwitches(args, spec, ServiceInstallTargetFromSettings());
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << spec.name << "\": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace korvane
