// The directory check: seven sub-tests on one folder, in this order, each
// only when its key is set: files older than an age, more files than a
// count, the folder exists, its size changed (baseline `DirSize` in
// "Temp.ini"), its size over or under a limit, files that contain a text.
// A failed sub-test raises the counters once and sends its notice (the
// contains test one notice per file found).
//
// Linux meanings (platform/file_search.h): masks are fnmatch patterns
// ("*.*" is "*"); the age and count tests see regular files that are not
// dot-files; the contains test sees every entry; the size is the sum of the
// regular files below the folder, links not followed, 64-bit.
//
// A sub-test that cannot judge (the folder is missing for a size test, its
// size cannot be read, a number that is not one, a baseline that is no
// number) is "N/A" with a log line and the others still run; an entry of the
// contains test that cannot be read counts as "not found" with a log line.
// The status is the failure text before "N/A" before "OK": written at the
// end, and at once when a sub-test fails (a failure is final), before its
// notice. FailureCount returns to 0 only when no sub-test failed, so a
// passing sub-test never re-arms an alert that a failing one keeps due.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "file_check_support.h"
#include "korvane/common/file_utils.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/alerter.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/file_search.h"

namespace korvane {

namespace {

// The sub-test numbers the alerter words its notices by.
constexpr DirectoryFailure kExists = kDirectoryExists, kSizeChanged = kDirectoryChanged,
                           kSizeOver = kDirectorySizeOver, kSizeUnder = kDirectorySizeUnder,
                           kContains = kDirectoryContainsText, kFileAge = kDirectoryFileAge,
                           kFileCount = kDirectoryFileCount;

// Ages beyond this many minutes (about 190 years) are taken as this many.
constexpr std::int64_t kLongestAgeMinutes = 100'000'000;

class DirectoryCheckRun : file_checks::SubTestRun<TDirectoryMon> {
 public:
  explicit DirectoryCheckRun(CheckRun& run) : SubTestRun(run, &TDirectoryMon::Directory) {}

  // The whole check as one task, with the run in its frame: a check of an
  // unchanged folder starts no other.
  static Task<void> Execute(CheckRun& run) {
    DirectoryCheckRun c(run);
    TDirectoryMon& m = c.m_;
    run.Files().IncTempChecks();
    if (m.AlertFileAge) co_await c.TestFileAge();
    if (m.AlertFileCount) co_await c.TestFileCount();
    if (m.AlertExists) co_await c.TestExists();
    if (m.AlertChange) co_await c.TestSizeChanged();
    if (m.AlertSizeOver) co_await c.TestSizeLimit(kSizeOver);
    if (m.AlertSizeUnder) co_await c.TestSizeLimit(kSizeUnder);
    if (m.AlertContainsString) co_await c.TestContains();

    if (!c.status_.AnyFailed()) m.FailureCount = 0;
    const std::string text = c.status_.Text();
    run.WriteStatus(text);
    if (text == "OK" && run.BackOkDue()) co_await run.NotifyBackOkAsync();
  }

 private:
  std::string Quoted() const { return GetResString(225) + "\"" + m_.Directory + "\""; }
  std::string PathOf(std::string_view name) const {
    std::string path = m_.Directory;
    if (path.empty() || path.back() != '/') path += '/';
    return path.append(name);
  }

  // The folder's normal files that match the filter, and how many there are:
  // from the listings the engine's checks share, which read a folder again
  // only when it may have changed since. The count test alone keeps a count,
  // no names; after the age test it counts the names that test listed.
  std::shared_ptr<const FolderNames> NormalFiles() {
    listed_ = run_.Engine().folderListings.Names(m_.Directory, m_.FileFilter, SearchEntries::NormalFiles);
    return listed_;
  }
  std::size_t NormalFileCount() {
    if (listed_) return listed_->size();
    return run_.Engine().folderListings.Count(m_.Directory, m_.FileFilter, SearchEntries::NormalFiles);
  }

  void Failed() {
    ++m_.FailureCount;
    run_.Files().IncTempAlerts();
    run_.Files().IncMonitorAlerts(run_.Index(), run_.Kind().typeWord);
    run_.Files().WriteTempTray(true);
    status_.Failed();
    // A failure is final: written before the notice, whose mail may still
    // wait for its server when the engine's stop gives up on the check.
    run_.WriteStatus(status_.Text());
  }
  Task<void> Notify(DirectoryFailure failure, std::string name = {}) {
    co_await run_.NotifyFailureAsync(failure, std::move(name));
    run_.Files().WriteTempTray(true);
  }

  Task<void> TestFileAge() {
    Logon();
    const auto listed = NormalFiles();
    const FolderNames& names = *listed;
    if (names.empty() && !FolderExists(m_.Directory)) {
      Log(Quoted() + " cannot be read; its files' age is not known.");
      // The count restarts here, so a missing folder reads 1 at every check
      // however long it has been missing.
      m_.FailureCount = 0;
      Failed();
      co_return;
    }
    const auto age = file_checks::WholeNumber(m_.FileAgeValue);
    if (!age) co_return NotAvailable("The file age \"" + m_.FileAgeValue + "\" is not a number.");
    if (m_.FileAgeCheckType < 0 || m_.FileAgeCheckType > 2)
      co_return NotAvailable("The file date choice " + std::to_string(m_.FileAgeCheckType) + " is unknown.");
    const auto timeKind = static_cast<FileTimeKind>(m_.FileAgeCheckType);
    const std::int64_t minutes =
        std::clamp<std::int64_t>(*age, -kLongestAgeMinutes, kLongestAgeMinutes) * (m_.CheckFileAgeInMinutes ? 1 : 60);
    const auto limit = std::chrono::milliseconds(std::chrono::minutes(
                           std::clamp<std::int64_t>(minutes, -kLongestAgeMinutes, kLongestAgeMinutes))) +
                       std::chrono::milliseconds(1);
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(CurrentClock().Now());
    const std::int64_t needed = m_.UseTreshold ? m_.Treshold : 1;
    std::int64_t old = 0;
    for (const std::string_view name : names) {
      const auto when = FileTime(PathOf(name), timeKind);
      if (!when) continue;  // deleted since the listing: no longer there to be old
      if (now - std::chrono::time_point_cast<std::chrono::milliseconds>(*when) > limit) ++old;
    }
    if (old < needed) co_return;
    Log(Quoted() + " " + GetResString(488) + " " + m_.FileAgeValue + " " +
        GetResString(m_.CheckFileAgeInMinutes ? 148 : 149));
    Failed();
    co_await Notify(kFileAge);
  }

  Task<void> TestFileCount() {
    Logon();
    const std::size_t files = NormalFileCount();
    const auto most = file_checks::WholeNumber(m_.FileCount);
    if (!most) co_return NotAvailable("The file count \"" + m_.FileCount + "\" is not a number.");
    if (*most >= static_cast<std::int64_t>(files)) co_return;
    Log(Quoted() + " " + GetResString(530) + " " + m_.FileCount + " " + GetResString(131));
    Failed();
    co_await Notify(kFileCount);
  }

  Task<void> TestExists() {
    Logon();
    if (!FolderExists(m_.Directory)) co_return;
    Failed();
    Log(Quoted() + " " + GetResString(402));
    co_await Notify(kExists);
  }

  // The folder's size, or "N/A" with a log line.
  std::optional<std::int64_t> SizeOrNotAvailable() {
    const auto size = FolderTotalSize(m_.Directory);
    if (!size) NotAvailable(Quoted() + " cannot be read completely; its size is not known.");
    return size;
  }

  Task<void> TestSizeChanged() {
    Logon();
    if (!FolderExists(m_.Directory)) co_return NotAvailable({});
    const auto size = SizeOrNotAvailable();
    if (!size) co_return;
    const auto stored = file_checks::SwapBaseline(run_, "DirSize", std::to_string(*size));
    if (!stored || stored->empty()) co_return;  // first sight
    const auto baseline = file_checks::WholeNumber(*stored);
    if (!baseline) co_return NotAvailable("The stored size of " + Quoted() + " is unreadable; it is taken afresh.");
    const bool changed = *baseline != *size;
    if (!changed) co_return;
    Failed();
    Log(Quoted() + " " + GetResString(200));
    co_await Notify(kSizeChanged);
  }

  Task<void> TestSizeLimit(DirectoryFailure failure) {
    Logon();
    if (!FolderExists(m_.Directory)) co_return NotAvailable({});
    const bool over = failure == kSizeOver;
    const std::string& number = over ? m_.SizeOver : m_.SizeUnder;
    const std::string& unit = over ? m_.ExtendUnit : m_.UnderneathUnit;
    const auto limit = file_checks::SizeLimit(number, unit);
    if (!limit) co_return NotAvailable("The size limit \"" + number + "\" is not a number.");
    const auto size = SizeOrNotAvailable();
    if (!size) co_return;
    if (over ? !(*size > *limit) : !(*size < *limit)) co_return;
    Failed();
    Log(Quoted() + GetResString(over ? 465 : 464) + number + " " + unit);
    co_await Notify(failure);
  }

  Task<void> TestContains() {
    Logon();
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(m_.Directory, m_.FileExtension, SearchEntries::AllEntries)) {
      const std::string path = PathOf(name);
      try {
        if (FindTextInFile(path, m_.CheckString, false) == -1) continue;
      } catch (const std::system_error& e) {
        Log("\"" + path + "\" cannot be searched and counts as not holding the text: " + e.what());
        continue;
      }
      found.push_back(name);
      Log(GetResString(198) + "\"" + path + "\" " + GetResString(388) + " \"" + m_.CheckString + "\"");
    }
    if (found.empty()) co_return;
    Failed();
    for (const std::string& name : found) co_await Notify(kContains, name);
  }

  // The names the age test listed in this check, if it ran.
  std::shared_ptr<const FolderNames> listed_;
};

}  // namespace

const CheckKind& DirectoryCheck() {
  static const CheckKind kind = file_checks::SubTestKind<DirectoryCheckRun>(
      "DIRECTORY", "TDirectoryMon", "Checking directory at ", PassCounting::PerPass, {}, [](const TMonitoring& monitor) {
        const auto& m = static_cast<const TDirectoryMon&>(monitor);
        return CheckDetails{{}, m.Directory, {}, m.Directory};
      });
  return kind;
}

}  // namespace korvane
