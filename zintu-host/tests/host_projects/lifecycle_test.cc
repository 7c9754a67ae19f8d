// Managed work from start to result on a real host with the production
// rules: work and jobs are started, returned and delivered by committed
// commands and reported run ends; the lead's folder is prepared through the
// runtime's lookup, handed back, collected with a real merge, then reviewed
// and applied to the registered folder.
#include <fmt/format.h>

#include "host_projects/handback.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"

namespace zintu::host_projects::lifecycle_test {
namespace {

using domain::Permission;
using domain::Principal;
using domain::WorkSource;
using host::testing::read_file;
using host::testing::write_file;
using Outcome = HandBackOutcome;
using testing::StartedWork;

// Takes managed work through its whole course on a real host: a folder is prepared for the lead,
// changed, returned, handed back, and then either reviewed and applied or merged into a parent's
// copy. The helpers turn each step's result into text, so a test can ask too early, check the
// reason for the wait or refusal, supply what was missing and ask again. The order matters
// throughout: the work is returned, its run ends, it is handed back, its delivery is reported and
// its result acknowledged, and only then can it be reviewed.
class LifecycleTest : public testing::RealHostTest {
 protected:
  // The first request prepares the folder. GoogleTest's ASSERT macros cannot be used in a function
  // that returns a value, so a failure is recorded, an empty folder is returned and the test runs
  // on.
  WorkFolder work_folder(const Uuid& agent) {
    auto folder = agent_work_folder(projects(), *host_, agent);
    EXPECT_TRUE(folder) << folder.error().report();
    if (!folder || !*folder) {
      ADD_FAILURE() << "no work folder";
      return {};
    }
    return **folder;
  }
  // Performs a real hand-back on each call, not just a query. A refusal gives its bare message and
  // a wait is prefixed with "waiting: ", so the two cannot be confused; any outcome other than
  // waiting or collected reads "done".
  std::string hand_back_text(const testing::StartedWork& w, const Uuid& run) {
    auto outcome = hand_back_work(projects(), *host_, w.task, run);
    if (!outcome) return outcome.error().message();
    if (const auto* wait = std::get_if<Outcome::Waiting>(&outcome->v)) return "waiting: " + wait->text;
    if (std::holds_alternative<Outcome::Collected>(outcome->v)) return "collected";
    return "done";
  }
  std::string review_text(const Uuid& agent, const Uuid& task) {
    auto review = review_job_result(projects(), *host_, agent, task);
    return review ? "reviewed" : review.error().message();
  }
  // A job of a Full Access agent on a registered folder holding main.c.
  struct FolderJob {
    // The tests unpack these four fields with structured bindings, which go by position: a new
    // order here would give their names other values.
    std::filesystem::path src;
    FolderRecord folder;
    Uuid starter;
    StartedWork job;
  };
  // The folder must be registered before the job starts, because the job's source names it by id,
  // and main.c must be there before work_folder copies it.
  FolderJob start_folder_job() {
    FolderJob out;
    out.src = tmp_.path() / "src";
    out.folder = register_folder(out.src);
    write_file(out.src / "main.c", "int main;\n", 0644);
    out.starter = create_agent("Starter", Permission::FullAccess);
    enable_workflows();
    out.job = start_job(out.starter, WorkSource{WorkSource::Folder{out.folder.id}});
    return out;
  }
  // The job's run finished, its work handed back and delivered, and the
  // result acknowledged by `starter`: ready to review.
  void deliver_job(const StartedWork& job, const Uuid& starter) {
    // Work that is still open or whose run has not ended is not handed back, so this has to come
    // before the hand-back.
    finish(job);
    EXPECT_EQ(hand_back_text(job, job.run), "done");
    report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});
    acknowledge(starter, job.task);
  }
};

TEST_F(LifecycleTest, AFolderJobIsPreparedHandedBackReviewedAndApplied) {
  const auto [src, folder, starter, job] = start_folder_job();

  const WorkFolder lead_folder = work_folder(job.lead);
  EXPECT_FALSE(lead_folder.independent_copy);
  EXPECT_EQ(read_file(std::filesystem::path(lead_folder.workspace) / "main.c"), "int main;\n");
  // Preparing the folder also records its path on the task, where other parts of the host can read
  // it.
  EXPECT_EQ(state().task(job.task)->workspace, lead_folder.workspace);
  const ProjectBinding binding = current(job.lead).value();
  EXPECT_EQ(binding.folder, folder.id);
  EXPECT_EQ(binding.status, BindingStatus::Ready);
  // Asked again, the runtime gets the same folder and nothing new is reserved.
  EXPECT_EQ(work_folder(job.lead), lead_folder);
  // An unchanged binding id shows that the second request found the existing binding and did not
  // replace it with an equal one.
  EXPECT_EQ(current(job.lead)->id, binding.id);
  write_file(std::filesystem::path(lead_folder.workspace) / "main.c", "int main(void) { return 0; }\n", 0644);

  const std::string task = job.task.to_string();
  // The run is the right one here, so the refusal is about the state of the work: the lead has not
  // returned it yet.
  EXPECT_EQ(hand_back_text(job, job.run), fmt::format("Work {} is open; only returning work can be handed back", task));
  commit(Principal::agent(job.lead), commands::Action{commands::Action::ReturnWork{.task = job.task, .summary = "ok"}});
  const Uuid other_run = new_id();
  // A return belongs to the run that made it, so another run's id is refused even though the work
  // is now returning.
  EXPECT_EQ(hand_back_text(job, other_run), fmt::format("The return for work {} belongs to run {}, not {}", task,
                                                       job.run.to_string(), other_run.to_string()));
  // The work is returned but its run has not been reported as ended. That is a wait, not an error,
  // and the same call may be repeated.
  EXPECT_EQ(hand_back_text(job, job.run), "waiting: Waiting for the work lead to stop");
  // Returning the work closes the lead's folder at once, before the hand-back has taken place.
  EXPECT_EQ(agent_work_folder(projects(), *host_, job.lead).error().message(),
            fmt::format("Work {} is returning; it grants no workspace until it is open again", task));
  finish_run(job);
  {
    // The run has ended, but a reserved terminal could still write to the folder. The reservation
    // ends with this block, and the next hand-back goes through.
    auto terminal = reserve_terminal_launch(projects(), job.lead);
    ASSERT_TRUE(terminal) << terminal.error().report();
    EXPECT_EQ(hand_back_text(job, job.run),
              "waiting: Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }
  EXPECT_EQ(hand_back_text(job, job.run), "done");
  report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});

  // Ownership is checked before acknowledgement: main_ did not start the job, while starter did
  // and is only told to read the result.
  EXPECT_EQ(review_text(main_, job.task), "Workflow job belongs to another agent");
  EXPECT_EQ(review_text(starter, job.task), "Read and acknowledge this job's result first");
  acknowledge(starter, job.task);
  auto review = review_job_result(projects(), *host_, starter, job.task);
  ASSERT_TRUE(review) << review.error().report();
  // The second half of the review names the folder an apply would write to, here the registered
  // one and not the working copy.
  EXPECT_EQ(review->second, src.native());
  ASSERT_EQ(projects::review_paths(review->first), std::vector<std::string>{"main.c"});

  {
    // A claim on the lead's run blocks the apply, although starter is the one asking. The empty
    // path list stands for every file of the review.
    auto claim = host_->runs->claim(job.lead);
    ASSERT_TRUE(claim && *claim);
    auto refused = apply_work_to_folder(projects(), *host_, starter, job.task, review->first.id, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Stop the associated agent and its terminals before changing workspace files");
  }
  auto applied = apply_work_to_folder(projects(), *host_, starter, job.task, review->first.id, {"main.c"});
  ASSERT_TRUE(applied) << applied.error().report();
  EXPECT_EQ(applied->outcome, projects::ApplyOutcome::Applied);
  EXPECT_EQ(read_file(src / "main.c"), "int main(void) { return 0; }\n");
}

TEST_F(LifecycleTest, AJobThatChangedNothingIsAnsweredWhenAppliedWhole) {
  // The folder is prepared below but nothing is written to it, so the copy equals its source and
  // the review has no paths.
  const auto [src, folder, starter, job] = start_folder_job();
  (void)work_folder(job.lead);
  deliver_job(job, starter);
  auto review = review_job_result(projects(), *host_, starter, job.task);
  ASSERT_TRUE(review) << review.error().report();
  ASSERT_EQ(projects::review_paths(review->first), std::vector<std::string>{});
  // Every file of a review that holds none: nothing to write, and said so.
  auto whole = apply_work_to_folder(projects(), *host_, starter, job.task, review->first.id, {});
  ASSERT_TRUE(whole) << whole.error().report();
  // An apply with nothing to do counts as Applied with both lists empty; it is neither an error
  // nor a conflict.
  EXPECT_EQ(whole->outcome, projects::ApplyOutcome::Applied);
  EXPECT_EQ(whole->applied, std::vector<std::string>{});
  EXPECT_EQ(whole->conflicts, std::vector<std::string>{});
  EXPECT_EQ(read_file(src / "main.c"), "int main;\n");
}

TEST_F(LifecycleTest, NewFilesAreReviewedButNeverApplied) {
  const Uuid starter = create_agent("Starter", Permission::FullAccess);
  enable_workflows();
  const StartedWork job = start_job(starter, WorkSource{WorkSource::Fresh{}});
  // main_ starts this second job, which separates the refusals below: the lead is not the job's
  // owner, main_ owns it but lacks Full Access, and starter passes both checks but its own job has
  // no result yet.
  const StartedWork confined = start_job(main_, WorkSource{WorkSource::Fresh{}});
  EXPECT_EQ(review_text(confined.lead, confined.task), "Workflow job belongs to another agent");
  EXPECT_EQ(review_text(main_, confined.task),
            "Only an agent with Full Access can review or apply job results. Ask the user to use Files & history");
  EXPECT_EQ(review_text(starter, job.task), "This job has not handed back a result yet");

  const WorkFolder folder = work_folder(job.lead);
  // Work on new files has no folder to copy, so it is given a seed directory named after its task,
  // which becomes the source of its binding.
  const std::filesystem::path seed = tmp_.path() / "data" / "project-state" / "seeds" / job.task.to_string();
  EXPECT_EQ(current(job.lead)->source, seed.native());
  // Mode 0700 keeps the seed directory to its owner.
  EXPECT_EQ(host::testing::mode_of(seed), 0700u);
  write_file(std::filesystem::path(folder.workspace) / "notes.md", "# Plan\n", 0644);
  deliver_job(job, starter);

  auto review = review_job_result(projects(), *host_, starter, job.task);
  ASSERT_TRUE(review) << review.error().report();
  // Without an original folder the review names no target, though its files can still be listed.
  EXPECT_EQ(review->second, std::nullopt);
  EXPECT_EQ(projects::review_paths(review->first), std::vector<std::string>{"notes.md"});
  auto applied = apply_work_to_folder(projects(), *host_, starter, job.task, review->first.id, {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "New-files work has no original folder to apply to");
  // Applying by binding id goes past the job's own checks, so this path has to refuse by itself,
  // and does so with a longer text.
  auto direct = apply_binding(projects(), *host_, current(job.lead)->id, review->first.id, {"notes.md"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "New-files work has no original folder to apply to; its files stay in the working copy and can be reviewed "
            "but not applied");
  // The refused applies must not have written to the seed either, although it is the binding's
  // source.
  EXPECT_FALSE(std::filesystem::exists(seed / "notes.md"));
}

TEST_F(LifecycleTest, AHelpersForkIsCollectedIntoItsLeadsCopy) {
  const std::filesystem::path src = tmp_.path() / "src";
  const FolderRecord folder = register_folder(src);
  write_file(src / "main.c", "int main;\n", 0644);
  const StartedWork work = start_work(main_, WorkSource{WorkSource::Folder{folder.id}});
  // The lead's folder is prepared before the helper's, because a fork needs a binding of its
  // parent to copy from.
  const WorkFolder lead_folder = work_folder(work.lead);
  const StartedWork helper = delegate(work.lead);
  const WorkFolder helper_folder = work_folder(helper.lead);
  // The helper's binding points to the lead's, and that link decides where its files are
  // collected.
  EXPECT_EQ(current(helper.lead)->parent_binding, current(work.lead)->id);
  EXPECT_NE(helper_folder.workspace, lead_folder.workspace);
  auto associated = agent_project_binding(projects(), *host_, helper.lead);
  ASSERT_TRUE(associated) << associated.error().report();
  EXPECT_EQ(associated->folder, folder.id);
  ASSERT_EQ(associated->folders.size(), 1u);
  write_file(std::filesystem::path(helper_folder.workspace) / "parser.c", "int parse;\n", 0644);

  // The helper returns; its folder is collected once the lead's run ended too.
  commit(Principal::agent(helper.lead), commands::Action{commands::Action::ReturnWork{.task = helper.task, .summary = "ok"}});
  finish_run(helper);
  // Collecting reads the helper's copy and writes to the lead's, so both runs must have ended;
  // here the lead's is still going.
  EXPECT_EQ(hand_back_text(helper, helper.run), "waiting: Waiting for parent and child to stop");
  finish_run(work);
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    // The mark is set on the lead, not on the helper, and still holds back the helper's work,
    // because the lead's copy would receive the files.
    guard->deleting().insert(work.lead);
  }
  EXPECT_EQ(hand_back_text(helper, helper.run), "waiting: Workspace deletion is in progress");
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    guard->deleting().clear();
  }
  auto collected = hand_back_work(projects(), *host_, helper.task, helper.run);
  ASSERT_TRUE(collected) << collected.error().report();
  const auto* merged = std::get_if<Outcome::Collected>(&collected->v);
  // GoogleTest evaluates a streamed message only when its check fails, so the hand-back in it is
  // not repeated in a passing run.
  ASSERT_NE(merged, nullptr) << hand_back_text(helper, helper.run);
  EXPECT_EQ(merged->report.outcome, projects::ApplyOutcome::Applied);
  EXPECT_EQ(read_file(std::filesystem::path(lead_folder.workspace) / "parser.c"), "int parse;\n");

  report(commands::RuntimeEvent::WorkDelivered{.task = helper.task, .run = helper.run});

  // A message starts the lead's next run, which returns the work.
  const commands::Receipt next = commit(Principal::user(), commands::Action{commands::Action::SendMessage{
                                                               .agent = work.lead, .body = "Return it"}});
  // The receipt of the message carries the id of the run it started. Agent and task stay the same,
  // because the lead's work was never returned and is still open.
  const StartedWork again{work.lead, work.task, next.id};
  finish(again);
  // The lead has no parent copy to merge into, so this reads "done" where the helper's hand-back
  // was collected.
  EXPECT_EQ(hand_back_text(again, again.run), "done");
}

}  // namespace
}  // namespace zintu::host_projects::lifecycle_test
