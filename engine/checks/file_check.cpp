// The file check: six sub-tests on one file, in this order, each only when
// its key is set: changed (MD5 digest against the baseline `Hash` in
// "Temp.ini"), contains a text, exists, does not exist, larger than a limit,
// smaller than a limit. Every sub-test that fires raises the counters and
// sends its own notice, so one check can alert several times.
//
// A sub-test that cannot judge (the file is missing, unreadable or deleted
// during the check, a limit that is not a number, a baseline that is no
// digest) is "N/A" with a log line and the others still run. The status is
// the failure text before "N/A" before "OK": written at the end, and at once
// when a sub-test fires (a failure is final), before its notice.
// FailureCount returns to 0 only when no sub-test fired.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "file_check_support.h"
#include "korvane/common/file_utils.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/alerter.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/file_search.h"

namespace korvane {

namespace {

// The sub-test numbers the alerter words its notices by.
constexpr FileFailure kChanged = kFileSizeChanged, kLarger = kFileLarger, kSmaller = kFileSmaller,
                      kContains = kFileContainsText, kExists = kFileExists, kNotExists = kFileMissing;

// The Host of the check's database rows.
constexpr std::string_view kRowHost = "127.0.0.1";

bool IsDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class FileCheckRun : file_checks::SubTestRun<TFileMon> {
 public:
  explicit FileCheckRun(CheckRun& run) : SubTestRun(run, &TFileMon::Filename) {}

  // The whole check as one task, with the run in its frame: a check of an
  // unchanged file starts no other.
  static Task<void> Execute(CheckRun& run) {
    FileCheckRun c(run);
    TFileMon& m = c.m_;
    ++m.PassCount;
    run.Files().IncTempChecks();
    if (m.NotificationFileSize) co_await c.TestChanged();
    if (m.NotifyContainsString) co_await c.TestContains();
    if (m.NotifyFileExists && c.Found()) co_await c.Fire(kExists);
    if (m.NotifyFileNotExists && !c.Found()) co_await c.Fire(kNotExists);
    if (m.NotificationExtends && c.SizeFires(kLarger)) co_await c.Fire(kLarger);
    if (m.NotificationUnderneath && c.SizeFires(kSmaller)) co_await c.Fire(kSmaller);

    run.WriteStatus(c.status_.Text());
    if (!c.status_.AnyFailed()) {
      m.FailureCount = 0;
      run.WriteDatabaseRow(true, kRowHost, m.Filename);
      if (run.BackOkDue()) co_await run.NotifyBackOkAsync();
    }
  }

 private:
  // The file's name as found, looked up once until a notice runs (its
  // actions take seconds, and may change the file). The search's own view
  // of the size serves the size tests until a test has read the file.
  const std::optional<std::string>& Found() {
    if (!found_) found_ = FindEntry(m_.Filename, foundSize_);
    return *found_;
  }

  std::int64_t SizeOf(const std::string& found) {
    return foundSize_ ? *foundSize_ : GetFileSizeOf(found);
  }

  Task<void> TestChanged() {
    Logon();
    const auto found = Found();
    foundSize_.reset();  // reading the file takes a while
    if (!found) co_return NotAvailable({});
    const std::string digest = GetFileMD5(*found);
    if (digest.empty()) co_return NotAvailable("The file \"" + *found + "\" cannot be read; its change is not known.");
    const auto stored = file_checks::SwapBaseline(run_, "Hash", digest);
    if (!stored || stored->empty()) co_return;  // first sight
    if (!IsDigest(*stored))
      co_return NotAvailable("The stored digest of \"" + m_.Filename + "\" is unreadable; it is taken afresh.");
    if (*stored != digest) co_await Fire(kChanged);
  }

  Task<void> TestContains() {
    Logon();
    const auto found = Found();
    foundSize_.reset();  // searching the file takes a while
    if (!found) co_return NotAvailable({});
    try {
      if (FindTextInFile(*found, m_.AlertString, m_.CaseSensitive) != -1) co_await Fire(kContains);
    } catch (const std::system_error& e) {
      NotAvailable("The file \"" + *found + "\" cannot be searched: " + e.what());
    }
  }

  // True when the size test `failure` fires. Plain work, no task: most
  // checks of a size find it within its limit.
  bool SizeFires(FileFailure failure) {
    Logon();
    const auto& found = Found();
    if (!found) {
      NotAvailable({});
      return false;
    }
    const std::string& limitText = failure == kLarger ? m_.ExtSize : m_.UnderneathSize;
    const auto blank = limitText.find(' ');
    const std::string_view number = std::string_view(limitText).substr(0, blank);
    const std::string_view unit = failure == kLarger ? std::string_view(m_.ExtendValue)
                                  : blank == std::string::npos
                                      ? std::string_view()
                                      : file_checks::Trimmed(std::string_view(limitText).substr(blank + 1));
    const auto limit = file_checks::SizeLimit(number, unit);
    if (!limit) {
      NotAvailable("The size limit \"" + limitText + "\" is not a number.");
      return false;
    }
    const std::int64_t size = SizeOf(*found);
    if (size < 0) {
      NotAvailable("The file \"" + *found + "\" went away during the check.");
      return false;
    }
    return failure == kLarger ? *limit < size : *limit > size;
  }

  Task<void> Fire(FileFailure failure) {
    found_.reset();
    foundSize_.reset();
    status_.Failed();
    run_.Files().IncTempAlerts();
    run_.Files().IncMonitorAlerts(run_.Index(), run_.Kind().typeWord);
    ++m_.FailureCount;
    // Decided before the notice, whose mail may still wait for its server
    // when the engine's stop gives up on the check.
    run_.WriteStatus(status_.Text());
    run_.WriteDatabaseRow(false, kRowHost, m_.Filename);
    co_await run_.NotifyFailureAsync(failure);
    if (const std::string line = LogLine(failure); !line.empty()) Log(line);
    run_.Files().WriteTempTray(true);
  }

  std::string LogLine(FileFailure failure) const {
    switch (failure) {
      case kChanged:
        return GetResString(198) + m_.Filename + " " + GetResString(387) + ".";
      case kContains:
        return GetResString(198) + m_.Filename + " " + GetResString(388) + " \"" + m_.AlertString + "\".";
      case kSmaller:
        return GetResString(207) + m_.Filename + " " + GetResString(389) + " " + m_.UnderneathSize + ".";
      case kLarger:
        return GetResString(207) + m_.Filename + " " + GetResString(390) + " " + m_.ExtSize + ".";
      case kExists:
      case kNotExists:
        break;
    }
    return {};
  }

  std::optional<std::optional<std::string>> found_;
  std::optional<std::int64_t> foundSize_;
};

}  // namespace

const CheckKind& FileCheck() {
  static const CheckKind kind = file_checks::SubTestKind<FileCheckRun>(
      "FILE", "TFileMon", "Checking file at ", PassCounting::PerTest, "6", [](const TMonitoring& monitor) {
        const auto& m = static_cast<const TFileMon&>(monitor);
        return CheckDetails{std::string(kRowHost), m.Filename, {}, m.Filename};
      });
  return kind;
}

}  // namespace korvane
