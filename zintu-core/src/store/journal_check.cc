/*
 * Reads the event journal in revision order and holds event bodies to the form their kind
 * requires. walk_journal parses each row, maps its kind text through one table and hands the
 * result to the caller's callback, which chooses the check to apply. The checks on single bodies
 * keep no state and need no database; the foreign key and receipt checks run counts over the whole
 * database instead. Each failure comes back as an AppError, and the walk ends at the first one.
 */
#include "zintu/store/journal_check.h"

#include <array>
#include <utility>

#include "zintu/commands/runtime_event.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/store/account_events.h"
#include "zintu/store/receipts.h"
#include "zintu/store/rows.h"
#include "zintu/validation/validation.h"

namespace zintu::store {
namespace {

// Serves both directions of the mapping. The names are the text stored in the events table, so
// changing one makes existing rows unknown. The size must equal the number of entries: a larger
// one would add an entry with an empty name, which an empty kind text would match.
constexpr std::array<std::pair<JournalKind, std::string_view>, 10> kKinds = {{
    {JournalKind::Bootstrap, "bootstrap"},
    {JournalKind::Command, "command"},
    {JournalKind::Runtime, "runtime"},
    {JournalKind::DeletedCommand, "deleted-command"},
    {JournalKind::DeletedRuntime, "deleted-runtime"},
    {JournalKind::SpacesMigration, "spaces-migration"},
    {JournalKind::Recovery, "recovery"},
    {JournalKind::AccountDeviceSync, "account-device-sync"},
    {JournalKind::GuestAccountInstalled, "guest-account-installed"},
    {JournalKind::GuestAccountDisconnected, "guest-account-disconnected"},
}};

// The type test comes first because as_object() is meant for a value that holds an object.
bool is_empty_object(const json::Value& v) { return v.is_object() && v.as_object().empty(); }

}  // namespace

// The match is exact, case included. Unknown text gives nullopt, which walk_journal turns into an
// error.
std::optional<JournalKind> journal_kind(std::string_view text) {
  for (const auto& [kind, name] : kKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// A kind that is not in the table gives an empty text, which journal_kind does not map back to a
// kind.
std::string_view journal_kind_text(JournalKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "";
}

// The callback gets a row it may change, so it can move the body into a check that takes it by
// value. The statement stays open while the callback runs. Gaps between revisions are not tested
// here.
[[nodiscard]] std::expected<void, AppError> walk_journal(Connection& conn,
                                           const std::function<std::expected<void, AppError>(JournalRow&)>& check) {
  auto stmt = Statement::prepare(conn, "SELECT revision, kind, body FROM events ORDER BY revision");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    // The end of the rows is the only success, so an empty table passes without a call of the
    // callback.
    if (!*more) return {};
    const Row row = stmt->row();
    auto revision = row.integer(0);
    if (!revision) return std::unexpected(std::move(revision.error()));
    auto kind_text = row.text(1);
    if (!kind_text) return std::unexpected(std::move(kind_text.error()));
    auto bytes = row.bytes(2);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The body is parsed before the kind is looked up, so a row with both broken is reported as
    // corrupt JSON.
    auto body = json::parse_value(*bytes);
    if (!body) return std::unexpected(AppError::wrap(std::move(body.error()), "corrupt journal JSON"));
    const auto kind = journal_kind(*kind_text);
    if (!kind) return fail("unknown journal event kind");
    JournalRow current{*revision, *kind, std::move(*body)};
    if (auto r = check(current); !r) return r;
  }
}

[[nodiscard]] std::expected<void, AppError> check_foreign_keys(Connection& conn) {
  // SQLite's foreign key check yields one row for each violation, so a count of 0 means that none
  // was found. It also finds rows written while enforcement was off.
  auto count = query_one_row(conn, "SELECT count(*) FROM pragma_foreign_key_check", {},
                             [](const Row& r) { return r.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 0) return fail("database foreign key corruption");
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_receipt_count(Connection& conn) {
  auto counts = count_commands_and_receipts(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Compares totals, and a difference either way fails: 12 command events with 11 receipts, or 11
  // with 12.
  if (counts->command_events != counts->receipts) return fail("orphan command receipt");
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_bootstrap_event(std::int64_t revision, const json::Value& body) {
  // Matches what set_up_database writes: revision 0 with the body {}.
  if (revision != 0 || !is_empty_object(body)) return fail("invalid bootstrap event");
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_deleted_runtime_event(const json::Value& body) {
  if (!is_empty_object(body)) return fail("invalid deleted runtime tombstone");
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_spaces_migration_event(const json::Value& body) {
  const json::Object* o = body.if_object();
  const json::Value* spaces = o != nullptr ? o->find("spaces") : nullptr;
  // Accepts exactly {"spaces":1}. A second key, the text "1" or the number 2 fails. The null tests
  // stand first because the later ones use the pointers.
  if (o == nullptr || o->size() != 1 || spaces == nullptr || spaces->if_u64() == nullptr || spaces->as_u64() != 1) {
    return fail("invalid spaces migration event");
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_recovery_event(const json::Value& body) {
  const json::Object* o = body.if_object();
  if (o == nullptr) return fail("corrupt recovery event");
  // Only these three members are tested: other keys are allowed and the array elements are not
  // looked at. An effect_count of 0 passes, -1 does not.
  const json::Value* agents = o->find("agents");
  const json::Value* tasks = o->find("tasks");
  const json::Value* effect_count = o->find("effect_count");
  // Non-negative integers are held as U64; negatives as I64 and fractions as F64.
  if (agents == nullptr || !agents->is_array() || tasks == nullptr || !tasks->is_array() || effect_count == nullptr ||
      effect_count->if_u64() == nullptr) {
    return fail("corrupt recovery event");
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_account_sync_event(json::Value body) {
  auto event = json::from_value<AccountSyncEvent>(std::move(body));
  if (!event) return std::unexpected(AppError::wrap(std::move(event.error()), "corrupt account synchronization event"));
  // A revision equal to kMaxRevision still passes; only a larger one is refused.
  if (event->binding.is_nil() || event->revision > kMaxRevision) return fail("invalid account synchronization event");
  return validation::validate_text(event->user_id, 256, true);
}

[[nodiscard]] std::expected<Uuid, AppError> deleted_command_id(const json::Value& body) {
  const json::Object* o = body.if_object();
  // A body that is no object, or one without the member, is passed on as a default value, so the
  // Uuid decoder answers for a missing id as it does for a malformed one.
  const json::Value* command = o != nullptr ? o->find("command") : nullptr;
  return json::from_value<Uuid>(command != nullptr ? *command : json::Value());
}

[[nodiscard]] std::expected<void, AppError> check_runtime_event(json::Value body) {
  // Decoding is the whole check; the event itself is dropped.
  auto event = json::from_value<commands::RuntimeEvent>(std::move(body));
  if (!event) return std::unexpected(AppError::wrap(std::move(event.error()), "corrupt runtime event"));
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_guest_account_event(JournalKind kind, json::Value body) {
  // Any kind other than GuestAccountInstalled is decoded as Disconnected, so the caller must pass
  // only the two guest account kinds.
  if (kind == JournalKind::GuestAccountInstalled) {
    auto event = json::from_value<Installed>(std::move(body));
    if (!event) return std::unexpected(AppError::wrap(std::move(event.error()), "corrupt guest account event"));
  } else {
    auto event = json::from_value<Disconnected>(std::move(body));
    if (!event) return std::unexpected(AppError::wrap(std::move(event.error()), "corrupt guest account event"));
  }
  return {};
}

}  // namespace zintu::store
