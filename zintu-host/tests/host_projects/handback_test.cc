// Handing managed work back, collecting a forked folder into its parent's
// copy, and reviewing and applying a job's result, on a real host with real
// copies and git.
#include "host_projects/handback.h"

#include <fmt/format.h>

#include "host_projects/scene.h"
#include "host_projects/work.h"

namespace zintu::host_projects::handback_test {
namespace {

using domain::AgentStatus;
using domain::TaskStatus;
using domain::WorkPhase;
using domain::WorkSource;
using host::testing::read_file;
using host::testing::write_file;
using Outcome = HandBackOutcome;

// Flattens a result into one string, so that a table row can name an error, a wait or a success in
// the same way. The last return covers what is neither Waiting nor Done, whatever its report says:
// "collected" alone does not prove that a file was applied.
std::string describe(const std::expected<Outcome, AppError>& r) {
  if (!r) return r.error().message();
  if (const auto* w = std::get_if<Outcome::Waiting>(&r->v)) return "waiting: " + w->text;
  if (std::holds_alternative<Outcome::Done>(r->v)) return "done";
  return "collected";
}

// A lead working on a registered folder, and a worker delegated by it on a
// fork of the lead's folder; both folders prepared.
class HandBackTest : public testing::SceneTest {
 protected:
  // The order matters. The lead's task is added first because the worker's fork source names its
  // id. The folder is registered after the start, so the lead's task begins with an empty source
  // and gets the folder through change() below. The lead's binding is reserved before the
  // worker's, so that the fork finds its parent already prepared.
  void SetUp() override {
    SceneTest::SetUp();
    lead_ = add_agent("Lead").id;
    worker_ = add_agent("Worker", lead_).id;
    lead_task_ = add_task(lead_, WorkSource{}).id;
    task_ = add_task(worker_, WorkSource{WorkSource::Fork{lead_task_}}).id;
    start();
    folder_ = register_folder(tmp_.path() / "src");
    write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
    change([&](domain::AppState& s) { s.task(lead_task_)->work->source.v = WorkSource::Folder{folder_.id}; });
    lead_binding_ = reserve(lead_, lead_task_);
    child_binding_ = reserve(worker_, task_);
  }
  // Works on a local snapshot of the state, so the agent and task pointers stay valid for the
  // whole call. The guard is held until return, which means a caller must not hold the lock
  // already. A failure is recorded with EXPECT and yields an empty binding, since ASSERT cannot be
  // used in a function that returns a value.
  ProjectBinding reserve(const Uuid& agent, const Uuid& task) {
    domain::AppState s = state();
    auto guard = projects().lock();
    const domain::Task* t = s.task(task);
    auto r = reserve_managed_work(projects(), *guard, *host_, s, *s.agent(agent), *t, *t->work);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : ProjectBinding{};
  }
  // The worker's return run ended and its task completed.
  void returned(const Uuid& agent, const Uuid& task) {
    // Status, phase and agent change in one edit, so that the state never shows a returning task
    // whose agent has not finished. The phase carries run_, the id that hand_back() passes by
    // default.
    change([&](domain::AppState& s) {
      s.task(task)->status = TaskStatus::Completed;
      s.task(task)->work->phase.v = WorkPhase::Returning{{run_, "done"}};
      s.agent(agent)->status = AgentStatus::Completed;
    });
  }
  // Without a run argument this asks for run_, which matches what returned() stored. The run check
  // therefore passes unless a test puts another run into the phase.
  std::expected<Outcome, AppError> hand_back(const Uuid& task, std::optional<Uuid> run = std::nullopt) {
    return hand_back_work(projects(), *host_, task, run.value_or(run_));
  }

  Uuid lead_, worker_, lead_task_, task_;
  // Made anew with each fixture object, and so for each test. The phases and the hand back calls
  // of one test share it.
  Uuid run_ = new_id();
  FolderRecord folder_;
  ProjectBinding lead_binding_, child_binding_;
};

TEST_F(HandBackTest, ForkedWorkIsCollectedIntoTheParentsCopy) {
  // The edit goes into the worker's copy. The lead's copy still has to receive it, which is what
  // the hand back is asked to do.
  write_file(std::filesystem::path(child_binding_.workspace) / "a.txt", "two\n", 0644);
  returned(worker_, task_);
  auto outcome = hand_back(task_);
  ASSERT_TRUE(outcome) << outcome.error().report();
  // A null pointer here means that the call succeeded with another outcome, which describe() then
  // names in the failure text.
  const auto* collected = std::get_if<Outcome::Collected>(&outcome->v);
  ASSERT_NE(collected, nullptr) << describe(outcome);
  EXPECT_EQ(collected->report.outcome, projects::ApplyOutcome::Applied);
  EXPECT_EQ(collected->report.applied, std::vector<std::string>{"a.txt"});
  // The lead's working copy is read here, not the registered folder under src: collecting goes one
  // level up.
  EXPECT_EQ(read_file(std::filesystem::path(lead_binding_.workspace) / "a.txt"), "two\n");
  EXPECT_EQ(merge_outcome_summary(collected->report).first, projects::ApplyOutcome::Applied);

  // The lead's own work on the registered folder is confirmed as it is,
  // once its forked subtask was delivered.
  returned(lead_, lead_task_);
  // Collecting the files did not by itself mark the subtask as delivered. Its phase is still
  // Returning, so the lead has to wait until the edit below sets Delivered.
  EXPECT_EQ(describe(hand_back(lead_task_)),
            fmt::format("waiting: Waiting for subtask {} to hand back its work", task_.to_string()));
  change([&](domain::AppState& s) { s.task(task_)->work->phase.v = WorkPhase::Delivered{{run_, "done"}}; });
  EXPECT_EQ(describe(hand_back(lead_task_)), "done");
}

// The fixture starts each row from a return that is ready to be collected, and the row's edit
// spoils one thing. The answer then shows which rule took hold.
TEST_F(HandBackTest, RulesApplyInTheirOrder) {
  returned(worker_, task_);
  const Uuid other_run = new_id();
  struct Case {
    std::string_view what;
    // Applied to a copy of the ready state, not to what the row before left behind.
    std::function<void(domain::AppState&)> edit;
    std::string want;
  };
  // Note which obstacles are waits and which are errors. A lead that is Running gives a wait, as
  // it may still stop, while a lead that is Completed but still has a run set gives an error. The
  // same goes for subtasks: an open one gives a wait, a cancelled one does not hold the work back.
  const Case cases[] = {
      {"delivered", [&](domain::AppState& s) { s.task(task_)->work->phase.v = WorkPhase::Delivered{{run_, "x"}}; },
       fmt::format("Work {} is delivered; only returning work can be handed back", task_.to_string())},
      {"another run", [&](domain::AppState& s) { s.task(task_)->work->phase.v = WorkPhase::Returning{{other_run, "x"}}; },
       fmt::format("The return for work {} belongs to run {}, not {}", task_.to_string(), other_run.to_string(), run_.to_string())},
      {"a running lead", [&](domain::AppState& s) { s.agent(worker_)->status = AgentStatus::Running; },
       "waiting: Waiting for the work lead to stop"},
      {"a lead still holding a run", [&](domain::AppState& s) { s.agent(worker_)->run = new_id(); },
       fmt::format("Only a successfully finished return run can hand back work {}", task_.to_string())},
      {"a running subtask agent",
       [&](domain::AppState& s) {
         // Copying the worker fills the remaining fields with usable values. The task is then
         // cleared, so that the new agent is tied to the work by its parent alone. Cancelling
         // counts as not yet stopped.
         domain::Agent sub = *s.agent(worker_);
         // A fixed id, because the expected message spells it out.
         sub.id = Uuid::parse("99999999-9999-4999-8999-999999999999").value();
         sub.parent = worker_;
         sub.task.reset();
         sub.status = AgentStatus::Cancelling;
         s.agents.push_back(sub);
       },
       "waiting: Waiting for subtask agent 99999999-9999-4999-8999-999999999999 to stop"},
      {"an open forked subtask",
       [&](domain::AppState& s) {
         // The phase is left at its default, which is neither delivered nor cancelled, so this
         // fork still counts as open.
         s.tasks.push_back({.id = Uuid::parse("88888888-8888-4888-8888-888888888888").value(), .desktop = desktop_,
                            .goal = "sub", .work = domain::TaskWork{WorkSource{WorkSource::Fork{task_}}, {}}});
       },
       "waiting: Waiting for subtask 88888888-8888-4888-8888-888888888888 to hand back its work"},
      {"a cancelled forked subtask",
       [&](domain::AppState& s) {
         // A random id is enough here, since the expected answer does not name the subtask.
         s.tasks.push_back({.id = new_id(), .desktop = desktop_, .goal = "sub",
                            .work = domain::TaskWork{WorkSource{WorkSource::Fork{task_}},
                                                     WorkPhase{WorkPhase::Cancelled{}}}});
       },
       "collected"},
  };
  const domain::AppState original = state();
  for (const Case& c : cases) {
    // Starting again from the original keeps edits from adding up. Otherwise the subtask agent
    // pushed by one row would still hold back the rows after it.
    change_from(original, c.edit);
    EXPECT_EQ(describe(hand_back(task_)), c.want) << c.what;
  }
}

// The steps build on one another, and each obstacle is taken away or replaced before the next is
// tried. The inner blocks matter: they release the admission or the lock before hand_back() is
// called or the next step begins.
TEST_F(HandBackTest, TerminalsBindingsAndDeletionHoldTheHandBack) {
  returned(worker_, task_);
  {
    // The admission lasts as long as this variable. The hand back is tried inside the block for
    // that reason, and after the block the terminals are no longer the answer.
    auto launch = projects().terminals().admit(worker_);
    ASSERT_TRUE(launch);
    EXPECT_EQ(describe(hand_back(task_)),
              "waiting: Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }
  {
    auto guard = projects().lock();
    // The lead's id is entered, not that of the worker whose work is handed back. A deletion under
    // way for the lead is enough to hold the fork.
    guard->deleting().insert(lead_);
  }
  EXPECT_EQ(describe(hand_back(task_)), "waiting: Workspace deletion is in progress");
  {
    auto guard = projects().lock();
    // Without this the deletion of the step before would still be in place beside the failed
    // binding.
    guard->deleting().clear();
    ProjectBinding failed = child_binding_;
    failed.status = BindingStatus::Failed;
    failed.error = "copy broke";
    ASSERT_TRUE(update_binding_record(guard->db(), failed));
  }
  EXPECT_EQ(describe(hand_back(task_)), "Work folder preparation did not complete: copy broke");
  {
    auto guard = projects().lock();
    // Copied from the fixture's binding again, not from the failed one, so it has no error text.
    // The message then falls back to "preparation was interrupted".
    ProjectBinding interrupted = child_binding_;
    interrupted.status = BindingStatus::Interrupted;
    ASSERT_TRUE(update_binding_record(guard->db(), interrupted));
  }
  EXPECT_EQ(describe(hand_back(task_)), "Work folder preparation did not complete: preparation was interrupted");
}

TEST_F(HandBackTest, AJobResultIsReviewedAndAppliedByItsStarter) {
  const Uuid starter = Uuid::parse("77777777-7777-4777-8777-777777777777").value();
  change([&](domain::AppState& s) {
    domain::Agent a;
    a.id = starter;
    a.desktop = desktop_;
    a.name = "Starter";
    a.config.permission = domain::Permission::FullAccess;
    s.agents.push_back(a);
    // The job ties the starter, as its parent, to the lead's task. Nothing is acknowledged yet, so
    // rows that do not set it meet that refusal unless an earlier rule answers first.
    s.workflow_jobs.push_back({.command = new_id(), .parent = starter, .task = lead_task_});
    s.task(lead_task_)->work->phase.v = WorkPhase::Delivered{{run_, "done"}};
  });
  struct Case {
    std::string_view what;
    std::function<void(domain::AppState&)> edit;
    Uuid asking;
    std::string want;
  };
  // The rows also show precedence. The confined starter and the returning job have no
  // acknowledgement either, yet they get the permission and the phase answers, so both of those
  // are checked before the acknowledgement.
  const Case cases[] = {
      {"another agent's job", [](domain::AppState&) {}, worker_, "Workflow job belongs to another agent"},
      {"a confined starter",
       [&](domain::AppState& s) { s.agent(starter)->config.permission = domain::Permission::Workspace; }, starter,
       "Only an agent with Full Access can review or apply job results. Ask the user to use Files & history"},
      {"not acknowledged", [](domain::AppState&) {}, starter, "Read and acknowledge this job's result first"},
      {"acknowledged for another result", [&](domain::AppState& s) { s.workflow_jobs.back().acknowledged = new_id(); },
       starter, "Read and acknowledge this job's result first"},
      {"still returning",
       [&](domain::AppState& s) { s.task(lead_task_)->work->phase.v = WorkPhase::Returning{{run_, "x"}}; }, starter,
       "This job has not handed back a result yet"},
  };
  const domain::AppState original = state();
  for (const Case& c : cases) {
    change_from(original, c.edit);
    auto r = review_job_result(projects(), *host_, c.asking, lead_task_);
    EXPECT_EQ(r ? "reviewed" : r.error().message(), c.want) << c.what;
  }

  // The acknowledgement has to name the run of the delivered phase. The row above with a new id
  // shows that just any acknowledgement is not enough.
  change_from(original, [&](domain::AppState& s) { s.workflow_jobs.back().acknowledged = run_; });
  write_file(std::filesystem::path(lead_binding_.workspace) / "a.txt", "three\n", 0644);
  write_file(std::filesystem::path(lead_binding_.workspace) / "b.txt", "new\n", 0644);
  {
    // An agent being started holds its files.
    auto claim = host_->runs->claim(lead_);
    // Two checks in one: the call itself must succeed, and it must have yielded a claim. The claim
    // ends with the block, after which the same review goes through.
    ASSERT_TRUE(claim && *claim);
    auto held = review_job_result(projects(), *host_, starter, lead_task_);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "Stop the associated agent and its terminals before changing workspace files");
  }
  auto reviewed = review_job_result(projects(), *host_, starter, lead_task_);
  ASSERT_TRUE(reviewed) << reviewed.error().report();
  EXPECT_EQ(reviewed->second, folder_.path);
  EXPECT_EQ(projects::review_paths(reviewed->first), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Applies one of the two reviewed paths, under the id of the review just made. The outcome is
  // still Applied, and b.txt stays in the working copy without reaching the folder.
  auto applied = apply_binding(projects(), *host_, lead_binding_.id, reviewed->first.id, {"a.txt"});
  ASSERT_TRUE(applied) << applied.error().report();
  EXPECT_EQ(applied->outcome, projects::ApplyOutcome::Applied);
  EXPECT_EQ(read_file(tmp_.path() / "src" / "a.txt"), "three\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "src" / "b.txt"));
}

TEST_F(HandBackTest, NewFilesAndUnpreparedBindingsAreNotApplied) {
  const Uuid fresh_worker = Uuid::parse("66666666-aaaa-4aaa-8aaa-666666666666").value();
  const Uuid fresh_task = new_id();
  change([&](domain::AppState& s) {
    // Copies the worker but gives it its own id and task. The task's work is left at its defaults,
    // with neither a folder nor a fork as its source.
    domain::Agent a = *s.agent(worker_);
    a.id = fresh_worker;
    a.task = fresh_task;
    s.agents.push_back(a);
    s.tasks.push_back({.id = fresh_task, .desktop = desktop_, .goal = "new", .status = TaskStatus::Running,
                       .assigned_agent = fresh_worker, .work = domain::TaskWork{}});
  });
  const ProjectBinding fresh = reserve(fresh_worker, fresh_task);
  EXPECT_TRUE(review_binding(projects(), *host_, fresh.id)) << "new files are reviewed";
  // Neither the review id nor the path exists. The answer is about the missing original folder, so
  // that rule is reached before either of them matters.
  auto applied = apply_binding(projects(), *host_, fresh.id, "r", {"x"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "New-files work has no original folder to apply to; its files stay in the working copy and can be "
            "reviewed but not applied");
  {
    auto guard = projects().lock();
    ProjectBinding failed = child_binding_;
    failed.status = BindingStatus::Failed;
    ASSERT_TRUE(update_binding_record(guard->db(), failed));
  }
  // The same failed status reads differently here than in a hand back: the message is shorter and
  // has no reason appended.
  auto reviewed = review_binding(projects(), *host_, child_binding_.id);
  ASSERT_FALSE(reviewed);
  EXPECT_EQ(reviewed.error().message(), "Folder preparation did not complete");
}

}  // namespace
}  // namespace zintu::host_projects::handback_test
