#pragma once
// Playing a sound file: a player program started as a child with the file
// as its argument, never through a shell. One sound plays at a time in a
// process: starting one ends the one still playing.

#include <string>

namespace korvane {

// The first of "paplay" and "aplay" found in PATH, as a full path; "" when
// there is neither.
std::string FindSoundPlayer();

// Starts `player` (a path, or a name searched in PATH) with the single
// argument `fileName` ("./" put before a name that begins with "-", so that
// it never reads as an option), in a process group of its own with standard input
// and output on /dev/null, after ending the sound still playing (SIGTERM to
// its group, SIGKILL after two seconds). Returns at once: True when the
// player started; False with the system's reason in `error` otherwise
// (`error` is left alone on success). Under the calling thread's group
// (ThreadProgramGroup) that is stopping it starts nothing (False, with
// that reason). Never raises.
bool StartSoundPlayer(const std::string& player, const std::string& fileName, std::string& error);

// Ends the sound still playing, if any, and waits until its player is gone.
void StopSoundPlayer();

}  // namespace korvane
