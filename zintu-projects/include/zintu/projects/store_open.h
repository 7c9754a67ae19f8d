#pragma once
// Opening the copy store: the root checked and locked, then what a crash left
// unfinished settled before the store is handed out. Runs on the caller's
// thread.

#include <expected>
#include <string_view>

#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"
#include "zintu/projects/store.h"

namespace zintu::projects {

//! Validates the limits, creates the root (0700) when missing, checks it,
//! locks ".lock" and settles what a crash left unfinished. AlreadyOpen when
//! another handle holds the lock.
[[nodiscard]] std::expected<CopyStore, StoreError> open_store(std::string_view root, const Limits& limits);

}  // namespace zintu::projects
