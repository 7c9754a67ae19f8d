#pragma once
// The owner's share in the host's account-service connection: sign the host
// in or out, cancel a pending sign-in, switch account sharing, read the
// status, and install the intelligence access a cloud desktop receives.
//
// The first five only raise a generation and queue a job for the account
// worker, then answer the status as it stands when the job is queued: what
// the job does shows in later status replies. Called on the owner socket's
// thread; none waits for the network or holds a host lock.

#include <expected>

#include "account/records.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::account {
class AccountService;
}

namespace zintu::owner {

//! The device name the sign-in is asked for while no remote service reports
//! the machine's name: the remote service's own default.
inline constexpr std::string_view kDefaultMachineName = "My Mac";

enum class AccountRequest { Status, Login, CancelLogin, Logout, EnableSharing, DisableSharing };

//! Hands `request` to the account service and answers its `AccountStatus`.
[[nodiscard]] std::expected<json::Value, AppError> owner_account_request(account::AccountService& service, AccountRequest request);

//! Installs `grant`; {"configured": true}, or the installation's refusal.
[[nodiscard]] std::expected<json::Value, AppError> owner_set_intelligence_access(account::AccountService& service,
                                                                   const account::CloudIntelligence& grant);

}  // namespace zintu::owner
