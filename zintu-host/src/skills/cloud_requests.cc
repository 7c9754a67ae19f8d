/*
 * Answers the skill requests made for one desktop. handle_cloud_skill_request checks the
 * requester, the desktop and the presence of the skills service, in that order, and run_action
 * then picks a handler by the request's type. Changes go through then_snapshot, so the first
 * failing check or step ends the request with its error and a completed change is followed by a
 * snapshot reply. The two check functions at the end are called back from the handlers, before a
 * marketplace source or a single installed skill is acted on.
 */
#include "skills/cloud_requests.h"

#include <set>
#include <string>

#include "host/host.h"
#include "host/state.h"
#include "owner/dispatch.h"
#include "skills/plugins.h"
#include "skills/receipts.h"
#include "skills/selections.h"
#include "skills/service.h"

namespace zintu::skills {
namespace cloud_requests {

// ----- what the skills snapshot, the marketplace listings and the reviews provide -----
//
// The cloud snapshot, the saved-marketplace changes and the review store
// belong to the host skills component; until this host has them, the steps
// below answer that the operation is not available here.

// The snapshot reply for `desktop`, narrowed by `query` (empty: everything).
std::expected<json::Value, AppError> snapshot_reply(host::Host&, const Uuid&, std::string_view) {
  return fail(owner::kNotAvailable);
}

enum class MarketplaceChange { Add, Select, Remove };

// Saves, selects or removes a marketplace of the checked `source`.
std::expected<void, AppError> change_marketplace(host::Host&, MarketplaceChange, const MarketplaceSource&) {
  return fail(owner::kNotAvailable);
}

// The review-store actions: "review", "files", "read_file" and "install",
// each answered with its own reply.
std::expected<json::Value, AppError> review_action(host::Host&, const Uuid&, const SkillRequest&) {
  return fail(owner::kNotAvailable);
}

// The install names of every member skill of every installed plugin: the
// skills of each receipt, and every installed package whose manifest names
// a plugin (packages of a plugin installed without a receipt included).
std::expected<std::set<std::string>, AppError> plugin_member_names(SkillsService& service) {
  // The guard lives until the function returns, so the installed packages and the receipts are
  // read under one hold of the skills lock.
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto listing = list_installed_skills(*library);
  if (!listing) return std::unexpected(skill_app_error(listing.error()));
  auto receipts = read_plugin_receipts(service);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  std::set<std::string> names;
  for (const ManagedSkill& skill : listing->installed) {
    if (skill.manifest.plugin) names.insert(skill.manifest.install_name);
  }
  // A receipt's names count whether or not a matching package is installed. The set folds a name
  // found in both places into one.
  for (const PluginReceipt& receipt : *receipts) {
    for (const ReceiptSkill& skill : receipt.skills) names.insert(skill.name);
  }
  return names;
}

// ----- the actions -----

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The limit is in bytes, and a query of exactly kMostSearchBytes passes, as does an empty one. A
// NUL byte is refused with the same message as excess length.
std::expected<void, AppError> check_search(std::string_view query) {
  if (query.size() > kMostSearchBytes || query.find('\0') != std::string_view::npos) return fail(kSearchTooLong);
  return {};
}

// Used both for text typed by the user and, in check_cloud_source, to read an already parsed URL a
// second time.
std::expected<MarketplaceSource, AppError> read_typed_source(std::string_view text) {
  auto source = parse_marketplace_source(text);
  if (!source) return std::unexpected(skill_app_error(source.error()));
  return std::move(*source);
}

const MarketplaceSource& catalog_source(const CatalogSelection& selection) {
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // function a reference to a temporary. The result points into `selection`, so it must not
  // outlive it. Each alternative needs a `source` member for this to compile.
  return std::visit([](const auto& s) -> const MarketplaceSource& { return s.source; }, selection.v);
}

std::expected<void, AppError> set_installed_enabled(host::Host& host, SkillsService& service,
                                                    const InstalledSelection& selection, bool enabled) {
  // A plugin is switched as a whole by its identity and skips the name check, which exists to stop
  // its member skills from being switched one at a time.
  if (const auto* plugin = std::get_if<InstalledSelection::Plugin>(&selection.v)) {
    return set_plugin_enabled(service, host, plugin->identity, enabled);
  }
  const std::string& name = std::get<InstalledSelection::Skill>(selection.v).name;
  if (auto ok = check_installed_skill_name(host, name); !ok) return ok;
  return set_skill_enabled(service, host, name, enabled);
}

std::expected<void, AppError> remove_installed(host::Host& host, SkillsService& service,
                                               const InstalledSelection& selection) {
  if (const auto* plugin = std::get_if<InstalledSelection::Plugin>(&selection.v)) {
    return remove_plugin(service, host, plugin->identity);
  }
  // As with enabling, the check comes before the change, so a skill that belongs to a plugin is
  // not uninstalled on its own.
  const std::string& name = std::get<InstalledSelection::Skill>(selection.v).name;
  if (auto ok = check_installed_skill_name(host, name); !ok) return ok;
  return uninstall_skill(service, host, name);
}

// Runs `change`, then answers the snapshot; a failed change answers none.
template <class Change>
std::expected<json::Value, AppError> then_snapshot(host::Host& host, const Uuid& desktop, Change&& change) {
  // The change is complete before the snapshot is asked for, so an error from the snapshot does
  // not undo it.
  if (auto ok = change(); !ok) return std::unexpected(std::move(ok.error()));
  return snapshot_reply(host, desktop, "");
}

std::expected<json::Value, AppError> run_action(host::Host& host, SkillsService& service, const Uuid& desktop,
                                                const SkillRequest& request) {
  using SR = SkillRequest;
  // The visit needs a handler for each alternative, so a new request type without one fails to
  // compile. All handlers must also return the same type, which is why those mixing error and
  // reply returns spell it out.
  return std::visit(
      Overloaded{
          [&](const SR::Snapshot&) { return snapshot_reply(host, desktop, ""); },
          [&](const SR::Search& a) -> std::expected<json::Value, AppError> {
            if (auto ok = check_search(a.query); !ok) return std::unexpected(std::move(ok.error()));
            return snapshot_reply(host, desktop, a.query);
          },
          [&](const SR::AddMarketplace& a) {
            return then_snapshot(host, desktop, [&]() -> std::expected<void, AppError> {
              // Adding carries plain text, which has to be parsed before it can be checked;
              // selecting and removing already carry a parsed source.
              auto source = read_typed_source(a.source);
              if (!source) return std::unexpected(std::move(source.error()));
              if (auto ok = check_cloud_source(*source); !ok) return ok;
              return change_marketplace(host, MarketplaceChange::Add, *source);
            });
          },
          [&](const SR::SelectMarketplace& a) {
            return then_snapshot(host, desktop, [&]() -> std::expected<void, AppError> {
              if (auto ok = check_cloud_source(a.source); !ok) return ok;
              return change_marketplace(host, MarketplaceChange::Select, a.source);
            });
          },
          [&](const SR::RemoveMarketplace& a) {
            return then_snapshot(host, desktop, [&]() -> std::expected<void, AppError> {
              if (auto ok = check_cloud_source(a.source); !ok) return ok;
              return change_marketplace(host, MarketplaceChange::Remove, a.source);
            });
          },
          [&](const SR::Review& a) -> std::expected<json::Value, AppError> {
            // Checks the source inside the selection first, so a refused one does not reach the
            // review action.
            if (auto ok = check_cloud_source(catalog_source(a.selection)); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            return review_action(host, desktop, request);
          },
          [&](const SR::Files&) { return review_action(host, desktop, request); },
          [&](const SR::ReadFile&) { return review_action(host, desktop, request); },
          [&](const SR::Install&) { return review_action(host, desktop, request); },
          [&](const SR::SetEnabled& a) {
            // Capturing by reference is enough because then_snapshot runs the change before it
            // returns.
            return then_snapshot(host, desktop,
                                 [&] { return set_installed_enabled(host, service, a.selection, a.enabled); });
          },
          [&](const SR::Remove& a) {
            return then_snapshot(host, desktop, [&] { return remove_installed(host, service, a.selection); });
          },
      },
      request.v);
}

}  // namespace cloud_requests

std::expected<json::Value, AppError> handle_cloud_skill_request(host::Host& host, CloudRequester requester,
                                                                const Uuid& desktop, const SkillRequest& request) {
  // Comes before the state is loaded, so a requester who is not the owner gets the same answer
  // whether or not the desktop exists.
  if (requester != CloudRequester::AuthenticatedOwner) return fail(kOwnerAccessRequired);
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->desktop(desktop)) return fail(kCloudDesktopGone);
  // run_action takes the service by reference, so a null pointer has to be turned away here.
  if (!host.skills) return fail(kSkillsUnavailable);
  return cloud_requests::run_action(host, *host.skills, desktop, request);
}

std::expected<void, AppError> check_cloud_source(const MarketplaceSource& source) {
  // Local files are refused outright and HTTPS sources go on to the second reading below; the
  // remaining kinds pass as they are.
  if (std::holds_alternative<MarketplaceSource::LocalFile>(source.v)) return fail(kCloudSourceKind);
  const auto* https = std::get_if<MarketplaceSource::Https>(&source.v);
  if (!https) return {};
  auto again = cloud_requests::read_typed_source(https->url);
  if (!again) return std::unexpected(std::move(again.error()));
  const auto* read = std::get_if<MarketplaceSource::Https>(&again->v);
  // The URL must survive a second parse unchanged. One that reads as another kind of source, or
  // comes back as a different string, is refused, so only the parser's own form of a URL gets
  // through.
  if (!read || read->url != https->url) return fail(kInvalidCloudSource);
  return {};
}

std::expected<void, AppError> check_installed_skill_name(host::Host& host, std::string_view name) {
  // The length is in bytes, from 1 up to and including kMostInstalledNameBytes. Testing it first
  // spares a bad name the lock and the reading of the library.
  if (name.empty() || name.size() > kMostInstalledNameBytes) return fail(kInvalidInstalledName);
  if (!host.skills) return fail(kSkillsUnavailable);
  // This call takes the skills lock itself and has let it go by the time it returns.
  auto members = cloud_requests::plugin_member_names(*host.skills);
  if (!members) return std::unexpected(std::move(members.error()));
  // Only membership of a plugin is tested; a name that is not installed at all passes here.
  if (members->contains(std::string(name))) return fail(kManagedByPlugin);
  return {};
}

}  // namespace zintu::skills
