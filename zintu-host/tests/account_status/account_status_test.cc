// The provider account statuses: by each account's access, and the listing
// of a state's accounts.
#include "account_status/account_status.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::account_status::account_status_test {
namespace {

// Sets the last byte alone, so identifiers sort by n and id(4) prints as zeros ending in 4. The
// argument is one byte, which the 130 accounts of the listing still fit.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

class FakeIdentities : public CredentialInspector {
 public:
  std::expected<CredentialVerdict, AppError> verdict(domain::Provider, std::string_view label,
                                                     const std::filesystem::path& home) const override {
    // The home is noted before the label is looked at, so a failing inspection counts as a
    // question too.
    homes.push_back(home);
    if (label == "broken") return std::unexpected(AppError::from_text("unreadable"));
    return next;
  }
  CredentialVerdict next = CredentialVerdict::SignedIn;
  // Mutable because verdict is const, yet the tests need to see which homes were asked about and
  // that some accounts cause no question.
  mutable std::vector<std::filesystem::path> homes;
};

TEST(AccountStatusTest, ByAccess) {
  host::testing::TempDir tmp;
  FakeIdentities identities;
  using domain::AccountAccess;
  using domain::Provider;
  const domain::Account managed{.id = id(1), .provider = Provider::Claude, .access = AccountAccess::Managed};
  const domain::Account api{.id = id(2), .access = AccountAccess::Api};
  domain::Account api_secret = api;
  // A secret reference is all that separates Configured from NotConfigured for an API account.
  api_secret.secret_ref = "secret";
  const domain::Account claude{.id = id(3), .provider = Provider::Claude};
  const domain::Account codex{.id = id(4), .provider = Provider::Codex};
  const domain::Account broken{.id = id(5), .label = "broken"};

  EXPECT_EQ(account_credential_status(identities, tmp.path(), managed), AccountCredentialStatus::Unknown);
  EXPECT_EQ(account_credential_status(identities, tmp.path(), api), AccountCredentialStatus::NotConfigured);
  EXPECT_EQ(account_credential_status(identities, tmp.path(), api_secret), AccountCredentialStatus::Configured);
  EXPECT_TRUE(identities.homes.empty()) << "managed and API accounts read no file";

  // The fake would answer SignedIn here, so SignedOut can come only from the check that the home
  // directory exists.
  EXPECT_EQ(account_credential_status(identities, tmp.path(), claude), AccountCredentialStatus::SignedOut);
  EXPECT_TRUE(identities.homes.empty()) << "a missing Claude home is not asked about";
  std::filesystem::create_directories(tmp.path() / "accounts" / id(3).to_string());
  identities.next = CredentialVerdict::RefreshAvailable;
  EXPECT_EQ(account_credential_status(identities, tmp.path(), claude), AccountCredentialStatus::RefreshAvailable);
  identities.next = CredentialVerdict::NeedsSignIn;
  // No home was created for the Codex account, and still the inspector is asked: the directory
  // check that answered for Claude does not apply to it.
  EXPECT_EQ(account_credential_status(identities, tmp.path(), codex), AccountCredentialStatus::NeedsSignIn);
  EXPECT_EQ(identities.homes.back(), tmp.path() / "accounts" / "00000000-0000-0000-0000-000000000004");
  // An inspector error becomes Unknown instead of reaching the caller.
  EXPECT_EQ(account_credential_status(identities, tmp.path(), broken), AccountCredentialStatus::Unknown);
  EXPECT_EQ(to_string(AccountCredentialStatus::NotConfigured), "NotConfigured");
}

TEST(AccountStatusTest, ListingKeepsFirst128ByIdentifier) {
  host::testing::TempDir tmp;
  FakeIdentities identities;
  domain::AppState state;
  // Accounts are added from 130 down to 1, so index i holds id 130 - i: index 5 is id 125, and the
  // first 128 entries are ids 130 to 3. List order and identifier order are opposed on purpose, to
  // tell the two apart.
  for (int i = 130; i > 0; --i) {
    state.accounts.push_back({.id = id(static_cast<std::uint8_t>(i)), .access = domain::AccountAccess::Api});
  }
  state.accounts[5].secret_ref = "s";  // id 125
  auto statuses = list_account_statuses(state, identities, tmp.path());
  ASSERT_EQ(statuses.size(), 128u);
  // The cut follows list order and the result is sorted by identifier. Sorting before the cut
  // would make id 1 the first key.
  EXPECT_EQ(statuses.begin()->first, id(3)) << "ids 1 and 2 come after the first 128 in the list";
  EXPECT_EQ(statuses.at(id(125)), AccountCredentialStatus::Configured);
  EXPECT_EQ(statuses.at(id(124)), AccountCredentialStatus::NotConfigured);
}

}  // namespace
}  // namespace zintu::account_status::account_status_test
