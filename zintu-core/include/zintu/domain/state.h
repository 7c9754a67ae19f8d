#pragma once
// The whole application state: every desktop, agent, task, window, message,
// form, account, device and setting the host knows, with the lookups every
// other module uses to find an entity. The event store keeps it as one JSON
// snapshot (json_description: 30 keys in declaration order, the empty
// collections of the later members left out) and loads a fresh copy for every
// command.
//
// A plain value. Lookups search lists from the front (the first match wins),
// change nothing and return nullptr or none for an entity that is not there;
// a returned pointer is valid while the state is neither changed nor destroyed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zintu/domain/account.h"
#include "zintu/domain/agent.h"
#include "zintu/domain/connector.h"
#include "zintu/domain/desktop.h"
#include "zintu/domain/device.h"
#include "zintu/domain/form.h"
#include "zintu/domain/message.h"
#include "zintu/domain/people.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/provider_update.h"
#include "zintu/domain/settings.h"
#include "zintu/domain/shared_list.h"
#include "zintu/domain/skill.h"
#include "zintu/domain/workflow.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/domain/memory.h"

namespace zintu::domain {

//! An agent deleted from the state whose files are still being removed.
struct AgentDeletion {
  Uuid desktop;
  //! The agent's name at deletion.
  std::string name;
  //! The agent and the descendants deleted with it.
  std::set<Uuid> agents;

  friend bool operator==(const AgentDeletion&, const AgentDeletion&) = default;
};

//! A desktop deleted from the state whose files are still being removed.
struct DesktopDeletion {
  std::string name;
  std::set<Uuid> agents;
  //! The desktop's connectors as they were at deletion.
  std::vector<Connector> connectors;

  friend bool operator==(const DesktopDeletion&, const DesktopDeletion&) = default;
};

//! What an agent's context answer starts from: the agent, the messages
//! addressed to it, the task it names, its channels and their messages.
//! Written with all five members, an absent task as null.
struct AgentContext {
  Agent agent;
  //! Messages whose target is the agent, in state order.
  std::vector<Message> messages;
  //! The task the agent names, when it still exists.
  std::optional<Task> task;
  //! Channels whose members hold the agent, in state order.
  std::vector<Channel> channels;
  //! Messages whose target is one of those channels, in state order.
  std::vector<Message> channel_messages;

  friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

struct AppState {
  //! The revision of the journal event that produced this state.
  std::uint64_t revision = 0;
  //! The desktop shown as current.
  Uuid active_desktop;
  Settings settings;
  std::vector<ProviderUpdate> provider_updates;
  std::vector<Desktop> desktops;
  //! The lists of agents, tasks, windows and messages share their elements
  //! with the state's copies; an element is changed through edit().
  SharedList<Agent> agents;
  SharedList<Task> tasks;
  std::vector<WorkflowJob> workflow_jobs;
  SharedList<Window> windows;
  std::vector<Profile> profiles;
  std::vector<Channel> channels;
  std::vector<Team> teams;
  //! In the order they were sent.
  SharedList<Message> messages;
  std::map<Uuid, domain::AgentMemory> agent_memories;
  std::map<Uuid, domain::SharedMemory> shared_memories;
  std::vector<Form> forms;
  std::vector<Account> accounts;
  ProviderAccountState provider_accounts;
  std::vector<Connector> connectors;
  std::vector<Skill> skills;
  std::vector<Device> devices;
  //! The host's registration with the account service.
  std::optional<AccountHostBinding> account_host;
  //! Devices removed for good; such an identifier is never stored again.
  std::set<Uuid> removed_device_ids;
  //! Agents hidden from activity but kept with their work.
  std::set<Uuid> archived_agent_ids;
  std::map<Uuid, AgentDeletion> pending_agent_deletions;
  std::map<Uuid, DesktopDeletion> pending_desktop_deletions;
  std::vector<Person> people;
  std::vector<Space> spaces;
  std::map<Uuid, AccountSharing> account_sharing;
  std::vector<AccountUsage> account_usage;

  //! The state a new store starts from: revision 0, default settings, the
  //! host person "Host" and one desktop "Home" (with its main agent, profile,
  //! chat window and main space), which is the active desktop. Fresh
  //! identifiers on every call.
  static AppState initial();

  //! The first default agent name ("Hermes", "Athena", …, then "Hermes 2", …)
  //! that no agent outside the archive holds, compared trimmed and lower-cased.
  std::string suggested_agent_name() const;

  const Desktop* desktop(Uuid id) const;
  Desktop* desktop(Uuid id);
  const Agent* agent(Uuid id) const;
  Agent* agent(Uuid id);
  const Task* task(Uuid id) const;
  Task* task(Uuid id);
  const Space* space(Uuid id) const;
  Space* space(Uuid id);
  const Person* person(Uuid id) const;
  Person* person(Uuid id);
  const domain::AgentMemory* agent_memory(Uuid agent) const;

  //! The first person whose host flag is set.
  const Person* host_person() const;
  //! The first person whose devices hold the device.
  const Person* person_with_device(Uuid device) const;
  //! The user: the host person; a device: the person holding it; an agent: none.
  const Person* principal_person(const Principal& principal) const;
  //! The first space of the desktop whose default flag is set.
  const Space* default_space(Uuid desktop) const;
  //! The space the agent names (none when it no longer exists; there is no
  //! fall-back), else the default space of its desktop. None for a missing agent.
  const Space* agent_space(Uuid agent) const;
  std::optional<Uuid> agent_space_id(Uuid agent) const;
  bool agent_in_space(Uuid agent, Uuid space) const;
  //! The space of the window's owner agent.
  const Space* window_space(Uuid window) const;
  //! The owner recorded in account_sharing, else the host person, else none.
  std::optional<Uuid> account_owner(Uuid account) const;
  //! The identifier that marks the job's current outcome: the delivery's run
  //! (Delivered), the blocked request's run (Blocked), the job's own command
  //! (Cancelled); none while the work is Open or Returning, or when the task or
  //! its work is missing.
  std::optional<Uuid> job_outcome_marker(const WorkflowJob& job) const;

  //! The context view of the agent; none when no agent has the identifier.
  std::optional<AgentContext> agent_context(Uuid agent) const;
  //! The folder the task's files ultimately come from, following forks and
  //! snapshots through at most eight links; none for a fresh source, a broken
  //! link, or a longer or looping chain.
  std::optional<Uuid> task_source_folder(Uuid task) const;

  // Copies, moves, destruction and comparison of the whole state are compiled
  // once, in state.cc, rather than in every file that passes a state around.
  AppState();
  AppState(const AppState&);
  AppState(AppState&&) noexcept;
  AppState& operator=(const AppState&);
  AppState& operator=(AppState&&) noexcept;
  ~AppState();
  friend bool operator==(const AppState&, const AppState&);
};

//! The task named by the agent's `task`, only when it exists and carries managed work.
const Task* agent_managed_task(const AppState& state, Uuid agent);

//! The first window of the desktop that shows exactly that document (same
//! binding and path), or nullptr.
const Window* find_document_window(const SharedList<Window>& windows, Uuid desktop, const DocumentReference& document);

const json::Record& json_description(json::Tag<AgentDeletion>);
const json::Record& json_description(json::Tag<DesktopDeletion>);
const json::Record& json_description(json::Tag<AppState>);
const json::Record& json_description(json::Tag<AgentContext>);

}  // namespace zintu::domain
