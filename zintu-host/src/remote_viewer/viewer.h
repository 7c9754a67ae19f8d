#pragma once
// The viewer side of the remote service: this host enrolled as a device of
// another machine and linked to it. Enrollment presents an invitation under
// a new device key and saves the enrollment in `config.json`; the link
// greets the enrolled machine, learns its native capabilities, subscribes
// to its events and keeps its state; the link's event task keeps that state
// current and leaves a status text when the link ends.
//
// Everything here runs on the remote service task (the event task beside it
// on the same runtime). The configuration, status, notice and session
// mutexes are each taken alone and never held across an await.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote_service/remote.h"
#include "zintu/async/channel.h"
#include "zintu/async/signal.h"
#include "zintu/client/exchange.h"
#include "zintu/identity/identity_file.h"
#include "zintu/wire/errors.h"

namespace zintu::remote_viewer {

inline constexpr std::string_view kViewerLoginChanged = "The Zintu login for this viewer changed";
inline constexpr std::string_view kLinkFirst = "Link this machine first";
inline constexpr std::string_view kConnectionCanceled = "Connection canceled";
inline constexpr std::string_view kAccessRevoked =
    "Access to this machine was revoked. Create a new invitation on that machine to link again.";
inline constexpr std::string_view kConnectionInterrupted = "Connection interrupted. Reconnecting to the saved machine…";
//! What the link's greeting tells the linked machine: the session protocol
//! version this viewer speaks (the host reads the number) and its client.
inline constexpr std::uint32_t kHelloProtocol = 1;
inline constexpr std::string_view kHelloClient = "zintu-remote/0.1.0 spaces";

//! The failure of a viewer operation: one of the sentences above (or a file
//! or address check's text), or the remote library's error.
struct ViewerError {
  std::variant<std::string, wire::RemoteError> v;
  std::string text() const;
};

//! The link's event task: raise `abort` to end it; `done` tells whether the
//! link ended interrupted (the service task then relinks).
struct LinkEvents {
  async::Signal abort;
  async::ReplyReceiver<bool> done;
};

//! What the service task keeps of the viewer side.
struct ViewerState {
  std::optional<remote::RemoteClient> client;
  std::shared_ptr<remote::ViewerSession> session;
  std::uint64_t session_generation = 0;
  std::optional<LinkEvents> events;
};

//! The key file of a `device_identity`: `device.key`, `device-1.key` or
//! `device-2.key` of the remote folder.
std::filesystem::path viewer_key_path(const std::filesystem::path& remote_dir,
                                      remote_service::DeviceIdentityChoice choice);

//! The viewer's device key: with `legacy` and no enrollment saved it is
//! created when missing; otherwise the file must exist.
[[nodiscard]] std::expected<identity::NodeIdentity, wire::RemoteError> load_viewer_device_key(remote_service::RemoteState& state);

//! Enrolls with the host of `command.invitation`, writing the new key into
//! the slot not in use, and saves the enrollment once the host accepted.
boost::asio::awaitable<std::expected<void, ViewerError>> enroll_viewer(
    remote_service::RemoteCommand::Enroll command, ViewerState& viewer,
    std::shared_ptr<remote_service::RemoteState> state);

//! Links to the enrolled machine under the link generation `generation`
//! (read when the command was taken).
boost::asio::awaitable<std::expected<void, ViewerError>> link_viewer(
    std::uint64_t generation, ViewerState& viewer, std::shared_ptr<remote_service::RemoteState> state);

//! Tears the link down: session unpublished, event task ended, connection
//! and client closed (the close waited for at most one second).
boost::asio::awaitable<void> unlink_viewer(ViewerState& viewer, remote_service::RemoteState& state);

//! Reads the linked machine's events for the link of `generation` to the
//! host of `host_key` until the link ends or `abort` is raised; true when
//! the link ended interrupted (neither revoked nor closed for a reason that
//! a new link would not mend).
boost::asio::awaitable<bool> run_link_events(std::shared_ptr<remote::EventStream> events,
                                             std::shared_ptr<remote::ViewerSession> session,
                                             std::shared_ptr<remote_service::RemoteState> state,
                                             std::uint64_t generation, p2p::PublicKey host_key, async::Signal abort);

//! Whether a failed relink is worth another attempt: no connection, a
//! transport failure, a time-out, the linked machine busy, timing out or
//! failing, or a connection closed normally, by a limit or a time-out.
bool relink_retryable(const ViewerError& error);

}  // namespace zintu::remote_viewer
