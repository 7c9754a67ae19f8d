#pragma once
// A native I/O worker: takes the jobs of one native I/O lane in order and
// carries them out on the linked machine, answering each caller through its
// job's reply channel. Consecutive terminal bytes for one pane travel as one
// input of up to 4,096 bytes; pane input goes through the worker's input
// scope (native_input_scope.h), which a change of the connection or of the
// viewed desktop drops while the worker waits. A caller that stopped
// waiting costs no network work. One task on the remote service's runtime.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "remote_service/native_jobs.h"
#include "remote_service/remote.h"
#include "zintu/async/channel.h"
#include "zintu/async/clock.h"
#include "zintu/async/signal.h"

namespace zintu::remote_viewer {

//! The most jobs a worker holds taken off its lane and not yet run.
inline constexpr std::size_t kLookAhead = 64;
//! The most bytes one batched terminal input carries.
inline constexpr std::size_t kMaxBatchBytes = 4096;

//! Serves `lane` until it is closed and empty, or `abort` is raised (the
//! callers of the jobs it held then see their channels closed). Input
//! confirmations are timed on `clock`.
boost::asio::awaitable<void> run_native_io_worker(std::shared_ptr<remote_service::RemoteState> state,
                                                  async::QueueReceiver<remote_service::NativeIoJob> lane,
                                                  std::shared_ptr<async::Clock> clock, async::Signal abort);

}  // namespace zintu::remote_viewer
