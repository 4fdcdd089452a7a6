// A stand-in for the engine program, built as "KorvaneEngine" for the tests
// of the service host and the watchdog. Driven by the environment:
//   KORVANE_STANDIN_MARK        file written once it runs: "pid <pid>" and
//                               "tempini <0|1>" (Temp.ini of the
//                               installation seen at start); "term" is
//                               appended when SIGTERM arrives
//   KORVANE_STANDIN_IGNORE_TERM "1": SIGTERM is ignored
//   KORVANE_STANDIN_EXIT_MS     ends by itself after this many ms, code 3
//   KORVANE_STANDIN_OPEN_FILES  opens this many files first
// The installation folder is the parent of the program's own folder.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

volatile sig_atomic_t terminated = 0;
void OnTerm(int) { terminated = 1; }

void WriteMark(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string appPath = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  for (int i = 0; i < 2; ++i) appPath = appPath.substr(0, appPath.rfind('/'));
  const bool tempIni = ::access((appPath + "/Temp.ini").c_str(), F_OK) == 0;

  if (const char* files = Env("KORVANE_STANDIN_OPEN_FILES"))
    for (int i = 0, count = std::atoi(files); i < count; ++i) ::open("/dev/null", O_RDONLY);

  if (Env("KORVANE_STANDIN_IGNORE_TERM"))
    ::signal(SIGTERM, SIG_IGN);
  else
    ::signal(SIGTERM, OnTerm);

  const char* mark = Env("KORVANE_STANDIN_MARK");
  std::string text = "pid " + std::to_string(::getpid()) + "\ntempini " + (tempIni ? "1" : "0") + "\n";
  if (mark) WriteMark(mark, text);

  const char* exitMs = Env("KORVANE_STANDIN_EXIT_MS");
  long left = exitMs ? std::atol(exitMs) : -1;
  while (!terminated) {
    ::usleep(10000);
    if (left >= 0 && (left -= 10) <= 0) return 3;
  }
  if (mark) WriteMark(mark, text + "term\n");
  return 0;
}
