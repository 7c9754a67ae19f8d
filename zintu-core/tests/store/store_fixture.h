#pragma once
// A store opened with the stand-in rules in a private temporary directory,
// reopened at will (which runs the verification, migration and recovery
// again), with readers of what the tests look at.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_rules.h"
#include "zintu/json/codec.h"
#include "zintu/store/store.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::store::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  //! Closes the store and opens it again on the same file.
  void reopen() {
    store_.reset();
    auto opened = open(dir_.path("zintu.sqlite3"), rules_);
    ASSERT_TRUE(opened) << opened.error().report();
    store_.emplace(std::move(*opened));
  }

  Store& store() { return *store_; }
  Connection& db() { return store_->connection(); }
  domain::AppState state() { return load_state(store()).value(); }
  std::uint64_t revision() { return state().revision; }
  std::optional<EffectStatus> status(Uuid command) { return effect_status(db(), command).value(); }

  //! Rewrites the snapshot in place, its revision unchanged.
  void edit_state(const std::function<void(domain::AppState&)>& edit) {
    domain::AppState s = state();
    edit(s);
    ASSERT_TRUE(execute(db(), "UPDATE snapshot SET body = ?1", {Blob{json::to_json(s)}}));
  }

  //! The first column of a query's first row as an integer or as text.
  std::int64_t scalar(std::string_view sql) {
    auto v = query_one_row(db(), sql, {}, [](const Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  std::string text(std::string_view sql) {
    auto v = query_one_row(db(), sql, {}, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql << (v ? "" : v.error().report());
    return v.value_or("");
  }

  //! The kinds of the journal rows in revision order.
  std::string journal() {
    return text("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM events ORDER BY revision)");
  }
  //! The body of the latest journal row.
  std::string last_body() { return text("SELECT CAST(body AS TEXT) FROM events ORDER BY revision DESC LIMIT 1"); }

  zintu::test_support::TempDir dir_;
  std::shared_ptr<FakeRules> rules_ = std::make_shared<FakeRules>();
  std::optional<Store> store_;
};

}  // namespace zintu::store::testing
