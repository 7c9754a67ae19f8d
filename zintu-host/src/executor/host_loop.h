#pragma once
// The host loop: runs on the main thread for the whole life of the host,
// does each kind of queued work once per pass and sleeps between passes until
// woken (host_loop_wakeup(): a change, a queued effect, a launch result, a
// released run, a stopped provider terminal, a stop), so that queued work is
// started at once, yet an idle host stays asleep. kHostLoopBeat bounds the
// sleep all the same, for work queued by a path that forgot to wake it; every
// path wakes it, so the beat is long: each beat is a wake-up of an idle host.
// SIGTERM, SIGINT, SIGHUP and SIGQUIT only raise the process-wide stop flag and wake the loop;
// the next pass sees it, runs the shutdown steps and returns.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "executor/startup.h"
#include "zintu/error/app_error.h"

namespace zintu::executor {

inline constexpr std::chrono::milliseconds kHostLoopBeat{1000};

//! The handler of SIGTERM, SIGINT, SIGHUP and SIGQUIT: stores true into the stop flag, nothing else.
void on_stop_signal(int signal_number);

//! Whether a stop signal has arrived. Set once, never cleared.
bool stop_requested();

//! Installs on_stop_signal for SIGTERM, and for SIGINT, SIGHUP and SIGQUIT
//! when they are not ignored already (as `nohup` leaves SIGHUP, and a
//! script's `&` SIGINT and SIGQUIT). `serve` calls it first of
//! all, so that a stop at any moment of start-up is kept and honoured by the
//! loop's first pass instead of ending the process.
void install_stop_handlers();

//! What the caller's endpoints do as the host stops; either may be empty.
struct ClientStop {
  //! First of the shutdown steps: the endpoints take no new request.
  std::function<void()> begin;
  //! Before the tools of terminals and agents end: the requests in hand get
  //! what is left of their grace, then their connections are shut down, so
  //! that a tool's call waiting for the host is answered (by the host, or by
  //! its tool bridge as a call the host stopped before answering) while the
  //! tool still runs to take the answer. Whether a request was in hand.
  std::function<bool()> settle;
};

//! How long the tools of terminals and agents still run once the requests
//! in hand have been answered or cut, to take what their tool bridges hand
//! them; only when a request was in hand.
inline constexpr std::chrono::milliseconds kToolAnswerMoment{500};

//! Installs the stop handlers (again; harmless) and runs passes over
//! `service` until the stop flag is seen; then runs the shutdown steps, which
//! stop the components in the shutdown order (the endpoints' `stopping`
//! steps among them), and returns success. A failed load ends the loop the
//! same way, with its error. The caller keeps `service` until it has stopped
//! what it started itself.
[[nodiscard]] std::expected<void, AppError> run_host_effect_loop(Service& service, const ClientStop& stopping = {});

//! One pass's connector step: each of the user's consent decisions queued
//! for its agent as a host notice, then each queued connector record
//! committed as an UpsertConnector of the local user (outcome dropped).
void drain_connector_queues(Service& service);

//! One pass's browser step: every viewer input the remote service queued is
//! handed to the browser worker, with the remote service's check for the
//! worker to run again; without a worker each hears "Browser is busy".
void hand_native_inputs_to_browser(Service& service);

}  // namespace zintu::executor
