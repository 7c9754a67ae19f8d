// Where an agent works, asked on a real host with real copies: direct folder
// choice, terminal folders by copy status, the association lookup along
// bindings, work folders of work that is not open, snapshots of the current
// copy and branches saved in a copy's private repository.
#include "host_projects/lookups.h"

#include <cstdlib>

#include <fmt/format.h>

#include "host_projects/handback.h"
#include "host_projects/launch.h"
#include "host_projects/real_host.h"
#include "zintu/projects/store.h"

namespace zintu::host_projects::lookups_test {
namespace {

using domain::Principal;
using domain::WorkSource;
using host::testing::write_file;
using testing::StartedWork;

// Checks what the host answers when asked where an agent works: in a folder chosen directly, in a
// private copy or in no folder at all. The helpers reduce an answer to text or to a plain value,
// and the tests bring about each state either through the host's own calls or, where those would
// refuse, by inserting a row into the store. Most tests ask the same question again after changing
// one thing. Claims, reservations and guards are kept in short blocks, so that they end before the
// next question.
class LookupsTest : public testing::RealHostTest {
 protected:
  std::string choose(const Uuid& agent, const Uuid& folder, const Principal& who = Principal::user()) {
    auto chosen = choose_direct_folder(projects(), *host_, who, desktop_, agent, folder);
    return chosen ? "chosen" : chosen.error().message();
  }
  // An SQL count without grouping gives exactly one row, so the inner value is there even for an
  // empty table; the outer one would be missing on a query error.
  std::int64_t direct_rows() {
    auto guard = projects().lock();
    EXPECT_TRUE(guard);
    return store::query_row(guard->db(), "SELECT count(*) FROM direct_folders", {},
                            [](const store::Row& row) { return row.integer(0); })
        .value()
        .value();
  }
  // An agent without a folder is a success holding nothing and reads "none", while a refusal gives
  // its message.
  std::string terminal(const Uuid& agent) {
    auto folder = terminal_launch_folder(projects(), agent);
    if (!folder) return folder.error().message();
    return *folder ? (*folder)->cwd : "none";
  }
  //! A registered folder holding a git repository with one commit.
  FolderRecord git_folder(const std::string& name) {
    const std::filesystem::path dir = tmp_.path() / name;
    std::filesystem::create_directories(dir);
    write_file(dir / "main.c", "int main;\n", 0644);
    // The identity is passed on the command line, so the commit does not depend on the machine's
    // git settings. The steps are joined with &&, so one failure makes the status nonzero. The
    // path stands in single quotes and must not contain one.
    const std::string git = fmt::format(
        "cd '{}' && git init -q && git add . && git -c user.name=t -c user.email=t@t commit -qm init", dir.native());
    EXPECT_EQ(std::system(git.c_str()), 0);
    return register_folder(dir);
  }
  // Returns an empty binding when the launch fails, after recording the failure, because the
  // caller goes on using the result.
  ProjectBinding launch_copy(const Uuid& agent, const FolderRecord& folder) {
    auto made = prepare_launch_copy(projects(), *host_, Principal::user(), desktop_, agent, folder.id);
    EXPECT_TRUE(made) << made.error().report();
    return made ? *made : ProjectBinding{};
  }
};

// The agent of a copy that left files out is told which and why; a long
// list names what fits and counts the rest.
TEST(LeftOutNotice, NamesTheFilesAndTheLimit) {
  // With nothing left out there is no notice at all, not one with an empty list.
  EXPECT_EQ(left_out_notice({}, 16u << 20), "");
  // The limit is passed in bytes and shown in a fitting unit: 16 << 20 is 16777216 bytes, or 16
  // MiB.
  EXPECT_EQ(left_out_notice({"assets/intro.mp4", "data.csv"}, 16u << 20),
            "Left out of this private copy, each being larger than the copy's limit of 16 MiB for one file: "
            "assets/intro.mp4, data.csv. They are not deleted: git in this copy skips them, the user's folder keeps "
            "them, and reviews, branches and applies leave them as they are. Do not recreate them here.");
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(fmt::format("big/{:04}.bin", i));
  const std::string notice = left_out_notice(many, 1024);
  EXPECT_NE(notice.find("limit of 1 KiB for one file: big/0000.bin, big/0001.bin"), std::string::npos) << notice;
  // The names may fill 2048 characters. Each takes 12 plus 2 for the separator, which the last one
  // does not need, hence the added 2: 2050 / 14 = 146. They use 146 * 14 - 2 = 2042, a further
  // name would need 2056, and 854 are left to be counted.
  const std::size_t named = (2048 + 2) / 14;  // "big/NNNN.bin" and ", "
  EXPECT_NE(notice.find(fmt::format(" and {} more.", 1000 - named)), std::string::npos) << notice;
  // Bounds the whole text, fixed wording included, however many files were left out.
  EXPECT_LT(notice.size(), 2400u);
}

TEST_F(LookupsTest, ADirectFolderIsChosenOnceForAnUnopenedIndependentAgent) {
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  const FolderRecord other = register_folder(tmp_.path() / "other");
  const Uuid agent = create_agent("Direct");

  EXPECT_EQ(choose(agent, folder.id, Principal::device(new_id())), "Account sharing is unavailable");
  EXPECT_EQ(choose(main_, folder.id), "Only independent agents can work directly in a chosen folder");
  EXPECT_EQ(choose(agent, new_id()), "The folder is no longer registered");
  EXPECT_EQ(choose(agent, folder.id), "chosen");
  // Choosing the same folder again succeeds without a second row, so a repeated request does no
  // harm; only a different folder is refused.
  EXPECT_EQ(choose(agent, folder.id), "chosen");
  EXPECT_EQ(direct_rows(), 1);
  EXPECT_EQ(choose(agent, other.id), "An agent's launch folder cannot be changed; create a new agent");
  // A direct folder is the registered folder itself, so the terminal opens in it and not in a
  // private copy.
  EXPECT_EQ(terminal(agent), folder.path);
  auto resolved = resolve_direct_folder(projects(), *host_, agent);
  ASSERT_TRUE(resolved) << resolved.error().report();
  ASSERT_TRUE(std::holds_alternative<FolderRecord>(resolved->v));
  EXPECT_EQ(std::get<FolderRecord>(resolved->v), folder);

  const Uuid opened = create_agent("Opened");
  // A message is enough to count as opening the agent, even when another agent sends it.
  commit(Principal::agent(main_), commands::Action{commands::Action::MessageAgent{.agent = opened, .body = "hello"}});
  EXPECT_EQ(choose(opened, folder.id), "Choose the folder before opening the agent");
  {
    auto claim = host_->runs->claim(opened);
    ASSERT_TRUE(claim && *claim);
    // The agent has already received a message, yet this reason is given: a claimed run, like the
    // terminal below, is reported ahead of that.
    EXPECT_EQ(choose(opened, folder.id), "The agent is already starting");
  }
  {
    auto terminal_launch = reserve_terminal_launch(projects(), opened);
    ASSERT_TRUE(terminal_launch);
    EXPECT_EQ(choose(opened, folder.id),
              "Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }

  // A grant row of the main agent is refused when a run resolves it.
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    // The row goes straight into the table because choose refuses main_. The lookup therefore has
    // to check the agent itself and not rely on the row's existence.
    ASSERT_TRUE(store::execute(guard->db(), "INSERT INTO direct_folders (agent, folder) VALUES (?1, ?2)",
                               {store::Text{main_.to_string()}, store::Text{folder.id.to_string()}}));
  }
  auto main_folder = resolve_direct_folder(projects(), *host_, main_);
  ASSERT_FALSE(main_folder);
  EXPECT_EQ(main_folder.error().message(), "A delegated agent cannot use a direct-folder grant");
}

TEST_F(LookupsTest, TerminalsOpenInCopiesThatStillHaveTheirWorkspace) {
  // A git repository is needed here because the test saves a branch from one of the copies.
  const FolderRecord folder = git_folder("src");
  const Uuid applied_agent = create_agent("Applied");
  const Uuid discarded_agent = create_agent("Discarded");
  EXPECT_EQ(terminal(applied_agent), "none");
  const ProjectBinding applied = launch_copy(applied_agent, folder);
  const ProjectBinding discarded = launch_copy(discarded_agent, folder);
  EXPECT_EQ(terminal(applied_agent), applied.cwd);
  EXPECT_FALSE(agent_copy_needs_reconnection(projects(), applied_agent));

  write_file(std::filesystem::path(applied.workspace) / "main.c", "int main(void);\n", 0644);
  auto review = review_binding(projects(), *host_, applied.id);
  ASSERT_TRUE(review) << review.error().report();
  auto branch = save_binding_branch(projects(), *host_, applied.id, review->id);
  ASSERT_TRUE(branch) << branch.error().report();
  // rev-parse with --verify exits nonzero when the ref is missing, so the status alone tells
  // whether the branch was saved in the copy's own repository.
  const std::string verify = fmt::format("git -C '{}' rev-parse -q --verify 'refs/heads/{}' >/dev/null",
                                         applied.workspace, branch->branch);
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // Uses the review made before the branch was saved: saving a branch does not use the review up.
  ASSERT_TRUE(apply_binding(projects(), *host_, applied.id, review->id, {"main.c"}));
  // Applying leaves the workspace in place, so terminals still open there; discarding, below,
  // takes that away.
  EXPECT_EQ(terminal(applied_agent), applied.cwd);

  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(projects::discard_workspace(guard->copies(), *discarded.copy_id));
  }
  EXPECT_EQ(terminal(discarded_agent), "This workspace only offers Review history");

  // A workspace put back by something else keeps its copy, which needs reconnecting.
  const Uuid moved_agent = create_agent("Moved");
  const ProjectBinding moved = launch_copy(moved_agent, folder);
  // Puts a different directory at the same path. The path still exists, so only a check of the
  // directory itself can tell that this is no longer the copy's workspace.
  std::filesystem::rename(moved.workspace, tmp_.path() / "elsewhere");
  std::filesystem::create_directory(moved.workspace);
  std::filesystem::permissions(moved.workspace, std::filesystem::perms::owner_all);
  EXPECT_TRUE(agent_copy_needs_reconnection(projects(), moved_agent));
  EXPECT_FALSE(agent_copy_needs_reconnection(projects(), applied_agent));
}

TEST_F(LookupsTest, TheAssociatedFolderFollowsAtMostSixteenBindings) {
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  const StartedWork work = start_work(main_, WorkSource{WorkSource::Fresh{}});
  auto independent = agent_project_binding(projects(), *host_, main_);
  ASSERT_TRUE(independent) << independent.error().report();
  EXPECT_EQ(independent->folder, std::nullopt);
  // The registered folders are listed even though none of them is associated with the agent.
  EXPECT_EQ(independent->folders.size(), 1u);

  // A lead of new-files work has no folder, whatever its bindings say.
  EXPECT_EQ(agent_project_binding(projects(), *host_, work.lead)->folder, std::nullopt);
  // A helper with a plain task: its chain of bindings decides.
  const StartedWork helper = delegate(main_);
  // Each pass builds a chain from its root down to the helper. With 16 bindings the root is the
  // 16th one looked at and its folder is found; with 17 it lies one step too far and the answer is
  // empty.
  for (auto [length, expected] : {std::pair{16, std::optional<Uuid>(folder.id)}, std::pair{17, std::optional<Uuid>()}}) {
    {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    std::optional<std::string> parent;
    for (int i = 0; i < length; ++i) {
      ProjectBinding b;
      b.id = new_id().to_string();
      // Only the last binding belongs to the helper, so the lookup starts there and must climb the
      // whole chain. In the second pass the new binding takes over as the helper's current one.
      b.agent = i + 1 == length ? helper.lead : new_id();
      b.desktop = desktop_;
      b.task = i + 1 == length ? std::optional<Uuid>(helper.task) : std::nullopt;
      b.source = folder.path;
      b.workspace = (guard->paths().project_work / b.id).native();
      b.parent_binding = parent;
      // Only the root carries the folder's id. The others have the same source path, which does
      // not count as an association.
      if (i == 0) b.folder = folder.id;
      ASSERT_TRUE(insert_current_binding(guard->db(), b));
      parent = b.id;
    }
    }
    auto found = agent_project_binding(projects(), *host_, helper.lead);
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(found->folder, expected) << length;
  }
}

TEST_F(LookupsTest, WorkFoldersAndSnapshotsNeedOpenWorkAndAReadyCopy) {
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  const StartedWork work = start_work(main_, WorkSource{WorkSource::Folder{folder.id}});
  auto snapshot = current_copy_snapshot(projects(), *host_, work.lead);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(), "CurrentCopy requires a private project copy");
  // This request is what prepares the copy, so the snapshot refused above is available right after
  // it.
  auto folder_of_lead = agent_work_folder(projects(), *host_, work.lead);
  ASSERT_TRUE(folder_of_lead && *folder_of_lead) << folder_of_lead.error().report();
  // A snapshot of the current copy is named by the id of the agent's current binding.
  EXPECT_EQ(current_copy_snapshot(projects(), *host_, work.lead), current(work.lead)->id);
  auto workspace = agent_work_workspace(projects(), *host_, work.lead);
  ASSERT_TRUE(workspace && *workspace);
  EXPECT_EQ((*workspace)->workspace, (*folder_of_lead)->workspace);
  EXPECT_EQ((*workspace)->cwd, "");

  // Nothing to merge yet, and the job must be the caller's.
  EXPECT_EQ(workflow_child_merge_outcome(projects(), *host_, main_, work.task).error().message(),
            "Workflow job belongs to another agent");

  commit(Principal::agent(work.lead), commands::Action{commands::Action::ReturnWork{.task = work.task, .summary = "ok"}});
  auto closed = agent_work_folder(projects(), *host_, work.lead);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), fmt::format("Work {} is returning; it grants no workspace until it is open again",
                                                  work.task.to_string()));

  // A failed binding is named with its error.
  const Uuid failed_agent = create_agent("Failed");
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    ProjectBinding b;
    b.id = new_id().to_string();
    b.agent = failed_agent;
    b.desktop = desktop_;
    b.source = folder.path;
    b.workspace = (guard->paths().project_work / b.id).native();
    // The failed state is inserted by hand, so no copy has to fail for real. The message is put
    // together from this status and the error text below.
    b.status = BindingStatus::Failed;
    b.error = "copy limit exceeded: files";
    ASSERT_TRUE(insert_current_binding(guard->db(), b));
  }
  auto failed = agent_work_folder(projects(), *host_, failed_agent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The selected folder is Failed: copy limit exceeded: files");

  // An unknown agent is an error, while main_, which has no folder, gets a successful answer
  // holding nothing.
  auto gone = agent_work_folder(projects(), *host_, new_id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Agent no longer exists");
  EXPECT_EQ(agent_work_folder(projects(), *host_, main_).value(), std::nullopt);
}

// A reserved run or an admitted terminal is enough to forbid a change. Each lasts only for its
// block, and the last check shows that neither leaves a trace.
TEST_F(LookupsTest, WorkspaceChangesWaitForTheAgentAndItsTerminals) {
  const Uuid agent = create_agent("Worker");
  EXPECT_TRUE(workspace_change_allowed(projects(), *host_, agent));
  {
    auto running = host_->runs->reserve(agent, host::RunSlot{});
    ASSERT_TRUE(running);
    EXPECT_FALSE(workspace_change_allowed(projects(), *host_, agent));
  }
  {
    auto terminal = projects().terminals().admit(agent);
    ASSERT_TRUE(terminal);
    EXPECT_FALSE(workspace_change_allowed(projects(), *host_, agent));
  }
  EXPECT_TRUE(workspace_change_allowed(projects(), *host_, agent));
}

TEST_F(LookupsTest, ThePrivateCopyPathAndTheStoresChangeCounter) {
  // The tests compare the counter only for equal or greater, since how far one operation moves it
  // is not part of the rule.
  const std::uint64_t before = projects().change_counter();
  { auto only_read = projects().lock(); }
  EXPECT_EQ(projects().change_counter(), before) << "reading changes nothing";

  const FolderRecord folder = register_folder(tmp_.path() / "src");
  const std::uint64_t registered = projects().change_counter();
  EXPECT_GT(registered, before);
  const StartedWork work = start_work(main_, WorkSource{WorkSource::Folder{folder.id}});
  // Asking for the path prepares the copy if there is none yet, so this lookup can write to the
  // store.
  auto copy = private_copy_path(projects(), *host_, work.lead);
  ASSERT_TRUE(copy && *copy) << copy.error().report();
  EXPECT_EQ(*copy, current(work.lead)->workspace);
  EXPECT_GT(projects().change_counter(), registered) << "preparing the copy changed the store";

  // main_ has no private copy, which is an empty answer; only an agent that does not exist is an
  // error.
  EXPECT_EQ(private_copy_path(projects(), *host_, main_).value(), std::nullopt);
  auto gone = private_copy_path(projects(), *host_, new_id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Agent no longer exists");
}

}  // namespace
}  // namespace zintu::host_projects::lookups_test
