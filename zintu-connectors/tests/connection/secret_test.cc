/*
 * Checks how the text of a secret reference is parsed into a kind and an item, and which message
 * each malformed text gets. Both tests walk a table of cases and need no store or environment.
 */
#include "zintu/connection/secret.h"

#include <gtest/gtest.h>

namespace zintu::connection::secret_test {
namespace {


TEST(SecretRefTest, ParsesAndClassifies) {
  struct Case {
    std::string text;
    SecretKind kind;
  };
  // "secret:a:b" shows that only the first colon ends the prefix, and 512 is the longest item
  // accepted. Spaces and characters outside ASCII are allowed.
  const Case cases[] = {
      {"env:HOME", SecretKind::Env},
      {"secret:a:b", SecretKind::Secret},
      {"keychain:gh", SecretKind::Keychain},
      {"secret:" + std::string(512, 'x'), SecretKind::Secret},
      {"secret:with space", SecretKind::Secret},
      {"secret:caf\xC3\xA9", SecretKind::Secret},
  };
  for (const Case& c : cases) {
    auto parsed = parse_secret_ref(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->text(), c.text);
    EXPECT_EQ(kind(*parsed), c.kind) << c.text;
  }
  EXPECT_EQ(parse_secret_ref("env:HOME")->debug(), "SecretRef(env:HOME)");
}

TEST(SecretRefTest, RefusalsNameTheFirstRuleBroken) {
  // 200 characters of three bytes each. They are refused although 200 is below 512, so the length
  // is measured in bytes.
  std::string three_byte;
  for (int i = 0; i < 200; ++i) three_byte += "\xE2\x82\xAC";  // 600 bytes
  // One message covers items that are empty, too long or hold a control character; only the prefix
  // varies.
  const auto item = [&](std::string prefix) {
    return "invalid connector spec: secret reference `" + prefix + ":` item must be 1 to 512 printable characters";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The text with a NUL is built with its length of 7, because a plain literal would end at the
  // NUL and leave the valid "env:a". The two-byte sequences starting with C2 are control
  // characters beyond ASCII, refused like the tab and 7F.
  const Case cases[] = {
      {"HOME", "invalid connector spec: secret reference `HOME` needs a `keychain:`, `env:`, or `secret:` prefix"},
      {"", "invalid connector spec: secret reference `` needs a `keychain:`, `env:`, or `secret:` prefix"},
      {"Env:HOME", "invalid connector spec: secret reference prefix `Env:` is not one of `keychain:`, `env:`, `secret:`"},
      {" env:HOME", "invalid connector spec: secret reference prefix ` env:` is not one of `keychain:`, `env:`, `secret:`"},
      {"keychain:", item("keychain")},
      {"secret:" + std::string(513, 'x'), item("secret")},
      {"secret:" + three_byte, item("secret")},
      {"env:a\tb", item("env")},
      {"env:a\x7F", item("env")},
      {"env:a\xC2\x85", item("env")},
      {"env:\xC2\x9F", item("env")},
      {std::string("env:a\0b", 7), item("env")},
      // A stray byte does not hide the control character after it.
      {"env:\xC2\n", item("env")},
  };
  for (const Case& c : cases) {
    auto parsed = parse_secret_ref(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().is<ConnectorError::InvalidSpec>()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace zintu::connection::secret_test
