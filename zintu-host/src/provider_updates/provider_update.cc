#include "provider_updates/provider_update.h"

#include <algorithm>

#include "host/agent_runtime.h"
#include "host/effect_checks.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "zintu/domain/rules.h"

namespace zintu::provider_updates {

namespace {

using commands::Effect;
using host::Host;
using host::OperationResults;
using host::PendingEffect;

// The first `limit` characters of `text`.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return text.substr(0, i);
  }
  return text;
}

[[nodiscard]] std::expected<providers::UpdateOutcome, AppError> checked_update(Host& host, const PendingEffect& pending,
                                                                domain::Provider provider, bool major,
                                                                const ProviderInstaller& install,
                                                                const std::stop_token& stop) {
  if (auto checked = host::precheck_effect(host, pending); !checked) return std::unexpected(std::move(checked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const bool pending_update = std::ranges::any_of(state->provider_updates, [&](const domain::ProviderUpdate& u) {
    return u.request == pending.command && u.provider == provider && u.status == domain::ProviderUpdateStatus::Updating;
  });
  if (!pending_update) return fail("Provider update is no longer pending");
  const bool running = std::ranges::any_of(state->agents, [&](const domain::Agent& agent) {
    return agent.config.provider == provider && host::agent_runtime_of(host)->run_table_has_entry(agent.id);
  });
  if (domain::provider_in_use(*state, provider) || running) {
    return fail("This provider still has a running or closing session. Wait for it to finish, then retry.");
  }
  auto outcome = install(provider, major, stop);
  if (!outcome) return std::unexpected(AppError::from_text(outcome.error().message()));
  return std::move(*outcome);
}

}  // namespace

ProviderInstaller default_provider_installer() {
  return [](domain::Provider provider, bool major, std::stop_token stop) {
    return major ? providers::upgrade_provider_major(provider, {}, {}, std::move(stop))
                 : providers::update_provider(provider, {}, {}, std::move(stop));
  };
}

void run_provider_update(const std::shared_ptr<Host>& host, const PendingEffect& pending,
                         const ProviderInstaller& install, std::stop_token stop) {
  domain::Provider provider{};
  bool major = false;
  if (const auto* update = std::get_if<Effect::UpdateProvider>(&pending.effect.v)) provider = update->provider;
  if (const auto* upgrade = std::get_if<Effect::UpgradeProviderMajor>(&pending.effect.v)) {
    provider = upgrade->provider;
    major = true;
  }
  auto outcome = checked_update(*host, pending, provider, major, install, stop);
  // Stopped with the host: what the installer left is not known to be a
  // result, so the update stays pending and is marked interrupted at the
  // next start.
  if (!outcome && stop.stop_requested()) return;
  commands::RuntimeEvent::ProviderUpdateFinished finished{provider, pending.command, outcome.has_value(), {}, {}};
  if (outcome) {
    finished.message = std::move(outcome->message);
    finished.installed_major = outcome->installed_major;
  } else {
    finished.message = first_chars(outcome.error().text(), kMostUpdateFailureChars);
  }
  json::Object updated;
  updated.push_back("updated", finished.succeeded);
  OperationResults::Outcome result = json::Value(std::move(updated));
  if (auto recorded = host::record_runtime_event(*host, commands::RuntimeEvent{std::move(finished)}); !recorded) {
    result = std::unexpected(std::move(recorded.error()));
  }
  (void)host::finish_operation(*host, pending.command, std::move(result));
}

[[nodiscard]] std::expected<void, AppError> name_interrupted_releases(Host& host, std::chrono::milliseconds limit) {
  std::vector<Uuid> marked;
  {
    auto held = host.store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    marked = held->store.interrupted_updates();
  }
  if (marked.empty()) return {};
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const providers::UpdateDeadline deadline{std::chrono::steady_clock::now() + limit};
  std::vector<store::RunningRelease> found;
  for (const domain::ProviderUpdate& update : (*state)->provider_updates) {
    if (std::ranges::find(marked, update.request) == marked.end()) continue;
    if (auto version = providers::installed_provider_version(update.provider, deadline)) {
      found.push_back({update.request, std::move(*version)});
    }
  }
  if (found.empty()) return {};
  return host::run_store_operation(host, [&](store::Store& store) { return store::note_running_releases(store, found); });
}

bool start_provider_update(Host& host, const PendingEffect& pending, ProviderInstaller install,
                           os::WorkerGroup& workers) {
  if (!std::holds_alternative<Effect::UpdateProvider>(pending.effect.v) &&
      !std::holds_alternative<Effect::UpgradeProviderMajor>(pending.effect.v)) {
    return false;
  }
  std::shared_ptr<Host> strong = host::shared_host(host);
  if (!strong) return false;
  auto started = workers.start("zintu-prov-upd", os::Overdue::Reap,
                               [strong = std::move(strong), pending, install = std::move(install)](
                                   std::stop_token stop) { run_provider_update(strong, pending, install, stop); });
  if (!started) {
    (void)host::report_effect_failure(host, pending, AppError::wrap(std::move(started.error()),
                                                                    "Could not start the provider update"));
  }
  return true;
}

}  // namespace zintu::provider_updates
