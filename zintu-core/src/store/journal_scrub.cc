/*
 * Removes from the journal what commands and runtime reports said about entities that a state
 * change deleted. scrub_deleted_journal() compares the two states, loads the command and runtime
 * rows and passes each to its scrubber, which rewrites it only when a JSON string in it, or in the
 * command's receipt, is a deleted identifier. Rows are rewritten, not removed, since
 * check_journal_extent() wants as many rows as the highest revision plus one. No transaction is
 * opened here: after an error, the rows rewritten so far stay changed unless the caller rolls
 * back.
 */
#include "zintu/store/journal_scrub.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zintu/commands/envelope.h"
#include "zintu/domain/state.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"
#include "zintu/store/receipts.h"
#include "zintu/store/sql.h"

namespace zintu::store {

using deletion::is_deletion;
using deletion::Outcome;

namespace {

using domain::AppState;

// Sorting the kept identifiers makes each lookup a binary search. With A, B, C before and C, A
// after, `kept` becomes A, C and only B goes into `out`. The id alone decides: an entity changed
// in other ways is not removed.
template <typename List>
void collect_removed(const List& before, const List& after, std::set<std::string>& out) {
  std::vector<Uuid> kept;
  kept.reserve(after.size());
  for (const auto& r : after) kept.push_back(r.id);
  std::sort(kept.begin(), kept.end());
  for (const auto& r : before) {
    if (!std::binary_search(kept.begin(), kept.end(), r.id)) out.insert(r.id.to_string());
  }
}

// The identifiers, as text, of the entities `before` had and `after` has not.
std::set<std::string> deleted_set(const AppState& before, const AppState& after) {
  // A list that AppState gains needs its own line here, or mentions of its deleted entities stay
  // in the journal.
  std::set<std::string> out;
  collect_removed(before.desktops, after.desktops, out);
  collect_removed(before.agents, after.agents, out);
  collect_removed(before.tasks, after.tasks, out);
  collect_removed(before.windows, after.windows, out);
  collect_removed(before.profiles, after.profiles, out);
  collect_removed(before.forms, after.forms, out);
  collect_removed(before.messages, after.messages, out);
  collect_removed(before.channels, after.channels, out);
  collect_removed(before.teams, after.teams, out);
  collect_removed(before.connectors, after.connectors, out);
  collect_removed(before.spaces, after.spaces, out);
  return out;
}

struct JournalEntry {
  std::int64_t revision = 0;
  std::string kind;
  std::string body;
};

[[nodiscard]] std::expected<JournalEntry, AppError> read_journal_row(const store::Row& row) {
  auto revision = row.integer(0);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto kind = row.text(1);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto body = row.bytes(2);
  if (!body) return std::unexpected(std::move(body.error()));
  return JournalEntry{*revision, std::move(*kind), std::move(*body)};
}

// Gathers every row before returning, so the SELECT is over when the scrubbers update the same
// table; the price is that all these bodies are in memory at once.
[[nodiscard]] std::expected<std::vector<JournalEntry>, AppError> read_command_and_runtime_rows(store::Connection& conn) {
  // read_journal_row() takes the columns by position, so their order matters. Tombstones have
  // other kinds, so a later scrub does not read them again.
  auto stmt = store::Statement::prepare(conn, "SELECT revision, kind, body FROM events WHERE kind IN ('command', 'runtime')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<JournalEntry> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) break;
    auto entry = read_journal_row(stmt->row());
    if (!entry) return std::unexpected(std::move(entry.error()));
    rows.push_back(std::move(*entry));
  }
  return rows;
}


// A command row: kept, or turned into a "deleted-command" tombstone with its
// receipt emptied and its effect outcome removed.
[[nodiscard]] Outcome scrub_command(store::Connection& conn, const JournalEntry& row, const AppState& after,
                      const std::set<std::string>& deleted) {
  auto body = json::parse_value(row.body);
  if (!body) return std::unexpected(std::move(body.error()));
  const json::Object* object = body->if_object();
  const json::Value* envelope_value = object != nullptr ? object->find("envelope") : nullptr;
  // A body that is no object, or has no envelope, is given to the decoder as a default value, and
  // the decoder's verdict stands.
  auto envelope = commands::json_value_to_command_envelope(envelope_value != nullptr ? *envelope_value : json::Value());
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // A deletion command stays whole, whatever it names.
  if (is_deletion(envelope->action)) return {};

  auto receipt_text = store::receipt_body(conn, envelope->id);
  if (!receipt_text) return std::unexpected(std::move(receipt_text.error()));
  auto receipt = commands::receipt_from_slice(*receipt_text);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto receipt_value = commands::receipt_to_value(*receipt);
  if (!receipt_value) return std::unexpected(std::move(receipt_value.error()));
  // An identifier may stand in the receipt alone, so a mention in either is enough.
  if (!json_mentions_any(*body, deleted) && !json_mentions_any(*receipt_value, deleted)) return {};
  // The command that began a surviving agent's current run stays: the run's
  // events are acknowledged against it.
  for (const domain::Agent& agent : after.agents) {
    if (agent.run == envelope->id) return {};
  }

  const std::string id = envelope->id.to_string();
  if (auto done = store::delete_effect_outcome(conn, envelope->id); !done) return done;
  receipt->created.clear();
  receipt->effects.clear();
  std::string emptied;
  commands::receipt_to_json(*receipt, emptied);
  // The payload becomes the four bytes of the JSON text null, not an SQL NULL. The row stays, so
  // count_commands_and_receipts() still counts it.
  auto updated = store::execute(conn, "UPDATE receipts SET payload=?1, body=?2 WHERE id=?3",
                                {store::Blob{"null"}, store::Blob{emptied}, store::Text{id}});
  if (!updated) return std::unexpected(std::move(updated.error()));
  std::string tombstone = "{\"command\":";
  json::write_string(tombstone, id);
  tombstone += '}';
  // The revision is kept: revisions 0 to 9 are ten rows, and dropping one from the middle would
  // leave nine where check_journal_extent() expects ten.
  auto marked = store::execute(conn, "UPDATE events SET kind='deleted-command', body=?1 WHERE revision=?2",
                               {store::Blob{tombstone}, row.revision});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

// Only the body is searched, as no receipt is involved. Under its new kind the row is no longer
// found by runtime_body_exists().
[[nodiscard]] Outcome scrub_runtime(store::Connection& conn, const JournalEntry& row, const std::set<std::string>& deleted) {
  auto body = json::parse_value(row.body);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!json_mentions_any(*body, deleted)) return {};
  auto marked = store::execute(conn, "UPDATE events SET kind='deleted-runtime', body=?1 WHERE revision=?2",
                               {store::Blob{"{}"}, row.revision});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

}  // namespace

// A string value matches only as a whole, at whatever depth; an identifier inside a longer text
// does not count, nor does a member's name.
bool json_mentions_any(const json::Value& value, const std::set<std::string>& texts) {
  if (texts.empty()) return false;
  // An explicit stack: values nest as deep as the reader allows.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (const auto* s = v->if_string()) {
      if (texts.contains(*s)) return true;
    } else if (const json::Array* array = v->if_array()) {
      for (const json::Value& element : *array) pending.push_back(&element);
    } else if (const json::Object* object = v->if_object()) {
      for (const json::Member& member : *object) pending.push_back(&member.value);
    }
  }
  return false;
}

[[nodiscard]] Outcome scrub_deleted_journal(store::Connection& conn, const AppState& before, const AppState& after) {
  const std::set<std::string> deleted = deleted_set(before, after);
  // With nothing deleted, the journal is not read at all.
  if (deleted.empty()) return {};
  auto rows = read_command_and_runtime_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const JournalEntry& row : *rows) {
    // The query yields just two kinds, so the other one is "runtime"; a third kind added there
    // would need its own branch here.
    Outcome done = row.kind == "command" ? scrub_command(conn, row, after, deleted) : scrub_runtime(conn, row, deleted);
    if (!done) return done;
  }
  return {};
}

}  // namespace zintu::store
