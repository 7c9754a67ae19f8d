#include "zintu/opencode_store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"

namespace zintu::providers::store_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;
const std::string kVerify = "invalid path: Could not verify the OpenCode credential store. Check the selected account "
                            "before retrying.";
const std::string kUnavailable = "invalid path: This saved session is not available in OpenCode 2. Start a new "
                                 "conversation or import the old session in OpenCode before resuming.";
const std::string kMigration = "invalid path: OpenCode 2 has not finished migrating this account's older sessions. "
                               "OpenCode history is preserved; retry after completing its migration before resuming.";

constexpr std::string_view kSchema = R"(
CREATE TABLE session_v2(id TEXT PRIMARY KEY, directory TEXT, parent_id TEXT, workspace_id TEXT, time_archived INTEGER,
  time_updated INTEGER);
CREATE TABLE session(id TEXT PRIMARY KEY);
CREATE TABLE credential(id TEXT PRIMARY KEY, integration_id TEXT, label TEXT, value TEXT, active INTEGER,
  time_created INTEGER, time_updated INTEGER);
CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT, time_created INTEGER, time_updated INTEGER);
)";

class OpenCodeStoreTest : public ::testing::Test {
 protected:
  OpenCodeStoreTest() : home_(tree_.dir("home")), state_(tree_.dir("state")) {
    env_ = {{"HOME", home_}, {"OPENCODE_CONFIG", "/x"}, {"OPENCODE_FAKE_LOG", state_ + "/calls.log"}};
  }
  std::string db_path() const { return home_ + "/.local/share/opencode/opencode.db"; }
  store::Connection make_db(std::string_view schema = kSchema) {
    std::filesystem::create_directories(home_ + "/.local/share/opencode");
    auto db = store::Connection::open(db_path());
    EXPECT_TRUE(db);
    EXPECT_TRUE(store::run_script(*db, schema));
    return std::move(*db);
  }
  void sql(store::Connection& db, std::string_view text) { ASSERT_TRUE(store::run_script(db, text)) << text; }
  LaunchAccount identity() const { return LaunchAccount{LaunchAccount::Home{"id", home_}}; }
  std::string calls() const { return slurp(state_ + "/calls.log"); }
  TempTree tree_;
  std::string home_;
  std::string state_;
  Env env_;
};

TEST_F(OpenCodeStoreTest, Location) {
  EXPECT_EQ(opencode_data_dir({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}).value(), "opencode");
  EXPECT_EQ(opencode_data_dir({{"XDG_DATA_HOME", "/x/"}}).value(), "/x/opencode");
  EXPECT_EQ(opencode_data_dir({{"HOME", "/h"}}).value(), "/h/.local/share/opencode");
  EXPECT_EQ(opencode_data_dir({}).error().message(), kVerify);
  EXPECT_EQ(latest_opencode_session({}, "/w").error().message(), kVerify);
}

TEST_F(OpenCodeStoreTest, RefusedFiles) {
  const std::string dir = tree_.dir("home/.local/share/opencode");
  const std::string victim = tree_.file("victim.db");
  ASSERT_EQ(::symlink(victim.c_str(), db_path().c_str()), 0);
  EXPECT_EQ(latest_opencode_session(env_, "/w").error().message(), kVerify);
  std::filesystem::remove(db_path());
  tree_.dir("home/.local/share/opencode/opencode.db");
  EXPECT_EQ(latest_opencode_session(env_, "/w").error().message(), kVerify);
  std::filesystem::remove(db_path());
  { make_db(); }
  ASSERT_EQ(::link(db_path().c_str(), tree_.path("second").c_str()), 0);
  EXPECT_EQ(latest_opencode_session(env_, "/w").error().message(), kVerify);
  std::filesystem::remove(tree_.path("second"));
  EXPECT_EQ(latest_opencode_session(env_, "/w").value(), std::nullopt);
  for (std::string side : {"-wal", "-shm", "-journal"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (db_path() + side).c_str()), 0);
    EXPECT_EQ(require_opencode2_session(env_, "s").error().message(), kVerify) << side;
    std::filesystem::remove(db_path() + side);
  }
}

TEST_F(OpenCodeStoreTest, SessionsAndMissingDatabase) {
  EXPECT_EQ(latest_opencode_session(env_, "/w").value(), std::nullopt);
  EXPECT_EQ(require_opencode2_session(env_, "s").error().message(), kUnavailable);
  EXPECT_TRUE(ensure_opencode2_migration(kFakes + "/opencode", identity(), env_, state_));

  store::Connection db = make_db("CREATE TABLE other(x);");
  EXPECT_EQ(latest_opencode_session(env_, "/w").value(), std::nullopt);
  EXPECT_EQ(require_opencode2_session(env_, "s").error().message(), kUnavailable);
  sql(db, kSchema);
  sql(db,
      "INSERT INTO session_v2 VALUES('a','/w',NULL,NULL,NULL,5),('b','/w',NULL,NULL,NULL,5),"
      "('z1','/w','a',NULL,NULL,9),('z2','/w',NULL,'ws',NULL,9),('z3','/w',NULL,NULL,1,9),('z4','/w/',NULL,NULL,NULL,9),"
      "('c','/w',NULL,NULL,NULL,4)");
  EXPECT_EQ(latest_opencode_session(env_, "/w").value(), "b");
  EXPECT_EQ(latest_opencode_session(env_, "/w/").value(), "z4");
  EXPECT_EQ(latest_opencode_session(env_, "/v").value(), std::nullopt);
  EXPECT_TRUE(require_opencode2_session(env_, "z3"));
  EXPECT_EQ(require_opencode2_session(env_, "nope").error().message(), kUnavailable);
}

TEST_F(OpenCodeStoreTest, Migration) {
  store::Connection db = make_db();
  const std::string program = kFakes + "/opencode";
  // No OpenCode 1 sessions, or no private home: OpenCode is not asked.
  EXPECT_TRUE(ensure_opencode2_migration(program, identity(), env_, state_));
  sql(db, "INSERT INTO session VALUES('old')");
  EXPECT_TRUE(ensure_opencode2_migration(program, LaunchAccount{LaunchAccount::Default{}}, env_, state_));
  EXPECT_EQ(calls(), "");

  EXPECT_EQ(ensure_opencode2_migration(program, identity(), env_, state_).error().message(), kMigration);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "api GET /api/experimental/migration/v1 --standalone\n";
  EXPECT_EQ(calls(), expected);

  std::filesystem::remove(state_ + "/calls.log");
  std::filesystem::remove(state_ + "/fake-migration-calls");
  env_["OPENCODE_FAKE_MIGRATED"] = "2";
  EXPECT_TRUE(ensure_opencode2_migration(program, identity(), env_, state_));
  EXPECT_EQ(calls(), expected.substr(0, expected.size() / 5));
}

std::string credential_document(std::string_view body) {
  return R"({"openai/":{"type":"api","key":"sk-1","metadata":{"m":1}},)"
         R"("gh//":{"type":"wellknown","token":"t-2"},)"
         R"("corp":{"type":"api","key":"k-3","zintuWellKnown":true},)"
         R"("empty":{"type":"api","key":""},"odd":{"type":"oauth","key":"x"})" +
         std::string(body) + "}";
}

TEST_F(OpenCodeStoreTest, InjectionCreatesTheDatabaseThroughOpenCode) {
  tree_.file("home/data/opencode/zintu-credentials.json", credential_document(""), 0600);
  ASSERT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));
  EXPECT_EQ(calls(), "auth import --standalone\n");
  auto read = read_opencode_credentials(db_path());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ(json::parse_value(**read).value(),
            json::parse_value(R"({"openai":{"type":"api","key":"sk-1","metadata":{"m":1}},)"
                              R"("gh":{"type":"api","key":"t-2","metadata":{},"zintuWellKnown":true},)"
                              R"("corp":{"type":"api","key":"k-3","metadata":{},"zintuWellKnown":true}})")
                .value());
  // The second launch replaces the rows in place, OpenCode not asked again.
  ASSERT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));
  EXPECT_EQ(calls(), "auth import --standalone\n");
  auto db = store::Connection::open(db_path());
  auto count = store::query_one_row(*db, "SELECT count(*) FROM credential", {},
                                    [](const store::Row& r) { return r.integer(0); });
  EXPECT_EQ(*count, 3);
  auto kv = store::query_one_row(*db, "SELECT value FROM kv", {}, [](const store::Row& r) { return r.text(0); });
  EXPECT_EQ(*kv, R"(["gh","corp"])");
}

TEST_F(OpenCodeStoreTest, InjectionReplacesInOneTransaction) {
  store::Connection db = make_db();
  sql(db, "INSERT INTO credential VALUES('old','x','l','{\"type\":\"key\",\"key\":\"o\"}',1,1,1)");
  EXPECT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));  // no document
  EXPECT_TRUE(inject_opencode_credentials(kFakes + "/opencode", LaunchAccount{LaunchAccount::Default{}}, env_, state_));

  // A failure inside the transaction keeps the old rows.
  tree_.file("home/data/opencode/zintu-credentials.json", credential_document(""), 0600);
  sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON credential WHEN NEW.integration_id='corp' BEGIN SELECT RAISE(ABORT,'no'); END");
  EXPECT_EQ(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_).error().message(), kVerify);
  auto ids = store::query_one_row(db, "SELECT group_concat(id) FROM credential", {},
                                  [](const store::Row& r) { return r.text(0); });
  EXPECT_EQ(*ids, "old");
  sql(db, "DROP TRIGGER refuse");

  // Without kv, only an empty well-known list is accepted.
  sql(db, "DROP TABLE kv");
  EXPECT_EQ(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_).error().message(), kVerify);
  tree_.file("home/data/opencode/zintu-credentials.json", "{}", 0600);
  EXPECT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));
  EXPECT_EQ(read_opencode_credentials(db_path()).value(), "{}");
  sql(db, "CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT, time_created INTEGER, time_updated INTEGER)");
  EXPECT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));
  auto kv = store::query_one_row(db, "SELECT value FROM kv", {}, [](const store::Row& r) { return r.text(0); });
  EXPECT_EQ(*kv, "[]");
  EXPECT_EQ(calls(), "");
}

TEST_F(OpenCodeStoreTest, DocumentBounds) {
  make_db();
  const std::string path = home_ + "/data/opencode/zintu-credentials.json";
  const std::string body = "{}" + std::string(1048574, ' ');
  tree_.file("home/data/opencode/zintu-credentials.json", body, 0600);
  EXPECT_TRUE(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_));
  tree_.file("home/data/opencode/zintu-credentials.json", body + " ", 0600);
  EXPECT_EQ(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_).error().message(), kVerify);
  for (std::string bad : {"[]", "{"}) {
    tree_.file("home/data/opencode/zintu-credentials.json", bad, 0600);
    EXPECT_EQ(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_).error().message(), kVerify);
  }
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink(tree_.file("doc", "{}").c_str(), path.c_str()), 0);
  EXPECT_EQ(inject_opencode_credentials(kFakes + "/opencode", identity(), env_, state_).error().message(), kVerify);
}

TEST_F(OpenCodeStoreTest, Inspection) {
  EXPECT_EQ(read_opencode_credentials(db_path()).value(), std::nullopt);
  store::Connection db = make_db("CREATE TABLE other(x);");
  EXPECT_EQ(read_opencode_credentials(db_path()).value(), std::nullopt);
  sql(db, kSchema);
  sql(db,
      "INSERT INTO kv VALUES('wellknown:sources','[\"w\"]',0,0);"
      "INSERT INTO credential VALUES('1','a','l','{\"type\":\"key\",\"key\":\"old\"}',0,9,0),"
      "('2','a','l','{\"type\":\"key\",\"key\":\"new\",\"configuration\":{\"m\":2,\"n\":3},\"metadata\":{\"m\":1},\"z\":0}',1,1,0),"
      "('3','w','l','{\"type\":\"key\",\"key\":\"k\",\"configuration\":5}',1,1,0),"
      "('4','o','l','{\"type\":\"oauth\",\"refresh\":\"r\"}',1,1,0),"
      "('5','e','l','{\"k\":1}',1,1,0),('6',NULL,'l','{}',1,1,0)");
  EXPECT_EQ(read_opencode_credentials(db_path()).value(),
            R"({"e":{"type":"external"},"o":{"type":"oauth"},"w":{"type":"api","key":"k","zintuWellKnown":true},)"
            R"("a":{"type":"api","key":"new","z":0,"metadata":{"m":2,"n":3}}})");

  sql(db, "DELETE FROM credential; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<128) "
          "INSERT INTO credential SELECT 'id'||i, 'i'||i, 'l', '{\"type\":\"key\",\"key\":\"k\"}', 1, i, 0 FROM n");
  auto read = read_opencode_credentials(db_path());
  ASSERT_TRUE(read);
  EXPECT_EQ(json::parse_value(**read)->if_object()->size(), 128u);
  sql(db, "INSERT INTO credential VALUES('x','x','l','{}',1,1,1)");
  EXPECT_EQ(read_opencode_credentials(db_path()).error().message(), kVerify);
  sql(db, "DELETE FROM credential WHERE id='x'; UPDATE credential SET integration_id=printf('%.1025c','a') WHERE id='id1'");
  EXPECT_EQ(read_opencode_credentials(db_path()).error().message(), kVerify);
  sql(db, "UPDATE credential SET integration_id='i1' WHERE id='id1'; UPDATE kv SET value='[1]'");
  EXPECT_EQ(read_opencode_credentials(db_path()).error().message(), kVerify);
}

}  // namespace
}  // namespace zintu::providers::store_test
