#pragma once
// A private temporary directory for one test, removed with everything in it,
// and a fixture holding a set-up store database in one.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zintu/store/database.h"

namespace zintu::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zintu-store-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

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

  TempDir dir_;
  std::optional<Connection> conn_;
};

}  // namespace zintu::store::testing
