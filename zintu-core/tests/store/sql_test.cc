/*
 * Exercises the SQLite wrapper against real database files in a temporary directory, checking
 * results, exact error texts and the state the connection is left in. The fixture opens one
 * connection with a small table, and the tests drive it through the free functions, which take SQL
 * text and parameters, or through Statement and Transaction directly. Rows are read inside a
 * callback, whose own failure comes back as the failure of the query. The later tests go past the
 * wrapper to the raw handle, to see which compiled statements the connection keeps, whether they
 * were reset and unbound, and whether closing lets them go.
 */
#include "zintu/store/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "zintu/test_support/temp_dir.h"

namespace zintu::store::sql_test {
namespace {

// The text of a failed result, or "" when it succeeded.
template <class T>
std::string error_of(const std::expected<T, AppError>& result) {
  // A read that wrongly succeeds gives "", which matches no expected message, so the comparison in
  // the caller still fails.
  return result ? std::string() : result.error().text();
}

// Gives each test its own database file with the empty table t. Column body is NOT NULL and
// declared BLOB, so SQLite stores a value there in the class it was given, while note may be NULL;
// the storage class tests depend on both.
class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path("t.sqlite3"));
    ASSERT_TRUE(conn) << conn.error().report();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(run_script(db(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB NOT NULL, note TEXT);"));
  }

  Connection& db() { return *conn_; }

  // Counts the rows of t through the fixture's connection, so it also sees changes of a
  // transaction still open there. A failed query makes value() throw, which ends the test.
  std::int64_t count() {
    return query_one_row(db(), "SELECT count(*) FROM t", {}, [](const Row& r) { return r.integer(0); }).value();
  }

  // Declared before conn_ so that it is destroyed after it: the connection closes while the
  // directory object still exists.
  zintu::test_support::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqlTest, ExecuteRefusesRowsThatRunScriptIgnores) {
  auto r = execute(db(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Execute returned results - did you mean to call query?");
  EXPECT_TRUE(run_script(db(), "SELECT 1"));
  // A pragma assignment that answers with a row runs as a script.
  EXPECT_TRUE(run_script(db(), "PRAGMA journal_mode = WAL"));

  auto changed = execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{1}, Blob{"x"}});
  ASSERT_TRUE(changed) << changed.error().report();
  // The value of a successful execute is the number of rows changed. The delete below matches no
  // row and gives 0, which is a success and not an error.
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(execute(db(), "DELETE FROM t WHERE id = ?1", {std::int64_t{7}}).value(), 0);
}

// Too many and too few parameters are both refused, by bind itself and by the helpers that bind on
// the caller's behalf.
TEST_F(SqlTest, ParameterCountMustMatch) {
  struct Case {
    std::vector<Param> params;
    std::string_view want;
  };
  const Case cases[] = {
      {{Blob{"a"}, Blob{"b"}}, "Wrong number of parameters passed to query. Got 2, needed 1"},
      {{}, "Wrong number of parameters passed to query. Got 0, needed 1"},
  };
  for (const Case& c : cases) {
    auto stmt = Statement::prepare(db(), "UPDATE t SET body = ?1 WHERE id = 1");
    ASSERT_TRUE(stmt);
    auto r = stmt->bind(c.params);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // SQLite treats an unbound parameter as NULL, and id = NULL matches nothing. Without the count
  // check this call would look like a query that simply found no row.
  auto r = query_row(db(), "SELECT body FROM t WHERE id = ?1", {}, [](const Row& row) { return row.bytes(0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST_F(SqlTest, PrepareTakesExactlyOneStatement) {
  struct Case {
    std::string_view sql;
    bool ok;
  };
  // What follows the first statement decides: another statement is refused, while a closing
  // semicolon, white space and comments of either kind are accepted.
  const Case cases[] = {
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1;SELECT 2;", false},
      {"SELECT 1 -- trailing comment", true},
      {"SELECT 1;  /* block */ \n -- line\n  ", true},
      {"SELECT 1;", true},
  };
  for (const Case& c : cases) {
    auto stmt = Statement::prepare(db(), c.sql);
    EXPECT_EQ(bool(stmt), c.ok) << c.sql;
    if (!stmt) {
      EXPECT_EQ(stmt.error().text(), "Multiple statements provided") << c.sql;
    }
  }
  // A syntax error keeps SQLite's own message and is not mistaken for the case of several
  // statements.
  auto bad = Statement::prepare(db(), "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
}

TEST_F(SqlTest, EmptyBytesAreAZeroLengthBlob) {
  // SQLite binds a blob given by a null pointer as NULL, which the NOT NULL body would refuse, so
  // the insert alone shows that the empty blob was not bound that way. typeof(note) does the same
  // for the empty text, as that column would accept a NULL silently.
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body, note) VALUES(1, ?1, ?2)", {Blob{""}, Text{""}}));
  auto r = query_one_row(db(), "SELECT typeof(body), length(body), typeof(note) FROM t", {}, [](const Row& row) {
    return std::expected<std::string, AppError>(row.text(0).value() + "/" + std::to_string(row.integer(1).value()) +
                                                "/" + row.text(2).value());
  });
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "blob/0/text");
}

TEST_F(SqlTest, ColumnReadsCheckStorageClassAndIndex) {
  ASSERT_TRUE(run_script(db(), "INSERT INTO t(id, body, note) VALUES(1, 'as text', NULL);"
                               "INSERT INTO t(id, body, note) VALUES(2, x'00ff', 'hi');"));
  const std::string_view sql = "SELECT id, body, note, 1.5 AS r FROM t WHERE id = ?1";
  // Runs one reader on the row with the given id. The result type follows from what the reader
  // returns, so the same helper serves blobs, views and optional texts.
  auto read = [&](std::int64_t id, auto how) {
    return query_one_row(db(), sql, {id}, [&](const Row& row) { return how(row); });
  };

  auto blob = read(2, [](const Row& r) { return r.bytes(1); });
  ASSERT_TRUE(blob);
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would be empty.
  EXPECT_EQ(*blob, std::string("\0\xff", 2));
  // The view is copied into a string while the callback still has the row, since SQLite keeps a
  // column's memory only until the statement is stepped, reset or finalised.
  auto in_place = read(2, [](const Row& r) -> std::expected<std::string, AppError> {
    auto bytes = r.bytes_view(1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(*bytes);
  });
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, std::string("\0\xff", 2));
  auto none = read(1, [](const Row& r) { return r.optional_text(2); });
  ASSERT_TRUE(none);
  // Two layers: the outer result says the read succeeded, the inner optional says the column was
  // NULL.
  EXPECT_FALSE(*none);
  auto some = read(2, [](const Row& r) { return r.optional_text(2); });
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "hi");

  struct Case {
    std::int64_t id;
    std::string (*how)(const Row&);
    std::string_view want;
  };
  // Row 1 holds text in body and row 2 a blob, so each strict read meets the wrong class. The
  // optional read accepts NULL but still refuses a real number. The query has four columns, 0 to
  // 3, so 4 is the first index past the end.
  const Case cases[] = {
      {1, [](const Row& r) { return error_of(r.bytes(1)); }, "Invalid column type Text at index: 1, name: body"},
      {1, [](const Row& r) { return error_of(r.bytes_view(1)); }, "Invalid column type Text at index: 1, name: body"},
      {2, [](const Row& r) { return error_of(r.text(1)); }, "Invalid column type Blob at index: 1, name: body"},
      {1, [](const Row& r) { return error_of(r.integer(2)); }, "Invalid column type Null at index: 2, name: note"},
      {1, [](const Row& r) { return error_of(r.optional_integer(3)); }, "Invalid column type Real at index: 3, name: r"},
      {1, [](const Row& r) { return error_of(r.text(0)); }, "Invalid column type Integer at index: 0, name: id"},
      {1, [](const Row& r) { return error_of(r.bytes(4)); }, "Invalid column index: 4"},
      {1, [](const Row& r) { return error_of(r.bytes(-1)); }, "Invalid column index: -1"},
  };
  for (const Case& c : cases) {
    // The error text travels as the value of a successful read, so r itself must succeed; a
    // failure here would mean the row was not found or the query broke.
    auto r = read(c.id, [&](const Row& row) { return std::expected<std::string, AppError>(c.how(row)); });
    ASSERT_TRUE(r) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(SqlTest, TextThatIsNotUtf8NamesTheFault) {
  struct Case {
    std::string_view hex;
    std::string_view fault;
  };
  // The fault tells how many bytes formed a valid start before the sequence broke. In e28241 the
  // bytes e2 82 begin a three-byte character and 41 cannot continue it, so 2 bytes are at fault;
  // 4142e282 ends at the same point with no wrong byte, so it is incomplete from index 2. After
  // ed, a0 is already out of range, as is 90 after f4, so just the first byte counts.
  const Case cases[] = {
      {"ff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"41c0af", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"4142e282", "incomplete utf-8 byte sequence from index 2"},
      {"e28241", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"f09f9841", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"c3a9e282ac41", ""},
  };
  for (const Case& c : cases) {
    // The leading 0 puts the text in column 1, which keeps the two numbers in the message apart:
    // "from index" is a byte offset in the text, the final "at index 1" is the column.
    const std::string sql = "SELECT 0, CAST(x'" + std::string(c.hex) + "' AS TEXT)";
    auto r = query_one_row(db(), sql, {}, [](const Row& row) { return row.text(1); });
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.hex;
      continue;
    }
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().text(), std::string(c.fault) + " at index 1") << c.hex;
    // The cause carries the bare fault, without the column that the full text adds.
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{std::string(c.fault)}) << c.hex;
  }
}

// The same missing row is a success holding nothing from query_row and an error from
// query_one_row, so callers choose by which function they call.
TEST_F(SqlTest, AbsentRowIsNoneOrTheNoRowsError) {
  auto read = [](const Row& r) { return r.bytes(0); };
  auto none = query_row(db(), "SELECT body FROM t WHERE id = ?1", {std::int64_t{9}}, read);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto err = query_one_row(db(), "SELECT body FROM t WHERE id = ?1", {std::int64_t{9}}, read);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "Query returned no rows");

  auto uv = read_pragma(db(), "user_version");
  ASSERT_TRUE(uv);
  EXPECT_EQ(*uv, 0);
}

TEST_F(SqlTest, DatabaseErrorsCarrySqliteMessage) {
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'')"));
  auto dup = execute(db(), "INSERT INTO t(id, body) VALUES(1, x'')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.id");

  auto missing = Connection::open(dir_.path("no/such/dir/x.sqlite3"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to open database file");

  // The explicit length keeps the zero byte in the name. SQLite takes a path as a C string, which
  // would end at that byte and name a different file, so open has to refuse it.
  auto nul = Connection::open(dir_.path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().text().find("nul byte"), std::string::npos) << nul.error().text();
}

TEST_F(SqlTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01')"));
    // A failure inside the transaction; the guard's rollback undoes the insert before it.
    ASSERT_FALSE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01')"));
  }
  // A constraint failure undoes just its own statement and leaves the transaction open, so the
  // first insert was still pending at the end of the block. The guard's destructor is what ended
  // the transaction and removed it.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count(), 0);

  auto tx = Transaction::begin_immediate(db());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01')"));
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count(), 1);

  // A second connection meets the write lock when it begins.
  auto other = Connection::open(dir_.path("t.sqlite3"));
  ASSERT_TRUE(other);
  // This guard must stay in scope: it holds the write lock that the second connection runs into
  // below. A transaction begun without IMMEDIATE would not meet the lock until its first access to
  // the database.
  auto held = Transaction::begin_immediate(db());
  ASSERT_TRUE(held);
  auto busy = Transaction::begin_immediate(*other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "database is locked");
}

TEST_F(SqlTest, FailedCommitIsRolledBackAndReported) {
  // A deferred foreign key makes COMMIT itself fail while the transaction stays open.
  ASSERT_TRUE(run_script(db(), "PRAGMA foreign_keys = ON;"
                               "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                               "CREATE TABLE c(x INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin_immediate(db());
  ASSERT_TRUE(tx);
  // Table p is empty, so 5 refers to no row. The insert passes because the constraint is deferred,
  // and the check falls to COMMIT.
  ASSERT_TRUE(execute(db(), "INSERT INTO c(x) VALUES(5)"));
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01')"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "FOREIGN KEY constraint failed");
  // The guard is still in scope here, so commit itself did the rollback and did not leave it to
  // the destructor. The valid row in t is undone together with the one in c.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count(), 0);
}

// Each statement compiled on `conn`: its text, whether it is mid-run, how
// often it ran, and whether a value is bound to any of its parameters.
struct CompiledStatement {
  std::string sql;
  bool busy;
  int runs;
  bool bound;
};
// Walks the statements SQLite holds for the connection, which are those compiled and not yet
// finalised. A bound value is found by comparing texts: the SQL with its numbered parameters
// replaced by NULL against SQLite's expansion with the bound values. A parameter bound to NULL
// therefore counts as unbound, and an expansion that could not be made counts as bound.
std::vector<CompiledStatement> compiled_statements(Connection& conn) {
  std::vector<CompiledStatement> out;
  // The expanded texts are bounded by the connection's length limit too.
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, 1 << 20);
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn.handle(), s)) {
    // Unbound parameters expand to NULL.
    const std::string unbound = std::regex_replace(sqlite3_sql(s), std::regex(R"(\?[0-9]+)"), "NULL");
    char* expanded = sqlite3_expanded_sql(s);
    const bool bound = expanded == nullptr || unbound != expanded;
    sqlite3_free(expanded);
    out.push_back({sqlite3_sql(s), sqlite3_stmt_busy(s) != 0, sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0), bound});
  }
  // Puts back the caller's limit, so that a test which lowered it meets the same bound in its next
  // use.
  sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, limit);
  return out;
}

TEST_F(SqlTest, KeptStatementsAreReusedAndLeftCleanHoweverTheirUseEnds) {
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{1}, Blob{"one"}}));
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{2}, Blob{"two"}}));
  // A bound on lengths small enough that binding a second value fails after the first was bound.
  sqlite3_limit(db().handle(), SQLITE_LIMIT_LENGTH, 12);
  // Two rows match but one is read, so the statement stops in mid-run and has to be reset to be
  // neither busy nor continued from the second row next time.
  const auto first_body = [&]() {
    return query_row(db(), "SELECT body FROM t WHERE id >= ?1 ORDER BY id", {std::int64_t{1}},
                     [](const Row& r) { return r.bytes(0); });
  };
  struct Case {
    std::string_view name;
    std::function<bool()> use;  // whether the use succeeded
  };
  const Case cases[] = {
      {"a write that succeeds",
       [&] { return execute(db(), "UPDATE t SET note = ?1 WHERE id = ?2", {Text{"n"}, std::int64_t{1}}).has_value(); }},
      {"a write refused by a constraint",
       [&] { return execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{1}, Blob{"x"}}).has_value(); }},
      {"a bind that stops after its first value",
       [&] {
         // The id is bound first, then the 24-byte blob exceeds the limit of 12. The statement
         // never runs, but the id would stay on it unless the failure path clears the bindings.
         return execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{9}, Blob{"longer than twelve bytes"}})
             .has_value();
       }},
      {"a borrowed blob bound and refused",
       [&] {
         // The string dies when this lambda returns, so a borrowed value still bound to the kept
         // statement would point at storage that is gone.
         const std::string bytes = "borrowed";
         return execute(db(), "INSERT INTO t(id, body) VALUES(?1, ?2)", {std::int64_t{1}, Blob{bytes, true}})
             .has_value();
       }},
      {"a query whose later rows are not read", [&] { return first_body().has_value(); }},
      {"a query whose row reader fails",
       [&] {
         // The body is a blob, so reading it as text fails while the statement stands on a row;
         // that error path must reset it too.
         return query_row(db(), "SELECT body FROM t WHERE id >= ?1 ORDER BY id", {std::int64_t{1}},
                          [](const Row& r) { return r.text(0); })
             .has_value();
       }},
      {"a transaction rolled back",
       [&] {
         // The guard goes out of scope on return without a commit, so the delete is rolled back.
         // The count of 2 after the loop relies on this.
         auto tx = Transaction::begin_immediate(db());
         return tx && execute(db(), "DELETE FROM t").has_value();
       }},
  };
  for (const Case& c : cases) {
    (void)c.use();
    for (const CompiledStatement& s : compiled_statements(db())) {
      EXPECT_FALSE(s.busy) << c.name << ": " << s.sql;
      EXPECT_FALSE(s.bound) << c.name << ": a value stays bound to " << s.sql;
    }
    // The next use of each text meets it as new: the query starts from its first row again.
    auto body = first_body();
    ASSERT_TRUE(body && *body) << c.name;
    EXPECT_EQ(**body, "one") << c.name;
  }
  EXPECT_EQ(count(), 2);
  // One statement per text, compiled once and run by every use.
  std::map<std::string, int> runs;
  for (const CompiledStatement& s : compiled_statements(db())) {
    EXPECT_EQ(runs.count(s.sql), 0u) << "compiled twice: " << s.sql;
    runs[s.sql] = s.runs;
  }
  // Seven cases are each followed by one first_body, and two cases run this text themselves: 7 + 2
  // = 9.
  EXPECT_EQ(runs["SELECT body FROM t WHERE id >= ?1 ORDER BY id"], 9);
  // Two inserts at the start, the one refused by the constraint and the borrowed one make 4. The
  // bind that failed never reached a run.
  EXPECT_EQ(runs["INSERT INTO t(id, body) VALUES(?1, ?2)"], 4);
  EXPECT_EQ(runs["BEGIN IMMEDIATE"], 1);
  EXPECT_EQ(runs["ROLLBACK"], 1);
  // Texts built from values do not make the connection keep ever more.
  for (int i = 0; i < 200; ++i) {
    // Each number makes a text not seen before, so no statement can be reused and 200 more are
    // compiled.
    auto n = query_one_row(db(), "SELECT " + std::to_string(i), {}, [](const Row& r) { return r.integer(0); });
    ASSERT_TRUE(n && *n == i) << i;
  }
  // Well over 200 texts have been used by now, so a count under 100 shows that the connection
  // finalises kept statements as new ones come.
  EXPECT_LT(compiled_statements(db()).size(), 100u);
}

TEST_F(SqlTest, TheSameTextUsedInsideItsOwnUseIsCompiledApart) {
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01'), (2, x'02')"));
  constexpr std::string_view kBody = "SELECT body FROM t WHERE id = ?1";
  // The inner query runs while the outer statement still stands on its row. Sharing one compiled
  // statement would rebind and reset it under the outer reader.
  auto outer = query_one_row(db(), kBody, {std::int64_t{1}}, [&](const Row& r) -> std::expected<std::string, AppError> {
    auto inner = query_one_row(db(), kBody, {std::int64_t{2}}, [](const Row& in) { return in.bytes(0); });
    if (!inner) return std::unexpected(inner.error());
    // Read after the inner query on purpose: getting x'01' here shows that the outer row survived
    // it.
    auto mine = r.bytes(0);
    if (!mine) return mine;
    return *mine + *inner;
  });
  ASSERT_TRUE(outer) << outer.error().report();
  EXPECT_EQ(*outer, std::string("\x01\x02", 2));
  for (const CompiledStatement& s : compiled_statements(db())) EXPECT_FALSE(s.busy) << s.sql;
}

TEST_F(SqlTest, ClosingFinalisesTheKeptStatements) {
  // Only a connection closed for real ends a WAL database's log: a close that
  // failed on statements still compiled would leave the log file behind.
  const std::string path = dir_.path("wal.sqlite3");
  const std::string log = path + "-wal";
  // Leaves statements of several kinds behind on the connection: a write, the start and commit of
  // a transaction, and a query. It may run twice on the same file, hence IF NOT EXISTS.
  const auto open_and_use = [&] {
    auto conn = Connection::open(path);
    EXPECT_TRUE(conn) << conn.error().report();
    EXPECT_TRUE(run_script(*conn, "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS w(x INTEGER)"));
    EXPECT_TRUE(execute(*conn, "INSERT INTO w(x) VALUES(?1)", {std::int64_t{1}}));
    auto tx = Transaction::begin_immediate(*conn);
    EXPECT_TRUE(tx && tx->commit());
    EXPECT_TRUE(query_row(*conn, "SELECT x FROM w", {}, [](const Row& r) { return r.integer(0); }));
    // Checked while the connection is open, so that the log's absence later is known to come from
    // the close.
    EXPECT_TRUE(std::filesystem::exists(log));
    return std::move(*conn);
  };
  { Connection conn = open_and_use(); }
  EXPECT_FALSE(std::filesystem::exists(log)) << "closed by its destructor";

  Connection conn = open_and_use();
  auto other = Connection::open(dir_.path("t.sqlite3"));
  ASSERT_TRUE(other);
  // The assignment has to close the connection that conn held before taking over the other one.
  // The replaced connection is the last on its file, so SQLite removes the log as it closes.
  conn = std::move(*other);
  EXPECT_FALSE(std::filesystem::exists(log)) << "closed by a move onto it";
  EXPECT_EQ(count(), 0);
  // Table t exists in the fixture's file and not in wal.sqlite3, so this succeeds only if conn now
  // works on the connection moved into it.
  EXPECT_TRUE(query_row(conn, "SELECT count(*) FROM t", {}, [](const Row& r) { return r.integer(0); }));
}

}  // namespace
}  // namespace zintu::store::sql_test
