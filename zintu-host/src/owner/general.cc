#include "owner/general.h"

#include "environment/replies.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "host_projects/json_forms.h"
#include "host_projects/lookups.h"
#include "projects_deletion/workspaces.h"
#include "zintu/deletion/deletion.h"
#include "zintu/commands/envelope.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"

namespace zintu::owner {
namespace {

// The JSON value of a described record, as the core writes it.
template <class T>
[[nodiscard]] std::expected<json::Value, AppError> value_of(const T& item) {
  return json::to_value(item);
}

}  // namespace

json::Value account_statuses_value(const std::map<Uuid, account_status::AccountCredentialStatus>& statuses) {
  json::Object object;
  object.reserve(statuses.size());
  for (const auto& [id, status] : statuses) {
    object.push_back(id.to_string(), json::Value(account_status::to_string(status)));
  }
  return json::Value(std::move(object));
}

[[nodiscard]] std::expected<json::Value, AppError> build_settings_snapshot(
    const domain::AppState& state, const std::map<Uuid, account_status::AccountCredentialStatus>& statuses) {
  json::Object snapshot;
  snapshot.push_back("account_statuses", account_statuses_value(statuses));
  auto add = [&snapshot](std::string key, const auto& member) -> std::expected<void, AppError> {
    auto value = value_of(member);
    if (!value) return std::unexpected(std::move(value.error()));
    snapshot.push_back(std::move(key), std::move(*value));
    return {};
  };
  for (auto ok : {add("provider_updates", state.provider_updates), add("active_desktop", state.active_desktop),
                  add("desktops", state.desktops), add("settings", state.settings), add("accounts", state.accounts),
                  add("devices", state.devices), add("people", state.people)}) {
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  json::Array agents;
  for (std::size_t i = 0; i < state.agents.size() && i < kSettingsListLimit; ++i) {
    const domain::Agent& agent = state.agents[i];
    auto config = value_of(agent.config);
    auto status = value_of(agent.status);
    if (!config || !status) return std::unexpected(std::move(config ? status.error() : config.error()));
    json::Object entry;
    entry.push_back("id", json::Value(agent.id.to_string()));
    entry.push_back("desktop", json::Value(agent.desktop.to_string()));
    entry.push_back("name", json::Value(agent.name));
    entry.push_back("config", std::move(*config));
    entry.push_back("status", std::move(*status));
    agents.emplace_back(std::move(entry));
  }
  snapshot.push_back("agents", json::Value(std::move(agents)));

  json::Array windows;
  for (std::size_t i = 0; i < state.windows.size() && i < kSettingsListLimit; ++i) {
    const domain::Window& window = state.windows[i];
    auto kind = value_of(window.kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    json::Object entry;
    entry.push_back("id", json::Value(window.id.to_string()));
    entry.push_back("desktop", json::Value(window.desktop.to_string()));
    entry.push_back("kind", std::move(*kind));
    entry.push_back("title", json::Value(window.title));
    windows.emplace_back(std::move(entry));
  }
  snapshot.push_back("windows", json::Value(std::move(windows)));

  json::Value value(std::move(snapshot));
  if (json::to_text(value).size() > kSettingsSnapshotLimit) return fail(kSnapshotTooLarge);
  return value;
}

[[nodiscard]] std::expected<json::Value, AppError> build_settings_bundle(json::Value snapshot, const json::Value& listing,
                                                           json::Array folders) {
  json::Object bundle;
  bundle.push_back("snapshot", std::move(snapshot));
  const json::Value* names = listing.is_object() ? listing.as_object().find("names") : nullptr;
  bundle.push_back("variables", names ? *names : json::Value());
  bundle.push_back("folders", json::Value(std::move(folders)));
  json::Value value(std::move(bundle));
  if (json::to_text(value).size() > kSettingsBundleLimit) return fail(kBundleTooLarge);
  return value;
}

[[nodiscard]] std::expected<json::Value, AppError> owner_health(host::Host& host) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Object health;
  health.push_back("version", json::Value(kHealthVersion));
  health.push_back("runtime_revision", json::Value(kRuntimeRevision));
  health.push_back("data_revision", json::Value(state->revision));
  return json::Value(std::move(health));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_snapshot(host::Host& host) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return value_of(*state);
}

namespace {

[[nodiscard]] std::expected<std::map<Uuid, account_status::AccountCredentialStatus>, AppError> load_statuses(
    host::Host& host, const account_status::CredentialInspector& identities) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return account_status::list_account_statuses(*state, identities, host::data_dir_of(host));
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> owner_account_statuses(host::Host& host,
                                                            const account_status::CredentialInspector& identities) {
  auto statuses = load_statuses(host, identities);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  return account_statuses_value(*statuses);
}

[[nodiscard]] std::expected<json::Value, AppError> owner_settings_snapshot(host::Host& host,
                                                             const account_status::CredentialInspector& identities) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  auto statuses = load_statuses(host, identities);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  return build_settings_snapshot(*state, *statuses);
}

[[nodiscard]] std::expected<json::Value, AppError> owner_settings_bundle(host::Host& host, host_projects::ProjectStore* projects,
                                                           const account_status::CredentialInspector& identities,
                                                           const std::optional<Uuid>& desktop) {
  auto snapshot = owner_settings_snapshot(host, identities);
  if (!snapshot) return snapshot;
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Desktop* chosen = state->desktop(desktop.value_or(state->active_desktop));
  if (!chosen) return fail("Desktop no longer exists");
  auto listing = environment::answer_environment_names(host, chosen->id);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (projects == nullptr) return fail(host_projects::kFolderServiceUnavailable);
  auto main_folders = host_projects::agent_project_binding(*projects, host, chosen->main_agent);
  if (!main_folders) return std::unexpected(std::move(main_folders.error()));
  json::Array folders;
  for (const host_projects::AvailableFolder& folder : main_folders->folders) {
    auto value = host_projects::to_value(folder);
    if (!value) return std::unexpected(std::move(value.error()));
    folders.push_back(std::move(*value));
  }
  return build_settings_bundle(std::move(*snapshot), *listing, std::move(folders));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_command(host::Host& host, commands::Action action) {
  // A fresh identifier every time: the owner cannot replay a command.
  const bool deletion = deletion::is_deletion(action);
  auto receipt = host::execute_command(host, domain::Principal::user(),
                                       commands::CommandEnvelope::create(std::move(action)));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto value = commands::receipt_to_value(*receipt);
  if (!value) return value;
  // A deletion whose files are still being removed says so beside its
  // receipt, with how far the removal has come and how to follow it.
  if (deletion) {
    if (auto going = host::deletion_going_on(host, receipt->id)) {
      value->as_object().push_back("deletion", projects_deletion::deletion_going_on_answer(*going));
    }
  }
  return value;
}

}  // namespace zintu::owner
