#pragma once
// The large state of the JSON benchmarks (50 desktops, 500 agents, 20,000
// messages, 2,000 tasks) made into one the store would hold: the fixture is
// built for the codec and breaks whole-state rules the reducer never lets a
// state break (running tasks without an active agent, memory excerpts of
// messages that do not exist, records on another desktop than the agent they
// name). Its sizes and shapes stay; only the references and statuses are
// mended, so that the whole-state check passes it through every stage.

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "domain/state_fixture.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace bench {

inline zintu::domain::AppState storable_large_state(zintu::domain::fixture::StateSize size = {}) {
  using namespace zintu::domain;
  AppState s = zintu::json::from_text<AppState>(fixture::state_json(size)).value();
  auto agent_of = [&](const zintu::Uuid& id) -> const Agent& { return *s.agent(id); };

  // No agent is running, so no task is running either; a task without a lead
  // or led by a desktop's main agent has no managed work.
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    Task& task = s.tasks.edit(i);
    task.status = task.assigned_agent ? TaskStatus::Completed : TaskStatus::Cancelled;
    if (!task.assigned_agent || !agent_of(*task.assigned_agent).parent) task.work.reset();
  }
  // Workflow jobs are led by a worker child of the job's parent, on work of
  // their own, in a workflow that runs without a role selection.
  for (std::size_t i = 0; i < s.workflow_jobs.size(); ++i) {
    WorkflowJob& job = s.workflow_jobs[i];
    job.workflow = job.install_name = "managed-work";
    const Agent& parent = agent_of(job.parent);
    for (const Agent& agent : s.agents) {
      bool taken = false;
      for (std::size_t k = 0; k < i; ++k) taken = taken || s.task(s.workflow_jobs[k].task)->assigned_agent == agent.id;
      if (agent.parent == parent.id && agent.task && !taken) {
        job.task = *agent.task;
        break;
      }
    }
    Task& task = *s.task(job.task);
    task.work = TaskWork{};
  }
  for (std::size_t i = 0; i < s.agents.size(); ++i) {
    Agent& agent = s.agents.edit(i);
    agent.space.reset();  // the fixture's spaces are the desktops' default ones
    if (agent.activity && agent.activity->revision == 0) agent.activity->revision = 1;
  }
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    if (!s.windows[i].document) continue;
    Window& window = s.windows.edit(i);
    window.kind = WindowKind::Document;
    window.document->binding = s.desktops.front().id.to_string();
  }
  for (Team& team : s.teams) team.desktop = agent_of(team.members.front()).desktop;
  for (Form& form : s.forms) {
    form.desktop = agent_of(form.requester).desktop;
    for (FormField& field : form.fields) field.bounds.max_selections.reset();  // single choice
  }
  // A message's agent author works on the desktop of the message.
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    Message& message = s.messages.edit(i);
    if (auto* author = std::get_if<MessageAuthor::Agent>(&message.author.v)) {
      for (const Agent& agent : s.agents) {
        if (agent.desktop == message.desktop && agent.id != author->id) {
          author->id = agent.id;
          break;
        }
      }
    }
  }
  // Every agent has been sent a message by the user. The fixture picks a
  // message's target and author from its index (the agent by index modulo
  // the agents, a channel every tenth, the user every third), so with a
  // count of agents that 3 or 10 divides, most agents are never spoken to
  // by the user and their memories are emptied below: two states of
  // neighbouring sizes would differ in shape. The message at an agent's own
  // index is on its desktop; it becomes the user's to the agent.
  {
    std::set<zintu::Uuid> spoken_to;
    for (const Message& message : s.messages) {
      const auto* target = std::get_if<MessageTarget::Agent>(&message.target.v);
      if (target && std::holds_alternative<MessageAuthor::User>(message.author.v)) spoken_to.insert(target->id);
    }
    for (std::size_t i = 0; i < s.agents.size() && i < s.messages.size(); ++i) {
      if (spoken_to.contains(s.agents[i].id)) continue;
      Message& message = s.messages.edit(i);
      message.target.v = MessageTarget::Agent{s.agents[i].id};
      message.author.v = MessageAuthor::User{};
    }
  }
  // Memory excerpts quote messages the user sent to the agent.
  std::map<zintu::Uuid, const Message*> user_message_to;
  for (const Message& message : s.messages) {
    const auto* target = std::get_if<MessageTarget::Agent>(&message.target.v);
    if (target && std::holds_alternative<MessageAuthor::User>(message.author.v)) user_message_to[target->id] = &message;
  }
  for (auto& [agent, memory] : s.agent_memories) {
    auto found = user_message_to.find(agent);
    if (found == user_message_to.end()) {  // only spoken to in channels: nothing to quote
      memory.recent.clear();
      memory.previous_requests.clear();
      memory.latest_request.reset();
      continue;
    }
    const Message* quoted = found->second;
    auto quote = [&](zintu::domain::MemoryExcerpt& excerpt) {
      excerpt.message = quoted->id;
      excerpt.author = quoted->author;
    };
    for (auto& excerpt : memory.recent) quote(excerpt);
    for (auto& excerpt : memory.previous_requests) quote(excerpt);
    if (memory.latest_request) quote(*memory.latest_request);
  }
  for (auto& [agent, shared] : s.shared_memories) shared.desktop = agent_of(agent).desktop;
  s.provider_accounts.disconnected.clear();
  // The host administers every desktop.
  for (Person& person : s.people) {
    if (!person.host) continue;
    for (const Desktop& desktop : s.desktops) person.desktops[desktop.id] = DesktopMembership{};
  }
  return s;
}

//! The large state with its records scaled to about `megabytes` of
//! snapshot (the large state is about 7.9 MB).
inline zintu::domain::AppState storable_state_of(double megabytes) {
  const double f = megabytes / 7.9;
  const auto scaled = [f](int n) { return std::max(1, static_cast<int>(n * f)); };
  const zintu::domain::fixture::StateSize full;
  return storable_large_state(
      {scaled(full.desktops), scaled(full.agents), scaled(full.messages), scaled(full.tasks)});
}

}  // namespace bench
