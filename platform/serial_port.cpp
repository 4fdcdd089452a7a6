/*
 * Opens a serial device in raw mode and feeds its input into a bounded in-memory queue from a
 * reader thread. Open checks the line settings, locks the device with flock and the tty's
 * exclusive mode, applies termios, and then starts ReaderLoop, which polls the device and an
 * eventfd. Close writes to the eventfd to end that loop, then joins the thread and closes both
 * descriptors. Receive hands over the whole queue under mutex_, and cv_ wakes waiters on data,
 * loss of the device or close. Write works on the non-blocking descriptor directly, and error_
 * holds the last failure text.
 */
#include "korvane/platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace korvane {

namespace {

// Deadlines here wait on a real device, so they run on the machine's steady
// clock, not on CurrentClock(): an injected test clock whose time only moves
// on sleeps never moves while we wait in poll() and could hold a read for
// ever.
using Clock = std::chrono::steady_clock;

// Only the listed rates map to a speed: 9600 gives B9600, while 14400 returns false and Open
// refuses it.
bool SpeedFor(int baud, speed_t& speed) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      speed = s.speed;
      return true;
    }
  }
  return false;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// A zero limit becomes 1, so the queue always keeps at least the newest byte.
SerialPort::SerialPort(std::size_t inputLimit) : inputLimit_(inputLimit == 0 ? 1 : inputLimit) {}

SerialPort::~SerialPort() { Close(); }

void SerialPort::SetPortName(std::string name) { name_ = std::move(name); }

// A bare name gets "/dev/" in front ("ttyS0" becomes "/dev/ttyS0"); a name with any slash is used
// as given, and an empty one stays empty for Open to refuse.
std::string SerialPort::DevicePath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string(name);
  return "/dev/" + std::string(name);
}

std::string SerialPort::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void SerialPort::SetError(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = std::move(text);
}

bool SerialPort::Open() {
  // Reopening first ends the previous reader and descriptor, then resets the queue, the lost flag
  // and the error text.
  Close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    lost_ = false;
    error_.clear();
  }
  const std::string path = DevicePath(name_);
  if (path.empty()) {
    SetError("no serial port named");
    return false;
  }
  speed_t speed{};
  if (!SpeedFor(settings_.baudRate, speed) || settings_.dataBits < 5 || settings_.dataBits > 8 ||
      (settings_.stopBits != 1 && settings_.stopBits != 2)) {
    SetError("unsupported line settings");
    return false;
  }

  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK makes reads and
  // writes return EAGAIN instead of waiting, which ReaderLoop and Write rely on.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetError(path + ": " + ErrnoText(errno));
    return false;
  }
  // Exclusive mode belongs to the tty, not to this descriptor: it is only
  // taken back when this open set it, never from the port's owner.
  bool exclusive = false;
  // fd_ is not yet set on these paths, so Close would not release the descriptor; this undoes what
  // this open did and records the error.
  auto fail = [&](std::string text) {
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    SetError(path + ": " + text);
    return false;
  };
  if (!::isatty(fd)) return fail("not a serial device");
  // The file lock keeps a second program off the port even when it runs as
  // root, which the tty's exclusive mode does not stop.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail(err == EWOULDBLOCK ? "in use by another program" : ErrnoText(err));
  }
  exclusive = ::ioctl(fd, TIOCEXCL) == 0;  // refuses further opens by other users; best effort

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(ErrnoText(errno));
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  // After cfmakeraw, the size, parity, stop and flow bits are cleared so that only the settings
  // below decide them.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (settings_.dataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  // Even parity sets PARENB alone; Odd adds PARODD.
  if (settings_.parity != SerialParity::None) tio.c_cflag |= PARENB;
  if (settings_.parity == SerialParity::Odd) tio.c_cflag |= PARODD;
  if (settings_.stopBits == 2) tio.c_cflag |= CSTOPB;
  if (settings_.hardwareFlowControl) tio.c_cflag |= CRTSCTS;
  // CLOCAL ignores the modem status lines and CREAD turns the receiver on.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads return once one byte is there, with no inter-byte timer.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(ErrnoText(errno));

  // DTR and RTS held off. A pseudo-terminal has no modem lines: the error is
  // expected there and ignored.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &lines);

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(ErrnoText(errno));
  // The descriptors are stored before the thread starts; the loop gets its own copies by value.
  fd_ = fd;
  wakeFd_ = wake;
  reader_ = std::thread([this, fd, wake] { ReaderLoop(fd, wake); });
  return true;
}

void SerialPort::Close() {
  // Does nothing when not open. The reader is joined before the descriptors are closed, so it
  // never polls a closed or reused descriptor.
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto w = ::write(wakeFd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  ::close(wakeFd_);
  fd_ = -1;
  wakeFd_ = -1;
  // Waiters in Receive wake and see fd_ < 0 as Closed.
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  cv_.notify_all();
}

void SerialPort::ReaderLoop(int fd, int wakeFd) {
  auto lose = [this](std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
    error_ = std::move(text);
    cv_.notify_all();
  };
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      lose(ErrnoText(errno));
      return;
    }
    // A wake-up ends the loop without marking the port lost, and it is checked before any pending
    // data.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.append(buffer, static_cast<std::size_t>(n));
      // Keeps only the newest inputLimit_ bytes: with a limit of 10, 8 queued and 5 read, the
      // queue holds 13 and its first 3 are dropped.
      if (queue_.size() > inputLimit_) queue_.erase(0, queue_.size() - inputLimit_);
      cv_.notify_all();
      continue;
    }
    // EAGAIN or EINTR without a hang-up flag is retried. A zero-byte read, or EAGAIN with a
    // hang-up flag, counts as a hang-up; the loop then ends and leaves the port open until Close.
    if (n < 0 && (errno == EAGAIN || errno == EINTR) &&
        (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
      continue;
    lose(n == 0 || errno == EAGAIN ? std::string("the device hung up") : ErrnoText(errno));
    return;
  }
}

// The deadline is checked only when a write makes no progress, so a zero timeout still succeeds if
// the device takes every byte at once.
bool SerialPort::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    SetError("the port is not open");
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      SetError(ErrnoText(errno));
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      SetError("write timed out");
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    // Waits in slices of at most 1000 ms so the deadline is checked again: a 2500 ms wait polls
    // 1000, 1000 and then 500.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) {
      SetError(ErrnoText(errno));
      return false;
    }
    // POLLERR, POLLHUP or POLLNVAL counts as a hang-up only when POLLOUT is not also set.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      SetError("the device hung up");
      return false;
    }
  }
  return true;
}

void SerialPort::ClearBuffers() {
  // Discards both kernel queues as well as the bytes already queued here.
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

SerialPort::ReceiveResult SerialPort::Receive(std::string& out, Clock::time_point deadline) {
  out.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  // A closed port with nothing queued returns at once; bytes queued before a close or hang-up are
  // still handed out first.
  if (fd_ < 0 && queue_.empty()) return ReceiveResult::Closed;
  cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || lost_ || fd_ < 0; });
  if (!queue_.empty()) {
    // The swap hands over the whole queue in one step and leaves it empty.
    out.swap(queue_);
    queue_.clear();
    return ReceiveResult::Data;
  }
  if (lost_ || fd_ < 0) return ReceiveResult::Closed;
  return ReceiveResult::TimedOut;
}

}  // namespace korvane
