#pragma once
// Preparing an agent's identity home for a run of a provider tool: the home
// and the provider's folders are created, the account's login is copied in in
// the tool's own format (renewing the owner's login first when it is due),
// and the manifest is sealed with what was installed. Require mode re-checks
// the home of a run that is already going: it never creates a manifest, and
// it fails when the home belongs to another account or provider or when the
// account was signed in again since the run started.
//
// The owner lock of the account's login is held while its login is copied,
// so preparations of homes sharing one login are serialised across threads
// and processes; the rest runs without a broker lock. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/identities/broker.h"

namespace zintu::identities {

//! What the launcher builds the provider tool's environment from.
struct LaunchAccount {
  //! An API-key source: its variable and key.
  std::optional<AccountSource::ApiKey> api_key;
  //! An API-key source's custom endpoint.
  std::optional<providers::ApiEndpoint> endpoint;
  //! A login source: "user default", or the account home's label.
  std::string label;
  //! The identity home.
  std::string home;
};

struct PreparedIdentity {
  //! What check_account_source said of the source, for the launcher.
  std::optional<std::string> account_caveat;
  std::string home;
  //! The login label sealed into the manifest.
  std::string resume_scope;
  //! Expiry warnings, deferred refreshes, parts of the login left out.
  std::vector<std::string> notices;
  LaunchAccount launch_account;
  CredentialState credential;
  //! The tokens and keys of the login copied into the home
  //! (login_secret_values); none for an API-key account.
  std::vector<std::string> secret_values;
  AccountRef account;
  Uuid agent;
  Provider provider = Provider::Codex;
};

//! The login installed in a home by prepare_identity_credential.
struct IdentityCredential {
  std::vector<std::string> notices;
  std::string login_label;
  //! sha256_hex of the document the home now holds.
  std::string document_digest;
  CredentialState credential;
  //! The tokens and keys of the document the home now holds.
  std::vector<std::string> secret_values;
};

//! Prepares the home for a new run (creating it and its manifest when missing).
IdentityResult<PreparedIdentity> prepare_running_identity(IdentityBroker& broker, const IdentityRequest& request);

//! Re-checks and re-seals the home of a running identity: "running identity
//! manifest is missing or mismatched; start a new run", OwnerLoginChanged.
IdentityResult<PreparedIdentity> require_running_identity(IdentityBroker& broker, const IdentityRequest& request);

IdentityResult<PreparedIdentity> prepare_identity(IdentityBroker& broker, const IdentityRequest& request, bool require);

//! Copies the owner's login at `location` into `home` under the owner lock;
//! `previous_scope` (require mode) must equal the login label.
IdentityResult<IdentityCredential> prepare_identity_credential(IdentityBroker& broker, const IdentityRequest& request,
                                                               const CredentialLocation& location,
                                                               std::string_view home,
                                                               const std::optional<std::string>& previous_scope);

//! Copies the owner's `opencode.json` and `opencode.jsonc` into the home's
//! `config/opencode` when they differ; never deletes one.
IdentityResult<void> sync_opencode_config(const CredentialLocation& location, std::string_view home);

}  // namespace zintu::identities
