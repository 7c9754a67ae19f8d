// Launch copies of independent agents, forks of delegated agents and applying
// a job's work, on a real host with real copies.
#include "host_projects/launch.h"

#include <fmt/format.h>

#include "host_projects/handback.h"
#include "host_projects/scene.h"
#include "host_projects/work.h"
#include "zintu/projects/landing.h"
#include "zintu/projects/store.h"

namespace zintu::host_projects::launch_test {
namespace {

using domain::Principal;
using domain::WorkSource;
using host::testing::read_file;
using host::testing::write_file;

// Checks which launch copy an independent agent is given for a registered folder, when a finished
// copy is replaced or removed to make room, and which requests are refused. Requests reach
// prepare_launch_copy, mostly through launch or launch_error; the tests then take the lock of
// projects() to look at the binding rows, the copy store and the files on disk. A test adds any
// further agents and tasks first, then calls start, then registers its folders. Where another
// launch follows, the guard is confined to a block, so that the launch runs with the lock
// released.
class LaunchTest : public testing::SceneTest {
 protected:
  // The agent is added before start, which each test calls itself, so that other agents and tasks
  // can join it first.
  void SetUp() override {
    SceneTest::SetUp();
    agent_ = add_agent("Solo").id;
  }
  std::expected<ProjectBinding, AppError> launch(const Uuid& folder, Principal principal = Principal::user()) {
    return prepare_launch_copy(projects(), *host_, principal, desktop_, agent_, folder);
  }
  // Gives the refusal as text, or "prepared" when a copy was given, so one comparison shows both
  // that a launch was refused and why.
  std::string launch_error(const Uuid& folder, Principal principal = Principal::user()) {
    auto r = launch(folder, principal);
    return r ? "prepared" : r.error().message();
  }
  // Takes the lock itself and passes the held guard on to reserve_fork; no test calls it with a
  // guard of its own still open. Success with an empty result reads "none", which keeps "nothing
  // to fork" apart from a refusal.
  std::string fork(const Uuid& child) {
    domain::AppState s = state();
    auto guard = projects().lock();
    auto r = reserve_fork(*guard, s, projects(), *host_, child);
    if (!r) return r.error().message();
    return *r ? "forked" : "none";
  }
  // Counts the copy store's own entries, which are separate from the binding rows: a refused
  // request must leave neither behind.
  std::size_t copies() {
    auto guard = projects().lock();
    return projects::list_copies(guard->copies()).value().size();
  }

  Uuid agent_;
};

// While the agent's copy is in use, asking for its folder again returns the stored binding and
// copies nothing, and asking for another folder is refused.
TEST_F(LaunchTest, TheSameFolderTwiceGivesTheSameCopy) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
  auto first = launch(folder.id);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->status, BindingStatus::Ready);
  EXPECT_EQ(first->origin, (BindingOrigin{BindingOrigin::IndependentFolder{}}));
  EXPECT_EQ(first->goal, "Solo");
  EXPECT_EQ(read_file(std::filesystem::path(first->workspace) / "a.txt"), "one\n");
  auto second = launch(folder.id);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(copies(), 1u);

  const FolderRecord other = register_folder(tmp_.path() / "other");
  EXPECT_EQ(launch_error(other.id), "This agent already has a different workspace; create a new agent");
}

// A window counts as having opened the agent. It blocks a launch while the current copy is in use,
// but no longer once that copy is discarded or applied whole.
TEST_F(LaunchTest, AnAgentWhoseCopyIsDoneGetsANewCopy) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
  auto first = launch(folder.id);
  ASSERT_TRUE(first) << first.error().report();
  // The window stays for the rest of the test, so the second and third launches succeed for an
  // agent that is already open.
  change([&](domain::AppState& s) { s.windows.push_back({.id = new_id(), .desktop = desktop_, .owner = agent_}); });
  EXPECT_EQ(launch_error(folder.id), "Choose the folder before opening the agent") << "the copy is still in use";

  {
    auto guard = projects().lock();
    ASSERT_TRUE(projects::discard_workspace(guard->copies(), *first->copy_id));
  }
  auto second = launch(folder.id);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->status, BindingStatus::Ready);
  EXPECT_EQ(read_file(std::filesystem::path(second->workspace) / "a.txt"), "one\n");

  // Once its work is applied, the agent is given a new copy of the folder
  // as it now is, with its conversation and windows kept.
  write_file(std::filesystem::path(second->workspace) / "a.txt", "two\n", 0644);
  {
    auto guard = projects().lock();
    auto review = projects::review_copy(guard->copies(), *second->copy_id);
    ASSERT_TRUE(review) << review.error().display();
    auto applied = projects::apply_review(guard->copies(), *second->copy_id, review->id, {"a.txt"});
    // apply_review can succeed as a call and still report a conflict, so both the result and its
    // outcome are checked.
    ASSERT_TRUE(applied && applied->outcome == projects::ApplyOutcome::Applied);
  }
  auto third = launch(folder.id);
  ASSERT_TRUE(third) << third.error().report();
  // The apply wrote "two" into the registered folder, and the third copy is taken from there, not
  // from the second workspace.
  EXPECT_EQ(read_file(std::filesystem::path(third->workspace) / "a.txt"), "two\n");
  EXPECT_EQ(state().windows.size(), 1u);
  auto guard = projects().lock();
  auto current = current_binding_of_agent(guard->db(), agent_);
  // The lookup returns a result that holds an optional: the first test rules out an error, the
  // second an agent without a binding.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, third->id);
  EXPECT_EQ(list_bindings(guard->db())->size(), 3u) << "the earlier bindings stay as history";
}

// The history limit bounds the copies still held: at the limit, the oldest
// copy whose work is over (here discarded, then applied whole) goes to make
// room, and one whose work is not over stays.
TEST_F(LaunchTest, FinishedCopiesMakeRoomAtTheHistoryLimit) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
  // 509 filler rows leave space for three launches: 509 + 3 = 512, which is the limit, so the
  // launch after those must remove a row first.
  fill_history(509);
  // Takes the lock itself, so the loop below calls it only after its own guard's block has closed.
  // A failed ASSERT in here leaves the lambda, not the test.
  const auto discard = [&](const ProjectBinding& b) {
    auto guard = projects().lock();
    ASSERT_TRUE(projects::discard_workspace(guard->copies(), *b.copy_id));
  };
  auto first = launch(folder.id);
  ASSERT_TRUE(first) << first.error().report();
  // Ends the first copy's work. Without this the next launch would return the same binding and add
  // no row.
  discard(*first);
  auto second = launch(folder.id);
  ASSERT_TRUE(second) << second.error().report();
  write_file(std::filesystem::path(second->workspace) / "a.txt", "two\n", 0644);
  {
    auto guard = projects().lock();
    auto review = projects::review_copy(guard->copies(), *second->copy_id);
    ASSERT_TRUE(review) << review.error().display();
    // a.txt is the only file changed, so applying it finishes the copy whole.
    ASSERT_TRUE(projects::apply_review(guard->copies(), *second->copy_id, review->id, {"a.txt"}));
  }
  auto third = launch(folder.id);  // the 512th row
  ASSERT_TRUE(third) << third.error().report();
  // Three finished copies now exist, in the order first, second, third. The two passes below must
  // remove the first two in that order and leave the third alone.
  discard(*third);
  for (const ProjectBinding* gone : {&*first, &*second}) {
    // Each pass removes one row and adds one, 512 - 1 + 1, so the count stays at the limit.
    auto fourth = launch(folder.id);
    ASSERT_TRUE(fourth) << fourth.error().report();
    {
      auto guard = projects().lock();
      EXPECT_EQ(list_bindings(guard->db())->size(), 512u);
      // Making room takes away the binding row, the copy store's entry and the workspace on disk
      // together; a leftover of any of them fails here.
      EXPECT_FALSE(binding_by_id(guard->db(), gone->id)) << "the oldest finished copy made room";
      EXPECT_FALSE(projects::read_working_copy(guard->copies(), *gone->copy_id));
      EXPECT_FALSE(std::filesystem::exists(gone->workspace));
      EXPECT_TRUE(binding_by_id(guard->db(), third->id));
    }
    // Only the first pass's copy is discarded, so that the second pass has to make another. The
    // second pass's copy stays in use and remains the agent's current one.
    if (gone == &*first) discard(*fourth);
  }
  {
    auto guard = projects().lock();
    // The 512 rows are now 509 fillers, the third copy and the two copies from the loop. One call
    // removes one finished copy, the oldest, and leaves 511.
    EXPECT_TRUE(make_binding_room(projects(), *guard, *host_, Uuid{}).value());
    EXPECT_FALSE(binding_by_id(guard->db(), third->id)) << "the last finished copy";
  }
  // Brings the 511 rows back to 512, so that room is needed again while one finished copy is left.
  fill_history(1);
  {
    auto guard = projects().lock();
    EXPECT_TRUE(make_binding_room(projects(), *guard, *host_, Uuid{}).value()) << "the copy discarded in the loop";
    EXPECT_EQ(list_bindings(guard->db())->size(), 511u);
  }
  // Every row left is an agent's current one.
  fill_history(1);
  auto guard = projects().lock();
  // Finding nothing to remove is a successful answer of false, not an error, and costs no row: 511
  // plus the new filler stay 512.
  EXPECT_FALSE(make_binding_room(projects(), *guard, *host_, Uuid{}).value());
  EXPECT_EQ(list_bindings(guard->db())->size(), 512u);
}

// At the limit, a copy discarded or applied whole makes room while it is
// still its agent's current one: a new agent is given the folder, and the
// agent whose copy was applied gets a new copy of it. A finished copy of an
// agent that is starting stays.
TEST_F(LaunchTest, ACurrentCopyDiscardedOrAppliedWholeMakesRoom) {
  const Uuid ada = add_agent("Ada").id;
  const Uuid bob = add_agent("Bob").id;
  const Uuid cy = add_agent("Cy").id;
  const Uuid dee = add_agent("Dee").id;
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
  // Launches the one folder for an agent of the caller's choice, where the fixture's launch is
  // tied to agent_.
  const auto give = [&](const Uuid& agent) {
    return prepare_launch_copy(projects(), *host_, Principal::user(), desktop_, agent, folder.id);
  };
  const auto discard = [&](const ProjectBinding& b) {
    auto guard = projects().lock();
    ASSERT_TRUE(projects::discard_workspace(guard->copies(), *b.copy_id));
  };
  const auto held = [&](const ProjectBinding& b) {
    auto guard = projects().lock();
    return binding_by_id(guard->db(), b.id).has_value();
  };
  auto a = give(ada);
  ASSERT_TRUE(a) << a.error().report();
  auto b = give(bob);
  ASSERT_TRUE(b) << b.error().report();
  // Two copies and 510 fillers make 512. Both copies are still in use, so nothing can make room
  // and Cy is refused.
  fill_history(510);
  const std::string full = fmt::format(fmt::runtime(kLocalHistoryLimit), 512);
  auto refused = give(cy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), full);

  discard(*a);
  // Ada has no newer copy, yet the row of her discarded one goes to make room for Cy's.
  auto c = give(cy);
  ASSERT_TRUE(c) << c.error().report();
  EXPECT_FALSE(held(*a));

  // The copy's only file is changed and then applied, which leaves nothing pending: the copy is
  // applied whole.
  write_file(std::filesystem::path(b->workspace) / "a.txt", "two\n", 0644);
  {
    auto guard = projects().lock();
    auto review = projects::review_copy(guard->copies(), *b->copy_id);
    ASSERT_TRUE(review) << review.error().display();
    auto applied = projects::apply_review(guard->copies(), *b->copy_id, review->id, {"a.txt"});
    ASSERT_TRUE(applied && applied->outcome == projects::ApplyOutcome::Applied);
  }
  // At the limit, Bob's own finished binding gives way to his new copy, which starts from the
  // folder as the apply left it.
  auto again = give(bob);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_NE(again->id, b->id);
  EXPECT_FALSE(held(*b));
  EXPECT_EQ(read_file(std::filesystem::path(again->workspace) / "a.txt"), "two\n");

  // Cy's copy is now the only finished one, so whether Dee gets a place depends on it alone.
  discard(*c);
  {
    // The claim marks Cy as starting until this block ends. The check asks first whether the call
    // worked, then whether the claim was granted.
    auto claim = host_->runs->claim(cy);
    ASSERT_TRUE(claim && *claim);
    auto starting = give(dee);
    ASSERT_FALSE(starting);
    EXPECT_EQ(starting.error().message(), full);
  }
  // The same request succeeds as soon as the claim is gone, which shows that the claim alone
  // protected Cy's copy.
  auto d = give(dee);
  ASSERT_TRUE(d) << d.error().report();
  EXPECT_FALSE(held(*c));
  auto guard = projects().lock();
  EXPECT_EQ(list_bindings(guard->db())->size(), 512u);
}

// A copy applied in part is not replaced by a new one: the refusal says how
// to finish it.
TEST_F(LaunchTest, ACopyAppliedInPartSaysHowToFinishIt) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "a.txt", "one\n", 0644);
  write_file(tmp_.path() / "src" / "b.txt", "one\n", 0644);
  auto first = launch(folder.id);
  ASSERT_TRUE(first) << first.error().report();
  write_file(std::filesystem::path(first->workspace) / "a.txt", "two\n", 0644);
  write_file(std::filesystem::path(first->workspace) / "b.txt", "two\n", 0644);
  // Changes the user's file after the copy was taken. b.txt now differs on both sides and must
  // conflict, while a.txt, changed only in the copy, can be applied.
  write_file(tmp_.path() / "src" / "b.txt", "the user's\n", 0644);
  {
    auto guard = projects().lock();
    auto review = projects::review_copy(guard->copies(), *first->copy_id);
    ASSERT_TRUE(review) << review.error().display();
    auto applied = projects::apply_review(guard->copies(), *first->copy_id, review->id, {"a.txt"});
    ASSERT_TRUE(applied) << applied.error().display();
    // A conflict is the outcome of a call that worked. With a.txt written and b.txt not, the copy
    // is left applied in part.
    auto conflict = projects::apply_review(guard->copies(), *first->copy_id, review->id, {"b.txt"});
    ASSERT_TRUE(conflict && conflict->outcome == projects::ApplyOutcome::Conflict);
  }
  EXPECT_EQ(launch_error(folder.id), kLaunchCopyAppliedInPart);
}

// Each request breaks a single rule in a state that is otherwise fit for a launch, so each message
// must name exactly that rule.
TEST_F(LaunchTest, RequestsAreCheckedBeforeAnythingIsWritten) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  EXPECT_EQ(launch_error(folder.id, Principal::device(new_id())), "Account sharing is unavailable");
  EXPECT_EQ(launch_error(folder.id, Principal::agent(agent_)), "Only the cloud desktop owner may choose launch folders");
  {
    // The claim here and the terminal admission below each last only for their block, so neither
    // can cause the next refusal.
    auto claim = host_->runs->claim(agent_);
    ASSERT_TRUE(claim && *claim);
    EXPECT_EQ(launch_error(folder.id), "The agent is already starting");
  }
  {
    auto terminal = projects().terminals().admit(agent_);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(launch_error(folder.id),
              "Stop the associated terminals before preparing, reviewing, or applying folder changes");
  }
  EXPECT_EQ(launch_error(new_id()), "The folder is no longer registered");
  change([&](domain::AppState& s) {
    s.windows.push_back({.id = new_id(), .desktop = desktop_, .owner = agent_});
  });
  EXPECT_EQ(launch_error(folder.id), "Choose the folder before opening the agent");
  // Clearing the windows along with the role change keeps the refusal for an opened agent from
  // hiding the one for its role.
  change([&](domain::AppState& s) {
    s.windows.clear();
    s.agent(agent_)->role = domain::AgentRole::Main;
  });
  EXPECT_EQ(launch_error(folder.id), "Only independent agents without assigned work can prepare a launch copy");
  EXPECT_EQ(copies(), 0u);
  auto guard = projects().lock();
  EXPECT_EQ(list_bindings(guard->db())->size(), 0u);
}

// The failure is stored on the agent's binding, so a second request reports that stored state
// instead of trying the copy again.
TEST_F(LaunchTest, AFailedCopyStaysFailed) {
  start();
  // The copy store refuses to copy a folder of private keys.
  const FolderRecord folder = register_folder(tmp_.path() / ".ssh" / "project");
  auto failed = launch(folder.id);
  ASSERT_FALSE(failed);
  ProjectBinding stored;
  {
    // A failed launch returns only an error, so the binding is read from the store to get the id
    // and error text that the message must contain.
    auto guard = projects().lock();
    stored = current_binding_of_agent(guard->db(), agent_).value().value();
  }
  EXPECT_EQ(stored.status, BindingStatus::Failed);
  EXPECT_EQ(failed.error().message(), fmt::format("Folder preparation {} failed: {}", stored.id, stored.error.value()));
  EXPECT_EQ(launch_error(folder.id), "The launch copy is Failed; review it in Files and create a new agent");
}

// Launch copies and forks meet the same limit of 512 rows but answer with different texts.
TEST_F(LaunchTest, HistoryLimitsOfLaunchCopiesAndForks) {
  const Uuid lead = add_agent("Lead").id;
  const Uuid child = add_agent("Child", lead).id;
  const Uuid lead_task = add_task(lead, WorkSource{}).id;
  const Uuid child_task = add_task(child, WorkSource{}).id;
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  // The folder has an id only once it is registered, so the lead's source is filled in here. The
  // child's task loses its work and becomes a plain delegated task, whose folder comes from a fork
  // of the lead's.
  change([&](domain::AppState& s) {
    s.task(lead_task)->work->source.v = WorkSource::Folder{folder.id};
    s.task(child_task)->work.reset();
  });
  {
    domain::AppState s = state();
    auto guard = projects().lock();
    // Gives the lead the binding that the child's fork needs as its parent. With the 511 fillers
    // below it makes 512 rows.
    ASSERT_TRUE(reserve_managed_work(projects(), *guard, *host_, s, *s.agent(lead), *s.task(lead_task),
                                     *s.task(lead_task)->work));
  }
  fill_history(511);
  EXPECT_EQ(launch_error(folder.id), fmt::format(fmt::runtime(kLocalHistoryLimit), 512));
  EXPECT_EQ(fork(child), kHistoryLimit);
  {
    auto guard = projects().lock();
    // The highest rowid belongs to the newest filler. Deleting it leaves 511 rows, with the lead's
    // binding still there to fork from.
    ASSERT_TRUE(store::execute(guard->db(), "DELETE FROM bindings WHERE rowid=(SELECT max(rowid) FROM bindings)"));
  }
  EXPECT_EQ(fork(child), "forked");
}

// Solo is the parent here. Without a binding the fork succeeds with nothing to give; with an
// independent launch copy it is refused outright.
TEST_F(LaunchTest, ForksFollowTheParentsBinding) {
  const Uuid child = add_agent("Child", agent_).id;
  add_task(child, WorkSource{});
  start();
  EXPECT_EQ(fork(child), "none") << "a parent without a binding gives nothing to fork";
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  ASSERT_TRUE(launch(folder.id));
  EXPECT_EQ(fork(child), "An independent launch copy cannot be inherited; choose a source for managed work separately");
}

TEST_F(LaunchTest, ACopyWhoseWorkingDirectoryEscapesIsNotTheLaunchCopy) {
  start();
  const FolderRecord folder = register_folder(tmp_.path() / "src");
  auto made = launch(folder.id);
  ASSERT_TRUE(made) << made.error().report();
  const domain::AppState s = state();
  auto guard = projects().lock();
  // The changed manifest is written over the stored one through the opened copy's directory. The
  // binding in made stays as it was, so the refusal comes from the manifest.
  auto opened = projects::open_copy(guard->copies(), *made->copy_id);
  ASSERT_TRUE(opened);
  projects::Manifest manifest = opened->manifest;
  // Only a first-version manifest reads back with such a working directory.
  manifest.version = 1;
  // The path begins with the workspace's own path, so comparing prefixes as text would accept it;
  // resolved, /w/copy/../elsewhere is /w/elsewhere, outside the workspace.
  manifest.copy.cwd = manifest.copy.workspace + "/../elsewhere";
  ASSERT_TRUE(projects::write_manifest(guard->copies(), opened->dir.get(), manifest));
  auto checked = check_launch_copy(*guard, *s.agent(agent_), *made);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "The launch copy cwd escaped its workspace");
}

// The limit counts the launches of all agents together, and a reservation counts for as long as
// its object lives.
TEST_F(LaunchTest, AtMost256TerminalLaunchesAreActive) {
  start();
  std::vector<TerminalLaunchReservation> active;
  for (int i = 0; i < 255; ++i) {
    // Odd passes use agent_ and even ones a new id: of the 255, agent_ holds 127 and 128 other
    // agents hold one each.
    auto admitted = reserve_terminal_launch(projects(), i % 2 ? agent_ : new_id());
    ASSERT_TRUE(admitted) << i << ": " << admitted.error().report();
    // The vector keeps the reservation alive; left in the loop's local, it would end with each
    // pass and the count would never grow.
    active.push_back(std::move(*admitted));
  }
  auto last = reserve_terminal_launch(projects(), agent_);
  ASSERT_TRUE(last) << "the 256th is admitted";
  auto refused = reserve_terminal_launch(projects(), new_id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many active terminal launches");
  // Ends 255 reservations, 127 of them agent_'s. The one in last remains, so agent_ still counts
  // as having a terminal.
  active.clear();
  EXPECT_EQ(check_no_agent_terminals(projects(), agent_).error().message(),
            "Stop the associated terminals before preparing, reviewing, or applying folder changes");
  { auto released = std::move(*last); }
  // Moving last into a local hands its reservation over, and the closing brace ends it, so agent_
  // has none left.
  EXPECT_TRUE(check_no_agent_terminals(projects(), agent_)) << "released with its last reservation";
  {
    auto guard = projects().lock();
    // No launch is active any more, so the refusal below comes from this mark alone.
    guard->deleting().insert(agent_);
  }
  EXPECT_EQ(reserve_terminal_launch(projects(), agent_).error().message(), "This agent's files are being deleted");
}

}  // namespace
}  // namespace zintu::host_projects::launch_test
