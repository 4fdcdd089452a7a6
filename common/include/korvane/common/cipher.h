#pragma once
// The stored-value cipher: every password, logon name and action string in
// Korvane's files is kept enciphered with DES in 8-bit cipher-feedback mode,
// under a key made from the MD5 digest of the installation's pass phrase. The
// cipher bytes are written as Base64, and the Base64 text as upper-case
// hexadecimal. The empty text stays empty.

#include <string>
#include <string_view>

namespace korvane {

// The pass phrase every program of the installation enciphers with: the
// registry value PassPhrase of the product key, or the built-in default when
// that value is missing or empty. It is never logged or shown. Raises
// RegistryError naming the store when the store exists but cannot be read.
std::string GetPassPhrase();
inline constexpr std::string_view kDefaultPassPhrase = "Qw7-rTz pLmNx";

// Stored form of a UTF-8 text (enciphered as its Windows-1252 bytes).
// Never raises; any error gives "".
std::string EncryptText(std::string_view plainText);
// Plain UTF-8 text of a stored form. Never raises; any error gives "".
std::string DecryptText(std::string_view storedText);
// The same with `passPhrase` as GetPassPhrase gave it (a reader of many
// stored forms reads the phrase once). Never raises; any error gives "".
std::string DecryptText(std::string_view storedText, std::string_view passPhrase);

// The same on raw bytes, with an explicit pass phrase.
std::string EncryptBytes(std::string_view plainBytes, std::string_view passPhrase);
std::string DecryptBytes(std::string_view storedText, std::string_view passPhrase);

}  // namespace korvane
