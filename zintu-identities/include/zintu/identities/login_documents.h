#pragma once
// The provider tools' login documents: what kind of login a document holds,
// the copy an agent's identity home gets (which can never renew the login by
// itself), the token refresh request for the owner's document and the owner's
// document rewritten after a refresh. Each operation selects its provider's
// member; a provider without one gets a fixed refusal.
//
// Pure functions of their arguments (the time of a refresh is passed in): no
// file, no clock, no state. Callers read and write the bytes and hold the owner
// lock around read-modify-write. Any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/identities/error.h"
#include "zintu/identities/time.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"

namespace zintu::identities {

//! What a login document holds.
struct LoginInspection {
  enum class Kind : std::uint8_t { NoCredential, ApiKey, AccessToken, Unusable };
  Kind kind = Kind::NoCredential;
  //! The trimmed access token or API key.
  std::optional<SecretBytes> secret;
  //! AccessToken: whether the document also holds a usable refresh token.
  bool refreshable = false;
  //! AccessToken: the login's expiry.
  std::optional<Time> expires_at;
  //! Unusable: why.
  std::string reason;
};

//! The document for an identity home, and notices for the user.
struct IdentityCopy {
  SecretBytes document;
  std::vector<std::string> notices;
};

//! An OAuth refresh request; sent with grant_type, client_id, refresh_token,
//! then the extra fields in name order.
struct RefreshRequest {
  std::string endpoint;
  std::string client_id;
  SecretBytes refresh_token;
  std::map<std::string, std::string> extra_fields;
  //! A JSON body instead of a form.
  bool json_body = false;
  Provider provider = Provider::Codex;
};

//! A token endpoint's reply.
struct TokenReply {
  SecretBytes access_token;
  std::optional<SecretBytes> refresh_token;
  std::optional<SecretBytes> id_token;
  std::optional<std::uint64_t> expires_in;
};

//! The identity manifest's summary of an identity's credential.
struct CredentialState {
  struct ApiKeyEnv {
    std::string env_var;
  };
  struct ApiKeyFile {};
  struct AccessToken {
    std::optional<Time> expires_at;
    //! Whether Zintu renews the owner's login.
    bool owner_refreshable = false;
  };
  struct None {};
  std::variant<ApiKeyEnv, ApiKeyFile, AccessToken, None> v;
};

//! The bytes as one JSON value (objects keep their key order);
//! InvalidCredentialFile "the credential file is not valid JSON" otherwise.
IdentityResult<json::Value> parse_login_document(Provider provider, std::string_view bytes);

IdentityResult<LoginInspection> inspect_login(Provider provider, std::string_view document);
IdentityResult<IdentityCopy> identity_copy(Provider provider, std::string_view owner_document);
//! The tokens and keys a login document holds: every usable string member,
//! at any depth, named as the providers name theirs (access, refresh and id
//! tokens, API keys), in document order; what a run must keep out of the
//! texts it shows. InvalidCredentialFile when the document is not JSON.
IdentityResult<std::vector<std::string>> login_secret_values(Provider provider, std::string_view document);
IdentityResult<RefreshRequest> refresh_request(Provider provider, std::string_view document,
                                               std::optional<std::string_view> endpoint);
IdentityResult<SecretBytes> apply_refresh(Provider provider, std::string_view document, const TokenReply& reply,
                                          const Time& now);

//! Makes Claude Code start in the Claude configuration directory `dir` of an
//! identity home without its first-run onboarding: sets
//! `hasCompletedOnboarding` to true in `.claude.json` (when it exists in any
//! form) or `.config.json`, written compactly; nothing is written when it
//! already holds true.
IdentityResult<void> ensure_claude_onboarded(std::string_view dir);

//! Two-space indented JSON, keys in their order, no new line at the end.
IdentityResult<SecretBytes> to_pretty_json(const json::Value& value);

//! The text of a usable string value: a JSON string not empty once Unicode
//! white space is trimmed from both ends; none for anything else.
std::optional<std::string_view> usable_text(const json::Value* value);

//! The refusal of a provider whose login Zintu never refreshes.
IdentityError cannot_refresh(Provider provider);

const json::Record& json_description(json::Tag<CredentialState::ApiKeyEnv>);
const json::Record& json_description(json::Tag<CredentialState::AccessToken>);
const json::Enum& json_description(json::Tag<CredentialState>);

}  // namespace zintu::identities
