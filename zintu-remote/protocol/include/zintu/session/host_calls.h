#pragma once
// Calling the host from the session tasks. A HostHandler operation may block
// for long, and the runtime's worker threads must never block, so every call
// runs on the host's pool for blocking work:
//
// run_handler_call serves a device's request: it takes one of the host-wide
// handler-call permits (waiting at most `handler_timeout`), runs the
// operation holding it, and waits for the result at most `handler_timeout`
// again. Every failure becomes an error reply for the device: "host is busy",
// "host callback timed out", "host callback panicked" (the operation threw,
// or its task was dropped), or the operation's own error. An operation given
// up on runs on to its end and only then returns its permit.
//
// notify_host tells the host of an event of the session layer without a
// reply: no permit, at most `handler_timeout` of waiting, every outcome
// dropped.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <type_traits>

#include "zintu/async/channel.h"
#include "zintu/async/race.h"
#include "zintu/host_state/host_state.h"

namespace zintu::remote {

inline constexpr std::string_view kHostBusy = "host is busy";
inline constexpr std::string_view kHostCallTimedOut = "host callback timed out";
inline constexpr std::string_view kHostCallPanicked = "host callback panicked";

namespace detail {

template <class R>
struct HandlerValue;
template <class T>
struct HandlerValue<std::expected<T, HostCallbackError>> {
  using type = T;
};

// Runs `op` with the handler on the blocking pool, holding `permit` (may be
// empty) exactly while the operation runs; the result, or nothing when the
// operation threw, arrives on the returned receiver.
template <class R, class Op>
async::ReplyReceiver<R> start_blocking(RemoteHostState& state, Op op, std::optional<async::Permit> permit) {
  auto [reply, result] = async::reply_channel<R>();
  state.blocking->submit([op = std::move(op), handler = state.handler, permit = std::move(permit),
                          reply = std::move(reply)]() mutable {
    // The reply goes after the permit, so that whoever sees the end of the
    // call finds the permit returned.
    async::ReplySender<R> sender = std::move(reply);
    std::optional<async::Permit> held = std::move(permit);
    std::optional<R> out;
    try {
      out.emplace(op(*handler));
    } catch (...) {
      // Reported as a call without a result.
    }
    held.reset();
    if (out) sender.send(std::move(*out));
  });
  return std::move(result);
}

}  // namespace detail

//! Runs one HostHandler operation for a device. `op` owns the request's
//! payload and, given the handler, calls exactly one operation and returns
//! its HandlerResult.
template <class Op, class R = std::invoke_result_t<Op&, HostHandler&>,
          class T = typename detail::HandlerValue<R>::type>
boost::asio::awaitable<std::expected<T, ErrorReply>> run_handler_call(std::shared_ptr<RemoteHostState> state, Op op) {
  const auto limit = std::chrono::duration_cast<async::Clock::duration>(state->limits.handler_timeout);
  auto permit = co_await state->handler_permits.acquire_within(1, limit, *state->timers);
  if (!permit) co_return std::unexpected(ErrorReply{wire::ErrorCode::Busy, std::string(kHostBusy)});
  // The permit is moved into the task; the deadline counts from its start.
  async::ReplyReceiver<R> result = detail::start_blocking<R>(*state, std::move(op), std::move(*permit));
  auto value = result.value();
  auto deadline = async::sleep_for(*state->timers, limit);
  auto done = co_await async::race(async::RaceOrder::Fixed, std::move(value), std::move(deadline));
  if (done.index() == 1) co_return std::unexpected(ErrorReply{wire::ErrorCode::Timeout, std::string(kHostCallTimedOut)});
  std::optional<R> out = std::move(std::get<0>(done));
  if (!out) co_return std::unexpected(ErrorReply{wire::ErrorCode::Failed, std::string(kHostCallPanicked)});
  if (!out->has_value()) co_return std::unexpected(handler_error_reply(out->error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, ErrorReply>();
  } else {
    co_return std::move(**out);
  }
}

//! Runs `op` (given the handler; its result is dropped) for an event of the
//! session layer and returns once it has returned or thrown, or once
//! `handler_timeout` has passed.
template <class Op>
boost::asio::awaitable<void> notify_host(std::shared_ptr<RemoteHostState> state, Op op) {
  auto call = [op = std::move(op)](HostHandler& handler) mutable {
    static_cast<void>(op(handler));
    return true;
  };
  async::ReplyReceiver<bool> result = detail::start_blocking<bool>(*state, std::move(call), std::nullopt);
  const auto limit = std::chrono::duration_cast<async::Clock::duration>(state->limits.handler_timeout);
  auto value = result.value();
  auto deadline = async::sleep_for(*state->timers, limit);
  co_await async::race(async::RaceOrder::Fixed, std::move(value), std::move(deadline));
}

//! Tells the host that a surface stream of the session ended.
boost::asio::awaitable<void> release_surface(SessionCaller caller, Uuid surface, std::shared_ptr<RemoteHostState> state);

}  // namespace zintu::remote
