#pragma once
// The receipt rows of committed commands and their effect outcome rows.
//
// A receipt row is keyed by the command identifier in its 36-character
// lower-case hyphenated text; `payload` (the command envelope) and `body` (the
// receipt) are compact JSON stored as BLOBs and read back only as BLOBs, so a
// value stored as TEXT fails with the column-type error. Every statement runs
// in the caller's transaction, on the store's connection under the host's
// store lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/store/sql.h"

namespace zintu::store {

//! One row of the receipts table.
struct ReceiptRow {
  Uuid id;
  std::string principal;               //! "user", "agent:{id}" or "device:{id}"
  std::optional<std::string> desktop;  //! the command's desktop scope, as identifier text
  std::string payload;                 //! the command envelope, compact JSON
  std::string body;                    //! the receipt, compact JSON
};

//! Inserts a receipt row.
[[nodiscard]] std::expected<void, AppError> insert_receipt(Connection& conn, const ReceiptRow& row);

//! The receipt row of a command, or none when the command has none.
[[nodiscard]] std::expected<std::optional<ReceiptRow>, AppError> find_receipt(Connection& conn, const Uuid& id);

struct PrincipalPayloadBody {
  std::string principal;
  std::string payload;
  std::string body;
};
struct PayloadBody {
  std::string payload;
  std::string body;
};

//! Lookups for the journal check; an absent row is "Query returned no rows".
[[nodiscard]] std::expected<PrincipalPayloadBody, AppError> receipt_principal_payload_body(Connection& conn, const Uuid& id);
[[nodiscard]] std::expected<PayloadBody, AppError> receipt_payload_body(Connection& conn, const Uuid& id);
[[nodiscard]] std::expected<std::string, AppError> receipt_body(Connection& conn, const Uuid& id);

struct CommandCounts {
  std::int64_t command_events = 0;  //! "command" and "deleted-command" journal rows
  std::int64_t receipts = 0;
};
[[nodiscard]] std::expected<CommandCounts, AppError> count_commands_and_receipts(Connection& conn);

//! Inserts the "Pending" outcome of a command with effects.
[[nodiscard]] std::expected<void, AppError> insert_pending_outcome(Connection& conn, const Uuid& command);
//! Removes the outcome row of a command, if it has one.
[[nodiscard]] std::expected<void, AppError> delete_effect_outcome(Connection& conn, const Uuid& command);

}  // namespace zintu::store
