#pragma once
// The whole-state rules of people and spaces, on indexes the caller built
// over the same state (the whole-state check shares its own).

#include <expected>

#include "zintu/error/app_error.h"

namespace zintu::domain {
struct AppState;
}
namespace zintu::validation {
class StateIndex;
}

namespace zintu::spaces {

[[nodiscard]] std::expected<void, AppError> check_people_and_spaces(const domain::AppState& state,
                                                                    const validation::StateIndex& index);

}  // namespace zintu::spaces
