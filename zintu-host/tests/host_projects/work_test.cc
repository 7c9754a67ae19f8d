// Managed work folders on a real host with real copies: each work source, the
// refusals of the reservation and a copy that fails.
#include "host_projects/work.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "host_projects/scene.h"
#include "zintu/projects/landing.h"
#include "zintu/projects/store.h"

namespace zintu::host_projects::work_test {
namespace {

using domain::WorkSource;
using host::testing::mode_of;
using host::testing::write_file;

// Each helper takes the project lock for itself and lets it go on return, so tests keep their own
// guards in inner blocks or take them after the last helper call.
class WorkTest : public testing::SceneTest {
 protected:
  // Reserves with a freshly loaded state, so changes committed just before the call are seen. The
  // worker and the task must exist and the task must have work, as all three are dereferenced
  // unchecked.
  std::expected<ProjectBinding, AppError> reserve(const Uuid& worker, const Uuid& task) {
    domain::AppState s = state();
    auto guard = projects().lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    const domain::Task* t = s.task(task);
    // Points into the local copy of the state. What the reservation commits does not show in this
    // copy, only in a later call of state().
    return reserve_managed_work(projects(), *guard, *host_, s, *s.agent(worker), *t, *t->work);
  }
  // Success becomes the word "reserved", so a reservation that should have been refused fails the
  // comparison with a readable text.
  std::string reserve_error(const Uuid& worker, const Uuid& task) {
    auto r = reserve(worker, task);
    return r ? "reserved" : r.error().message();
  }
  ProjectBinding current(const Uuid& agent) {
    auto guard = projects().lock();
    EXPECT_TRUE(guard);
    // One value() is for the lookup and the other for its result: if the lookup fails or the agent
    // has no current binding, this throws and GoogleTest fails the test.
    return current_binding_of_agent(guard->db(), agent).value().value();
  }
};

TEST_F(WorkTest, EachWorkSourceGivesAReadyCurrentBinding) {
  domain::Agent& lead = add_agent("Lead");
  // The ids are copied out at once, so nothing below depends on this reference after more agents
  // are added.
  const Uuid lead_id = lead.id;
  const Uuid worker = add_agent("Worker", lead_id).id;
  const Uuid fresh_worker = add_agent("Fresh", lead_id).id;
  const Uuid snap_worker = add_agent("Snap", lead_id).id;
  const Uuid parent_task = add_task(lead_id, WorkSource{}).id;
  const Uuid fork_task = add_task(worker, WorkSource{WorkSource::Fork{parent_task}}).id;
  const Uuid fresh_task = add_task(fresh_worker, WorkSource{}).id;
  const Uuid snap_task = add_task(snap_worker, WorkSource{WorkSource::Snapshot{lead_id}}).id;
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "main.c", "int main;\n", 0644);
  // The lead's task starts out with the default source, because a folder can be registered, and so
  // have an id, only once the host is open.
  change([&](domain::AppState& s) { s.task(parent_task)->work->source.v = WorkSource::Folder{folder.id}; });

  // The lead must come first: the fork takes its parent binding from this reservation, and the
  // snapshot job names it by id.
  auto parent = reserve(lead_id, parent_task);
  ASSERT_TRUE(parent) << parent.error().report();
  EXPECT_EQ(parent->status, BindingStatus::Ready);
  EXPECT_EQ(parent->folder, folder.id);
  EXPECT_EQ(parent->origin, BindingOrigin{});
  EXPECT_EQ(parent->source, folder.path);
  EXPECT_EQ(parent->goal, "Fix the parser");
  EXPECT_EQ(current(lead_id), *parent);
  EXPECT_EQ(host::testing::read_file(std::filesystem::path(parent->workspace) / "main.c"), "int main;\n");
  // The reservation also records the workspace on the task in the host's state. A task that has
  // one cannot be reserved again, which is why later steps reset it.
  EXPECT_EQ(state().task(parent_task)->workspace, parent->workspace);

  auto forked = reserve(worker, fork_task);
  ASSERT_TRUE(forked) << forked.error().report();
  EXPECT_EQ(forked->parent_binding, parent->id);
  // The fork's source names only a task; the folder comes from the parent's binding.
  EXPECT_EQ(forked->folder, folder.id);
  EXPECT_EQ(forked->status, BindingStatus::Ready);

  auto fresh = reserve(fresh_worker, fresh_task);
  ASSERT_TRUE(fresh) << fresh.error().report();
  // Work without a folder starts from a private directory of its own, named after the task, and
  // that directory becomes the source of the binding.
  const std::filesystem::path seed = tmp_.path() / "data" / "project-state" / "seeds" / fresh_task.to_string();
  EXPECT_EQ(fresh->origin, (BindingOrigin{BindingOrigin::NewFiles{fresh_task}}));
  EXPECT_EQ(fresh->source, seed.native());
  EXPECT_EQ(mode_of(seed), 0700u);

  // The job names the lead's current binding; a later binding of the lead
  // makes the snapshot refuse.
  change([&](domain::AppState& s) {
    s.workflow_jobs.push_back({.parent = lead_id, .task = snap_task, .snapshot_binding = parent->id});
  });
  auto snap = reserve(snap_worker, snap_task);
  ASSERT_TRUE(snap) << snap.error().report();
  EXPECT_EQ(snap->parent_binding, parent->id);
  // A random id is enough to stand for a changed parent, since the job no longer names the lead's
  // current binding.
  change([&](domain::AppState& s) { s.workflow_jobs.back().snapshot_binding = new_id().to_string(); });
  // Without this the task would be refused for having a workspace, before the snapshot is looked
  // at.
  change([&](domain::AppState& s) { s.task(snap_task)->workspace.reset(); });
  EXPECT_EQ(reserve_error(snap_worker, snap_task),
            "Snapshot parent folder changed; cancel this job and request a new handoff");
}

TEST_F(WorkTest, ASnapshotOfAnIndependentLaunchCopyIsALocalFolderAndAForkIsRefused) {
  const Uuid lead = add_agent("Lead").id;
  const Uuid snap_worker = add_agent("Snap", lead).id;
  const Uuid fork_worker = add_agent("Fork", lead).id;
  const Uuid snap_task = add_task(snap_worker, WorkSource{WorkSource::Snapshot{lead}}).id;
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  // Builds by hand the binding of a copy that was made for the agent itself and not for a task:
  // its origin is IndependentFolder and its task is left unset.
  ProjectBinding launch;
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    launch.id = new_id().to_string();
    launch.agent = lead;
    launch.desktop = desktop_;
    launch.source = folder.path;
    launch.workspace = (guard->paths().project_work / launch.id).native();
    launch.goal = "Lead";
    launch.origin.v = BindingOrigin::IndependentFolder{};
    launch.folder = folder.id;
    ASSERT_TRUE(insert_current_binding(guard->db(), launch));
    // The row is inserted first and the copy prepared after it. The callback gets the finished
    // copy and only reports success, as this launch has no task to record a workspace on.
    auto made = prepare_binding_copy(projects(), *guard, *host_, launch, nullptr, "Lead",
                                     [](const projects::WorkingCopy&) { return std::expected<void, AppError>(); });
    ASSERT_TRUE(made) << made.error().report();
  }
  change([&](domain::AppState& s) {
    s.workflow_jobs.push_back({.parent = lead, .task = snap_task, .snapshot_binding = launch.id});
  });
  auto snap = reserve(snap_worker, snap_task);
  ASSERT_TRUE(snap) << snap.error().report();
  // The snapshot does not take over the IndependentFolder origin. It gets the default origin, like
  // work on a registered folder, and keeps the folder's id.
  EXPECT_EQ(snap->origin, BindingOrigin{});
  EXPECT_EQ(snap->folder, folder.id);

  // A fork needs a parent task whose lead holds the copy.
  Uuid fork_task;
  // The host is already running, so the two tasks go in through a committed change; add_task would
  // only alter the initial scene.
  change([&](domain::AppState& s) {
    domain::Task parent{.id = new_id(), .desktop = desktop_, .goal = "p", .assigned_agent = lead};
    domain::Task child{.id = new_id(), .desktop = desktop_, .goal = "c", .assigned_agent = fork_worker,
                       .work = domain::TaskWork{WorkSource{WorkSource::Fork{parent.id}}, {}}};
    fork_task = child.id;
    s.tasks.push_back(parent);
    s.tasks.push_back(child);
    s.agent(lead)->task = parent.id;
  });
  {
    auto guard = projects().lock();
    // Ties the stored launch binding to the lead's new task, so that the fork does find a copy
    // belonging to its parent task and is refused for the origin of that copy.
    ProjectBinding tied = launch;
    tied.task = state().agent(lead)->task;
    ASSERT_TRUE(store::execute(guard->db(), "UPDATE bindings SET record=?1 WHERE id=?2",
                               {store::Text{write_binding_record(tied).value()}, store::Text{tied.id}}));
  }
  EXPECT_EQ(reserve_error(fork_worker, fork_task), "An independent launch copy cannot be inherited by managed work");
}

TEST_F(WorkTest, RefusalsComeInTheirOrder) {
  const Uuid worker = add_agent("Worker").id;
  const Uuid task = add_task(worker, WorkSource{}).id;
  start();
  const std::string not_eligible = fmt::format("Managed work task {} is not eligible for a private workspace", task.to_string());
  const std::filesystem::path seed = tmp_.path() / "data" / "project-state" / "seeds" / task.to_string();
  struct Case {
    std::string_view what;
    std::function<void(domain::AppState&)> edit;
    std::function<void()> files;
    std::string want;
  };
  // Each case gives a change of the state, a change on disk and the refusal expected. The first
  // breaks two rules at once, a workspace already set and full access, and so fixes which of them
  // is reported.
  const Case cases[] = {
      {"a task with a workspace, before the permission",
       [&](domain::AppState& s) {
         s.task(task)->workspace = "/elsewhere";
         s.agent(worker)->config.permission = domain::Permission::FullAccess;
       },
       [] {}, not_eligible},
      {"a completed task", [&](domain::AppState& s) { s.task(task)->status = domain::TaskStatus::Completed; }, [] {},
       not_eligible},
      {"a worker with full access",
       [&](domain::AppState& s) { s.agent(worker)->config.permission = domain::Permission::FullAccess; }, [] {},
       "Managed work requires private workspace permission"},
      {"a seed holding a file", [](domain::AppState&) {},
       [&] {
         // The directory itself is private, so the file left inside is the only reason to refuse
         // it.
         std::filesystem::create_directories(seed);
         ::chmod(seed.c_str(), 0700);
         write_file(seed / "left", "x");
       },
       fmt::format("The new-files seed for work {} is not empty", task.to_string())},
      {"a seed open to the group", [](domain::AppState&) {},
       [&] {
         // Files outlive a case, unlike the state, so the file of the previous case is removed
         // first; otherwise the seed would have two faults. The cases that follow use other
         // sources than new files.
         std::filesystem::remove_all(seed);
         std::filesystem::create_directories(seed);
         ::chmod(seed.c_str(), 0750);
       },
       seed.native() + " must be a host-owned private directory"},
      {"an unregistered folder",
       [&](domain::AppState& s) { s.task(task)->work->source.v = WorkSource::Folder{new_id()}; }, [] {},
       "The work's folder is not registered on this computer"},
      {"a fork of a missing task", [&](domain::AppState& s) { s.task(task)->work->source.v = WorkSource::Fork{new_id()}; },
       [] {}, "The forked parent task no longer exists"},
      {"a snapshot of a missing agent",
       [&](domain::AppState& s) { s.task(task)->work->source.v = WorkSource::Snapshot{new_id()}; }, [] {},
       "Snapshot parent is unavailable"},
  };
  // Taken once, before any case. Each case starts from this state again, so the edits do not add
  // up.
  const domain::AppState original = state();
  for (const Case& c : cases) {
    change_from(original, c.edit);
    c.files();
    EXPECT_EQ(reserve_error(worker, task), c.want) << c.what;
  }
  auto guard = projects().lock();
  EXPECT_EQ(list_bindings(guard->db())->size(), 0u) << "no refusal writes a binding";
}

TEST_F(WorkTest, TheFolderHistoryStopsAt512Bindings) {
  const Uuid worker = add_agent("Worker").id;
  const Uuid task = add_task(worker, WorkSource{}).id;
  start();
  // With 511 rows stored, the reservation below writes the 512th and is still allowed.
  fill_history(511);
  auto reserved = reserve(worker, task);
  ASSERT_TRUE(reserved) << reserved.error().report();
  // Makes the task eligible again, so that the second attempt reaches the history limit. No copy
  // here was discarded or applied, so no row can make room.
  change([&](domain::AppState& s) { s.task(task)->workspace.reset(); });
  EXPECT_EQ(reserve_error(worker, task), kHistoryLimit);
}

// Each job's lead keeps its copy as its current one once the job is over:
// at the limit, the oldest lead's copy that was discarded or applied whole
// makes room for the next job's, however many jobs a host runs.
TEST_F(WorkTest, LeadsOfFinishedJobsMakeRoomForLaterJobs) {
  constexpr int kJobs = 12;
  std::vector<std::pair<Uuid, Uuid>> jobs;  // lead, task
  for (int i = 0; i < kJobs; ++i) {
    const Uuid lead = add_agent(fmt::format("Lead {}", i)).id;
    jobs.emplace_back(lead, add_task(lead, WorkSource{}).id);
  }
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "main.c", "int main;\n", 0644);
  change([&](domain::AppState& s) {
    for (const auto& [lead, task] : jobs) s.task(task)->work->source.v = WorkSource::Folder{folder.id};
  });
  // 512 - 12 + 2 gives 502 rows, which leaves room for ten jobs. Jobs 10 and 11 find the history
  // full and succeed only if an older binding gives way.
  fill_history(512 - kJobs + 2);
  for (int i = 0; i < kJobs; ++i) {
    auto reserved = reserve(jobs[i].first, jobs[i].second);
    ASSERT_TRUE(reserved) << i << ": " << reserved.error().report();
    auto guard = projects().lock();
    // Even jobs discard their copy and odd ones apply it. The two oldest are job 0, discarded, and
    // job 1, applied, so both ways of ending a job have to free a row.
    if (i % 2 == 0) {
      ASSERT_TRUE(projects::discard_workspace(guard->copies(), *reserved->copy_id));
      continue;
    }
    // The text differs for each job, so every review has a change to apply. The copy was made in
    // this same turn, after the earlier jobs had written to the folder, so it starts from the
    // folder's present content.
    write_file(std::filesystem::path(reserved->workspace) / "main.c", fmt::format("int main = {};\n", i), 0644);
    auto review = projects::review_copy(guard->copies(), *reserved->copy_id);
    ASSERT_TRUE(review) << review.error().display();
    // The only changed file is named, so the copy counts as applied whole. The review's id ties
    // the call to the changes just reviewed.
    auto applied = projects::apply_review(guard->copies(), *reserved->copy_id, review->id, {"main.c"});
    ASSERT_TRUE(applied && applied->outcome == projects::ApplyOutcome::Applied);
  }
  // The last job is number 11, an odd one that applies its edit, so the folder ends with "int main
  // = 11;". This holds only while kJobs is even.
  EXPECT_EQ(host::testing::read_file(tmp_.path() / "src" / "main.c"), fmt::format("int main = {};\n", kJobs - 1));
  // Applying a copy does not remove its binding; the last lead still has its own, ready and
  // current.
  EXPECT_EQ(current(jobs.back().first).status, BindingStatus::Ready);
  auto guard = projects().lock();
  // 502 rows and 12 jobs would make 514, so exactly two bindings were removed: room is made one
  // row at a time and only when needed.
  EXPECT_EQ(list_bindings(guard->db())->size(), 512u);
}

TEST_F(WorkTest, AFailedCopyLeavesAFailedCurrentBinding) {
  const Uuid worker = add_agent("Worker").id;
  const Uuid task = add_task(worker, WorkSource{}).id;
  start();
  // The copy store refuses to copy a folder of private keys.
  const FolderRecord folder = register_folder(tmp_.path() / ".ssh" / "project");
  change([&](domain::AppState& s) { s.task(task)->work->source.v = WorkSource::Folder{folder.id}; });
  auto refused = reserve(worker, task);
  ASSERT_FALSE(refused);
  // The binding stays as the agent's current one after the failure, so the reason can still be
  // read from it later.
  const ProjectBinding failed = current(worker);
  EXPECT_EQ(failed.status, BindingStatus::Failed);
  EXPECT_EQ(failed.error, "unsafe or unsupported path: selected source lies inside a secret directory");
  // The returned error carries the id of that binding and the same reason that is stored in it.
  EXPECT_EQ(refused.error().message(), fmt::format("Work folder preparation {} failed: {}", failed.id, *failed.error));
  // The workspace is recorded only for a copy that succeeded, so the task does not point to a
  // folder that was never made ready.
  EXPECT_EQ(state().task(task)->workspace, std::nullopt);
}

}  // namespace
}  // namespace zintu::host_projects::work_test
