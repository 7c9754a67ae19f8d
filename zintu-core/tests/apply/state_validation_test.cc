// Whole-state invariants: a consistent state passes, and each broken rule gives
// its own message, the first broken one winning.

#include "zintu/apply/state_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "zintu/apply/runtime.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/memory/upkeep.h"
#include "zintu/spaces/spaces.h"

namespace zintu::apply::state_validation_test {
namespace {

using namespace domain;

// The initial state plus a worker under the main agent with a running task,
// a browser window, a channel and a message to the worker.
struct World {
  // The fixture starts from a state that passes on its own, so a row's failure can be traced to
  // what the row changed. The constructor adds records after the initial ones, which fixes the
  // positions the rows rely on.
  AppState state = AppState::initial();
  Uuid desktop, main, worker, task, profile, channel, message;

  // Builds records that agree with one another, because the validator compares both ends of a
  // link: agent with task, window with profile, message with target. A row that changes one end
  // has to mend the other, or a different rule may answer before the one it means to test.
  World() {
    // Ten leaves room on both sides: the message at revision 3 and the form at revision 4 lie in
    // the past, while rows use 11 as the nearest revision in the future.
    state.revision = 10;
    desktop = state.desktops[0].id;
    main = state.desktops[0].main_agent;
    profile = state.profiles[0].id;
    Agent w;
    w.id = worker = new_id();
    w.desktop = desktop;
    w.parent = main;
    w.name = "Worker";
    w.status = AgentStatus::Running;
    // A running agent carries a run identifier. Setting the status back to Idle while the run
    // stays gives "agent run/status mismatch", so rows that stop the worker also clear this field.
    w.run = new_id();
    w.task = task = new_id();
    state.agents.push_back(w);
    Task t;
    t.id = task;
    t.desktop = desktop;
    t.goal = "Write the report";
    t.status = TaskStatus::Running;
    // This is the other half of the link set through the worker's task field. The task names the
    // worker and the worker names the task, and both are Running. Breaking either direction alone
    // is a fault.
    t.assigned_agent = worker;
    t.workspace = "/work/a";
    state.tasks.push_back(t);
    Window browser;
    browser.id = new_id();
    browser.desktop = desktop;
    browser.owner = main;
    browser.kind = WindowKind::Browser;
    browser.title = "Browser";
    browser.placement = {0, 0, 800, 600};
    browser.profile = profile;
    browser.url = "https://example.com/a?b#c";
    // The initial state already has a window that is no browser, so this one lands behind it. Rows
    // therefore reach the plain window with edit(0) and the browser with edit_back(); adding
    // another window to the fixture would redirect the latter.
    state.windows.push_back(browser);
    Channel c;
    c.id = channel = new_id();
    c.desktop = desktop;
    c.name = "general";
    // Both agents belong to the channel's desktop. When a later row moves the channel to another
    // desktop, it replaces this list too, so that the members still match.
    c.members = {main, worker};
    state.channels.push_back(c);
    Message m;
    m.id = message = new_id();
    m.desktop = desktop;
    m.target.v = MessageTarget::Agent{worker};
    m.author.v = MessageAuthor::User{};
    m.body = "hello";
    // Memory excerpts in the rows quote this message with the same revision 3, user author and
    // text "hello". Changing any of these here means changing those excerpts as well.
    m.revision = 3;
    state.messages.push_back(m);
  }

  // The lookup result is dereferenced without a check, so the identifier must belong to an agent
  // present in the state.
  Agent& agent(Uuid id) { return *state.agent(id); }
  // Adds an agent with no task, no run and the default status, which is valid by itself under an
  // existing parent on the first desktop. The reference returned is to the stored agent, not to
  // the local it was copied from, so changes made through it reach the state.
  Agent& add_child(Uuid parent) {
    Agent a;
    a.id = new_id();
    a.desktop = desktop;
    a.parent = parent;
    a.name = "Child";
    state.agents.push_back(a);
    return state.agents.edit_back();
  }
  // The worker's task becomes managed work run as a job of the main agent.
  WorkflowJob& add_job() {
    // Task 0 is the worker's task. The job pushed next is valid only if its task is marked as
    // managed work; a row that resets this field afterwards gets "workflow job ownership
    // mismatch".
    state.tasks.edit(0).work = TaskWork{};
    // The parent is the main agent because it is also the worker's parent. The job stores no
    // child: that agent is found through the task's assigned agent, so a row can lose the child by
    // changing the task alone.
    state.workflow_jobs.push_back({.command = new_id(), .parent = main, .task = task, .workflow = "managed-work",
                                   .install_name = "managed-work", .activation = new_id()});
    return state.workflow_jobs.back();
  }
  Task& add_task(TaskStatus status) {
    // No agent, workspace or work is set. That is enough for a Completed task to pass, whereas a
    // Running one also needs an active agent pointing back at it.
    state.tasks.push_back({.id = new_id(), .desktop = desktop, .goal = "More", .status = status});
    return state.tasks.edit_back();
  }
  Device& add_device() {
    // Access and grants keep their defaults, which the validator accepts even for a device owned
    // by an account host. Rows raise single permissions from there.
    state.devices.push_back({.id = new_id(), .name = "Phone"});
    return state.devices.back();
  }
  // An account host binding owning `devices`.
  AccountHostBinding& bind(std::set<Uuid> devices) {
    // The set is moved into the binding, and the identifiers in it are not checked here. They must
    // name a live or a removed device for the state to pass, which rows use by passing an unknown
    // one.
    state.account_host = AccountHostBinding{.id = new_id(), .user_id = "u", .service = "https://accounts.example",
                                            .host_id = "h", .devices = std::move(devices)};
    return *state.account_host;
  }
  // A pending input form of the worker with one optional text field.
  Form& add_form() {
    // The requester is the worker, on the form's own desktop, and revision 4 lies within the
    // state's 10. The form has no answer, which fits its default status; a row that changes one of
    // status and answer without the other breaks the pair.
    state.forms.push_back({.id = new_id(), .desktop = desktop, .requester = worker, .title = "Details",
                           .fields = {{.name = "name", .label = "Name"}}, .revision = 4});
    return state.forms.back();
  }
  // A second desktop; returns its main agent.
  Uuid other_main() {
    // The new desktop is read from the back of the list after the call, so callers that need its
    // identifier as well use desktops.back() before adding another.
    spaces::add_desktop(state, "Other");
    return state.desktops.back().main_agent;
  }
};

TEST(ValidateState, ConsistentStatesPass) {
  // Checked apart from the table because World adds to the initial state: a fault in what
  // initial() builds shows here without the fixture's records in the way.
  EXPECT_TRUE(validate_state(AppState::initial()));
  const std::function<void(World&)> passing[] = {
      [](World&) {},
      [](World& w) { w.add_job(); },
      // a routed job whose lead holds the stored selection
      [](World& w) {
        // The job keeps the task and parent from add_job(); only its workflow name is replaced,
        // since the "managed-work" route accepts no stored selection on the lead.
        w.add_job().workflow = "zintu-mode";
        WorkflowSelection chosen{.role = WorkflowRole::JudgmentProse};
        w.agent(w.worker).workflow = chosen;
        // The selection stored in the routing is the same value as the one given to the worker. A
        // row in the next test leaves the worker without one, and the difference is then reported.
        w.state.workflow_jobs[0].routing = WorkflowRouting{.request_fingerprint = std::string(64, 'a'),
                                                           .model = "m", .workflow_confidence = 0.8,
                                                           .selection_confidence = 1.0, .selection = chosen};
      },
      // a bound device at its ceiling, and one that was removed
      [](World& w) {
        Uuid removed = new_id();
        w.state.removed_device_ids.insert(removed);
        // The binding owns two identifiers, one of a live device and one found only among the
        // removed. Both count as known; an identifier in neither place gives "account binding owns
        // an unknown device".
        w.bind({w.add_device().id, removed});
        // Hidden is accepted for a device the account owns. Raising this to View, or turning on
        // control, goes over the ceiling, as two rows of the next test show.
        w.state.devices.back().access.settings = SettingsAccess::Hidden;
      },
      [](World& w) { w.state.messages.edit(0).revision = 0; },
      // identifiers kept by removed devices and deletions, then a memory
      // quoting a message, found among every identifier claimed before
      [](World& w) {
        Uuid gone = new_id(), old_desktop = new_id();
        w.state.removed_device_ids.insert(new_id());
        // The deletion's key must be among its own agents, so `gone` appears in both places. It
        // names no live agent, as a deletion may not keep a live record's identifier.
        w.state.pending_agent_deletions[gone] = {.desktop = w.desktop, .name = "Gone", .agents = {gone}};
        // The connector belongs to the desktop being deleted, under whose identifier the deletion
        // is stored below. One that names a live desktop is refused as "invalid deleted
        // connector".
        Connector connector{.id = new_id(), .desktop = old_desktop, .name = "Docs"};
        connector.transport.v = ConnectorTransport::Stdio{.program = "docs"};
        w.state.pending_desktop_deletions[old_desktop] = {.name = "Old", .agents = {new_id()},
                                                          .connectors = {connector}};
        // The excerpt goes into the worker's memory because the message was addressed to the
        // worker. The same excerpt in the main agent's memory is a fault in the next test.
        w.state.agent_memories[w.worker].recent.push_back(
            {.message = w.message, .author = {MessageAuthor::User{}}, .revision = 3, .text = "hello"});
      },
      [](World& w) {
        Form& f = w.add_form();
        f.status = FormStatus::Answered;
        // Status and answer are set together, and the answer names "name", the one field
        // add_form() defines. Either change alone, or a key such as "age", would be refused.
        f.answer = FormAnswer{FormAnswer::Fields{{{"name", "Bea"}}}};
      },
      [](World& w) {
        Form& f = w.add_form();
        // The fields from add_form() must go first: a permission form that still has input fields
        // is refused whatever its answer.
        f.fields.clear();
        f.purpose.v = FormPurpose::Permission{};
        f.status = FormStatus::Answered;
        f.answer = FormAnswer{FormAnswer::Permission{.approved = true}};
      },
  };
  // The index is the only label these cases have, so it is printed on failure. A new World for
  // each keeps one case's changes out of the next.
  for (std::size_t i = 0; i < std::size(passing); ++i) {
    World w;
    passing[i](w);
    auto result = validate_state(w.state);
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a result that passed.
    EXPECT_TRUE(result) << i << ": " << result.error().text();
  }
}

TEST(ValidateState, EachBrokenRuleGivesItsMessage) {
  // Each row edits a fresh World and names the exact text expected. The text matters as much as
  // the failure, since a state often breaks several rules and the message shows which was reached
  // first.
  struct Row {
    const char* expected;
    std::function<void(World&)> breaks;
  };
  const Row rows[] = {
      // The provider account record is checked first: its fault wins over a
      // revision out of range.
      {"Disconnected provider account has no guest owner",
       [](World& w) {
         w.state.provider_accounts.disconnected.insert(new_id());
         // 1ull << 63 is 9223372036854775808, the first value that no longer fits a signed 64-bit
         // integer. One less is still accepted, as the runtime event test below relies on.
         w.state.revision = 1ull << 63;
       }},
      {"Provider identity has no directory binding",
       [](World& w) {
         w.state.provider_accounts.devices[new_id()] = {.user_id = new_id().to_string()};
       }},
      {"Invalid provider execution owner", [](World& w) { w.state.provider_accounts.agents[w.worker] = Uuid{}; }},
      {"revision out of range", [](World& w) { w.state.revision = 1ull << 63; }},
      {"too many provider updates",
       [](World& w) {
         // Seven entries are over the limit. They all have the default provider, so the row also
         // shows that the count is judged before entries are compared with one another.
         for (int i = 0; i < 7; ++i) w.state.provider_updates.push_back({.request = new_id(), .message = "x"});
       }},
      {"invalid provider update",
       [](World& w) {
         w.state.provider_updates.push_back({.provider = Provider::Claude, .request = new_id(), .message = "a"});
         // The two requests and messages differ; what they share is the provider, which may have
         // one update at a time.
         w.state.provider_updates.push_back({.provider = Provider::Claude, .request = new_id(), .message = "b"});
       }},
      {"An updating provider cannot start work or open a provider terminal",
       [](World& w) {
         w.state.provider_updates.push_back(
             {.provider = w.agent(w.worker).config.provider, .request = new_id(), .message = "updating"});
       }},
      {"missing active desktop", [](World& w) { w.state.active_desktop = new_id(); }},
      {"nil or duplicate entity ID", [](World& w) { w.state.tasks.edit(0).id = w.worker; }},
      {"nil or duplicate entity ID", [](World& w) { w.state.channels[0].id = Uuid{}; }},
      {"nil or duplicate entity ID", [](World& w) { w.state.messages.edit(0).id = w.desktop; }},
      {"nil or duplicate entity ID", [](World& w) { w.state.messages.push_back(w.state.messages[0]); }},
      {"nil or duplicate entity ID", [](World& w) { w.state.people[0].id = w.state.windows[0].id; }},
      {"invalid removed device identity", [](World& w) { w.state.removed_device_ids.insert(w.task); }},
      {"invalid removed device identity", [](World& w) { w.state.removed_device_ids.insert(w.message); }},
      {"invalid removed device identity", [](World& w) { w.state.removed_device_ids.insert(Uuid{}); }},
      // what a deletion keeps must differ from the removed devices too
      {"pending deletion still owns a live entity",
       [](World& w) {
         Uuid gone = new_id(), removed = new_id();
         w.state.removed_device_ids.insert(removed);
         // `gone` is listed as the deletion requires, which leaves `removed` as the one identifier
         // in conflict.
         w.state.pending_agent_deletions[gone] = {.desktop = w.desktop, .name = "Gone", .agents = {gone, removed}};
       }},
      {"invalid deleted connector",
       [](World& w) {
         w.state.pending_desktop_deletions[new_id()] = {
             .name = "Old", .agents = {new_id()}, .connectors = {{.id = w.message, .desktop = new_id()}}};
       }},
      {"invalid archived agent identity", [](World& w) { w.state.archived_agent_ids.insert(w.main); }},
      {"pending deletion still owns a live entity",
       [](World& w) {
         w.state.pending_agent_deletions[w.worker] = {.desktop = w.desktop, .name = "Worker", .agents = {w.worker}};
       }},
      {"invalid pending deletion",
       [](World& w) {
         Uuid gone = new_id();
         // The single agent listed is not the key of the deletion. Both identifiers are new, so no
         // live record is involved and the missing key is what gets reported.
         w.state.pending_agent_deletions[gone] = {.desktop = w.desktop, .name = "Gone", .agents = {new_id()}};
       }},
      {"pending desktop deletion has no agents",
       [](World& w) { w.state.pending_desktop_deletions[new_id()] = {.name = "Old"}; }},
      {"memory agent missing", [](World& w) { w.state.agent_memories[new_id()] = {}; }},
      {"memory revision in future", [](World& w) { w.state.agent_memories[w.worker].observed_revision = 11; }},
      {"memory excerpt source missing or belongs to another agent",
       [](World& w) {
         // The message exists and is quoted faithfully, but it was sent to the worker. An excerpt
         // is thus judged by whose memory holds it, not merely by whether its source can be found.
         w.state.agent_memories[w.main].recent.push_back(
             {.message = w.message, .author = {MessageAuthor::User{}}, .revision = 3, .text = "hello"});
       }},
      {"shared memory revision is invalid",
       [](World& w) {
         // Agent, desktop and author agree, leaving revision 0 as the fault. Shared notes count
         // from revision 1, the lowest the crowded-desktop row below uses.
         w.state.shared_memories[w.worker] = {.agent = w.worker, .desktop = w.desktop,
                                              .author = {MessageAuthor::Agent{w.worker}}, .revision = 0,
                                              .notes = "n"};
       }},
      {"shared memory attribution mismatch",
       [](World& w) {
         // Revision 2 is in range, so attribution decides: shared notes must be written by the
         // agent they are stored under, and the user is not that agent.
         w.state.shared_memories[w.worker] = {.agent = w.worker, .desktop = w.desktop,
                                              .author = {MessageAuthor::User{}}, .revision = 2, .notes = "n"};
       }},
      {"invalid main agent", [](World& w) { w.agent(w.main).role = AgentRole::Worker; }},
      {"extra main agent", [](World& w) { w.agent(w.worker).role = AgentRole::Main; }},
      {"agent run/status mismatch", [](World& w) { w.agent(w.worker).status = AgentStatus::Idle; }},
      {"agent activity revision is invalid",
       [](World& w) { w.agent(w.worker).activity = AgentActivity{.summary = "busy", .revision = 11}; }},
      {"active agent task is not running", [](World& w) { w.state.tasks.edit(0).status = TaskStatus::Pending; }},
      {"missing parent", [](World& w) { w.agent(w.worker).parent = new_id(); }},
      {"delegation depth exceeded or cyclic parent", [](World& w) { w.agent(w.worker).parent = w.worker; }},
      {"workspace must be an absolute path without parent traversal",
       [](World& w) { w.state.tasks.edit(0).workspace = "/work/../a"; }},
      {"workspace must be an absolute path without parent traversal",
       [](World& w) { w.state.tasks.edit(0).workspace = "work/a"; }},
      {"running task has no agent",
       [](World& w) {
         // The task stays Running while everything on the worker's side is cleared. If the worker
         // kept its task, run or Running status, an agent rule would answer first, since agents
         // are checked before tasks.
         w.state.tasks.edit(0).assigned_agent.reset();
         w.agent(w.worker).task.reset();
         w.agent(w.worker).status = AgentStatus::Idle;
         w.agent(w.worker).run.reset();
       }},
      {"non-note window has note content", [](World& w) { w.state.windows.edit(0).note = "scribble"; }},
      {"non-browser has browser metadata", [](World& w) { w.state.windows.edit(0).url = "https://example.com"; }},
      {"browser profile ownership mismatch", [](World& w) { w.state.windows.edit_back().owner = w.worker; }},
      {"document pane reference mismatch",
       [](World& w) { w.state.windows.edit(0).document = DocumentReference{.binding = "b", .path = "a.md"}; }},
      {"message revision in future", [](World& w) { w.state.messages.edit(0).revision = 11; }},
      {"message target missing",
       [](World& w) { w.state.messages.edit(0).target.v = MessageTarget::Agent{new_id()}; }},
      {"message device missing",
       [](World& w) { w.state.messages.edit(0).author.v = MessageAuthor::Remote{new_id()}; }},
      {"Settings management requires control of all desktops",
       [](World& w) {
         Device d;
         d.id = new_id();
         d.name = "Phone";
         d.access.settings = SettingsAccess::Manage;
         // Control is turned on, yet Manage is still refused: control by itself does not amount to
         // control of all desktops.
         d.access.control = true;
         w.state.devices.push_back(d);
       }},
      {"invalid/duplicate device grant",
       [](World& w) {
         Device d;
         d.id = new_id();
         d.name = "Phone";
         // Both grants name the same existing desktop with default rights, so either one alone
         // would be in order and the repetition is the fault.
         d.grants = {{.desktop = w.desktop}, {.desktop = w.desktop}};
         w.state.devices.push_back(d);
       }},
      // account host binding
      {"invalid account host binding", [](World& w) { w.bind({}).id = Uuid{}; }},
      {"invalid account host binding", [](World& w) { w.bind({}).browser_devices.insert(new_id()); }},
      {"account device exceeds its local permission ceiling",
       [](World& w) { w.bind({w.add_device().id}); w.state.devices.back().access.control = true; }},
      {"account device exceeds its local permission ceiling",
       [](World& w) { w.bind({w.add_device().id}); w.state.devices.back().access.settings = SettingsAccess::View; }},
      {"account binding owns an unknown device", [](World& w) { w.bind({new_id()}); }},
      // pending desktop deletions
      {"pending deletion still owns a live desktop",
       [](World& w) { w.state.pending_desktop_deletions[w.desktop] = {.name = "Home", .agents = {new_id()}}; }},
      {"pending deletion still owns a live entity",
       [](World& w) { w.state.pending_desktop_deletions[new_id()] = {.name = "Old", .agents = {w.worker}}; }},
      {"invalid deleted connector",
       [](World& w) {
         w.state.pending_desktop_deletions[new_id()] = {
             .name = "Old", .agents = {new_id()}, .connectors = {{.id = new_id(), .desktop = w.desktop}}};
       }},
      // workflow jobs
      {"too many workflow jobs",
       [](World& w) {
         // Copies the job out, as add_job() returns a reference into the list about to grow. The
         // 4097 jobs are identical, so the row also shows that the count is judged before
         // duplicates are looked for.
         const WorkflowJob job = w.add_job();
         w.state.workflow_jobs.resize(4097, job);
       }},
      // the same command, then another command for the same task
      {"duplicate workflow job",
       [](World& w) {
         const WorkflowJob again = w.add_job();
         w.state.workflow_jobs.push_back(again);
       }},
      {"duplicate workflow job",
       [](World& w) {
         WorkflowJob again = w.add_job();
         // The command is now unique, but the task still has two jobs. A task may be run by one
         // job at a time, whichever command started it.
         again.command = new_id();
         w.state.workflow_jobs.push_back(again);
       }},
      {"workflow parent missing", [](World& w) { w.add_job().parent = new_id(); }},
      {"workflow task missing", [](World& w) { w.add_job().task = new_id(); }},
      {"workflow child missing",
       [](World& w) {
         w.add_job();
         // The unknown agent would also break the task rule "task agent missing". The job's
         // message wins because jobs are checked before tasks.
         w.state.tasks.edit(0).assigned_agent = new_id();
       }},
      {"workflow job ownership mismatch", [](World& w) { w.add_job().parent = w.worker; }},
      {"workflow job ownership mismatch",
       [](World& w) {
         w.add_job();
         // Job, parent and child still fit together, but a job may only run a task that is marked
         // as managed work.
         w.state.tasks.edit(0).work.reset();
       }},
      {"workflow definition missing", [](World& w) { w.add_job().workflow = "unknown"; }},
      {"workflow job route mismatch", [](World& w) { w.add_job().workflow = "review"; }},
      {"workflow job route mismatch",
       [](World& w) {
         w.add_job();
         // The worker remains a valid agent. It merely no longer has the role the "managed-work"
         // route expects of its lead.
         w.agent(w.worker).role = AgentRole::Planner;
       }},
      {"workflow job route mismatch",
       [](World& w) {
         w.add_job();
         w.agent(w.worker).workflow = WorkflowSelection{.role = WorkflowRole::Feature};
       }},
      {"stored routing selection differs from the workflow lead",
       [](World& w) {
         // The worker holds no selection at all, so a routing that records one cannot match it.
         // The mirrored case, where both hold the same selection, is among the passing states.
         w.add_job().routing = WorkflowRouting{.request_fingerprint = std::string(64, 'a'), .model = "m",
                                               .workflow_confidence = 0.9, .selection_confidence = 0.9,
                                               .selection = {.role = WorkflowRole::JudgmentProse}};
       }},
      {"invalid workflow acknowledgment", [](World& w) { w.add_job().acknowledged = Uuid{}; }},
      {"invalid workflow activation", [](World& w) { w.add_job().activation = Uuid{}; }},
      {"invalid pending workflow snapshot", [](World& w) { w.add_job().snapshot_pending = true; }},
      // memories
      {"too many memory excerpts", [](World& w) { w.state.agent_memories[w.worker].previous_requests.resize(3); }},
      {"memory excerpt revision in future",
       [](World& w) {
         w.state.agent_memories[w.worker].latest_request = {
             .message = w.message, .author = {MessageAuthor::User{}}, .revision = 11, .text = "hello"};
       }},
      {"shared memory agent missing", [](World& w) { w.state.shared_memories[new_id()] = {}; }},
      {"too many shared desktop notes",
       [](World& w) {
         // The notes below use revisions 1 to 65, which would run past the fixture's 10. Raising
         // the state to 100 keeps them all in the past.
         w.state.revision = 100;
         for (std::uint64_t i = 1; i <= 65; ++i) {
           // With the worker, the main agent ends up with 66 direct children, more than the 32 it
           // may have. The notes' message still wins, so shared memories are checked before the
           // agents' tree.
           Uuid a = w.add_child(w.main).id;
           w.state.shared_memories[a] = {.agent = a, .desktop = w.desktop, .author = {MessageAuthor::Agent{a}},
                                         .revision = i, .notes = "n"};
         }
       }},
      // desktops and agents
      {"missing main agent", [](World& w) { w.state.desktops[0].main_agent = new_id(); }},
      {"agent desktop missing", [](World& w) { w.add_child(w.main).desktop = new_id(); }},
      {"nil run ID", [](World& w) { w.agent(w.worker).run = Uuid{}; }},
      {"agent task missing", [](World& w) { w.add_child(w.main).task = new_id(); }},
      {"agent/task mismatch", [](World& w) { w.add_child(w.main).task = w.task; }},
      {"cross-desktop parent", [](World& w) { w.agent(w.worker).parent = w.other_main(); }},
      // tasks
      {"task desktop missing", [](World& w) { w.add_task(TaskStatus::Completed).desktop = new_id(); }},
      {"managed work has no lead", [](World& w) { w.add_task(TaskStatus::Completed).work = TaskWork{}; }},
      {"task agent missing", [](World& w) { w.add_task(TaskStatus::Completed).assigned_agent = new_id(); }},
      {"cross-desktop task agent",
       [](World& w) {
         Uuid elsewhere = w.other_main();
         // add_task() places the task on the first desktop, while the agent is the main agent of
         // the second. The agent exists, so the mismatch of desktops is reported and not a missing
         // agent.
         w.add_task(TaskStatus::Completed).assigned_agent = elsewhere;
       }},
      {"active task ownership mismatch", [](World& w) { w.add_task(TaskStatus::Pending).assigned_agent = w.main; }},
      {"running task agent is inactive",
       [](World& w) {
         Task& t = w.add_task(TaskStatus::Running);
         Agent& idle = w.add_child(w.main);
         // Task and agent point at each other, which satisfies the ownership rules. What remains
         // is that the child has no run and is not active, although its task is Running.
         idle.task = t.id;
         t.assigned_agent = idle.id;
       }},
      // profiles and windows
      {"profile owner missing", [](World& w) { w.state.profiles[0].owner = new_id(); }},
      {"cross-desktop profile", [](World& w) { w.state.profiles[0].owner = w.other_main(); }},
      {"window owner missing", [](World& w) { w.state.windows.edit_back().owner = new_id(); }},
      {"cross-desktop window",
       [](World& w) {
         Uuid elsewhere = w.other_main();
         // The owner is a real agent but lives on the second desktop, while window 0 stays on the
         // first.
         w.state.windows.edit(0).owner = elsewhere;
       }},
      {"browser profile missing", [](World& w) { w.state.windows.edit_back().profile = new_id(); }},
      // messages
      {"message channel missing",
       [](World& w) { w.state.messages.edit(0).target.v = MessageTarget::Channel{new_id()}; }},
      {"cross-desktop message",
       [](World& w) { w.state.messages.edit(0).target.v = MessageTarget::Agent{w.other_main()}; }},
      {"message author missing",
       [](World& w) { w.state.messages.edit(0).author.v = MessageAuthor::Agent{new_id()}; }},
      {"cross-desktop message author",
       [](World& w) { w.state.messages.edit(0).author.v = MessageAuthor::Agent{w.other_main()}; }},
      // forms
      {"invalid form revision", [](World& w) { w.add_form().revision = 0; }},
      {"invalid form revision", [](World& w) { w.add_form().revision = 11; }},
      {"form requester missing", [](World& w) { w.add_form().requester = new_id(); }},
      {"cross-desktop form", [](World& w) { w.add_form().requester = w.other_main(); }},
      {"form status/answer mismatch", [](World& w) { w.add_form().status = FormStatus::Answered; }},
      {"form status/answer mismatch", [](World& w) { w.add_form().answer = FormAnswer{}; }},
      {"wrong input form answer",
       [](World& w) {
         Form& f = w.add_form();
         f.status = FormStatus::Answered;
         // The form keeps its default purpose and its text field, so it asks for input; a
         // permission answer is of the wrong kind even though status and answer are both set.
         f.answer = FormAnswer{FormAnswer::Permission{}};
       }},
      {"unknown answer field",
       [](World& w) {
         Form& f = w.add_form();
         f.status = FormStatus::Answered;
         f.answer = FormAnswer{FormAnswer::Fields{{{"age", "3"}}}};
       }},
      {"permission form has input fields", [](World& w) { w.add_form().purpose.v = FormPurpose::Permission{}; }},
      {"wrong permission answer",
       [](World& w) {
         Form& f = w.add_form();
         // Clearing the fields avoids "permission form has input fields", the fault of the row
         // above, so that the answer itself is reached.
         f.fields.clear();
         f.purpose.v = FormPurpose::Permission{};
         f.status = FormStatus::Answered;
         // A default FormAnswer is present, which satisfies the status, but it does not hold the
         // permission kind this form needs.
         f.answer = FormAnswer{};
       }},
      // connectors and devices
      {"connector desktop missing", [](World& w) { w.state.connectors.push_back({.id = new_id(), .desktop = new_id()}); }},
      {"permission approval requires control", [](World& w) { w.add_device().access.approve_permissions = true; }},
      {"agent configuration requires desktop control",
       [](World& w) { w.add_device().grants = {{.desktop = w.desktop, .configure_agents = true}}; }},
  };
  for (const Row& row : rows) {
    World w;
    row.breaks(w);
    auto result = validate_state(w.state);
    // ASSERT and not EXPECT, because the next line reads error(), which exists only on failure. A
    // row that passes by mistake therefore ends the whole test, and its expected text tells which
    // one it was.
    ASSERT_FALSE(result) << row.expected;
    EXPECT_EQ(result.error().text(), row.expected);
  }
}

// The messages stage among many messages: the first message that breaks a
// rule gives the answer, and within it the first rule it breaks, whatever
// the messages after it break. Targets and authors are found by their kind:
// an agent's identifier names no channel, nor a channel's an agent.
TEST(ValidateState, MessagesAnswerByTheFirstBrokenMessageAndRule) {
  constexpr std::size_t kAt = 30;  // the message broken, of 41
  struct Row {
    const char* expected;  // empty: the state passes
    std::function<void(World&)> breaks;
  };
  // Gives rows a message they may change, by position. The original sits at 0 and copy i at i, so
  // the index equals the loop counter used below when the copies are made.
  const auto at = [](World& w, std::size_t i) -> Message& { return w.state.messages.edit(i); };
  const Row rows[] = {
      {"", [&](World& w) { at(w, kAt).body = std::string(65536, 'b'); }},
      {"", [&](World& w) { at(w, kAt).body = "\u3000x"; }},  // begins as White_Space may, yet is not blank
      {"",
       [&](World& w) {
         // One author is a device that was removed and the other a live device. Both may have
         // written messages: removal must not make the messages a device left behind invalid.
         const Uuid removed = new_id(), device = w.add_device().id;
         w.state.removed_device_ids.insert(removed);
         at(w, kAt).author.v = MessageAuthor::Remote{removed};
         at(w, kAt + 1).author.v = MessageAuthor::Remote{device};
       }},
      {"text exceeds bounds or contains null bytes", [&](World& w) { at(w, kAt).body = std::string(65537, 'b'); }},
      {"text exceeds bounds or contains null bytes", [&](World& w) { at(w, kAt).body = std::string("a\0b", 3); }},
      {"required text is blank", [&](World& w) { at(w, kAt).body.clear(); }},
      {"required text is blank", [&](World& w) { at(w, kAt).body = " \u3000\n"; }},
      // the first broken message wins over a rule checked earlier on a later one
      {"required text is blank",
       [&](World& w) {
         at(w, kAt).body = " ";
         // Message 31 breaks the length rule, which comes before the blank rule within a message.
         // Message 30 must still win, so a check that ran one rule over all messages at a time
         // would fail here.
         at(w, kAt + 1).body = std::string(65537, 'b');
       }},
      {"message target missing",
       [&](World& w) {
         at(w, kAt).target.v = MessageTarget::Agent{new_id()};
         // Message 35 is blank, an earlier rule than the target's, yet message 30 comes first in
         // the list and gives the answer.
         at(w, kAt + 5).body.clear();
       }},
      // within a message, the rules in their order
      {"message revision in future",
       [&](World& w) {
         at(w, kAt).revision = 11;
         // The revision is looked at before the target, so the unknown agent goes unreported.
         at(w, kAt).target.v = MessageTarget::Agent{new_id()};
       }},
      {"cross-desktop message",
       [&](World& w) {
         w.other_main();
         // Message 30 speaks to the channel, as 30 is divisible by 3, and the channel stays on the
         // first desktop. Moving the message makes its target cross desktops, which is reported
         // before the unknown author set next.
         at(w, kAt).desktop = w.state.desktops.back().id;
         at(w, kAt).author.v = MessageAuthor::Agent{new_id()};
       }},
      // an identifier of another kind names nothing
      {"message target missing", [&](World& w) { at(w, kAt).target.v = MessageTarget::Agent{w.channel}; }},
      {"message target missing", [&](World& w) { at(w, kAt).target.v = MessageTarget::Agent{Uuid{}}; }},
      {"message channel missing", [&](World& w) { at(w, kAt).target.v = MessageTarget::Channel{w.worker}; }},
      {"message author missing", [&](World& w) { at(w, kAt).author.v = MessageAuthor::Agent{w.channel}; }},
      {"message device missing", [&](World& w) { at(w, kAt).author.v = MessageAuthor::Remote{w.channel}; }},
      // a channel's desktop, then the author's against it
      {"cross-desktop message",
       [&](World& w) {
         const Uuid elsewhere = w.other_main();
         at(w, kAt).desktop = w.state.desktops.back().id;
         at(w, kAt).target.v = MessageTarget::Channel{w.channel};
         // The author belongs to the desktop the message was moved to, so the channel is the one
         // thing out of place.
         at(w, kAt).author.v = MessageAuthor::Agent{elsewhere};
       }},
      {"cross-desktop message author",
       [&](World& w) {
         const Uuid elsewhere = w.other_main();
         at(w, kAt).target.v = MessageTarget::Channel{w.channel};
         // The message and its channel share the first desktop here, which leaves the author from
         // the second desktop as the fault.
         at(w, kAt).author.v = MessageAuthor::Agent{elsewhere};
       }},
  };
  for (const Row& row : rows) {
    World w;
    // Copies get new identifiers and a mix of kinds: i = 3 goes to the channel, i = 4 is written
    // by the main agent, i = 12 is both, and i = 1 keeps the worker as target and the user as
    // author. Both kinds of lookup are thus exercised around the broken message.
    for (int i = 1; i <= 40; ++i) {
      Message m = w.state.messages[0];
      m.id = new_id();
      if (i % 3 == 0) m.target.v = MessageTarget::Channel{w.channel};
      if (i % 4 == 0) m.author.v = MessageAuthor::Agent{w.main};
      w.state.messages.push_back(m);
    }
    // Runs after the copies are in place, because rows index up to message 35.
    row.breaks(w);
    auto result = validate_state(w.state);
    if (*row.expected == '\0') {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result) << row.expected;
    EXPECT_EQ(result.error().text(), row.expected);
  }
}

// Two tasks may not share a workspace, and paths are compared by where they lead and not by their
// spelling. A Completed task with no agent still holds on to its workspace.
TEST(ValidateState, WorkspacesCompareNormalised) {
  World w;
  Task other = w.state.tasks[0];
  other.id = new_id();
  other.status = TaskStatus::Completed;
  // Without this the copy would claim the worker as well, whose own task is the original. Together
  // with the new identifier and the Completed status it leaves the workspace as the one conflict.
  other.assigned_agent.reset();
  // The doubled and the trailing slash drop out, giving "/work/a", the path of the worker's task.
  other.workspace = "/work//a/";
  w.state.tasks.push_back(other);
  auto result = validate_state(w.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "workspace is owned by another task");
  // Normalises to "/work/b", which nobody else holds. A "." part is allowed in a workspace, unlike
  // the ".." refused in the table above.
  w.state.tasks.edit_back().workspace = "/work/./b";
  EXPECT_TRUE(validate_state(w.state));
}

TEST(ValidateState, AncestryAndChildLimits) {
  World w;
  // The worker already has one ancestor; seven more make eight, which passes.
  Uuid parent = w.worker;
  // Each new child becomes the parent of the next, so the depth grows by one per step: the first
  // child has two ancestors, the seventh has eight.
  for (int i = 0; i < 7; ++i) parent = w.add_child(parent).id;
  EXPECT_TRUE(validate_state(w.state));
  // This agent has nine ancestors, one over the limit. A parent loop gives the same message, so a
  // reader of the error cannot tell the two apart by its text.
  w.add_child(parent);
  auto deep = validate_state(w.state);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "delegation depth exceeded or cyclic parent");

  World wide;
  // The worker is the main agent's first child.
  for (int i = 0; i < 31; ++i) wide.add_child(wide.main);
  // The worker and 31 children make 32, the largest number that passes; the next child is the
  // 33rd.
  EXPECT_TRUE(validate_state(wide.state));
  wide.add_child(wide.main);
  auto many = validate_state(wide.state);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "too many direct children");
}

// A check of a state changed from one that passed answers as the whole check,
// whether the changed state still shares the messages (their identifiers and
// rules are then taken as checked, unless what a message names changed) or
// not: the world with a second agent spoken to, a channel message and a
// message from a device, changed as each row says.
TEST(ValidateStateNoting, AnswersAsTheWholeCheckForAStateChangedFromACheckedOne) {
  struct Row {
    const char* expected;  // empty: the state passes
    std::function<void(World&)> changes;
    // States which way the check is meant to go. The loop asserts it, so a row that silently
    // stopped sharing the messages would be noticed instead of testing the other path.
    bool shared = true;  // whether the change leaves the messages shared
  };
  // Identifiers that exist only once a row's World has been built, kept outside World because only
  // this test needs them.
  struct Extra {
    Uuid helper, device;
  };
  // Rows capture this by reference and read it when they run. It must be declared before them and
  // be filled in anew for each World before the row's change is applied.
  Extra x;
  const Row rows[] = {
      {"", [](World& w) { w.state.desktops[0].name = "Renamed"; }},
      {"", [](World& w) { w.add_task(TaskStatus::Completed); }},
      {"", [](World& w) { w.state.messages.push_back({.id = new_id(), .desktop = w.desktop,
                                                      .target = {MessageTarget::Agent{w.worker}}, .body = "more",
                                                      .revision = 5}); },
       false},
      // another record takes a message's identifier
      {"nil or duplicate entity ID", [](World& w) { w.add_task(TaskStatus::Completed).id = w.message; }},
      {"nil or duplicate entity ID", [](World& w) { w.add_device().id = w.message; }},
      {"nil or duplicate entity ID", [](World& w) { w.state.windows.edit(0).id = w.message; }},
      {"invalid removed device identity", [](World& w) { w.state.removed_device_ids.insert(w.message); }},
      {"pending deletion still owns a live entity",
       [](World& w) {
         const Uuid gone = new_id();
         // The deletion is otherwise in order, with `gone` as key and member. The clash with the
         // message has to be found even though the messages themselves did not change.
         w.state.pending_agent_deletions[gone] = {.desktop = w.desktop, .name = "Gone", .agents = {gone, w.message}};
       }},
      // what a message names changes under it
      {"message target missing", [&](World& w) { w.state.agents.erase_if([&](const Agent& a) { return a.id == x.helper; }); }},
      {"message channel missing", [](World& w) { w.state.channels.clear(); }},
      {"cross-desktop message",
       [](World& w) {
         const Uuid elsewhere = w.other_main();
         w.state.channels[0].desktop = w.state.desktops.back().id;
         // The members are replaced to suit the channel's new desktop. The channel is then
         // consistent, and the fault lies with the message that still speaks to it from the first
         // desktop.
         w.state.channels[0].members = {elsewhere};
       }},
      {"message device missing", [&](World& w) { std::erase_if(w.state.devices, [&](const Device& d) { return d.id == x.device; }); }},
      {"", [&](World& w) {
         std::erase_if(w.state.devices, [&](const Device& d) { return d.id == x.device; });
         // The device is gone from the list but recorded as removed, so the message it wrote stays
         // valid. The row above omits this step and fails.
         w.state.removed_device_ids.insert(x.device);
       }},
      // a state whose revision went back is checked whole
      {"message revision in future", [](World& w) {
         // The revision falls from 11 to 2, below the messages' 3. Those passed against a higher
         // revision, so their earlier check no longer vouches for them.
         w.state.revision = 2;
         w.state.agent_memories.clear();  // (which would be in the future too)
       }},
      // a change of the messages is checked whole
      {"required text is blank", [](World& w) { w.state.messages.push_back({.id = new_id(), .desktop = w.desktop,
                                                                             .target = {MessageTarget::Agent{w.worker}},
                                                                             .revision = 5}); },
       false},
      {"nil or duplicate entity ID", [](World& w) { w.state.messages.push_back(w.state.messages[0]); }, false},
      // messages appended: those held before pass as checked only while
      // nothing they name changed, and a message changed is looked at again
      {"message target missing",
       [&](World& w) {
         w.state.messages.push_back({.id = new_id(), .desktop = w.desktop, .target = {MessageTarget::Agent{w.worker}},
                                     .body = "more", .revision = 5});
         // The appended message is in order. The fault is in an older one, addressed to the
         // helper, so older messages cannot be skipped once an agent they name has gone.
         w.state.agents.erase_if([&](const Agent& a) { return a.id == x.helper; });
       },
       false},
      {"message device missing",
       [&](World& w) {
         w.state.messages.push_back({.id = new_id(), .desktop = w.desktop, .target = {MessageTarget::Agent{w.worker}},
                                     .body = "more", .revision = 5});
         std::erase_if(w.state.devices, [&](const Device& d) { return d.id == x.device; });
       },
       false},
      {"required text is blank",
       [](World& w) {
         w.state.messages.push_back({.id = new_id(), .desktop = w.desktop, .target = {MessageTarget::Agent{w.worker}},
                                     .body = "more", .revision = 5});
         // Appending and editing together: the first message differs from the one that was
         // checked, and must be found although the list also grew at its end.
         w.state.messages.edit(0).body.clear();
       },
       false},
      {"message target missing",
       [](World& w) {
         // The new message names an agent that does not exist, so what is appended gets the full
         // set of rules.
         w.state.messages.push_back({.id = new_id(), .desktop = w.desktop, .target = {MessageTarget::Agent{new_id()}},
                                     .body = "more", .revision = 5});
       },
       false},
      // a memory as it was but for its observed revision is looked at for
      // its agent and that revision only; one changed otherwise, whole
      {"", [](World& w) {
         // The upkeep moves this number on without touching anything else in a memory, so the row
         // stands for the ordinary case and must pass.
         for (auto& [agent, memory] : w.state.agent_memories) memory.observed_revision = w.state.revision;
       }},
      {"memory revision in future",
       [](World& w) { w.state.agent_memories[w.worker].observed_revision = w.state.revision + 1; }},
      {"memory agent missing", [](World& w) { w.state.agents.erase_if([&](const Agent& a) { return a.id == w.worker; }); }},
      {"memory excerpt source missing or belongs to another agent",
       [](World& w) { w.state.agent_memories[w.worker].recent.back().message = new_id(); }},
      {"memory revision in future", [](World& w) { w.state.agent_memories[w.worker].notes_revision = 12; }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    World w;
    // The helper and the device are put in place before the first check, so they belong to the
    // state that passed, and the rows can then take them away.
    x.helper = w.add_child(w.main).id;
    x.device = w.add_device().id;
    Message to_helper = w.state.messages[0];
    to_helper.id = new_id();
    to_helper.target.v = MessageTarget::Agent{x.helper};
    // Copied from the message to the helper, then given its own identifier, a channel as target
    // and the device as author. The two messages together name an agent, a channel and a device
    // that rows can remove.
    Message in_channel = to_helper;
    in_channel.id = new_id();
    in_channel.target.v = MessageTarget::Channel{w.channel};
    in_channel.author.v = MessageAuthor::Remote{x.device};
    w.state.messages.push_back(to_helper);
    w.state.messages.push_back(in_channel);
    AgentMemory& memory = w.state.agent_memories[w.worker];
    memory.observed_revision = w.state.revision;
    // Quotes the fixture's message with its own author, revision and text, so the memory passes
    // the first check and rows can spoil this one excerpt.
    memory.recent.push_back({.message = w.message, .author = {MessageAuthor::User{}}, .revision = 3, .text = "hello"});
    auto checked = validate_state_noting(w.state);
    ASSERT_TRUE(checked) << i << ": " << checked.error().text();
    ASSERT_TRUE(checked->messages) << i;
    // Taken after the check and before any change, so that it is exactly the state the notes
    // describe. The copy shares its messages with the live state until a row edits them.
    const AppState before = w.state;
    // A committed change has a higher revision, so rows run at 11. That is why they use 12, or the
    // revision plus one, for something in the future.
    ++w.state.revision;
    row.changes(w);
    ASSERT_EQ(w.state.messages.shares(before.messages), row.shared) << i;
    const CheckedState was{before, *checked};
    // The same state is checked twice, with the help of the earlier check and without. The second
    // answer is the measure: the shorter way may save work but may not change the outcome or the
    // message.
    auto result = validate_state_noting(w.state, &was);
    auto whole = validate_state(w.state);
    ASSERT_EQ(result.has_value(), whole.has_value()) << i << ": " << (whole ? "" : whole.error().text());
    if (whole) {
      EXPECT_STREQ(row.expected, "") << i;
      // the messages' index is taken over only while they are shared
      EXPECT_EQ(result->messages == checked->messages, row.shared) << i;
      continue;
    }
    // Comparing the two texts shows that the shorter way keeps the order of the rules; comparing
    // with the row shows that both did not drift together.
    EXPECT_EQ(result.error().text(), whole.error().text()) << i;
    EXPECT_EQ(result.error().text(), row.expected) << i;
  }
}

// The check of a runtime event's result answers as the whole check, whether
// it looked at the rules local to the event or at the whole state, and
// whether it was given the state before with its check's notes or not:
// events on the running worker of a state that passed, each followed by the
// upkeep as the store runs it. The notes it returns are those of the state
// before while the messages are still its own, else those of its own check.
TEST(ValidateEventResult, AnswersAsTheWholeCheck) {
  using commands::RuntimeEvent;
  struct Row {
    const char* expected;  // empty: the state passes
    std::function<void(World&)> before;
    // A function and not a ready event, because the worker, its run and its task get new
    // identifiers in each World.
    std::function<RuntimeEvent(World&)> event;
  };
  // Returns a function that builds the event later. The scope is captured by value, since it is a
  // parameter that is gone by the time the loop calls the inner function.
  const auto bound = [](std::string scope) {
    return [scope](World& w) {
      return RuntimeEvent{RuntimeEvent::AgentIdentityBound{w.worker, *w.agent(w.worker).run, scope}};
    };
  };
  const auto started = [](std::optional<std::string> thread, std::optional<std::string> session) {
    return [thread, session](World& w) {
      return RuntimeEvent{RuntimeEvent::AgentStarted{w.worker, *w.agent(w.worker).run, thread, session}};
    };
  };
  const auto prepared = [](World& w) {
    return RuntimeEvent{RuntimeEvent::AgentContextPrepared{w.worker, *w.agent(w.worker).run, false, 900}};
  };
  const auto spoke = [](std::string body) {
    return [body](World& w) { return RuntimeEvent{RuntimeEvent::AgentMessage{w.worker, *w.agent(w.worker).run, body}}; };
  };
  const auto nothing = [](World&) {};
  // The fixture's task already has "/work/a"; rows that allocate a workspace clear it first, so
  // that the task has none when the event arrives.
  const auto no_workspace = [](World& w) { w.state.tasks.edit(0).workspace.reset(); };
  const auto allocated = [](std::string workspace) {
    return [workspace](World& w) { return RuntimeEvent{RuntimeEvent::TaskWorkspaceAllocated{w.task, workspace}}; };
  };
  // One string serves for the scope, the thread and the session, each of which refuses 257
  // characters.
  const std::string too_long(257, 's');
  const Row rows[] = {
      {"", nothing, bound("native:codex:home")},
      {"", nothing, started("thread-1", "session-1")},
      {"", nothing, prepared},
      {"", nothing, [](World&) { return RuntimeEvent{RuntimeEvent::EffectsAcknowledged{new_id()}}; }},
      // the bounds of what the launch's reports set on their agent
      {"text exceeds bounds or contains null bytes", nothing, bound(too_long)},
      {"text exceeds bounds or contains null bytes", nothing, bound(std::string("scope\0", 6))},
      {"required text is blank", nothing, bound(" ")},
      {"text exceeds bounds or contains null bytes", nothing, started(too_long, std::nullopt)},
      {"text exceeds bounds or contains null bytes", nothing, started(std::nullopt, too_long)},
      {"text exceeds bounds or contains null bytes",
       [&](World& w) { w.agent(w.worker).provider_session_scope = "old"; }, bound(too_long)},
      // the revision out of range
      {"revision out of range", [](World& w) { w.state.revision = (1ull << 63) - 1; },
       [](World&) { return RuntimeEvent{RuntimeEvent::EffectsAcknowledged{new_id()}}; }},
      // an upkeep that takes in an earlier message, and events whose
      // changes reach further: the whole state is checked
      {"", [](World& w) { w.state.agent_memories[w.worker].observed_revision = 2; }, started("t", std::nullopt)},
      {"", nothing, spoke("done")},
      {"text exceeds bounds or contains null bytes", nothing, spoke(std::string(65537, 'b'))},
      {"required text is blank", nothing, spoke("")},
      // events whose changes leave the messages alone but reach further
      {"", no_workspace, allocated("/work/t")},
      {"", nothing,
       [](World& w) {
         return RuntimeEvent{RuntimeEvent::AgentFinished{w.worker, *w.agent(w.worker).run,
                                                         commands::RunOutcome::Failed, std::nullopt}};
       }},
      {"", nothing,
       [](World& w) {
         return RuntimeEvent{RuntimeEvent::AgentFinished{w.worker, *w.agent(w.worker).run,
                                                         commands::RunOutcome::Completed, "All done"}};
       }},
      {"text exceeds bounds or contains null bytes", nothing,
       [](World& w) {
         return RuntimeEvent{RuntimeEvent::AgentFinished{w.worker, *w.agent(w.worker).run,
                                                         commands::RunOutcome::Completed, std::string(65537, 'r')}};
       }},
      {"workspace must be an absolute path without parent traversal", no_workspace, allocated("work/t")},
      {"workspace is owned by another task",
       [&](World& w) {
         no_workspace(w);
         // Normalises to "/work/t", the path the event then gives to the worker's task. The clash
         // is with a task the event does not mention, so looking at the event's own task would not
         // find it.
         w.add_task(TaskStatus::Completed).workspace = "/work/./t";
       },
       allocated("/work/t")},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    // The event is applied afresh for each setting, on a World of its own, because applying it
    // changes the state.
    for (const bool noted : {false, true}) {
      World w;
      memory::sync_agent_memories(w.state);  // as every commit leaves it
      // Runs after the upkeep so that a row can undo part of it. Setting observed_revision to 2,
      // for instance, puts the message at revision 3 ahead of the memory again, for the next
      // upkeep to take in.
      row.before(w);
      auto notes = validate_state_noting(w.state);
      // The state before the event has to pass, as both the notes and the check of the event's
      // result build on that. A row's preparation may therefore not contain the fault itself.
      ASSERT_TRUE(notes) << i;
      const AppState was = w.state;
      const CheckedState checked{was, *notes};
      // Captured before the revision goes up and the event is applied; afterwards the old revision
      // and the old number of messages could no longer be read from the state.
      const StateBeforeEvent before{.revision = w.state.revision, .messages = w.state.messages.size()};
      ++w.state.revision;
      // Built before the event is applied, because the row reads the worker's current run from the
      // state, and dereferences it.
      const RuntimeEvent event = row.event(w);
      // Applying succeeds even for rows whose text is blank or too long. Such values reach the
      // state, and it is the check afterwards that refuses them.
      ASSERT_TRUE(apply::apply_runtime_event(w.state, event)) << i;
      // The upkeep follows the event so that it sees any message the event added. Its result is
      // passed on to the check, which has to know how far the memories were changed.
      const std::size_t first_taken = memory::sync_agent_memories(w.state);
      auto result = validate_event_result(w.state, event, before, first_taken, noted ? &checked : nullptr);
      auto whole = validate_state(w.state);
      ASSERT_EQ(result.has_value(), whole.has_value()) << i << " noted " << noted;
      if (whole) {
        EXPECT_STREQ(row.expected, "") << i;
        // With notes and shared messages the very same index must come back. Once the messages
        // differ, a new one must exist, notes or not. Shared messages without notes are left open,
        // so nothing is asserted for them.
        if (noted && w.state.messages.shares(was.messages)) {
          EXPECT_EQ(result->messages, notes->messages) << i;
        } else if (!w.state.messages.shares(was.messages)) {
          EXPECT_NE(result->messages, nullptr) << i << " noted " << noted;
        }
        continue;
      }
      EXPECT_EQ(result.error().text(), whole.error().text()) << i << " noted " << noted;
      EXPECT_EQ(result.error().text(), row.expected) << i << " noted " << noted;
    }
  }
}

// The local answer rests on the state before the event having passed: a
// fault the event did not touch is not looked for again (so a launch's
// reports do not pay for the whole state), while any other event still finds it.
TEST(ValidateEventResult, LooksOnlyAtWhatTheLaunchsReportsChange) {
  using commands::RuntimeEvent;
  World w;
  memory::sync_agent_memories(w.state);
  // A blank name is a fault no event here touches. It is put in without a check, which breaks on
  // purpose the condition that the state before the event has passed.
  w.state.desktops[0].name = " ";
  const StateBeforeEvent before{.revision = w.state.revision, .messages = w.state.messages.size()};
  ++w.state.revision;
  const RuntimeEvent started{RuntimeEvent::AgentStarted{w.worker, *w.agent(w.worker).run, "t", std::nullopt}};
  ASSERT_TRUE(apply::apply_runtime_event(w.state, started));
  // Passing here shows that the blank name was not looked at. The upkeep is an argument, so it has
  // finished before the check begins.
  EXPECT_TRUE(validate_event_result(w.state, started, before, memory::sync_agent_memories(w.state)));
  // The run is read from the worker after the start was applied, and must still be there. The
  // revision is not raised again, so `before` serves for both events.
  const RuntimeEvent finished{
      RuntimeEvent::AgentFinished{w.worker, *w.agent(w.worker).run, commands::RunOutcome::Completed, std::nullopt}};
  ASSERT_TRUE(apply::apply_runtime_event(w.state, finished));
  auto result = validate_event_result(w.state, finished, before, memory::sync_agent_memories(w.state));
  ASSERT_FALSE(result);
  // The same fault, untouched since the first check, is now found because finishing a run is not
  // answered from local rules.
  EXPECT_EQ(result.error().text(), "required text is blank");
}

}  // namespace
}  // namespace zintu::apply::state_validation_test
