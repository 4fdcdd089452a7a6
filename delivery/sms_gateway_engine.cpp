#include "korvane/delivery/sms_gateway_engine.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace fs = std::filesystem;

std::string SenderExePath() { return GetSmsDir() + std::string(kSenderProgramName); }

std::optional<std::string> FirstSmsRequest(const std::string& folder) {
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
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (!first || name < *first) first = name;
  }
  return first;
}

bool ProcessSenderLauncher::Launch(const std::string& program, const std::string& requestName) {
  if (::access(program.c_str(), X_OK) != 0) return false;
  ProcessOptions options;
  options.wait = false;
  return RunProcess({program, requestName}, options).started;
}

TSMSEngine::TSMSEngine(std::string outDir, RunningPrograms& processes, SenderLauncher& launcher,
                       std::function<std::string()> senderPath)
    : outDir_(IncludeTrailingSlash(outDir)), processes_(processes), launcher_(launcher), senderPath_(std::move(senderPath)) {}

TSMSEngine::~TSMSEngine() {
  Terminate();
  WaitFor();
}

void TSMSEngine::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { PollOutbox(); });
}

void TSMSEngine::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (CurrentClock().SleepUntilStopped(kSmsPollPeriod, mutex_, wake_, [this] { return terminated_; })) break;
  }
}

bool TSMSEngine::RunPass() {
  const auto request = FirstSmsRequest(outDir_);
  if (!request) return false;
  return LaunchSender(*request);
}

bool TSMSEngine::LaunchSender(const std::string& requestName) {
  try {
    if (processes_.IsProgramRunning(kSenderProgramName)) return false;
    const std::string program = senderPath_();
    // The request may have been taken while the table was read; and a stop
    // request seen now starts nothing more.
    if (Terminated() || !fs::exists(outDir_ + requestName)) return false;
    return launcher_.Launch(program, requestName);
  } catch (const std::exception& e) {
    // The request stays and is offered again at the next pass.
    std::fprintf(stderr, "TextoraDaemon: cannot start the SMS sender: %s\n", e.what());
    return false;
  }
}

}  // namespace korvane
