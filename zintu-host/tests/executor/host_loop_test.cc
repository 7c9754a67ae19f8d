// The host loop on a real store: it runs the effects committed while it
// serves and ends on SIGTERM, or with the error of a failed reload. (The stop
// flag is process-wide and never cleared, so the SIGTERM test comes last.)
#include "executor/host_loop.h"

#include <signal.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/host.h"
#include "host/execute.h"
#include "host/reports.h"
#include "host/test_rules.h"
#include "test_support.h"
#include "zintu/json/writer.h"

namespace zintu::executor::host_loop_test {

using host::execute_action;
using host::Host;
using host::wait_operation_result;

namespace {

// Rules whose whole-state check fails once the test says so, so that the
// loop's next reload fails.
class BreakableRules : public host::testing::TestRules {
 public:
  explicit BreakableRules(std::shared_ptr<std::atomic<bool>> broken) : broken_(std::move(broken)) {}
  std::expected<void, AppError> validate_state(const domain::AppState&) const override {
    if (broken_->load()) return std::unexpected(AppError::from_text("state broke"));
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> broken_;
};

TEST(HostLoopTest, AFailedReloadStillRunsTheShutdownSteps) {
  host::testing::TempDir tmp;
  auto broken = std::make_shared<std::atomic<bool>>(false);
  auto opened = open_host(tmp.path() / "data", std::make_shared<BreakableRules>(broken));
  ASSERT_TRUE(opened) << opened.error().report();
  Service service = std::move(*opened);
  std::shared_ptr<Host> host = service.host;
  auto loop = std::async(std::launch::async, [&service] { return run_host_effect_loop(service); });
  // Once an effect has run, the loop is past its first load.
  auto close = execute_action(*host, commands::Action{commands::Action::CloseWindow{new_id()}});
  ASSERT_TRUE(close) << close.error().report();
  ASSERT_TRUE(wait_operation_result(*host, close->id, std::chrono::seconds(30)));

  broken->store(true);
  // Another connection changes the snapshot (a trailing space), so the next
  // reload reads and checks it afresh instead of sharing the kept state.
  auto other = store::Connection::open((host->data_dir / "zintu.sqlite3").native());
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "UPDATE snapshot SET body = CAST(CAST(body AS TEXT) || ' ' AS BLOB)"));
  ++host->change_counter;
  auto ended = loop.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().report(), "corrupt Zintu snapshot state\n\nCaused by:\n    state broke");
  EXPECT_FALSE(stop_requested());
  EXPECT_FALSE(host->runs->claim(new_id()).value().has_value()) << "the shutdown steps ran: no agent starts";
}

TEST(HostLoopTest, RunsCommittedEffectsAndStopsOnSigterm) {
  host::testing::TempDir tmp;
  auto opened = open_host(tmp.path() / "data", host::testing::test_rules());
  ASSERT_TRUE(opened) << opened.error().report();
  Service service = std::move(*opened);
  std::shared_ptr<Host> host = service.host;

  // Committed before the loop runs: its effect waits for the first pass.
  auto early = execute_action(*host, commands::Action{commands::Action::CloseWindow{new_id()}});
  ASSERT_TRUE(early) << early.error().report();
  auto loop = std::async(std::launch::async, [&service] { return run_host_effect_loop(service); });

  auto first = wait_operation_result(*host, early->id, std::chrono::seconds(30));
  ASSERT_TRUE(first) << first.error().report();
  auto later = execute_action(*host, commands::Action{commands::Action::UpdateProvider{}});
  ASSERT_TRUE(later) << later.error().report();
  // The update worker takes it; the test rules keep no update record.
  auto second = wait_operation_result(*host, later->id, std::chrono::seconds(30));
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(json::to_text(json::Value(*second)), R"([{"updated":false}])");

  ASSERT_EQ(::raise(SIGTERM), 0);
  auto stopped = loop.get();
  EXPECT_TRUE(stopped) << stopped.error().report();
  EXPECT_TRUE(stop_requested());
  EXPECT_FALSE(host->runs->claim(new_id()).value().has_value()) << "no agent starts once the host stopped";
}

}  // namespace
}  // namespace zintu::executor::host_loop_test
