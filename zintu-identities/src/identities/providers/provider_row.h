#pragma once
// What the identity broker does differently per provider, one row per
// provider, each defined in that provider's file (internal). Constant data;
// any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/identities/accounts.h"
#include "zintu/identities/login_documents.h"

namespace zintu::identities::members {

//! What a copied login's label carries besides the account, so a changed
//! owner login is told apart from the one a run started with.
enum class LoginTag {
  None,
  //! The digest of the credential document itself.
  CredentialDigest,
  //! The digest of the login the renewal journal records.
  LoginDigest,
};

struct ProviderIdentity {
  Provider provider;

  // ----- The login document -----
  IdentityResult<LoginInspection> (*inspect)(std::string_view document);
  IdentityResult<IdentityCopy> (*copy)(std::string_view document);
  //! Null when Zintu cannot refresh this provider's login.
  IdentityResult<RefreshRequest> (*refresh_request)(std::string_view document,
                                                     std::optional<std::string_view> endpoint);
  IdentityResult<SecretBytes> (*apply_refresh)(std::string_view document, const TokenReply& reply, const Time& now);

  // ----- Files -----
  //! The login file inside an account or identity home.
  std::string_view home_credential;
  //! The user's own login file inside their home; empty when none is known.
  std::string_view native_credential;
  //! The folders the tool expects in its home, parents first.
  std::span<const std::string_view> home_folders;
  //! Whether a login account waiting for its first sign-in may have one staged.
  bool stages_first_sign_in = false;
  //! Whether a missing owner login makes the account unusable rather than
  //! merely signed out.
  bool missing_login_incompatible = false;
  LoginTag login_tag = LoginTag::None;

  // ----- Hooks; null when the provider needs none -----
  //! The provider's own conditions on an account source: a caveat, or an
  //! error when it cannot be used. Runs after the API-key variable check.
  IdentityResult<std::optional<std::string>> (*check_source)(const AccountSource& source) = nullptr;
  //! Reads the owner's login from a store other than the credential file at
  //! `path`; nothing when the store holds none.
  IdentityResult<std::optional<SecretBytes>> (*read_owner_store)(std::string_view path) = nullptr;
  //! Prepares a new identity home before its run.
  IdentityResult<void> (*prepare_home)(std::string_view home) = nullptr;
  //! Places what else the tool needs beside the copied login document.
  IdentityResult<void> (*after_copy)(const CredentialLocation& location, std::string_view home,
                                     std::string_view document) = nullptr;

  // ----- Sign-in and token endpoint -----
  //! Whether the code exchange is sent as JSON (else as a form).
  bool json_code_exchange = false;
  //! The `x-grok-client-version` header of the code exchange; empty: none.
  std::string_view client_version;
  //! The OAuth error codes that end a login for good.
  std::span<const std::string_view> terminal_token_errors;
  //! Whether the known "login is gone" phrases of an error description end it too.
  bool terminal_error_phrases = true;
};

extern const ProviderIdentity kCodexIdentity;
extern const ProviderIdentity kClaudeIdentity;
extern const ProviderIdentity kGrokIdentity;
extern const ProviderIdentity kAntigravityIdentity;
extern const ProviderIdentity kOpenCodeIdentity;
extern const ProviderIdentity kCursorIdentity;

//! The OAuth error codes that end any provider's login for good.
inline constexpr std::string_view kTerminalTokenErrors[] = {"unauthorized_client", "invalid_client", "invalid_grant"};

//! The provider's row; a value outside the enum gets Codex's.
const ProviderIdentity& provider_identity(Provider provider);

//! Following links; any failure to look counts as no.
bool is_regular_file(const std::string& path);

}  // namespace zintu::identities::members
