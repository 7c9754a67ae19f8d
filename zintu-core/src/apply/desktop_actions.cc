// The reducer's cases for desktop, settings and provider actions.

#include <algorithm>
#include <optional>

#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/provider_update.h"
#include "zintu/domain/rules.h"
#include "zintu/spaces/spaces.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::AppState;
using domain::Desktop;
using domain::Provider;
using domain::ProviderUpdateStatus;

namespace {

// The message of a provider update that has just been asked for.
constexpr const char* kUpdatingMessage = "Updating provider\xE2\x80\xA6";

// Turns the null that a lookup gives for an unknown identifier into an error, so callers needn't
// test the pointer themselves. It points at the state's own record, so a write through it changes
// the state at once.
[[nodiscard]] std::expected<Desktop*, AppError> existing_desktop(AppState& state, Uuid id) {
  Desktop* desktop = state.desktop(id);
  if (desktop == nullptr) return std::unexpected(AppError::from_text("desktop missing"));
  return desktop;
}

// The desktop-level change every appearance setting shares: the user or a
// device that controls the desktop, on a desktop that exists.
template <typename Change>
[[nodiscard]] Outcome change_desktop(Case& c, Uuid id, Change change) {
  // Access is settled before the lookup, so a refused principal gets the access error and `change`
  // never runs. The change itself can't fail: whatever it stores is judged after the case, not
  // here.
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, id); !ok) return ok;
  auto desktop = existing_desktop(c.state, id);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  change(**desktop);
  return {};
}

// UpdateProvider and UpgradeProviderMajor: one update per provider at a time,
// never while the provider's tool is in use. The new entry remembers the
// installed major version the previous one knew.
template <typename E>
[[nodiscard]] Outcome request_provider_update(Case& c, Provider provider) {
  // Every refusal in this function comes before the first write, so a refused request leaves the
  // earlier entry, with its status and message, as it was.
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  auto& updates = c.state.provider_updates;
  auto same = [&](const domain::ProviderUpdate& u) { return u.provider == provider; };
  // Only an entry still in Updating blocks. One in any other status is no obstacle and is replaced
  // below.
  if (std::ranges::any_of(updates, [&](const auto& u) { return same(u) && u.status == ProviderUpdateStatus::Updating; })) {
    return std::unexpected(AppError::from_text("This provider is already updating"));
  }
  if (domain::provider_in_use(c.state, provider)) {
    return std::unexpected(
        AppError::from_text("Finish this provider's chats and close its provider terminals before updating"));
  }
  std::optional<std::uint64_t> major;
  // Must run before the erase, which drops the entry this is read from. With no earlier entry for
  // the provider the major version stays empty.
  if (auto first = std::ranges::find_if(updates, same); first != updates.end()) major = domain::installed_major_of(*first);
  // Erasing all of the provider's entries before adding one keeps the list at a single entry per
  // provider, even if it held several.
  std::erase_if(updates, same);
  // The entry carries the command's own identifier as its request, which tells this update from an
  // earlier one of the same provider.
  updates.push_back({.provider = provider,
                     .request = c.envelope.id,
                     .status = ProviderUpdateStatus::Updating,
                     .message = kUpdatingMessage,
                     .installed_major = major});
  // The effect type is all that differs between the two actions that come here. The state only
  // notes that an update is under way; the effect is what asks for it.
  c.yield(E{.provider = provider});
  return {};
}

}  // namespace

// The name is checked here, before add_desktop, because that call appends several records at once:
// the desktop, its main agent, a profile, a window and perhaps a space.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateDesktop& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  if (auto ok = validation::validate_text(a.name, 256, true); !ok) return ok;
  c.receipt.created = spaces::add_desktop(c.state, a.name);
  return {};
}

// Takes the local user check, not the user-or-device check that renaming and the appearance
// settings go through.
[[nodiscard]] Outcome apply_case(Case& c, const Action::DeleteDesktop& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  return deletion::delete_desktop(c.state, a.desktop, c.receipt);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SwitchDesktop& a) {
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, a.desktop); !ok) return ok;
  c.state.active_desktop = a.desktop;
  return {};
}

// A bad name still succeeds in this case. Afterwards renamed_desktop_passes finds the text rule
// broken, and the full state check runs to give the error.
[[nodiscard]] Outcome apply_case(Case& c, const Action::RenameDesktop& a) {
  // Stored texts are bounded by the whole-state check after the case.
  return change_desktop(c, a.desktop, [&](Desktop& d) { d.name = a.name; });
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopColor& a) {
  return change_desktop(c, a.desktop, [&](Desktop& d) { d.color = a.color; });
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopAppearance& a) {
  return change_desktop(c, a.desktop, [&](Desktop& d) { d.appearance = a.appearance; });
}

// Two checks must pass: settings management here, then the user-or-device check inside
// change_desktop. Passing only one of them changes nothing.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopIntelligence& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  return change_desktop(c, a.desktop, [&](Desktop& d) { d.intelligence = a.policy; });
}

// Doesn't go through change_desktop, whose check would also admit a device. The lookup is
// therefore repeated here behind the local user check.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetLocalComputerAccess& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  auto desktop = existing_desktop(c.state, a.desktop);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  (*desktop)->local_computer_access = a.enabled;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopLayout& a) {
  // Must come first: it settles both access and the desktop's existence, so on failure the space
  // below keeps its layout too.
  if (auto ok = change_desktop(c, a.desktop, [&](Desktop& d) { d.layout = a.layout; }); !ok) return ok;
  // The default space shows the desktop itself and follows its layout; other
  // spaces keep their own.
  auto space = std::ranges::find_if(c.state.spaces, [&](const auto& s) { return s.desktop == a.desktop && s.default_; });
  // Finding no default space is no error, since a desktop created while the state has no people
  // gets none.
  if (space != c.state.spaces.end()) space->layout = a.layout;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopWallpaper& a) {
  return change_desktop(c, a.desktop, [&](Desktop& d) { d.wallpaper = a.wallpaper; });
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpdateProvider& a) {
  return request_provider_update<commands::Effect::UpdateProvider>(c, a.provider);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpgradeProviderMajor& a) {
  if (a.provider != Provider::OpenCode) {
    return std::unexpected(AppError::from_text("This provider has no supported major upgrade"));
  }
  return request_provider_update<commands::Effect::UpgradeProviderMajor>(c, a.provider);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpdateSettings& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  // Saved workflow presets change only through SetWorkflowPreset, so that a
  // settings screen opened before a preset edit cannot undo it.
  domain::Settings settings = a.settings;
  // Done before validation, so what is checked is exactly what will be stored. The work is on a
  // copy, and the state's settings stay untouched if validation refuses it.
  settings.workflow_presets = c.state.settings.workflow_presets;
  if (auto ok = validation::validate_settings(c.state, settings); !ok) return ok;
  c.state.settings = std::move(settings);
  return {};
}

// A compare-and-set for one role: the caller sends the preset it last saw and the one it wants,
// and the write happens only if the saved one still equals the first. Other roles' presets are
// neither compared nor changed.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetWorkflowPreset& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  auto& presets = c.state.settings.workflow_presets;
  // Null stands for both ways of having nothing saved: no map at all, or a map without this role.
  const domain::WorkflowPreset* saved = nullptr;
  if (presets) {
    if (auto it = presets->find(a.role); it != presets->end()) saved = &it->second;
  }
  // An empty `expected` claims that nothing is saved. So empty against a saved A is refused, A
  // against a saved B is refused, A against nothing is refused, and only A against A or empty
  // against nothing goes on.
  bool unchanged = a.expected ? saved != nullptr && *saved == *a.expected : saved == nullptr;
  if (!unchanged) {
    return std::unexpected(
        AppError::from_text("workflow preset changed since this edit began; reload the saved preset"));
  }
  // An empty preset means removal. Removing the last role also drops the map, so "no presets" has
  // one form in the state and not a second, empty-map one. Removing what was never saved succeeds
  // and changes nothing.
  if (!a.preset) {
    if (presets) {
      presets->erase(a.role);
      if (presets->empty()) presets.reset();
    }
    return {};
  }
  // Checked before the map is made, so a refused first preset doesn't leave an empty map behind.
  if (auto ok = validation::validate_preset_configs(c.state, a.role, *a.preset); !ok) return ok;
  if (!presets) presets.emplace();
  (*presets)[a.role] = *a.preset;
  return {};
}

}  // namespace zintu::apply
