#pragma once
// The provider accounts a paired device may give an existing agent: the
// agent's provider and current account, whether it is busy, whether the
// space's default account is closed to the device, and the accounts on offer.
//
// Decided on one loaded state; nothing changes. Any thread (the session
// server runs it on its blocking threads).

#include <string_view>

#include "remote_service/remote.h"
#include "zintu/handler/host_handler.h"
#include "zintu/wire/accounts.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kAccountsNeedSettings =
    "Changing provider accounts requires Settings management on the host.";
inline constexpr std::string_view kAgentUnavailable = "This agent is no longer available in the desktop";
inline constexpr std::string_view kAccountLimits = "Account choices exceed their display limits";

//! The account choices of the request's agent for the calling device: the
//! denials of the launcher's front, kAccountsNeedSettings, kAgentUnavailable
//! (also for an archived agent), the launcher's space denial, and Failed
//! kAccountLimits for an answer the account answer check refuses. `busy`
//! also when the host's run table holds the agent.
remote::HandlerResult<wire::AgentAccountOptions> agent_account_options(remote_service::RemoteState& remote,
                                                                       const remote::SessionCaller& caller,
                                                                       const wire::AgentAccountRequest& request);

}  // namespace zintu::remote_hosting
