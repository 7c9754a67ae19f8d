#pragma once
// Renewal of an account home's owner login. The refresh token is spent only
// here: the exchange is recorded in the refresh journal before the request is
// sent, the new document is kept in the broker's pending table and staged as
// `<key>.next` before the owner credential file is replaced, and every later
// use of the login first reconciles file, staged copy, journal and pending
// table, so a renewal cut short at any point is finished or refused, never
// repeated with a spent refresh token. The user's own login is never renewed.
//
// Every operation here is called with the owner lock of the credential file
// held (the caller's), so at most one thread in any process works on a login.

#include <optional>
#include <string_view>

#include "zintu/identities/accounts.h"
#include "zintu/identities/broker.h"

namespace zintu::identities {

//! The journal record of the document's revision: the stored one when it
//! names this revision, else a fresh one (not written).
IdentityResult<Renewal> renewal_state(const IdentityBroker& broker, const CredentialLocation& location,
                                      std::string_view document);

//! Whether the login is due: the journal's next refresh time for an account
//! home that has one, else 15 minutes or less before `expires_at`.
IdentityResult<bool> needs_refresh(const IdentityBroker& broker, const CredentialLocation& location,
                                   std::string_view document, const std::optional<Time>& expires_at, const Time& now);

//! The document's access token expiry; none for other logins.
IdentityResult<std::optional<Time>> credential_expiry(Provider provider, std::string_view document);

//! The owner's current login document, after finishing whatever a staged
//! sign-in or an interrupted renewal left. OwnerNotLoggedIn without a file;
//! OwnerNeedsRelogin when the login was refused or an exchange was lost.
IdentityResult<SecretBytes> current_owner_credential(IdentityBroker& broker, Provider provider,
                                                     const CredentialLocation& location);

//! Renews the owner's login `document` at the token endpoint and installs the
//! new document; RefreshFailed (transient or not) or OwnerNeedsRelogin.
IdentityResult<SecretBytes> refresh_owner_credential(IdentityBroker& broker, Provider provider,
                                                     const CredentialLocation& location, std::string_view document,
                                                     const Time& now);

}  // namespace zintu::identities
