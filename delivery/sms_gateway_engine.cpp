/*
 * Runs the SMS gateway's outbox. A background thread polls the outbox folder, picks the request
 * whose name sorts first and starts the external sender on it, one request at a time. The engine
 * records which file it handed over, by device and inode. Once no sender runs and that same file
 * is still there, the request goes to the error folder beside the outbox, or is passed over until
 * restart. Start launches the thread, Terminate sets the shared stop flag under the mutex and
 * wakes the sleep, and WaitFor joins.
 */
#include "korvane/delivery/sms_gateway_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/delivery/sms_sender.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace fs = std::filesystem;

std::string SenderExePath() { return GetSmsDir() + std::string(kSenderProgramName); }

// Returns the outbox name that sorts first by byte order among those ending in ".sms" in any
// letter case. Hidden names, non-regular entries, symbolic links and names in passedOver are
// skipped. The result is nullopt when the folder cannot be opened or holds no such name. An error
// while iterating ends the scan with the best name found so far.
std::optional<std::string> FirstSmsRequest(const std::string& folder, const std::set<std::string>& passedOver) {
  std::optional<std::string> first;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.front() == '.') continue;
    if (!AnsiEqualNoCase(std::string_view(name).substr(name.size() - 4), ".sms")) continue;
    std::error_code typeError;
    // is_regular_file follows links, so the is_symlink test is what keeps out a link to a regular
    // file.
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (passedOver.contains(name)) continue;
    if (!first || name < *first) first = name;
  }
  return first;
}

bool ProcessSenderLauncher::Launch(const std::string& program, const std::string& requestName) {
  // A sender that is missing or not executable is reported as not started, without trying to spawn
  // it.
  if (::access(program.c_str(), X_OK) != 0) return false;
  ProcessOptions options;
  // The daemon does not wait for the sender; RunPass later learns that it ended by asking whether
  // the program still runs.
  options.wait = false;
  return RunProcess({program, requestName}, options).started;
}

TSMSEngine::TSMSEngine(std::string outDir, RunningPrograms& processes, SenderLauncher& launcher,
                       std::function<std::string()> senderPath)
    : outDir_(IncludeTrailingSlash(outDir)), processes_(processes), launcher_(launcher), senderPath_(std::move(senderPath)) {}

TSMSEngine::~TSMSEngine() {
  // Stop and join before the members go, since the polling thread uses this object.
  Terminate();
  WaitFor();
}

void TSMSEngine::Start() {
  // A second Start while the thread is joinable does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { PollOutbox(); });
}

void TSMSEngine::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that the sleep's predicate, read under the same mutex, cannot miss it
    // between its check and its wait.
    terminated_ = true;
  }
  wake_.notify_all();
}

void TSMSEngine::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TSMSEngine::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

void TSMSEngine::PollOutbox() {
  while (!Terminated()) {
    RunPass();
    // Sleeps kSmsPollPeriod on mutex_ and wake_, cut short by Terminate; a true result ends the
    // loop at once.
    if (CurrentClock().SleepUntilStopped(kSmsPollPeriod, mutex_, wake_, [this] { return terminated_; })) break;
  }
}

std::string TSMSEngine::ErrorFolder() const {
  return fs::path(outDir_).parent_path().parent_path().string() + "/OutError/";
}

std::string TSMSEngine::LogFile() const { return fs::path(outDir_).parent_path().parent_path().string() + "/sms.log"; }

std::optional<TSMSEngine::FileId> TSMSEngine::IdOf(const std::string& requestName) const {
  struct stat st{};
  // lstat gives a symbolic link its own identity; device and inode tell a request apart from a
  // later file given the same name.
  if (::lstat((outDir_ + requestName).c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

void TSMSEngine::SetAside(const std::string& requestName, const std::string& reason) {
  const std::string source = outDir_ + requestName;
  const std::string folder = ErrorFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::rename(source, folder + requestName, ec);  // replaces an older failure of that name
  if (!ec) {
    AppendLogLine(LogFile(), "Request " + requestName + " " + reason + "; moved to " + folder);
    return;
  }
  // Kept before ec is reused by the existence check below, which would overwrite the rename's
  // error.
  const std::string why = ec.message();
  if (!fs::exists(fs::symlink_status(source, ec))) return;  // taken meanwhile
  // The request stays where it is, but no longer holds up the ones after it.
  passedOver_.insert(requestName);
  AppendLogLine(LogFile(), "Request " + requestName + " " + reason + "; it cannot be moved to " + folder + " (" + why +
                               ") and is passed over until the gateway restarts");
}

bool TSMSEngine::RunPass() {
  try {
    // handedOver_ holds the last request given to a sender together with its identity; it is
    // judged only once no sender process runs.
    if (handedOver_ && !processes_.IsProgramRunning(kSenderProgramName)) {
      // The sender has ended: a request it left behind is one it could
      // neither send nor move, and would be offered first for ever.
      const auto [name, id] = *handedOver_;
      handedOver_.reset();
      // Only the very file handed over is set aside: if a new request has since taken its name,
      // the identities differ and the new one stays.
      if (IdOf(name) == id) SetAside(name, "was left in the queue by the SMS sender");
    }
    // Each refused name is moved away or passed over, so the next search finds another request or
    // none and the loop ends.
    for (;;) {
      const auto request = FirstSmsRequest(outDir_, passedOver_);
      if (!request) return false;
      if (IsPlainRequestName(*request)) return LaunchSender(*request);
      SetAside(*request, "has a name the SMS sender refuses");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TextoraDaemon: the pass over the request folder failed: %s\n", e.what());
    return false;
  }
}

bool TSMSEngine::LaunchSender(const std::string& requestName) {
  try {
    // Only one sender runs at a time; the request waits for a later pass.
    if (processes_.IsProgramRunning(kSenderProgramName)) return false;
    const std::string program = senderPath_();
    // The request may have been taken while the table was read; and a stop
    // request seen now starts nothing more.
    const auto id = IdOf(requestName);
    if (Terminated() || !id) return false;
    if (!launcher_.Launch(program, requestName)) return false;
    // The identity read before the launch is what RunPass later compares, so it describes the file
    // the sender was given.
    handedOver_.emplace(requestName, *id);
    return true;
  } catch (const std::exception& e) {
    // The request stays and is offered again at the next pass.
    std::fprintf(stderr, "TextoraDaemon: cannot start the SMS sender: %s\n", e.what());
    return false;
  }
}

}  // namespace korvane
