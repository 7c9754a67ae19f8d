#pragma once
// Form activities: the check that turns an AG-UI activity snapshot an agent
// presents into the command asking the user for a form on the agent's behalf.
// The activity's message identifier becomes the command's identifier, so the
// same activity sent again is the same command (a replay for the store).
//
// Pure; any thread.

#include <expected>
#include <string_view>

#include "agui/events.h"
#include "host_projects/host_forms.h"
#include "zintu/commands/envelope.h"
#include "zintu/error/app_error.h"

namespace zintu::forms {

inline constexpr std::string_view kExpectedSnapshot = "Expected an ACTIVITY_SNAPSHOT";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported activity schema";
inline constexpr std::string_view kMessageIdNotUuid = "A form messageId must be a UUID";

//! The command {messageId, RequestForm {agent, title, fields}} of a complete
//! "zintu.form.v1" snapshot without a sub-run; the refusals above in that
//! order, then the reader's message for content that is not a form. The
//! form's own limits are checked when the command is committed.
[[nodiscard]] std::expected<commands::CommandEnvelope, AppError> form_activity_command(const Uuid& agent,
                                                                         const agui::Event& event);

}  // namespace zintu::forms
