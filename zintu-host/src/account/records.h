#pragma once
// Records of the account service: the private account files the host keeps
// (`Saved` with its `AccountUser` and `ViewerLink`s, `CloudIntelligence`),
// the service's answers it reads (`LoginResponse`, `Token`,
// `DirectoryDesktop`, the `HostSync` family) and the owner's `AccountStatus`.
//
// The files refuse keys they do not declare and repeated keys (`AccountUser`
// ignores undeclared ones); the answers are read from a parsed value, so they
// ignore undeclared keys and keep the last of a repeated one.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/people.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::account {

//! The signed-in user as the account service describes it.
struct AccountUser {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

//! A host of the account whose desktops this user views.
struct ViewerLink {
  std::string host_id;
  std::string host_key;
  friend bool operator==(const ViewerLink&, const ViewerLink&) = default;
};

//! The saved session: the content of `session.json`.
struct Saved {
  std::string service;
  AccountUser user;
  std::string access_token;
  std::uint64_t expires_at = 0;
  bool published = false;
  std::optional<std::string> host_id;
  std::optional<std::string> host_key;
  std::vector<ViewerLink> links;
  friend bool operator==(const Saved&, const Saved&) = default;
};

//! "id", "email" and "name" required, "is_admin" false when absent; other keys ignored.
const json::Record& json_description(json::Tag<AccountUser>);
//! Both keys required; other and repeated keys refused.
const json::Record& json_description(json::Tag<ViewerLink>);
//! Other and repeated keys refused; "host_id" and "host_key" null and
//! "links" empty when absent. Written with all eight keys.
const json::Record& json_description(json::Tag<Saved>);

//! One cloud desktop's access to the intelligence features: the content of
//! `intelligence.json`, and what the owner hands the host to install.
struct CloudIntelligence {
  //! The origin of the account service that issued the access.
  std::string service;
  //! The desktop the access is bound to.
  std::string desktop_id;
  //! A newer access has a higher generation.
  std::uint64_t generation = 0;
  std::string access_token;
  std::uint64_t expires_at = 0;

  friend bool operator==(const CloudIntelligence&, const CloudIntelligence&) = default;
};

//! All five keys, in this order; unknown and repeated keys are refused.
const json::Record& json_description(json::Tag<CloudIntelligence>);

// ----- answers of the account service -----

//! The answer that begins a device sign-in.
struct LoginResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

//! The answer of a completed device sign-in.
struct Token {
  std::string access_token;
  std::uint64_t expires_in = 0;
  AccountUser user;
};

//! What the owner sees of a device sign-in under way.
struct DeviceLogin {
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  friend bool operator==(const DeviceLogin&, const DeviceLogin&) = default;
};

//! Who may configure a directory desktop's agents.
enum class AgentConfiguration : std::uint8_t { Owner, Controllers, Disabled };
//! Whose provider accounts a directory desktop's agents use.
enum class ProviderAccountPolicy : std::uint8_t { Shared, Own, Either };

//! One desktop of the account's directory.
struct DirectoryDesktop {
  std::string id;
  std::string host_id;
  std::string desktop_id;
  std::string name;
  std::string host_name;
  std::string kind;
  std::string owner_id;
  bool online = false;
  std::string access;
  std::optional<std::string> org_id;
  bool published = false;
  bool publication_allowed = false;
  AgentConfiguration agent_configuration = AgentConfiguration::Owner;
  bool owner_provider_accounts = false;
  std::optional<ProviderAccountPolicy> provider_account_policy;
  bool can_manage = false;
  bool provider_accounts = false;
  bool space_sharing = false;
  std::optional<std::string> host_key;
  friend bool operator==(const DirectoryDesktop&, const DirectoryDesktop&) = default;
};

//! The service's record of one desktop of this host.
struct HostPublication {
  std::string id;
  std::string desktop_id;
  bool published = false;
  bool publication_allowed = false;
  friend bool operator==(const HostPublication&, const HostPublication&) = default;
};

//! What one device, or one connection request, may do on one desktop.
struct WireGrant {
  std::string desktop_id;
  std::string access;
  bool configure_agents = false;
  bool owner_accounts = false;
  bool own_accounts = true;
  bool legacy_access = true;
  std::optional<domain::SpaceRole> legacy_role;
};

//! A device's request to connect that the host has not completed.
struct PendingConnection {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  bool browser = false;
  std::string device_key;
  std::string device_name;
  std::string requested_desktop_id;
  std::uint64_t expires_at = 0;
  std::vector<WireGrant> grants;
};

//! A device the account allows to connect.
struct Authorization {
  std::string device_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  bool browser = false;
  std::string device_key;
  std::string device_name;
  std::vector<WireGrant> grants;
};

//! One person's membership in one space of this host.
struct WireSpaceMember {
  std::string user_id;
  std::string user_name;
  std::string user_email;
  Uuid space_id;
  domain::SpaceRole role = domain::SpaceRole::Viewer;
};

//! The answer of a publication sync.
struct HostSync {
  //! None (absent or null) differs from an empty list.
  std::optional<std::vector<WireSpaceMember>> space_memberships;
  std::vector<HostPublication> publications;
  std::uint64_t lease_seconds = 0;
  std::uint64_t revision = 0;
  std::vector<PendingConnection> pending;
  std::vector<Authorization> authorizations;
};

const json::Record& json_description(json::Tag<LoginResponse>);
const json::Record& json_description(json::Tag<Token>);
const json::Record& json_description(json::Tag<DeviceLogin>);
//! "owner", "controllers", "disabled".
const json::Enum& json_description(json::Tag<AgentConfiguration>);
//! "shared", "own", "either".
const json::Enum& json_description(json::Tag<ProviderAccountPolicy>);
const json::Record& json_description(json::Tag<DirectoryDesktop>);
const json::Record& json_description(json::Tag<HostPublication>);
const json::Record& json_description(json::Tag<WireGrant>);
const json::Record& json_description(json::Tag<PendingConnection>);
const json::Record& json_description(json::Tag<Authorization>);
const json::Record& json_description(json::Tag<WireSpaceMember>);
const json::Record& json_description(json::Tag<HostSync>);

//! What publication sync remembers of one waiting connection between runs.
struct PendingEntry {
  //! The device key as first seen.
  std::string device_key;
  std::optional<std::string> invitation;
  //! Assigned when the entry is made.
  Uuid device_id;
};
//! Keyed by the connection's "id" text.
using PendingConnections = std::map<std::string, PendingEntry>;

//! What a blank display name becomes.
inline constexpr std::string_view kFallbackDisplayName = "Zintu desktop";

//! `text` without control characters (below U+0020, U+007F to U+009F) and
//! bytes that are not UTF-8, cut before the first character that would pass
//! `limit` bytes; "Zintu desktop" when nothing but white space is left. The
//! result is not trimmed.
std::string sanitize_display_name(std::string_view text, std::size_t limit);

//! The HTTP field-value rule: no control character but tab, and no DEL.
bool valid_header_value(std::string_view value);

//! An entry the host labels before publishing it.
struct LabelledEntry {
  std::string first;
  std::string display_name;
  std::string fallback;
  Uuid id;
  std::uint8_t member = 0;
  friend bool operator==(const LabelledEntry&, const LabelledEntry&) = default;
};

//! Each entry with its display name replaced by its label: the display name
//! unless it is only white space, else the fallback, cleaned to 256 bytes.
std::vector<LabelledEntry> labelled_entries(std::vector<LabelledEntry> entries);

// ----- the owner's view -----

//! The owner's account status.
struct AccountStatus {
  std::optional<AccountUser> user;
  std::optional<DeviceLogin> login;
  std::vector<DirectoryDesktop> desktops;
  bool published = false;
  std::vector<HostPublication> publications;
  bool busy = false;
  std::optional<std::string> error;
  std::optional<std::string> connection_error;
  std::uint64_t revision = 0;
};

//! The nine keys in this order; absent values as null.
const json::Record& json_description(json::Tag<AccountStatus>);

}  // namespace zintu::account
