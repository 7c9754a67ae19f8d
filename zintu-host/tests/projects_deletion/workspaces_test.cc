// Workspace deletion on a real host with real copies: deletions are committed
// through the host's command execution, which hands them to the deletion,
// and the files of every agent that goes are removed children first.
#include "projects_deletion/workspaces.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "host_projects/handback.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"
#include "zintu/store/sql.h"
#include "zintu/store/store.h"
#include "zintu/test_support/eventually.h"

namespace zintu::projects_deletion::workspaces_test {

using host_projects::agent_work_folder;
using host_projects::BindingOrigin;
using host_projects::BindingStatus;
using host_projects::FolderRecord;
using host_projects::has_dependent_child_binding;
using host_projects::insert_current_binding;
using host_projects::list_bindings;
using host_projects::ProjectBinding;
using host_projects::reserve_terminal_launch;
using host_projects::seed_used_by_other_binding;

namespace {

using commands::Action;
namespace fs = std::filesystem;
using domain::Principal;
using domain::WorkSource;
using host_projects::testing::StartedWork;

// Adds to the real host the shortcuts these tests share: deleting an agent as a chosen principal,
// counting what is left on disk and in the bindings table, and planting bindings or directories
// that no launch has made.
class DeletionTest : public host_projects::testing::RealHostTest {
 protected:
  // Folds success and failure into one string, so that a test can compare the exact refusal or
  // "deleted" in a single expectation.
  std::string delete_agent(const Uuid& agent, const Principal& who = Principal::user()) {
    auto done = run(who, Action{Action::DeleteAgent{agent}});
    return done ? "deleted" : done.error().message();
  }
  std::filesystem::path data() { return tmp_.path() / "data"; }
  // Includes bindings that are no longer current, since the `current` flag of each row is ignored.
  // The ids are copied out, so the result stays valid after the lock is released.
  std::vector<std::string> binding_ids() {
    auto guard = projects().lock();
    EXPECT_TRUE(guard);
    std::vector<std::string> ids;
    auto rows = list_bindings(guard->db());
    EXPECT_TRUE(rows);
    for (auto& [b, current] : *rows) ids.push_back(b.id);
    return ids;
  }
  // Counts direct children only. The iterator throws when `dir` does not exist, so an expected
  // count of 0 also says that the directory itself is still there.
  std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
  }
  void private_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // Replaces the mode of the last directory with owner-only access; parents created on the way
    // keep their default mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  //! A stored binding of `agent` without a copy.
  ProjectBinding add_binding(const Uuid& agent, BindingOrigin origin = {}, std::optional<std::string> parent = {},
                             std::optional<std::string> copy = {}) {
    auto guard = projects().lock();
    EXPECT_TRUE(guard);
    ProjectBinding b;
    b.id = new_id().to_string();
    b.agent = agent;
    b.desktop = desktop_;
    // Only the path is recorded. A test that needs files in the workspace creates the directory
    // itself.
    b.workspace = (guard->paths().project_work / b.id).native();
    b.source = "/srv/src";
    // For new files the source is the seed's directory, named by the seed's id, and the same id is
    // stored as the task. Two bindings given one seed therefore share one source directory.
    if (const auto* files = std::get_if<BindingOrigin::NewFiles>(&origin.v)) {
      b.source = (guard->paths().seeds / files->seed.to_string()).native();
      b.task = files->seed;
    }
    b.origin = origin;
    b.parent_binding = parent;
    b.copy_id = copy;
    b.status = BindingStatus::Ready;
    EXPECT_TRUE(insert_current_binding(guard->db(), b));
    return b;
  }
  //! Stops every running agent of the work under `lead` by cancelling it.
  void cancel(const StartedWork& work, const std::vector<StartedWork>& runs) {
    // Committing the cancellation is only half of it: each run must also be reported as finished.
    // `runs` therefore has to name every run started under the work, delegated ones included.
    commit(Principal::user(), Action{Action::CancelWork{.task = work.task}});
    for (const StartedWork& r : runs) {
      report(commands::RuntimeEvent::AgentFinished{
          .agent = r.lead, .run = r.run, .outcome = commands::RunOutcome::Cancelled});
    }
  }
};

// Builds a chain of three copies, lead to helper to grandchild, and deletes only the lead.
// Everything the two delegated agents own has to go with it.
TEST_F(DeletionTest, ForkedBindingsGoChildrenFirstWithEveryDirectoryOfTheirAgents) {
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  host::testing::write_file(tmp_.path() / "src" / "main.c", "int main;\n", 0644);
  // Counted before the first copy is made, so that the same count after the deletion shows that no
  // copy left metadata behind.
  const std::size_t store_files = entries(data() / "project-state" / "copies");
  const StartedWork work = start_work(main_, WorkSource{WorkSource::Folder{folder.id}});
  ASSERT_TRUE(agent_work_folder(projects(), *host_, work.lead));
  const StartedWork helper = delegate(work.lead);
  ASSERT_TRUE(agent_work_folder(projects(), *host_, helper.lead));
  const StartedWork grandchild = delegate(helper.lead, "Grandchild");
  ASSERT_TRUE(agent_work_folder(projects(), *host_, grandchild.lead));
  // Makes sure that the chain is really nested; if both delegated copies hung off the lead, the
  // order of removal would be tested less strictly.
  ASSERT_EQ(current(grandchild.lead)->parent_binding, current(helper.lead)->id);
  cancel(work, {work, helper, grandchild});
  // The directories belong to the helper, not to the agent named in the deletion, so the empty
  // `agents` and `tui` checked below show that the cleanup covers delegated agents too.
  for (const char* dir : {"agents", "tui"}) private_dir(data() / dir / helper.lead.to_string() / "state");

  // Another agent's binding forked from the lead's keeps the lead's files.
  const Uuid other = create_agent("Other");
  // This child belongs to an agent outside the deletion. Children that go in the same deletion
  // don't block it, but this one would lose the binding it was forked from.
  const ProjectBinding child = add_binding(other, {}, current(work.lead)->id);
  EXPECT_EQ(delete_agent(work.lead), "Delete the dependent child workspaces first");
  EXPECT_NE(state().agent(work.lead), nullptr);
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    // Takes the row out directly, without a command, so that the blocking child is the only thing
    // that changes between the refused deletion and the one that succeeds.
    ASSERT_TRUE(store::execute(guard->db(), "DELETE FROM bindings WHERE id=?1", {store::Text{child.id}}));
  }

  EXPECT_EQ(delete_agent(work.lead), "deleted");
  const domain::AppState after = state();
  EXPECT_EQ(after.agent(work.lead), nullptr);
  EXPECT_TRUE(after.pending_agent_deletions.empty());
  EXPECT_TRUE(binding_ids().empty());
  EXPECT_EQ(entries(data() / "project-work"), 0u);
  EXPECT_EQ(entries(data() / "project-state" / "copies"), store_files);
  EXPECT_EQ(entries(data() / "agents"), 0u);
  EXPECT_EQ(entries(data() / "tui"), 0u);
  // Only private copies are removed; the registered source folder keeps its files.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "src" / "main.c"));
}

TEST_F(DeletionTest, WhatTheHostHoldsInMemoryOfADeletedAgentsRunsGoesWithIt) {
  const Uuid doomed = create_agent("Doomed");
  const Uuid kept = create_agent("Kept");
  host::AgentRuntime& runtime = *host_->agents;
  // Both agents get the same run id on purpose. A cleanup that matched by run instead of by agent
  // would strip the kept agent as well and fail the second half of the test.
  const Uuid run = new_id();
  for (const Uuid& agent : {doomed, kept}) {
    // Fills four separate places for each agent: the live event log, the live run status, the
    // queued follow-up notices and the recent finished runs. Each is checked on its own below.
    host_->live_event_logs.begin(agent);
    host_->live_event_logs.append(agent, {R"({"type":"TOOL_CALL_RESULT","content":"secret plans"})"});
    runtime.begin_run_status(agent, run);
    runtime.update_run_status(agent, run, [](host::LiveRunStatus& s) { s.live_activity = "The reply so far"; });
    ASSERT_TRUE(host::queue_notice(runtime, agent, host::FollowUpNotice{.text = "A notice", .key = new_id()}));
    ASSERT_TRUE(host_->recent_runtime_events.push(host::FinishedRun{
        .agent = agent, .run = run, .outcome = commands::RunOutcome::Completed, .result = "The reply"}));
  }

  ASSERT_EQ(delete_agent(doomed), "deleted");
  // Read as an agent's that never ran; the other agent keeps all of it.
  const auto pending = [&](const Uuid& agent) {
    // The guard lives only as long as the lambda, so the follow-ups are unlocked again between
    // checks.
    auto follow = runtime.lock_follow_ups();
    EXPECT_TRUE(follow);
    return follow && follow->state.pending.contains(agent);
  };
  const auto completions = [&](const Uuid& agent) {
    return std::ranges::count(host_->recent_runtime_events.snapshot(), agent, &host::FinishedRun::agent);
  };
  auto log = host_->live_event_logs.read(doomed);
  // Two layers: the read itself must succeed, and the log inside must be absent. A deleted agent's
  // log is a normal empty answer, not an error.
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, std::nullopt);
  EXPECT_EQ(runtime.live_run_status(doomed), std::nullopt);
  EXPECT_FALSE(pending(doomed));
  EXPECT_EQ(completions(doomed), 0);

  log = host_->live_event_logs.read(kept);
  ASSERT_TRUE(log && *log);
  EXPECT_EQ((*log)->events.size(), 1u);
  ASSERT_TRUE(runtime.live_run_status(kept));
  EXPECT_EQ(runtime.live_run_status(kept)->live_activity, "The reply so far");
  EXPECT_TRUE(pending(kept));
  EXPECT_EQ(completions(kept), 1);
}

TEST_F(DeletionTest, MissingCopyMetadataIsFineOnlyWithoutItsWorkspace) {
  const Uuid agent = create_agent("Gone");
  // The copy id is freshly made and no metadata is written for it, so the binding points at a copy
  // the copy store doesn't know.
  const ProjectBinding b = add_binding(agent, {}, {}, new_id().to_string());
  // The directory is the only difference between the refused cleanup and the later successful one.
  private_dir(b.workspace);
  EXPECT_EQ(delete_agent(agent), "Copy metadata is missing but workspace files remain");
  // Committed: the agent is gone, its record stays until its files are.
  EXPECT_EQ(state().agent(agent), nullptr);
  EXPECT_TRUE(state().pending_agent_deletions.contains(agent));
  EXPECT_EQ(binding_ids(), std::vector<std::string>{b.id});

  // This call removes a single file or an empty directory, which is enough because nothing was
  // written into the workspace.
  std::filesystem::remove(b.workspace);
  // The agent is already gone from the state, yet the same command is accepted: it takes up the
  // pending deletion and, once the files are gone, drops both the pending entry and the binding.
  EXPECT_EQ(delete_agent(agent), "deleted");
  EXPECT_FALSE(state().pending_agent_deletions.contains(agent));
  EXPECT_TRUE(binding_ids().empty());
}

// Removing hundreds of copies outlasts the call's wait: the call answers the
// receipt with the removal going on; another deletion of the same agent
// says how far it came; a stop cuts the removal between two copies, the
// record stays, and the next start removes the rest.
TEST_F(DeletionTest, ARemovalPastTheWaitGoesOnAndOneCutByAStopEndsAtTheNextStart) {
  const Uuid agent = create_agent("Busy");
  constexpr std::size_t kCopies = 300;
  for (std::size_t i = 0; i < kCopies; ++i) {
    const ProjectBinding b = add_binding(agent);
    private_dir(b.workspace);
    for (int f = 0; f < 8; ++f) host::testing::write_file(fs::path(b.workspace) / fmt::format("f{}.txt", f), "x\n");
  }
  // With no wait at all the command answers as soon as the deletion is committed, while the copies
  // are still being removed.
  service_.deletions->set_answer_wait(std::chrono::milliseconds(0));
  // The removal is held after its first copy until the stop, so that each
  // step below meets it midway however fast the machine removes files.
  std::mutex paced;
  std::condition_variable_any held;
  // Before the first copy is gone the callback returns at once. After that it blocks: the
  // predicate is always false, so only a request on the stop token ends the wait, and no timing is
  // involved.
  service_.deletions->set_pace([&](const host::DeletionProgress& progress, const std::stop_token& stop) {
    if (progress.copies_removed == 0) return;
    std::unique_lock lock(paced);
    held.wait(lock, stop, [] { return false; });
  });
  auto receipt = run(Principal::user(), Action{Action::DeleteAgent{agent}});
  ASSERT_TRUE(receipt) << receipt.error().report();
  // The receipt's id is the key under which the unfinished removal is found. Asking takes the
  // entry out, which is why the second question below gets nothing.
  const std::optional<host::DeletionProgress> going = host::deletion_going_on(*host_, receipt->id);
  ASSERT_TRUE(going);
  EXPECT_EQ(going->copies, kCopies);
  // At most one copy can be gone here, because the callback holds the removal after the first.
  EXPECT_LT(going->copies_removed, kCopies);
  EXPECT_FALSE(host::deletion_going_on(*host_, receipt->id));  // told once
  const json::Value answer = deletion_going_on_answer(*going);
  EXPECT_EQ(json::to_text(*answer.as_object().find("outcome")), R"("Deleting")");
  EXPECT_EQ(json::to_text(*answer.as_object().find("copies")), "300");

  // A second deletion neither starts another removal nor waits for the first; it is refused with
  // the progress so far. The count of removed copies is left out of the check because it may be 0
  // or 1.
  const std::string again = delete_agent(agent);
  EXPECT_TRUE(again.starts_with("These files are already being deleted: ")) << again;
  EXPECT_NE(again.find(" of 300 private copies removed so far"), std::string::npos) << again;

  // Requests the stop that the held callback is waiting for; without it the removal would stay
  // blocked after its first copy.
  service_.deletions->stop();
  ASSERT_TRUE(state().pending_agent_deletions.contains(agent));
  const std::size_t left = binding_ids().size();
  EXPECT_GT(left, 0u);
  // A binding and its workspace go together, so after a cut the number of rows and the number of
  // directories must still agree.
  EXPECT_EQ(entries(data() / "project-work"), left);

  // Exactly one copy was removed before the hold: 300 - 1 = 299. A larger loss would mean that the
  // removal went on after the stop was requested.
  EXPECT_EQ(left, kCopies - 1);

  restart_host();
  // The restarted host finishes the removal on its own, with no new command, so the test polls for
  // the pending entry to disappear instead of checking once.
  EXPECT_TRUE(test_support::eventually([&] { return !state().pending_agent_deletions.contains(agent); }));
  EXPECT_TRUE(binding_ids().empty());
  EXPECT_EQ(entries(data() / "project-work"), 0u);
}

TEST_F(DeletionTest, ASeedStaysWhileAnotherBindingUsesIt) {
  const Uuid first = create_agent("First");
  const Uuid second = create_agent("Second");
  const Uuid seed = new_id();
  const BindingOrigin files{BindingOrigin::NewFiles{seed}};
  const ProjectBinding one = add_binding(first, files);
  // The second binding is tied to the first in two ways: it uses the same seed and names the first
  // as its parent. The parent link fixes the order of the deletions, the seed decides when the
  // shared directory may go.
  add_binding(second, files, one.id);
  const std::filesystem::path seed_dir = data() / "project-state" / "seeds" / seed.to_string();
  private_dir(seed_dir);
  private_dir(one.workspace);

  // The second's binding was forked from the first's: it goes first.
  EXPECT_EQ(delete_agent(first), "Delete the dependent child workspaces first");
  // The first binding still uses the seed, so its directory must survive this deletion; it goes
  // with the last user below.
  EXPECT_EQ(delete_agent(second), "deleted");
  EXPECT_TRUE(std::filesystem::exists(seed_dir));
  EXPECT_EQ(delete_agent(first), "deleted");
  EXPECT_FALSE(std::filesystem::exists(seed_dir));
  EXPECT_FALSE(std::filesystem::exists(one.workspace));
  EXPECT_TRUE(binding_ids().empty());
}

TEST_F(DeletionTest, AdmissionRefusalsCommitNothing) {
  const Uuid agent = create_agent("Kept");
  const Uuid device = new_id();
  // The device gets every access the test can grant, so the refusals that follow come from it not
  // being the local user, not from a missing permission.
  commit(Principal::user(),
         Action{Action::UpsertDevice{.device = domain::Device{
                                         .id = device,
                                         .name = "Phone",
                                         .access = {.all_desktops = true,
                                                    .control = true,
                                                    .approve_permissions = true,
                                                    .settings = domain::SettingsAccess::Manage}}}});
  EXPECT_EQ(delete_agent(agent, Principal::device(device)), "Folder selection, review, and apply require local user input");
  EXPECT_EQ(run(Principal::device(device), Action{Action::DeleteDesktop{desktop_}}).error().message(),
            "Folder selection, review, and apply require local user input");

  // A device may remove a space; its agents' files go with it.
  const commands::Receipt made =
      commit(Principal::user(), Action{Action::CreateSpace{.desktop = desktop_, .name = "Lab"}});
  // The command reports what it created, and the space's own id comes first.
  const Uuid space = made.created.front().id();
  const Uuid member = commit(Principal::user(), Action{Action::CreateSpaceAgent{.space = space, .name = "Member"}})
                          .created.front()
                          .id();
  // The space's own main agent and the member.
  const std::vector<Uuid> members = agents_in_space(state(), space);
  EXPECT_EQ(members.size(), 2u);
  // Callers get the agents in ascending id order, whatever their order in the state.
  EXPECT_TRUE(std::ranges::is_sorted(members));
  EXPECT_NE(std::ranges::find(members, member), members.end());
  // Gives the member something on disk, so that the check after the removal can tell a cleaned
  // directory from one that never existed.
  private_dir(data() / "agents" / member.to_string());
  auto removed = run(Principal::device(device), Action{Action::RemoveSpace{space}});
  ASSERT_TRUE(removed) << removed.error().report();
  EXPECT_EQ(state().agent(member), nullptr);
  EXPECT_FALSE(std::filesystem::exists(data() / "agents" / member.to_string()));
  EXPECT_TRUE(state().pending_agent_deletions.empty());

  {
    // The agent's launch claim is held, as by a deletion still removing its files.
    auto claim = host_->runs->claim(agent);
    // The outer result says whether asking worked, the inner one whether the claim was free. It is
    // held until the end of the block, so the deletion meets it taken.
    ASSERT_TRUE(claim && *claim);
    EXPECT_EQ(delete_agent(agent), "Close the affected agents' terminals and wait for work to stop before deleting");
  }
  {
    // The reservation alone counts as an open terminal; no program is started. Leaving the block
    // gives it back.
    auto terminal = reserve_terminal_launch(projects(), agent);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(delete_agent(agent), "Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }
  // After both refusals the agent must still be in the state, which shows that the claim and the
  // terminal are checked before anything is committed.
  EXPECT_NE(state().agent(agent), nullptr);
  // An agent the state never had runs as an ordinary command.
  EXPECT_NE(delete_agent(new_id()), "deleted");
  EXPECT_EQ(entries(data() / "project-work"), 0u);
}

TEST_F(DeletionTest, ADesktopTakesItsProfilesAttachmentsAndEnvironment) {
  const Uuid desktop = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Work"}}).created.front().id();
  // The desktop's files are spread over three places: a directory each for profiles and
  // attachments, and a single JSON file named by the desktop's id for the environment.
  for (const char* dir : {"desktop-profiles", "attachments"}) private_dir(data() / dir / desktop.to_string());
  private_dir(data() / "desktop-environments");
  host::testing::write_file(data() / "desktop-environments" / (desktop.to_string() + ".json"), "{}");
  {
    // A terminal of the desktop is open.
    auto terminal = reserve_terminal_launch(projects(), state().desktop(desktop)->main_agent);
    ASSERT_TRUE(terminal);
    // The terminal belongs to the desktop's main agent, but the refusal is for the whole desktop.
    EXPECT_EQ(run(Principal::user(), Action{Action::DeleteDesktop{desktop}}).error().message(),
              "Close this desktop's terminals before deleting it");
  }
  auto deleted = run(Principal::user(), Action{Action::DeleteDesktop{desktop}});
  ASSERT_TRUE(deleted) << deleted.error().report();
  for (const char* dir : {"desktop-profiles", "attachments"}) {
    EXPECT_FALSE(std::filesystem::exists(data() / dir / desktop.to_string()));
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "desktop-environments" / (desktop.to_string() + ".json")));
  EXPECT_TRUE(state().pending_desktop_deletions.empty());
  // Cleanup works from the pending record. The deletion has already used it up, so a further call
  // for the same desktop is an error and not a silent success.
  EXPECT_EQ(clean_up_desktop(service_.connectors.get(), *host_, desktop).error().message(),
            "Desktop cleanup record is unavailable");
}

TEST_F(DeletionTest, ArchivingAJobWaitsForTheLeadsTerminals) {
  const Uuid starter = create_agent("Starter", domain::Permission::FullAccess);
  enable_workflows();
  const StartedWork job = start_job(starter, WorkSource{WorkSource::Fresh{}});
  // The job is finished, then delivered, then acknowledged by its starter, so that what the
  // archive meets below is a settled job and the refusals have other causes.
  finish(job);
  report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});
  acknowledge(starter, job.task);
  const domain::AppState s = state();
  // The marker names the outcome the caller has seen, and the archive command has to carry it as
  // `result`.
  const Uuid marker = s.job_outcome_marker(s.workflow_jobs.front()).value();
  const Action archive{Action::ArchiveWorkflowJob{.parent = starter, .task = job.task, .result = marker}};
  // Even the local user is refused: only the agent that started the job may archive it. The same
  // action succeeds below with the starter as principal.
  EXPECT_EQ(run(Principal::user(), archive).error().message(), "Only the originating agent can archive its workflow job");
  {
    // The terminal is the lead's, not the starter's, because the lead is the agent that the
    // archive puts away.
    auto terminal = reserve_terminal_launch(projects(), job.lead);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(run(Principal::agent(starter), archive).error().message(),
              "Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }
  auto archived = run(Principal::agent(starter), archive);
  ASSERT_TRUE(archived) << archived.error().report();
  EXPECT_TRUE(state().archived_agent_ids.contains(job.lead));
}

// Between an archive's capture of the job's lead and its commit, another
// writer of the same database changes who leads the job's task.
TEST_F(DeletionTest, AnArchiveWhoseLeadChangesBeforeItsCommitCommitsNothing) {
  const Uuid starter = create_agent("Starter", domain::Permission::FullAccess);
  enable_workflows();
  const StartedWork first = start_job(starter, WorkSource{WorkSource::Fresh{}});
  // A second settled job gives the test another lead to trade with, and later a job that can still
  // be archived once the first is gone.
  const StartedWork second = start_job(starter, WorkSource{WorkSource::Fresh{}});
  for (const StartedWork& job : {first, second}) {
    finish(job);
    report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});
    acknowledge(starter, job.task);
  }
  // A second connection to the host's own database, so its writes reach the host only through the
  // stored state. The shared pointer has no owner and so never deletes the rules it points to.
  auto other = store::open((data() / "zintu.sqlite3").native(),
                           std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(other) << other.error().report();
  // The two leads trade tasks: a state no command makes, written as a
  // repair would write it.
  const auto trade_leads = [&] {
    // Takes the write lock before the state is read, so no other writer can commit between this
    // load and the write below.
    auto tx = store::Transaction::begin_immediate(other->connection());
    ASSERT_TRUE(tx) << tx.error().report();
    auto s = store::load_state(*other);
    ASSERT_TRUE(s) << s.error().report();
    // Task and agent point at each other, so a trade has to change four fields: the assigned agent
    // of both tasks and the task of both agents.
    s->task(first.task)->assigned_agent = second.lead;
    s->task(second.task)->assigned_agent = first.lead;
    s->agent(first.lead)->task = second.task;
    s->agent(second.lead)->task = first.task;
    // The trade counts as a change of its own with a new revision, which lets the test tell its
    // write from one made by the archive.
    ASSERT_TRUE(store::next_revision(*s));
    ASSERT_TRUE(store::write_state(other->connection(), *s, "recovery", "{}"));
    ASSERT_TRUE(tx->commit());
  };
  std::vector<Uuid> captured;
  std::function<void()> meanwhile;
  // The host calls this after it has noted the job's lead and before it commits, which makes the
  // race happen at the same point every time. An empty `meanwhile` only records the lead.
  host_->command_hooks.archive_lead_captured = [&](const Uuid&, const Uuid& lead) {
    captured.push_back(lead);
    if (meanwhile) meanwhile();
  };
  const auto archive = [&]() -> std::string {
    // Job and marker are read afresh on every call, so each attempt starts from the state the
    // previous step left and can only become outdated through the hook.
    const domain::AppState s = state();
    auto job = std::ranges::find_if(s.workflow_jobs, [&](const domain::WorkflowJob& j) { return j.task == first.task; });
    if (job == s.workflow_jobs.end()) return "no job";
    const Action action{Action::ArchiveWorkflowJob{
        .parent = starter, .task = first.task, .result = s.job_outcome_marker(*job).value()}};
    auto done = run(Principal::agent(starter), action);
    return done ? "archived" : done.error().message();
  };

  std::uint64_t revision = 0;
  meanwhile = [&] {
    trade_leads();
    // Noted after the trade, as the trade raises the revision itself. The archive must leave
    // exactly this number behind.
    revision = state().revision;
  };
  EXPECT_EQ(archive(), "Workflow lead changed before archiving");
  EXPECT_EQ(state().revision, revision) << "the refused archive wrote nothing";
  EXPECT_TRUE(state().archived_agent_ids.empty());

  // The task's new lead is deleted, and its task and job with it.
  meanwhile = [&] {
    // Goes through the second store and not through the host's command execution. After the trade
    // second.lead leads the first task, so this removes the very job being archived.
    auto deleted = store::commit_command(*other, Principal::user(),
                                         commands::CommandEnvelope::create(Action{Action::DeleteAgent{second.lead}}));
    ASSERT_TRUE(deleted) << deleted.error().report();
    revision = deleted->revision;
  };
  // The lead that was captured no longer exists, which gets a different refusal from a lead that
  // was merely replaced.
  EXPECT_EQ(archive(), host::kWorkflowLeadUnavailable);
  EXPECT_EQ(state().revision, revision);
  // The first attempt captured the original lead and the second the traded one, so each refusal
  // came after the capture and not from an earlier check.
  EXPECT_EQ(captured, (std::vector<Uuid>{first.lead, second.lead}));

  // With nothing changing meanwhile the archive goes through.
  meanwhile = {};
  // The first job is gone, so the front of the list is the second one.
  const Action archive_second{Action::ArchiveWorkflowJob{
      .parent = starter, .task = second.task, .result = state().job_outcome_marker(state().workflow_jobs.front()).value()}};
  auto archived = run(Principal::agent(starter), archive_second);
  ASSERT_TRUE(archived) << archived.error().report();
  // Because of the trade the second task is now led by first.lead, and that is the agent to be
  // archived.
  EXPECT_TRUE(state().archived_agent_ids.contains(first.lead));
}

TEST(BindingScansTest, DependentChildrenAndSharedSeeds) {
  // Sets only the fields the two scans are tested on; both work on plain lists, so no host or
  // database is needed.
  auto binding = [](std::string id, std::optional<std::string> parent, BindingOrigin origin = {}) {
    ProjectBinding b;
    b.id = std::move(id);
    b.parent_binding = std::move(parent);
    b.origin = std::move(origin);
    return b;
  };
  const Uuid seed = new_id();
  const BindingOrigin files{BindingOrigin::NewFiles{seed}};
  const std::vector<ProjectBinding> family = {binding("p", {}), binding("c", "p"), binding("k", {})};
  struct Case {
    std::set<std::string> deleted;
    bool dependent;
  };
  // A binding blocks only if its parent is deleted and it is not. Deleting {"p"} leaves "c"
  // without its parent, so the answer is true; with {"p", "c"} both go, and {"c"} takes a child
  // whose parent may stay.
  for (const Case& c : std::vector<Case>{{{"p", "c"}, false}, {{"p"}, true}, {{"c"}, false}, {{"k"}, false}, {{}, false}}) {
    EXPECT_EQ(has_dependent_child_binding(family, c.deleted), c.dependent) << c.deleted.size();
  }
  EXPECT_FALSE(has_dependent_child_binding({}, {"p"}));

  const std::vector<ProjectBinding> seeds = {binding("a", {}, files), binding("l", {}),
                                             binding("i", {}, BindingOrigin{BindingOrigin::IndependentFolder{}}),
                                             binding("o", {}, BindingOrigin{BindingOrigin::NewFiles{new_id()}})};
  // The binding being deleted doesn't count as another user. Only "a" holds this seed: asked for
  // "a" the answer is false, asked for "x" it is true. "o" has new files too, but from a different
  // seed.
  EXPECT_FALSE(seed_used_by_other_binding(seeds, "a", seed));
  EXPECT_TRUE(seed_used_by_other_binding(seeds, "x", seed));
  EXPECT_FALSE(seed_used_by_other_binding({}, "a", seed));
}

}  // namespace
}  // namespace zintu::projects_deletion::workspaces_test
