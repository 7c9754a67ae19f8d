#include "account/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "account/api_client.h"
#include "account/grants.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/identity/node_key.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/codec.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::account {

namespace sync_steps {

constexpr std::size_t kNameBytes = 100;
constexpr std::size_t kDeviceNameBytes = 256;
constexpr std::uint64_t kMaxLease = 90;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxAuthorizations = 128;
constexpr std::size_t kMaxPublications = 100;
constexpr std::size_t kMaxGrants = 128;
constexpr std::uint64_t kPendingHorizon = 600;
constexpr std::size_t kDeviceHistory = 512;

[[nodiscard]] std::expected<void, AppError> failure(std::string_view message) {
  return std::unexpected(AppError::from_text(std::string(message)));
}

// Whether the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// The rule of device names and subject labels.
bool clean_name(std::string_view text) {
  return !os::trim_white_space(text).empty() && text.size() <= kDeviceNameBytes && !has_control_character(text);
}

// Two identifiers name the same thing: equal UUIDs however written, else
// equal texts.
bool same_id(std::string_view a, std::string_view b) {
  auto x = Uuid::parse(a);
  auto y = Uuid::parse(b);
  return x && y ? *x == *y : a == b;
}

std::vector<spaces::AccountSpaceShare> space_shares(const std::vector<WireSpaceMember>& members) {
  std::vector<spaces::AccountSpaceShare> shares;
  shares.reserve(members.size());
  for (const WireSpaceMember& m : members) shares.push_back({m.user_id, m.user_name, m.space_id, m.role});
  return shares;
}

// A device of the answer, labelled from the user it carries.
[[nodiscard]] std::expected<spaces::AccountDevice, AppError> labelled_device(
    const Uuid& id, const std::string& name, bool browser, const std::vector<WireGrant>& grants,
    const std::optional<std::string>& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email) {
  auto device = build_account_device(id, name, browser, grants, user_id);
  if (!device) return device;
  if (auto labelled = set_account_subject_label(*device, user_name, user_email); !labelled) {
    return std::unexpected(std::move(labelled.error()));
  }
  return device;
}

// Whether a remembered invitation can be sent again.
bool invitation_usable(const std::optional<std::string>& text) {
  if (!text) return false;
  auto invitation = remote::parse_invitation(*text);
  return invitation && !remote::invitation_expired(*invitation);
}

}  // namespace sync_steps

json::Array owned_space_objects(std::span<const domain::Space> spaces, const Uuid& desktop,
                                const std::optional<Uuid>& person) {
  json::Array out;
  if (!person) return out;
  for (const domain::Space& space : spaces) {
    if (space.desktop != desktop) continue;
    const auto member = space.members.find(*person);
    if (member == space.members.end() || member->second.role != domain::SpaceRole::Owner) continue;
    json::Object object;
    object.push_back("id", space.id.to_string());
    object.push_back("name", sanitize_display_name(space.name, sync_steps::kNameBytes));
    out.push_back(json::Value(std::move(object)));
  }
  return out;
}

json::Value build_sync_desktop(const domain::AppState& state, const domain::Desktop& desktop) {
  const domain::Person* owner = state.host_person();
  json::Object object;
  object.push_back("id", desktop.id.to_string());
  object.push_back("name", sanitize_display_name(desktop.name, sync_steps::kNameBytes));
  object.push_back("spaces", owned_space_objects(state.spaces, desktop.id,
                                                 owner ? std::optional<Uuid>(owner->id) : std::nullopt));
  return json::Value(std::move(object));
}

[[nodiscard]] std::expected<void, AppError> validate_desktop_grants(std::span<const WireGrant> grants,
                                                      const domain::AppState& state) {
  if (grants.size() > sync_steps::kMaxGrants) return sync_steps::failure(kTooManyGrants);
  std::set<Uuid> seen;
  for (const WireGrant& grant : grants) {
    auto desktop = Uuid::parse(grant.desktop_id);
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    const bool access = grant.access == "control" || (grant.access == "view" && !grant.configure_agents);
    if (!seen.insert(*desktop).second || state.desktop(*desktop) == nullptr || !access) {
      return sync_steps::failure(kInvalidGrant);
    }
  }
  return {};
}

bool accept_pending_connection(const PendingConnection& connection, const PendingConnections& pending,
                               const domain::AppState& state, std::uint64_t unix_now) {
  if (!Uuid::parse(connection.id)) return false;
  if (connection.expires_at <= unix_now || connection.expires_at > unix_now + sync_steps::kPendingHorizon) return false;
  if (!identity::parse_public_key(connection.device_key)) return false;
  if (!sync_steps::clean_name(connection.device_name)) return false;
  if (!validate_desktop_grants(connection.grants, state)) return false;
  const bool requested = std::any_of(connection.grants.begin(), connection.grants.end(), [&](const WireGrant& g) {
    return sync_steps::same_id(g.desktop_id, connection.requested_desktop_id);
  });
  if (!requested) return false;
  const auto known = pending.find(connection.id);
  return known == pending.end() || known->second.device_key == connection.device_key;
}

std::vector<const PendingConnection*> collect_valid_pending(std::span<const PendingConnection> connections,
                                                            const PendingConnections& pending,
                                                            const domain::AppState& state, std::uint64_t unix_now) {
  std::vector<const PendingConnection*> kept;
  std::set<std::string> seen;
  for (const PendingConnection& connection : connections) {
    // Only the first appearance of an id counts.
    if (!seen.insert(connection.id).second) continue;
    if (accept_pending_connection(connection, pending, state, unix_now)) kept.push_back(&connection);
  }
  return kept;
}

bool limit_new_devices(std::vector<const PendingConnection*>& kept, PendingConnections& pending,
                       const domain::AccountHostBinding& binding) {
  std::size_t room = binding.devices.size() > sync_steps::kDeviceHistory
                         ? 0
                         : sync_steps::kDeviceHistory - binding.devices.size();
  bool turned_away = false;
  std::erase_if(kept, [&](const PendingConnection* connection) {
    const auto known = pending.find(connection->id);
    if (known != pending.end() && binding.devices.contains(known->second.device_id)) return false;
    if (room > 0) {
      room -= 1;
      return false;
    }
    if (known != pending.end()) pending.erase(known);
    turned_away = true;
    return true;
  });
  return turned_away;
}

[[nodiscard]] std::expected<spaces::AccountDevice, AppError> build_account_device(
    const Uuid& id, const std::string& name, bool browser, std::span<const WireGrant> grants,
    const std::optional<std::string>& user_id) {
  if (!sync_steps::clean_name(name)) return std::unexpected(AppError::from_text(std::string(kInvalidDeviceName)));
  spaces::AccountDevice device;
  device.id = id;
  device.name = name;
  device.browser = browser;
  for (const WireGrant& grant : grants) {
    auto desktop = Uuid::parse(grant.desktop_id);
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    device.grants.push_back(domain::DeviceGrant{*desktop, grant.access == "control", grant.configure_agents, false});
  }
  if (!user_id) return device;
  if (auto user = Uuid::parse(*user_id); !user) return std::unexpected(std::move(user.error()));
  device.user_id = *user_id;
  for (const WireGrant& grant : grants) {
    const Uuid desktop = *Uuid::parse(grant.desktop_id);
    const bool control = grant.access == "control";
    if (!grant.legacy_access) device.space_only.insert(desktop);
    if (control && grant.owner_accounts) device.owner_accounts.insert(desktop);
    if (control && grant.owner_accounts && !grant.own_accounts) device.shared_only.insert(desktop);
    if (grant.legacy_role) device.legacy_roles[desktop] = *grant.legacy_role;
  }
  return device;
}

[[nodiscard]] std::expected<void, AppError> set_account_subject_label(spaces::AccountDevice& device,
                                                                      const std::optional<std::string>& user_name,
                                                                      const std::optional<std::string>& user_email) {
  if (!device.user_id) return {};
  const std::optional<std::string>& source =
      user_name && !os::trim_white_space(*user_name).empty() ? user_name : user_email;
  if (!source) return {};
  if (!sync_steps::clean_name(*source)) return sync_steps::failure(kInvalidDeviceName);
  device.person_name = *source;
  return {};
}

[[nodiscard]] std::expected<void, AppError> sync_host_publication(AccountService& account, PendingConnections& pending,
                                                    const SyncClocks& clocks) {
  using sync_steps::failure;
  const std::uint64_t generation = account.sharing_generation.load();
  auto session = current_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!session->published) return {};
  {
    auto held = account.lock();
    if (!held) return failure(kAccountUnavailable);
    if (held->state.published_sharing_generation != generation) return failure(kPublicationCanceled);
  }
  auto host = host_object(account);
  if (!host) return std::unexpected(std::move(host.error()));
  auto state = host::load_app_state(**host);
  if (!state) return std::unexpected(std::move(state.error()));

  // The store and the session must describe the same registration.
  const std::optional<domain::AccountHostBinding>& binding = state->account_host;
  if (!binding || binding->user_id != session->user.id || !session->host_id || binding->host_id != *session->host_id ||
      binding->service != account.origin()) {
    if (auto held = account.lock()) held->state.device_grants.clear();
    Saved unpublished = *session;
    unpublished.published = false;
    if (auto saved = install_account_session(account, std::move(unpublished)); !saved) return saved;
    return failure(kSharingDisabled);
  }

  std::shared_ptr<RemoteLink> remote = account.remote();
  const RemoteStatus status = remote ? remote->status() : RemoteStatus{};
  // Nothing is published while the host cannot be reached; when waiting
  // will not change that, the account status says so beside `published`,
  // and why.
  if (!status.ready) {
    if (!status.blocker) return {};
    return failure(fmt::format("{}: {}", kSharingNotActive, *status.blocker));
  }
  if (status.host_identity != session->host_key) return failure(kHostIdentityChanged);

  const Instant started = clocks.now();
  json::Array desktops;
  for (const domain::Desktop& desktop : state->desktops) desktops.push_back(build_sync_desktop(*state, desktop));
  json::Object body;
  body.push_back("provider_accounts", 1);
  body.push_back("space_sharing", 1);
  body.push_back("desktops", std::move(desktops));
  body.push_back("applied_revision", binding->revision);
  body.push_back("binding_id", binding->id.to_string());
  auto response = signed_in_account_call(account, "POST", fmt::format("/hosts/{}/sync", *session->host_id),
                                         json::Value(std::move(body)));
  if (!response) return std::unexpected(std::move(response.error()));
  auto sync = json::from_value<HostSync>(std::move(response->value));
  if (!sync) return std::unexpected(std::move(sync.error()));

  if (sync->revision < binding->revision) return failure(kStaleAuthorization);
  if (sync->lease_seconds < 1 || sync->lease_seconds > sync_steps::kMaxLease ||
      sync->pending.size() > sync_steps::kMaxPending || sync->authorizations.size() > sync_steps::kMaxAuthorizations) {
    return failure(kInvalidAuthorization);
  }
  const Instant lease_deadline = started + std::chrono::seconds(sync->lease_seconds);
  if (clocks.now() >= lease_deadline) return failure(kLeaseExpiredInTransit);
  if (sync->publications.size() > sync_steps::kMaxPublications) return failure(kTooManyPublications);

  std::set<std::string> published;
  for (const HostPublication& publication : sync->publications) {
    if (auto id = Uuid::parse(publication.id); !id) return std::unexpected(std::move(id.error()));
    auto desktop = Uuid::parse(publication.desktop_id);
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    if (state->desktop(*desktop) == nullptr) return failure(kUnknownPublication);
    if (!publication.publication_allowed) continue;
    if (!publication.published) return failure(kInvalidPublication);
    if (!published.insert(desktop->to_string()).second) return failure(kDuplicatePublication);
  }

  std::vector<spaces::AccountDevice> devices;
  std::set<Uuid> authorized;
  for (const Authorization& authorization : sync->authorizations) {
    if (auto grants = validate_desktop_grants(authorization.grants, *state); !grants) return grants;
    auto device = Uuid::parse(authorization.device_id);
    if (!device) return std::unexpected(std::move(device.error()));
    if (!binding->devices.contains(*device)) return failure(kUnrecognizedDevice);
    if (!authorized.insert(*device).second) return failure(kDuplicateAuthorization);
    if (auto key = identity::parse_public_key(authorization.device_key); !key) {
      return std::unexpected(AppError::from_text(key.error().text()));
    }
    if (authorization.grants.empty()) continue;
    auto built = sync_steps::labelled_device(*device, authorization.device_name, authorization.browser,
                                             authorization.grants, authorization.user_id, authorization.user_name,
                                             authorization.user_email);
    if (!built) return std::unexpected(std::move(built.error()));
    devices.push_back(std::move(*built));
  }

  std::vector<const PendingConnection*> kept = collect_valid_pending(sync->pending, pending, *state, clocks.unix_now());
  std::erase_if(pending, [&](const auto& entry) {
    return std::none_of(kept.begin(), kept.end(), [&](const PendingConnection* c) { return c->id == entry.first; });
  });
  const bool history_full = limit_new_devices(kept, pending, *binding);
  for (const PendingConnection* connection : kept) {
    auto [entry, created] = pending.try_emplace(connection->id, PendingEntry{connection->device_key, std::nullopt, {}});
    if (created) entry->second.device_id = new_id();
    if (!authorized.insert(entry->second.device_id).second) continue;
    auto built = sync_steps::labelled_device(entry->second.device_id, connection->device_name, connection->browser,
                                             connection->grants, connection->user_id, connection->user_name,
                                             connection->user_email);
    if (!built) return std::unexpected(std::move(built.error()));
    devices.push_back(std::move(*built));
  }

  if (account.sharing_generation.load() != generation) return failure(kSharingChanged);
  std::optional<std::vector<spaces::AccountSpaceShare>> shares;
  if (sync->space_memberships) shares = sync_steps::space_shares(*sync->space_memberships);
  const store::AccountBindingIdentity identity{binding->id, binding->user_id, binding->service, binding->host_id};
  const std::map<Uuid, Instant> grants = lease_expiry_index(devices, lease_deadline);
  if (auto committed = host::commit_account_device_sync(**host, identity, sync->revision, std::move(devices),
                                                        std::move(shares));
      !committed) {
    return committed;
  }

  auto after = host::load_app_state(**host);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!after->account_host) return failure(kSharingChanged);
  if (after->account_host->id != binding->id || after->account_host->revision != sync->revision) {
    return failure(kAuthorizationChanged);
  }
  {
    auto held = account.lock();
    if (!held) return failure(kAccountUnavailable);
    AccountState& account_state = held->state;
    if (account.sharing_generation.load() != generation || account_state.published_sharing_generation != generation ||
        clocks.now() >= lease_deadline) {
      return failure(kSharingChangedOrLeaseExpired);
    }
    if (account_state.grants_binding == binding->id && account_state.grants_binding_revision > sync->revision) {
      return failure(kAuthorizationChanged);
    }
    account_state.published_desktops = std::move(published);
    account_state.lease_deadline = lease_deadline;
    account_state.publications = sync->publications;
    account_state.grants_binding = binding->id;
    account_state.grants_binding_revision = sync->revision;
    account_state.grants_sharing_generation = generation;
    account_state.device_grants = grants;
    account_state.revision += 1;
  }
  // The owner sees the limit until the next job starts.
  if (history_full) set_account_error(account, std::string(kDeviceHistoryFull));

  for (const PendingConnection* connection : kept) {
    PendingEntry& entry = pending.at(connection->id);
    if (!sync_steps::invitation_usable(entry.invitation)) {
      if (auto key = identity::parse_public_key(entry.device_key); !key) {
        return std::unexpected(AppError::from_text(key.error().text()));
      }
      auto invitation = remote->create_account_device_invitation(entry.device_id, entry.device_key);
      if (!invitation) return std::unexpected(std::move(invitation.error()));
      entry.invitation = std::move(*invitation);
    }
    json::Object completion;
    completion.push_back("invitation", *entry.invitation);
    completion.push_back("device_id", entry.device_id.to_string());
    auto completed = signed_in_account_call(
        account, "POST", fmt::format("/hosts/{}/connections/{}/complete", *session->host_id, connection->id),
        json::Value(std::move(completion)));
    if (!completed) return std::unexpected(std::move(completed.error()));
  }
  return {};
}

}  // namespace zintu::account
