#include "korvane/common/net_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "korvane/common/paths.h"
#include "korvane/platform/sound_player.h"
#include "korvane/platform/terminals.h"

namespace korvane {
namespace {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsThisComputer(const std::string& target) {
  if (target == "localhost" || target == "127.0.0.1") return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  const std::string name = LowerAscii(host);
  const std::string wanted = LowerAscii(target);
  // The short name counts as well as the full one.
  return wanted == name || wanted == name.substr(0, name.find('.'));
}

// The message as a terminal shows it: on a line of its own, every line
// ending in CR LF (a raw terminal would not return the cursor on LF alone).
std::string TerminalForm(const std::string& cleaned) {
  std::string out = "\r\n";
  for (const char c : cleaned) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out + "\r\n";
}

}  // namespace

std::string CleanTerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == '\n' || u == '\t') {
      out += text[i];
    } else if (u < 0x20 || u == 0x7F) {
      continue;
    } else if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // a C1 control (U+0080 to U+009F), such as the one-byte CSI
    } else {
      out += text[i];
    }
  }
  return out;
}

bool SendNetMessage(const std::string& target, const std::string& message) {
  try {
    if (target.empty()) return false;
    const bool everyone = IsThisComputer(target);
    const auto terminals = CurrentTerminals();
    const std::string text = TerminalForm(CleanTerminalText(message));
    std::set<std::string> done;
    bool delivered = false;
    for (const auto& session : terminals->Sessions()) {
      if (!everyone && session.user != target) continue;
      if (!done.insert(session.device).second) continue;
      delivered = terminals->Write(session.device, text) || delivered;
    }
    return delivered;
  } catch (...) {
    // The caller records only success or failure.
    return false;
  }
}

bool PlaySoundFile(const std::string& fileName, std::string& error) {
  return PlaySoundFile(DefaultSoundPlayer(), fileName, error);
}

bool PlaySoundFile(SoundPlayer& soundPlayer, const std::string& fileName, std::string& error) {
  try {
    struct stat info{};
    // A folder is no sound file: it does not exist as one.
    if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
      error = "File: " + fileName + " does not exist";
      return false;
    }
    std::string player;
    try {
      player = ReadMachineRegistryString(kKorvaneKey, "SoundPlayer");
    } catch (const std::exception&) {
      // A value of the wrong type counts as none: the default player plays.
    }
    if (player.empty()) player = FindSoundPlayer();
    if (player.empty()) {
      error = "No sound player found (paplay or aplay)";
      return false;
    }
    return soundPlayer.Start(player, fileName, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace korvane
