// Host calls from the session tasks: the host-wide permits and the two time
// limits of a handler call, its error replies, and notifications that
// neither a throwing nor a blocking operation can hold up for longer than
// the limit. Time is a clock the test moves.
#include <future>

#include "session/harness.h"
#include "zintu/session/host_calls.h"

namespace zintu::remote::session_test {
namespace {

// A gate the blocked operations wait at until the test opens it.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> passed{0};
  void pass() {
    ++waiting;
    opened.wait();
    ++passed;
  }
  void open() { open_promise.set_value(); }
};

struct Calls {
  explicit Calls(HostLimits limits = {}) {
    state = std::make_shared<RemoteHostState>("Desk", limits, nullptr, nullptr, handler, clock);
  }
  ~Calls() {
    if (gate_open_on_exit) gate->open();
  }
  template <class Op>
  auto call(Op op) {
    return loop.spawn([this, op]() mutable { return run_handler_call(state, std::move(op)); });
  }
  template <class Op>
  auto notify(Op op) {
    return loop.spawn([this, op]() mutable { return notify_host(state, std::move(op)); });
  }
  //! Moves the clock by `d` once `sleepers` waits are armed.
  void advance_when(std::size_t sleepers, std::chrono::seconds d) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= sleepers; }));
    clock->advance(d);
  }

  Loop loop;
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool gate_open_on_exit = true;
  std::shared_ptr<RemoteHostState> state;
};

TEST(HandlerCall, BusyAndTimedOutCallsKeepThePermitUntilTheOperationEnds) {
  Calls calls(HostLimits{.max_handler_calls = 2});
  auto gate = calls.gate;
  auto blocked = [gate](HostHandler&) -> HandlerResult<int> {
    gate->pass();
    return 1;
  };
  auto first = calls.call(blocked);
  auto second = calls.call(blocked);
  ASSERT_TRUE(eventually([&] { return gate->waiting == 2; }));

  std::atomic<bool> third_ran{false};
  auto third = calls.call([&third_ran](HostHandler&) -> HandlerResult<int> {
    third_ran = true;
    return 3;
  });
  // The two running calls wait for their results, the third for a permit.
  calls.advance_when(3, 60s);
  for (auto* f : {&first, &second}) {
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (ErrorReply{wire::ErrorCode::Timeout, "host callback timed out"}));
  }
  auto busy = third.get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (ErrorReply{wire::ErrorCode::Busy, "host is busy"}));
  EXPECT_FALSE(third_ran);

  // Given up on, the operations still run and hold their permits.
  EXPECT_EQ(gate->passed, 0);
  EXPECT_EQ(calls.state->handler_permits.available(), 0u);
  gate->open();
  calls.gate_open_on_exit = false;
  EXPECT_TRUE(eventually([&] { return calls.state->handler_permits.available() == 2; }));
  EXPECT_EQ(gate->passed, 2);
}

TEST(HandlerCall, ThrowingOperationIsReportedAndReturnsItsPermit) {
  Calls calls(HostLimits{.max_handler_calls = 1});
  auto got = calls.call([](HostHandler&) -> HandlerResult<int> { throw std::runtime_error("boom"); }).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (ErrorReply{wire::ErrorCode::Failed, "host callback panicked"}));
  EXPECT_EQ(calls.state->handler_permits.available(), 1u);
  // The permit serves the next call at once.
  auto next = calls.call([](HostHandler&) -> HandlerResult<int> { return 5; }).get();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);
}

TEST(HandlerCall, OperationResultsBecomeValuesOrErrorReplies) {
  const std::string cut = std::string(4096, 'a') + "\u2026";
  const struct {
    HandlerResult<int> result;
    std::expected<int, ErrorReply> want;
  } cases[] = {
      {7, 7},
      {std::unexpected(HostCallbackError::denied(std::string(5000, 'a'))),
       std::unexpected(ErrorReply{wire::ErrorCode::Denied, cut})},
      {std::unexpected(HostCallbackError::denied(std::string(4096, 'b'))),
       std::unexpected(ErrorReply{wire::ErrorCode::Denied, std::string(4096, 'b')})},
      {std::unexpected(HostCallbackError::failed("disk full")),
       std::unexpected(ErrorReply{wire::ErrorCode::Failed, "disk full"})},
      {std::unexpected(HostCallbackError::unsupported()),
       std::unexpected(ErrorReply{wire::ErrorCode::Unsupported, "not supported by this host"})},
  };
  Calls calls;
  for (const auto& c : cases) {
    auto got = calls.call([r = c.result](HostHandler&) { return r; }).get();
    EXPECT_EQ(got, c.want);
  }
  // The operation reaches the host's handler with its payload.
  auto state = calls.call([](HostHandler& handler) { return handler.device_state_view(SessionCaller{}); }).get();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, wire::ErrorCode::Unsupported);
}

TEST(HostNotification, ThrowingOrBlockingOperationsDoNotHoldTheCallerBeyondTheLimit) {
  Calls calls;
  // A throwing one: the caller goes on as soon as it threw.
  auto threw = calls.notify([](HostHandler&) -> int { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(threw.get());

  // A blocking one: the caller waits exactly until the limit passes.
  auto gate = calls.gate;
  auto blocked = calls.notify([gate](HostHandler&) {
    gate->pass();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
  ASSERT_TRUE(eventually([&] { return calls.clock->sleepers() == 1; }));
  calls.clock->advance(59s);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  calls.clock->advance(1s);
  blocked.get();
  EXPECT_EQ(gate->passed, 0);
  // Notifications take no handler permit.
  EXPECT_EQ(calls.state->handler_permits.available(), HostLimits{}.max_handler_calls);
}

}  // namespace
}  // namespace zintu::remote::session_test
