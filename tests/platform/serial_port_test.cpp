/*
 * Drives SerialPort against a pseudo-terminal whose master side, held by PtyLine, plays the far
 * end of the line, so no hardware is needed. The tests open the port on the slave path, check the
 * line settings it applies, and pass bytes both ways, including null bytes. They also check that
 * the port holds its device exclusively and refuses paths that are not terminals without writing
 * to them. Other tests cover a wait that ends when the master hangs up, and an input limit that
 * keeps only the newest bytes.
 */
#include "korvane/platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The master side of a pseudo-terminal, the other end of the "serial line".
class PtyLine {
 public:
  // grantpt and unlockpt must both succeed before the slave can be opened; if any step fails,
  // path_ stays empty and Path() returns an empty string.
  PtyLine() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      char name[256];
      if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    }
  }
  ~PtyLine() { HangUp(); }
  const std::string& Path() const { return path_; }
  // An ASSERT inside a void helper returns only from the helper, so a short write marks the test
  // failed but lets the caller go on.
  void Send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  std::string ReadSome() {
    char buf[256];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  void HangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Collects chunks until count bytes have arrived; it stops early on any result other than Data,
// such as the shared ten-second deadline passing, so a missing byte fails the comparison instead
// of hanging.
std::string ReceiveAll(SerialPort& port, std::size_t count) {
  std::string all;
  const auto deadline = Clock::now() + 10s;
  while (all.size() < count) {
    std::string part;
    if (port.Receive(part, deadline) != SerialPort::ReceiveResult::Data) break;
    all += part;
  }
  return all;
}

TEST(SerialPort, LineSettingsAndDataBothWays) {
  PtyLine line;
  ASSERT_FALSE(line.Path().empty());
  SerialPort port;
  port.SetPortName(line.Path());
  ASSERT_TRUE(port.Open()) << port.LastError();

  const int fd = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY);
  if (fd >= 0) {  // a second open is refused to others (exclusive mode) except root
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control; together with CS8 and 19200 baud this
    // is the line setting the port must apply.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u) << "raw mode";
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    ::close(fd);
  }

  ASSERT_TRUE(port.Write("AT\r", 1s));
  EXPECT_EQ(line.ReadSome(), "AT\r");
  line.Send(std::string("\r\nOK\r\n\0\xff", 8));
  EXPECT_EQ(ReceiveAll(port, 8), std::string("\r\nOK\r\n\0\xff", 8));

  std::string none;
  EXPECT_EQ(port.Receive(none, Clock::now() + 20ms), SerialPort::ReceiveResult::TimedOut);
  EXPECT_TRUE(none.empty());
}

TEST(SerialPort, ExclusiveBetweenUsers) {
  PtyLine line;
  SerialPort first;
  first.SetPortName(line.Path());
  ASSERT_TRUE(first.Open()) << first.LastError();
  SerialPort second;
  second.SetPortName(line.Path());
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.LastError().empty());
  first.Close();
  EXPECT_TRUE(second.Open()) << second.LastError();
}

TEST(SerialPort, RefusedOpenLeavesTheOwnersExclusiveMode) {
  PtyLine line;
  SerialPort first;
  first.SetPortName(line.Path());
  ASSERT_TRUE(first.Open()) << first.LastError();
  SerialPort second;
  second.SetPortName(line.Path());
  EXPECT_FALSE(second.Open());
  // Root gets past the exclusive mode, others do not; either way the
  // owner's port must still be in exclusive mode.
  const int fd = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    EXPECT_EQ(errno, EBUSY);
  } else {
    int exclusive = 0;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    ::close(fd);
  }
}

TEST(SerialPort, RefusesWhatIsNoSerialPort) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("plain"), "keep me");
  SerialPort port;
  // A missing path, a regular file and an empty name must each fail to open; the later byte
  // comparison shows the regular file was never written.
  for (const std::string& name : {dir.File("missing"), dir.File("plain"), std::string()}) {
    port.SetPortName(name);
    EXPECT_FALSE(port.Open()) << name;
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Write("AT\r", 10ms));
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("plain")), "keep me");
  std::string out;
  EXPECT_EQ(port.Receive(out, Clock::now() + 1s), SerialPort::ReceiveResult::Closed);

  EXPECT_EQ(SerialPort::DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialPort::DevicePath("/dev/pts/3"), "/dev/pts/3");
}

TEST(SerialPort, LostLineEndsTheWait) {
  PtyLine line;
  SerialPort port;
  port.SetPortName(line.Path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  line.HangUp();
  std::string out;
  // A wait far longer than the test may take: only the hang-up can end it.
  EXPECT_EQ(port.Receive(out, Clock::now() + 600s), SerialPort::ReceiveResult::Closed);
  EXPECT_FALSE(port.Write("AT\r", 1s));
}

TEST(SerialPort, InputLimitKeepsTheNewestBytesAndClearDropsThem) {
  PtyLine line;
  // The input limit is 16 bytes, while 3003 bytes are sent.
  SerialPort port(16);
  port.SetPortName(line.Path());
  ASSERT_TRUE(port.Open()) << port.LastError();
  std::string sent;
  for (int i = 0; i < 300; ++i) sent += "0123456789";
  sent += "END";
  line.Send(sent);
  std::this_thread::sleep_for(100ms);
  std::string last;
  const auto deadline = Clock::now() + 10s;
  // Every chunk handed back must fit the limit; the loop ends with the chunk that contains the END
  // marker.
  while (last.find("END") == std::string::npos) {
    ASSERT_EQ(port.Receive(last, deadline), SerialPort::ReceiveResult::Data);
    ASSERT_LE(last.size(), 16u);
  }
  // The last chunk must equal the tail of what was sent, so the kept bytes are the final ones and
  // not the oldest.
  EXPECT_EQ(sent.substr(sent.size() - last.size()), last) << "the newest bytes are kept";

  line.Send("stale");
  std::this_thread::sleep_for(50ms);
  // ClearBuffers discards the five stale bytes already waiting, so the following short Receive
  // times out.
  port.ClearBuffers();
  std::string after;
  EXPECT_EQ(port.Receive(after, Clock::now() + 20ms), SerialPort::ReceiveResult::TimedOut);
}

}  // namespace
}  // namespace korvane
