// The reducer's cases for window, document, profile and browser actions.
//
// Every window and profile belongs to an agent of its desktop, its owner: an
// agent may act only on what it owns, the local user and devices that control
// the desktop on anything there. Document windows are the local user's alone.

#include <algorithm>
#include <string_view>
#include <utility>

#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/domain/rules.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::AppState;
using domain::Principal;
using domain::Profile;
using domain::Window;
using domain::WindowKind;

namespace {

// Where a new document window opens and how large it is.
constexpr domain::Placement kDocumentPlacement{.x = 0, .y = 0, .width = 800, .height = 600};
// Document titles show at most this many characters of the file name.
constexpr std::size_t kDocumentTitleChars = 60;

AppError refusal(const char* text) { return AppError::from_text(text); }

// The first `count` characters (not bytes) of UTF-8 text; a character is cut
// whole, never in the middle of its bytes.
std::string first_chars(std::string_view text, std::size_t count) {
  // The count is compared before it is raised, so the cut falls where character number `count` + 1
  // starts. With count 2, "aéb" has starts at bytes 0, 1 and 3; at byte 3 two characters are
  // counted and bytes 0 to 2 are returned. Text of exactly `count` characters meets no further
  // start and comes back whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10, so a byte that does not match 0x80 under the
    // mask begins a character.
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Keeps what follows the last slash, or the whole path if it has none: "notes/plan.md" becomes
// "plan.md". The directory is dropped before the length limit applies, so a deep path does not use
// up the title.
std::string document_title(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return first_chars(slash == std::string_view::npos ? path : path.substr(slash + 1), kDocumentTitleChars);
}

// Returns an index rather than a pointer, so callers can check the window through const access and
// call `edit` only when they write. The index holds until the list is reordered or shortened.
// `missing` lets a caller that looks up two windows say which one was not found.
[[nodiscard]] std::expected<std::size_t, AppError> window_position(const AppState& state, Uuid id, const char* missing) {
  auto it = std::ranges::find_if(state.windows, [&](const Window& w) { return w.id == id; });
  if (it == state.windows.end()) return std::unexpected(refusal(missing));
  return static_cast<std::size_t>(it - state.windows.begin());
}

[[nodiscard]] std::expected<std::size_t, AppError> profile_position(const AppState& state, Uuid id, const char* missing) {
  auto it = std::ranges::find_if(state.profiles, [&](const Profile& p) { return p.id == id; });
  if (it == state.profiles.end()) return std::unexpected(refusal(missing));
  return static_cast<std::size_t>(it - state.profiles.begin());
}

// An agent acts only on what it owns itself; the user and controlling devices
// on anything of the owner's desktop.
[[nodiscard]] Outcome check_owner(const Case& c, Uuid owner) {
  return access::authorize_agent_access(c.state, c.principal, owner, /*allow_child=*/false);
}

// Finds a window the principal may act on: the document guard, then the owner check.
[[nodiscard]] std::expected<std::size_t, AppError> own_window(const Case& c, Uuid id) {
  // A missing window is reported before any rights are checked, and the lookup error is passed on
  // unchanged.
  auto at = window_position(c.state, id, "window missing");
  if (!at) return at;
  const Window& window = c.state.windows[*at];
  // Document windows are stored with the desktop's main agent as owner, so the owner check alone
  // would not keep that agent out. This test refuses agents and devices alike, whoever the owner
  // is.
  if (window.kind == WindowKind::Document && c.principal.kind != Principal::Kind::User) {
    return std::unexpected(refusal("requires local user"));
  }
  if (auto ok = check_owner(c, window.owner); !ok) return std::unexpected(std::move(ok.error()));
  return at;
}

// Whether one of the windows at these positions shows a document.
bool any_document_window(const domain::SharedList<Window>& windows, std::initializer_list<std::size_t> positions) {
  // The positions must be valid indexes into the list; SwapWindows passes two that
  // `window_position` has just found.
  return std::ranges::any_of(positions, [&](std::size_t i) { return windows[i].kind == WindowKind::Document; });
}

// The owner of a new window or profile: the one named, else the acting agent
// itself, else the desktop's main agent. An agent may name only itself, and
// the owner must live on that desktop.
[[nodiscard]] std::expected<Uuid, AppError> resolve_window_owner(const AppState& state, const Principal& principal, Uuid desktop,
                                                   std::optional<Uuid> owner) {
  // An agent falls back to itself. For other principals this value is a placeholder until the
  // desktop's main agent replaces it below.
  Uuid fallback = principal.id;
  if (principal.kind != Principal::Kind::Agent) {
    const domain::Desktop* d = state.desktop(desktop);
    if (d == nullptr) return std::unexpected(refusal("desktop missing"));
    fallback = d->main_agent;
  }
  Uuid chosen = owner.value_or(fallback);
  // The fallback is looked up like a named owner, so a returned identifier belongs to an agent in
  // the state. OpenWindow relies on this when it reads the owner's permission without a null
  // check.
  const domain::Agent* agent = state.agent(chosen);
  if (agent == nullptr) return std::unexpected(refusal("agent does not exist"));
  // Access is checked against the desktop where the chosen agent lives, which can differ from the
  // requested one. That comes before the ownership and desktop comparisons, so those refusals go
  // to principals that may access the agent's desktop.
  if (auto ok = access::authorize_desktop_access(state, principal, agent->desktop); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (principal.kind == Principal::Kind::Agent && chosen != principal.id) {
    return std::unexpected(refusal("agent ownership denied"));
  }
  // A user who asks for a window on desktop A but names an agent of desktop B is stopped here,
  // even with access to both.
  if (agent->desktop != desktop) return std::unexpected(refusal("cross-desktop owner"));
  return chosen;
}

}  // namespace

// Opens a document window, or reports the one already open. No effect is yielded; the new window
// exists in the state alone.
[[nodiscard]] Outcome apply_case(Case& c, const Action::OpenDocument& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  if (auto ok = validation::validate_document_reference(a.document); !ok) return ok;
  const domain::Desktop* desktop = c.state.desktop(a.desktop);
  if (desktop == nullptr) return std::unexpected(refusal("desktop missing"));
  // A document shows in one window per desktop: asking again points at it.
  if (const Window* open = domain::find_document_window(c.state.windows, a.desktop, a.document)) {
    // The receipt names the existing window as if it were created, so the caller finds the
    // identifier in the same place in both cases.
    c.created(domain::EntityId::Kind::Window, open->id);
    return {};
  }
  if (auto ok = validation::check_window_limits(c.state, a.desktop, WindowKind::Document); !ok) return ok;
  Window window{.id = new_id(),
                .desktop = a.desktop,
                .owner = desktop->main_agent,
                .kind = WindowKind::Document,
                .title = document_title(a.document.path),
                .placement = kDocumentPlacement,
                .document = a.document};
  // The identifier is read before the next line moves the window away.
  c.created(domain::EntityId::Kind::Window, window.id);
  c.state.windows.push_back(std::move(window));
  return {};
}

// Checks run from general to specific: desktop access, the rules of the kind, the window limits,
// the owner, then the profile or the owner's work. All refusals come before the first effect or
// state change, so a refused request leaves neither behind.
[[nodiscard]] Outcome apply_case(Case& c, const Action::OpenWindow& a) {
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, a.desktop); !ok) return ok;
  switch (a.kind) {
    case WindowKind::ProviderTerminal:
      if (auto ok = access::authorize_user_or_device(c.state, c.principal, a.desktop); !ok) return ok;
      break;
    case WindowKind::Files:
    case WindowKind::Remote:
      if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
      break;
    // Document windows come from OpenDocument, which checks the reference and stores it in the
    // window; this action builds a window without one.
    case WindowKind::Document:
      return std::unexpected(refusal("document panes require a workspace reference"));
    // Kinds not listed, such as Browser, Terminal and Note, need no more than the desktop access
    // checked above.
    default:
      break;
  }
  if (auto ok = validation::check_window_limits(c.state, a.desktop, a.kind); !ok) return ok;
  auto owner = resolve_window_owner(c.state, c.principal, a.desktop, a.owner);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // A provider terminal for an agent with full access needs the right to approve permissions as
  // well. The check waits until the owner is resolved, because the permission is the owner's and
  // not the principal's.
  if (a.kind == WindowKind::ProviderTerminal &&
      c.state.agent(*owner)->config.permission == domain::Permission::FullAccess) {
    if (auto ok = access::authorize_permission_approval(c.state, c.principal, a.desktop); !ok) return ok;
  }
  // The identifier is made before the window, because the effect and the stored window must carry
  // the same one.
  Uuid id = new_id();
  if (a.kind == WindowKind::Browser) {
    const Profile* profile = nullptr;
    // A profile that was not given and one that does not exist both leave the pointer null and get
    // the same refusal.
    if (a.profile) {
      auto at = std::ranges::find_if(c.state.profiles, [&](const Profile& p) { return p.id == *a.profile; });
      if (at != c.state.profiles.end()) profile = &*at;
    }
    if (profile == nullptr) return std::unexpected(refusal("browser requires an existing profile"));
    // The profile must match the resolved owner, not just the desktop. A user who names no owner
    // gets the main agent, so a profile of another agent is refused unless the request names that
    // agent as owner.
    if (profile->desktop != a.desktop || profile->owner != *owner) {
      return std::unexpected(refusal("browser profile ownership denied"));
    }
    c.yield(commands::Effect::OpenBrowser{.window = id, .profile = profile->id});
  } else {
    // Refusing a profile on other kinds keeps the stored profile field meaningful for browser
    // windows alone. DeleteProfile counts any window with that profile as using it.
    if (a.profile) return std::unexpected(refusal("profile requires browser window"));
    if (a.kind == WindowKind::Terminal || a.kind == WindowKind::ProviderTerminal) {
      // A returned text is the reason for refusing; an empty result lets the terminal start.
      // Notes, files and remote windows skip this and yield no effect.
      if (auto refused = domain::check_work_accepts_starts(c.state, *owner, /*allow_delivered=*/false)) {
        return std::unexpected(AppError::from_text(std::move(*refused)).with_context("terminal access"));
      }
      c.yield(commands::Effect::OpenTerminal{.window = id, .agent = *owner});
    }
  }
  c.state.windows.push_back(Window{.id = id,
                                   .desktop = a.desktop,
                                   .owner = *owner,
                                   .kind = a.kind,
                                   .title = a.title,
                                   .placement = a.placement,
                                   .profile = a.profile});
  c.created(domain::EntityId::Kind::Window, id);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CloseWindow& a) {
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  // The position came from the lookup just above and is used before anything else changes the
  // list. The effect then takes its identifier from the action, since the window is gone.
  c.state.windows.erase(c.state.windows.begin() + static_cast<std::ptrdiff_t>(*at));
  c.yield(commands::Effect::CloseWindow{.window = a.window});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RenameWindow& a) {
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  // The title is checked before `edit` is called, so a refused title does not touch the list.
  if (auto ok = validation::validate_text(a.title, 256, true); !ok) return ok;
  c.state.windows.edit(*at).title = a.title;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpdateNote& a) {
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  // The two refusals below return before the body is assigned, so the note keeps its old text when
  // the window has another kind or the new text fails validation.
  Window& window = c.state.windows.edit(*at);
  if (window.kind != WindowKind::Note) return std::unexpected(refusal("window is not a note"));
  if (auto ok = validation::validate_text(a.body, 65536, false); !ok) return ok;
  window.note = a.body;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ArrangeWindow& a) {
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  // Replaces the whole placement at once. The position in the window list stays the same;
  // SwapWindows changes that.
  c.state.windows.edit(*at).placement = a.placement;
  return {};
}

// Exchanges two windows in the list order. Unlike the other window actions it does not go through
// `own_window`: it has its own document guard and asks for a user or device instead of an owner.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SwapWindows& a) {
  auto first = window_position(c.state, a.window, "window missing");
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = window_position(c.state, a.target, "target window missing");
  if (!second) return std::unexpected(std::move(second.error()));
  auto& windows = c.state.windows;
  // One document among the two is enough to require the local user, since the swap moves both.
  if (any_document_window(windows, {*first, *second}) && c.principal.kind != Principal::Kind::User) {
    return std::unexpected(refusal("requires local user"));
  }
  // Rights are checked on the first window's desktop alone; the comparison after it, which
  // requires the same desktop for both, extends the result to the second.
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, windows[*first].desktop); !ok) return ok;
  if (windows[*second].desktop != windows[*first].desktop) {
    return std::unexpected(refusal("cross-desktop window swap"));
  }
  windows.swap_elements(*first, *second);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetBrowserProfile& a) {
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  if (c.state.windows[*at].kind != WindowKind::Browser) return std::unexpected(refusal("window is not a browser"));
  auto profile_at = profile_position(c.state, a.profile, "profile missing");
  if (!profile_at) return std::unexpected(std::move(profile_at.error()));
  const Profile& profile = c.state.profiles[*profile_at];
  if (auto ok = check_owner(c, profile.owner); !ok) return ok;
  Window& window = c.state.windows.edit(*at);
  // Being allowed to act on both is not enough. A user may control two agents' things, yet a
  // window still cannot take a profile of another owner or desktop.
  if (profile.desktop != window.desktop || profile.owner != window.owner) {
    return std::unexpected(refusal("browser profile ownership mismatch"));
  }
  // Choosing the current profile succeeds without doing anything, so the address is kept and no
  // switch is sent.
  if (window.profile == profile.id) return {};
  window.profile = profile.id;
  // The stored address was reached under the previous profile, so it is cleared together with the
  // switch.
  window.url.reset();
  c.yield(commands::Effect::SwitchBrowserProfile{.window = window.id, .profile = profile.id});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::BrowserOperation& a) {
  using Op = commands::BrowserOperation;
  auto at = own_window(c, a.window);
  if (!at) return std::unexpected(std::move(at.error()));
  // Read through const access, because this action passes the operation on and writes nothing to
  // the state.
  const Window& window = c.state.windows[*at];
  if (window.kind != WindowKind::Browser) return std::unexpected(refusal("window is not a browser"));
  const Profile* profile = nullptr;
  if (window.profile) {
    auto it = std::ranges::find_if(c.state.profiles, [&](const Profile& p) { return p.id == *window.profile; });
    if (it != c.state.profiles.end()) profile = &*it;
  }
  if (profile == nullptr) return std::unexpected(refusal("browser profile missing"));
  // The owner of the profile is checked in addition to the owner of the window, since the
  // operation acts through both.
  if (auto ok = check_owner(c, profile->owner); !ok) return ok;
  if (auto ok = validation::validate_browser_operation(a.operation); !ok) return ok;
  if (c.principal.kind == Principal::Kind::Agent) {
    const domain::Agent* agent = c.state.agent(c.principal.id);
    if (agent == nullptr) return std::unexpected(refusal("agent missing"));
    // Clicking, typing and evaluating script count as changes to the page. Other operations stay
    // open to a read-only agent, and principals that are not agents skip this check.
    bool mutates = std::holds_alternative<Op::Click>(a.operation.v) || std::holds_alternative<Op::Type>(a.operation.v) ||
                   std::holds_alternative<Op::Evaluate>(a.operation.v);
    if (mutates && agent->config.permission == domain::Permission::ReadOnly) {
      return std::unexpected(refusal("browser mutation requires Workspace permission"));
    }
  }
  // The page changes only when the host reports where it navigated.
  c.yield(commands::Effect::BrowserOperation{.window = window.id, .operation = a.operation});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateProfile& a) {
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, a.desktop); !ok) return ok;
  auto owner = resolve_window_owner(c.state, c.principal, a.desktop, a.owner);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // The owner set here decides later use: OpenWindow and SetBrowserProfile accept a profile only
  // for a window with the same owner and desktop.
  Profile profile{.id = new_id(), .desktop = a.desktop, .owner = *owner, .name = a.name};
  c.created(domain::EntityId::Kind::Profile, profile.id);
  c.state.profiles.push_back(std::move(profile));
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RenameProfile& a) {
  auto at = profile_position(c.state, a.profile, "profile missing");
  if (!at) return std::unexpected(std::move(at.error()));
  if (auto ok = check_owner(c, c.state.profiles[*at].owner); !ok) return ok;
  // Windows refer to a profile by identifier, so a new name needs no change in them.
  c.state.profiles[*at].name = a.name;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::DeleteProfile& a) {
  auto at = profile_position(c.state, a.profile, "profile missing");
  if (!at) return std::unexpected(std::move(at.error()));
  if (auto ok = check_owner(c, c.state.profiles[*at].owner); !ok) return ok;
  // Refusing while a window still holds the profile keeps that window from pointing at nothing,
  // which BrowserOperation would report as a missing profile. Windows without a profile do not
  // match.
  if (std::ranges::any_of(c.state.windows, [&](const Window& w) { return w.profile == a.profile; })) {
    return std::unexpected(refusal("profile is in use"));
  }
  c.state.profiles.erase(c.state.profiles.begin() + static_cast<std::ptrdiff_t>(*at));
  return {};
}

}  // namespace zintu::apply
