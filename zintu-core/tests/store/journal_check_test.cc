/*
 * Checks that a store's journal is accepted when well formed and refused, with exact error texts,
 * when a row has been altered. The fixture appends raw rows to a store database that already holds
 * its bootstrap row, and check_rows walks them through the row check. Table-wide checks for
 * receipts and foreign keys are called separately, because a row walk alone does not report them.
 * Two further tests need no database and work on parsed bodies directly.
 */
#include "zintu/store/journal_check.h"

#include <gtest/gtest.h>

#include "store_file_test.h"
#include "zintu/json/codec.h"
#include "zintu/store/database.h"
#include "zintu/store/receipts.h"
#include "zintu/store/recovery.h"

namespace zintu::store::journal_check_test {
namespace {

// Checks every row as the opening does.
[[nodiscard]] std::expected<void, AppError> check_rows(Connection& conn) {
  // An error from the row check comes back as the result of the walk, which is how the tests below
  // can compare its text.
  return walk_journal(conn, [&](JournalRow& row) { return check_journal_row(conn, row); });
}

// Rows go in by plain SQL, past the code that normally writes the journal, so a test can store a
// body that no writer would produce.
class JournalCheckTest : public testing::StoreFileTest {
 protected:
  // Appends a journal row at the next revision.
  void event(std::string_view kind, std::string_view body) {
    // The revision is computed from the rows present, so the bootstrap row must exist: over an
    // empty table max() gives NULL and there is no next number. The body is bound as a blob
    // because a text body is refused whatever it says.
    ASSERT_TRUE(execute(db(), "INSERT INTO events(revision, kind, body) VALUES((SELECT max(revision) + 1 FROM events), ?1, ?2)",
                        {Text{kind}, Blob{body}}));
  }
};

TEST_F(JournalCheckTest, KnownKindsAreSpelledExactly) {
  EXPECT_EQ(journal_kind("deleted-command"), JournalKind::DeletedCommand);
  EXPECT_EQ(journal_kind_text(JournalKind::GuestAccountDisconnected), "guest-account-disconnected");
  // Near misses: a wrong capital, a wrong letter, a trailing space and the empty string must each
  // fail, so matching neither trims nor folds case.
  for (std::string_view text : {"restored", "Runtime", "bootstrop", "command ", ""}) {
    EXPECT_FALSE(journal_kind(text)) << text;
  }
}

TEST_F(JournalCheckTest, AcceptsWellFormedRowsOfEveryPlainKind) {
  // Space around the JSON is allowed, though the value inside must match exactly.
  event("spaces-migration", " {\"spaces\":1} \n");
  // The recovery body tolerates a member it does not know, unlike the spaces migration and guest
  // account bodies.
  event("recovery", R"({"agents":[],"tasks":[],"effect_count":2,"reopened_work":[],"extra":true})");
  event("deleted-runtime", "{}");
  event("runtime", R"({"EffectsAcknowledged":{"command":"0f8fad5b-d9cb-469f-a165-70867728950e"}})");
  // The revision is the largest signed 64-bit value, the last one accepted; the refusal table
  // tries one more.
  event("account-device-sync",
        R"({"binding":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":"u","revision":9223372036854775807})");
  event("guest-account-installed",
        R"({"desktop":"7c9e6679-7425-40de-944b-e07fc1f90ae7","device":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  event("guest-account-disconnected",
        R"({"device":"0f8fad5b-d9cb-469f-a165-70867728950e","account":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  auto r = check_rows(db());
  EXPECT_TRUE(r) << r.error().report();
  EXPECT_TRUE(check_foreign_keys(db()));
  // No command row and no receipt exist here, so the counts agree at zero.
  EXPECT_TRUE(check_receipt_count(db()));
}

TEST_F(JournalCheckTest, RefusesEachTamperedRow) {
  struct Case {
    std::string_view kind;
    std::string_view body;  // the row appended at revision 1
    std::string_view want;
    std::string_view cause;  // the first cause; "*": some cause; "": none
  };
  // Several rows sit just past a limit: 1.0 is refused where the integer 1 is required,
  // 9223372036854775808 is one above the signed 64-bit range, and a user_id of a space and a
  // no-break space counts as blank. Parse positions count from one, so in "{} x" the stray x is at
  // column 4.
  const Case cases[] = {
      {"bootstrap", "{}", "invalid bootstrap event", ""},
      {"restored", "{}", "unknown journal event kind", ""},
      {"recovery", "{", "corrupt journal JSON", "EOF while parsing an object at line 1 column 1"},
      {"recovery", "{} x", "corrupt journal JSON", "trailing characters at line 1 column 4"},
      {"runtime", R"({"EffectsAcknowledged":{}})", "corrupt runtime event", "missing field `command`"},
      {"runtime", R"({"Restored":{}})", "corrupt runtime event", "*"},
      {"deleted-runtime", R"({"a":1})", "invalid deleted runtime tombstone", ""},
      {"deleted-runtime", "[]", "invalid deleted runtime tombstone", ""},
      {"spaces-migration", R"({"spaces":1.0})", "invalid spaces migration event", ""},
      {"spaces-migration", R"({"spaces":1,"more":1})", "invalid spaces migration event", ""},
      {"spaces-migration", R"({"spaces":2})", "invalid spaces migration event", ""},
      {"recovery", R"({"agents":[],"tasks":[],"effect_count":-1})", "corrupt recovery event", ""},
      {"recovery", R"({"agents":[],"tasks":[],"effect_count":1.5})", "corrupt recovery event", ""},
      {"recovery", R"({"agents":[],"effect_count":0})", "corrupt recovery event", ""},
      {"recovery", R"({"agents":{},"tasks":[],"effect_count":0})", "corrupt recovery event", ""},
      {"account-device-sync", R"({"binding":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":1})",
       "corrupt account synchronization event", "missing field `user_id`"},
      {"account-device-sync", R"({"binding":"00000000-0000-0000-0000-000000000000","user_id":"u","revision":1})",
       "invalid account synchronization event", ""},
      {"account-device-sync",
       R"({"binding":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":"u","revision":9223372036854775808})",
       "invalid account synchronization event", ""},
      {"account-device-sync", R"({"binding":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":" \u00a0","revision":1})",
       "required text is blank", ""},
      {"account-device-sync", R"({"binding":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":"a\u0000","revision":1})",
       "text exceeds bounds or contains null bytes", ""},
      {"guest-account-installed",
       R"({"device":"0f8fad5b-d9cb-469f-a165-70867728950e","desktop":"7c9e6679-7425-40de-944b-e07fc1f90ae7","x":1})",
       "corrupt guest account event", "*"},
      {"guest-account-disconnected", R"({"device":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "corrupt guest account event", "missing field `account`"},
  };
  for (const Case& c : cases) {
    {
      // Never committed, so its destructor undoes the row. Otherwise the first bad row would stay
      // in the journal and later cases could report its error instead of their own.
      auto tx = Transaction::begin_immediate(db());
      ASSERT_TRUE(tx);
      event(c.kind, c.body);
      auto r = check_rows(db());
      ASSERT_FALSE(r) << c.kind << " " << c.body;
      EXPECT_EQ(r.error().text(), c.want) << c.kind << " " << c.body;
      const auto causes = r.error().causes();
      if (c.cause == "*") {
        EXPECT_FALSE(causes.empty()) << c.body;
      } else if (!c.cause.empty()) {
        // Must stop the test here, since front() on an empty list is undefined.
        ASSERT_FALSE(causes.empty()) << c.body;
        EXPECT_EQ(causes.front(), c.cause) << c.body;
      } else {
        EXPECT_TRUE(causes.empty()) << c.body;
      }
    }  // rolled back: the next case starts from the bootstrap row alone
  }

  // Changes the storage class of the bootstrap body but not its characters, so the refusal is
  // about the type alone. The index in the message counts from zero: 2 is the third column.
  ASSERT_TRUE(run_script(db(), "UPDATE events SET body = CAST(body AS TEXT)"));
  auto as_text = check_rows(db());
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().text(), "Invalid column type Text at index: 2, name: body");
}

TEST(RecoveryBodies, WrittenFormsPassTheirChecks) {
  const RecoveryEvent event{{Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value()}, {}, 1, {}};
  const std::string body = json::to_json(event);
  // Comparing the whole text fixes the member order and shows that empty lists are written out,
  // which matters because the check refuses a body without tasks.
  EXPECT_EQ(body, R"({"agents":["0f8fad5b-d9cb-469f-a165-70867728950e"],"tasks":[],"effect_count":1,"reopened_work":[]})");
  EXPECT_TRUE(check_recovery_event(json::parse_value(body).value()));
  // {"spaces":1} is exactly 12 characters, so this catches a stray space or terminating null in
  // the constant.
  EXPECT_EQ(kSpacesMigrationBody.size(), 12u);
  EXPECT_TRUE(check_spaces_migration_event(json::parse_value(kSpacesMigrationBody).value()));
}

TEST(DeletedCommandId, ReadsTheCommandMemberAsAUuidString) {
  struct Case {
    std::string_view body;
    std::string_view want;  // the identifier, or the error text
  };
  // Upper-case digits are accepted and come back in lower case. A missing member and a body that
  // is not an object both read as a unit value, hence the same error.
  const Case cases[] = {
      {R"({"command":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {R"({})", "invalid type: unit value, expected a formatted UUID string"},
      {R"({"command":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"command":"0f8fad5b"})", "UUID parsing failed: invalid length: found 8"},
      {R"([])", "invalid type: unit value, expected a formatted UUID string"},
  };
  for (const Case& c : cases) {
    auto body = json::parse_value(c.body);
    ASSERT_TRUE(body) << c.body;
    auto id = deleted_command_id(*body);
    EXPECT_EQ(id ? id->to_string() : id.error().text(), c.want) << c.body;
  }
}

TEST_F(JournalCheckTest, ReceiptsAndOutcomesMustHaveTheirRows) {
  const Uuid a = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  // One receipt against no command row: the count is off by one.
  ASSERT_TRUE(insert_receipt(db(), ReceiptRow{a, "user", std::nullopt, "{}", "{}"}));
  auto orphan = check_receipt_count(db());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "orphan command receipt");
  // The body names no command, yet the check passes: it compares numbers, one and one, and does
  // not match identifiers.
  event("command", "{}");
  EXPECT_TRUE(check_receipt_count(db()));

  // Enforcement must be off for the insert, or SQLite would refuse the row. Turning it on again
  // does not examine rows already stored, so the bad one remains for the check to find.
  ASSERT_TRUE(run_script(db(), "PRAGMA foreign_keys = OFF;"
                               "INSERT INTO effect_outcomes VALUES('7c9e6679-7425-40de-944b-e07fc1f90ae7', 'Pending');"
                               "PRAGMA foreign_keys = ON;"));
  auto fk = check_foreign_keys(db());
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().text(), "database foreign key corruption");
}

}  // namespace
}  // namespace zintu::store::journal_check_test
