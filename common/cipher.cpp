/*
 * Turns text into a stored string and back with a pass phrase. The MD5 digest of the phrase keys
 * DES, and DES's encryption of an all-zero block is the initial vector. The bytes then go through
 * DES in 8-bit CFB mode, are Base64-encoded, and each Base64 character is written as two
 * upper-case hex digits; DecryptBytes undoes these layers in reverse order. The Text functions
 * convert between UTF-8 and the ANSI code page around the Bytes functions and take the phrase from
 * GetPassPhrase. Apart from GetPassPhrase, every routine returns an empty string instead of
 * throwing.
 */
#include "korvane/common/cipher.h"

#include <nettle/base64.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/md5.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Key schedule and initial vector, wiped when the routine ends.
struct CipherState {
  des_ctx ctx{};
  // The CFB routines advance this in place, so one CipherState serves a single encryption or
  // decryption.
  std::array<std::uint8_t, DES_BLOCK_SIZE> iv{};

  explicit CipherState(std::string_view passPhrase) {
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, passPhrase.size(), reinterpret_cast<const std::uint8_t*>(passPhrase.data()));
    std::array<std::uint8_t, MD5_DIGEST_SIZE> digest{};
    md5_digest(&md5, digest.size(), digest.data());
    // The first eight bytes are the DES key; parity bits play no part, and a
    // weak key is used like any other.
    des_set_key(&ctx, digest.data());
    const std::array<std::uint8_t, DES_BLOCK_SIZE> zero{};
    // The vector comes from the phrase alone, so decryption needs nothing stored beside the cipher
    // text.
    des_encrypt(&ctx, DES_BLOCK_SIZE, iv.data(), zero.data());
    std::memset(digest.data(), 0, digest.size());
    std::memset(&md5, 0, sizeof md5);
  }
  ~CipherState() {
    // The writes go through volatile so they are kept even though the object dies right after.
    volatile std::uint8_t* p = reinterpret_cast<volatile std::uint8_t*>(&ctx);
    for (std::size_t i = 0; i < sizeof ctx; ++i) p[i] = 0;
    volatile std::uint8_t* q = iv.data();
    for (std::size_t i = 0; i < iv.size(); ++i) q[i] = 0;
  }
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
};

// Adapts des_encrypt to the block-function signature the CFB routines take, which passes the
// context as void*.
void DesEncryptBlock(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
  des_encrypt(static_cast<const des_ctx*>(ctx), length, dst, src);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes whole groups of four characters; a last incomplete group is
// ignored and "=" marks a missing byte at the end of a group.
std::optional<std::string> DecodeBase64Groups(std::string_view text) {
  std::string out;
  // Example: "TWE=" gives bytes 2, from the '=' at k 3 (min(3, 2)); "TQ==" gives 1, from the '='
  // at k 2.
  for (std::size_t g = 0; g + 4 <= text.size(); g += 4) {
    std::uint32_t bits = 0;
    int bytes = 3;
    for (int k = 0; k < 4; ++k) {
      const char c = text[g + k];
      int v;
      if (c == '=') {
        if (k < 2) return std::nullopt;
        bytes = std::min(bytes, k - 1);
        v = 0;
      } else {
        if (bytes < 3) return std::nullopt;  // data after padding
        v = Base64Value(c);
        if (v < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Takes the bytes from the top of the 24 bits: shifts 16, 8 and 0.
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((bits >> (16 - 8 * b)) & 0xFF));
  }
  return out;
}

}  // namespace

std::string GetPassPhrase() {
  try {
    const auto v = Registry()->ReadValue(RegRoot::LocalMachine, kKorvaneKey, "PassPhrase");
    // An empty string counts as a missing value.
    if (v && v->IsString() && !v->text.empty()) return Utf8ToAnsi(v->text);
  } catch (const RegistryError&) {
    throw;  // an unreadable store: the default would encipher what nobody can read
  } catch (...) {
    // Anything else about the value: the default, as for a missing value.
  }
  return std::string(kDefaultPassPhrase);
}

std::string EncryptBytes(std::string_view plain, std::string_view passPhrase) {
  // DecryptBytes maps the empty string back to empty, so both directions agree.
  if (plain.empty()) return std::string();
  try {
    CipherState state(passPhrase);
    std::string cipher(plain.size(), '\0');
    cfb8_encrypt(&state.ctx, DesEncryptBlock, DES_BLOCK_SIZE, state.iv.data(), plain.size(),
                 reinterpret_cast<std::uint8_t*>(cipher.data()), reinterpret_cast<const std::uint8_t*>(plain.data()));
    // Includes padding; for example, 5 cipher bytes give 8 Base64 characters, then 16 hex digits.
    std::string b64(BASE64_ENCODE_RAW_LENGTH(cipher.size()), '\0');
    base64_encode_raw(b64.data(), cipher.size(), reinterpret_cast<const std::uint8_t*>(cipher.data()));
    static const char kHex[] = "0123456789ABCDEF";
    std::string stored;
    stored.reserve(b64.size() * 2);
    for (char c : b64) {
      const auto b = static_cast<unsigned char>(c);
      stored.push_back(kHex[b >> 4]);
      stored.push_back(kHex[b & 0x0F]);
    }
    return stored;
  } catch (...) {
    return std::string();
  }
}

std::string DecryptBytes(std::string_view stored, std::string_view passPhrase) {
  if (stored.empty()) return std::string();
  try {
    std::string b64;
    b64.reserve(stored.size() / 2);
    // An odd last hex digit is ignored.
    for (std::size_t i = 0; i + 2 <= stored.size(); i += 2) {
      const int hi = HexDigit(stored[i]);
      const int lo = HexDigit(stored[i + 1]);
      if (hi < 0 || lo < 0) return std::string();
      b64.push_back(static_cast<char>(hi * 16 + lo));
    }
    const auto cipher = DecodeBase64Groups(b64);
    // Text that decodes to no bytes is a failure here.
    if (!cipher || cipher->empty()) return std::string();
    CipherState state(passPhrase);
    std::string plain(cipher->size(), '\0');
    cfb8_decrypt(&state.ctx, DesEncryptBlock, DES_BLOCK_SIZE, state.iv.data(), cipher->size(),
                 reinterpret_cast<std::uint8_t*>(plain.data()), reinterpret_cast<const std::uint8_t*>(cipher->data()));
    return plain;
  } catch (...) {
    return std::string();
  }
}

std::string EncryptText(std::string_view plainText) {
  try {
    return EncryptBytes(Utf8ToAnsi(plainText), GetPassPhrase());
  } catch (...) {
    return std::string();
  }
}

std::string DecryptText(std::string_view storedText) {
  try {
    // Passes to the overload below with the configured phrase; a RegistryError from GetPassPhrase
    // ends as an empty string.
    return DecryptText(storedText, GetPassPhrase());
  } catch (...) {
    return std::string();
  }
}

std::string DecryptText(std::string_view storedText, std::string_view passPhrase) {
  try {
    return AnsiToUtf8(DecryptBytes(storedText, passPhrase));
  } catch (...) {
    return std::string();
  }
}

}  // namespace korvane
