#pragma once
// Which account an identity belongs to (AccountRef, kept in the identity
// manifest) and where that account's login comes from (AccountSource, given
// with each request); the texts that name an account; where an account's
// login document lies on disk; and whether a provider accepts an account
// source for a private identity home at all.
//
// Pure apart from reading HOME, the login generation marker and two file
// kinds; nothing is created or changed on disk. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/identities/error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/launch/account.h"

namespace zintu::identities {

struct AccountRef {
  //! The provider's default login: the user's own.
  struct Default {
    Provider provider;
    friend bool operator==(const Default&, const Default&) = default;
  };
  //! A Zintu account.
  struct Account {
    Uuid id;
    friend bool operator==(const Account&, const Account&) = default;
  };
  std::variant<Default, Account> v;
  friend bool operator==(const AccountRef&, const AccountRef&) = default;
};

struct AccountSource {
  //! The user's own login of the provider tool, in the user's home.
  struct Native {};
  //! A Zintu-owned account home in which the tool keeps the login.
  struct Home {
    std::string path;
    //! The account's name, which the launch shows.
    std::string label;
  };
  //! An API key carried to the tool in `env_var`.
  struct ApiKey {
    std::string env_var;
    //! The key itself, handed to the tool in `env_var`.
    std::string key;
  };
  std::variant<Native, Home, ApiKey> v;
};

struct CredentialLocation {
  std::string path;
  //! The user's own login, which Zintu never refreshes.
  bool native = false;
  //! The owner home of an account home's login (empty for the user's own).
  std::string home;
};

//! "default-{provider id}", or the account identifier.
std::string account_key(const AccountRef& account);

//! The account key of a launch's account: the account's identifier, or
//! "default-{provider id}" when no account is chosen.
std::string account_scope_text(Provider provider, const std::optional<Uuid>& account);

//! "{provider id}:{account key}", followed by "@login:{generation}" for a
//! signed-in account home, or "@{protocol}:{base url}" for an API key sent to
//! a custom endpoint.
std::string login_label(Provider provider, const AccountRef& account, const AccountSource& source,
                        const providers::ApiEndpoint* endpoint = nullptr);

//! HOME when it is an absolute path; else "HOME is not set".
IdentityResult<std::string> home_dir();

//! Where the account's login document lies.
IdentityResult<CredentialLocation> credential_location(Provider provider, const AccountSource& source);

//! Whether the provider accepts the source for a private identity home; a
//! success may carry a caveat to pass on with the prepared identity.
IdentityResult<std::optional<std::string>> check_account_source(Provider provider, const AccountSource& source);

const json::Enum& json_description(json::Tag<AccountRef>);

}  // namespace zintu::identities
