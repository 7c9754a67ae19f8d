// The desktop environment store on real files in a temporary data directory,
// and the owner's replies over a real host.
#include "environment/desktop_environments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../host/test_rules.h"
#include "environment/replies.h"
#include "executor/startup.h"
#include "host/host.h"
#include "test_support.h"
#include "zintu/json/writer.h"

namespace zintu::environment::desktop_environments_test {
namespace {

namespace fs = std::filesystem;
using host::testing::outcome_message;
using host::testing::TempDir;
using host::testing::TestIds;

// The text names no length limit, yet the cases below expect it for a name of 129 characters as
// well as for one with a bad character.
constexpr std::string_view kNameMessage =
    "Use a variable name containing letters, digits and underscores, starting with a letter or underscore";
// Covers both refusals of a value. The limit is inclusive: 65,536 bytes pass and 65,537 do not.
constexpr std::string_view kValueMessage = "Keep each value within 64 KiB, without null characters";

// The store tests write under this id without opening a host. The replies tests use the same id
// for a desktop their host does not know.
Uuid store_desktop() { return Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value(); }

// The temporary directory stands in for the data directory. The fixture does not create the
// store's folder, so a test can see whether a call makes it.
class EnvironmentStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "desktop-environments"; }
  // The id is the whole file name, so one desktop's values never share a file with another's.
  fs::path file() const { return dir() / (store_desktop().to_string() + ".json"); }
  // Goes to the same store function as the removal below. Only a missing value means removal; an
  // empty string would still be a value to save.
  std::expected<std::vector<std::string>, AppError> set(std::string_view name, std::string_view value) {
    return update_desktop_environment(tmp_.path(), store_desktop(), name, value);
  }
  std::expected<std::vector<std::string>, AppError> remove(std::string_view name) {
    return update_desktop_environment(tmp_.path(), store_desktop(), name, std::nullopt);
  }
  TempDir tmp_;
};

TEST(EnvironmentRulesTest, NamesAndValues) {
  struct Case {
    std::string name;
    std::string value;
    std::string_view expected;
  };
  // Limits are tested from both sides: names of 128 and 129 characters, values of 65,536 and
  // 65,537 bytes. The bytes C3 89 are one accented letter in UTF-8, so "letters" means ASCII
  // letters. The explicit length 3 keeps the null inside the string; without it the constructor
  // would stop at "a", which is a valid value.
  const Case cases[] = {
      {"_", "", "ok"},
      {std::string(128, 'A'), "v", "ok"},
      {"a1_B", std::string(65'536, 'x'), "ok"},
      {"1ABC", "v", kNameMessage},
      {"MY-VAR", "v", kNameMessage},
      {"MY.VAR", "v", kNameMessage},
      {"", "v", kNameMessage},
      {std::string(129, 'A'), "v", kNameMessage},
      {"CAF\xC3\x89", "v", kNameMessage},
      {"1BAD", std::string(65'537, 'x'), kNameMessage},  // the name is tested first
      {"GOOD", std::string(65'537, 'x'), kValueMessage},
      {"GOOD", std::string("a\0b", 3), kValueMessage},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_message(check_variable(c.name, c.value)), c.expected) << c.name;
}

TEST(EnvironmentRulesTest, ReservedNames) {
  constexpr std::string_view kNames[] = {
      "HOME",          "PATH",          "SHELL",           "TMPDIR",          "TMP",
      "TEMP",          "ENV",           "BASH_ENV",        "ZDOTDIR",         "NODE_OPTIONS",
      "NODE_PATH",     "PYTHONPATH",    "PYTHONHOME",      "RUBYOPT",         "RUBYLIB",
      "PERL5OPT",      "PERL5LIB",      "CODEX_HOME",      "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_TMPDIR",
      "GROK_HOME",     "GROK_AUTH_FILE", "GROK_AUTH_PATH", "CURSOR_CONFIG_DIR", "AGENT_CLI_CREDENTIAL_STORE",
      "GH_CONFIG_DIR", "GH_PATH",       "GIT_CONFIG",      "SSH_AUTH_SOCK",   "BROWSER",
      "GH_BROWSER",    "HISTFILE",      "SSL_CERT_FILE",   "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE",
      // Prefixes, a name equal to the prefix included.
      "ZINTU_", "ZINTU_X", "LD_", "LD_PRELOAD", "DYLD_", "XDG_", "XDG_CONFIG_HOME", "GIT_CONFIG_",
      "GIT_CONFIG_COUNT"};
  for (std::string_view name : kNames) EXPECT_EQ(outcome_message(check_reserved_variable(name)), kManagedVariable) << name;
  // These get a different message from the names above. OPENAI_ with nothing after the underscore
  // is refused too.
  for (std::string_view name : {"ANTHROPIC_API_KEY", "OPENAI_", "CLAUDECODE", "GROQ_API_KEY", "MISTRAL_API_KEY",
                                "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY"}) {
    EXPECT_EQ(outcome_message(check_reserved_variable(name)), kProviderVariable) << name;
  }
  // Near misses that must stay usable. GIT_CONFIGS matches neither the exact name GIT_CONFIG nor
  // the prefix GIT_CONFIG_, the lower case name shows that case counts, and GH_TOKEN shows that
  // GH_ is not reserved as a prefix.
  for (std::string_view name : {"GIT_CONFIGS", "ld_library_path", "GH_TOKEN", "GITHUB_TOKEN", "EDITOR"}) {
    EXPECT_EQ(outcome_message(check_reserved_variable(name)), "ok") << name;
  }
}

TEST_F(EnvironmentStoreTest, SetWritesCompactOrderedPrivateJson) {
  // A desktop with no saved file lists as a success, not as a missing file error.
  EXPECT_EQ(outcome_message(list_desktop_environment_names(tmp_.path(), store_desktop())), "ok");
  EXPECT_FALSE(fs::exists(dir())) << "listing creates nothing";

  // ZED goes in before ALPHA, so the order expected below can only come from sorting, not from the
  // order of the calls.
  ASSERT_TRUE(set("ZED", "last"));
  auto names = set("ALPHA", "a \"quoted\"\nline");
  ASSERT_TRUE(names) << names.error().report();
  EXPECT_EQ(*names, (std::vector<std::string>{"ALPHA", "ZED"}));
  // Compares the raw bytes: no spaces between tokens, and the quote and the line break stored as
  // two-character escapes. The raw literal keeps those backslashes as they stand.
  EXPECT_EQ(host::testing::read_file(file()), R"({"ALPHA":"a \"quoted\"\nline","ZED":"last"})");
  // The file and its folder are open to their owner alone, whatever else the data directory
  // allows.
  EXPECT_EQ(host::testing::mode_of(file()), 0600u);
  EXPECT_EQ(host::testing::mode_of(dir()), 0700u);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir())) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{store_desktop().to_string() + ".json"}) << "no temporary file left";

  // Reading back must undo the escapes, so the value again holds a real line break.
  auto loaded = desktop_environment(tmp_.path(), store_desktop());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("ALPHA"), "a \"quoted\"\nline");

  // A refused set leaves the file as it was.
  EXPECT_EQ(outcome_message(set("HOME", "/x")), kManagedVariable);
  EXPECT_EQ(outcome_message(set("GROQ_API_KEY", "k")), kProviderVariable);
  // One comparison covers both refusals above, since either of them changing the file would show
  // here.
  EXPECT_EQ(host::testing::read_file(file()), R"({"ALPHA":"a \"quoted\"\nline","ZED":"last"})");
}

TEST_F(EnvironmentStoreTest, RemovalAlwaysRewritesAndAnAbsentNameIsNoError) {
  // Nothing has been saved yet, so this removal starts without a file. It still succeeds and
  // leaves an empty object on disk, unlike a listing, which creates nothing.
  auto names = remove("NOT_SAVED");
  ASSERT_TRUE(names) << names.error().report();
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(host::testing::read_file(file()), "{}");
  ASSERT_TRUE(set("KEEP", "1"));
  // The answer holds the names that remain, so the caller learns the state after the change even
  // when nothing was removed.
  names = remove("GONE");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"KEEP"});
  // The spelling rule holds for removals too. The reserved names are treated differently: a later
  // test removes a saved PATH.
  EXPECT_EQ(outcome_message(remove("BAD-NAME")), kNameMessage);
}

TEST_F(EnvironmentStoreTest, AtMostSixtyFourValues) {
  // V00 to V63 fill the store exactly, and each step must succeed for the next check to test the
  // limit.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(set(fmt::format("V{:02}", i), "x"));
  EXPECT_EQ(outcome_message(set("V64", "x")), "Keep at most 64 environment values");
  // The limit counts names, not writes. V10 is already among the 64, so a full store still accepts
  // a new value for it.
  auto replaced = set("V10", "changed");
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(replaced->size(), 64u);
}

TEST_F(EnvironmentStoreTest, ReplacedOrForeignFilesAreRefused) {
  ASSERT_TRUE(set("A", "1"));
  const fs::path elsewhere = tmp_.path() / "elsewhere.json";
  // The link's target is a well-formed environment, so the refusal below must come from the link
  // and not from the contents.
  host::testing::write_file(elsewhere, R"({"B":"2"})");

  // A symbolic link.
  fs::rename(file(), tmp_.path() / "saved.json");
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(outcome_message(load_desktop_environment(tmp_.path(), store_desktop())),
            "Saved desktop environment could not be opened");
  // Removes the link itself; the file it points to stays.
  fs::remove(file());

  // Two hard links.
  fs::create_hard_link(tmp_.path() / "saved.json", file());
  // The file now has two names, so it could be changed through a path outside the store's folder.
  // The contents are still the valid ones saved at the start.
  EXPECT_EQ(outcome_message(load_desktop_environment(tmp_.path(), store_desktop())), "Invalid desktop environment file");
  // A set meets the same refusal as a load, so an unacceptable file is not replaced by a fresh one
  // holding only the new value.
  EXPECT_EQ(outcome_message(set("C", "3")), "Invalid desktop environment file");
  // Back to a single name, so the owner is the only thing wrong in the next check.
  fs::remove(tmp_.path() / "saved.json");

  // A foreign owner (tests run as root, so modes alone prove nothing).
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome_message(load_desktop_environment(tmp_.path(), store_desktop())), "Invalid desktop environment file");
  // The owner is restored first, or the size check below would pass for the wrong reason.
  ASSERT_EQ(::chown(file().c_str(), ::geteuid(), ::getegid()), 0);

  // Larger than 256 KiB.
  host::testing::write_file(file(), std::string(262'145, ' '));
  EXPECT_EQ(outcome_message(load_desktop_environment(tmp_.path(), store_desktop())), "Invalid desktop environment file");
  // Well-formed JSON of the wrong shape. The file itself is acceptable now, so the message changes
  // from an invalid file to one that could not be read.
  host::testing::write_file(file(), R"(["not","an","object"])");
  EXPECT_EQ(outcome_message(load_desktop_environment(tmp_.path(), store_desktop())),
            "Saved desktop environment could not be read");

  // A saved reserved name fails the load for launches, not the listing, and may be removed.
  host::testing::write_file(file(), R"({"PATH":"/evil","OK":"1"})");
  EXPECT_EQ(outcome_message(desktop_environment(tmp_.path(), store_desktop())), kManagedVariable);
  EXPECT_EQ(outcome_message(list_desktop_environment_names(tmp_.path(), store_desktop())), "ok");
  // NEW is a fine name, but the saved PATH would remain in the result, so the set is refused with
  // the message for PATH.
  EXPECT_EQ(outcome_message(set("NEW", "x")), kManagedVariable);
  // Removing PATH leaves only OK, which passes the rules. This is the way out of the state above,
  // and the next line shows that launches can load again.
  ASSERT_TRUE(remove("PATH"));
  EXPECT_EQ(outcome_message(desktop_environment(tmp_.path(), store_desktop())), "ok");
}

TEST_F(EnvironmentStoreTest, DeleteRemovesTheFileAndAFailedLockRefuses) {
  EXPECT_EQ(outcome_message(delete_desktop_environment(tmp_.path(), store_desktop())), "ok") << "nothing to delete";
  ASSERT_TRUE(set("A", "1"));
  ASSERT_TRUE(delete_desktop_environment(tmp_.path(), store_desktop()));
  EXPECT_FALSE(fs::exists(file()));

  ScopedEnvironmentLocks locks;
  // The temporary returned by lock() ends with this statement, so the calls below do not run
  // inside it. What remains is the poisoned state, which turns the same set that succeeded above
  // into a refusal.
  locks.locks().store.lock()->poison();
  EXPECT_EQ(outcome_message(set("A", "1")), kStorageUnavailable);
  EXPECT_EQ(outcome_message(delete_desktop_environment(tmp_.path(), store_desktop())), kStorageUnavailable);
}

TEST(EnvironmentMergeTest, SavedValuesNeverReplaceWhatTheCommandHolds) {
  std::map<std::string, std::string> target{{"EDITOR", "vi"}};
  // EDITOR is in both maps and keeps "vi"; GH_TOKEN is only in the saved one and is added.
  merge_desktop_environment({{"EDITOR", "emacs"}, {"GH_TOKEN", "t"}}, target);
  EXPECT_EQ(target, (std::map<std::string, std::string>{{"EDITOR", "vi"}, {"GH_TOKEN", "t"}}));
}

// The replies need a host that knows its desktops, so each test opens one on its own data
// directory.
class EnvironmentRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = executor::open_host(tmp_.path() / "data", host::testing::test_rules());
    // A failed assertion here ends the setup, and the test body is then not run, so it never meets
    // an empty host pointer.
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
  }
  // Declared first and so destroyed last: the directory outlives the service and the host that use
  // it.
  TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
};

TEST_F(EnvironmentRepliesTest, ChangesAnswerTheNamesAndWhenTheyApply) {
  const Uuid desktop = TestIds::desktop();
  // Folds success and failure into one string, so a refused reply is compared in the same way as a
  // JSON one.
  auto text_of = [](const std::expected<json::Value, AppError>& reply) {
    return reply ? json::to_text(*reply) : "error: " + reply.error().text();
  };
  EXPECT_EQ(text_of(answer_environment_names(*host_, desktop)), R"({"names":[]})");
  EXPECT_EQ(text_of(answer_environment_change(*host_, desktop, "ZETA", "1")),
            R"({"names":["ZETA"],"applies":"next_launch"})");
  EXPECT_EQ(text_of(answer_environment_change(*host_, desktop, "ALPHA", "2")),
            R"({"names":["ALPHA","ZETA"],"applies":"next_launch"})");
  // Removing an unknown name answers like any other change, with the names unchanged.
  EXPECT_EQ(text_of(answer_environment_change(*host_, desktop, "MISSING", std::nullopt)),
            R"({"names":["ALPHA","ZETA"],"applies":"next_launch"})");
  EXPECT_EQ(text_of(answer_environment_names(*host_, desktop)), R"({"names":["ALPHA","ZETA"]})");
  EXPECT_EQ(text_of(answer_environment_change(*host_, desktop, "PATH", "/x")), "error: This variable is managed by Zintu");
  // The desktop is checked against the host, so a valid id the host does not hold is refused for
  // changes and for listing, with nothing saved for it.
  EXPECT_EQ(text_of(answer_environment_change(*host_, store_desktop(), "A", "1")), "error: Desktop no longer exists");
  EXPECT_EQ(text_of(answer_environment_names(*host_, store_desktop())), "error: Desktop no longer exists");
  // Access is refused here although the desktop exists and its names were answered above.
  EXPECT_EQ(outcome_message(check_environment_settings_access(*host_, true, desktop)),
            "Desktop environment settings require the local user");

  ScopedEnvironmentLocks locks;
  // This is the settings lock, not the store lock poisoned in the store test. Poisoned alone, it
  // is enough to fail a change.
  locks.locks().settings.lock()->poison();
  EXPECT_EQ(text_of(answer_environment_change(*host_, desktop, "A", "1")),
            "error: Desktop environment storage is unavailable");
}

}  // namespace
}  // namespace zintu::environment::desktop_environments_test
