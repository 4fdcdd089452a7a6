#include "korvane/config/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "korvane/common/file_utils.h"
#include "korvane/common/text_log.h"
#include "korvane/config/configuration.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Lines ended by CR LF, LF or CR; a line break at the end makes no empty
// last line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool ReadWholeFile(const std::string& name, std::string& bytes) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

TAppLog::TAppLog() {
  TConfiguration settings;
  settings.Load();
  struct stat st{};
  if (::stat(settings.LogFile.c_str(), &st) != 0) {
    EnsureFileExists(settings.LogFile);
    return;
  }
  std::string bytes;
  if (!ReadWholeFile(settings.LogFile, bytes))
    throw std::runtime_error("The log file \"" + settings.LogFile + "\" cannot be read");
  for (auto& line : SplitLines(bytes)) Lines.push_back(AnsiToUtf8(line));
}

void ClearAppLog() {
  const std::string name = GetLogFileName();
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0) return;
  // Emptied in place under the log's own lock, so a line that the engine
  // writes at this moment is neither lost into a deleted file nor torn.
  ClearLogFile();
  if (::stat(name.c_str(), &st) != 0 || st.st_size != 0)
    throw std::runtime_error("The log file \"" + name + "\" cannot be emptied");
}

}  // namespace korvane
