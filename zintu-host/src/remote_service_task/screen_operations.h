#pragma once
// The screen operations: what each command of the service lane does once
// the service task has admitted it. The host-side commands re-apply
// hosting, the network settings and the machine name, or revoke a device;
// the viewer-side commands enroll, link, relink and disconnect. Files are
// written before the state in force changes, so a failed write changes
// nothing. Errors go back to the service task, which records them.
//
// Runs on the service task, one command at a time; the configuration,
// status and host tables' locks are each taken alone, never across a wait.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "remote_hosting/binding.h"
#include "remote_service/remote.h"
#include "remote_viewer/viewer.h"
#include "zintu/async/clock.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/errors.h"

namespace zintu::remote_service_task {

//! How long a revoked device's sessions get to end on their own before
//! their connections are closed, and how often the table is looked at.
inline constexpr std::chrono::seconds kRevocationGrace{2};
inline constexpr std::chrono::milliseconds kRevocationPoll{20};

//! The failure of a screen operation: a message, or the remote library's
//! error (a refusal by the linked machine among them).
using ScreenError = remote_viewer::ViewerError;
using ScreenResult = std::expected<void, ScreenError>;

//! What the service task hands an operation besides the command.
struct ScreenContext {
  std::shared_ptr<remote_service::RemoteState> state;
  std::shared_ptr<remote_viewer::ViewerState> viewer;
  domain::Principal::Kind principal = domain::Principal::Kind::User;
  //! The generation the command was queued under.
  std::uint64_t generation = 0;
  std::shared_ptr<async::Clock> clock;
};

//! Runs `command` (moved in).
boost::asio::awaitable<ScreenResult> run_screen_operation(remote_service::RemoteCommand command, ScreenContext context);

//! What a revocation found: the keys it revoked and the sessions it ended.
struct RevocationReport {
  std::size_t keys = 0;
  std::size_t sessions = 0;
};

//! Revokes every key of `device` in the running host's registry (nothing is
//! written when none is left), forgets its invitations, signals its
//! sessions and, when any is still open after kRevocationGrace on `clock`,
//! closes its connection with code 2 "device revoked". The registry's error
//! leaves invitations and sessions as they were.
boost::asio::awaitable<std::expected<RevocationReport, wire::RemoteError>> revoke_device_on_host(
    std::shared_ptr<remote_service::RunningHost> running, Uuid device, std::shared_ptr<async::Clock> clock);

}  // namespace zintu::remote_service_task
