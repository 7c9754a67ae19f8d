#pragma once
// A task of its own whose result a race can wait on: start_task spawns the
// work on an executor and hands back the receiving end of its result, which
// a race can put beside signals and deadlines. The task runs on when the
// receiver is dropped; its result is then dropped with it. Any thread.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zintu/async/channel.h"

namespace zintu::async {

namespace detail {

template <class T>
boost::asio::awaitable<void> deliver_to(ReplySender<T> sender, boost::asio::awaitable<T> work) {
  sender.send(co_await std::move(work));
}

}  // namespace detail

template <class T>
ReplyReceiver<T> start_task(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
  auto [sender, receiver] = reply_channel<T>();
  boost::asio::co_spawn(executor, detail::deliver_to<T>(std::move(sender), std::move(work)), boost::asio::detached);
  return std::move(receiver);
}

}  // namespace zintu::async
