#include "korvane/platform/sound_player.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "korvane/platform/process.h"

namespace korvane {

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

SoundPlayer::SoundPlayer() = default;

SoundPlayer::~SoundPlayer() { Stop(); }

void SoundPlayer::StopLocked() {
  if (!player_) return;
  player_->Signal(SIGTERM, true);
  if (!player_->WaitFor(std::chrono::seconds(2))) player_->Signal(SIGKILL, true);
  reaper_.join();
  player_.reset();
}

void SoundPlayer::Stop() {
  std::lock_guard lock(mutex_);
  StopLocked();
}

bool SoundPlayer::Start(const std::string& player, const std::string& fileName, std::string& error) {
  try {
    std::lock_guard lock(mutex_);
    StopLocked();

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
    // A player without its reaper would be left unreaped: one that no
    // thread can be had for is ended at once.
    std::thread reaper;
    try {
      reaper = std::thread([playing = child.get()] { playing->WaitFor(std::nullopt); });
    } catch (const std::system_error& e) {
      child->Signal(SIGKILL, true);
      child->WaitFor(std::nullopt);
      error = player + ": " + e.what();
      return false;
    }
    player_ = std::move(child);
    reaper_ = std::move(reaper);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

SoundPlayer& DefaultSoundPlayer() {
  static SoundPlayer player;
  return player;
}

bool StartSoundPlayer(const std::string& player, const std::string& fileName, std::string& error) {
  return DefaultSoundPlayer().Start(player, fileName, error);
}

void StopSoundPlayer() { DefaultSoundPlayer().Stop(); }

}  // namespace korvane
