#include <gtest/gtest.h>

#include <string>

#include "korvane/common/email_address.h"

namespace korvane {
namespace {

TEST(EmailAddress, Valid) {
  const std::string cases[] = {
      "admin@example.com",
      "\"John Doe@home\"@example.com",
      "ops@mail-gw.my-company.de",
      "first.last+tag@a.b.c",
      "!#$%&'*+-=?^_`{|}~@x.y",
      "\"a\\\"b\"@x.y",      // escaped quote inside quotes
      "\"a\".\"b\"@x.y",     // two quoted words
      "x@a--b.c1",           // hyphens inside a label, label ends in a digit
  };
  for (const auto& c : cases) EXPECT_TRUE(IsValidEmailAddress(c)) << c;
}

TEST(EmailAddress, Invalid) {
  const std::string cases[] = {
      "",
      "admin.example.com",            // no "@"
      "admin@localhost",              // domain without a dot
      "admin@1example.com",           // label starts with a digit
      "admin@example-.com",           // label ends with "-"
      "admin@example.com-",
      "admin@example..com",           // empty label
      "admin@example.com.",
      "ad..min@example.com",          // two dots in a row
      ".admin@example.com",
      "admin.@example.com",
      "ad/min@example.com",
      "adm\xC3\xA4n@example.com",     // above 127 outside quotes
      "admin@ex\xC3\xA4mple.com",
      "\"ad\rmin\"@example.com",      // CR inside quotes
      "\"ad\nmin\"@example.com",      // LF inside quotes
      std::string("\"ad\0min\"@example.com", 20),  // NUL inside quotes
      "\"ad\tmin\"@example.com",
      "\"ad\x7Fmin\"@example.com",
      "\"ad\\\nmin\"@example.com",    // escaped LF
      "\"\xC3\xA4\"@example.com",     // above 127 inside quotes
      "\"abc\"def@example.com",       // text after a closing quote
      "\"abc@example.com",            // unclosed quote
      "a b@example.com",
      "a@b@example.com",
      "@example.com",
      "admin@",
      "admin@.com",
      "\"\xC0\xA2\"@example.com",     // overlong form of a quote
  };
  for (const auto& c : cases) EXPECT_FALSE(IsValidEmailAddress(c)) << c;
}

}  // namespace
}  // namespace korvane
