#pragma once
// Operating-system failures as the errors of the terminal modules.

#include "zintu/error/app_error.h"

namespace zintu::provider_terminals {

//! An errno value as an error of one layer: "{strerror} (os error {n})".
inline AppError system_error(int err) { return AppError::from_failure(os_failure(err)); }

}  // namespace zintu::provider_terminals
