#pragma once
// The owner's two connector consent operations: `connector_consents` lists
// the calls held back for the user's approval, oldest first, and
// `decide_connector_consent` records the user's decision on one of them.
//
// Called on the owner socket's threads; none may hold a host lock.

#include <expected>
#include <string_view>

#include "connectors/connectors.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::owner {

inline constexpr std::string_view kConnectorsUnavailable = "Connector service is unavailable";

//! {"consents": [{"consent", "agent", "connector", "tool", "arguments"}, …]}.
//! Without the host's connectors: "Connector service is unavailable" (both).
[[nodiscard]] std::expected<json::Value, AppError> owner_connector_consents(connectors::Connectors* manager);

//! {"consent", "decision"} once recorded; the consent id unknown gives
//! "No connector consent request has this id".
[[nodiscard]] std::expected<json::Value, AppError> owner_decide_connector_consent(connectors::Connectors* manager,
                                                                    std::string_view consent,
                                                                    connectors::ConsentDecision decision);

}  // namespace zintu::owner
