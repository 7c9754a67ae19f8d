#pragma once
// A task tracker: the set of tasks of one owner (a session's request
// streams, the service's connections). It can be closed to new tasks and
// awaited until its last task has ended, within a limit. Copies share the
// tracker; any thread may use it.

#include <boost/asio/any_io_executor.hpp>
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "zintu/async/clock.h"
#include "zintu/async/waker.h"

namespace zintu::async {

class TaskTracker {
 public:
  TaskTracker();

  //! Starts `task` on `executor` and tracks it until it ends; false (and the
  //! task is dropped unstarted) once the tracker is closed.
  bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  void close();
  bool is_closed() const;
  //! How many tracked tasks are running.
  std::size_t size() const;

  //! A branch ready once the tracker is closed and its last task ended.
  struct Empty {
    using Output = bool;
    std::optional<bool> poll(const WakerRef& waker);
    std::shared_ptr<struct TrackerState> state;
  };
  Empty on_empty() const { return Empty{state_}; }
  boost::asio::awaitable<void> wait() const;
  //! Waits as wait() for at most `limit`; whether the tracker became empty.
  boost::asio::awaitable<bool> wait_within(Clock::duration limit, Clock& clock) const;

 private:
  std::shared_ptr<struct TrackerState> state_;
};

}  // namespace zintu::async
