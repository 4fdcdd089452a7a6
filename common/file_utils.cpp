#include "korvane/common/file_utils.h"
#include "korvane/platform/unique_fd.h"

#include <fcntl.h>
#include <nettle/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {


unsigned char FoldAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// Reads up to Size bytes, retrying after signals. -1 on error.
ssize_t ReadSome(int fd, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool TruncateFile(const std::string& fileName) {
  struct stat st{};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Emptied in place: the file keeps its owner, its mode and its identity,
  // so a writer that holds it open (and its lock) stays with the same file.
  for (;;) {
    if (::truncate(fileName.c_str(), 0) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void EnsureFileExists(const std::string& fileName) {
  try {
    const std::filesystem::path path(fileName);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  } catch (...) {
    // What cannot be created stays missing.
  }
}

std::string GetLanguage() {
  try {
    return ReadMachineRegistryString(kKorvaneKey, "Language");
  } catch (...) {
    return std::string();
  }
}

std::int64_t FindTextInFile(const std::string& fileName, std::string_view text, bool caseSensitive,
                            std::size_t blockSize) {
  struct stat st{};
  if (::stat(fileName.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;  // a pipe or device holds no file text
  if (text.empty()) return -1;
  if (blockSize == 0) blockSize = kFindTextBlockSize;

  std::vector<unsigned char> pattern(text.begin(), text.end());
  if (!caseSensitive)
    for (auto& c : pattern) c = FoldAscii(c);

  // Failure table of the Knuth-Morris-Pratt search: the bytes are matched as
  // one stream, so an occurrence may span two blocks.
  std::vector<std::size_t> fail(pattern.size(), 0);
  for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }

  // Not blocking: a pipe put in the file's place must not hold the open.
  UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open \"" + fileName + "\"");
  if (::fstat(fd.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read \"" + fileName + "\"");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;

  std::vector<unsigned char> block(blockSize);
  std::int64_t offset = 0;  // offset of block[0] in the file
  std::size_t matched = 0;
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), block.data(), block.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read \"" + fileName + "\"");
    if (n == 0) return -1;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char c = caseSensitive ? block[static_cast<std::size_t>(i)]
                                            : FoldAscii(block[static_cast<std::size_t>(i)]);
      while (matched > 0 && c != pattern[matched]) matched = fail[matched - 1];
      if (c == pattern[matched]) ++matched;
      if (matched == pattern.size()) return offset + i + 1 - static_cast<std::int64_t>(pattern.size());
    }
    offset += n;
  }
}

bool IniSectionExists(const std::string& iniFileName, std::string_view section) {
  return IniFile(iniFileName).SectionExists(section);
}

std::string GetFileMD5(const std::string& fileName) {
  UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::string();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();  // no pipe or device
  md5_ctx ctx;
  md5_init(&ctx);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::string();  // unreadable: no digest, not the digest of nothing
    if (n == 0) break;
    md5_update(&ctx, static_cast<std::size_t>(n), buffer.data());
  }
  unsigned char digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * MD5_DIGEST_SIZE);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::int64_t GetFileSizeOf(const std::string& fileName) {
  struct stat st{};
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::string GetAppDir() { return IncludeTrailingSlash(ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath")); }

}  // namespace korvane
