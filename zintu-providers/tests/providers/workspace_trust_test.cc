#include "zintu/providers/workspace_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::workspace_trust_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class WorkspaceTrustTest : public ::testing::Test {
 protected:
  WorkspaceTrustTest() : home_(tree_.dir("home")), cwd_(tree_.dir("work/proj")) {}
  LaunchResult<void> codex() {
    return codex_trust_workspace({{"CODEX_HOME", home_}}, cwd_, "workspace-write", "on-request");
  }
  LaunchResult<void> claude() { return claude_trust_workspace({{"CLAUDE_CONFIG_DIR", home_}}, cwd_); }
  TempTree tree_;
  std::string home_;
  std::string cwd_;
};

TEST_F(WorkspaceTrustTest, CodexNewAndEditedConfig) {
  ASSERT_TRUE(codex());
  const std::string config = home_ + "/config.toml";
  EXPECT_EQ(slurp(config), "sandbox_mode = \"workspace-write\"\napproval_policy = \"on-request\"\n"
                           "check_for_update_on_startup = false\n\n[otel]\nmetrics_exporter = \"none\"\n\n[projects.\"" +
                               cwd_ + "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(names_in(home_), std::vector<std::string>{"config.toml"});

  tree_.file("home/config.toml",
             "# mine\nsandbox_mode = \"read-only\"  # was\ncheck_for_update_on_startup = true\nmodel = \"o3\"\n\n"
             "[tui]\n# keep\nnotifications = true\n");
  ASSERT_TRUE(codex_trust_workspace({{"CODEX_HOME", home_}}, cwd_, "danger-full-access", "never"));
  EXPECT_EQ(slurp(config),
            "# mine\nsandbox_mode = \"danger-full-access\"  # was\ncheck_for_update_on_startup = false\n"
            "model = \"o3\"\napproval_policy = \"never\"\n\n"
            "[tui]\n# keep\nnotifications = true\n\n[otel]\nmetrics_exporter = \"none\"\n\n[projects.\"" +
                cwd_ + "\"]\ntrust_level = \"trusted\"\n");
}

TEST_F(WorkspaceTrustTest, FolderThroughALinkIsRecordedResolved) {
  ASSERT_EQ(::symlink(cwd_.c_str(), tree_.path("alias").c_str()), 0);
  ASSERT_TRUE(claude_trust_workspace({{"CLAUDE_CONFIG_DIR", home_}}, tree_.path("alias")));
  EXPECT_EQ(slurp(home_ + "/.claude.json"),
            "{\n  \"projects\": {\n    \"" + cwd_ + "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  ASSERT_TRUE(codex_trust_workspace({{"CODEX_HOME", home_}}, tree_.path("alias/"), "read-only", "on-request"));
  EXPECT_NE(slurp(home_ + "/config.toml").find("[projects.\"" + cwd_ + "\"]"), std::string::npos);
}

TEST_F(WorkspaceTrustTest, ClaudeKeepsMembersInOrder) {
  tree_.file("home/.claude.json", "{\"z\":1,\"projects\":{\"" + cwd_ +
                                      "\":{\"allowedTools\":[],\"hasTrustDialogAccepted\":false}},\"a\":[1.5,\"x\"]}");
  ASSERT_TRUE(claude());
  EXPECT_EQ(slurp(home_ + "/.claude.json"), "{\n  \"z\": 1,\n  \"projects\": {\n    \"" + cwd_ +
                                                "\": {\n      \"allowedTools\": [],\n      \"hasTrustDialogAccepted\": "
                                                "true\n    }\n  },\n  \"a\": [\n    1.5,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(mode_of(home_ + "/.claude.json"), 0600u);

  // With both files present only .config.json is edited.
  tree_.file("home/.config.json", "{}");
  const std::string before = slurp(home_ + "/.claude.json");
  ASSERT_TRUE(claude());
  EXPECT_EQ(slurp(home_ + "/.claude.json"), before);
  EXPECT_EQ(slurp(home_ + "/.config.json"),
            "{\n  \"projects\": {\n    \"" + cwd_ + "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
}

TEST_F(WorkspaceTrustTest, RefusalsLeaveTheFileUnchanged) {
  const std::string bounded = "provider protocol error: Workspace trust requires a bounded regular private "
                              "preferences file";
  struct Case {
    std::string file;
    std::string content;
  };
  const Case cases[] = {
      {"config.toml", "projects = \"x\"\n"},
      {"config.toml", "[[projects]]\n"},
      {"config.toml", "not toml"},
      {"config.toml", "a = \"\xff\"\n"},
      {".claude.json", "[]"},
      {".claude.json", "{\"projects\":[]}"},
      {".claude.json", "{\"projects\":{\"" + cwd_ + "\":true}}"},
      {".claude.json", "{"},
  };
  for (const Case& c : cases) {
    const std::string path = tree_.file("home/" + c.file, c.content, 0600);
    auto result = c.file == "config.toml" ? codex() : claude();
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().message(), bounded) << c.content;
    EXPECT_EQ(slurp(path), c.content);
    std::filesystem::remove(path);
  }
  EXPECT_EQ(names_in(home_), std::vector<std::string>{});

  // A second hard link, a directory, a link.
  const std::string config = tree_.file("home/config.toml", "a = 1\n");
  ASSERT_EQ(::link(config.c_str(), tree_.path("other-link").c_str()), 0);
  EXPECT_EQ(codex().error().message(), bounded);
  std::filesystem::remove(tree_.path("other-link"));
  std::filesystem::remove(config);
  tree_.dir("home/.config.json");
  EXPECT_EQ(claude().error().message(), bounded);
  std::filesystem::remove(tree_.path("home/.config.json"));
  const std::string victim = tree_.file("victim.toml", "v = 1\n");
  ASSERT_EQ(::symlink(victim.c_str(), config.c_str()), 0);
  auto linked = codex();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), LaunchError::Kind::Io);
  EXPECT_EQ(slurp(victim), "v = 1\n");
}

TEST_F(WorkspaceTrustTest, HomeChecks) {
  EXPECT_EQ(codex_trust_workspace({}, cwd_, "read-only", "on-request").error().message(),
            "provider protocol error: Workspace trust requires a private account home");
  EXPECT_EQ(claude_trust_workspace({{"HOME", home_}}, cwd_).error().message(),
            "provider protocol error: Workspace trust requires a private account home");
  EXPECT_EQ(claude_trust_workspace({{"CLAUDE_CONFIG_DIR", "rel"}}, cwd_).error().message(),
            "invalid path: private account home must be absolute: rel");
  EXPECT_EQ(claude_trust_workspace({{"CLAUDE_CONFIG_DIR", home_ + "/none"}}, cwd_).error().message(),
            "invalid path: private account home is not a directory: " + home_ + "/none");
  auto missing = claude_trust_workspace({{"CLAUDE_CONFIG_DIR", home_}}, tree_.path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LaunchError::Kind::Io);
  EXPECT_EQ(names_in(home_), std::vector<std::string>{});
}

TEST_F(WorkspaceTrustTest, SizeBounds) {
  // A comment fills the file to the byte.
  const std::string full = "#" + std::string(kMaxPreferencesBytes - 2, 'x') + "\n";
  const std::string path = tree_.file("home/config.toml", full);
  EXPECT_EQ(read_private_preferences(path).value(), full);
  // The edit would grow it past the bound: refused before any temporary file.
  EXPECT_EQ(codex().error().message(),
            "provider protocol error: Workspace trust requires a bounded regular private preferences file");
  EXPECT_EQ(names_in(home_), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(slurp(path), full);

  tree_.file("home/config.toml", full + "\n");
  EXPECT_EQ(read_private_preferences(path).error().message(),
            "provider protocol error: Workspace trust requires a bounded regular private preferences file");
  EXPECT_EQ(read_private_preferences(tree_.path("home/none")).value(), std::nullopt);
  EXPECT_EQ(write_private_preferences(path, full + "y").error().message(),
            "provider protocol error: Workspace trust requires a bounded regular private preferences file");
  ASSERT_TRUE(write_private_preferences(path, full));
  EXPECT_EQ(slurp(path), full);
}

TEST_F(WorkspaceTrustTest, ClaudeApprovesTheLaunchKey) {
  const std::string key = "sk-ant-api03-0123456789abcdefghijKLMNOPQRST";
  EXPECT_EQ(claude_key_mark(key), "abcdefghijKLMNOPQRST");
  EXPECT_EQ(claude_key_mark("short"), "short");
  const Env env{{"CLAUDE_CONFIG_DIR", home_}, {"ANTHROPIC_API_KEY", key}};
  struct Case {
    std::string before;  // none: no file
    std::string after;
  };
  const std::string approved = "\"customApiKeyResponses\": {\n    \"approved\": [\n      \"abcdefghijKLMNOPQRST\"\n    ]";
  const Case cases[] = {
      {"", "{\n  " + approved + ",\n    \"rejected\": []\n  }\n}"},
      // The tool's own "No" is undone; other keys' answers stay.
      {R"({"a":1,"customApiKeyResponses":{"approved":["other"],"rejected":["abcdefghijKLMNOPQRST","x"]}})",
       "{\n  \"a\": 1,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n      \"other\",\n      "
       "\"abcdefghijKLMNOPQRST\"\n    ],\n    \"rejected\": [\n      \"x\"\n    ]\n  }\n}"},
  };
  for (const Case& c : cases) {
    const std::string path = home_ + "/.claude.json";
    if (!c.before.empty()) tree_.file("home/.claude.json", c.before, 0600);
    ASSERT_TRUE(claude_approve_api_key(env)) << c.before;
    EXPECT_EQ(slurp(path), c.after) << c.before;
    // Approved already: the file is left as it is.
    tree_.file("home/.claude.json", "{\"customApiKeyResponses\":{\"approved\":[\"abcdefghijKLMNOPQRST\"]}}", 0600);
    ASSERT_TRUE(claude_approve_api_key(env));
    EXPECT_EQ(slurp(path), "{\"customApiKeyResponses\":{\"approved\":[\"abcdefghijKLMNOPQRST\"]}}");
    std::filesystem::remove(path);
  }

  // No key: nothing to answer. Answers of the wrong kind are refused whole.
  ASSERT_TRUE(claude_approve_api_key({{"CLAUDE_CONFIG_DIR", home_}}));
  EXPECT_EQ(names_in(home_), std::vector<std::string>{});
  for (const std::string odd : {R"({"customApiKeyResponses":[]})", R"({"customApiKeyResponses":{"approved":{}}})",
                                R"({"customApiKeyResponses":{"rejected":"x"}})"}) {
    tree_.file("home/.claude.json", odd, 0600);
    EXPECT_EQ(claude_approve_api_key(env).error().message(),
              "provider protocol error: Workspace trust requires a bounded regular private preferences file")
        << odd;
    EXPECT_EQ(slurp(home_ + "/.claude.json"), odd);
  }
  EXPECT_EQ(claude_approve_api_key({{"ANTHROPIC_API_KEY", key}}).error().message(),
            "provider protocol error: Workspace trust requires a private account home");
}

}  // namespace
}  // namespace zintu::providers::workspace_trust_test
