/*
 * Holds the SQL for the receipts table and for adding and removing rows of effect_outcomes.
 * Identifiers are bound as text, and the first column that cannot be read ends a call with its
 * error. The readers differ in how much of a receipt they fetch, so a caller can leave out columns
 * it does not need. No function here opens a transaction: a caller that writes a receipt, its
 * outcome and a journal row together must group them itself.
 */
#include "zintu/store/receipts.h"

namespace zintu::store {

// A plain INSERT: nothing here merges with or replaces a receipt already stored under the id. The
// desktop may be absent, and find_receipt() reads it back as optional.
[[nodiscard]] std::expected<void, AppError> insert_receipt(Connection& conn, const ReceiptRow& row) {
  const std::string id = row.id.to_string();
  auto r = execute(conn, "INSERT INTO receipts(id, principal, desktop, payload, body) VALUES(?1, ?2, ?3, ?4, ?5)",
                   {Text{id}, Text{row.principal}, optional_text(row.desktop), Blob{row.payload}, Blob{row.body}});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// An unknown id is an ordinary answer here, an empty optional. The readers below use
// query_one_row(), and their result types have no place for an absent row.
[[nodiscard]] std::expected<std::optional<ReceiptRow>, AppError> find_receipt(Connection& conn, const Uuid& id) {
  const std::string text = id.to_string();
  return query_row(conn, "SELECT principal, desktop, payload, body FROM receipts WHERE id = ?1", {Text{text}},
                   [&](const Row& r) -> std::expected<ReceiptRow, AppError> {
                     // The id comes from the argument and is not selected, so the column numbers
                     // start at the principal. They follow each SELECT: the body is column 3 here,
                     // then 2, 1 and 0 in the three readers below.
                     ReceiptRow row{id, {}, {}, {}, {}};
                     auto principal = r.text(0);
                     if (!principal) return std::unexpected(std::move(principal.error()));
                     auto desktop = r.optional_text(1);
                     if (!desktop) return std::unexpected(std::move(desktop.error()));
                     auto payload = r.bytes(2);
                     if (!payload) return std::unexpected(std::move(payload.error()));
                     auto body = r.bytes(3);
                     if (!body) return std::unexpected(std::move(body.error()));
                     row.principal = std::move(*principal);
                     row.desktop = std::move(*desktop);
                     row.payload = std::move(*payload);
                     row.body = std::move(*body);
                     return row;
                   });
}

[[nodiscard]] std::expected<PrincipalPayloadBody, AppError> receipt_principal_payload_body(Connection& conn, const Uuid& id) {
  const std::string text = id.to_string();
  return query_one_row(conn, "SELECT principal, payload, body FROM receipts WHERE id = ?1", {Text{text}},
                       [](const Row& r) -> std::expected<PrincipalPayloadBody, AppError> {
                         auto principal = r.text(0);
                         if (!principal) return std::unexpected(std::move(principal.error()));
                         auto payload = r.bytes(1);
                         if (!payload) return std::unexpected(std::move(payload.error()));
                         auto body = r.bytes(2);
                         if (!body) return std::unexpected(std::move(body.error()));
                         return PrincipalPayloadBody{std::move(*principal), std::move(*payload), std::move(*body)};
                       });
}

[[nodiscard]] std::expected<PayloadBody, AppError> receipt_payload_body(Connection& conn, const Uuid& id) {
  const std::string text = id.to_string();
  return query_one_row(conn, "SELECT payload, body FROM receipts WHERE id=?1", {Text{text}},
                       [](const Row& r) -> std::expected<PayloadBody, AppError> {
                         auto payload = r.bytes(0);
                         if (!payload) return std::unexpected(std::move(payload.error()));
                         auto body = r.bytes(1);
                         if (!body) return std::unexpected(std::move(body.error()));
                         return PayloadBody{std::move(*payload), std::move(*body)};
                       });
}

// scrub_command() decodes this text to look for deleted identifiers; once a command is scrubbed,
// it is the emptied receipt that comes back.
[[nodiscard]] std::expected<std::string, AppError> receipt_body(Connection& conn, const Uuid& id) {
  const std::string text = id.to_string();
  return query_one_row(conn, "SELECT body FROM receipts WHERE id = ?1", {Text{text}},
                       [](const Row& r) { return r.bytes(0); });
}

// Both counts come from one statement, so they describe the same state of the database. Scrubbed
// commands are counted because their receipts stay: of five commands with receipts, two scrubbed,
// the events give 3 + 2 = 5, still equal to the five receipts.
[[nodiscard]] std::expected<CommandCounts, AppError> count_commands_and_receipts(Connection& conn) {
  return query_one_row(conn,
                       "SELECT (SELECT count(*) FROM events WHERE kind IN ('command', 'deleted-command')), "
                       "(SELECT count(*) FROM receipts)",
                       {}, [](const Row& r) -> std::expected<CommandCounts, AppError> {
                         auto commands = r.integer(0);
                         if (!commands) return std::unexpected(std::move(commands.error()));
                         auto receipts = r.integer(1);
                         if (!receipts) return std::unexpected(std::move(receipts.error()));
                         return CommandCounts{*commands, *receipts};
                       });
}

// The status must be spelled as effect_status_text() spells it: effect_status() refuses other
// texts as corrupt, and the updates that acknowledge or interrupt pending outcomes look for
// exactly this word.
[[nodiscard]] std::expected<void, AppError> insert_pending_outcome(Connection& conn, const Uuid& command) {
  const std::string text = command.to_string();
  auto r = execute(conn, "INSERT INTO effect_outcomes(command_id, status) VALUES(?1, 'Pending')", {Text{text}});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The number of rows deleted is not looked at, so a command without an outcome is no error and
// scrub_command() can go on. Afterwards effect_status() answers with an empty optional for the
// command.
[[nodiscard]] std::expected<void, AppError> delete_effect_outcome(Connection& conn, const Uuid& command) {
  const std::string text = command.to_string();
  auto r = execute(conn, "DELETE FROM effect_outcomes WHERE command_id=?1", {Text{text}});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace zintu::store
