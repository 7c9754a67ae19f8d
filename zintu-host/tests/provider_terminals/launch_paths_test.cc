/*
 * Checks the folder side of a provider terminal: where an agent works, which runtime directory its
 * tool gets, how leftovers of earlier runs are swept, how an account is found and how a work
 * folder failure is worded for the user. The tests work on real files below a temporary directory;
 * the sweep test also makes folders directly under /tmp, since that is where private runtime
 * folders lie. The steps of the sweep test build on each other: one runs folder is swept, gets
 * records of private folders, and is then renamed into a terminals tree and swept from above.
 */
#include "provider_terminals/launch_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "test_support.h"

namespace zintu::provider_terminals::launch_paths_test {
namespace {

namespace fs = std::filesystem;
using host::testing::mode_of;
using host::testing::TempDir;

// Fixed rather than new, so that the expected path can be spelled out as text.
const Uuid kAgent = Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3").value();

TEST(AgentWorkFolderTest, GivenOrBelowTheDataDirectory) {
  TempDir tmp;
  EXPECT_EQ(agent_work_folder(std::nullopt, tmp.path(), kAgent),
            tmp.path() / "agents" / "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3" / "work");
  EXPECT_FALSE(fs::exists(tmp.path() / "agents")) << "only named, not created";
  EXPECT_EQ(agent_work_folder(fs::path("/projects/x"), tmp.path(), kAgent), fs::path("/projects/x"));
}

// Without a given directory, one named runtime is made below the run folder and checked; a given
// one comes back as it is.
TEST(TerminalRuntimeDirTest, CheckedUnlessGiven) {
  TempDir tmp;
  const fs::path run = tmp.path() / "run";
  fs::create_directory(run);
  auto dir = terminal_runtime_dir(std::nullopt, run);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, run / "runtime");
  EXPECT_EQ(mode_of(run / "runtime"), 0700u);

  fs::remove(run / "runtime");
  // The link leads to an existing directory, so a check that follows links would accept it. The
  // entry itself has to be examined.
  fs::create_directory_symlink(tmp.path(), run / "runtime");
  EXPECT_EQ(terminal_runtime_dir(std::nullopt, run).error().message(), "The TUI directory was replaced");
  // The link is still in place here, which shows that a given directory skips the check.
  EXPECT_EQ(terminal_runtime_dir(fs::path("/run/user/0"), run).value(), fs::path("/run/user/0"));
}

TEST(RemoveEarlierRunsTest, RemovesRunFoldersOnly) {
  TempDir tmp;
  const fs::path runs = tmp.path() / "runs";
  const std::string old_run = new_id().to_string();
  // Nested and not empty, so that removing the run has to be recursive.
  fs::create_directories(runs / old_run / "tmp" / "deep");
  host::testing::write_file(runs / old_run / "tmp" / "deep" / "libunpacked.so", std::string(4096, 'x'));
  // Not run folders: another name, a file named like a run, a link to a folder
  // outside (whose content must survive).
  fs::create_directories(runs / "keep");
  // The name is a valid id, so the entry's type has to keep it from being removed.
  host::testing::write_file(runs / new_id().to_string(), "file");
  fs::create_directories(tmp.path() / "outside");
  host::testing::write_file(tmp.path() / "outside" / "precious", "p");
  const std::string linked = new_id().to_string();
  // Also named like a run, and its target is a directory: following the link would delete the file
  // outside.
  fs::create_directory_symlink(tmp.path() / "outside", runs / linked);

  // The result lists failures. Entries that are passed over are not failures, so the list is empty
  // although three remain.
  EXPECT_TRUE(remove_earlier_runs(runs).empty());
  EXPECT_FALSE(fs::exists(runs / old_run));
  EXPECT_TRUE(fs::is_directory(runs / "keep"));
  EXPECT_TRUE(fs::is_symlink(runs / linked));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "precious"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(runs)) ++left;
  // The three are the keep folder, the file named like a run, and the link.
  EXPECT_EQ(left, 3u);

  // A run's private folders outside the data directory go with it (a
  // Codex terminal records its session server's beside its own runtime's,
  // an earlier host wrote one folder without a line end); a record naming
  // anything else is not followed.
  const auto temporary_folder = [] {
    // mkdtemp replaces the six X in place, so the string has to be writable and afterwards holds
    // the real path.
    std::string made = "/tmp/zintu-sweep-test-XXXXXX";
    EXPECT_NE(::mkdtemp(made.data()), nullptr);
    return made;
  };
  const std::string made = temporary_folder(), server = temporary_folder(), earlier = temporary_folder();
  host::testing::write_file(fs::path(made) / "claude.sock", "");
  host::testing::write_file(fs::path(server) / "connection.json", "{}");
  // Lies under /tmp too, but its name does not begin with zintu-, unlike the folders made above.
  const std::string victim = "/tmp/not-zintu-" + new_id().to_string();
  fs::create_directory(victim);
  const fs::path recorded = runs / new_id().to_string();
  const fs::path forged = runs / new_id().to_string();
  const fs::path by_earlier_host = runs / new_id().to_string();
  fs::create_directories(recorded);
  fs::create_directories(forged);
  fs::create_directories(by_earlier_host);
  ASSERT_TRUE(record_private_runtime(recorded, made));
  ASSERT_TRUE(record_private_runtime(recorded, server));
  // A second record is added after the first, one path to a line, and does not replace it.
  EXPECT_EQ(host::testing::read_file(recorded / kPrivateRuntimeRecord), made + "\n" + server + "\n");
  host::testing::write_file(by_earlier_host / kPrivateRuntimeRecord, earlier);
  // The second path begins well, but its line break would make one record read back as two, the
  // other being /etc.
  for (const std::string& refused : {victim, std::string("/tmp/zintu-a\n/etc")}) {
    EXPECT_EQ(record_private_runtime(forged, refused).error().message(),
              "Private runtime folder is outside the temporary root");
  }
  // Written straight to the file, past the check in record_private_runtime, so the sweep has to
  // judge the paths it reads by itself.
  host::testing::write_file(forged / kPrivateRuntimeRecord, victim + "\n/tmp/zintu-../etc\n");
  // A missing terminals folder is no failure here, whereas remove_earlier_runs reports a missing
  // runs folder, as the end of this test shows.
  EXPECT_TRUE(remove_all_earlier_runs(tmp.path() / "terminals").empty()) << "no folder: nothing to do";
  fs::create_directories(tmp.path() / "terminals" / kAgent.to_string());
  // The parent has to exist first, as rename does not create it. The records hold absolute paths,
  // so they stay valid after the move.
  fs::rename(runs, tmp.path() / "terminals" / kAgent.to_string() / "runs");
  EXPECT_TRUE(remove_all_earlier_runs(tmp.path() / "terminals").empty());
  for (const std::string& folder : {made, server, earlier}) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_FALSE(fs::exists(recorded));
  EXPECT_FALSE(fs::exists(by_earlier_host));
  // The run folder goes even though its record is not followed, and the refused record was not
  // reported as a failure above.
  EXPECT_FALSE(fs::exists(forged));
  EXPECT_TRUE(fs::is_directory(victim));
  // Outside the TempDir, so it has to be removed by hand; this remove deletes an empty directory,
  // not a tree.
  fs::remove(victim);

  const auto missing = remove_earlier_runs(tmp.path() / "none");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].message().starts_with((tmp.path() / "none").native() + ": ")) << missing[0].message();
}

TEST(FindAccountTest, ExactIdentifierOnly) {
  const domain::Account a{new_id(), domain::Provider::Claude, "Work", domain::AccountAccess::Api, "secret-ref"};
  const domain::Account b{new_id(), domain::Provider::Codex, "Home"};
  const std::vector<domain::Account> accounts = {a, b};
  EXPECT_EQ(find_account(accounts, b.id), b);
  EXPECT_EQ(find_account(accounts, a.id), a);
  Uuid near = a.id;
  // Flips one bit in the last byte of the id, the smallest possible difference, which must already
  // be no match.
  near.bytes[15] ^= 1;
  EXPECT_EQ(find_account(accounts, near), std::nullopt);
  EXPECT_EQ(find_account({}, a.id), std::nullopt);
}

TEST(ClassifyWorkFolderFailureTest, PrivateCopyDecidesTheStage) {
  // Stands in for the host's check and verifies that the agent and the original failure reach it
  // unaltered.
  const auto copy_exists = [](const Uuid& agent, const AppError& failure) {
    EXPECT_EQ(agent, kAgent);
    EXPECT_EQ(failure.message(), "The chosen folder is no longer registered");
    return true;
  };
  ProviderTerminalFailure f = classify_work_folder_failure(
      copy_exists, kAgent, AppError::from_text("The chosen folder is no longer registered"));
  EXPECT_EQ(f.kind, TerminalFailureKind::PrivateCopy);
  EXPECT_EQ(f.error.message(), "The chosen folder is no longer registered");
  EXPECT_EQ(terminal_failure_message(f.kind),
            "Your private working folder is still present. In cloud Files & history, choose Reconnect folder, then "
            "reopen this terminal.");

  // The host's check: an agent without a launch copy has none to reconnect.
  host::testing::TempDir data;
  std::filesystem::permissions(data.path(), std::filesystem::perms::owner_all);
  auto store = host_projects::open_project_store(data.path());
  ASSERT_TRUE(store) << store.error().report();
  // The error text is the same as above, but the kind becomes WorkFolder: the answer about the
  // private copy decides, not the message.
  f = classify_work_folder_failure(private_copy_check(**store), kAgent,
                                   AppError::from_text("The chosen folder is no longer registered"));
  EXPECT_EQ(f.kind, TerminalFailureKind::WorkFolder);
  EXPECT_EQ(terminal_failure_message(f.kind),
            "The terminal's working folder is unavailable. Check this agent's folder access, then reopen this "
            "terminal.");
}

}  // namespace
}  // namespace zintu::provider_terminals::launch_paths_test
