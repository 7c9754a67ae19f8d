#pragma once
// What a paired device may see of the application state, and the road by
// which its commands reach the store. Both serve host handler calls: they run
// on the session layer's blocking threads, many at once, and take no lock of
// the remote state while the store is locked (the status revision is atomic).
//
// Their refusals are fixed texts; the host's own error text never reaches
// the device.

#include <string_view>

#include "remote_service/remote.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/handler/host_handler.h"
#include "zintu/json/uuid.h"
#include "zintu/messages/messages.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kHostingDisabled = "Hosting disabled";
inline constexpr std::string_view kZintuUnavailable = "Zintu unavailable";
inline constexpr std::string_view kDesktopViewingDenied = "Desktop viewing denied";
inline constexpr std::string_view kCommandDenied = "Command denied";
inline constexpr std::string_view kRemoteScriptDisabled = "Remote script and DOM export are disabled";
inline constexpr std::string_view kTerminalAccountRefused =
    "This agent's provider account isn't available to you. Choose an account you can use before reopening the "
    "terminal.";

//! The copy of `state` that `device` may see: only its visible desktops and
//! what belongs to them, its own device entry with one grant per kept
//! desktop, and none of the host's settings, secrets or private data. None
//! when the device is missing, revoked or sees no desktop.
std::optional<domain::AppState> device_view_of(const domain::AppState& state, const Uuid& device);

//! HostHandler::device_state_view: the state as the calling device may see
//! it, with its stored revision.
remote::HandlerResult<wire::Snapshot> device_state_view(remote_service::RemoteState& state,
                                                        const remote::SessionCaller& caller);

//! HostHandler::command: commits the device's command with the device as
//! principal; the receipt goes back without its effects and the status
//! revision moves.
remote::HandlerResult<wire::CommandOutcome> device_command(remote_service::RemoteState& state,
                                                           const remote::SessionCaller& caller,
                                                           commands::CommandEnvelope envelope);

}  // namespace zintu::remote_hosting
