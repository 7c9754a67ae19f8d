#include "zintu/identities/error.h"

#include <gtest/gtest.h>

#include <string>

namespace zintu::identities::error_test {
namespace {

using providers::LaunchError;

TEST(IdentityErrorTest, Texts) {
  struct Case {
    IdentityError error;
    std::string_view want;
  };
  const Case cases[] = {
      {IdentityError::unsupported(Provider::OpenCode, "this provider's login cannot be refreshed by Zintu"),
       "opencode cannot use a private identity home: this provider's login cannot be refreshed by Zintu"},
      {IdentityError::owner_not_logged_in(Provider::Codex), "the selected codex account has no login"},
      {IdentityError::owner_needs_relogin(Provider::Grok),
       "the selected grok account needs a new login before agents can use it"},
      {IdentityError::owner_login_changed(Provider::Cursor),
       "the selected cursor sign-in changed; start a new run to use it"},
      {IdentityError::owner_credential_expired(Provider::Antigravity),
       "the antigravity login has expired; run the provider's own login or add a Zintu account"},
      {IdentityError::refresh_failed(Provider::Claude, true, "HTTP 503"),
       "refreshing the claude login failed (transient): HTTP 503"},
      {IdentityError::refresh_failed(Provider::Claude, false, "invalid_grant"),
       "refreshing the claude login failed (terminal): invalid_grant"},
      {IdentityError::invalid_credential_file(Provider::Codex, "the credential file is not valid JSON"),
       "the codex credential file is not usable: the credential file is not valid JSON"},
      {IdentityError::invalid_path("owner lock table poisoned"), "invalid path: owner lock table poisoned"},
      {IdentityError::provider(LaunchError::account_required()),
       "an account must be selected before launching a provider"},
      {IdentityError::provider(LaunchError::io(2)), "io error: No such file or directory (os error 2)"},
      {IdentityError::io(13), "Permission denied (os error 13)"},
      {IdentityError::io_other("identity path must be absolute"), "identity path must be absolute"},
      {IdentityError::json("EOF while parsing a value at line 1 column 0"),
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.want);

  // A provider error passes its wrapped I/O error on as its cause; the others have none.
  const IdentityError wrapped = IdentityError::provider(LaunchError::io(2));
  EXPECT_EQ(wrapped.cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(wrapped.to_app_error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_EQ(IdentityError::io(2).cause(), std::nullopt);
  EXPECT_EQ(IdentityError::io(2).os_error(), 2);
  EXPECT_EQ(IdentityError::io_other("x").os_error(), 0);
}

TEST(Sha256HexTest, StandardDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretBytesTest, WipesWhatItGivesBack) {
  // Short secrets live inside the object, long ones on the heap: both are zeroed.
  for (std::size_t n : {0u, 5u, 64u, 4096u}) {
    std::string source(n, 's');
    SecretBytes secret = SecretBytes::take(std::move(source));
    EXPECT_EQ(secret.size(), n);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(std::string(source.data(), source.capacity()).find('s'), std::string::npos) << n;

    SecretBytes moved = std::move(secret);
    EXPECT_EQ(moved.view(), std::string(n, 's'));
    EXPECT_TRUE(secret.empty());
    SecretBytes copy = moved.copy();
    EXPECT_EQ(copy, moved);

    std::string buffer(n, 'k');
    const char* data = buffer.data();
    const std::size_t capacity = buffer.capacity();
    wipe_string(buffer);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(std::string(data, capacity), std::string(capacity, '\0')) << n;
  }
}

}  // namespace
}  // namespace zintu::identities::error_test
