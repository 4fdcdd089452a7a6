#pragma once
// The SMS gateway's polling: every 5 seconds it looks into the request folder
// "SMS/Out/" and hands the first request (names sorted) to the SMS sender,
// unless a sender is still running. It never reads a request, and the sender
// deletes or moves what it sent or failed to send. Requests thus go out one
// by one, at most one every 5 seconds.
//
// A request the sender cannot take never blocks the ones after it: one whose
// name the sender refuses, and one that the sender left in the folder (it
// could neither send nor move it), are moved into "SMS/OutError/" by the
// gateway itself; where even that fails, the gateway passes over the request
// until it is restarted. Either way one line in "SMS/sms.log" says why.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "korvane/delivery/running_programs.h"

namespace korvane {

// The sender's program file name, as the process table shows it.
inline constexpr std::string_view kSenderProgramName = "TextoraPanel";
inline constexpr std::chrono::milliseconds kSmsPollPeriod{5000};

// The sender's full path: the gateway's folder (read from the registry at
// every call) + "SMS/TextoraPanel". Raises RegistryError when the gateway's
// AppPath is missing.
std::string SenderExePath();

// The first request of `folder`: among its regular files whose names end in
// ".sms" (any letter case), do not start with "." (a request still being
// written) and are not in `passedOver`, the first name in byte order. Empty
// when there is none or the folder cannot be read. Never raises.
std::optional<std::string> FirstSmsRequest(const std::string& folder,
                                           const std::set<std::string>& passedOver = {});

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
  // One pass: sets aside the request handed over last when no sender runs
  // and it is still there, and every request whose name the sender would
  // refuse; then offers the folder's first request to LaunchSender. True
  // when a sender was started. Never raises.
  bool RunPass();
  // Starts the sender for `requestName` unless one is running. True when it
  // was started. Never raises.
  bool LaunchSender(const std::string& requestName);

  // "SMS/OutError/" and "SMS/sms.log" beside the request folder.
  std::string ErrorFolder() const;
  std::string LogFile() const;

 private:
  // Identifies one file: a request written later under the same name is
  // another request.
  using FileId = std::pair<unsigned long long, unsigned long long>;
  std::optional<FileId> IdOf(const std::string& requestName) const;
  // Moves the request into ErrorFolder(), or passes over it from now on when
  // that fails; logs one line with `reason` either way.
  void SetAside(const std::string& requestName, const std::string& reason);

  std::string outDir_;
  RunningPrograms& processes_;
  SenderLauncher& launcher_;
  std::function<std::string()> senderPath_;
  // The request the last sender was started for (polling thread only).
  std::optional<std::pair<std::string, FileId>> handedOver_;
  std::set<std::string> passedOver_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool terminated_ = false;
  std::thread thread_;
};

}  // namespace korvane
