/*
 * Creates people, desktops and spaces inside an AppState, together with the agents, profiles and
 * windows that belong to them. Records refer to each other by id, so ids are drawn before the
 * records are filled in, and callers get ids back instead of pointers that a later append could
 * invalidate. Joining a desktop can lead on to a personal space, while adding a desktop leads on
 * to its default space. A host person has to exist before a desktop is added, or that desktop gets
 * no default space. The initial state is built through the same path, so it follows the same
 * rules.
 */
#include "zintu/spaces/spaces.h"

#include <algorithm>
#include <utility>

#include "zintu/os/text.h"
#include "zintu/validation/validation.h"

namespace zintu::spaces {

using domain::AppState;
using domain::DesktopColor;
using domain::EntityId;

namespace {

// Colors are handed out by position, so reordering this list changes what new people and desktops
// receive.
constexpr DesktopColor kColors[] = {DesktopColor::Mint,  DesktopColor::Blue,  DesktopColor::Violet,
                                    DesktopColor::Rose,  DesktopColor::Amber, DesktopColor::Gray};

std::size_t spaces_on(const AppState& state, Uuid desktop) {
  return static_cast<std::size_t>(
      std::ranges::count_if(state.spaces, [&](const domain::Space& s) { return s.desktop == desktop; }));
}

std::size_t windows_on(const AppState& state, Uuid desktop) {
  return static_cast<std::size_t>(
      std::ranges::count_if(state.windows, [&](const domain::Window& w) { return w.desktop == desktop; }));
}

// The first `count` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // The cut is made where the next character starts, so a multi-byte character is never split. For
  // "éa" with count 1, the lead byte raises seen to 1, the continuation byte is skipped, and "a"
  // at index 2 triggers the cut, which returns the two bytes of "é". A count of 0 gives an empty
  // view. The result points into the caller's text.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

// Trimming comes before validation, so surrounding white space does not use up the byte limit. The
// result is a copy of its own and does not depend on the argument's storage.
[[nodiscard]] std::expected<std::string, AppError> check_name(std::string_view name) {
  const std::string_view trimmed = os::trim_white_space(name);
  if (auto ok = validation::validate_text(trimmed, kMaxNameBytes, true); !ok) return std::unexpected(ok.error());
  return std::string(trimmed);
}

// Nothing here looks for an existing person with the same account user, so the caller has to do
// that first: check_people rejects a state with duplicates.
[[nodiscard]] std::expected<Uuid, AppError> create_person(AppState& state, std::string_view name,
                                            std::optional<std::string> account_user) {
  if (state.people.size() >= kMaxPeople) {
    return std::unexpected(AppError::from_text("This computer has reached its people limit"));
  }
  // Trimming first means leading blanks do not count toward the character limit.
  std::string_view kept = first_chars(os::trim_white_space(name), kPersonNameChars);
  domain::Person person;
  person.id = new_id();
  person.name = kept.empty() ? std::string("Guest") : std::string(kept);
  // The count is read before the new person is appended. With one person present the next gets
  // Blue, and with six present 6 % 6 wraps round to Mint.
  person.color = kColors[state.people.size() % std::size(kColors)];
  person.account_user = std::move(account_user);
  state.people.push_back(std::move(person));
  return state.people.back().id;
}

// An empty list is a success that created no records, not a failure; the error cases are an
// unknown person and whatever create_space reports.
[[nodiscard]] std::expected<std::vector<EntityId>, AppError> join_desktop(AppState& state, Uuid person_id, Uuid desktop,
                                                            domain::DesktopRole role, bool create_spaces,
                                                            bool personal_space) {
  domain::Person* person = state.person(person_id);
  if (person == nullptr) return std::unexpected(AppError::from_text("Person is unavailable"));
  // Joining again changes nothing: the stored role and create_spaces flag stay as they are, and no
  // second personal space is made.
  if (person->desktops.contains(desktop)) return std::vector<EntityId>{};
  // Stored before the personal space is built, because check_spaces requires each member of a
  // space to have joined its desktop.
  person->desktops[desktop] = domain::DesktopMembership{role, create_spaces};
  if (!personal_space || person->host) return std::vector<EntityId>{};
  // At the space limit the person still joins, just without a personal space. Calling create_space
  // here would turn the join into an error.
  if (spaces_on(state, desktop) >= kMaxSpacesPerDesktop) return std::vector<EntityId>{};
  std::string name = person->name;
  const DesktopColor color = person->color;
  return create_space(state, desktop, std::move(name), color, person_id, true);
}

// The creator becomes the only member and the Owner, so that person must already exist and have
// joined the desktop for the result to pass check_spaces.
[[nodiscard]] std::expected<std::vector<EntityId>, AppError> create_space(AppState& state, Uuid desktop, std::string name,
                                                            DesktopColor color, Uuid creator, bool personal) {
  if (spaces_on(state, desktop) >= kMaxSpacesPerDesktop) {
    return std::unexpected(AppError::from_text("This desktop has reached its space limit"));
  }
  // All three ids are needed up front: the agent names the space, the space names the agent, and
  // the profile names the agent.
  const Uuid space_id = new_id();
  const Uuid agent_id = new_id();
  const Uuid profile_id = new_id();

  const domain::Person* owner = state.person(creator);
  // An unknown creator counts as not being the host, so the new agent then loses its account
  // below.
  const bool by_host = owner != nullptr && owner->host;

  domain::Agent agent;
  agent.id = agent_id;
  agent.desktop = desktop;
  agent.space = space_id;
  agent.role = domain::AgentRole::Worker;
  agent.name = "Zintu";
  agent.status = domain::AgentStatus::Idle;
  agent.config = state.settings.main_config;
  // Only full access is lowered. An agent whose copied settings say ReadOnly stays ReadOnly.
  if (agent.config.permission == domain::Permission::FullAccess) agent.config.permission = domain::Permission::Workspace;
  // Only the host's own spaces start on the host's account; anyone else's
  // space picks an account through its sharing.
  if (!by_host) agent.config.account.reset();
  state.agents.push_back(std::move(agent));

  state.profiles.push_back(domain::Profile{profile_id, desktop, agent_id, "Default"});

  domain::Space space;
  space.id = space_id;
  space.desktop = desktop;
  space.name = std::move(name);
  space.color = color;
  if (personal) space.personal = creator;
  space.main_agent = agent_id;
  space.layout = domain::Layout::Tiled;
  space.members[creator] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  state.spaces.push_back(std::move(space));

  std::vector<EntityId> created = {EntityId::of(EntityId::Kind::Space, space_id),
                                   EntityId::of(EntityId::Kind::Agent, agent_id),
                                   EntityId::of(EntityId::Kind::Profile, profile_id)};

  // The chat window is optional. When either window limit is reached, the space is still created
  // and the returned list holds three ids instead of four.
  if (state.windows.size() < kMaxWindows && windows_on(state, desktop) < kMaxWindowsPerDesktop) {
    domain::Window window;
    window.id = new_id();
    window.desktop = desktop;
    window.owner = agent_id;
    window.kind = domain::WindowKind::Chat;
    window.title = "Zintu";
    window.placement = domain::Placement{0, 0, 800, 600};
    state.windows.push_back(window);
    created.push_back(EntityId::of(EntityId::Kind::Window, window.id));
  }
  return created;
}

// Call this once per desktop and pass that desktop's own main agent: check_spaces allows one
// default space per desktop and requires it to share the desktop's main agent. A missing host is
// the only case that returns nothing, and it leaves the state unchanged.
std::optional<Uuid> create_default_space(AppState& state, Uuid desktop, Uuid main_agent, DesktopColor color,
                                         domain::Layout layout) {
  domain::Person* host = nullptr;
  for (domain::Person& p : state.people) {
    if (p.host) {
      host = &p;
      break;
    }
  }
  if (host == nullptr) return std::nullopt;
  // This overwrites any membership the host already had here, so the host ends up as Admin, as
  // check_people demands.
  host->desktops[desktop] = domain::DesktopMembership{domain::DesktopRole::Admin, true};

  domain::Space space;
  space.id = new_id();
  space.desktop = desktop;
  space.name = "Main";
  space.color = color;
  space.default_ = true;
  space.main_agent = main_agent;
  space.layout = layout;
  space.members[host->id] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  state.spaces.push_back(std::move(space));
  return state.spaces.back().id;
}

std::vector<EntityId> add_desktop(AppState& state, std::string name) {
  using namespace domain;
  const Uuid desktop_id = new_id();
  const Uuid agent_id = new_id();
  const Uuid profile_id = new_id();
  const Uuid window_id = new_id();
  // Taken before the desktop is appended, so the first desktop gets Mint and the second Blue.
  const DesktopColor color = kColors[state.desktops.size() % std::size(kColors)];

  Desktop desktop;
  desktop.id = desktop_id;
  desktop.name = std::move(name);
  desktop.color = color;
  desktop.appearance = Appearance::System;
  desktop.main_agent = agent_id;
  desktop.layout = Layout::Tiled;
  desktop.wallpaper = state.settings.wallpaper;
  state.desktops.push_back(std::move(desktop));

  Agent agent;
  agent.id = agent_id;
  // The agent's space is left unset on purpose of the rules: check_agents_and_groups refuses an
  // agent that names a default space.
  agent.desktop = desktop_id;
  agent.name = "Zintu";
  agent.role = AgentRole::Main;
  agent.status = AgentStatus::Idle;
  agent.config = state.settings.main_config;
  // A main agent never starts with full access.
  if (agent.config.permission != Permission::ReadOnly) agent.config.permission = Permission::Workspace;
  // At this point the permission is either ReadOnly or Workspace. This is stricter than
  // create_space, which replaces only FullAccess.
  state.agents.push_back(std::move(agent));

  // With no host person this yields nothing, yet the desktop, agent, profile and window are still
  // added, and the returned list then has four ids instead of five.
  const std::optional<Uuid> space = create_default_space(state, desktop_id, agent_id, color, Layout::Tiled);

  state.profiles.push_back(Profile{profile_id, desktop_id, agent_id, "Default"});

  Window window;
  window.id = window_id;
  window.desktop = desktop_id;
  window.owner = agent_id;
  window.kind = WindowKind::Chat;
  window.title = "Zintu";
  window.placement = Placement{0, 0, 800, 600};
  state.windows.push_back(std::move(window));

  std::vector<EntityId> created = {
      EntityId::of(EntityId::Kind::Desktop, desktop_id), EntityId::of(EntityId::Kind::Agent, agent_id),
      EntityId::of(EntityId::Kind::Profile, profile_id), EntityId::of(EntityId::Kind::Window, window_id)};
  if (space) created.push_back(EntityId::of(EntityId::Kind::Space, *space));
  return created;
}

}  // namespace zintu::spaces

namespace zintu::domain {

namespace {

// What a new store starts with: every agent role configured like the main
// agent, which may work in its workspace.
Settings new_store_settings() {
  Settings settings;
  // Set before the role assignments, which copy main_config as it is at that moment.
  settings.main_config.permission = Permission::Workspace;
  settings.roles.planner = settings.main_config;
  settings.roles.builder = settings.main_config;
  settings.roles.reviewer = settings.main_config;
  settings.roles.researcher = settings.main_config;
  return settings;
}

}  // namespace

// Declared with the state; built here because its first desktop comes with a
// main space.
AppState AppState::initial() {
  AppState state;
  // Settings must be in place before add_desktop runs, because the first agent's configuration and
  // the desktop's wallpaper are copied from them.
  state.settings = new_store_settings();
  Person host;
  host.id = new_id();
  host.name = "Host";
  host.host = true;
  state.people.push_back(std::move(host));
  // The host is already stored here, so "Home" receives its default space. The call also
  // guarantees that front() below has a desktop to return.
  spaces::add_desktop(state, "Home");
  state.active_desktop = state.desktops.front().id;
  return state;
}

}  // namespace zintu::domain
