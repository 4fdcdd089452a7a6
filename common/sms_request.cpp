/*
 * Writes an SMS request as an INI file whose section "SMS" holds the recipient number and the
 * message text, in a folder that is created when missing. The file's name joins the local time of
 * day and a number below kSmsRequestNumberLimit. WriteSmsRequest supplies the out folder, the
 * current clock's time and a freshly seeded random number, while WriteSmsRequestFile takes all of
 * them as arguments. Folder and INI failures surface as SmsRequestError.
 */
#include "korvane/common/sms_request.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/clock.h"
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
  // Drawn from 0 to kSmsRequestNumberLimit - 1, the same range that SmsRequestFileName and
  // WriteSmsRequestFile reduce any number to.
  return std::uniform_int_distribution<std::uint32_t>(0, kSmsRequestNumberLimit - 1)(generator);
}

std::string TimeText(std::time_t now) {
  std::tm local{};
  // The fallback already has underscores in place of colons.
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

}  // namespace

std::string SmsRequestFileName(std::time_t now, std::uint32_t number) {
  // The number follows the time with no separator: a time text of 14:05:09 and number 42 give the
  // name "14_05_0942.sms".
  std::string name = TimeText(now) + std::to_string(number % kSmsRequestNumberLimit);
  for (char& c : name)
    if (c == ':') c = '_';
  return name + ".sms";
}

std::string NewSmsRequestFileName() { return SmsRequestFileName(std::chrono::system_clock::to_time_t(CurrentClock().Now()), DrawRequestNumber()); }

void WriteSmsRequest(std::string_view messageText, std::string_view recipientNumber) {
  WriteSmsRequestFile(GetSmsOutDir(), messageText, recipientNumber, std::chrono::system_clock::to_time_t(CurrentClock().Now()), DrawRequestNumber());
}

std::string WriteSmsRequestFile(const std::string& folderName, std::string_view messageText,
                                std::string_view recipientNumber, std::time_t now, std::uint32_t number) {
  const std::string folder = IncludeTrailingSlash(folderName);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) Fail("the folder \"" + folder + "\" cannot be created (" + ec.message() + ")");

  // The file appears whole, under a name that no other request has: the
  // next number is tried while a name is taken.
  IniDocument doc;
  doc.WriteString("SMS", "RecipientNumber", recipientNumber);
  doc.WriteString("SMS", "MessageText", messageText);
  number %= kSmsRequestNumberLimit;
  try {
    // The name for try n is number + n wrapped at the limit; if the limit were 1000, number 998
    // and n 3 would give 1.
    return IniFile::CreateNew(
        folder, [&](int n) { return SmsRequestFileName(now, (number + static_cast<std::uint32_t>(n)) % kSmsRequestNumberLimit); },
        static_cast<int>(kSmsRequestNumberLimit), doc);
  } catch (const IniError& e) {
    // Gives INI failures the same prefix that Fail puts on folder failures.
    throw SmsRequestError(std::string("Cannot write SMS request: ") + e.what());
  }
}

}  // namespace korvane
