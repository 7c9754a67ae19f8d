// The journal verification that every opening runs: rows checked by kind
// against the receipts and effect outcomes, no orphan receipt, and every
// active agent run backed by a committed effect.
#include <variant>

#include "zintu/json/reader.h"
#include "zintu/store/journal_check.h"
#include "zintu/store/receipts.h"
#include "zintu/store/store.h"

namespace zintu::store {
namespace {

// A "command" row: its envelope, receipt, payload and effect outcome agree.
[[nodiscard]] std::expected<void, AppError> check_command_row(Connection& conn, const JournalRow& row) {
  // A body that is not an object and an object without an envelope fail alike here. Past this
  // check body is known to be non-null, which the principal lookup further down relies on.
  const json::Object* body = row.body.if_object();
  const json::Value* envelope_value = body != nullptr ? body->find("envelope") : nullptr;
  if (envelope_value == nullptr) return fail("journal command missing");
  auto envelope = commands::json_value_to_command_envelope(*envelope_value);
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  // The journal row carries the envelope, and its id is the key to everything compared with it:
  // the stored receipt, payload and principal here, the effect outcome at the end.
  auto stored = receipt_principal_payload_body(conn, envelope->id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto receipt = commands::receipt_from_slice(stored->body);
  if (!receipt) return std::unexpected(AppError::wrap(std::move(receipt.error()), "corrupt command receipt"));
  auto payload = json::parse_value(stored->payload);
  if (!payload) return std::unexpected(AppError::wrap(std::move(payload.error()), "corrupt receipt payload"));

  if (receipt->id != envelope->id) return fail("journal/receipt mismatch");
  // The sign is tested before the cast below, since -1 would turn into 18446744073709551615 and be
  // compared as a huge revision.
  if (row.revision < 0) return std::unexpected(integer_conversion_error());
  // The payload is compared with the envelope as parsed JSON values, not as text, so a difference
  // in whitespace alone does not count. A receipt marked as replayed is refused even when its
  // revision matches.
  if (receipt->revision != static_cast<std::uint64_t>(row.revision) || receipt->replayed ||
      !(*payload == *envelope_value)) {
    return fail("journal/receipt mismatch");
  }
  // The principal sits beside the envelope in the row body, not inside it. A missing or non-string
  // value counts as a mismatch.
  const json::Value* principal = body->find("principal");
  if (principal == nullptr || !principal->is_string() || principal->as_string() != stored->principal) {
    return fail("journal/receipt mismatch");
  }

  auto status = effect_status(conn, envelope->id);
  if (!status) return std::unexpected(std::move(status.error()));
  // Equality of the two flags is the failure: a status with no effects gives true == true, and
  // effects with no status give false == false. Two effects with a status give true == false and
  // pass. What the status says is not examined here.
  if (status->has_value() == receipt->effects.empty()) return fail("receipt/effect status mismatch");
  return {};
}

// A "deleted-command" row: the tombstone of a command of a deleted entity.
[[nodiscard]] std::expected<void, AppError> check_deleted_command_row(Connection& conn, const JournalRow& row) {
  auto id = deleted_command_id(row.body);
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = receipt_payload_body(conn, *id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto receipt = commands::receipt_from_slice(stored->body);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The payload is compared as raw text, so only the exact four characters null pass. The receipt
  // itself is still there and must name the same command as the row.
  if (stored->payload != "null" || receipt->id != *id) return fail("invalid deleted command tombstone");
  if (row.revision < 0) return std::unexpected(integer_conversion_error());
  // Besides the matching revision, the receipt may no longer list effects or created records.
  if (receipt->revision != static_cast<std::uint64_t>(row.revision) || !receipt->effects.empty() ||
      !receipt->created.empty() || receipt->replayed) {
    return fail("invalid deleted command tombstone");
  }
  // With the effects gone from the receipt, a recorded effect outcome would belong to nothing, so
  // its presence fails the row.
  auto status = effect_status(conn, *id);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->has_value()) return fail("invalid deleted command tombstone");
  return {};
}

}  // namespace

// Picks the checker by the row's kind. The row is taken by mutable reference because the runtime,
// account sync and guest account cases move its body out, so a caller must not read the body
// afterwards.
[[nodiscard]] std::expected<void, AppError> check_journal_row(Connection& conn, JournalRow& row) {
  switch (row.kind) {
    case JournalKind::Bootstrap:
      return check_bootstrap_event(row.revision, row.body);
    case JournalKind::Command:
      return check_command_row(conn, row);
    case JournalKind::Runtime:
      return check_runtime_event(std::move(row.body));
    case JournalKind::DeletedCommand:
      return check_deleted_command_row(conn, row);
    case JournalKind::DeletedRuntime:
      return check_deleted_runtime_event(row.body);
    case JournalKind::SpacesMigration:
      return check_spaces_migration_event(row.body);
    case JournalKind::Recovery:
      return check_recovery_event(row.body);
    case JournalKind::AccountDeviceSync:
      return check_account_sync_event(std::move(row.body));
    // Both guest account kinds share one checker, which is told the kind so that it can tell them
    // apart.
    case JournalKind::GuestAccountInstalled:
    case JournalKind::GuestAccountDisconnected:
      return check_guest_account_event(row.kind, std::move(row.body));
  }
  // Reached when the kind matches none of the cases, so such a row fails instead of passing
  // unchecked.
  return fail("unknown journal event kind");
}

namespace {

// Whether the receipt of `run` holds the effect that began the agent's run.
[[nodiscard]] std::expected<void, AppError> check_active_run(Connection& conn, const domain::Agent& agent, Uuid run) {
  // The run's identifier doubles as the key of a receipt, so the receipt is fetched directly,
  // without searching the journal.
  auto body = receipt_body(conn, run);
  if (!body) return std::unexpected(std::move(body.error()));
  auto receipt = commands::receipt_from_slice(*body);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Only the two effect types tested below can back a run; the others are passed over. Agent and
  // run must match in the same effect, so one naming this run for another agent does not end the
  // search.
  for (const commands::Effect& effect : receipt->effects) {
    if (const auto* start = std::get_if<commands::Effect::StartAgent>(&effect.v)) {
      if (start->agent == agent.id && start->run == run) return {};
    } else if (const auto* prompt = std::get_if<commands::Effect::SendPrompt>(&effect.v)) {
      if (prompt->agent == agent.id && prompt->run == run) return {};
    }
  }
  return fail("active run has no matching committed effect");
}

}  // namespace

// The steps run in order and the first failure is returned unchanged. The state is loaded first,
// but its agents are examined only after the rows and receipts have passed.
[[nodiscard]] std::expected<void, AppError> verify_journal(Store& store) {
  Connection& conn = store.connection();
  auto state = shared_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto r = check_foreign_keys(conn); !r) return r;
  auto walked = walk_journal(conn, [&](JournalRow& row) { return check_journal_row(conn, row); });
  if (!walked) return walked;
  // The row checks go from a journal row to its receipt, so they would not notice a receipt that
  // no row names. This count covers that direction.
  if (auto r = check_receipt_count(conn); !r) return r;
  for (const domain::Agent& agent : (*state)->agents) {
    // Agents without a run need no receipt and are skipped.
    if (!agent.run) continue;
    if (auto r = check_active_run(conn, agent, *agent.run); !r) return r;
  }
  return {};
}

}  // namespace zintu::store
