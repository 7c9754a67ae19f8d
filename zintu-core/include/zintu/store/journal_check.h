#pragma once
// The consistency checks that every opening of the store runs over the
// journal, the receipts and the effect outcomes before anything is written.
// The journal is checked, not replayed: the snapshot is the state.
//
// Each check reads only and returns its first failure; the messages are the
// store's own ("unknown journal event kind", "invalid bootstrap event", …),
// with the underlying error as cause where one exists. Called on the one
// thread that opens the store.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/store/sql.h"

namespace zintu::store {


//! The kinds of journal rows, by the writer of each.
enum class JournalKind : std::uint8_t {
  Bootstrap = 1,                 // "bootstrap": a new database
  Command = 2,                   // "command": a committed command
  Runtime = 3,                   // "runtime": a runtime event
  DeletedCommand = 4,            // "deleted-command": a command of a deleted entity
  DeletedRuntime = 5,            // "deleted-runtime": a runtime event of a deleted entity
  SpacesMigration = 6,           // "spaces-migration"
  Recovery = 7,                  // "recovery": effects a restart cut short
  AccountDeviceSync = 8,         // "account-device-sync"
  GuestAccountInstalled = 9,     // "guest-account-installed"
  GuestAccountDisconnected = 10, // "guest-account-disconnected"
};

//! The kind a `kind` column names, compared byte for byte; none for any other text.
std::optional<JournalKind> journal_kind(std::string_view text);
std::string_view journal_kind_text(JournalKind kind);

//! One journal row with its body parsed.
struct JournalRow {
  std::int64_t revision = 0;
  JournalKind kind = JournalKind::Bootstrap;
  json::Value body;
};

//! Steps through the journal in revision order. Each row's columns must hold
//! an INTEGER revision, TEXT kind and BLOB body (else the column-type error);
//! the body must parse as one JSON value ("corrupt journal JSON" over the
//! parse error); the kind must be known ("unknown journal event kind"). Then
//! `check` sees the row; its first failure ends the walk.
[[nodiscard]] std::expected<void, AppError> walk_journal(Connection& conn,
                                           const std::function<std::expected<void, AppError>(JournalRow&)>& check);

//! Checks one row by its kind, as every opening does: "command" rows against
//! their receipt and effect outcome, tombstones against theirs, the other
//! kinds by their bodies.
[[nodiscard]] std::expected<void, AppError> check_journal_row(Connection& conn, JournalRow& row);

//! "database foreign key corruption" when SQLite's foreign key check lists any row.
[[nodiscard]] std::expected<void, AppError> check_foreign_keys(Connection& conn);

//! "orphan command receipt" when the receipts outnumber (or fall short of)
//! the "command" and "deleted-command" rows.
[[nodiscard]] std::expected<void, AppError> check_receipt_count(Connection& conn);

//! Revision 0 and the empty object, else "invalid bootstrap event".
[[nodiscard]] std::expected<void, AppError> check_bootstrap_event(std::int64_t revision, const json::Value& body);
//! The empty object, else "invalid deleted runtime tombstone".
[[nodiscard]] std::expected<void, AppError> check_deleted_runtime_event(const json::Value& body);
//! Exactly {"spaces":1} (the integer 1), else "invalid spaces migration event".
[[nodiscard]] std::expected<void, AppError> check_spaces_migration_event(const json::Value& body);
//! "agents" and "tasks" arrays and a non-negative integer "effect_count",
//! else "corrupt recovery event"; other keys are not examined.
[[nodiscard]] std::expected<void, AppError> check_recovery_event(const json::Value& body);
//! Decodes as an AccountSyncEvent ("corrupt account synchronization event"
//! over the decoding error); a nil binding or a revision above 2^63 - 1 is
//! "invalid account synchronization event"; its `user_id` must pass the
//! bounded-text rule (256 bytes, required).
[[nodiscard]] std::expected<void, AppError> check_account_sync_event(json::Value body);
//! The command a "deleted-command" row names: its "command" member (null when
//! absent) read as a UUID string, or the decoder's own error.
[[nodiscard]] std::expected<Uuid, AppError> deleted_command_id(const json::Value& body);
//! Decodes as a RuntimeEvent, else "corrupt runtime event" over the decoding error.
[[nodiscard]] std::expected<void, AppError> check_runtime_event(json::Value body);
//! Decodes as Installed or Disconnected by `kind`, else "corrupt guest
//! account event" over the decoding error.
[[nodiscard]] std::expected<void, AppError> check_guest_account_event(JournalKind kind, json::Value body);

}  // namespace zintu::store
