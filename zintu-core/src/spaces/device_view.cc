// The device view of the application state.

#include "zintu/spaces/device_view.h"

#include <algorithm>
#include <set>
#include <variant>

#include "access/lookup.h"
#include "zintu/access/provider_access.h"

namespace zintu::spaces {

using domain::AppState;
using domain::Principal;
using domain::Space;

namespace {

// Secret references stay on the host; a view shows that a connector or an
// account exists, never where its secret lives.
void strip_connector_secrets(domain::Connector& connector) {
  // Environment references exist only on the Stdio alternative. For another transport get_if
  // yields null and the transport is left as it is.
  if (auto* stdio = std::get_if<domain::ConnectorTransport::Stdio>(&connector.transport.v)) stdio->env_refs.clear();
  if (connector.oauth) connector.oauth->token_ref.reset();
}

// Clears the references in place, so it must be given the view and never the host's own state,
// which needs them to find the secrets again.
void strip_secrets(AppState& view) {
  for (domain::Account& account : view.accounts) account.secret_ref.reset();
  for (domain::Connector& connector : view.connectors) strip_connector_secrets(connector);
  // A pending desktop deletion holds connectors of its own, apart from view.connectors, so
  // clearing the main list alone would let their references through.
  for (auto& [desktop, deletion] : view.pending_desktop_deletions) {
    for (domain::Connector& connector : deletion.connectors) strip_connector_secrets(connector);
  }
}

// A main agent outside every space the principal may enter: only that it exists.
void make_placeholder(domain::Agent& agent) {
  // The id is left alone, so a desktop's main_agent still finds its agent in the view. The name
  // and configuration become fixed values, the same for each placeholder, and tell nothing about
  // the real agent.
  agent.name = "Zintu";
  agent.config = domain::AgentConfig{.provider = domain::Provider::Codex,
                                     .model = std::nullopt,
                                     .effort = domain::Effort::Default,
                                     .permission = domain::Permission::Workspace,
                                     .account = std::nullopt};
  agent.workflow.reset();
  agent.thread.reset();
  agent.provider_session.reset();
  agent.provider_session_scope.reset();
  agent.activity.reset();
  agent.task.reset();
  agent.run.reset();
  agent.status = domain::AgentStatus::Idle;
}

// Keeps the entries whose key is in the set. An empty set therefore empties the map.
template <typename Map>
void keep_keys(Map& map, const std::set<Uuid>& keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
}

// Takes out the ids the viewer is not shown. The kind of scope stays even when its list becomes
// empty, and a scope that is neither Spaces nor People passes through unchanged.
void narrow_scope(domain::AccountScope& scope, const std::set<Uuid>& spaces, const std::set<Uuid>& people) {
  if (auto* s = std::get_if<domain::AccountScope::Spaces>(&scope.v)) {
    std::erase_if(s->ids, [&](Uuid id) { return !spaces.contains(id); });
  } else if (auto* p = std::get_if<domain::AccountScope::People>(&scope.v)) {
    std::erase_if(p->ids, [&](Uuid id) { return !people.contains(id); });
  }
}

}  // namespace

// Gathers the spaces the person is a member of and the accounts in use there, then lets
// account_usable_by_person decide on each account. An agent principal, or one that resolves to no
// person, gets an empty list. The accounts returned are copies without their secret reference.
std::vector<domain::Account> usable_accounts(const AppState& state, const Principal& principal) {
  std::vector<domain::Account> out;
  access::AccountUseContext context{.state = &state, .principal = &principal};
  if (principal.kind == Principal::Kind::Agent) return out;
  context.person = state.principal_person(principal);
  if (context.person == nullptr) return out;
  std::set<Uuid> space_ids;
  for (const Space& space : state.spaces) {
    if (!access::detail::principal_space_access(state, principal, space.id).member) continue;
    context.spaces.push_back(&space);
    space_ids.insert(space.id);
    // A space's default accounts count as in use even if no agent there runs on them at the
    // moment.
    for (const auto& [provider, account] : space.default_accounts) context.in_use.insert(account);
  }
  for (const domain::Agent& agent : state.agents) {
    const std::optional<Uuid> space = state.agent_space_id(agent.id);
    // An agent's account counts only when the agent sits in one of the spaces collected above, so
    // this loop has to come after that one.
    if (agent.config.account && space && space_ids.contains(*space)) context.in_use.insert(*agent.config.account);
  }
  for (const domain::Account& account : state.accounts) {
    if (!access::account_usable_by_person(context, account)) continue;
    out.push_back(account);
    out.back().secret_ref.reset();
  }
  return out;
}

// Narrows the view to what the principal may see. Each access decision is read from the reference,
// because the view loses agents and spaces along the way. The two must be different objects:
// spaces, people and sharing are cleared in the view and filled again from the reference. Desktops
// are not filtered here; those already in the view set the outer bound.
void restrict_state_view(const AppState& reference, AppState& view, const Principal& principal) {
  // Without people there is no membership to judge by, so the view stays whole except for its
  // secret references.
  if (reference.people.empty()) {
    strip_secrets(view);
    return;
  }
  const AppState& r = reference;
  const domain::Person* person = r.principal_person(principal);
  // Stays empty when the principal resolves to no person. The comparisons below then treat nobody
  // as the viewer, so no devices and no usage are shown.
  const std::optional<Uuid> person_id = person ? std::optional(person->id) : std::nullopt;

  std::set<Uuid> view_desktops, main_agents;
  for (const domain::Desktop& desktop : view.desktops) {
    view_desktops.insert(desktop.id);
    main_agents.insert(desktop.main_agent);
  }
  // Accessible spaces are those the principal is a member of; listed ones add the other spaces of
  // a desktop it belongs to. A desktop member who is in space A but not in B gets both listed,
  // with only A accessible.
  std::set<Uuid> accessible, listed;
  for (const Space& space : r.spaces) {
    if (!view_desktops.contains(space.desktop)) continue;
    if (access::detail::principal_space_access(r, principal, space.id).member) {
      accessible.insert(space.id);
      listed.insert(space.id);
    } else if (access::detail::principal_desktop_membership(r, principal, space.desktop)) {
      listed.insert(space.id);
    }
  }
  // An agent that belongs to no space counts as not accessible.
  auto in_accessible_space = [&](Uuid agent) {
    const std::optional<Uuid> space = r.agent_space_id(agent);
    return space && accessible.contains(*space);
  };

  // Agents: those of accessible spaces as they are (their account as stored),
  // and the desktops' main agents elsewhere as placeholders.
  std::erase_if(view.agents, [&](const domain::Agent& a) {
    return !in_accessible_space(a.id) && !main_agents.contains(a.id);
  });
  // Placeholders are left out of this set, so the windows, forms, memories and messages tied to
  // them are dropped by the filters that follow.
  std::set<Uuid> visible;
  for (domain::Agent& agent : view.agents) {
    if (!in_accessible_space(agent.id)) {
      make_placeholder(agent);
      continue;
    }
    visible.insert(agent.id);
    const domain::Agent* stored = r.agent(agent.id);
    agent.config.provider = stored->config.provider;
    agent.config.account = stored->config.account;
  }

  std::erase_if(view.windows, [&](const domain::Window& w) { return !visible.contains(w.owner); });
  std::erase_if(view.profiles, [&](const domain::Profile& p) { return !visible.contains(p.owner); });
  std::erase_if(view.forms, [&](const domain::Form& f) { return !visible.contains(f.requester); });
  // An assigned task follows its agent. An unassigned one follows the default space of its desktop
  // and is dropped if there is none.
  view.tasks.erase_if([&](const domain::Task& t) {
    if (t.assigned_agent) return !visible.contains(*t.assigned_agent);
    const Space* fallback = r.default_space(t.desktop);
    return fallback == nullptr || !accessible.contains(fallback->id);
  });
  // One hidden member is enough to hide a channel or team. For an empty member list the test is
  // true.
  auto all_visible = [&](const std::vector<Uuid>& members) {
    return std::ranges::all_of(members, [&](Uuid m) { return visible.contains(m); });
  };
  std::erase_if(view.channels, [&](const domain::Channel& c) { return !all_visible(c.members); });
  std::erase_if(view.teams, [&](const domain::Team& t) { return !all_visible(t.members); });
  // Built after the channels were filtered, so messages to a removed channel go with it.
  std::set<Uuid> channels;
  for (const domain::Channel& c : view.channels) channels.insert(c.id);
  view.messages.erase_if([&](const domain::Message& m) {
    if (const auto* agent = std::get_if<domain::MessageTarget::Agent>(&m.target.v)) return !visible.contains(agent->id);
    return !channels.contains(std::get<domain::MessageTarget::Channel>(m.target.v).id);
  });
  keep_keys(view.agent_memories, visible);
  keep_keys(view.shared_memories, visible);
  std::erase_if(view.workflow_jobs, [&](const domain::WorkflowJob& j) { return !visible.contains(j.parent); });
  std::erase_if(view.archived_agent_ids, [&](Uuid id) { return !visible.contains(id); });
  keep_keys(view.provider_accounts.agents, visible);
  view.provider_accounts.space_memberships.clear();
  view.provider_accounts.space_bases.clear();
  view.provider_accounts.directory_grants.clear();

  // Spaces: listed ones; an administered space the principal cannot enter
  // shows its members but not the accounts its agents run on.
  view.spaces.clear();
  // The first set decides who appears in the view, the second whose ids may remain in a sharing
  // scope. Members of a space that is listed but not accessible enter only the first.
  std::set<Uuid> people_in_view, sharing_people;
  if (person_id) {
    people_in_view.insert(*person_id);
    sharing_people.insert(*person_id);
  }
  for (const Space& space : r.spaces) {
    if (!listed.contains(space.id)) continue;
    view.spaces.push_back(space);
    if (!accessible.contains(space.id)) view.spaces.back().default_accounts.clear();
    for (const auto& [member, role] : space.members) {
      people_in_view.insert(member);
      if (accessible.contains(space.id)) sharing_people.insert(member);
    }
  }

  view.people.clear();
  for (const domain::Person& p : r.people) {
    // The host is shown to everyone, even to a person who shares no space with it.
    if (!p.host && !people_in_view.contains(p.id)) continue;
    domain::Person shown = p;
    shown.account_user.reset();
    if (p.id != person_id) shown.devices.clear();
    std::erase_if(shown.desktops, [&](const auto& entry) { return !view_desktops.contains(entry.first); });
    view.people.push_back(std::move(shown));
  }

  // Computed from the reference, since the view's agents and spaces have been cut down by now.
  view.accounts = usable_accounts(r, principal);
  std::set<Uuid> usable;
  for (const domain::Account& account : view.accounts) usable.insert(account.id);

  view.account_sharing.clear();
  for (const auto& [account, sharing] : r.account_sharing) {
    if (!usable.contains(account)) continue;
    domain::AccountSharing shown = sharing;
    // The owner sees the whole scope. For others a Spaces scope of A, B and C, with only A and C
    // listed, becomes A and C.
    if (sharing.owner != person_id) narrow_scope(shown.scope, listed, sharing_people);
    view.account_sharing.emplace(account, std::move(shown));
  }

  view.account_usage.clear();
  for (const domain::AccountUsage& usage : r.account_usage) {
    auto sharing = r.account_sharing.find(usage.account);
    // Usage goes only to the account's owner. An account without a sharing entry has no known
    // owner, so its usage is left out.
    if (person_id && sharing != r.account_sharing.end() && sharing->second.owner == *person_id) {
      view.account_usage.push_back(usage);
    }
  }

  // A default that names an account absent from view.accounts would point at nothing, so it is
  // dropped.
  for (Space& space : view.spaces) {
    std::erase_if(space.default_accounts, [&](const auto& entry) { return !usable.contains(entry.second); });
  }
  // Runs last, over whatever the view has ended up with; the connectors have not been touched
  // before this.
  strip_secrets(view);
}

}  // namespace zintu::spaces
