#pragma once
// Network messages and sounds: the alerter's messages to users and the audio
// action's sound.
//
// A network message goes to the terminals of logged-in users of this
// computer (what the messenger service was on other systems); another
// computer cannot be reached and gives False.

#include <string>
#include <string_view>

namespace korvane {

class SoundPlayer;

// `text` with every control character other than newline and tab removed
// (C0 controls, DEL and the C1 controls of UTF-8, U+0080 to U+009F), so
// that a message cannot move the cursor or reprogram a terminal.
std::string CleanTerminalText(std::string_view text);

// Writes the cleaned `message` to every terminal of the logged-in user named
// `target`, or, when `target` is this computer's name (letter case
// ignored), "localhost" or "127.0.0.1", to every logged-in terminal. True
// when at least one terminal took the message. False for any other target
// (another computer), an empty target or when no terminal took it. Never
// raises.
bool SendNetMessage(const std::string& target, const std::string& message);

// Plays `fileName` with the sound player: the registry value SoundPlayer of
// the product key when set, else paplay, else aplay, started by the
// process's default SoundPlayer (sound_player.h). Returns at once, while
// the sound plays; a sound of that player still playing is ended first. False when the file
// does not exist (a folder included), with `error` "File: <fileName> does
// not exist", or when no
// player could be started, with the reason in `error`; on success `error`
// is left alone. Never raises.
bool PlaySoundFile(const std::string& fileName, std::string& error);
// PlaySoundFile with `soundPlayer` (the engine's alert channels' own) in
// place of the process's default player: the sound it ends first is its
// own.
bool PlaySoundFile(SoundPlayer& soundPlayer, const std::string& fileName, std::string& error);

}  // namespace korvane
