#pragma once
// The remote service task: the one long-lived task of the `zintu-remote`
// thread. remote_service_task starts the three native I/O workers, runs
// serve_until_stopped and then takes the host down in order. The main loop
// run_remote_service loads `config.json` and the two keys, keeps hosting in
// line with the hosting switch (a failed bind is tried again 5 seconds
// later), takes the lane's commands one at a time, re-checks and
// freshness-checks each, runs it as a screen operation and records its
// error in the status, and relinks a lost link after 0.5 to 8 seconds.
// Its 250 ms tick runs while a step of it has something to watch (a native
// session, hosting out of line with the switch, a link or a due relink); a
// quiet service arms no timer and wakes only for what it waits on.
//
// Everything here runs on the service thread's runtime, one step at a time;
// no lock of the remote state is held across a wait. Every wait takes the
// clock it is given, so tests move time by hand.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "remote_service/remote.h"
#include "remote_service_task/screen_operations.h"
#include "remote_viewer/viewer.h"
#include "zintu/async/channel.h"
#include "zintu/async/clock.h"
#include "zintu/async/signal.h"
#include "zintu/async/watch.h"

namespace zintu::remote_service_task {

inline constexpr std::chrono::milliseconds kFirstRelinkDelay{500};
inline constexpr std::uint8_t kLastRelinkAttempt = 4;

//! The next relink: due at `due` for the link of `generation`.
struct RelinkSchedule {
  std::optional<async::Clock::time_point> due;
  std::uint64_t generation = 0;
  std::uint8_t attempt = 0;
};

//! What the main loop keeps for its whole life.
struct ServiceLoop {
  std::shared_ptr<remote_service::RemoteState> state;
  std::shared_ptr<async::Clock> clock;
  //! Raised when the loop is to end wherever it waits.
  async::Signal halt;
  //! Shared with a screen operation under way, which may outlive the loop.
  std::shared_ptr<remote_viewer::ViewerState> viewer = std::make_shared<remote_viewer::ViewerState>();
  RelinkSchedule relink;
  std::optional<async::Clock::time_point> bind_retry_at;
};

//! Arms the next relink of the link of `generation`, 500 ms shifted left by
//! `attempt`; nothing once the service is unavailable, past attempt 4 or
//! for a generation no longer current.
void schedule_relink(remote_service::RemoteState& state, RelinkSchedule& schedule, const async::Clock& clock,
                     std::uint64_t generation, std::uint8_t attempt);

//! The main loop; returns when the lane closes, when a command finds the
//! service unavailable, on a start-up read error, or once `loop.halt` rises.
boost::asio::awaitable<void> run_remote_service(ServiceLoop& loop,
                                                async::QueueReceiver<remote_service::QueuedRemoteCommand>& commands);

//! Runs the main loop until it ends, the service becomes unavailable (the
//! state is then closed) or the stop signal changes.
boost::asio::awaitable<void> serve_until_stopped(std::shared_ptr<remote_service::RemoteState> state,
                                                 async::QueueReceiver<remote_service::QueuedRemoteCommand>& commands,
                                                 async::WatchReceiver<bool>& stop, std::shared_ptr<async::Clock> clock);

//! The thread's task on `clock` (none: the runtime's steady clock): the native I/O
//! workers, serve_until_stopped, then the state closed, the workers ended
//! and the running host shut down.
boost::asio::awaitable<void> remote_service_task_on(remote_service::ServiceInputs inputs,
                                                    std::shared_ptr<async::Clock> clock);
//! A ServiceTask running remote_service_task_on with `clock`.
remote_service::ServiceTask remote_service_task_with(std::shared_ptr<async::Clock> clock);
//! The service thread's task on the runtime's steady clock, which start-up
//! hands to start_remote_service.
boost::asio::awaitable<void> remote_service_task(remote_service::ServiceInputs inputs);

}  // namespace zintu::remote_service_task
