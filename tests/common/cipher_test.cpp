#include "korvane/common/cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"
#include "test_support.h"

namespace korvane {
namespace {

// Known answers, computed with OpenSSL independently of this code:
//   KEY=$(printf '%s' 'Qw7-rTz pLmNx' | openssl dgst -md5 -binary | head -c 8 | xxd -p)   # 7804270191892e80
//   IV=$(printf '\0\0\0\0\0\0\0\0' | openssl enc -des-ecb -K $KEY -nopad
//          -provider legacy -provider default | xxd -p)                                  # b5b606502e2b0207
//   printf '%s' "$TEXT" | openssl enc -des-cfb8 -K $KEY -iv $IV -provider legacy
//          -provider default | base64 -w0 | xxd -p -u
// (each command on one line)
TEST(Cipher, KnownAnswers) {
  const std::string phrase(kDefaultPassPhrase);
  EXPECT_EQ(EncryptBytes("a", phrase), "41413D3D");
  EXPECT_EQ(EncryptBytes("abc", phrase), "41446957");
  EXPECT_EQ(EncryptBytes("abcd", phrase), "4144695749773D3D");
  EXPECT_EQ(EncryptBytes("Secret password!", phrase), "4D6D54336C38665A646266367979762F367165626A413D3D");
  EXPECT_EQ(EncryptBytes("\xE4\xA4", phrase), "6855383D");
  EXPECT_EQ(EncryptBytes("Hello", "other phrase"), "665970755730633D");
  EXPECT_EQ(DecryptBytes("665970755730633D", "other phrase"), "Hello");
}

TEST(Cipher, EdgeCases) {
  test::Installation inst;  // default pass phrase
  EXPECT_EQ(EncryptText(""), "");
  EXPECT_EQ(DecryptText(""), "");
  const std::string one = EncryptText("x");
  EXPECT_EQ(one.size(), 8u);
  EXPECT_EQ(one.substr(4), "3D3D");
  const std::string three = EncryptText("xyz");
  EXPECT_EQ(three.size(), 8u);
  EXPECT_NE(three.substr(6), "3D");
  EXPECT_EQ(EncryptText("wxyz").size(), 16u);
  EXPECT_EQ(EncryptText("same"), EncryptText("same"));
  EXPECT_EQ(EncryptText("abcd"), "4144695749773D3D");

  const std::string stored = EncryptText("Secret password!");
  std::string lower = stored;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(DecryptText(lower), "Secret password!");
  EXPECT_EQ(DecryptText(stored + "4"), "Secret password!") << "odd last character ignored";
  std::string bad = stored;
  bad[3] = 'G';
  EXPECT_EQ(DecryptText(bad), "") << "a pair that is not hexadecimal";
  EXPECT_EQ(DecryptText("3D3D3D3D"), "");
  EXPECT_EQ(DecryptBytes(stored, "wrong phrase").size(), 16u) << "other phrase: same length, other bytes";
  EXPECT_NE(DecryptBytes(stored, "wrong phrase"), "Secret password!");
}

TEST(Cipher, EveryByteRoundTrips) {
  test::Installation inst;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecryptBytes(EncryptBytes(all, GetPassPhrase()), GetPassPhrase()), all);
  const std::string text = AnsiToUtf8(all);  // the same bytes as UTF-8 text
  const std::string stored = EncryptText(text);
  EXPECT_EQ(stored.size(), 8u * ((256 + 2) / 3));
  EXPECT_EQ(DecryptText(stored), text);
  EXPECT_EQ(EncryptText("\xC3\xA4\xC2\xA4"), "6855383D") << "enciphers the Windows-1252 bytes";
}

TEST(Cipher, PassPhraseIsAnInstallationSetting) {
  test::Installation inst;
  EXPECT_EQ(GetPassPhrase(), kDefaultPassPhrase);
  const std::string underDefault = EncryptText("Hello");
  inst.SetValue("PassPhrase", "other phrase");
  EXPECT_EQ(EncryptText("Hello"), "665970755730633D");
  EXPECT_NE(DecryptText(underDefault), "Hello");
}

// A store the program's user cannot read (here: the root-owned store read as
// nobody) is an error naming the file, never the default pass phrase.
TEST(Cipher, UnreadableRegistryStoreIsAnErrorNamingTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::Installation inst;
  inst.SetValue("PassPhrase", "installation phrase");
  const std::string store = inst.Registry().FileName();
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      (void)GetPassPhrase();
    } catch (const RegistryError& e) {
      ::_exit(std::string(e.what()).find(store) != std::string::npos ? 0 : 3);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 3: the error does not name the store";
  EXPECT_EQ(GetPassPhrase(), "installation phrase");
}

}  // namespace
}  // namespace korvane
