#pragma once
// Plain routines for files, ini files and the product's registry values that
// the engine's checks, the text log, the monitor file's save and the report
// share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Empties an existing file in place (its length becomes 0; its owner and
// mode stay). True when the file existed and was emptied; False when it does
// not exist (nothing is created) or cannot be emptied. Never raises.
bool TruncateFile(const std::string& fileName);

// Creates the file's folder with every missing level, then the file itself,
// empty, when it does not exist. An existing file is not touched. Never
// raises; what cannot be created stays missing.
void EnsureFileExists(const std::string& fileName);

// The registry value Language of the product key. "" when the key or the
// value is missing or is not a string: the callers then use their default
// language (anything but "english" reads as German). Never raises.
std::string GetLanguage();

// Block size in which FindTextInFile reads a file.
inline constexpr std::size_t kFindTextBlockSize = 10000;

// The byte offset (from 0) of the first occurrence of Text in the file, or -1
// when the file does not exist, is a pipe, socket or device, or holds no
// occurrence. Text is searched as
// its UTF-8 bytes. Without CaseSensitive, the ASCII letters of both sides are
// compared without regard to case. An empty Text is never found. The file is
// opened read-only and read in blocks of BlockSize bytes; an occurrence may
// span two blocks. An error of opening or reading the file raises
// std::system_error.
std::int64_t FindTextInFile(const std::string& fileName, std::string_view text, bool caseSensitive,
                            std::size_t blockSize = kFindTextBlockSize);

// True when the ini file holds the section with at least one key.
bool IniSectionExists(const std::string& iniFileName, std::string_view section);

// The MD5 digest of the file's bytes as 32 lower-case hexadecimal digits; ""
// when the file does not exist, is no regular file or cannot be read. Never
// raises.
std::string GetFileMD5(const std::string& fileName);

// The size in bytes of the file (0 for a folder), or -1 when there is no
// such entry. 64-bit. Never raises.
std::int64_t GetFileSizeOf(const std::string& fileName);

// The installation folder: the registry value AppPath with "/" appended when
// missing. Raises RegistryError when the product key or the value is missing
// or is not a string.
std::string GetAppDir();

}  // namespace korvane
