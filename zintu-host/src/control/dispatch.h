#pragma once
// Control request dispatch: decodes one request body, authenticates its token,
// validates the caller's grant against the current state, decides what the
// caller may do and runs the operation. The caller is the local user (a grant
// without agent), an agent in a supervised run, or an agent in a provider
// terminal; commands run with the grant's agent as principal, or the local
// user when it has none.
//
// Runs on the connection's thread; several requests run at once. It holds the
// host only while a request is handled and takes none of the host's locks
// across calls.

#include <expected>
#include <memory>
#include <string_view>

#include "control/wire.h"
#include "zintu/error/app_error.h"

namespace zintu::control {

class ControlHost;

inline constexpr std::string_view kShuttingDown = "Zintu is shutting down";
inline constexpr std::string_view kNotAnAgent = "This connection is not an agent";
inline constexpr std::string_view kOnlyLocalUser = "Only the local user can read the whole desktop";
inline constexpr std::string_view kOtherAgentsStream = "This stream belongs to another agent";
inline constexpr std::string_view kPresentNeedsAgent = "Only an authenticated agent can present an activity";
inline constexpr std::string_view kPresentFromTerminal =
    "Interactive terminals use Zintu team tools; forms require a supervised chat";
inline constexpr std::string_view kTerminalCommandRefused =
    "Interactive terminal tools support coordination, memory and owned browsers; use a supervised chat for other "
    "Zintu commands";
inline constexpr std::string_view kRoutingRefused =
    "Automatic routing decisions must come from zintu_workflow start_recommended";

//! The reply's value, or the failure whose message becomes its `error`. A
//! snapshot is the state itself, shared, for the reply to write.
[[nodiscard]] HandlerResult handle_control_request(std::string_view body, const std::weak_ptr<ControlHost>& host);

}  // namespace zintu::control
