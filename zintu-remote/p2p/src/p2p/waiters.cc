/*
 * Suspends a coroutine until a Waiters generation moves past the one its caller saw. The
 * generation is compared and the handler registered under one lock, so a wake() made under the
 * same mutex cannot slip in between and be missed.
 */
#include "p2p/waiters.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zintu::p2p::detail {

namespace asio = boost::asio;

asio::awaitable<void> wait_after(std::mutex& mu, Waiters& waiters, std::uint64_t seen) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&mu, &waiters, seen](auto handler) {
        std::unique_lock lock(mu);
        // With `seen` 4 and a generation of 5, the change has already happened: waiting could last
        // until some later wake().
        if (waiters.generation() != seen) {
          lock.unlock();
          // The executor is fetched before the handler is moved away.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
          return;
        }
        waiters.add(std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace zintu::p2p::detail
