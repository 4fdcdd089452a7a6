#include "korvane/platform/sound_player.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "korvane/platform/process.h"

namespace korvane {
namespace {

// The player still running, with the thread that reaps it as soon as it
// ends. Its process group is signalled only while the player is not reaped
// yet (ChildProcess sees to that).
class CurrentSound {
 public:
  ~CurrentSound() { Stop(); }

  void Stop() {
    if (!player_) return;
    player_->Signal(SIGTERM, true);
    if (!player_->WaitFor(std::chrono::seconds(2))) player_->Signal(SIGKILL, true);
    reaper_.join();
    player_.reset();
  }

  void Track(std::unique_ptr<ChildProcess> player) {
    player_ = std::move(player);
    reaper_ = std::thread([child = player_.get()] { child->WaitFor(std::nullopt); });
  }

  std::mutex& PlayMutex() { return playMutex_; }

 private:
  std::mutex playMutex_;  // one Play or Stop at a time
  std::unique_ptr<ChildProcess> player_;
  std::thread reaper_;
};

CurrentSound& Sound() {
  static CurrentSound sound;
  return sound;
}

}  // namespace

std::string FindSoundPlayer() {
  const char* path = std::getenv("PATH");
  for (const char* name : {"paplay", "aplay"}) {
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      if (folder.empty()) continue;
      const std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

bool StartSoundPlayer(const std::string& player, const std::string& fileName, std::string& error) {
  try {
    auto& sound = Sound();
    std::lock_guard lock(sound.PlayMutex());
    sound.Stop();

    // A group of its own, so that ending the sound also ends what the player
    // started.
    ChildOptions options;
    options.ownProcessGroup = true;
    // On behalf of the caller: its owner's stop refuses it.
    options.group = ThreadProgramGroup();
    // A relative name that begins with "-" would read as an option of the
    // player.
    const std::string argument = fileName.starts_with('-') ? "./" + fileName : fileName;
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{player, argument}, options);
    if (!child->Started()) {
      error = child->Error() == ECANCELED ? player + ": not started, its starter is stopping"
                                          : player + ": " + std::strerror(child->Error());
      return false;
    }
    sound.Track(std::move(child));
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void StopSoundPlayer() {
  auto& sound = Sound();
  std::lock_guard lock(sound.PlayMutex());
  sound.Stop();
}

}  // namespace korvane
