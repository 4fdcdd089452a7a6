#pragma once
// Helpers for the tests: temporary folders, file bytes and a throw-away
// installation with its own registry store.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "korvane/platform/registry.h"

namespace korvane::test {

// A fresh folder that is removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
// The threads of this process now (/proc/self/status); -1 when unreadable.
int ThreadsOfThisProcess();
void WriteFileBytes(const std::string& path, std::string_view bytes);

// Keeps unixODBC's installer library loaded for the rest of the process. An
// ODBC driver loads it to read its settings and unloads it again, losing the
// caches it never frees: the sanitizer build's leak check would report them,
// from a library it can no longer name. Held to the end, the library keeps
// them, and a leak of ours still fails its test. Call it before a test's
// first connect.
void KeepOdbcInstallerLoaded();
bool FileExists(const std::string& path);
// How often `needle` (not empty) stands in `text`.
std::size_t CountOf(std::string_view text, std::string_view needle);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListDir(const std::string& path);

// Standard error, read back: what the process wrote there (to descriptor 2)
// while the object lived. A pipe, drained by a thread of its own, takes it:
// no file (a file-size limit a test sets does not touch it).
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // Ends the capture; what was written.
  std::string Text();

 private:
  void Restore();
  int saved_ = -1;
  std::string text_;
  std::thread reader_;
};

// For a death test whose child is meant to meet a ThreadSanitizer report:
// while the object lives, the programs started (a death test's child
// included) send their reports to their standard error, where the test reads
// them, not to the report files of the sanitizer run, and end at the first
// one with exit code 66. Other builds read none of it (TSAN_OPTIONS).
class ThreadSanitizerReportsToStderr {
 public:
  ThreadSanitizerReportsToStderr();
  ~ThreadSanitizerReportsToStderr();
  ThreadSanitizerReportsToStderr(const ThreadSanitizerReportsToStderr&) = delete;
  ThreadSanitizerReportsToStderr& operator=(const ThreadSanitizerReportsToStderr&) = delete;

 private:
  std::optional<std::string> kept_;  // TSAN_OPTIONS as it was
};

// An installation folder in a temporary folder, with a registry store of its
// own in the same folder, set as the process's registry for the lifetime of
// the object. AppPath names the folder (with a trailing "/").
class Installation {
 public:
  Installation();
  ~Installation();

  const std::string& AppPath() const { return appPath_; }
  std::string File(std::string_view name) const { return appPath_ + std::string(name); }
  FileRegistry& Registry() { return *registry_; }
  // Sets a string value of the product key.
  void SetValue(std::string_view name, std::string_view value);
  void SetValue(std::string_view key, std::string_view name, std::string_view value);
  void DeleteValue(std::string_view name);

 private:
  TempDir dir_;
  std::string appPath_;
  std::shared_ptr<FileRegistry> registry_;
  std::unique_ptr<ScopedRegistry> scope_;
};

}  // namespace korvane::test
