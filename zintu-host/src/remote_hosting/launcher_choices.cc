/*
 * Builds the desktop launcher's provider list from a fixed table. launcher_provider_choices walks
 * the rows, reads each provider's default efforts from its profile and passes them to
 * launcher_model_choices, which turns every catalogue model into an entry. All effort lists are
 * made by launcher_efforts, so each begins with Default.
 */
#include "remote_hosting/launcher_choices.h"

#include <string>
#include <string_view>
#include <utility>

#include "zintu/launch/profile.h"

namespace zintu::remote_hosting {
namespace {

struct LauncherRow {
  domain::Provider provider;
  std::string_view label;
};

// Row order is the order shown, and a provider without a row here is not offered.
constexpr LauncherRow kLauncherRows[] = {
    {domain::Provider::Codex, "Codex"},       {domain::Provider::Claude, "Claude"},
    {domain::Provider::Grok, "Grok"},         {domain::Provider::Antigravity, "Antigravity"},
    {domain::Provider::OpenCode, "OpenCode"}, {domain::Provider::Cursor, "Cursor"},
};

}  // namespace

std::vector<domain::Effort> launcher_efforts(std::span<const providers::EffortLevel> levels) {
  // Two levels give three entries; an empty list gives Default alone.
  std::vector<domain::Effort> out{domain::Effort::Default};
  for (providers::EffortLevel level : levels) out.push_back(providers::to_effort(level));
  return out;
}

wire::DesktopLauncherModel launcher_model_entry(const providers::ModelInfo& model,
                                                std::span<const providers::EffortLevel> default_efforts,
                                                bool model_list_only) {
  // Take a model without efforts and a provider with two levels: normally the entry offers Default
  // and those two, but with model_list_only it keeps its own empty list and offers Default alone.
  const bool own = !model.efforts.empty() || model_list_only;
  return wire::DesktopLauncherModel{model.id, model.display_name.value_or(model.id),
                                    launcher_efforts(own ? std::span<const providers::EffortLevel>(model.efforts)
                                                         : default_efforts)};
}

std::vector<wire::DesktopLauncherModel> launcher_model_choices(domain::Provider provider,
                                                               std::span<const providers::EffortLevel> efforts) {
  // A Claude model without efforts takes none; another provider's model
  // without efforts takes the provider's.
  const bool model_list_only = provider == domain::Provider::Claude;
  std::vector<wire::DesktopLauncherModel> out;
  // Catalogue order is kept, and a provider with an empty catalogue gets an empty model list.
  for (const providers::ModelInfo& model : providers::model_catalog(provider).models) {
    out.push_back(launcher_model_entry(model, efforts, model_list_only));
  }
  return out;
}

std::vector<wire::DesktopLauncherProvider> launcher_provider_choices() {
  std::vector<wire::DesktopLauncherProvider> out;
  for (const LauncherRow& row : kLauncherRows) {
    const std::span<const providers::EffortLevel> efforts = providers::provider_profile(row.provider).efforts;
    out.push_back(wire::DesktopLauncherProvider{row.provider, std::string(row.label), launcher_efforts(efforts),
                                                launcher_model_choices(row.provider, efforts)});
  }
  return out;
}

}  // namespace zintu::remote_hosting
