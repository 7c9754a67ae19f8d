#include "zintu/store/sql.h"

#include <gtest/gtest.h>

#include "zintu/test_support/temp_dir.h"

namespace zintu::store::sql_test {
namespace {

// The text of a failed result, or "" when it succeeded.
template <class T>
std::string error_of(const std::expected<T, AppError>& result) {
  return result ? std::string() : result.error().text();
}

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path("t.sqlite3"));
    ASSERT_TRUE(conn) << conn.error().report();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(run_script(db(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB NOT NULL, note TEXT);"));
  }

  Connection& db() { return *conn_; }

  std::int64_t count() {
    return query_one_row(db(), "SELECT count(*) FROM t", {}, [](const Row& r) { return r.integer(0); }).value();
  }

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
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(execute(db(), "DELETE FROM t WHERE id = ?1", {std::int64_t{7}}).value(), 0);
}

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
  auto r = query_row(db(), "SELECT body FROM t WHERE id = ?1", {}, [](const Row& row) { return row.bytes(0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST_F(SqlTest, PrepareTakesExactlyOneStatement) {
  struct Case {
    std::string_view sql;
    bool ok;
  };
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
  auto bad = Statement::prepare(db(), "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
}

TEST_F(SqlTest, EmptyBytesAreAZeroLengthBlob) {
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
  auto read = [&](std::int64_t id, auto how) {
    return query_one_row(db(), sql, {id}, [&](const Row& row) { return how(row); });
  };

  auto blob = read(2, [](const Row& r) { return r.bytes(1); });
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, std::string("\0\xff", 2));
  auto in_place = read(2, [](const Row& r) -> std::expected<std::string, AppError> {
    auto bytes = r.bytes_view(1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(*bytes);
  });
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, std::string("\0\xff", 2));
  auto none = read(1, [](const Row& r) { return r.optional_text(2); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = read(2, [](const Row& r) { return r.optional_text(2); });
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "hi");

  struct Case {
    std::int64_t id;
    std::string (*how)(const Row&);
    std::string_view want;
  };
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
    const std::string sql = "SELECT 0, CAST(x'" + std::string(c.hex) + "' AS TEXT)";
    auto r = query_one_row(db(), sql, {}, [](const Row& row) { return row.text(1); });
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.hex;
      continue;
    }
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().text(), std::string(c.fault) + " at index 1") << c.hex;
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{std::string(c.fault)}) << c.hex;
  }
}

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
  ASSERT_TRUE(execute(db(), "INSERT INTO c(x) VALUES(5)"));
  ASSERT_TRUE(execute(db(), "INSERT INTO t(id, body) VALUES(1, x'01')"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace zintu::store::sql_test
