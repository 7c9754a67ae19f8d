/*
 * Takes agents, desktops and spaces out of AppState along with records that refer to them. The
 * three entry points share a pattern: settle which agents go, by a domain plan or by checks of
 * their own, copy what must outlive the removal into a deletion record, call remove_agents, and
 * file the record in a pending map. They return refusals before making their first change. The
 * receipt collects windows to close and entities created on the way. A separate table answers
 * whether an action is a deletion.
 */
#include "zintu/deletion/deletion.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintu/commands/envelope.h"
#include "zintu/deletion/deletion_actions.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"

namespace zintu::deletion {

namespace {

using domain::AppState;

// For a target that is not an agent, such as a channel, get_if returns null and the answer is
// false.
bool names_agent_in(const std::set<Uuid>& agents, const domain::MessageTarget& target) {
  const auto* agent = std::get_if<domain::MessageTarget::Agent>(&target.v);
  return agent != nullptr && agents.contains(agent->id);
}

bool written_by_agent_in(const std::set<Uuid>& agents, const domain::MessageAuthor& author) {
  const auto* agent = std::get_if<domain::MessageAuthor::Agent>(&author.v);
  return agent != nullptr && agents.contains(agent->id);
}

// Drops the excerpts whose message is not among `present` (sorted).
void drop_stale_excerpts(domain::AgentMemory& memory, const std::vector<Uuid>& present) {
  auto gone = [&](const domain::MemoryExcerpt& e) {
    return !std::binary_search(present.begin(), present.end(), e.message);
  };
  if (memory.latest_request && gone(*memory.latest_request)) memory.latest_request.reset();
  std::erase_if(memory.previous_requests, gone);
  std::erase_if(memory.recent, gone);
}

}  // namespace

// The order matters: tasks are picked out by their agent, and windows reported in the receipt,
// before either is erased, because both the link and the window id would be lost afterwards.
void remove_agents(AppState& state, const std::set<Uuid>& agents, commands::Receipt& receipt) {
  std::set<Uuid> tasks;
  for (const domain::Task& task : state.tasks) {
    if (task.assigned_agent && agents.contains(*task.assigned_agent)) tasks.insert(task.id);
  }
  for (const domain::Window& window : state.windows) {
    if (agents.contains(window.owner)) receipt.effects.push_back({commands::Effect::CloseWindow{window.id}});
  }
  std::erase_if(state.windows, [&](const domain::Window& w) { return agents.contains(w.owner); });
  std::erase_if(state.profiles, [&](const domain::Profile& p) { return agents.contains(p.owner); });
  std::erase_if(state.forms, [&](const domain::Form& f) { return agents.contains(f.requester); });
  // One removed agent at either end is enough, so messages between a removed and a remaining agent
  // disappear for both.
  state.messages.erase_if([&](const domain::Message& m) {
    return written_by_agent_in(agents, m.author) || names_agent_in(agents, m.target);
  });

  for (const Uuid& agent : agents) {
    state.agent_memories.erase(agent);
    state.shared_memories.erase(agent);
  }
  // Built after the erase above, so that excerpts in the remaining agents' memories lose the
  // messages just removed. Sorting is required by the binary search in drop_stale_excerpts.
  std::vector<Uuid> present;
  present.reserve(state.messages.size());
  for (const domain::Message& m : state.messages) present.push_back(m.id);
  std::sort(present.begin(), present.end());
  for (auto& [agent, memory] : state.agent_memories) drop_stale_excerpts(memory, present);

  std::set<Uuid> emptied_channels;
  for (domain::Channel& channel : state.channels) {
    std::erase_if(channel.members, [&](const Uuid& m) { return agents.contains(m); });
    // With members {A, B}, removing A leaves {B} and the channel stays; removing both empties it.
    // A channel that had no members to begin with is collected too.
    if (channel.members.empty()) emptied_channels.insert(channel.id);
  }
  std::erase_if(state.channels, [&](const domain::Channel& c) { return emptied_channels.contains(c.id); });
  for (domain::Team& team : state.teams) {
    std::erase_if(team.members, [&](const Uuid& m) { return agents.contains(m); });
  }
  std::erase_if(state.teams, [](const domain::Team& t) { return t.members.empty(); });
  // A second pass, because only now is it known which channels are gone. It catches posts there
  // whose authors were not among the removed agents.
  state.messages.erase_if([&](const domain::Message& m) {
    const auto* channel = std::get_if<domain::MessageTarget::Channel>(&m.target.v);
    return channel != nullptr && emptied_channels.contains(channel->id);
  });

  std::erase_if(state.workflow_jobs, [&](const domain::WorkflowJob& job) {
    return agents.contains(job.parent) || tasks.contains(job.task);
  });
  state.tasks.erase_if([&](const domain::Task& t) { return tasks.contains(t.id); });
  std::erase_if(state.agents, [&](const domain::Agent& a) { return agents.contains(a.id); });
  for (const Uuid& agent : agents) state.archived_agent_ids.erase(agent);
}

[[nodiscard]] Outcome delete_agent(AppState& state, const Uuid& agent_id, commands::Receipt& receipt) {
  // Repeating a deletion that is still pending succeeds without changing anything.
  if (state.pending_agent_deletions.contains(agent_id)) return {};
  auto plan = domain::plan_agent_deletion(state, agent_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const domain::Agent* agent = state.agent(agent_id);
  // Filled in before remove_agents, which erases the agent that the pointer refers to.
  domain::AgentDeletion deletion{.desktop = agent->desktop, .name = agent->name, .agents = *plan};
  remove_agents(state, *plan, receipt);
  state.pending_agent_deletions.insert_or_assign(agent_id, std::move(deletion));
  return {};
}

[[nodiscard]] Outcome delete_desktop(AppState& state, const Uuid& desktop_id, commands::Receipt& receipt) {
  if (state.pending_desktop_deletions.contains(desktop_id)) return {};
  auto plan = domain::plan_desktop_deletion(state, desktop_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  domain::DesktopDeletion deletion{.name = state.desktop(desktop_id)->name, .agents = *plan, .connectors = {}};
  for (const domain::Connector& connector : state.connectors) {
    // Copied in full, since the connectors themselves are erased from the state below.
    if (connector.desktop == desktop_id) deletion.connectors.push_back(connector);
  }

  remove_agents(state, *plan, receipt);
  // Generic, so it fits any record with a desktop member. It catches what remove_agents leaves
  // behind, such as tasks with no assigned agent.
  auto on_desktop = [&](const auto& record) { return record.desktop == desktop_id; };
  state.tasks.erase_if(on_desktop);
  std::erase_if(state.channels, on_desktop);
  std::erase_if(state.teams, on_desktop);
  state.messages.erase_if(on_desktop);
  std::erase_if(state.connectors, on_desktop);
  // The desktop's own record, filed below, takes the place of pending agent deletions on it.
  std::erase_if(state.pending_agent_deletions, [&](const auto& entry) { return entry.second.desktop == desktop_id; });

  std::erase_if(state.desktops, [&](const domain::Desktop& d) { return d.id == desktop_id; });
  for (domain::Device& device : state.devices) std::erase_if(device.grants, on_desktop);
  spaces::forget_desktop_in_spaces(state, desktop_id);

  // Deleting the last desktop creates a fresh one and reports its entities in the receipt, so that
  // front() below has something to return.
  if (state.desktops.empty()) {
    std::vector<domain::EntityId> created = spaces::add_desktop(state, "Desktop");
    receipt.created.insert(receipt.created.end(), created.begin(), created.end());
  }
  // With desktops A and B and A active, deleting A makes B active; deleting B leaves A active.
  if (state.active_desktop == desktop_id) state.active_desktop = state.desktops.front().id;
  state.pending_desktop_deletions.insert_or_assign(desktop_id, std::move(deletion));
  return {};
}

// There is no check for a pending deletion here: a second call no longer finds the space and
// fails. All checks come before the first change, so one busy agent keeps the whole space intact.
[[nodiscard]] Outcome remove_space(AppState& state, const Uuid& space_id, commands::Receipt& receipt) {
  const domain::Space* space = state.space(space_id);
  if (space == nullptr) return fail("Space no longer exists");
  if (space->default_) return fail("The main space stays with its desktop");

  std::set<Uuid> agents;
  for (const domain::Agent& agent : state.agents) {
    if (agent.space != space_id) continue;
    if (domain::is_busy(agent.status)) return fail("Stop " + agent.name + " before removing this space");
    for (const domain::Form& form : state.forms) {
      if (form.requester == agent.id && form.status == domain::FormStatus::Pending) {
        return fail("Resolve this space's pending requests before removing it");
      }
    }
    for (const domain::Task& task : state.tasks) {
      if (task.assigned_agent != agent.id) continue;
      // A task that is no longer active still blocks removal while its work has not settled.
      if (domain::is_active(task.status) || (task.work && !task.work->phase.is_settled())) {
        return fail("Finish collecting or cancel this space's work before removing it");
      }
    }
    agents.insert(agent.id);
  }
  domain::AgentDeletion deletion{.desktop = space->desktop, .name = space->name, .agents = agents};
  // Copied because `space` points into state.spaces, from which the space is erased before this id
  // is used.
  const Uuid main_agent = space->main_agent;

  remove_agents(state, agents, receipt);
  std::erase_if(state.spaces, [&](const domain::Space& s) { return s.id == space_id; });
  state.provider_accounts.space_memberships.erase(space_id);
  state.provider_accounts.space_bases.erase(space_id);
  // Only sharing limited to named spaces is touched: ids {S, T} become {T} when S is removed. The
  // entry itself stays even if no ids are left.
  for (auto& [account, sharing] : state.account_sharing) {
    if (auto* spaces = std::get_if<domain::AccountScope::Spaces>(&sharing.scope.v)) spaces->ids.erase(space_id);
  }
  // One record, filed under the space's main agent, covers all agents of the space.
  state.pending_agent_deletions.insert_or_assign(main_agent, std::move(deletion));
  return {};
}

namespace {

struct DeletionOf {
  template <class A>
  static constexpr bool of() {
    return kDeletionAction<A>;
  }
};
// Holds one answer per action kind, taken from kDeletionAction and placed by variant index, so
// is_deletion needs just one array lookup.
constexpr auto kDeletions = commands::action_table<DeletionOf>();

}  // namespace

bool is_deletion(const commands::Action& action) { return kDeletions[action.v.index()]; }

}  // namespace zintu::deletion
