#pragma once
// Crash-safe deletion of a private directory named by an id below a parent of
// the store or the host. Phase one moves the directory to ".deleting-{id}"
// inside its parent once its owner and permissions passed; phase two removes
// it once its identity was compared again. A crash leaves at most a
// ".deleting-{id}" directory, which the next deletion of the same id finishes.
// Runs on the caller's thread and takes no lock; concurrent changes are
// detected by identity checks and refused.

#include <expected>
#include <string>
#include <string_view>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! The result of phase one; owned by the caller and consumed by finish_private_deletion.
struct PendingDeletion {
  bool pending = false;
  Identity identity;  // of the moved directory; meaningful when pending
  std::string name;   // ".deleting-{id}"
  UniqueFd parent;
};

//! Nothing when the id is the canonical lower-case hyphenated text of a UUID;
//! otherwise "invalid copy/review id".
[[nodiscard]] std::expected<void, StoreError> validate_store_id(std::string_view id);

//! Phase one for the directory `id` below the absolute path `parent`.
[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_private_deletion(std::string_view parent, std::string_view id);
//! Looks for `name` below `parent` and returns it as a pending deletion (or one with pending clear).
[[nodiscard]] std::expected<PendingDeletion, StoreError> inspect_pending_deletion(UniqueFd parent, std::string name);
//! Phase two: removes the moved directory when it is still the recorded one.
[[nodiscard]] std::expected<void, StoreError> finish_private_deletion(PendingDeletion deletion);

}  // namespace zintu::projects
