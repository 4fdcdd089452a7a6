#pragma once
// A serial port on a Linux tty device (termios): raw mode, fixed line
// settings, exclusive use between programs, and a reader thread that queues
// what the device sends until the owner's thread takes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

enum class SerialParity { None, Odd, Even };

struct SerialSettings {
  int baudRate = 19200;
  int dataBits = 8;  // 5 to 8
  SerialParity parity = SerialParity::None;
  int stopBits = 1;  // 1 or 2
  bool hardwareFlowControl = false;
};

class SerialPort {
 public:
  enum class ReceiveResult { Data, TimedOut, Closed };

  // inputLimit: most bytes kept between two Receive calls; beyond it the
  // oldest bytes are dropped.
  explicit SerialPort(std::size_t inputLimit = 65536);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device: a path, or a name without "/" that is looked up in /dev/.
  void SetPortName(std::string name);
  const std::string& PortName() const { return name_; }
  static std::string DevicePath(std::string_view name);

  void SetSettings(const SerialSettings& settings) { settings_ = settings; }
  const SerialSettings& Settings() const { return settings_; }

  // Opens the device, takes it for this program alone, applies the settings
  // in raw mode, clears DTR and RTS where the device has them, and starts
  // the reader thread. False with LastError() on failure (the device is then
  // closed again).
  bool Open();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::string LastError() const;

  // Writes all bytes, waiting at most `timeout` for the device to take them.
  bool Write(std::string_view bytes, std::chrono::milliseconds timeout);

  // Drops what the device holds in both directions and what is queued.
  void ClearBuffers();

  // Waits until received bytes are queued (moves them all into `out`), the
  // deadline passes, or the port is closed or lost (the device hung up or
  // failed). Queued bytes are always delivered before Closed is reported.
  ReceiveResult Receive(std::string& out, std::chrono::steady_clock::time_point deadline);

 private:
  void ReaderLoop(int fd, int wakeFd);
  void SetError(std::string text);

  std::string name_;
  SerialSettings settings_;
  std::size_t inputLimit_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string queue_;
  bool lost_ = false;
  std::string error_;
};

}  // namespace korvane
