#pragma once
// The provider members of the login document operations (internal).

#include <optional>
#include <string_view>

#include "zintu/identities/login_documents.h"

namespace zintu::identities::members {

IdentityResult<LoginInspection> codex_inspect(std::string_view document);
IdentityResult<IdentityCopy> codex_copy(std::string_view document);
IdentityResult<RefreshRequest> codex_refresh_request(std::string_view document, std::optional<std::string_view> endpoint);
IdentityResult<SecretBytes> codex_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now);

IdentityResult<LoginInspection> claude_inspect(std::string_view document);
IdentityResult<IdentityCopy> claude_copy(std::string_view document);
IdentityResult<RefreshRequest> claude_refresh_request(std::string_view document,
                                                      std::optional<std::string_view> endpoint);
IdentityResult<SecretBytes> claude_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now);

IdentityResult<LoginInspection> grok_inspect(std::string_view document);
IdentityResult<IdentityCopy> grok_copy(std::string_view document);
IdentityResult<RefreshRequest> grok_refresh_request(std::string_view document, std::optional<std::string_view> endpoint);
IdentityResult<SecretBytes> grok_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now);

IdentityResult<LoginInspection> antigravity_inspect(std::string_view document);
IdentityResult<IdentityCopy> antigravity_copy(std::string_view document);
IdentityResult<RefreshRequest> antigravity_refresh_request(std::string_view document,
                                                           std::optional<std::string_view> endpoint);
IdentityResult<SecretBytes> antigravity_apply_refresh(std::string_view document, const TokenReply& reply,
                                                      const Time& now);

IdentityResult<LoginInspection> opencode_inspect(std::string_view document);
IdentityResult<IdentityCopy> opencode_copy(std::string_view document);

IdentityResult<LoginInspection> cursor_inspect(std::string_view document);
IdentityResult<IdentityCopy> cursor_copy(std::string_view document);

}  // namespace zintu::identities::members

namespace zintu::identities::members {

//! The root object of a parsed document, or nullptr.
inline json::Object* root_object(json::Value& v) { return v.if_object(); }
//! The member `key` of `o` when it is an object, else nullptr.
json::Object* object_member(json::Object& o, std::string_view key);
//! Sets `key` in place, or appends it at the end.
void set_member(json::Object& o, std::string_view key, json::Value value);
//! Removes `key` by moving the object's last member into its place.
void swap_remove(json::Object& o, std::string_view key);
//! The earlier of two optional times (the first when equal).
std::optional<Time> earlier(const std::optional<Time>& a, const std::optional<Time>& b);
//! A secret as a JSON string value (the caller wipes the value's buffer after use).
json::Value secret_value(const SecretBytes& s);
//! The document written compactly.
SecretBytes compact(const json::Value& v);
//! Zeroes every string of `v` (documents that held secrets) before release.
void wipe_value(json::Value& v);

}  // namespace zintu::identities::members
