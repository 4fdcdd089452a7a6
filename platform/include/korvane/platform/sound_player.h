#pragma once
// Playing a sound file: a player program started as a child with the file
// as its argument, never through a shell. One sound plays at a time per
// SoundPlayer: starting one ends the one still playing. An engine's alert
// channels own the player of its sound actions (SystemAlertChannels); the
// process's default player serves callers without one.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class ChildProcess;

// The first of "paplay" and "aplay" found in PATH, as a full path; "" when
// there is neither.
std::string FindSoundPlayer();

// The sound playing now, with the thread that reaps its player as soon as
// it ends (one at a time, only while a sound plays). Thread-safe.
class SoundPlayer {
 public:
  SoundPlayer();
  // Stop.
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Starts `player` (a path, or a name searched in PATH) with the single
  // argument `fileName` ("./" put before a name that begins with "-", so
  // that it never reads as an option), in a process group of its own with
  // standard input and output on /dev/null, after ending this player's
  // sound still playing (SIGTERM to its group, SIGKILL after two seconds).
  // Returns at once: True when the player started; False with the system's
  // reason in `error` otherwise (`error` is left alone on success). Under the
  // calling thread's group (ThreadProgramGroup) that is stopping it starts
  // nothing (False, with that reason). Never raises.
  bool Start(const std::string& player, const std::string& fileName, std::string& error);

  // Ends the sound still playing, if any, and waits until its player is
  // gone and reaped.
  void Stop();

 private:
  // Stop, with `mutex_` held.
  void StopLocked();

  std::mutex mutex_;  // one Start or Stop at a time
  // Its process group is signalled only while the player is not reaped yet
  // (ChildProcess sees to that).
  std::unique_ptr<ChildProcess> player_;
  std::thread reaper_;
};

// The process's default player, for callers without an engine (its sound
// is ended when the process exits).
SoundPlayer& DefaultSoundPlayer();

// DefaultSoundPlayer().Start.
bool StartSoundPlayer(const std::string& player, const std::string& fileName, std::string& error);

// DefaultSoundPlayer().Stop.
void StopSoundPlayer();

}  // namespace korvane
