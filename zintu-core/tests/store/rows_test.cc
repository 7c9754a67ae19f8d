/*
 * Checks the functions that read and write the store's rows directly: the snapshot, the journal,
 * command receipts and effect outcomes. Tests call them on a database file, then use plain SQL to
 * look at what was stored or to damage it, and compare the exact error text. The snapshot and the
 * journal are tied by a revision, so a write changes both inside a transaction that the caller
 * opens and commits. An outcome needs its receipt first, which sets the order of the inserts.
 */
#include "zintu/store/rows.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "store_file_test.h"
#include "zintu/store/database.h"
#include "zintu/store/receipts.h"

namespace zintu::store::rows_test {
namespace {

// Malformed text throws from value(), so a mistyped literal stops the test at once.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

using StoreRowsTest = testing::StoreFileTest;

// A new store already holds a snapshot of revision 0 and a journal whose last revision is 0; the
// tests that count events or add revisions build on that row.
TEST_F(StoreRowsTest, SnapshotReadAndItsFailures) {
  auto body = read_snapshot_body(db());
  ASSERT_TRUE(body) << body.error().report();
  EXPECT_EQ(*body, R"({"revision":0})");
  EXPECT_TRUE(check_journal_revisions(db(), 0));
  // In place: the reader's own failure comes back as it is.
  std::string seen;
  auto used = use_snapshot_body(db(), [&](std::string_view stored) -> std::expected<void, AppError> {
    // Copied into a string, so the check after the call does not depend on how long the view stays
    // valid.
    seen = stored;
    return std::unexpected(AppError::from_text("refused by the reader"));
  });
  EXPECT_EQ(seen, R"({"revision":0})");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().report(), "refused by the reader");

  struct Case {
    std::string_view damage;
    std::string_view want;
    std::string_view cause;  // empty: none
  };
  // The first three cases give the same text for different damage, so only the cause tells a lost
  // row from a column of the wrong type. Format 2 has the right type but an unsupported value,
  // which is an error of its own without a cause.
  const Case cases[] = {
      {"DELETE FROM snapshot", "missing Zintu snapshot", "Query returned no rows"},
      {"UPDATE snapshot SET body = CAST(body AS TEXT)", "missing Zintu snapshot",
       "Invalid column type Text at index: 1, name: body"},
      {"UPDATE snapshot SET format = 'one'", "missing Zintu snapshot",
       "Invalid column type Text at index: 0, name: format"},
      {"UPDATE snapshot SET format = 2", "unsupported snapshot format 2", ""},
  };
  for (const Case& c : cases) {
    // Never committed, so each case's damage is rolled back at the end of its pass. Without this
    // the first case's DELETE would leave no row for the later ones to damage.
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    sql(c.damage);
    auto r = read_snapshot_body(db());
    ASSERT_FALSE(r) << c.damage;
    EXPECT_EQ(r.error().text(), c.want) << c.damage;
    const auto causes = r.error().causes();
    EXPECT_EQ(causes.empty() ? "" : causes.front(), c.cause) << c.damage;
  }
}

TEST_F(StoreRowsTest, JournalMustEndAtTheSnapshotRevisionWithoutGaps) {
  sql("INSERT INTO events VALUES(1, 'command', x'7b7d'); INSERT INTO events VALUES(2, 'command', x'7b7d');"
      "INSERT INTO events VALUES(4, 'command', x'7b7d');");
  struct Case {
    std::uint64_t revision;
    std::string_view want;
  };
  // Revision 5 fails on the journal's end alone. Revision 4 equals the last row, yet 3 is absent,
  // so a matching end is not enough. The last case is one above the largest signed 64-bit value
  // and fails in the conversion, before any comparison could give the mismatch text.
  const Case cases[] = {
      {5, "snapshot/journal revision mismatch"},  // journal ends at 4
      {4, "snapshot/journal revision mismatch"},  // 0, 1, 2, 4: a gap
      {kMaxRevision + 1, "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    auto r = check_journal_revisions(db(), c.revision);
    ASSERT_FALSE(r) << c.revision;
    EXPECT_EQ(r.error().text(), c.want) << c.revision;
  }
  // Filling the gap last is enough: rows 0 to 4 are all present, whatever order they were inserted
  // in.
  sql("INSERT INTO events VALUES(3, 'command', x'7b7d')");
  EXPECT_TRUE(check_journal_revisions(db(), 4));
  // Even revision 0 needs its own row, so an empty journal does not pass as a new one.
  sql("DELETE FROM events");
  auto empty = check_journal_revisions(db(), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "snapshot/journal revision mismatch");
}

// Starts one below the limit: the first step reaches it, the second is refused and leaves the
// revision as it was instead of wrapping. The limit still fits the signed column.
TEST(StoreRevision, AdvancesUpToTheLargestSignedValue) {
  std::uint64_t revision = kMaxRevision - 1;
  ASSERT_TRUE(advance_revision(revision));
  EXPECT_EQ(revision, 9'223'372'036'854'775'807ULL);
  auto r = advance_revision(revision);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "revision exhausted");
  EXPECT_EQ(revision, kMaxRevision);
  EXPECT_EQ(revision_column(kMaxRevision).value(), INT64_MAX);
}

TEST_F(StoreRowsTest, WriteReplacesSnapshotAndAppendsOneEvent) {
  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(write_snapshot_and_event(db(), R"({"revision":1})", 1, "runtime", R"({"x":1})"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(read_snapshot_body(db()).value(), R"({"revision":1})");
  EXPECT_TRUE(check_journal_revisions(db(), 1));
  // typeof is read along with the bytes because the readers refuse text: an event body must be
  // stored as a blob.
  auto event = query_one_row(db(), "SELECT kind, typeof(body), body FROM events WHERE revision = 1", {},
                             [](const Row& r) -> std::expected<std::string, AppError> {
                               return r.text(0).value() + " " + r.text(1).value() + " " + r.bytes(2).value();
                             });
  EXPECT_EQ(event.value(), R"(runtime blob {"x":1})");

  // A snapshot as long as the stored one is written over it where it differs
  // (here its first and last bytes); one stored as text is replaced by a blob.
  const auto rewrite = [&](std::string_view snapshot, std::uint64_t revision) {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(write_snapshot_and_event(db(), snapshot, revision, "runtime", "{}"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(read_snapshot_body(db()).value(), snapshot);
    auto type = query_one_row(db(), "SELECT typeof(body) FROM snapshot", {}, [](const Row& r) { return r.text(0); });
    EXPECT_EQ(type.value(), "blob");
  };
  rewrite(R"([{"revision":1])", 2);
  sql("UPDATE snapshot SET body = CAST(body AS TEXT)");
  rewrite(R"({"revision":1})", 3);

  {
    // A revision that the journal already holds fails after the snapshot
    // update; the caller's rollback undoes that update.
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    // Revision 1 was journaled above, so the insert breaks the unique key. The transaction ends
    // uncommitted with this block, and the next read finds the body of the last rewrite, not
    // revision 9.
    auto r = write_snapshot_and_event(db(), R"({"revision":9})", 1, "runtime", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: events.revision");
  }
  EXPECT_EQ(read_snapshot_body(db()).value(), R"({"revision":1})");

  sql("DELETE FROM snapshot");
  // Revision 2 is also in the journal already, yet the error names the snapshot: the missing row
  // is noticed before the event insert is tried. The journal keeps its four rows, 0 to 3.
  auto missing = write_snapshot_and_event(db(), "{}", 2, "runtime", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "snapshot row missing");
  EXPECT_EQ(count("events"), 4);
}

TEST_F(StoreRowsTest, ReceiptRowsAndEffectOutcomes) {
  const Uuid a = id("0f8fad5b-d9cb-469f-a165-70867728950e");
  const Uuid b = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_TRUE(insert_receipt(db(), ReceiptRow{a, "user", std::nullopt, R"({"id":1})", R"({"id":2})"}));
  // The payload here is the four-letter JSON text null, not an SQL NULL, and must come back as
  // that text.
  ASSERT_TRUE(insert_receipt(db(), ReceiptRow{b, "device:7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                              "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "null", "{}"}));

  // Two layers: the outer result fails on a database error, the inner one is empty when no receipt
  // has the id.
  auto found = find_receipt(db(), a);
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->principal, "user");
  EXPECT_FALSE((*found)->desktop);
  EXPECT_EQ((*found)->payload, R"({"id":1})");
  EXPECT_EQ((*found)->body, R"({"id":2})");
  EXPECT_EQ(find_receipt(db(), b).value()->desktop, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  auto stored_id = query_one_row(db(), "SELECT id FROM receipts WHERE principal = 'user'", {},
                                 [](const Row& r) { return r.text(0); });
  EXPECT_EQ(stored_id.value(), "0f8fad5b-d9cb-469f-a165-70867728950e");

  const Uuid absent = id("00000000-0000-4000-8000-000000000001");
  EXPECT_FALSE(find_receipt(db(), absent).value());
  // Unlike find_receipt, this reader takes the row for granted, so an absent id is an error and
  // not an empty answer.
  auto no_row = receipt_principal_payload_body(db(), absent);
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().text(), "Query returned no rows");
  EXPECT_EQ(receipt_payload_body(db(), b).value().payload, "null");
  EXPECT_EQ(receipt_body(db(), a).value(), R"({"id":2})");

  auto counts = count_commands_and_receipts(db());
  ASSERT_TRUE(counts);
  // Inserting receipts journals nothing, so the two counts can differ at this level.
  EXPECT_EQ(counts->command_events, 0);
  EXPECT_EQ(counts->receipts, 2);

  // Outcomes: none, Pending, removed; a removal without a row changes nothing.
  EXPECT_FALSE(effect_status(db(), a).value());
  ASSERT_TRUE(insert_pending_outcome(db(), a));
  EXPECT_EQ(effect_status(db(), a).value(), EffectStatus::Pending);
  ASSERT_TRUE(delete_effect_outcome(db(), a));
  ASSERT_TRUE(delete_effect_outcome(db(), a));
  EXPECT_FALSE(effect_status(db(), a).value());
  // An outcome refers to a receipt by id; no receipt was inserted for this one, so the foreign key
  // refuses it.
  auto orphan = insert_pending_outcome(db(), absent);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");

  sql("PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO effect_outcomes VALUES('7c9e6679-7425-40de-944b-e07fc1f90ae7', 'pending');");
  auto corrupt = effect_status(db(), b);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text(), "corrupt effect status");

  // A payload or body stored as text cannot be read back.
  sql("UPDATE receipts SET payload = CAST(payload AS TEXT) WHERE principal = 'user'");
  auto as_text = find_receipt(db(), a);
  ASSERT_FALSE(as_text);
  // The index is the column's place in each function's own query, so the same damaged payload is
  // reported at 2 here and at 1 below.
  EXPECT_EQ(as_text.error().text(), "Invalid column type Text at index: 2, name: payload");
  auto as_text2 = receipt_principal_payload_body(db(), a);
  ASSERT_FALSE(as_text2);
  EXPECT_EQ(as_text2.error().text(), "Invalid column type Text at index: 1, name: payload");
}

TEST_F(StoreRowsTest, OutcomeTransitionsDuplicatesAndCompaction) {
  const Uuid a = id("0f8fad5b-d9cb-469f-a165-70867728950e");
  const Uuid b = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  for (const Uuid& c : {a, b}) {
    ASSERT_TRUE(insert_receipt(db(), ReceiptRow{c, "user", std::nullopt, "{}", "{}"}));
    ASSERT_TRUE(insert_pending_outcome(db(), c));
  }
  // The value is the number of rows changed: 1 while the outcome is pending, 0 once it has moved
  // on.
  EXPECT_EQ(acknowledge_pending_run(db(), a).value(), 1);
  EXPECT_EQ(acknowledge_pending_run(db(), a).value(), 0);
  EXPECT_EQ(effect_status(db(), a).value(), EffectStatus::Acknowledged);
  // Only b is still pending, so one row changes and the acknowledged a is left alone.
  EXPECT_EQ(interrupt_pending_outcomes(db()).value(), 1);
  EXPECT_EQ(interrupt_pending_outcomes(db()).value(), 0);
  EXPECT_EQ(acknowledge_pending_run(db(), b).value(), 0);  // an interrupted outcome stays so
  EXPECT_EQ(effect_status(db(), b).value(), EffectStatus::Interrupted);
  EXPECT_EQ(effect_status(db(), a).value(), EffectStatus::Acknowledged);
  // Not limited to pending outcomes: this one moves even an interrupted outcome, which
  // acknowledge_pending_run leaves as it is.
  EXPECT_EQ(acknowledge_outcome(db(), b).value(), 1);
  EXPECT_EQ(effect_status(db(), b).value(), EffectStatus::Acknowledged);

  // Duplicates are whole runtime bodies, byte for byte.
  sql(R"(INSERT INTO events VALUES(1, 'runtime', CAST('{"x":1}' AS BLOB));)"
      R"(INSERT INTO events VALUES(2, 'command', CAST('{"y":1}' AS BLOB));)");
  EXPECT_TRUE(runtime_body_exists(db(), R"({"x":1})").value());
  // One added space makes another body, although the JSON means the same. The next body is stored
  // exactly as asked, but under the command kind, so it does not count either.
  EXPECT_FALSE(runtime_body_exists(db(), R"({"x": 1})").value());
  EXPECT_FALSE(runtime_body_exists(db(), R"({"y":1})").value());

  // Compaction empties the write-ahead log, and refuses to run inside a transaction.
  ASSERT_TRUE(enable_durable_journal(db()));
  // A large body written after the switch to the write-ahead log gives that log something to
  // empty.
  ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{std::string(100000, ' ')}}));
  ASSERT_TRUE(compact(db())) << compact(db()).error().report();
  EXPECT_EQ(std::filesystem::file_size(dir_.path("zintu.sqlite3-wal")), 0u);
  auto tx = Transaction::begin_immediate(db());
  ASSERT_TRUE(tx);
  // SQLite refuses VACUUM while a transaction is open, so callers must commit or roll back before
  // compacting.
  auto inside = compact(db());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(), "cannot VACUUM from within a transaction");
}

}  // namespace
}  // namespace zintu::store::rows_test
