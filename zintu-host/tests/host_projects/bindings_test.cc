// Project bindings on a real project store with real copies: the stored
// record, the current flag, the path and provenance checks and the recovery
// of interrupted preparations when the store opens.
#include "executor/startup.h"
#include "host_projects/bindings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/host.h"
#include "host/test_rules.h"
#include "test_support.h"

namespace zintu::host_projects::bindings_test {
namespace {

using host::testing::TempDir;
using host::testing::write_file;

// Gives each test a project store in a data directory and a small source tree beside it. The store
// is declared after the temporary directory, so it is destroyed first, while its files still
// exist.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // create_directory leaves the mode to the umask, so owner-only access is set separately.
    std::filesystem::create_directory(data_);
    ::chmod(data_.c_str(), 0700);
    source_ = tmp_.path() / "src";
    std::filesystem::create_directories(source_ / "lib");
    write_file(source_ / "lib" / "a.txt", "one\n", 0644);
    reopen();
  }
  void reopen() {
    // The old store is closed before the directory is opened again, so the new one starts from
    // what is on disk, as after a restart. If opening fails, store_ stays null.
    store_.reset();
    auto opened = open_project_store(data_);
    ASSERT_TRUE(opened) << opened.error().report();
    store_ = std::move(*opened);
  }
  // Builds a record only; nothing is copied or stored. The workspace must be project-work/<id>, as
  // check_binding_paths demands, and the status keeps its default, which the store treats as an
  // unfinished preparation when it next opens.
  ProjectBinding binding(const Uuid& agent, std::optional<Uuid> task = std::nullopt) {
    ProjectBinding b;
    b.id = new_id().to_string();
    b.agent = agent;
    b.desktop = desktop_;
    b.task = task;
    b.source = source_.native();
    b.workspace = (data_ / "project-work" / b.id).native();
    b.goal = "Fix it";
    return b;
  }
  // The database and the copy store are reached through the returned guard. Tests that close the
  // store afterwards keep the guard in an inner block, so that it ends first.
  ProjectStoreGuard lock() {
    auto guard = store_->lock();
    EXPECT_TRUE(guard) << guard.error().report();
    return std::move(*guard);
  }

  TempDir tmp_;
  std::filesystem::path data_;
  std::filesystem::path source_;
  std::unique_ptr<ProjectStore> store_;
  Uuid desktop_ = new_id();
};

TEST_F(BindingsTest, ANewBindingBecomesTheAgentsOnlyCurrentOne) {
  auto guard = lock();
  const Uuid agent = new_id();
  const ProjectBinding first = binding(agent);
  const ProjectBinding second = binding(agent);
  ASSERT_TRUE(insert_current_binding(guard.db(), first));
  ASSERT_TRUE(insert_current_binding(guard.db(), second));
  // The second insert takes the current flag from the first; the older row stays stored and can
  // still be found by its id.
  EXPECT_EQ(current_binding_of_agent(guard.db(), agent).value(), second);
  auto rows = list_bindings(guard.db());
  ASSERT_TRUE(rows) << rows.error().report();
  EXPECT_EQ(*rows, (std::vector<std::pair<ProjectBinding, bool>>{{first, false}, {second, true}}));
  EXPECT_EQ(binding_by_id(guard.db(), first.id).value(), first);

  // A failed insert leaves the previous binding current.
  ProjectBinding big = binding(agent);
  // The goal alone takes 65536 bytes, so the record with its keys and other fields is longer
  // still.
  big.goal = std::string(65536, 'g');
  EXPECT_EQ(insert_current_binding(guard.db(), big).error().message(), "Folder association is too large");
  // Clearing the old flag and storing the new row must succeed or fail together, or the agent
  // would be left with no current binding.
  EXPECT_EQ(current_binding_of_agent(guard.db(), agent).value(), second);

  // An update needs the binding's own agent.
  ProjectBinding stranger = first;
  // The id still names a stored row, but the agent no longer matches it, so the update finds
  // nothing to change and reports that as an error.
  stranger.agent = new_id();
  stranger.goal = "changed";
  EXPECT_EQ(update_binding_record(guard.db(), stranger).error().message(), "Folder association disappeared");
  EXPECT_EQ(binding_by_id(guard.db(), first.id).value(), first);
  EXPECT_EQ(binding_by_id(guard.db(), new_id().to_string()).error().message(),
            "The folder association no longer exists");
  EXPECT_EQ(binding_ids_of_agents({first, second, stranger}, {agent}), (std::set<std::string>{first.id, second.id}));
}

TEST_F(BindingsTest, StoredRecordsAreCheckedWhenRead) {
  auto guard = lock();
  const ProjectBinding b = binding(new_id());
  ASSERT_TRUE(insert_current_binding(guard.db(), b));
  // Each case starts from this valid text, alters one fragment and writes it with plain SQL, which
  // goes around the checks made when a binding is stored.
  std::string text = write_binding_record(b).value();
  struct Case {
    std::string_view what;
    std::string from, to;
    std::string_view want;
  };
  std::string upper = b.id;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id fragments stop before the closing quote, which stays in the text. Upper-case and
  // hyphenless ids are well-formed UUIDs but not the canonical spelling, so they get a different
  // error from "x", which does not parse.
  const Case cases[] = {
      {"upper-case id", "\"id\":\"" + b.id, "\"id\":\"" + upper, "Invalid folder association ID"},
      {"simple-form id", "\"id\":\"" + b.id, "\"id\":\"" + std::string(32, 'a'), "Invalid folder association ID"},
      {"no uuid", "\"id\":\"" + b.id, "\"id\":\"x", "UUID parsing failed: invalid character: found `x` at 0"},
      {"upper-case copy id", "\"copy_id\":null", "\"copy_id\":\"" + upper + "\"", "Invalid copy ID"},
      {"under another id", "\"id\":\"" + b.id, "\"id\":\"" + new_id().to_string(),
       "Folder association identity mismatch"},
      {"an extra key", "\"folder\":null}", "\"folder\":null,\"note\":1}",
       "unknown field `note`, expected one of `id`, `agent`, `desktop`, `task`, `copy_id`, `source`, `workspace`, "
       "`cwd`, `branch`, `base`, `backing`, `uses_lfs`, `elapsed_ms`, `repo`, `goal`, `status`, `error`, "
       "`parent_binding`, `origin`, `folder` at line 1 column "},
  };
  for (const Case& c : cases) {
    std::string changed = text;
    // The fragment must occur exactly as written, without spaces after the colons; otherwise find
    // returns npos and replace throws.
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    // Only the record column changes. The row keeps its id, so the lookup still finds it and can
    // notice a record that claims another one.
    ASSERT_TRUE(store::execute(guard.db(), "UPDATE bindings SET record=?1 WHERE id=?2",
                               {store::Text{changed}, store::Text{b.id}}));
    auto read = binding_by_id(guard.db(), b.id);
    ASSERT_FALSE(read) << c.what;
    // Compared as a prefix because the unknown-field message ends in a column number that varies
    // with the text.
    EXPECT_TRUE(read.error().message().starts_with(c.want)) << c.what << ": " << read.error().message();
  }
}

TEST_F(BindingsTest, PathChecksFollowTheOrigin) {
  const StorePaths& paths = store_->paths();
  const Uuid seed = new_id();
  struct Case {
    std::string_view what;
    // Applied to a fresh valid local binding, so each case differs from an accepted one only by
    // what it sets here.
    std::function<void(ProjectBinding&)> change;
    std::string_view want;
  };
  // Workspace paths are compared by their components, so "//./<id>/" still counts as the expected
  // directory. A source may neither lie inside the data directory nor contain it, and ".." is
  // refused with an error of its own.
  const Case cases[] = {
      {"a local folder", [](ProjectBinding&) {}, "ok"},
      {"workspace elsewhere", [&](ProjectBinding& b) { b.workspace = (paths.project_work / "other").native(); },
       "Invalid folder association paths"},
      {"workspace with extra separators", [&](ProjectBinding& b) { b.workspace = paths.project_work.native() + "//./" + b.id + "/"; },
       "ok"},
      {"relative source", [](ProjectBinding& b) { b.source = "src"; }, "Invalid folder association paths"},
      {"source inside the data directory", [&](ProjectBinding& b) { b.source = (data_ / "x").native(); },
       "Invalid folder association paths"},
      {"source holding the data directory", [&](ProjectBinding& b) { b.source = tmp_.path().native(); },
       "Invalid folder association paths"},
      {"climbing source", [&](ProjectBinding& b) { b.source = source_.native() + "/../etc"; },
       "Invalid source traversal"},
      {"independent copy with a folder",
       [](ProjectBinding& b) {
         // An independent copy needs a folder and must have no task; the next two cases each break
         // one half of that.
         b.origin.v = BindingOrigin::IndependentFolder{};
         b.folder = new_id();
       },
       "ok"},
      {"independent copy without folder", [](ProjectBinding& b) { b.origin.v = BindingOrigin::IndependentFolder{}; },
       "Invalid independent launch copy association"},
      {"independent copy with a task",
       [](ProjectBinding& b) {
         b.origin.v = BindingOrigin::IndependentFolder{};
         // The folder is set so that the task is the only reason left for refusal.
         b.folder = new_id();
         b.task = new_id();
       },
       "Invalid independent launch copy association"},
      {"new files of the task's seed",
       [&](ProjectBinding& b) {
         // The seed id has to agree in three places: the origin, the task and the directory name
         // under seeds.
         b.origin.v = BindingOrigin::NewFiles{seed};
         b.task = seed;
         b.source = (paths.seeds / seed.to_string()).native();
       },
       "ok"},
      {"new files of a fork",
       [&](ProjectBinding& b) {
         b.origin.v = BindingOrigin::NewFiles{seed};
         // A fork has no task here; the parent binding stands in for it.
         b.parent_binding = new_id().to_string();
         b.source = (paths.seeds / seed.to_string()).native();
       },
       "ok"},
      {"new files of another task's seed",
       [&](ProjectBinding& b) {
         b.origin.v = BindingOrigin::NewFiles{seed};
         // The source is the right seed directory, but the task is a different one and there is no
         // parent to account for that.
         b.task = new_id();
         b.source = (paths.seeds / seed.to_string()).native();
       },
       "Invalid new-files association paths"},
      {"new files outside the seeds",
       [&](ProjectBinding& b) {
         b.origin.v = BindingOrigin::NewFiles{seed};
         // Origin and task agree, yet the source is still the ordinary folder from binding(), not
         // the seed's directory.
         b.task = seed;
       },
       "Invalid new-files association paths"},
  };
  for (const Case& c : cases) {
    ProjectBinding b = binding(new_id());
    c.change(b);
    auto checked = check_binding_paths(b, paths);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), c.want) << c.what;
  }
}

TEST_F(BindingsTest, CopyProvenanceIsCheckedAgainstTheCopyStore) {
  auto guard = lock();
  ProjectBinding parent = binding(new_id());
  // Makes a real copy of the source in the parent's workspace. On success, as here, the wrapper
  // hands the copy on.
  auto copy = keep_failed_copy_id(parent, projects::prepare_copy(guard.copies(), source_.native(),
                                                                 parent.workspace, "x"));
  ASSERT_TRUE(copy) << copy.error().report();
  // A new binding has no copy id or working directory; they are taken from the finished copy, and
  // the checks below depend on them.
  refresh_binding_from_copy(parent, *copy);
  EXPECT_EQ(parent.copy_id, copy->id);
  EXPECT_EQ(parent.source, source_.native());
  EXPECT_EQ(parent.cwd, parent.workspace);
  // The parent has to be stored before the fork is checked, because a parent binding is looked up
  // in the database by its id.
  ASSERT_TRUE(insert_current_binding(guard.db(), parent));
  EXPECT_EQ(checked_binding_copy(guard.db(), guard.copies(), parent).value(), *copy);

  ProjectBinding child = binding(new_id());
  auto forked = projects::fork_copy(guard.copies(), copy->id, child.workspace, "y");
  ASSERT_TRUE(forked) << forked.error().display();
  refresh_binding_from_copy(child, *forked);
  // The copy store knows this copy is a fork, so a binding that names no parent contradicts it.
  EXPECT_EQ(checked_binding_copy(guard.db(), guard.copies(), child).error().message(),
            "Folder fork provenance mismatch");
  child.parent_binding = parent.id;
  // The child itself is never inserted: the check works on the binding passed in and needs only
  // its parent from the database.
  EXPECT_EQ(checked_binding_copy(guard.db(), guard.copies(), child).value(), *forked);

  struct Case {
    std::string_view what;
    std::function<void(ProjectBinding&)> change;
    std::string_view want;
  };
  // Every case alters the parent's accepted binding. Naming itself as parent finds a stored row,
  // but its copy was not forked, so that fails on provenance; an unknown parent id fails earlier,
  // in the lookup.
  const Case cases[] = {
      {"no copy", [](ProjectBinding& b) { b.copy_id.reset(); }, "The private folder copy is unavailable"},
      {"another source", [](ProjectBinding& b) { b.source += "/lib"; }, "Folder copy provenance mismatch"},
      {"a parent it was not forked from", [&](ProjectBinding& b) { b.parent_binding = parent.id; },
       "Folder fork provenance mismatch"},
      {"a parent that is gone", [](ProjectBinding& b) { b.parent_binding = new_id().to_string(); },
       "The folder association no longer exists"},
  };
  for (const Case& c : cases) {
    ProjectBinding b = parent;
    c.change(b);
    auto checked = checked_binding_copy(guard.db(), guard.copies(), b);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), c.want) << c.what;
  }
}

TEST_F(BindingsTest, OpeningSettlesInterruptedPreparationsWithoutRepeatingThem) {
  const Uuid task = new_id();
  ProjectBinding with_task = binding(new_id(), task);
  ProjectBinding without_task = binding(new_id());
  ProjectBinding no_copy = binding(new_id(), new_id());
  ProjectBinding ready = binding(new_id());
  // Despite the variable's name its status is Failed. That is already a final state, so opening
  // must leave the whole record as it is.
  ready.status = BindingStatus::Failed;
  ready.error = "earlier";
  {
    auto guard = lock();
    for (ProjectBinding* b : {&with_task, &without_task}) {
      // The copy is finished but the binding is not refreshed, so the stored record has no copy
      // id, as if the process had stopped between copying and recording.
      ASSERT_TRUE(projects::prepare_copy(guard.copies(), source_.native(), b->workspace, "x"));
    }
    for (const ProjectBinding* b : {&with_task, &without_task, &no_copy, &ready}) {
      ASSERT_TRUE(insert_current_binding(guard.db(), *b));
    }
  }
  reopen();
  auto guard = lock();
  auto settled = [&](const ProjectBinding& b) { return binding_by_id(guard.db(), b.id).value(); };
  const ProjectBinding a = settled(with_task);
  // A complete copy and a task are enough to finish the binding: the copy id and working directory
  // are filled in from the copy that exists.
  EXPECT_EQ(a.status, BindingStatus::Ready);
  EXPECT_EQ(a.error, std::nullopt);
  EXPECT_TRUE(a.copy_id);
  EXPECT_EQ(a.cwd, a.workspace);
  const ProjectBinding b = settled(without_task);
  // The same complete copy without a task is not adopted as ready.
  EXPECT_EQ(b.status, BindingStatus::Interrupted);
  EXPECT_EQ(b.error, "Folder preparation was interrupted; no copy or source operation was repeated");
  const ProjectBinding c = settled(no_copy);
  // With no copy there is nothing to adopt, so having a task does not help, and the message says
  // that preparation stopped earlier.
  EXPECT_EQ(c.status, BindingStatus::Interrupted);
  EXPECT_EQ(c.error, "Folder preparation was interrupted before a complete copy was recorded");
  EXPECT_EQ(c.copy_id, std::nullopt);
  EXPECT_EQ(settled(ready), ready);
}

TEST_F(BindingsTest, ABindingWithAnEditedWorkspaceStopsTheOpeningAndTheHost) {
  ProjectBinding b = binding(new_id());
  {
    auto guard = lock();
    ASSERT_TRUE(insert_current_binding(guard.db(), b));
    // Changed only after the insert, so a valid row exists whose record can then be overwritten
    // through SQL.
    b.workspace = (tmp_.path() / "elsewhere").native();
    std::string text = write_binding_record(b).value();
    ASSERT_TRUE(store::execute(guard.db(), "UPDATE bindings SET record=?1", {store::Text{text}}));
  }
  store_.reset();
  // Opened directly because reopen() asserts success, while here the failure is the expected
  // result.
  auto opened = open_project_store(data_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Invalid folder association paths");
  // The host opens the same data directory and passes the store's error on, so one bad binding
  // keeps the whole host from starting.
  auto host = executor::open_host(data_, host::testing::test_rules());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "Invalid folder association paths");
}

}  // namespace
}  // namespace zintu::host_projects::bindings_test
