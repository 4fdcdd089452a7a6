/*
 * Test helpers: a temporary folder removed on destruction, small file and text utilities, a guard
 * redirecting ThreadSanitizer reports to standard error, a pipe capturing standard error, and an
 * Installation that builds a file-backed registry in its own folder and installs it through
 * ScopedRegistry. Each guard undoes its change in its destructor.
 */
#include "test_support.h"

#include <dlfcn.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder, so the buffer must be writable.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  IniFile::ClearCache();
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

ThreadSanitizerReportsToStderr::ThreadSanitizerReportsToStderr() {
  if (const char* options = std::getenv("TSAN_OPTIONS")) kept_ = options;
  // Later options win over those before them.
  ::setenv("TSAN_OPTIONS", (kept_.value_or("") + ":log_path=stderr:halt_on_error=1:exitcode=66").c_str(), 1);
}

ThreadSanitizerReportsToStderr::~ThreadSanitizerReportsToStderr() {
  if (kept_)
    ::setenv("TSAN_OPTIONS", kept_->c_str(), 1);
  else
    ::unsetenv("TSAN_OPTIONS");
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Each search restarts one past the last match, so overlaps count: "aaa" holds "aa" twice, and
  // an empty needle counts text.size() + 1.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CapturedStderr::CapturedStderr() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for standard error");
  std::fflush(stderr);
  // Standard error is duplicated so Restore can put it back; after dup2 only descriptor 2 holds
  // the pipe's writing end.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  reader_ = std::thread([this, in = ends[0]] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(in);
  });
}

CapturedStderr::~CapturedStderr() { Restore(); }

// Text ends the capture first, so the reader has drained the pipe and joined before text_ is read;
// later output is not captured.
std::string CapturedStderr::Text() {
  Restore();
  return text_;
}

void CapturedStderr::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  // The pipe's last writing end goes: the reader sees its end.
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Clearing saved_ makes Restore act once, from Text or the destructor.
  saved_ = -1;
  reader_.join();
}

Installation::Installation() {
  appPath_ = dir_.Path() + "/";
  registry_ = std::make_shared<FileRegistry>(dir_.File("registry.ini"));
  registry_->CreateKey(RegRoot::LocalMachine, kKorvaneKey);
  registry_->CreateKey(RegRoot::LocalMachine, kTextoraKey);
  SetValue("AppPath", appPath_);
  scope_ = std::make_unique<ScopedRegistry>(registry_);
}

Installation::~Installation() { scope_.reset(); }

void Installation::SetValue(std::string_view name, std::string_view value) {
  SetValue(kKorvaneKey, name, value);
}

void Installation::SetValue(std::string_view key, std::string_view name, std::string_view value) {
  registry_->CreateKey(RegRoot::LocalMachine, key);
  registry_->WriteValue(RegRoot::LocalMachine, key, name, RegValue::String(std::string(value)));
}

void Installation::DeleteValue(std::string_view name) {
  registry_->DeleteValue(RegRoot::LocalMachine, kKorvaneKey, name);
}

void KeepOdbcInstallerLoaded() {
  // RTLD_NODELETE keeps the library mapped after other users unload it; the static makes the load
  // happen once per process.
  static void* const installer = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)installer;
}

}  // namespace korvane::test
