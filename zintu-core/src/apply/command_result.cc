// The whole-state check of a command's result, told from what the command
// added where that is enough for the same answer.

#include <cstdint>
#include <span>
#include <variant>

#include "zintu/apply/state_validation.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"
#include "zintu/validation/validation.h"

#include "validation/state_index.h"

namespace zintu::apply {

using namespace domain;

namespace {

constexpr std::uint64_t kMaxRevision = 0x7FFFFFFFFFFFFFFFull;

// The one record a list gained at its end, or null when it did not gain
// exactly one.
template <typename List>
auto added(const List& list, std::size_t before) -> decltype(list.data()) {
  return list.size() == before + 1 ? list.data() + before : nullptr;
}

// A few new identifiers, looked for among many: each is first told apart by
// one bit of its hash, so that a walk over every identifier of the state
// compares almost none of them.
class NewIds {
 public:
  //! False when `id` is nil or one of those added before.
  bool add(const Uuid& id) {
    if (id.is_nil() || meets(id) || count_ == std::size(ids_)) return false;
    ids_[count_++] = id;
    bits_ |= bit(id);
    return true;
  }
  bool meets(const Uuid& id) const {
    if ((bits_ & bit(id)) == 0) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (ids_[i] == id) return true;
    }
    return false;
  }
  //! Whether one of the first `count` records of `list` has a new identifier.
  template <typename List>
  bool in_records(const List& list, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (meets(list[i].id)) return true;
    }
    return false;
  }
  template <typename List>
  bool in_records(const List& list) const {
    return in_records(list, list.size());
  }
  template <typename Ids>
  bool in_ids(const Ids& ids) const {
    for (const Uuid& id : ids) {
      if (meets(id)) return true;
    }
    return false;
  }

 private:
  static std::uint64_t bit(const Uuid& id) { return std::uint64_t{1} << (validation::IdTable::mix(id) >> 58); }

  Uuid ids_[5];
  std::size_t count_ = 0;
  std::uint64_t bits_ = 0;
};

// Whether the identifiers the new desktop brought are free: none is nil or
// repeated, and none is among those the whole check claims besides them (every
// record's, the removed devices', what pending deletions keep).
bool identifiers_free(const AppState& s, const StateBeforeCommand& before, const NewIds& ids) {
  if (ids.in_records(s.desktops, before.desktops) || ids.in_records(s.agents, before.agents) ||
      ids.in_records(s.windows, before.windows) || ids.in_records(s.profiles, before.profiles) ||
      ids.in_records(s.spaces, before.spaces) || ids.in_records(s.tasks) || ids.in_records(s.channels) ||
      ids.in_records(s.teams) || ids.in_records(s.messages) || ids.in_records(s.forms) ||
      ids.in_records(s.accounts) || ids.in_records(s.connectors) || ids.in_records(s.skills) ||
      ids.in_records(s.devices) || ids.in_records(s.people) || ids.in_ids(s.removed_device_ids)) {
    return false;
  }
  for (const auto& [agent, deletion] : s.pending_agent_deletions) {
    if (ids.meets(agent) || ids.in_ids(deletion.agents)) return false;
  }
  for (const auto& [desktop, deletion] : s.pending_desktop_deletions) {
    if (ids.meets(desktop) || ids.in_ids(deletion.agents) || ids.in_records(deletion.connectors)) return false;
  }
  return true;
}

// What every answer from the changed records alone rests on. The state before
// passed every rule. The store advanced the revision, which every rule reads
// as a bound that a larger revision still meets, save "revision out of range".
// What follows the reducers taken here only removes: busy agents from the
// archived ones, and provider account entries whose records are gone (none
// are, in a state that passed); a command without effects records no account
// usage. The upkeep sets every memory's observed revision and gives each agent
// without one an empty memory; when it took in no message, nothing else. An
// empty memory of an existing agent passes every memory rule.
bool settles_without_messages(const AppState& s, const commands::Receipt& receipt, const StateBeforeCommand& before,
                              std::size_t first_taken) {
  return s.revision > before.revision && s.revision <= kMaxRevision && receipt.effects.empty() &&
         s.messages.size() == before.messages && first_taken == s.messages.size();
}

// Whether the state a CreateDesktop left passes every rule, known from the
// records it added alone; false when that cannot be told so.
//
// The reducer (spaces::add_desktop) appends one desktop, its main agent, a
// profile and a chat window, and when there are people, the desktop's default
// space, owned by the host, who is made its administrator; it changes no record
// that was there, save the host's desktops. So the rules over the records that
// were there give their earlier answer, the new records find nothing of the old
// ones referring to them (their identifiers are new), and what is left are the
// new records' own rules and the rules that count per desktop, which the new
// desktop meets with its one default space.
bool new_desktop_passes(const AppState& s, const commands::Receipt& receipt, const StateBeforeCommand& before,
                        std::size_t first_taken) {
  if (!settles_without_messages(s, receipt, before, first_taken) || s.people.size() != before.people) return false;
  const Desktop* desktop = added(s.desktops, before.desktops);
  const Agent* agent = added(s.agents, before.agents);
  const Profile* profile = added(s.profiles, before.profiles);
  const Window* window = added(s.windows, before.windows);
  const bool people = !s.people.empty();
  const Space* space = people ? added(s.spaces, before.spaces) : nullptr;
  if (desktop == nullptr || agent == nullptr || profile == nullptr || window == nullptr ||
      (people ? space == nullptr : s.spaces.size() != before.spaces)) {
    return false;
  }
  NewIds ids;
  if (!ids.add(desktop->id) || !ids.add(agent->id) || !ids.add(profile->id) || !ids.add(window->id) ||
      (space != nullptr && !ids.add(space->id))) {
    return false;
  }

  // The desktop and its main agent.
  if (desktop->main_agent != agent->id || !validation::validate_text(desktop->name, 256, true) ||
      !validation::validate_optional_text(desktop->wallpaper, 8192)) {
    return false;
  }
  if (agent->desktop != desktop->id || agent->role != AgentRole::Main || agent->parent || agent->space ||
      agent->workflow || agent->activity || agent->task || agent->run || is_busy(agent->status) ||
      !validation::validate_text(agent->name, 256, true) || !validation::validate_optional_text(agent->thread, 256) ||
      !validation::validate_optional_text(agent->provider_session, 256) ||
      !validation::validate_optional_text(agent->provider_session_scope, 256) ||
      !validation::validate_agent_config(validation::StateScan(s), agent->config)) {
    return false;
  }
  // Its profile and chat window, owned by the main agent.
  if (profile->desktop != desktop->id || profile->owner != agent->id ||
      !validation::validate_text(profile->name, 256, true)) {
    return false;
  }
  if (window->desktop != desktop->id || window->owner != agent->id || window->kind != WindowKind::Chat ||
      window->document || window->profile || window->url || !window->note.empty() ||
      !validation::validate_text(window->title, 256, true) || !validation::validate_placement(window->placement)) {
    return false;
  }
  // Its default space, anchoring the main agent and owned by the host, who
  // administers the desktop as every other.
  if (space != nullptr) {
    const Person* host = s.host_person();
    if (host == nullptr || space->desktop != desktop->id || !space->default_ || space->main_agent != agent->id ||
        space->personal || !space->default_accounts.empty() || space->members.size() != 1 ||
        !validation::validate_text(space->name, spaces::kMaxNameBytes, true)) {
      return false;
    }
    const auto& [member, role] = *space->members.begin();
    if (member != host->id || role.role != SpaceRole::Owner || role.overrides.size() > spaces::kMaxOverrides) {
      return false;
    }
    const auto joined = host->desktops.find(desktop->id);
    if (joined == host->desktops.end() || joined->second.role != DesktopRole::Admin) return false;
  }
  return identifiers_free(s, before, ids);
}

// Whether the state a RenameDesktop left passes every rule: the reducer gave
// the first desktop with the identifier its new name, which only that
// desktop's own text rule reads.
bool renamed_desktop_passes(const AppState& s, const commands::Action::RenameDesktop& rename,
                            const commands::Receipt& receipt, const StateBeforeCommand& before,
                            std::size_t first_taken) {
  if (!settles_without_messages(s, receipt, before, first_taken) || s.desktops.size() != before.desktops) return false;
  const Desktop* desktop = s.desktop(rename.desktop);
  return desktop != nullptr && validation::validate_text(desktop->name, 256, true);
}

}  // namespace

StateBeforeCommand StateBeforeCommand::of(const AppState& state) {
  return {.revision = state.revision,
          .desktops = state.desktops.size(),
          .agents = state.agents.size(),
          .spaces = state.spaces.size(),
          .profiles = state.profiles.size(),
          .windows = state.windows.size(),
          .people = state.people.size(),
          .messages = state.messages.size()};
}

[[nodiscard]] std::expected<CheckNotes, AppError> validate_command_result(const AppState& after,
                                                                          const commands::CommandEnvelope& envelope,
                                                                          const commands::Receipt& receipt,
                                                                          const StateBeforeCommand& before,
                                                                          std::size_t first_taken,
                                                                          const CheckedState* checked) {
  using commands::Action;
  if (std::holds_alternative<Action::CreateDesktop>(envelope.action.v) &&
      new_desktop_passes(after, receipt, before, first_taken)) {
    return notes_kept(after, checked);
  }
  if (const auto* rename = std::get_if<Action::RenameDesktop>(&envelope.action.v);
      rename != nullptr && renamed_desktop_passes(after, *rename, receipt, before, first_taken)) {
    return notes_kept(after, checked);
  }
  // Whatever failed, the whole check gives the first failing rule's text.
  return validate_state_noting(after, checked);
}

}  // namespace zintu::apply
