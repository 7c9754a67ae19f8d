// An account's sign-in status comes from the provider identities of the host.
#include "account_status/broker_inspector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "executor/startup.h"
#include "host/host.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

namespace zintu::account_status::broker_inspector_test {

using executor::open_host;

namespace {

TEST(BrokerInspectorTest, AccountStatusesComeFromTheBroker) {
  host::testing::TempDir tmp;
  // The rules are a reference to an object owned elsewhere. The aliasing constructor with an empty
  // owner wraps its address in a shared_ptr that counts nothing and deletes nothing, so the rules
  // must outlive the host.
  auto opened = executor::open_host(tmp.path() / "data",
                                std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  const host::Host& host = *opened->host;
  ASSERT_NE(opened->identities, nullptr);
  EXPECT_EQ(opened->identities->identities_dir(), (host.data_dir / "identities").native());
  const BrokerInspector inspector(opened->identities);

  domain::Account account;
  account.id = *Uuid::parse("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f");
  account.provider = domain::Provider::Codex;
  account.access = domain::AccountAccess::Native;
  // The account has no home directory yet, which reads as signed out and not as an error.
  EXPECT_EQ(account_credential_status(inspector, host.data_dir, account), AccountCredentialStatus::SignedOut);

  const std::filesystem::path home = host.data_dir / "accounts" / account.id.to_string();
  std::filesystem::create_directories(home);
  // An access token without an expiry counts as signed in.
  host::testing::write_file(home / "auth.json", R"({"tokens":{"access_token":"at","refresh_token":"rt"}})");
  EXPECT_EQ(account_credential_status(inspector, host.data_dir, account), AccountCredentialStatus::SignedIn);
  // The expiry of 1 is long past and there is no refresh token to renew with, so a new sign-in is
  // needed. The file is replaced under the same inspector, so the changed answer also shows that
  // an earlier verdict is not reused.
  host::testing::write_file(home / "auth.json", R"({"tokens":{"access_token":"at","expires_at":1}})");
  EXPECT_EQ(account_credential_status(inspector, host.data_dir, account), AccountCredentialStatus::NeedsSignIn);
}

}  // namespace
}  // namespace zintu::account_status::broker_inspector_test
