#include "zintu/identities/journal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identities/test_files.h"
#include "zintu/json/codec.h"

namespace zintu::identities::journal_test {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');
const std::string kOther(64, 'b');

class JournalTest : public ::testing::Test {
 protected:
  std::string identities() const { return tmp_.path("identities"); }
  JournalPaths paths() const { return journal_paths(identities(), "/home/u/.codex/auth.json"); }
  std::string read_outcome() const {
    auto r = read_journal(paths());
    if (!r) return r.error().message();
    return *r ? json::to_json(**r) : "absent";
  }

  testing::TempDir tmp_;
};

TEST_F(JournalTest, PathsAndKeys) {
  const JournalPaths p = journal_paths("/data/identities", "/home/u/.codex/auth.json");
  const std::string key = sha256_hex("/home/u/.codex/auth.json");
  EXPECT_EQ(p.journal, "/data/identities/.owners/" + key + ".json");
  EXPECT_EQ(p.next, "/data/identities/.owners/" + key + ".next");
  EXPECT_EQ(p.install, "/data/identities/.owners/" + key + ".install");
  EXPECT_EQ(p.login, "/data/identities/.owners/" + key + ".login");
  EXPECT_NE(journal_paths("/data/identities", "/home/u/./.codex/auth.json").journal, p.journal)
      << "two spellings of one path give two keys";
}

TEST_F(JournalTest, WritesAndReadsTheRecord) {
  EXPECT_EQ(read_outcome(), "absent");
  fs::create_directories(identities() + "/.owners");
  ::chmod((identities() + "/.owners").c_str(), 0755);

  const Revision fresh_revision = current_revision(tmp_.path("owner-home"), "document");
  EXPECT_EQ(fresh_revision.digest, sha256_hex("document"));
  EXPECT_FALSE(fresh_revision.generation);
  ASSERT_TRUE(write_journal(paths(), fresh_renewal(fresh_revision)));
  const std::string d = sha256_hex("document");
  EXPECT_EQ(testing::file_text(paths().journal),
            R"({"revision":{"digest":")" + d + R"(","generation":null},"login_digest":")" + d +
                R"(","phase":"Ready","next_refresh":null,"retry_at":null,"failures":0,"terminal":false})");
  EXPECT_EQ(testing::mode_of(identities() + "/.owners"), 0700u);

  Renewal exchanging = fresh_renewal(Revision{kDigest, "gen-1"});
  exchanging.phase = Phase{Phase::Exchanging{kOther}};
  exchanging.next_refresh = Time{1700000000, 500};
  ASSERT_TRUE(write_journal(paths(), exchanging));
  EXPECT_NE(testing::file_text(paths().journal).find(R"("phase":{"Exchanging":{"successor":")" + kOther + "\"}}"),
            std::string::npos);
  auto back = read_journal(paths());
  ASSERT_TRUE(back && *back) << read_outcome();
  EXPECT_EQ(**back, exchanging);
  exchanging.phase = Phase{Phase::Exchanging{}};
  ASSERT_TRUE(write_journal(paths(), exchanging));
  EXPECT_NE(testing::file_text(paths().journal).find(R"("phase":{"Exchanging":{"successor":null}})"),
            std::string::npos);

  Renewal before_epoch = exchanging;
  before_epoch.retry_at = Time{-1, 0};
  EXPECT_EQ(write_journal(paths(), before_epoch).error().message(), "SystemTime must be later than UNIX_EPOCH");
}

TEST_F(JournalTest, ReadingForms) {
  fs::create_directories(identities() + "/.owners");
  const std::string rev = R"("revision":{"digest":")" + kDigest + R"(","extra":1},"login_digest":")" + kDigest + "\"";
  const struct {
    std::string text;
    std::string_view want;  // "ok" or the error
  } cases[] = {
      {"{" + rev + R"(,"phase":"Ready","failures":3,"terminal":true})", "ok"},
      {"{" + rev + R"(,"phase":{"Exchanging":{}},"failures":0,"terminal":false})", "ok"},
      {"{" + rev + R"(,"phase":{"Exchanging":{"successor":null,"x":1}},"failures":0,"terminal":false})", "ok"},
      {"{" + rev + R"(,"phase":"Ready","failures":0,"terminal":false,"extra":1})", "invalid path: refresh journal is malformed"},
      {"{" + rev + R"(,"phase":"Ready","terminal":false})", "invalid path: refresh journal is malformed"},
      {"{" + rev + R"(,"phase":"Ready","failures":4294967296,"terminal":false})",
       "invalid path: refresh journal is malformed"},
      {"{" + rev + R"(,"phase":"Ready","failures":0,"failures":0,"terminal":false})",
       "invalid path: refresh journal is malformed"},
      {"{" + rev + R"(,"phase":{"Exchanging":{"successor":null,"successor":null}},"failures":0,"terminal":false})",
       "invalid path: refresh journal is malformed"},
      {"not json", "invalid path: refresh journal is malformed"},
      {"{" + rev + R"(,"phase":"Ready","retry_at":{"secs_since_epoch":1,"nanos_since_epoch":1500000000},)"
                   R"("failures":0,"terminal":false})",
       "ok"},
  };
  for (const auto& c : cases) {
    testing::put_file(paths().journal, c.text);
    auto r = read_journal(paths());
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.text;
  }
  auto r = read_journal(paths());  // the last case
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->retry_at, (Time{2, 500000000})) << "carried nanoseconds";
  EXPECT_EQ((*r)->revision.generation, std::nullopt);

  fs::remove(paths().journal);
  testing::put_file(paths().next, "{}");
  EXPECT_EQ(read_outcome(), "invalid path: refresh journal is missing its state");
}

TEST_F(JournalTest, BackoffAndNextRefresh) {
  const Time now{1700000000, 0};
  Renewal r = fresh_renewal(Revision{kDigest, std::nullopt});
  r.phase = Phase{Phase::Exchanging{kOther}};
  const std::int64_t waits[] = {30, 60, 120, 240, 480, 900, 900};
  for (std::int64_t wait : waits) {
    record_refresh_failure(r, now, true);
    EXPECT_EQ(r.retry_at, (Time{now.secs + wait, 0})) << r.failures;
    EXPECT_EQ(r.phase, Phase{Phase::Ready{}});
  }
  EXPECT_EQ(r.failures, 7u);
  EXPECT_TRUE(r.terminal);
  r.failures = kMostFailures;
  record_refresh_failure(r, now, false);
  EXPECT_EQ(r.failures, kMostFailures);
  EXPECT_EQ(r.retry_at, (Time{now.secs + 900, 0}));

  const Revision rotated{kOther, "g"};
  const struct {
    std::optional<Time> expiry;
    std::optional<Time> want;
  } cases[] = {
      {Time{now.secs + 3600, 0}, Time{now.secs + 2880, 0}},
      {Time{now.secs + 4500, 0}, Time{now.secs + 3600, 0}},
      {Time{now.secs - 10, 0}, Time{now.secs - 10, 0}},
      {Time{now.secs + 1, 5}, Time{now.secs, 800000004}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Renewal s = r;
    record_refresh_success(s, rotated, c.expiry, now);
    EXPECT_EQ(s.next_refresh, c.want);
    EXPECT_EQ(s.revision, rotated);
    EXPECT_EQ(s.login_digest, kDigest) << "the lineage stays";
    EXPECT_EQ(s.failures, 0u);
    EXPECT_FALSE(s.retry_at);
    EXPECT_FALSE(s.terminal);
  }
}

TEST_F(JournalTest, RotatedCredentialBound) {
  fs::create_directories(identities() + "/.owners");
  EXPECT_TRUE(write_rotated_credential(paths(), std::string(262144, 'x')));
  EXPECT_EQ(fs::file_size(paths().next), 262144u);
  EXPECT_EQ(write_rotated_credential(paths(), std::string(262145, 'y')).error().message(),
            "invalid path: rotated credential is too large");
  EXPECT_EQ(fs::file_size(paths().next), 262144u);
}

TEST_F(JournalTest, LoginGeneration) {
  const std::string home = tmp_.path("home");
  fs::create_directories(home);
  const std::string marker = home + "/.zintu-login-generation";
  EXPECT_EQ(read_login_generation(home), std::nullopt) << "missing";
  const struct {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"  gen_1-A\n", "gen_1-A"}, {std::string(64, 'g'), std::string(64, 'g')}, {std::string(65, 'g'), std::nullopt},
      {"two words", std::nullopt}, {"\xff", std::nullopt}, {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::put_file(marker, c.content);
    EXPECT_EQ(read_login_generation(home), c.want) << c.content;
  }
  fs::remove(marker);
  testing::put_file(home + "/real", "gen");
  fs::create_symlink(home + "/real", marker);
  EXPECT_EQ(read_login_generation(home), std::nullopt) << "a linked marker is not followed";
  EXPECT_EQ(current_revision(home, "x").generation, std::nullopt);
}

}  // namespace
}  // namespace zintu::identities::journal_test
