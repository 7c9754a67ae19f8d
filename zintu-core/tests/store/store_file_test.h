#pragma once
// A set-up store database file whose snapshot body is a small JSON text, for
// the tests of the row statements and checks beneath the store's operations.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zintu/store/database.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::store::testing {

// A set-up store database whose snapshot body is a small JSON text.
class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = open_database(dir_.path("zintu.sqlite3"));
    ASSERT_TRUE(conn) << conn.error().report();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(set_up_database(db(), [] { return std::expected<std::string, AppError>(R"({"revision":0})"); }));
  }

  Connection& db() { return *conn_; }

  void sql(std::string_view script) { ASSERT_TRUE(run_script(db(), script)) << script; }

  std::int64_t count(std::string_view table) {
    const std::string q = "SELECT count(*) FROM " + std::string(table);
    return query_one_row(db(), q, {}, [](const Row& r) { return r.integer(0); }).value();
  }

  zintu::test_support::TempDir dir_;
  std::optional<Connection> conn_;
};

}  // namespace zintu::store::testing
