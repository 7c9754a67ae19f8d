// Registered folders on real directories: the identity check, the stored
// record's rules, lookups, listings and display names.
#include "host_projects/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "test_support.h"

namespace zintu::host_projects::folders_test {
namespace {

using host::testing::TempDir;

// Opens a project store in its own data directory. Tests that check identity create their folders
// beside or inside it, while those on stored records use paths such as /srv/a as plain text.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    std::filesystem::create_directory(data_);
    ::chmod(data_.c_str(), 0700);
    auto opened = open_project_store(data_);
    ASSERT_TRUE(opened) << opened.error().report();
    store_ = std::move(*opened);
  }
  // A record of an existing directory as registration takes it.
  FolderRecord registered(const std::filesystem::path& path) {
    // The device and inode come from the directory as it is now. The record is only returned, not
    // stored, so a test can change the disk before checking it.
    auto identity = open_folder_identity(path.native());
    EXPECT_TRUE(identity) << identity.error().report();
    return FolderRecord{.id = new_id(), .desktop = desktop_, .name = "src", .path = path.native(),
                        .device = identity->device, .inode = identity->inode};
  }
  // Takes the store's lock for one check and releases it on return. Success becomes "ok", so a
  // case table can hold both outcomes as text.
  std::string verify(const FolderRecord& record) {
    auto guard = store_->lock();
    if (!guard) return guard.error().message();
    auto checked = verify_folder_identity(guard->db(), record, store_->paths().data_dir);
    return checked ? "ok" : checked.error().message();
  }

  TempDir tmp_;
  std::filesystem::path data_;
  std::unique_ptr<ProjectStore> store_;
  Uuid desktop_ = new_id();
};

TEST_F(FoldersTest, IdentityCheckFollowsTheFolderOnDisk) {
  // The folder sits one level down so that its parent can be replaced as well as the folder
  // itself.
  const std::filesystem::path root = tmp_.path() / "home";
  const std::filesystem::path folder = root / "src";
  struct Case {
    std::string_view what;
    std::function<void()> change;
    std::string_view want;
  };
  const Case cases[] = {
      {"unchanged", [] {}, "ok"},
      {"moved away and recreated",
       [&] {
         // The old directory is moved, not deleted, so its inode stays in use and the new one must
         // get another number.
         std::filesystem::rename(folder, root / "moved");
         std::filesystem::create_directory(folder);
       },
       "The registered folder was replaced or remounted. Choose it again to confirm the current folder; there is "
       "no need to remove it."},
      {"parent replaced by a link to the same place",
       [&] {
         // Through the link, the path still reaches the same device and inode. The refusal
         // therefore comes from where the path resolves, not from the identity numbers.
         std::filesystem::rename(root, tmp_.path() / "real-home");
         std::filesystem::create_directory_symlink(tmp_.path() / "real-home", root);
       },
       "The registered folder path now resolves elsewhere"},
      {"the folder replaced by a link",
       [&] {
         // Again the original directory is still reachable under the registered path, but only
         // through a link.
         std::filesystem::rename(folder, root / "real-src");
         std::filesystem::create_directory_symlink(root / "real-src", folder);
       },
       "The registered folder path now resolves elsewhere"},
      {"gone", [&] { std::filesystem::remove_all(folder); }, "The registered folder is unavailable"},
  };
  for (const Case& c : cases) {
    // remove_all on a symbolic link deletes the link and not its target, so after the parent case
    // real-home has to be removed separately. The other leftovers, moved and real-src, lie inside
    // root and go with it.
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(tmp_.path() / "real-home");
    std::filesystem::create_directories(folder);
    // Registered anew each time, since the directory was just recreated and may have another
    // inode.
    const FolderRecord record = registered(folder);
    c.change();
    EXPECT_EQ(verify(record), c.want) << c.what;
  }
}

TEST_F(FoldersTest, IdentityCheckRefusesFoldersOverlappingTheDataDirectory) {
  // Overlap counts in both directions: this folder contains the data directory, and the next one
  // lies inside it. A sibling is accepted.
  EXPECT_EQ(verify(registered(tmp_.path())), "The registered folder overlaps Zintu app data");
  std::filesystem::create_directory(data_ / "inside");
  EXPECT_EQ(verify(registered(data_ / "inside")), "The registered folder overlaps Zintu app data");
  std::filesystem::create_directory(tmp_.path() / "beside");
  EXPECT_EQ(verify(registered(tmp_.path() / "beside")), "ok");
}

TEST_F(FoldersTest, StoredRecordsKeepTheirRowsAndPathRules) {
  auto guard = store_->lock();
  ASSERT_TRUE(guard);
  // Storing a record checks its text and not the disk, so neither the path nor the identity
  // numbers need to be real.
  FolderRecord first{.id = new_id(), .desktop = desktop_, .name = "a", .path = "/srv/a", .device = 1, .inode = 2};
  ASSERT_TRUE(upsert_folder_record(guard->db(), first));

  // An existing id with another path leaves the row alone and succeeds.
  FolderRecord moved = first;
  moved.path = "/srv/b";
  moved.removed = true;
  // Success here does not mean the record was written; a caller that needs to know has to read the
  // row back.
  ASSERT_TRUE(upsert_folder_record(guard->db(), moved));
  EXPECT_EQ(folder_record_by_id(guard->db(), first.id).value(), first);
  // A path with no row is a successful lookup that holds nullopt, not an error.
  EXPECT_EQ(folder_record_by_path(guard->db(), desktop_, "/srv/b").value(), std::nullopt);

  // The same id, desktop and path update the removed mark.
  FolderRecord removed = first;
  removed.removed = true;
  ASSERT_TRUE(upsert_folder_record(guard->db(), removed));
  // Lookup by path still returns a folder marked as removed, unlike the listing of available
  // folders.
  EXPECT_EQ(folder_record_by_path(guard->db(), desktop_, "/srv/a").value(), removed);

  // A new id on a taken path is SQLite's uniqueness failure.
  FolderRecord twin = first;
  // The row for /srv/a is marked removed by now and still occupies its path. Uniqueness covers
  // desktop and path together.
  twin.id = new_id();
  auto refused = upsert_folder_record(guard->db(), twin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "UNIQUE constraint failed: folders.desktop, folders.path");

  // The byte FF cannot occur in UTF-8. Lookup by path applies the same rule, so such a path gives
  // an error instead of an empty result.
  auto not_utf8 = upsert_folder_record(guard->db(), {.id = new_id(), .desktop = desktop_, .path = "/srv/\xff"});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "Registered folder paths must be UTF-8");
  EXPECT_EQ(folder_record_by_path(guard->db(), desktop_, "/\xfe").error().message(),
            "Registered folder paths must be UTF-8");

  FolderRecord big = first;
  big.id = new_id();
  big.path = "/srv/big";
  // The name alone takes 65536 bytes; the remaining fields push the record past the limit.
  big.name = std::string(65536, 'n');
  EXPECT_EQ(upsert_folder_record(guard->db(), big).error().message(), "Folder registration is too large");
}

TEST_F(FoldersTest, ParsedPathsMayRepeatSeparatorsButNotClimb) {
  const std::string head =
      R"({"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","desktop":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","name":"n",)";
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // A path must be absolute and free of ".."; doubled separators, "." components and a trailing
  // slash are accepted. For example "/srv/./src/" passes while "/srv/../etc" does not.
  const Case cases[] = {
      {"/srv//src", "ok"},
      {"/srv/./src/", "ok"},
      {"/srv/../etc", "Invalid registered folder path"},
      {"srv/src", "Invalid registered folder path"},
      {"", "Invalid registered folder path"},
  };
  for (const Case& c : cases) {
    const std::string text =
        head + R"("path":")" + std::string(c.path) + R"(","device":1,"inode":2,"volume":null,"removed":false})";
    auto record = parse_folder_record(text);
    EXPECT_EQ(record ? "ok" : record.error().message(), c.want) << c.path;
  }
  // Spaces are not a JSON document either, so getting the size error shows that the length is
  // checked before parsing. The text is one byte over 65536.
  EXPECT_EQ(parse_folder_record(std::string(65537, ' ')).error().message(), "Folder registration is too large");
}

TEST_F(FoldersTest, ListingsKeepInsertionOrderAndHideRemovedFolders) {
  auto guard = store_->lock();
  ASSERT_TRUE(guard);
  const Uuid other = new_id();
  // Insertion order differs from both name and path order, so the expected "zeta", "alpha" can
  // only come from the order of insertion. One row is removed and one belongs to another desktop.
  const FolderRecord rows[] = {
      {.id = new_id(), .desktop = desktop_, .name = "zeta", .path = "/srv/z"},
      {.id = new_id(), .desktop = desktop_, .name = "gone", .path = "/srv/g", .removed = true},
      {.id = new_id(), .desktop = other, .name = "other", .path = "/srv/o"},
      {.id = new_id(), .desktop = desktop_, .name = "alpha", .path = "/srv/a"},
  };
  for (const FolderRecord& r : rows) ASSERT_TRUE(upsert_folder_record(guard->db(), r));
  auto listed = available_folders_of_desktop(guard->db(), desktop_);
  ASSERT_TRUE(listed) << listed.error().report();
  EXPECT_EQ(*listed, (std::vector<AvailableFolder>{{rows[0].id, desktop_, "zeta", "/srv/z"},
                                                   {rows[3].id, desktop_, "alpha", "/srv/a"}}));

  // A record stored under another row's id is refused by the listing.
  ASSERT_TRUE(store::execute(guard->db(), "UPDATE folders SET id='x' WHERE path='/srv/o'"));
  // Only the id column was changed, so it disagrees with the id inside the record. The row belongs
  // to the other desktop, and this listing, which takes no desktop, still reads it and fails as a
  // whole.
  EXPECT_EQ(list_folder_records(guard->db()).error().message(), "Registered folder identity mismatch");
}

TEST_F(FoldersTest, DirectFolderRowsHoldIdentifiers) {
  auto guard = store_->lock();
  ASSERT_TRUE(guard);
  const Uuid agent = new_id();
  // An agent without a direct folder is a normal result and gives nullopt.
  EXPECT_EQ(direct_folder_of_agent(guard->db(), agent).value(), std::nullopt);
  const FolderRecord folder{.id = new_id(), .desktop = desktop_, .name = "a", .path = "/srv/a"};
  // The folder is stored first because the direct-folder row refers to it.
  ASSERT_TRUE(upsert_folder_record(guard->db(), folder));
  const std::string agent_text = agent.to_string();
  const std::string folder_text = folder.id.to_string();
  ASSERT_TRUE(store::execute(guard->db(), "INSERT INTO direct_folders (agent, folder) VALUES (?1, ?2)",
                             {store::Text{agent_text}, store::Text{folder_text}}));
  EXPECT_EQ(direct_folder_of_agent(guard->db(), agent).value(), folder.id);
  // With foreign keys enforced, SQLite would reject the next update, as no folder has the id
  // 'nope'. SQLite ignores this setting inside an open transaction.
  ASSERT_TRUE(store::execute(guard->db(), "PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(store::execute(guard->db(), "UPDATE direct_folders SET folder='nope'"));
  // A value that is not a UUID is reported as an error and not treated as if the agent had no
  // folder.
  EXPECT_EQ(direct_folder_of_agent(guard->db(), agent).error().message(), "Invalid direct-folder association");
}

TEST(FolderDisplayName, TakesTheFirstNonBlankCandidate) {
  struct Case {
    std::string_view first, second, path, want;
  };
  // Candidates are trimmed before the blank test, so " " falls through and "\tOther\n" gives
  // "Other". After both names comes the last path component, "src" for "/srv/src/". The root has
  // none and a non-UTF-8 name cannot be shown, so both end at "Workspace".
  const Case cases[] = {
      {"  Mine ", "other", "/srv/src", "Mine"},
      {" ", "\tOther\n", "/srv/src", "Other"},
      {"", " ", "/srv/src/", "src"},
      {"", "", "/", "Workspace"},
      {"", "", "/srv/\xff", "Workspace"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_display_name(c.first, c.second, c.path), c.want) << c.path;
}

TEST(DesktopAgentChoices, OffersTheDesktopsAgentsInStateOrder) {
  const Uuid desktop = new_id();
  std::vector<domain::Agent> agents(4);
  for (auto& a : agents) {
    a.id = new_id();
    a.desktop = desktop;
    // All agents start out eligible; the lines below then change one property each, so each result
    // has a single cause.
    a.config.permission = domain::Permission::Workspace;
  }
  agents[0].name = "idle";
  agents[1].name = "running";
  agents[1].status = domain::AgentStatus::Cancelling;
  agents[2].name = "full";
  agents[2].config.permission = domain::Permission::FullAccess;
  // An agent on another desktop is dropped from the choices altogether.
  agents[3].desktop = new_id();
  // Agents that are busy or have full access stay in the list with a false flag; only the idle one
  // with workspace permission gets true.
  EXPECT_EQ(desktop_agent_choices(agents, desktop),
            (std::vector<AgentChoice>{{"idle", agents[0].id, true},
                                      {"running", agents[1].id, false},
                                      {"full", agents[2].id, false}}));
}

}  // namespace
}  // namespace zintu::host_projects::folders_test
