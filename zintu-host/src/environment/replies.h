#pragma once
// The owner's replies about a desktop's saved environment variables: the
// list of names, and the names after a set or a removal. Values never leave
// the store through them. Run on the owner request's thread.

#include <expected>
#include <optional>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::environment {

//! {"names":[…],"applies":"next_launch"} after setting (`value` present) or
//! removing a variable as the local user.
[[nodiscard]] std::expected<json::Value, AppError> answer_environment_change(host::Host& host, const Uuid& desktop,
                                                               std::string_view name,
                                                               std::optional<std::string_view> value);
//! {"names":[…]} for a desktop of the current state.
[[nodiscard]] std::expected<json::Value, AppError> answer_environment_names(host::Host& host, const Uuid& desktop);

}  // namespace zintu::environment
