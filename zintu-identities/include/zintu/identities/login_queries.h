#pragma once
// The host's questions about an account's owner login that touch no identity
// home: what state the login is in, when it expires, and the replacement of
// an account home's login by a transferred access-only sign-in; with the
// reader of owner credential files and the check of the invalid-login marker
// a terminal refresh failure leaves in the owner home.
//
// The three queries hold the owner lock of the credential file while they
// read or write it; the two readers take no lock (their callers hold it).

#include <cstdint>
#include <optional>
#include <string_view>

#include "zintu/identities/accounts.h"
#include "zintu/identities/broker.h"

namespace zintu::identities {

enum class OwnerLoginStatus : std::uint8_t { ApiKey, Valid, Renewable, NeedsLogin, NoLogin, Incompatible };

//! The owner's login document, or none; OpenCode's database is preferred to
//! its auth.json when it holds a credential store.
IdentityResult<std::optional<SecretBytes>> read_owner_credential(Provider provider, std::string_view path);

//! Whether the invalid-login marker of the owner home names `document`; a
//! marker that names another document, or cannot be read as one, is removed.
bool owner_login_invalid(const CredentialLocation& location, std::string_view document);

IdentityResult<OwnerLoginStatus> owner_credential_status(IdentityBroker& broker, Provider provider,
                                                         const AccountSource& source);

//! The login's expiry (none when it has none); OwnerNotLoggedIn without a login.
IdentityResult<std::optional<Time>> owner_login_expiry(IdentityBroker& broker, Provider provider,
                                                       const AccountSource& source);

//! Replaces an account home's login with an access-only sign-in.
IdentityResult<void> replace_account_credential(IdentityBroker& broker, Provider provider, const AccountSource& source,
                                                std::string_view document);

}  // namespace zintu::identities
