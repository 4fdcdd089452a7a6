#include "korvane/platform/sound_player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane {
namespace {

// The player still running, with the thread that reaps it. Its process
// group is signalled only while the player is not reaped yet, so a pid the
// system has handed on is never signalled.
class CurrentSound {
 public:
  ~CurrentSound() { Stop(); }

  void Stop() {
    if (!reaper_.joinable()) return;
    {
      std::unique_lock lock(mutex_);
      if (!ended_) ::kill(-pid_, SIGTERM);
      if (!ended_changed_.wait_for(lock, std::chrono::seconds(2), [this] { return ended_; })) ::kill(-pid_, SIGKILL);
    }
    reaper_.join();
  }

  void Track(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pid_ = pid;
      ended_ = false;
    }
    reaper_ = std::thread([this, pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      ended_changed_.notify_all();
    });
  }

  std::mutex& PlayMutex() { return playMutex_; }

 private:
  std::mutex playMutex_;  // one Play or Stop at a time
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  pid_t pid_ = -1;
  bool ended_ = true;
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

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that ending the sound also ends what the player
    // started.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv{player, fileName};
    std::vector<char*> args{argv[0].data(), argv[1].data(), nullptr};
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, player.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
      error = player + ": " + std::strerror(result);
      return false;
    }
    sound.Track(pid);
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
