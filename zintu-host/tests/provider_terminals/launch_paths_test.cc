#include "provider_terminals/launch_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "test_support.h"

namespace zintu::provider_terminals::launch_paths_test {
namespace {

namespace fs = std::filesystem;
using host::testing::mode_of;
using host::testing::TempDir;

const Uuid kAgent = Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3").value();

TEST(AgentWorkFolderTest, GivenOrBelowTheDataDirectory) {
  TempDir tmp;
  EXPECT_EQ(agent_work_folder(std::nullopt, tmp.path(), kAgent),
            tmp.path() / "agents" / "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3" / "work");
  EXPECT_FALSE(fs::exists(tmp.path() / "agents")) << "only named, not created";
  EXPECT_EQ(agent_work_folder(fs::path("/projects/x"), tmp.path(), kAgent), fs::path("/projects/x"));
}

TEST(TerminalRuntimeDirTest, CheckedUnlessGiven) {
  TempDir tmp;
  const fs::path run = tmp.path() / "run";
  fs::create_directory(run);
  auto dir = terminal_runtime_dir(std::nullopt, run);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, run / "runtime");
  EXPECT_EQ(mode_of(run / "runtime"), 0700u);

  fs::remove(run / "runtime");
  fs::create_directory_symlink(tmp.path(), run / "runtime");
  EXPECT_EQ(terminal_runtime_dir(std::nullopt, run).error().message(), "The TUI directory was replaced");
  EXPECT_EQ(terminal_runtime_dir(fs::path("/run/user/0"), run).value(), fs::path("/run/user/0"));
}

TEST(FindAccountTest, ExactIdentifierOnly) {
  const domain::Account a{new_id(), domain::Provider::Claude, "Work", domain::AccountAccess::Api, "secret-ref"};
  const domain::Account b{new_id(), domain::Provider::Codex, "Home"};
  const std::vector<domain::Account> accounts = {a, b};
  EXPECT_EQ(find_account(accounts, b.id), b);
  EXPECT_EQ(find_account(accounts, a.id), a);
  Uuid near = a.id;
  near.bytes[15] ^= 1;
  EXPECT_EQ(find_account(accounts, near), std::nullopt);
  EXPECT_EQ(find_account({}, a.id), std::nullopt);
}

TEST(ClassifyWorkFolderFailureTest, PrivateCopyDecidesTheStage) {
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
  f = classify_work_folder_failure(private_copy_check(**store), kAgent,
                                   AppError::from_text("The chosen folder is no longer registered"));
  EXPECT_EQ(f.kind, TerminalFailureKind::WorkFolder);
  EXPECT_EQ(terminal_failure_message(f.kind),
            "The terminal's working folder is unavailable. Check this agent's folder access, then reopen this "
            "terminal.");
}

}  // namespace
}  // namespace zintu::provider_terminals::launch_paths_test
