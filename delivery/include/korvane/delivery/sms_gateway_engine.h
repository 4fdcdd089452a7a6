#pragma once
// The SMS gateway's polling: every 5 seconds it looks into the request folder
// "SMS/Out/" and hands the first request (names sorted) to the SMS sender,
// unless a sender is still running. It never reads, moves or deletes a
// request itself: the sender does that. Requests thus go out one by one, at
// most one every 5 seconds.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "korvane/delivery/running_programs.h"

namespace korvane {

// The sender's program file name, as the process table shows it.
inline constexpr std::string_view kSenderProgramName = "TextoraPanel";
inline constexpr std::chrono::milliseconds kSmsPollPeriod{5000};

// The sender's full path: the gateway's folder (read from the registry at
// every call) + "SMS/TextoraPanel". Raises RegistryError when the gateway's
// AppPath is missing.
std::string SenderExePath();

// The first request of Folder: among its regular files whose names end in
// ".sms" (any letter case) and do not start with "." (a request still being
// written), the first name in byte order. Empty when there is none or the
// folder cannot be read. Never raises.
std::optional<std::string> FirstSmsRequest(const std::string& folder);

// Starts the sender for one request.
class SenderLauncher {
 public:
  virtual ~SenderLauncher() = default;
  // Starts Program with RequestName as its only argument, without waiting.
  // False when nothing started (the program is missing or refused to start).
  virtual bool Launch(const std::string& program, const std::string& requestName) = 0;
};

// Starts the sender detached through the process runner, never through a
// shell; a missing program starts nothing.
class ProcessSenderLauncher final : public SenderLauncher {
 public:
  bool Launch(const std::string& program, const std::string& requestName) override;
};

class TSMSEngine {
 public:
  // OutDir: the request folder (read once, at start). SenderPath gives the
  // sender's path at each start (SenderExePath by default).
  TSMSEngine(std::string outDir, RunningPrograms& processes, SenderLauncher& launcher,
             std::function<std::string()> senderPath = SenderExePath);
  ~TSMSEngine();
  TSMSEngine(const TSMSEngine&) = delete;
  TSMSEngine& operator=(const TSMSEngine&) = delete;

  // Runs PollOutbox on a thread of its own.
  void Start();
  // Asks the polling to end; it notices at once, also while it sleeps. No
  // sender is started after this. Does not wait.
  void Terminate();
  // Waits until the polling thread has ended.
  void WaitFor();
  bool Terminated() const;

  // Passes until Terminate: RunPass, then sleep kSmsPollPeriod on the
  // process's clock.
  void PollOutbox();
  // One pass: offers the folder's first request to LaunchSender. True when
  // a sender was started.
  bool RunPass();
  // Starts the sender for RequestName unless one is running. True when it
  // was started. Never raises.
  bool LaunchSender(const std::string& requestName);

 private:
  std::string outDir_;
  RunningPrograms& processes_;
  SenderLauncher& launcher_;
  std::function<std::string()> senderPath_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool terminated_ = false;
  std::thread thread_;
};

}  // namespace korvane
