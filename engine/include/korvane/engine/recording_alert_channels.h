/*
 * Each send appends its request to a list under one mutex, then fails when the mail's recipient
 * address, the destination or the file name was given to FailFor; the accessors hand back copies,
 * so a test can look at them while sends go on.
 */
#pragma once
// AlertChannels for tests: records every mail, network message and sound
// (thread-safe) and answers as told.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvane/engine/alert_channels.h"

namespace korvane {

class RecordingAlertChannels final : public AlertChannels {
 public:
  struct NetMessage {
    std::string destination;
    std::string text;
  };

  ChannelResult SendMail(const AlertMail& mail) override {
    std::lock_guard lock(mutex_);
    mails_.push_back(mail);
    // The failure is matched on the recipient address, but its text names the mail's host; the
    // mail is recorded either way.
    if (failing_.count(mail.recipientAddress)) return {false, "no answer from " + mail.host};
    return {true, {}};
  }
  ChannelResult SendNetMessage(const std::string& destination, const std::string& text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({destination, text});
    if (failing_.count(destination)) return {false, destination + " cannot be reached"};
    return {true, {}};
  }
  ChannelResult PlaySoundFile(const std::string& fileName) override {
    std::lock_guard lock(mutex_);
    sounds_.push_back(fileName);
    if (failing_.count(fileName)) return {false, "no sound device"};
    return {true, {}};
  }

  // Mails to this address, messages to this destination and this sound file
  // fail from now on.
  void FailFor(const std::string& target) {
    std::lock_guard lock(mutex_);
    // A set, so failing a target twice changes nothing; no member removes a target once added.
    failing_.insert(target);
  }
  std::vector<AlertMail> Mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
  }
  std::vector<NetMessage> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Sounds() const {
    std::lock_guard lock(mutex_);
    return sounds_;
  }

 private:
  // Mutable so that the const accessors can lock it too.
  mutable std::mutex mutex_;
  std::set<std::string> failing_;
  std::vector<AlertMail> mails_;
  std::vector<NetMessage> messages_;
  std::vector<std::string> sounds_;
};

}  // namespace korvane
