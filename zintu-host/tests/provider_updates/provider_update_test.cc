// The provider update worker on a real host with the real command rules.
#include "provider_updates/provider_update.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "test_support.h"
#include "zintu/json/writer.h"
#include "zintu/store/command_rules.h"

namespace zintu::provider_updates::provider_update_test {

using executor::open_host;

namespace {

using commands::Action;
using host::Host;
using host::PendingEffect;
using executor::Service;
using commands::CommandEnvelope;
using commands::Effect;
using domain::Principal;

class ProviderUpdateWorkerTest : public ::testing::Test {
 protected:
  // Opens a real host on an empty data directory. A failed opening stops here through ASSERT, so
  // the test bodies may use host_ without checking it.
  void SetUp() override {
    // The rules pointer is built from an empty owner and the address of an object that lives
    // elsewhere. It therefore owns nothing, and dropping the last copy does not delete the rules.
    auto opened = executor::open_host(tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(),
                                                                                       &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    // host_ is a second reference to the same host. A test that wants the host to end has to drop
    // this one as well as service_.
    host_ = service_.host;
  }

  // Commits the update request and takes its effect from the queue.
  PendingEffect request(Action action) {
    // Goes through the normal command path, so the update record and its queued effect come from
    // the command itself and not from the test.
    auto receipt = execute_command(*host_, Principal::user(), CommandEnvelope::create(std::move(action)));
    EXPECT_TRUE(receipt) << receipt.error().report();
    // Taking empties the queue, and no worker is running to do it first. The test now holds the
    // effect and decides whether and how it is run.
    std::vector<PendingEffect> taken = host_->pending_effects.take();
    EXPECT_EQ(taken.size(), 1u);
    // EXPECT does not stop the test, so an empty queue gives back a default effect here. Calling
    // front() on an empty vector would be undefined.
    return taken.empty() ? PendingEffect{} : std::move(taken.front());
  }

  // Blocks until the operation has a result, for at most 30 seconds. An error comes back as its
  // text, so a failed comparison prints the reason instead of only saying that there was no
  // result.
  std::string result_of(const PendingEffect& pending) {
    auto result = wait_operation_result(*host_, pending.command, std::chrono::seconds(30));
    return result ? json::to_text(json::Value(*result)) : result.error().report();
  }

  // Finds the record by the id of the command that asked for it. The pointer leads into the
  // caller's state: it is valid only while that state lives and is not reassigned, so look the
  // record up again after each load. Returns null when the request left no record.
  const domain::ProviderUpdate* record_of(const domain::AppState& state, const PendingEffect& pending) {
    for (const domain::ProviderUpdate& u : state.provider_updates) {
      if (u.request == pending.command) return &u;
    }
    return nullptr;
  }

  // Declared first and so destroyed last, after host_ and service_ have let go of the files in the
  // directory.
  host::testing::TempDir tmp_;
  Service service_;
  std::shared_ptr<Host> host_;
};

// Stands in for the real installer: it ignores its arguments, returns a copy of the same answer on
// every call and counts the calls when given a counter. The counter is held by pointer and has to
// outlive the installer.
ProviderInstaller answering(providers::LaunchResult<providers::UpdateOutcome> answer, int* calls = nullptr) {
  return [answer, calls](domain::Provider, bool, std::stop_token) {
    if (calls) ++*calls;
    return answer;
  };
}

TEST_F(ProviderUpdateWorkerTest, ReportsTheInstallersOutcome) {
  const PendingEffect update = request(Action{Action::UpdateProvider{domain::Provider::Claude}});
  // Called directly and not through a worker, so the update runs on the test's own thread.
  run_provider_update(host_, update, answering(providers::UpdateOutcome{std::nullopt, "Updated · 2.1.0"}));
  EXPECT_EQ(result_of(update), R"([{"updated":true}])");
  auto state = load_app_state(*host_);
  ASSERT_TRUE(state);
  const domain::ProviderUpdate* record = record_of(*state, update);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, domain::ProviderUpdateStatus::Succeeded);
  EXPECT_EQ(record->message, "Updated · 2.1.0");

  // The same request again: it is finished, so the installer is not asked.
  int calls = 0;
  // The installer offered here would answer with an empty outcome. A second run that got through
  // would show in the counter, and probably in the stored message too.
  run_provider_update(host_, update, answering(providers::UpdateOutcome{}, &calls));
  EXPECT_EQ(calls, 0);
  state = load_app_state(*host_);
  EXPECT_EQ(record_of(*state, update)->message, "Updated · 2.1.0");

  // A failure text is cut to its first 450 characters.
  const PendingEffect failing = request(Action{Action::UpdateProvider{domain::Provider::Claude}});
  // The limit covers the whole text with its prefix. "invalid path: " takes 14 characters, which
  // leaves 450 - 14 = 436 of the 449 e's, and that is the count expected below.
  const std::string long_text = std::string(449, 'e') + "é" + std::string(550, 'f');
  run_provider_update(host_, failing, answering(std::unexpected(providers::LaunchError::invalid_path(long_text))));
  EXPECT_EQ(result_of(failing), R"([{"updated":false}])");
  state = load_app_state(*host_);
  const domain::ProviderUpdate* failed = record_of(*state, failing);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, domain::ProviderUpdateStatus::Failed);
  EXPECT_EQ(failed->message, "invalid path: " + std::string(436, 'e'));
}

TEST_F(ProviderUpdateWorkerTest, RefusesWhileASessionOfTheProviderIsOpen) {
  auto state = load_app_state(*host_);
  ASSERT_TRUE(state && !state->agents.empty());
  // Copied out of the state, because the state is loaded anew further down while the agent's id
  // and provider are still needed.
  const domain::Agent agent = state->agents.front();
  // The command refuses an update while a provider terminal is open, so the
  // terminal here starts launching after the request was committed: its
  // run-table slot is all there is of it yet.
  const PendingEffect update = request(Action{Action::UpdateProvider{agent.config.provider}});
  auto slot = host_->agents->runs().reserve(agent.id, host::RunSlot{host::RunSlotKind::ProviderTui});
  ASSERT_TRUE(slot) << slot.error().report();
  int calls = 0;
  run_provider_update(host_, update, answering(providers::UpdateOutcome{}, &calls));
  EXPECT_EQ(calls, 0);
  // The refusal is a finished result and not a silent skip: whoever waits for the operation gets
  // an answer, and the record carries the reason.
  EXPECT_EQ(result_of(update), R"([{"updated":false}])");
  state = load_app_state(*host_);
  EXPECT_EQ(record_of(*state, update)->message,
            "This provider still has a running or closing session. Wait for it to finish, then retry.");
}

// Uses the default installer and a real worker, with a fake launcher script in place of the
// provider's program.
TEST_F(ProviderUpdateWorkerTest, UpgradesOpenCodeThroughItsLauncher) {
  // An OpenCode 2 launcher where the host finds it: nothing to migrate.
  const std::filesystem::path bin = tmp_.path() / "opencode" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(std::string(ZINTU_PROVIDERS_FAKES) + "/version-launcher", bin / "opencode");
  // The version sits beside the launcher. The 2.0.1 comes back in the message checked below, and
  // its leading 2 as the installed major.
  host::testing::write_file(bin / "version.txt", "2.0.1\n");
  const PendingEffect upgrade = request(Action{Action::UpgradeProviderMajor{domain::Provider::OpenCode}});
  {
    // The result is awaited inside this block, while the variable and the workers still exist.
    // Locals go in reverse order, so the worker group ends before the variable's guard does.
    const test_support::EnvVar launcher("ZINTU_OPENCODE_BINARY", (bin / "opencode").c_str());
    os::WorkerGroup workers;
    // True only says that the effect was accepted. The work goes on in the group, and result_of
    // waits for its outcome.
    ASSERT_TRUE(start_provider_update(*host_, upgrade, default_provider_installer(), workers));
    EXPECT_EQ(result_of(upgrade), R"([{"updated":true}])");
  }
  auto state = load_app_state(*host_);
  const domain::ProviderUpdate* record = record_of(*state, upgrade);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->message, "OpenCode 2 is already installed · 2.0.1. Use Check & update for updates.");
  EXPECT_EQ(record->installed_major, 2u);

  // Only the provider updates are offered to the update thread.
  for (const Effect& effect : {Effect{Effect::CloseWindow{new_id()}}, Effect{Effect::CallConnector{}}}) {
    // These effects are built by hand and never committed. The call has to turn them down by their
    // kind, and the printed index tells which kind was wrongly accepted.
    const PendingEffect other{effect, new_id(), Principal::user()};
  os::WorkerGroup workers;
  EXPECT_FALSE(start_provider_update(*host_, other, default_provider_installer(), workers)) << effect.v.index();
  }
}

// Each round leaves an update unfinished, closes the host, points the launcher variable at another
// program and opens the same data directory again. What the opening wrote is then read from the
// record.
TEST_F(ProviderUpdateWorkerTest, TheNextStartNamesTheReleaseThatRunsAfterAnInterruptedUpdate) {
  // Claude's update is under way when the host ends; the next start runs
  // its version check. A tool that is gone, or that never answers within
  // the start's bound, leaves the record as the opening wrote it.
  const std::filesystem::path dir = tmp_.path() / "claude";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(ZINTU_PROVIDERS_FAKES) + "/version-launcher", dir / "claude");
  host::testing::write_file(dir / "version.txt", "2.0.2 (Claude Code)\n");
  // Sleeps for 60 seconds, well past the time the start allows the version check, so the check has
  // to give up by itself.
  host::testing::write_file(dir / "hangs", "#!/bin/sh\nexec sleep 60\n");
  // The script is run as a program, so its owner needs the execute permission.
  std::filesystem::permissions(dir / "hangs", std::filesystem::perms::owner_all);
  const std::string fixed =
      "Zintu stopped before the update result was confirmed. Check the provider before retrying.";
  // One launcher and the message its record should hold after the restart. The status is the same
  // in all the cases.
  struct Case {
    const char* how;
    std::filesystem::path launcher;
    std::string message;
  };
  const Case cases[] = {
      {"runs", dir / "claude",
       "Zintu stopped before the update result was confirmed. The installed provider reports 2.0.2 (Claude Code); "
       "use Check & update to confirm it is the latest release."},
      {"gone", dir / "missing", fixed},
      {"hangs", dir / "hangs", fixed},
  };
  for (const Case& c : cases) {
    // The effect is taken from the queue but never run, so the record is still unfinished when the
    // host closes.
    const PendingEffect update = request(Action{Action::UpdateProvider{domain::Provider::Claude}});
    // Both references have to go before the directory is opened again. With either one left, the
    // old host would still be alive beside the new one.
    host_.reset();
    service_ = {};
    // Set before the opening, because the version check is part of it. The guard belongs to one
    // round, so the next round starts with its own launcher.
    const test_support::EnvVar launcher("ZINTU_CLAUDE_BINARY", c.launcher.c_str());
    auto reopened = executor::open_host(tmp_.path() / "data", std::shared_ptr<const store::Rules>(
                                                                   std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(reopened) << reopened.error().report();
    service_ = std::move(*reopened);
    host_ = service_.host;
    auto state = load_app_state(*host_);
    ASSERT_TRUE(state);
    // All rounds share one data directory, so the record is looked up by this round's request and
    // not by its position.
    const domain::ProviderUpdate* record = record_of(*state, update);
    ASSERT_NE(record, nullptr) << c.how;
    EXPECT_EQ(record->status, domain::ProviderUpdateStatus::Interrupted) << c.how;
    EXPECT_EQ(record->message, c.message) << c.how;
  }
}

TEST_F(ProviderUpdateWorkerTest, StoppingTheWorkersEndsTheUpdatersProcesses) {
  // Claude installed natively, whose own updater hangs with a helper of its own.
  const std::filesystem::path dir = tmp_.path() / "claude";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(ZINTU_PROVIDERS_FAKES) + "/version-launcher", dir / "claude");
  host::testing::write_file(dir / "version.txt", "2.0.1 (Claude Code)\n");
  // The script starts a sleep in the background, writes down its process id and waits for it. That
  // makes two processes, and ending only the shell would leave the sleep running.
  host::testing::write_file(dir / "on-update", "#!/bin/sh\nsleep 120 & echo $! > " + (dir / "helper.pid").string() +
                                                   "\nwait\n");
  std::filesystem::permissions(dir / "on-update", std::filesystem::perms::owner_all);
  const test_support::EnvVar launcher("ZINTU_CLAUDE_BINARY", (dir / "claude").c_str());
  const PendingEffect update = request(Action{Action::UpdateProvider{domain::Provider::Claude}});
  os::WorkerGroup workers;
  ASSERT_TRUE(start_provider_update(*host_, update, default_provider_installer(), workers));
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(dir / "helper.pid"); }));
  pid_t helper = 0;
  // The shell creates the file before echo writes to it, so an existing file may still be empty.
  // The read is repeated until a number can be parsed.
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream in(dir / "helper.pid");
    return static_cast<bool>(in >> helper);
  }));

  // The script would go on for 120 seconds, so the workers cannot pass by waiting for it within
  // these ten.
  EXPECT_EQ(workers.stop(std::chrono::seconds(10)), 0u);
  // The helper has ended when its stat file can no longer be read or when its state is Z, as in
  // "4242 (sleep) Z 1". A zombie counts as ended, because it stays listed until its parent
  // collects it.
  EXPECT_TRUE(test_support::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }));
  // Nothing was reported: the update stays pending for the next start to
  // mark interrupted.
  auto state = load_app_state(*host_);
  ASSERT_TRUE(state);
  const domain::ProviderUpdate* record = record_of(*state, update);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, domain::ProviderUpdateStatus::Updating);
}

}  // namespace
}  // namespace zintu::provider_updates::provider_update_test
