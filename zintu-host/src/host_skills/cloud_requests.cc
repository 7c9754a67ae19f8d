/*
 * Carries out a cloud desktop owner's skill request and answers with a JSON reply.
 * handle_cloud_skill_request checks the requester and the desktop, then run_action picks the
 * branch for the request's kind. Requests that change something go through then_snapshot, which
 * answers with a new view of the skills, while reviews and their files are answered by their own
 * records. The two checks at the end guard marketplace sources and installed skill names, and have
 * to run before the call they protect.
 */
#include "host_skills/cloud_requests.h"

#include <string>

#include "host/handle.h"
#include "host/state.h"
#include "host_skills/cloud.h"
#include "host_skills/marketplaces.h"
#include "host_skills/plugins.h"
#include "host_skills/reviews.h"
#include "host_skills/selections.h"
#include "host_skills/skills_service.h"
#include "host_skills/snapshot.h"

namespace zintu::host_skills {

using skills::MarketplaceSource;
using skills::parse_marketplace_source;

namespace cloud_requests {

// The snapshot reply for `desktop`, narrowed by `query` (empty: everything).
[[nodiscard]] std::expected<json::Value, AppError> snapshot_reply(host::Host& host, SkillsService& service, const Uuid& desktop,
                                                    std::string_view query) {
  // The snapshot is built anew for each reply, so a change made just before is read back rather
  // than assumed.
  auto snapshot = build_cloud_snapshot(service, host, desktop, query);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return skill_reply_to_value(SkillReply{std::move(*snapshot)});
}

// Lets the review calls pass their result straight on, error included. Record must be one of the
// alternatives of SkillReply, otherwise this does not compile.
template <class Record>
[[nodiscard]] std::expected<json::Value, AppError> reply_of(std::expected<Record, AppError> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return skill_reply_to_value(SkillReply{std::move(*record)});
}

// ----- the actions -----

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The length counts bytes, not characters, and a query of exactly kMostSearchBytes still passes. A
// NUL byte gets the same error as an overlong query.
[[nodiscard]] std::expected<void, AppError> check_search(std::string_view query) {
  if (query.size() > kMostSearchBytes || query.find('\0') != std::string_view::npos) return fail(kSearchTooLong);
  return {};
}

// Converts the parser's own error type into an AppError, so callers can return it like any other
// failure.
[[nodiscard]] std::expected<MarketplaceSource, AppError> read_typed_source(std::string_view text) {
  auto source = parse_marketplace_source(text);
  if (!source) return std::unexpected(skill_app_error(source.error()));
  return std::move(*source);
}

// Both kinds of selection carry a source. The lambda's explicit reference return type is needed:
// without it the visit would yield a copy and this function would return a reference to a
// temporary. The result lives as long as the selection.
const MarketplaceSource& catalog_source(const CatalogSelection& selection) {
  return std::visit([](const auto& s) -> const MarketplaceSource& { return s.source; }, selection.v);
}

// A plugin is switched as a whole by its identity. A lone skill's name is checked first, so a
// skill that belongs to a plugin is refused here and cannot be switched separately from it.
[[nodiscard]] std::expected<void, AppError> set_installed_enabled(host::Host& host, SkillsService& service,
                                                    const InstalledSelection& selection, bool enabled) {
  if (const auto* plugin = std::get_if<InstalledSelection::Plugin>(&selection.v)) {
    return set_plugin_enabled(service, host, plugin->identity, enabled);
  }
  const std::string& name = std::get<InstalledSelection::Skill>(selection.v).name;
  if (auto ok = check_installed_skill_name(service, host, name); !ok) return ok;
  return set_skill_enabled(service, host, name, enabled);
}

[[nodiscard]] std::expected<void, AppError> remove_installed(host::Host& host, SkillsService& service,
                                               const InstalledSelection& selection) {
  if (const auto* plugin = std::get_if<InstalledSelection::Plugin>(&selection.v)) {
    return remove_plugin(service, host, plugin->identity);
  }
  const std::string& name = std::get<InstalledSelection::Skill>(selection.v).name;
  // The same rule as for switching: a plugin's member cannot be uninstalled on its own, only
  // together with its plugin.
  if (auto ok = check_installed_skill_name(service, host, name); !ok) return ok;
  return uninstall_skill(service, host, name);
}

// Runs `change`, then answers the snapshot; a failed change answers none.
template <class Change>
[[nodiscard]] std::expected<json::Value, AppError> then_snapshot(host::Host& host, SkillsService& service, const Uuid& desktop,
                                                   Change&& change) {
  // The reply snapshot is unfiltered, whatever search was shown before. If building it fails after
  // the change succeeded, the caller gets that error although the change was made; nothing is
  // rolled back here.
  if (auto ok = change(); !ok) return std::unexpected(std::move(ok.error()));
  return snapshot_reply(host, service, desktop, "");
}

[[nodiscard]] std::expected<json::Value, AppError> run_action(host::Host& host, SkillsService& service, const Uuid& desktop,
                                                const SkillRequest& request) {
  using SR = SkillRequest;
  // Each request kind needs its own lambda, or the visit does not compile. The lambdas must also
  // agree on one return type, which is why those returning std::unexpected directly spell it out.
  return std::visit(
      Overloaded{
          [&](const SR::Snapshot&) { return snapshot_reply(host, service, desktop, ""); },
          [&](const SR::Search& a) -> std::expected<json::Value, AppError> {
            // Tested before the snapshot is built, so a refused query costs no work.
            if (auto ok = check_search(a.query); !ok) return std::unexpected(std::move(ok.error()));
            return snapshot_reply(host, service, desktop, a.query);
          },
          [&](const SR::AddMarketplace& a) {
            return then_snapshot(host, service, desktop, [&]() -> std::expected<void, AppError> {
              // The source arrives as typed text here, whereas selecting and removing receive one
              // already in structured form. The parsed result then passes the same cloud check as
              // theirs.
              auto source = read_typed_source(a.source);
              if (!source) return std::unexpected(std::move(source.error()));
              if (auto ok = check_cloud_source(*source); !ok) return ok;
              auto added = add_marketplace(service, std::move(*source));
              // Only success or failure of the addition is passed on; its value is dropped because
              // the snapshot reply shows the outcome.
              if (!added) return std::unexpected(std::move(added.error()));
              return {};
            });
          },
          [&](const SR::SelectMarketplace& a) {
            return then_snapshot(host, service, desktop, [&]() -> std::expected<void, AppError> {
              if (auto ok = check_cloud_source(a.source); !ok) return ok;
              return select_marketplace(service, a.source);
            });
          },
          [&](const SR::RemoveMarketplace& a) {
            return then_snapshot(host, service, desktop, [&]() -> std::expected<void, AppError> {
              if (auto ok = check_cloud_source(a.source); !ok) return ok;
              return remove_marketplace(service, a.source);
            });
          },
          [&](const SR::Review& a) -> std::expected<json::Value, AppError> {
            // Checked before review_package is called, so a local file source is refused without
            // starting a review.
            if (auto ok = check_cloud_source(catalog_source(a.selection)); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            return reply_of(review_package(service, host, a.selection));
          },
          [&](const SR::Files& a) {
            return reply_of(list_review_files(service, host, a.selection, a.review, a.member, a.offset));
          },
          [&](const SR::ReadFile& a) {
            return reply_of(read_review_file(service, host, a.selection, a.review, a.member, a.path));
          },
          [&](const SR::Install& a) {
            return then_snapshot(host, service, desktop,
                                 [&] { return install_reviewed(service, host, a.selection, a.review, a.enabled); });
          },
          [&](const SR::SetEnabled& a) {
            return then_snapshot(host, service, desktop,
                                 [&] { return set_installed_enabled(host, service, a.selection, a.enabled); });
          },
          [&](const SR::Remove& a) {
            return then_snapshot(host, service, desktop, [&] { return remove_installed(host, service, a.selection); });
          },
      },
      request.v);
}

}  // namespace cloud_requests

[[nodiscard]] std::expected<json::Value, AppError> handle_cloud_skill_request(SkillsService& service, host::Host& host,
                                                                CloudRequester requester, const Uuid& desktop,
                                                                const SkillRequest& request) {
  // Comes before the state is loaded, so a requester who is not the owner gets the same answer
  // whether or not the desktop exists.
  if (requester != CloudRequester::AuthenticatedOwner) return fail(kOwnerAccessRequired);
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // A desktop missing from the loaded state ends the request before any action runs, changes
  // included.
  if (!state->desktop(desktop)) return fail(kCloudDesktopGone);
  return cloud_requests::run_action(host, service, desktop, request);
}

// Refuses local files, accepts other kinds that are not HTTPS as they are, and puts an HTTPS
// source through the parser again.
[[nodiscard]] std::expected<void, AppError> check_cloud_source(const MarketplaceSource& source) {
  if (std::holds_alternative<MarketplaceSource::LocalFile>(source.v)) return fail(kCloudSourceKind);
  const auto* https = std::get_if<MarketplaceSource::Https>(&source.v);
  if (!https) return {};
  auto again = cloud_requests::read_typed_source(https->url);
  if (!again) return std::unexpected(std::move(again.error()));
  const auto* read = std::get_if<MarketplaceSource::Https>(&again->v);
  // A structured source may never have been through the parser, so its URL must come back as HTTPS
  // and unchanged. One the parser would rewrite, even by a single character, is refused instead of
  // being silently replaced.
  if (!read || read->url != https->url) return fail(kInvalidCloudSource);
  return {};
}

// Tells whether a name may be handled as a lone skill. It does not look for the name among the
// installed skills: one that no plugin lists passes, even if nothing by that name is installed.
[[nodiscard]] std::expected<void, AppError> check_installed_skill_name(SkillsService& service, host::Host& host,
                                                        std::string_view name) {
  // The cheap length test, in bytes, comes first and spares building a snapshot for a name that
  // cannot be valid.
  if (name.empty() || name.size() > kMostInstalledNameBytes) return fail(kInvalidInstalledName);
  auto snapshot = build_skills_snapshot(service, host);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  for (const PluginListing& plugin : snapshot->plugins) {
    for (const InstalledListing& member : plugin.members) {
      // Compares the listing's name, the same one the cloud view puts in a lone skill's selection,
      // and not the manifest's display name.
      if (member.name == name) return fail(kManagedByPlugin);
    }
  }
  return {};
}

}  // namespace zintu::host_skills
