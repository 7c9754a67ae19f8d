// The project store on a real data directory: its private directories, the
// bindings database with its schema, the checks of opening and locking, and
// the listing bounds.
#include "host_projects/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>

#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "test_support.h"

namespace zintu::host_projects::store_test {
namespace {

using host::testing::mode_of;
using host::testing::TempDir;
using host::testing::write_file;

class ProjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    // The mode is set explicitly because create_directory leaves it to the umask, and opening
    // refuses a data directory that other users can enter.
    std::filesystem::create_directory(data_);
    ::chmod(data_.c_str(), 0700);
  }
  // Gives null after recording the failure, so callers still need their own ASSERT_TRUE before
  // they use the store.
  std::unique_ptr<ProjectStore> open() {
    auto store = open_project_store(data_);
    EXPECT_TRUE(store) << store.error().report();
    return store ? std::move(*store) : nullptr;
  }
  // Success is turned into the word "opened", so that one string comparison covers both outcomes.
  // The store is closed again on return, which lets a test damage and mend the files between
  // calls.
  std::string open_error() {
    auto store = open_project_store(data_);
    return store ? "opened" : store.error().message();
  }
  // The schema as sqlite_master holds it, and every row of both tables.
  std::string contents(ProjectStore& store) {
    auto guard = store.lock();
    EXPECT_TRUE(guard) << guard.error().report();
    std::string out;
    // Each query joins its columns into one, because the loop reads only column 0. The name filter
    // leaves out SQLite's internal objects, and the fixed ordering makes two results comparable as
    // plain strings.
    for (std::string_view sql : {"SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
                                 "SELECT id || record FROM folders ORDER BY rowid",
                                 "SELECT id || current || record FROM bindings ORDER BY rowid"}) {
      auto stmt = store::Statement::prepare(guard->db(), sql);
      while (stmt && stmt->step().value_or(false)) out += stmt->row().text(0).value_or("?") + "\n";
    }
    return out;
  }
  std::filesystem::path state() const { return data_ / "project-state"; }

  TempDir tmp_;
  std::filesystem::path data_;
};

TEST_F(ProjectStoreTest, FreshOpenCreatesPrivateDirectoriesAndSchemaAndReopeningChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& dir : {state(), data_ / "project-work", state() / "seeds", state() / "copies"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(state() / "bindings.sqlite3"), 0600u);
  {
    // The inner block ends this guard before contents() takes the lock for itself.
    auto guard = store->lock();
    ASSERT_TRUE(guard);
    FolderRecord folder{.id = new_id(), .desktop = new_id(), .name = "src", .path = "/srv/src"};
    // With a stored row, the comparison after reopening covers data as well as the schema.
    ASSERT_TRUE(upsert_folder_record(guard->db(), folder));
  }
  const std::string before = contents(*store);
  // Only the start is compared, because the row of the inserted folder follows the five schema
  // lines.
  EXPECT_TRUE(before.starts_with(
      "table bindings\nindex current_agent\ntable direct_folders\ntable folders\ntable shell_folders\n"))
      << before;
  // Closes the first store, so that the second opening starts from what is on disk.
  store.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(contents(*again), before);
}

// Each refusal names the file, what is wrong with it and the command that
// mends it, and the mended file opens.
TEST_F(ProjectStoreTest, DatabaseFilesMustBePrivateRegularFiles) {
  // Creates the database and closes it at once, as the returned pointer dies with this statement.
  // The cases below then change files that no store holds open.
  ASSERT_TRUE(open());
  const std::string db = (state() / "bindings.sqlite3").native();
  const std::string wal = db + "-wal";
  const std::string shm = db + "-shm";
  const std::string uid = std::to_string(::getuid());
  // Giving away another user's file takes root.
  const std::string sudo = ::getuid() == 0 ? "" : "sudo ";
  struct Case {
    std::string_view what;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string why;
  };
  const std::filesystem::path elsewhere = tmp_.path() / "elsewhere.sqlite3";
  // The cases share one data directory and run in order, so each repair must put back all that its
  // damage changed; otherwise the next case would meet the earlier fault and get the wrong
  // message.
  const Case cases[] = {
      {"the database open to others", [&] { ::chmod(db.c_str(), 0644); }, [&] { ::chmod(db.c_str(), 0600); },
       db + " is open to other users (mode 0644); make it private with: chmod 600 " + db},
      {"a world-readable -wal side file", [&] { write_file(wal, "", 0644); }, [&] { ::chmod(wal.c_str(), 0600); },
       wal + " is open to other users (mode 0644); make it private with: chmod 600 " + wal},
      {"the database replaced by a link to a private file",
       [&] {
         // The file keeps its mode and owner when it moves, so the link itself is the only thing
         // wrong: a check that followed the link would find a private regular file and accept it.
         std::filesystem::rename(db, elsewhere);
         std::filesystem::create_symlink(elsewhere, db);
       },
       [&] {
         std::filesystem::remove(db);
         std::filesystem::rename(elsewhere, db);
       },
       db + " is a symbolic link; put the file it points to in its place"},
      {"a directory in the -journal's place", [&] { std::filesystem::create_directory(db + "-journal"); },
       [&] { std::filesystem::remove(db + "-journal"); },
       db + "-journal is not a regular file; move it out of the way"},
      {"a second link to the database", [&] { std::filesystem::create_hard_link(db, tmp_.path() / "second"); },
       [&] { std::filesystem::remove(tmp_.path() / "second"); },
       db + " has 2 hard links; remove the others, so that this is its only name"},
      {"a -shm side file of another owner",
       [&] {
         // The mode is private, which leaves the owner as the only cause. Changing the owner takes
         // root, and then the expected remedy has no sudo: for uid 0 it ends in "not to user 0;
         // give it back with: chown 0 " and the path.
         write_file(shm, "", 0600);
         ASSERT_EQ(::chown(shm.c_str(), 4242, 4242), 0);
       },
       [&] { ASSERT_EQ(::chown(shm.c_str(), ::getuid(), ::getgid()), 0); },
       shm + " belongs to user 4242, not to user " + uid + "; give it back with: " + sudo + "chown " + uid + " " + shm},
  };
  for (const Case& c : cases) {
    c.damage();
    // The whole message is compared, so the path, the mode and the suggested command are all fixed
    // by the test.
    EXPECT_EQ(open_error(), "Project bindings must be private regular files: " + c.why) << c.what;
    c.repair();
    EXPECT_EQ(open_error(), "opened") << c.what;
  }
}

// A bindings file made by hand before the first opening is refused too; made
// private, it becomes the database.
TEST_F(ProjectStoreTest, AHandMadeBindingsFileOpenToOthersIsRefusedWithItsPathAndTheRemedy) {
  // The directory is given the mode that opening demands, so that the refusal below can come only
  // from the file.
  ASSERT_TRUE(std::filesystem::create_directory(state()));
  ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  const std::string db = (state() / "bindings.sqlite3").native();
  write_file(db, "", 0644);
  EXPECT_EQ(open_error(), "Project bindings must be private regular files: " + db +
                              " is open to other users (mode 0644); make it private with: chmod 600 " + db);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  auto store = open();
  ASSERT_TRUE(store);
  // SQLite takes an empty file as an empty database, so opening creates the schema in it, and the
  // table named first in the sorted list is bindings.
  EXPECT_TRUE(contents(*store).starts_with("table bindings\n"));
}

TEST_F(ProjectStoreTest, DirectoriesMustBeHostOwnedPrivateDirectories) {
  ASSERT_TRUE(open());
  const std::string uid = std::to_string(::getuid());
  // Giving away another user's file takes root.
  const std::string sudo = ::getuid() == 0 ? "" : "sudo ";
  // The path appears twice, once as the subject of the rule and once at the start of the reason:
  // "DIR must be a host-owned private directory: DIR is open to other users (mode 0750); ...".
  const auto refusal = [](const std::filesystem::path& dir, const std::string& why) {
    return dir.native() + " must be a host-owned private directory: " + dir.native() + " " + why;
  };
  // Access for the group alone is enough to be refused. Each step below undoes its damage before
  // the next one, so that a single directory is at fault at a time.
  ASSERT_EQ(::chmod(state().c_str(), 0750), 0);
  EXPECT_EQ(open_error(), refusal(state(), "is open to other users (mode 0750); make it private with: chmod 700 " +
                                               state().native()));
  ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  // Tests run as root: ownership is checked by owner, not by access.
  const std::filesystem::path seeds = state() / "seeds";
  ASSERT_EQ(::chown(seeds.c_str(), 4242, 4242), 0);
  EXPECT_EQ(open_error(), refusal(seeds, "belongs to user 4242, not to user " + uid +
                                             "; give it back with: " + sudo + "chown " + uid + " " + seeds.native()));
  ASSERT_EQ(::chown(seeds.c_str(), ::getuid(), ::getgid()), 0);
  // The real directory moves out of the data directory with its owner and mode unchanged, so only
  // the link in its place can be refused.
  std::filesystem::rename(data_ / "project-work", tmp_.path() / "work");
  std::filesystem::create_symlink(tmp_.path() / "work", data_ / "project-work");
  EXPECT_EQ(open_error(),
            refusal(data_ / "project-work", "is a symbolic link; put the directory it points to in its place"));
  std::filesystem::remove(data_ / "project-work");
  std::filesystem::rename(tmp_.path() / "work", data_ / "project-work");
  // The data directory itself is held to the same rule as those inside it. This is the last step,
  // so the mode is not put back.
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  EXPECT_EQ(open_error(),
            refusal(data_, "is open to other users (mode 0755); make it private with: chmod 700 " + data_.native()));
}

TEST_F(ProjectStoreTest, LockRefusesDirectoriesReplacedOrOpenedUpAfterOpening) {
  auto store = open();
  ASSERT_TRUE(store);
  // This guard is a temporary that ends with the statement; it shows that locking works before
  // anything is changed.
  ASSERT_TRUE(store->lock());
  const std::filesystem::path work = data_ / "project-work";
  std::filesystem::rename(work, tmp_.path() / "old-work");
  // The new directory has the same path, owner and mode as the one moved away, so checking those
  // alone would not notice the exchange.
  std::filesystem::create_directory(work);
  ::chmod(work.c_str(), 0700);
  // The second attempt shows that a refusal does not take the new directory as the right one, and
  // that the store can still be asked for its lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = store->lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message(), "A host-owned folder directory was replaced");
  }
  std::filesystem::remove(work);
  // With the original directory back in place the same open store locks again, so a refusal does
  // not last beyond its cause.
  std::filesystem::rename(tmp_.path() / "old-work", work);
  ASSERT_TRUE(store->lock());
  ::chmod((state() / "seeds").c_str(), 0701);
  // Modes are checked at each lock, not just on opening. In 0701 the single execute bit for others
  // is enough to be refused.
  auto guard = store->lock();
  ASSERT_FALSE(guard);
  const std::string seeds = (state() / "seeds").native();
  EXPECT_EQ(guard.error().message(), seeds + " must be a host-owned private directory: " + seeds +
                                         " is open to other users (mode 0701); make it private with: chmod 700 " +
                                         seeds);
}

TEST_F(ProjectStoreTest, ListingsStopPastTheirBounds) {
  auto store = open();
  ASSERT_TRUE(store);
  auto guard = store->lock();
  ASSERT_TRUE(guard);
  const Uuid desktop = new_id();
  // The bound includes its last value: 256 folders are listed in full.
  for (int i = 0; i < 256; ++i) {
    FolderRecord folder{.id = new_id(), .desktop = desktop, .name = "f", .path = fmt::format("/srv/f{}", i)};
    ASSERT_TRUE(upsert_folder_record(guard->db(), folder));
  }
  auto folders = list_folder_records(guard->db());
  ASSERT_TRUE(folders) << folders.error().report();
  EXPECT_EQ(folders->size(), 256u);
  // The 257th row is still accepted by the insert. It is the listing that fails, with an error
  // instead of a shortened result that would pass for complete.
  ASSERT_TRUE(upsert_folder_record(guard->db(), {.id = new_id(), .desktop = desktop, .name = "f", .path = "/srv/last"}));
  folders = list_folder_records(guard->db());
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().message(), "Registered folder count exceeds its limit");

  // At i == 511 there are 512 rows and the listing still works; the last turn, i == 512, stores
  // the 513th and the listing after the loop fails. Each row has its own agent, so the limit of
  // one current binding per agent does not interfere.
  for (int i = 0; i < 513; ++i) {
    ProjectBinding binding;
    binding.id = new_id().to_string();
    binding.agent = new_id();
    binding.source = "/srv/f0";
    binding.workspace = (data_ / "project-work" / binding.id).native();
    ASSERT_TRUE(insert_current_binding(guard->db(), binding));
    if (i == 511) {
      auto bindings = list_bindings(guard->db());
      ASSERT_TRUE(bindings) << bindings.error().report();
      EXPECT_EQ(bindings->size(), 512u);
    }
  }
  auto bindings = list_bindings(guard->db());
  ASSERT_FALSE(bindings);
  EXPECT_EQ(bindings.error().message(), "Folder association count exceeds its limit");
}

// The rows are written with plain SQL instead of the record functions, so the refusals come from
// the constraints of the database itself.
TEST_F(ProjectStoreTest, SchemaRefusesRecordsOverTheBoundAndSecondCurrentRows) {
  auto store = open();
  ASSERT_TRUE(store);
  auto guard = store->lock();
  ASSERT_TRUE(guard);
  const std::string agent = new_id().to_string();
  // The longest record allowed, 65536 characters, beside one that is a single character longer.
  const std::string at_bound(65536, 'x');
  const std::string over(65537, 'x');
  EXPECT_TRUE(store::execute(guard->db(), "INSERT INTO bindings VALUES ('a', ?1, 1, ?2)",
                             {store::Text{agent}, store::Text{at_bound}}));
  // The row is not current, so it cannot clash with row 'a' over the agent; only the length is at
  // fault.
  auto refused = store::execute(guard->db(), "INSERT INTO bindings VALUES ('b', ?1, 0, ?2)",
                                {store::Text{agent}, store::Text{over}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CHECK constraint failed: length(record) <= 65536");
  // Here the record is short, but row 'a' is already the current one of this agent, so the unique
  // index refuses a second.
  auto second = store::execute(guard->db(), "INSERT INTO bindings VALUES ('c', ?1, 1, '{}')", {store::Text{agent}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "UNIQUE constraint failed: bindings.agent");
  // SQLite enforces foreign keys only where a connection or the build turns them on, so this also
  // shows that they are active on the store's connection.
  auto dangling = store::execute(guard->db(), "INSERT INTO direct_folders VALUES (?1, 'no-such-folder')",
                                 {store::Text{agent}});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace zintu::host_projects::store_test
