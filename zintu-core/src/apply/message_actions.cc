// The reducer's cases for messages, channels and teams. Only SendMessage starts
// work; the other cases store messages or change groups without touching any
// agent's run.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/apply/runtime.h"
#include "zintu/domain/rules.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::Agent;
using domain::MessagePurpose;
using domain::MessageTarget;
using domain::Principal;

namespace {

// Bounds MessageAgent bodies only. An agent's SendMessage to another agent is held to
// kHandoffBound instead.
constexpr std::size_t kPeerMessageBound = 4096;

// The principal must be entitled to the group as it is and as it will be.
template <typename Group>
[[nodiscard]] Outcome set_members(Case& c, Group& group, const std::vector<Uuid>& members) {
  // Testing only the new list would let a principal drop members it has no right over, and testing
  // only the old one would let it bring such members in. The list is replaced as a whole, once all
  // three checks have passed.
  if (auto ok = access::authorize_group_members(c.state, c.principal, group.desktop, group.members); !ok) return ok;
  if (auto ok = access::authorize_group_members(c.state, c.principal, group.desktop, members); !ok) return ok;
  if (auto valid = validation::validate_members(c.state, group.desktop, members); !valid) return valid;
  group.members = members;
  return {};
}

// `kind` must name the sort of group that `groups` holds, for nothing here ties the two together
// and the receipt would otherwise report the wrong kind.
template <typename Group>
[[nodiscard]] Outcome create_group(Case& c, std::vector<Group>& groups, domain::EntityId::Kind kind, Uuid desktop,
                     const std::string& name, const std::vector<Uuid>& members) {
  if (auto ok = access::authorize_group_members(c.state, c.principal, desktop, members); !ok) return ok;
  if (auto valid = validation::validate_members(c.state, desktop, members); !valid) return valid;
  Group group{.id = new_id(), .desktop = desktop, .name = name, .members = members};
  c.created(kind, group.id);
  groups.push_back(std::move(group));
  return {};
}

// Appends the message at the command's revision and reports it as created.
Uuid record(Case& c, Uuid desktop, MessageTarget target, MessagePurpose purpose, const std::string& body) {
  // The author comes from the principal, not from the action, so a sender can't name someone else.
  const Uuid message = record_message(c.state, desktop, target, author_of(c.principal), body);
  // record_message takes no purpose, so it is set afterwards on the last message, the one just
  // appended. Nothing may add a message between these two steps.
  c.state.messages.edit_back().purpose = purpose;
  c.created(domain::EntityId::Kind::Message, message);
  return message;
}

}  // namespace

[[nodiscard]] Outcome apply_case(Case& c, const Action::SendMessage& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, true); !ok) return ok;
  const Agent* receiver = c.state.agent(a.agent);
  if (receiver == nullptr) return fail("agent missing");
  // An agent holds a single run identifier, which is overwritten below, so a second message during
  // a run would lose track of the first.
  if (domain::is_busy(receiver->status)) return fail("agent already has an active run");
  const bool from_agent = c.principal.kind == Principal::Kind::Agent;
  // A sending agent must itself be allowed to work. The length bound applies only when it writes
  // to another agent; a message to itself isn't measured here.
  if (from_agent) {
    if (auto ok = check_starts(c.state, c.principal.id, false, "sender work"); !ok) return ok;
    if (c.principal.id != a.agent) {
      if (auto valid = validation::validate_text(a.body, kHandoffBound, true); !valid) {
        return std::unexpected(
            std::move(valid.error()).with_context("agent handoff exceeds 16 KiB; send a brief and source references"));
      }
    }
  }
  // Asked about the receiver whoever the sender is, so an agent writing to itself is checked
  // twice, with a different flag each time.
  if (auto ok = check_starts(c.state, a.agent, true, {}); !ok) return ok;

  // Looked up again for writing, as the earlier pointer is const. The null case was already
  // refused above.
  Agent& agent = *c.state.agent(a.agent);
  if (agent.task) {
    domain::Task* task = c.state.task(*agent.task);
    // Refused before the task, the agent or the message list is changed, so a failure here leaves
    // no half-started run.
    if (task == nullptr) return fail("task missing");
    task->status = domain::TaskStatus::Running;
    task->result.reset();
    // A new message reopens delivered work; sealed work was refused above.
    if (task->work) task->work->phase = {domain::WorkPhase::Open{}};
  }
  agent.status = domain::AgentStatus::Running;
  // The command's identifier serves as the run's, and the effect below carries the same one, so
  // state and effect speak of the same run.
  agent.run = c.envelope.id;

  MessagePurpose purpose = MessagePurpose::Conversation;
  // A principal that isn't an agent gives Conversation, an agent writing to itself Instruction,
  // and an agent writing to another Coordination.
  if (from_agent) purpose = c.principal.id == a.agent ? MessagePurpose::Instruction : MessagePurpose::Coordination;
  // Recorded before the effect is yielded, because the effect needs the new message's identifier.
  const Uuid message = record(c, agent.desktop, {MessageTarget::Agent{a.agent}}, purpose, a.body);
  c.yield(commands::Effect::SendPrompt{.agent = a.agent, .run = c.envelope.id, .message = message, .prompt = a.body});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::MessageAgent& a) {
  // Comes first because the tests after it read the principal's identifier as an agent's.
  if (c.principal.kind != Principal::Kind::Agent) return fail("peer messages require an authenticated agent");
  if (a.agent == c.principal.id) return fail("peer messages require a different recipient");
  const Agent* receiver = c.state.agent(a.agent);
  if (receiver == nullptr) return fail("agent missing");
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, receiver->desktop); !ok) return ok;
  // Either side being archived is enough to refuse, the sender as well as the receiver.
  if (c.state.archived_agent_ids.contains(c.principal.id) || c.state.archived_agent_ids.contains(a.agent)) {
    return fail("peer messages require active desktop members");
  }
  if (auto valid = validation::validate_text(a.body, kPeerMessageBound, true); !valid) return valid;
  // Nothing but the message is stored: no status is set and no prompt is yielded. That is why a
  // busy receiver isn't refused here, as it is in SendMessage.
  record(c, receiver->desktop, {MessageTarget::Agent{a.agent}}, MessagePurpose::Coordination, a.body);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::PostChannel& a) {
  const domain::Channel* channel = find_by_id(c.state.channels, a.channel);
  if (channel == nullptr) return fail("channel missing");
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, channel->desktop); !ok) return ok;
  // Membership is asked of agents only. For other principals the desktop access checked above is
  // enough, even if the channel doesn't list them.
  if (c.principal.kind == Principal::Kind::Agent && std::ranges::find(channel->members, c.principal.id) == channel->members.end()) {
    return fail("agent is not a channel member");
  }
  record(c, channel->desktop, {MessageTarget::Channel{a.channel}}, MessagePurpose::Conversation, a.body);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateChannel& a) {
  return create_group(c, c.state.channels, domain::EntityId::Kind::Channel, a.desktop, a.name, a.members);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateTeam& a) {
  return create_group(c, c.state.teams, domain::EntityId::Kind::Team, a.desktop, a.name, a.members);
}

// The action names only the channel; set_members takes the desktop from the stored record, so new
// members are judged against the channel's own desktop.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetChannelMembers& a) {
  domain::Channel* channel = find_by_id(c.state.channels, a.channel);
  if (channel == nullptr) return fail("channel missing");
  return set_members(c, *channel, a.members);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetTeamMembers& a) {
  domain::Team* team = find_by_id(c.state.teams, a.team);
  if (team == nullptr) return fail("team missing");
  return set_members(c, *team, a.members);
}

}  // namespace zintu::apply
