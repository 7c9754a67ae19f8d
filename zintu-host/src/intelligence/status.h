#pragma once
// What the intelligence tools can do for an agent right now: its desktop's
// policy, whether the intelligence credential can be had, the model and rate
// evaluations use, and per operation whether it is available. Only reports;
// changes nothing.
//
// Any thread may call these; the host form loads the state and asks the
// account component for the credential (under the account lock).

#include <expected>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::account {
class AccountService;
}

namespace zintu::intelligence {

inline constexpr std::string_view kEvaluationModel = "kiv-1.13.0";
inline constexpr std::uint64_t kRequestsPerMinute = 30;
inline constexpr std::string_view kDesktopGone = "Desktop no longer exists";

//! The status object of `agent` in `state`, with `service_available` telling
//! whether the desktop's intelligence credential could be obtained: "Agent no
//! longer exists" or "Desktop no longer exists" when either is gone.
[[nodiscard]] std::expected<json::Value, AppError> intelligence_status_object(const domain::AppState& state, const Uuid& agent,
                                                                bool service_available);

//! The same for the host's current state and the credential of `account`
//! (none without it).
[[nodiscard]] std::expected<json::Value, AppError> intelligence_status(host::Host& host, account::AccountService* account,
                                                         const Uuid& agent);

}  // namespace zintu::intelligence
