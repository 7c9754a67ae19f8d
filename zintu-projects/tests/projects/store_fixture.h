#pragma once
// A store in a temporary directory beside a small git source repository.

#include <string>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/projects/landing.h"
#include "zintu/project_records/records_json.h"
#include "zintu/projects/store.h"
#include "zintu/projects/store_open.h"

namespace zintu::projects::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    source = tmp / "src";
    make_dirs(source + "/lib");
    write_file(source + "/README.md", "hello\n");
    write_file(source + "/lib/a.txt", "one\ntwo\n");
    init_repo(source);
    head = commit_all(source);
    reopen();
  }

  void reopen() {
    store.reset();
    auto opened = open_store(tmp / "store", Limits{});
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
  }

  WorkingCopy prepare(const std::string& ws_name, std::string_view label = "Task") {
    auto copy = prepare_copy(*store, source, tmp / ws_name, label);
    EXPECT_TRUE(copy) << copy.error().display();
    return copy ? *copy : WorkingCopy{};
  }

  Review review(const std::string& id) {
    auto r = review_copy(*store, id);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Review{};
  }

  Manifest manifest(const std::string& id) {
    auto c = open_copy(*store, id);
    EXPECT_TRUE(c) << c.error().display();
    return c ? c->manifest : Manifest{};
  }

  void save_manifest(const Manifest& m) {
    auto c = open_copy(*store, m.copy.id);
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE(write_manifest(*store, c->dir.get(), m));
  }

  std::string owner(const std::string& id) const { return tmp / ("store/" + id); }

  TempDir tmp;
  std::string source;
  std::string head;
  std::optional<CopyStore> store;
};

}  // namespace zintu::projects::testing
