#include "korvane/common/sms_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

std::uint32_t DrawRequestNumber() {
  // Fresh seed at every draw, from the high-resolution clock and the system's
  // random source, so that threads drawing at one moment still differ.
  const auto ticks = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32),
                     std::random_device{}()};
  std::mt19937 generator(seed);
  return std::uniform_int_distribution<std::uint32_t>(0, kSmsRequestNumberLimit - 1)(generator);
}

std::string TimeText(std::time_t now) {
  std::tm local{};
  if (!::localtime_r(&now, &local)) return "00_00_00";
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%X", &local);
  return std::string(buffer, n);
}

[[noreturn]] void Fail(const std::string& what, int err = 0) {
  std::string message = "Cannot write SMS request: " + what;
  if (err) message += " (" + std::string(std::strerror(err)) + ")";
  throw SmsRequestError(message);
}

// Creates an empty file of a new name in Folder that the gateway does not
// take (it does not end in ".sms") and returns its name.
std::string CreateTemporaryFile(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + ".~sms." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) Fail("no temporary file can be made in \"" + folder + "\"", errno);
  }
  Fail("no free temporary name in \"" + folder + "\"");
}

// Gives the file From the name To unless To exists. False when To exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    Fail("\"" + from + "\" cannot be renamed to \"" + to + "\"", errno);
  // A file system without the no-replace rename: a new link fails on a name
  // that exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    Fail("\"" + from + "\" cannot be renamed to \"" + to + "\"", errno);
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

std::string SmsRequestFileName(std::time_t now, std::uint32_t number) {
  std::string name = TimeText(now) + std::to_string(number % kSmsRequestNumberLimit);
  for (char& c : name)
    if (c == ':') c = '_';
  return name + ".sms";
}

std::string NewSmsRequestFileName() { return SmsRequestFileName(std::time(nullptr), DrawRequestNumber()); }

void WriteSmsRequest(std::string_view messageText, std::string_view recipientNumber) {
  WriteSmsRequestFile(GetSmsOutDir(), messageText, recipientNumber, std::time(nullptr), DrawRequestNumber());
}

std::string WriteSmsRequestFile(const std::string& folderName, std::string_view messageText,
                                std::string_view recipientNumber, std::time_t now, std::uint32_t number) {
  const std::string folder = IncludeTrailingSlash(folderName);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) Fail("the folder \"" + folder + "\" cannot be created (" + ec.message() + ")");

  const std::string temporary = CreateTemporaryFile(folder);
  try {
    IniFile(temporary).Update([&](IniDocument& doc) {
      doc.WriteString("SMS", "RecipientNumber", recipientNumber);
      doc.WriteString("SMS", "MessageText", messageText);
    });
    number %= kSmsRequestNumberLimit;
    for (std::uint32_t attempt = 0; attempt < kSmsRequestNumberLimit; ++attempt) {
      const std::string target = folder + SmsRequestFileName(now, number);
      if (RenameNoReplace(temporary, target)) return target;
      number = (number + 1) % kSmsRequestNumberLimit;
    }
    Fail("every name of this second is taken in \"" + folder + "\"");
  } catch (const IniError& e) {
    ::unlink(temporary.c_str());
    throw SmsRequestError(e.what());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace korvane
