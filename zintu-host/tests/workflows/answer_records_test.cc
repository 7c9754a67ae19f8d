/*
 * Checks the JSON records that describe workflows, folders, changes and jobs to an agent or its
 * controls. Most tests build an application state in memory, pass it to one record builder and
 * compare the exact text or chosen fields, so key order and explicit nulls are part of what is
 * fixed here. The job tests share a small world with a parent, a lead and jobs whose phase they
 * change between calls. Limits on text are counted in bytes but must not split a character.
 */
#include "workflows/answer_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflows/job_status.h"
#include "zintu/domain/workflow.h"
#include "zintu/json/writer.h"

namespace zintu::workflows {
namespace {

using domain::AgentConfig;
using domain::Effort;
using domain::Provider;

std::string text(const json::Value& v) { return json::to_text(v); }
// An array is wrapped in a Value first because to_text is called on values.
std::string text(const json::Array& a) { return json::to_text(json::Value(a)); }

// The name is what the user sees and may differ from the canonical one, which alone selects the
// role mapping: "mine" below behaves as "managed-work".
EnabledWorkflow enabled(std::string name, std::string_view canonical) {
  return EnabledWorkflow{std::move(name), "About it.", domain::workflow_role_mapping(canonical)};
}

// The configuration of the agent that asks. Shared roles without a saved configuration take their
// provider, model and effort from it.
const AgentConfig kCaller{.provider = Provider::Claude, .model = "c1", .effort = Effort::Low};

// The two workflows are opposites: "bro" runs in the current agent and has no shared roles, while
// "managed-work" can be started elsewhere and needs a Worker. The state has no saved roles, so the
// Worker shows the caller's Claude, c1 and Low.
TEST(DiscoveryEntriesTest, RolesSharedRolesAndWhereAWorkflowRuns) {
  domain::AppState state;
  const std::vector<EnabledWorkflow> workflows = {enabled("bro", "bro"), enabled("mine", "managed-work")};
  auto entries = workflow_discovery_entries(workflows, state, kCaller);
  ASSERT_TRUE(entries) << entries.error().report();
  EXPECT_EQ(text(*entries),
            R"([{"workflow":"bro","canonical":"bro","description":"About it.","roles":[],"current_agent":true,)"
            R"("routed_start_available":false,"shared_roles":[]},)"
            R"({"workflow":"mine","canonical":"managed-work","description":"About it.","roles":[],)"
            R"("current_agent":false,"routed_start_available":true,"shared_roles":[{"role":"Worker","selection":null,)"
            R"("provider":"Claude","model":"c1","effort":"Low"}]}])");

  // A saved worker configuration without a model is shown as it is.
  state.settings.roles.worker = AgentConfig{.provider = Provider::Codex, .effort = Effort::High};
  // A saved configuration replaces the caller's as a whole. Its missing model is written as null
  // and is not filled in with the caller's c1, which could belong to another provider.
  auto shared = workflow_shared_role_entries(domain::unselected_lead_roles(*workflows[1].mapping),
                                             state.settings.roles.worker, kCaller);
  ASSERT_TRUE(shared);
  EXPECT_EQ(text(*shared), R"([{"role":"Worker","selection":null,"provider":"Codex","model":null,"effort":"High"}])");
  // Planner is a valid agent role but not one that workflows share, so it gives an error instead
  // of being left out.
  const domain::AgentRole planner[] = {domain::AgentRole::Planner};
  EXPECT_EQ(workflow_shared_role_entries(planner, std::nullopt, kCaller).error().message(),
            "Unsupported shared workflow role");
}

TEST(DiscoveryEntriesTest, MembersComeFromSavedPresetsAndABadPresetFailsTheWhole) {
  domain::AppState state;
  const AgentConfig codex{.provider = Provider::Codex, .model = "m1", .effort = Effort::XHigh};
  // The presets are optional in the settings, so they must be created before the two assignments
  // in this test dereference them.
  state.settings.workflow_presets.emplace();
  (*state.settings.workflow_presets)[domain::WorkflowRole::BugFix] =
      domain::WorkflowPreset{domain::WorkflowPreset::Single{codex}};
  // A single preset gives a member list of one, whose selection has a null member because there is
  // no panel seat to name.
  const domain::WorkflowRole roles[] = {domain::WorkflowRole::BugFix};
  auto entries = workflow_role_entries(roles, state, codex);
  ASSERT_TRUE(entries) << entries.error().report();
  EXPECT_EQ(text(*entries),
            R"([{"role":"bug-fix","members":[{"selection":{"role":"bug-fix","member":null},"provider":"Codex",)"
            R"("model":"m1","effort":"XHigh"}]}])");

  (*state.settings.workflow_presets)[domain::WorkflowRole::ReviewReviewer] =
      domain::WorkflowPreset{domain::WorkflowPreset::Panel{{{new_id(), codex}}}};
  // "bro" alone gives a valid entry in the test above, but here the whole call fails: the reviewer
  // role is saved as a panel where a single agent is expected. The caller gets an error, not a
  // shortened list.
  const std::vector<EnabledWorkflow> workflows = {enabled("bro", "bro"), enabled("tdd", "tdd")};
  auto failed = workflow_discovery_entries(workflows, state, codex);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workflow preset has the wrong single/panel shape");
}

// Both forms are made from one choice. The control form adds whether the configuration is
// inherited, while the plain form leaves that out although the choice carries it.
TEST(DiscoveryEntriesTest, RoleChoiceObjects) {
  const RoleChoice choice{domain::WorkflowSelection{domain::WorkflowRole::Feature, std::nullopt},
                          AgentConfig{.provider = Provider::Grok, .effort = Effort::Max}, true};
  EXPECT_EQ(text(role_choice_object(choice)),
            R"({"selection":{"role":"feature","member":null},"provider":"Grok","model":null,"effort":"Max"})");
  EXPECT_EQ(text(control_role_choice_object(choice)),
            R"({"selection":{"role":"feature","member":null},"inherited":true,"provider":"Grok","model":null,)"
            R"("effort":"Max"})");
}

TEST(FolderObjectsTest, AtMostTheCountInOrder) {
  std::vector<FolderChoice> folders;
  // 70 folders are more than the limit of 64, so f63 is the last one listed and f64 to f69 are
  // dropped from the end.
  for (int i = 0; i < 70; ++i) folders.push_back(FolderChoice{new_id(), "f" + std::to_string(i)});
  const json::Array listed = folder_objects(folders, kDiscoveryFolders);
  ASSERT_EQ(listed.size(), 64u);
  EXPECT_EQ(text(listed[63]), R"({"id":")" + folders[63].id.to_string() + R"(","name":"f63"})");
  // A list shorter than the limit comes back whole, without padding.
  EXPECT_EQ(folder_objects(std::span(folders).first(3), kDiscoveryFolders).size(), 3u);
}

// Two limits apply to a diff: a share of 32768 bytes for one file and the budget that is left for
// the list. The smaller one decides, and the cut then moves back to the start of a character.
TEST(ReviewChangeEntriesTest, DiffsShareOneBudget) {
  auto change = [](std::string diff) {
    return projects::Change{.path = "a.txt", .kind = projects::ChangeKind::Modified, .diff = std::move(diff)};
  };
  struct Case {
    std::string what;
    std::vector<projects::Change> changes;
    std::size_t budget;
    std::vector<std::size_t> shown;
    std::vector<bool> truncated;
    std::size_t left;
  };
  // One character of four bytes in UTF-8, used to place a limit in the middle of it.
  const std::string four_byte = "\xf0\x9f\x98\x80";
  const std::vector<Case> cases = {
      {"three files",
       {change(std::string(200000, 'a')), change(std::string(100000, 'b')), change(std::string(10, 'c'))},
       kReviewDiffBudget,
       {32768, 32768, 10},
       {true, true, false},
       196598},
      {"a budget too small for the first character", {change(four_byte + "x"), change("")}, 3, {0, 0}, {true, false}, 3},
      {"exactly one file's share", {change(std::string(32768, 'a'))}, kReviewDiffBudget, {32768}, {false},
       kReviewDiffBudget - 32768},
      {"cut inside a character", {change("ab" + four_byte)}, 4, {2}, {true}, 2},
  };
  // In the first case 32768 + 32768 + 10 = 65546 bytes are shown, and 262144 - 65546 leaves
  // 196598. In the last, a budget of 4 would cut the character that starts at byte 2, so 2 bytes
  // are shown and 2 remain. An empty diff is not marked as truncated, even when the budget is too
  // small for other text.
  for (const Case& c : cases) {
    // The builder lowers this variable by the bytes it shows, so each case starts from a fresh
    // copy and checks what is left at the end.
    std::size_t remaining = c.budget;
    const json::Array entries = review_change_entries(c.changes, remaining);
    ASSERT_EQ(entries.size(), c.changes.size()) << c.what;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json::Object& e = *entries[i].if_object();
      EXPECT_EQ(e.find("diff")->if_string()->size(), c.shown[i]) << c.what << " " << i;
      EXPECT_EQ(*e.find("diff_truncated")->if_bool(), c.truncated[i]) << c.what << " " << i;
    }
    EXPECT_EQ(remaining, c.left) << c.what;
  }
  std::size_t remaining = kReviewDiffBudget;
  projects::Change notice = change("d");
  notice.kind = projects::ChangeKind::Removed;
  // A change marked as a notice still shows its diff, with the mark as an extra key at the end.
  notice.notice_only = true;
  EXPECT_EQ(text(review_change_entries(std::span(&notice, 1), remaining)),
            R"([{"path":"a.txt","kind":"Removed","diff":"d","diff_truncated":false,"notice_only":true}])");
}

// ----- job status records -----

struct JobWorld {
  domain::AppState state;
  Uuid desktop = new_id();
  Uuid parent = new_id();
  Uuid lead = new_id();
  Uuid run = new_id();

  // The parent goes in first and the lead second. add_job reaches the lead as agents[1], so this
  // order must not change.
  JobWorld() {
    state.agents.push_back(domain::Agent{.id = parent, .desktop = desktop, .name = "Parent"});
    domain::Agent lead_agent{.id = lead, .desktop = desktop, .parent = parent, .name = "Lead"};
    lead_agent.status = domain::AgentStatus::Completed;
    state.agents.push_back(lead_agent);
  }
  // Adds a running task assigned to the lead and a job that points to it by id. The returned
  // reference points into a vector, so another add_job can invalidate it; tests that add a further
  // job keep a copy instead.
  domain::WorkflowJob& add_job(domain::WorkPhase phase, std::string goal = "Fix the parser") {
    const Uuid task = new_id();
    state.tasks.push_back(domain::Task{.id = task, .desktop = desktop, .goal = std::move(goal),
                                       .status = domain::TaskStatus::Running, .assigned_agent = lead,
                                       .work = domain::TaskWork{.phase = std::move(phase)}});
    // There is one lead for all jobs, so its own task is the one added last, while earlier tasks
    // still name it as their agent.
    state.agents[1].task = task;
    state.workflow_jobs.push_back(domain::WorkflowJob{.command = new_id(), .parent = parent, .task = task,
                                                      .workflow = "tdd", .install_name = "tdd"});
    return state.workflow_jobs.back();
  }
  // Gives the stored task itself, so a test can change its phase or status between two calls. The
  // job must name a task that exists, since the lookup is dereferenced.
  domain::Task& task_of(const domain::WorkflowJob& job) {
    return *state.task(job.task);
  }
  // A failure is recorded with its report and an empty object comes back. A test that expects an
  // error calls workflow_job_status directly instead.
  json::Object status(const domain::WorkflowJob& job, const JobLiveSources& live = {}) {
    auto r = workflow_job_status(state, job, live);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r->if_object() : json::Object{};
  }
};

// The key must be present, as the lookup is dereferenced. The result is JSON text, so a string
// keeps its quotes and a missing value reads null.
std::string member(const json::Object& o, std::string_view key) { return text(*o.find(key)); }

TEST(JobStatusTest, AnOpenJobHasNoResultYet) {
  JobWorld w;
  const domain::WorkflowJob job = w.add_job(domain::WorkPhase{domain::WorkPhase::Open{}});
  const json::Object s = w.status(job);
  std::vector<std::string> keys;
  for (const auto& m : s) keys.push_back(m.key);
  // The comparison covers names and order, so adding, removing or moving a field in the record
  // needs a change here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task", "agent", "workflow", "goal", "status", "phase", "summary",
                                            "error", "result", "acknowledged", "collection", "archived",
                                            "archive_available", "archive_blocker", "terminal_delivery",
                                            "snapshot_pending", "routing", "activity_error"}));
  EXPECT_EQ(member(s, "phase"), R"("open")");
  EXPECT_EQ(member(s, "status"), R"("Running")");
  // Fields without a value are written as null and not left out, so a reader finds the same keys
  // in an open job as in a finished one.
  for (const char* key : {"summary", "error", "result", "collection", "routing", "activity_error"}) {
    EXPECT_EQ(member(s, key), "null") << key;
  }
  EXPECT_EQ(member(s, "acknowledged"), "false");
  EXPECT_EQ(member(s, "archive_available"), "false");
  // The blocker explains why archiving is not available; for an open job that is the missing
  // result.
  EXPECT_EQ(member(s, "archive_blocker"), R"("Workflow result is not ready")");
}

TEST(JobStatusTest, DeliveredAcknowledgedArchivableAndLaterDeliveries) {
  JobWorld w;
  domain::WorkflowJob& job = w.add_job(domain::WorkPhase{domain::WorkPhase::Delivered{{w.run, "Fixed it"}}});
  w.task_of(job).status = domain::TaskStatus::Completed;
  // The acknowledgement stores the id of a run, not a flag. It counts as long as that id equals
  // the run of the current result.
  job.acknowledged = w.run;
  json::Object s = w.status(job);
  EXPECT_EQ(member(s, "result"), "\"" + w.run.to_string() + "\"");
  EXPECT_EQ(member(s, "summary"), R"("Fixed it")");
  EXPECT_EQ(member(s, "acknowledged"), "true");
  EXPECT_EQ(member(s, "archive_available"), "true");
  EXPECT_EQ(member(s, "archive_blocker"), "null");

  // A later delivery with another run is not acknowledged yet.
  w.task_of(job).work->phase = domain::WorkPhase{domain::WorkPhase::Delivered{{new_id(), "Fixed again"}}};
  // The stored acknowledgement has not changed, but it names the first run and the result now
  // comes from another, so it no longer counts and archiving is blocked again.
  s = w.status(job);
  EXPECT_EQ(member(s, "acknowledged"), "false");
  EXPECT_EQ(member(s, "archive_blocker"), R"("Read and acknowledge the current workflow result before archiving")");

  // An archived lead cannot be archived again, though nothing else blocks it.
  w.task_of(job).work->phase = domain::WorkPhase{domain::WorkPhase::Delivered{{w.run, "Fixed it"}}};
  // The phase is back to the acknowledged run, so the archived lead is the one thing left that can
  // make archiving unavailable.
  w.state.archived_agent_ids.insert(w.lead);
  s = w.status(job);
  EXPECT_EQ(member(s, "archived"), "true");
  EXPECT_EQ(member(s, "archive_available"), "false");
}

TEST(JobStatusTest, CancelledBlockedAndBoundedTexts) {
  JobWorld w;
  const domain::WorkflowJob cancelled = w.add_job(domain::WorkPhase{domain::WorkPhase::Cancelled{}});
  json::Object s = w.status(cancelled);
  EXPECT_EQ(member(s, "phase"), R"("cancelled")");
  EXPECT_EQ(member(s, "summary"), "null");
  // A cancelled job has no run whose id could serve as its result, so the job's own id takes that
  // place and still gives the parent something to acknowledge.
  EXPECT_EQ(member(s, "result"), member(s, "id"));

  // 2047 bytes and a two-byte character across the bound.
  const std::string reason = std::string(2047, 'r') + "\xc3\xa9" + std::string(2951, 'r');
  // A blocked phase carries both the last result and the reason, which go to the summary and the
  // error. The goal is one byte longer than its limit of 1024.
  const domain::WorkflowJob blocked =
      w.add_job(domain::WorkPhase{domain::WorkPhase::Blocked{{w.run, "Half done"}, reason}}, std::string(1025, 'g'));
  // The live sources are passed in beside the state. A collection that could not be read becomes
  // an object with an error and does not make the whole status fail.
  JobLiveSources live{.collection = std::unexpected(AppError::from_text("collection unreadable")),
                      .activity_error = std::string(3000, 'x')};
  s = w.status(blocked, live);
  EXPECT_EQ(member(s, "phase"), R"("blocked")");
  EXPECT_EQ(s.find("error")->if_string()->size(), 2047u);
  EXPECT_EQ(s.find("goal")->if_string()->size(), 1024u);
  // These are single-byte characters, so 3000 bytes are cut at exactly 2048, unlike the reason
  // above.
  EXPECT_EQ(s.find("activity_error")->if_string()->size(), 2048u);
  EXPECT_EQ(member(s, "summary"), R"("Half done")");
  EXPECT_EQ(member(s, "collection"), R"({"error":"collection unreadable"})");
  // The same field now holds a value, and the object has an outcome and a summary in place of the
  // error. With the default sources it is null, as in the open job.
  live.collection = std::optional<std::pair<projects::ApplyOutcome, std::string>>{{projects::ApplyOutcome::Conflict, "2 files"}};
  EXPECT_EQ(member(w.status(blocked, live), "collection"), R"({"outcome":"Conflict","summary":"2 files"})");

  // A task without a lead, and a job whose task has no work.
  w.task_of(blocked).assigned_agent.reset();
  // The job is a copy, but it finds the changed task through its id. Without a lead there is no
  // agent to look up, so archived is false and not null.
  s = w.status(blocked);
  EXPECT_EQ(member(s, "agent"), "null");
  EXPECT_EQ(member(s, "archived"), "false");
  w.task_of(blocked).work.reset();
  // A task that belongs to a job must have work. Its absence is reported as an internal error
  // rather than shown as a status with empty fields.
  auto broken = workflow_job_status(w.state, blocked, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Internal error: workflow job ")) << broken.error().message();
}

TEST(JobStatusTest, JobsOfAParentNewestFirst) {
  JobWorld w;
  for (int i = 0; i < 3; ++i) w.add_job(domain::WorkPhase{domain::WorkPhase::Open{}});
  // The middle job goes to another parent, so the result must skip it as well as reverse the
  // order.
  w.state.workflow_jobs[1].parent = new_id();
  const auto mine = jobs_of_parent(w.state.workflow_jobs, w.parent, std::nullopt);
  ASSERT_EQ(mine.size(), 2u);
  // The result holds pointers to the jobs in the state, not copies, so it is valid only while that
  // vector is unchanged. Later jobs stand at the end of the vector, so index 2 comes before index
  // 0.
  EXPECT_EQ(mine[0], &w.state.workflow_jobs[2]);
  EXPECT_EQ(mine[1], &w.state.workflow_jobs[0]);
  EXPECT_EQ(jobs_of_parent(w.state.workflow_jobs, w.parent, w.state.workflow_jobs[0].task).size(), 1u);
  // The task filter works together with the parent: this task exists, but its job belongs to
  // another parent, so nothing is returned.
  EXPECT_TRUE(jobs_of_parent(w.state.workflow_jobs, w.parent, w.state.workflow_jobs[1].task).empty());
}

}  // namespace
}  // namespace zintu::workflows
