/*
 * Tests that messages to a user or to this computer reach the recorded terminal sessions with
 * control characters removed, that terminal writes go only to real terminal devices under /dev,
 * and that sound files start a configured player. NetMessageTest installs a RecordingTerminals
 * with four sessions through SetTerminals and restores the previous object in TearDown. SoundTest
 * points the installation's SoundPlayer value at a shell script that logs its pid and argument and
 * then sleeps, so tests read the log to learn which process plays which file.
 */
#include "korvane/common/net_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "korvane/platform/process.h"
#include "korvane/platform/sound_player.h"
#include "korvane/platform/terminals.h"
#include "test_support.h"

namespace korvane {
namespace {

TEST(CleanTerminalText, KeepsNewlineAndTabAndDropsOtherControls) {
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  // Only ESC, BEL and the other controls are removed, not the rest of a sequence, so "\x1b[2J"
  // leaves "[2J"; the two-byte UTF-8 form of the one-character CSI is dropped too, while other
  // multibyte text passes through unchanged.
  const Case cases[] = {
      {"Service down", "Service down", "plain text"},
      {"line1\nline2\tcol", "line1\nline2\tcol", "newline and tab stay"},
      {"a\rb", "ab", "carriage return"},
      {"\x1b[2J\x1b]0;title\x07x", "[2J]0;titlex", "escape sequences lose ESC and BEL"},
      {std::string("a\0b", 3), "ab", "NUL"},
      {"a\x7f" "b", "ab", "DEL"},
      {"a\xc2\x9b" "31mb", "a31mb", "one-character CSI of UTF-8"},
      {"Prüfung \xc2\xa0ok", "Prüfung \xc2\xa0ok", "letters and no-break space stay"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTerminalText(c.text), c.expected) << c.why;
}

class NetMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ann lists /dev/pts/1 twice, so the list has three distinct devices; the tests expect each
    // distinct device to be written once.
    terminals_ = std::make_shared<RecordingTerminals>(std::vector<TerminalSession>{
        {"ann", "/dev/pts/1"}, {"bob", "/dev/pts/2"}, {"ann", "/dev/pts/3"}, {"ann", "/dev/pts/1"}});
    // SetTerminals returns the object it replaces, which is kept so TearDown can put it back and
    // later tests see no recorder.
    previous_ = SetTerminals(terminals_);
  }
  void TearDown() override { SetTerminals(previous_); }

  std::vector<std::string> Devices() const {
    std::vector<std::string> devices;
    for (const auto& written : terminals_->WrittenTexts()) devices.push_back(written.device);
    return devices;
  }

  std::shared_ptr<RecordingTerminals> terminals_;
  std::shared_ptr<Terminals> previous_;
};

TEST_F(NetMessageTest, UserGetsTheMessageOnEachOfHerTerminalsOnce) {
  ASSERT_TRUE(SendNetMessage("ann", "Disk full\x1b[5m\nC: 99%"));
  // The duplicate /dev/pts/1 session gets no second write, and bob's terminal gets none.
  EXPECT_EQ(Devices(), (std::vector<std::string>{"/dev/pts/1", "/dev/pts/3"}));
  // Cleaning drops only the ESC byte, each newline becomes CRLF, and the whole text is framed by
  // one more CRLF before and after.
  EXPECT_EQ(terminals_->WrittenTexts()[0].text, "\r\nDisk full[5m\r\nC: 99%\r\n");
}

TEST_F(NetMessageTest, ThisComputerMeansEveryTerminal) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Each of the three names for this host reaches all three distinct devices; the recorder
  // accumulates writes, so counting from `before` isolates each pass.
  for (const std::string& target : {std::string("localhost"), std::string("127.0.0.1"), std::string(host)}) {
    const auto before = terminals_->WrittenTexts().size();
    EXPECT_TRUE(SendNetMessage(target, "hello")) << target;
    EXPECT_EQ(terminals_->WrittenTexts().size() - before, 3u) << target;
  }
}

TEST_F(NetMessageTest, OtherTargetsFail) {
  // An empty target, an unknown user, another host name and a non-loopback address all return
  // false.
  for (const char* target : {"", "carl", "otherbox.example.test", "10.0.0.7"})
    EXPECT_FALSE(SendNetMessage(target, "hello")) << target;
  // None of the failed targets wrote anything.
  EXPECT_TRUE(terminals_->WrittenTexts().empty());
}

TEST(TerminalDevice, WritesToARealPseudoTerminal) {
  // A pseudo-terminal pair gives a real tty device path whose output can be read back from the
  // master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string device = ::ptsname(master);
  // The terminal is open on our side as a logged-in user's would be.
  const int slave = ::open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  ASSERT_TRUE(WriteToTerminalDevice(device, "alert\r\n"));
  std::string got;
  // Output may arrive in pieces, so the master is read until a newline appears; each poll waits at
  // most ten seconds.
  while (got.find('\n') == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "nothing arrived";
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("alert"), std::string::npos);

  // Rejected in turn: a device that is not a terminal, a path outside /dev, and a path whose ".."
  // leaves /dev.
  EXPECT_FALSE(WriteToTerminalDevice("/dev/null", "x")) << "not a terminal";
  EXPECT_FALSE(WriteToTerminalDevice("/tmp/pts", "x")) << "not under /dev";
  EXPECT_FALSE(WriteToTerminalDevice("/dev/../tmp/x", "x")) << "climbs out of /dev";
  ::close(slave);
  ::close(master);
}

// A stand-in player that writes its pid and file to a log, then waits.
class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = installation_.File("player.log");
    const std::string player = installation_.File("player.sh");
    // The script appends "pid file" to the log and then execs sleep, so the logged pid stays the
    // playing process for sixty seconds.
    test::WriteFileBytes(player, "#!/bin/sh\necho \"$$ $1\" >> '" + log_ + "'\nexec sleep 60\n");
    ::chmod(player.c_str(), 0755);
    installation_.SetValue("SoundPlayer", player);
    sound1_ = installation_.File("one.wav");
    sound2_ = installation_.File("two.wav");
    test::WriteFileBytes(sound1_, "RIFF");
    test::WriteFileBytes(sound2_, "RIFF");
  }
  // Ends the default player's sound so no sleeping script outlives the test.
  void TearDown() override { StopSoundPlayer(); }

  // The log's lines once it holds `count` of them (waits for the players).
  std::vector<std::string> WaitForLines(std::size_t count) {
    // Rereads the whole log every 20 ms for up to 30 seconds; on timeout it returns whatever it
    // found, so callers check the count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      const std::string text = test::FileExists(log_) ? test::ReadFileBytes(log_) : std::string();
      // Only newline-terminated lines count, so a half-written last line is skipped until it is
      // complete.
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  test::Installation installation_;
  std::string log_, sound1_, sound2_;
};

TEST_F(SoundTest, MissingFileGivesTheReason) {
  // A missing path, the application's path, which is a folder, and an empty name all fail with the
  // same message, and the message replaces the caller's text.
  for (const std::string& name : {std::string("/no/such/alarm.wav"), installation_.AppPath(), std::string()}) {
    std::string error = "kept";
    EXPECT_FALSE(PlaySoundFile(name, error)) << name;
    EXPECT_EQ(error, "File: " + name + " does not exist") << "a folder is no sound file either";
  }
}

TEST_F(SoundTest, ANameLikeAnOptionReachesThePlayerAsAFile) {
  // A relative name in the test's folder that begins with "-".
  const std::string name = "-korvane-sound-" + std::to_string(::getpid()) + ".wav";
  test::WriteFileBytes(name, "RIFF");
  std::string error;
  const bool played = PlaySoundFile(name, error);
  const auto lines = WaitForLines(1);
  // The file is removed before the asserts, so a failure does not leave it behind.
  std::remove(name.c_str());
  ASSERT_TRUE(played) << error;
  ASSERT_EQ(lines.size(), 1u);
  // The player receives the name prefixed with "./", so it cannot read it as an option.
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "./" + name);
}

TEST_F(SoundTest, PlaysAtOnceAndASecondSoundEndsTheFirst) {
  std::string error = "untouched";
  ASSERT_TRUE(PlaySoundFile(sound1_, error));
  // Success leaves the error text unchanged.
  EXPECT_EQ(error, "untouched");
  auto lines = WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), sound1_) << "the file is the player's one argument";
  // The log line starts with the pid; stoi stops at the space.
  const pid_t first = std::stoi(lines[0]);
  EXPECT_TRUE(ProcessAlive(first));

  ASSERT_TRUE(PlaySoundFile(sound2_, error));
  lines = WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(ProcessAlive(first)) << "the first sound was ended";
  EXPECT_TRUE(ProcessAlive(std::stoi(lines[1])));
}

// Each player (an engine's alert channels own one) ends only its own sound:
// a second player's sound leaves the first one's playing, and a player that
// goes ends its sound and reaps it.
TEST_F(SoundTest, EachPlayerEndsOnlyItsOwnSound) {
  std::string error;
  SoundPlayer kept;
  pid_t first = 0;
  {
    SoundPlayer gone;
    ASSERT_TRUE(PlaySoundFile(gone, sound1_, error)) << error;
    ASSERT_EQ(WaitForLines(1).size(), 1u);
    ASSERT_TRUE(PlaySoundFile(kept, sound2_, error)) << error;
    const auto lines = WaitForLines(2);
    ASSERT_EQ(lines.size(), 2u);
    first = std::stoi(lines[0]);
    EXPECT_TRUE(ProcessAlive(first)) << "another player's sound ended it";
  }
  EXPECT_FALSE(ProcessAlive(first)) << "the player went, its sound stayed";
  // The second log line is still the kept player's pid.
  EXPECT_TRUE(ProcessAlive(std::stoi(WaitForLines(2)[1])));
}

TEST_F(SoundTest, PlayerThatCannotStartGivesTheReason) {
  // Pointing the setting at a file that does not exist makes starting fail, and the error names
  // that path.
  installation_.SetValue("SoundPlayer", installation_.File("no-such-player"));
  std::string error;
  EXPECT_FALSE(PlaySoundFile(sound1_, error));
  EXPECT_NE(error.find("no-such-player"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvane
