#pragma once
// Folding the host's runtime reports into the application state: the
// counterpart of the command reducer for what the host did outside the state
// (a provider updated, an agent run started, spoke or finished, a task got its
// workspace, work was delivered, a browser navigated).
//
// `apply_runtime_event` runs inside the store's runtime-event transaction,
// after the revision was advanced: messages it records carry that revision.
// It yields no effects and reads no clock; its only source of variation is
// `new_id` for recorded messages. On failure the state may be partly changed
// and the caller must discard it.
//
// Called with the store's lock held; touches only what it is given.

#include <expected>
#include <string>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::commands {
struct RuntimeEvent;
}
namespace zintu::domain {
struct AppState;
struct MessageAuthor;
struct MessageTarget;
}  // namespace zintu::domain

namespace zintu::apply {

[[nodiscard]] std::expected<void, AppError> apply_runtime_event(domain::AppState& state, const commands::RuntimeEvent& event);

//! Appends a conversation message with a fresh identifier at the state's
//! current revision. The body is stored as given; callers bound it.
//! Returns the new message's identifier.
Uuid record_message(domain::AppState& state, const Uuid& desktop, const domain::MessageTarget& target,
                    const domain::MessageAuthor& author, std::string body);

//! Whether a work lead may hand its work back: no pending form of its own, no
//! busy child, and every managed task of its existing children delivered or
//! cancelled; else the first failing rule's message.
[[nodiscard]] std::expected<void, AppError> check_return_preconditions(const domain::AppState& state, const Uuid& lead);

}  // namespace zintu::apply
