// A committed command whose follow-up fails stays committed, and the host's
// output carries the failure: an error record of zintu_host::runtime, the
// fixed text first, then its fields in order. The host is real (store, command
// execution, its hooks, the agent runtime, logging installed as `serve` does,
// onto standard output); the wakes fail for real because the rules commit a
// post to a channel the state does not hold and a peer message whose receipt
// names a message that was never stored.
//
// Installing the process's logging is once per process, and the main test
// program's logging test does it: this one is a program of its own.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/test_rules.h"
#include "process/logging.h"
#include "test_support.h"

namespace zintu::host::follow_up_logs_test {

using executor::open_host;
using executor::Service;
using process::EnvLookup;
using process::install_logging;

namespace {

using commands::Action;

// The test rules, plus a channel post that records nothing (its channel is
// not in the state) and a peer message that names a message it does not keep.
class UnreachableTargetRules : public testing::TestRules {
 public:
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal& principal,
                                                          const commands::CommandEnvelope& envelope) const override {
    commands::Receipt receipt{.id = envelope.id, .revision = state.revision};
    if (std::holds_alternative<Action::PostChannel>(envelope.action.v)) return receipt;
    if (std::holds_alternative<Action::MessageAgent>(envelope.action.v)) {
      receipt.created.push_back(domain::EntityId::of(domain::EntityId::Kind::Message, new_id()));
      return receipt;
    }
    return TestRules::apply_action(state, principal, envelope);
  }
};

std::string one_record(std::string_view message) {
  return std::string(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z error zintu_host::runtime: )") +
         std::string(message) + "\n";
}

// What the scenario committed; the output is compared once capturing ended,
// so that a failure's report is not captured with it.
struct Committed {
  Uuid channel;
  Uuid recipient;
  Uuid message;
};

[[nodiscard]] std::expected<Committed, std::string> commit_with_failing_wakes(const std::filesystem::path& data_dir) {
  const EnvLookup no_settings = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  if (auto installed = install_logging(no_settings); !installed) return std::unexpected(installed.error().report());
  auto opened = open_host(data_dir, std::make_shared<UnreachableTargetRules>());
  if (!opened) return std::unexpected(opened.error().report());
  Service service = std::move(*opened);
  std::shared_ptr<Host> host = service.host;

  Committed committed{.channel = new_id(), .recipient = testing::TestIds::agent(), .message = {}};
  auto posted = execute_action(*host, Action{Action::PostChannel{committed.channel, "hello"}});
  if (!posted) return std::unexpected("the post: " + posted.error().report());
  auto sent = execute_command(*host, domain::Principal::agent(new_id()),
                              commands::CommandEnvelope::create(Action{Action::MessageAgent{committed.recipient, "ping"}}));
  if (!sent) return std::unexpected("the peer message: " + sent.error().report());
  if (sent->created.size() != 1) return std::unexpected("the peer message created no message");
  committed.message = sent->created.front().id();
  return committed;
}

TEST(FollowUpLogsTest, FailedWakesOfACommittedCommandAreErrorsInTheHostOutput) {
  testing::TempDir tmp;
  ::testing::internal::CaptureStdout();
  auto committed = commit_with_failing_wakes(tmp.path() / "data");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(committed) << committed.error();

  EXPECT_TRUE(std::regex_search(
      out, std::regex(one_record("Committed channel post could not wake its members channel=" +
                                 committed->channel.to_string() + " error=Channel no longer exists"))))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(one_record("Peer message was saved but its chat notice could not be queued recipient=" +
                                 committed->recipient.to_string() + " message=" + committed->message.to_string() +
                                 " error=Peer message receipt does not match its author and recipient"))))
      << out;
}

}  // namespace
}  // namespace zintu::host::follow_up_logs_test
