/*
 * Checks the two writers of OpenCode's configuration, the model id check, the plugin lock recorder
 * and the reader of an account's own configuration, with real files in a temporary tree. The
 * writers take an environment map, put their documents under the state folder and add the
 * variables that lead OpenCode there. The second writer also draws on the account's configuration,
 * found through the home variables of that same map, so what a test puts in the map decides the
 * result. Documents are compared as text, which fixes key order as well as content.
 */
#include "zintu/providers/opencode_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::providers::opencode_config_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

const std::string kBound = "invalid path: OpenCode account configuration must be bounded JSON or JSONC.";

// Parsing and writing again drops the layout but keeps the key order, so an indented file can be
// compared with a one-line string.
std::string compact(std::string_view text) { return json::to_text(json::parse_value(text).value()); }

class OpenCodeConfigTest : public ::testing::Test {
 protected:
  OpenCodeConfigTest() : state_(tree_.dir("state")) {}
  // Must stay declared before state_: members are initialised in declaration order, and state_
  // takes its folder from this tree.
  TempTree tree_;
  std::string state_;
};

TEST_F(OpenCodeConfigTest, ProtocolOneDocuments) {
  Env env;
  ASSERT_TRUE(write_opencode_config(false, false, std::nullopt, state_, env, std::nullopt));
  EXPECT_EQ(slurp(state_ + "/opencode.json"),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"permission\": {\n    \"edit\": \"deny\",\n"
            "    \"bash\": \"deny\",\n    \"webfetch\": \"allow\"\n  }\n}");
  EXPECT_EQ(env, (Env{{"OPENCODE_CONFIG", state_ + "/opencode.json"}}));

  // The environment is given as B, A and expected as A, B; the command becomes one array, the
  // program first and its arguments after it. "send" leaves no trace in the document.
  const McpBridge bridge{"zintu", "/opt/zintu-host", {"mcp", "--agent"}, {"send"}, {{"B", "2"}, {"A", "1"}}};
  ASSERT_TRUE(write_opencode_config(true, true, bridge, state_, env, std::string("be brief")));
  EXPECT_EQ(slurp(state_ + "/opencode.json"),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"permission\": {\n    \"edit\": \"allow\",\n"
            "    \"bash\": \"allow\",\n    \"webfetch\": \"allow\"\n  },\n  \"mcp\": {\n    \"zintu\": {\n"
            "      \"type\": \"local\",\n      \"command\": [\n        \"/opt/zintu-host\",\n        \"mcp\",\n"
            "        \"--agent\"\n      ],\n      \"environment\": {\n        \"A\": \"1\",\n        \"B\": \"2\"\n      },\n"
            "      \"enabled\": true\n    }\n  },\n  \"instructions\": [\n    \"" +
                state_ + "/zintu-instructions.md\"\n  ]\n}");
  EXPECT_EQ(slurp(state_ + "/zintu-instructions.md"), "be brief");
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/opencode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OpenCodeConfigTest, ProtocolTwoDocument) {
  // Of these keys the model survives, theme is dropped, and permission is written anew, behind the
  // model and $schema.
  tree_.file("cfg/opencode/opencode.json", R"({"permission":{"edit":"allow"},"model":"a/b","theme":"x"})");
  Env env{{"XDG_CONFIG_HOME", tree_.path("cfg")}};
  ASSERT_TRUE(write_opencode_config_v2(std::nullopt, std::nullopt, false, true, std::nullopt, state_, env,
                                       std::nullopt));
  const std::string file = slurp(state_ + "/opencode.json");
  EXPECT_EQ(compact(file),
            R"({"model":"a/b","$schema":"https://opencode.ai/config.json","permission":{"edit":"allow","bash":"deny","webfetch":"allow"},"update":"disable","default_agent":"build"})");
  EXPECT_EQ(env.at("OPENCODE_CONFIG_CONTENT"), compact(file));
  // The inline document was checked above, so it is compared with itself here; the point is the
  // rest of the map, where an extra or missing variable fails.
  EXPECT_EQ(env, (Env{{"OPENCODE_CONFIG", state_ + "/opencode.json"},
                      {"OPENCODE_CONFIG_CONTENT", env.at("OPENCODE_CONFIG_CONTENT")},
                      {"OPENCODE_CONFIG_DIR", state_ + "/opencode-config"},
                      {"OPENCODE_CONFIG_PROJECT_DISABLE", "1"},
                      {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
                      {"XDG_CONFIG_HOME", tree_.path("cfg")},
                      {"XDG_STATE_HOME", state_ + "/opencode-state"}}));
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/opencode-config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The model and its effort.
  struct Case {
    std::optional<std::string> model;
    std::optional<EffortLevel> effort;
    std::string want;
  };
  // An effort replaces a suffix already in the id, so #low with Max gives #max; without an effort
  // the suffix stays.
  const Case cases[] = {{"openai/gpt-5", EffortLevel::High, "openai/gpt-5#high"},
                        {"openai/gpt-5#low", EffortLevel::Max, "openai/gpt-5#max"},
                        {"openai/gpt-5#low", std::nullopt, "openai/gpt-5#low"}};
  for (const Case& c : cases) {
    // An empty map names no home, so no account model comes in and the chosen one is written last.
    Env e;
    ASSERT_TRUE(write_opencode_config_v2(c.model, c.effort, true, true, std::nullopt, state_, e, std::nullopt));
    EXPECT_EQ(compact(e.at("OPENCODE_CONFIG_CONTENT")),
              R"({"$schema":"https://opencode.ai/config.json","permission":{"edit":"allow","bash":"allow","webfetch":"allow"},"update":"disable","default_agent":"build","model":")" +
                  c.want + "\"}")
        << c.want;
  }
  Env e;
  EXPECT_EQ(write_opencode_config_v2(std::nullopt, EffortLevel::Low, true, true, std::nullopt, state_, e, std::nullopt)
                .error()
                .message(),
            "invalid model: Choose an OpenCode model before selecting its reasoning effort.");
}

TEST_F(OpenCodeConfigTest, ModelIds) {
  for (std::string ok : {"openai/gpt-5", "openrouter/anthropic/claude", "a/b#high"}) {
    EXPECT_TRUE(check_opencode_model_id(ok)) << ok;
  }
  // Both sides of the first slash need text, and a slash behind # does not count, which is why
  // a#b/c fails. Further slashes, as in openrouter/anthropic/claude, are fine.
  for (std::string bad : {"gpt-5", "/gpt-5", "openai/", "a#b/c"}) {
    EXPECT_EQ(check_opencode_model_id(bad).error().message(),
              "invalid model: OpenCode model ids use the provider/model form, got `" + bad + "`");
  }
  EXPECT_TRUE(check_opencode_model_id(std::nullopt));
}

TEST_F(OpenCodeConfigTest, PluginKitRecordedWhereNoLockIs) {
  const std::string lock =
      R"({"name":"opencode-config","lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})";
  // The home's configuration folder, made when missing, and the folder
  // OPENCODE_CONFIG_DIR names.
  const std::string config_dir = tree_.dir("run/opencode-config");
  Env env{{"XDG_CONFIG_HOME", tree_.path("identity/config")}, {"OPENCODE_CONFIG_DIR", config_dir}};
  ASSERT_TRUE(record_opencode_plugin_kit(env));
  for (const std::string& folder : {tree_.path("identity/config/opencode"), config_dir}) {
    EXPECT_EQ(slurp(folder + "/package-lock.json"), lock) << folder;
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/node_modules").c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::stat((folder + "/package-lock.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A lock already there is OpenCode's: nothing of that folder changes.
  const std::string own = tree_.file("home/.config/opencode/package-lock.json", R"({"packages":{}})");
  ASSERT_TRUE(record_opencode_plugin_kit(Env{{"HOME", tree_.path("home")}}));
  EXPECT_EQ(slurp(own), R"({"packages":{}})");
  EXPECT_NE(::access(tree_.path("home/.config/opencode/node_modules").c_str(), F_OK), 0);

  // Without a home only OPENCODE_CONFIG_DIR is a folder of OpenCode's.
  const std::string alone = tree_.dir("alone");
  ASSERT_TRUE(record_opencode_plugin_kit(Env{{"OPENCODE_CONFIG_DIR", alone}}));
  EXPECT_EQ(slurp(alone + "/package-lock.json"), lock);
}

TEST_F(OpenCodeConfigTest, AccountConfiguration) {
  // The reader also writes to the map: even without a home it sets OPENCODE_CONFIG_DIR under the
  // state folder.
  Env none;
  EXPECT_EQ(json::to_text(read_opencode_account_config(none, state_).value()), "{}");
  EXPECT_EQ(none, (Env{{"OPENCODE_CONFIG_DIR", state_ + "/opencode-config"}}));

  tree_.file("home/.config/opencode/opencode.json",
             R"({"model":"a/b","provider":{"x":{"options":{"k1":1}}},"permission":{"bash":"allow"}})");
  // Merged over opencode.json: objects join key by key, so k1 and k2 both stay, while the scalar
  // model is replaced and moves behind provider. permission is dropped. The string k2 holds
  // comment marks and ends in an escaped backslash, so comment stripping has to know where strings
  // begin and end.
  tree_.file("home/.config/opencode/opencode.jsonc",
             "{\"model\": \"c/d\", // the default\n"
             "  /* block */ \"provider\": {\"x\": {\"options\": {\"k2\": \"http://h/*x*/\\\\\"},},},\n"
             "  \"providers\": [\"p\",],\n}");
  Env env{{"HOME", tree_.path("home")}};
  EXPECT_EQ(json::to_text(read_opencode_account_config(env, state_).value()),
            R"({"provider":{"x":{"options":{"k1":1,"k2":"http://h/*x*/\\"}}},"model":"c/d","providers":["p"]})");

  struct Case {
    std::string content;
    std::string want;  // the result, or the error
  };
  // A document that is valid but no object counts as empty, while a null value inside an object is
  // kept. The size limit is 1048576 bytes: 2 + 1048574 just fits, 2 + 1048575 is refused even
  // though the surplus is blank.
  const Case cases[] = {
      {"[]", "{}"},
      {"\"text\"", "{}"},
      {R"({"model":null})", R"({"model":null})"},
      {"{\"a\":1} /* open", kBound},
      {"{", kBound},
      {"{}" + std::string(1048574, ' '), "{}"},
      {"{}" + std::string(1048575, ' '), kBound},
  };
  // Left in place, its c/d and k2 would be merged into the results of the cases below.
  std::filesystem::remove(tree_.path("home/.config/opencode/opencode.jsonc"));
  for (const Case& c : cases) {
    tree_.file("home/.config/opencode/opencode.json", c.content);
    auto result = read_opencode_account_config(env, state_);
    EXPECT_EQ(result ? json::to_text(*result) : result.error().message(), c.want) << c.content.substr(0, 40);
  }
  std::filesystem::remove(tree_.path("home/.config/opencode/opencode.json"));
  // The name must be free for symlink, hence the removal above. A linked configuration gives an Io
  // error instead of an empty object.
  ASSERT_EQ(::symlink("/etc/hostname", tree_.path("home/.config/opencode/opencode.json").c_str()), 0);
  EXPECT_EQ(read_opencode_account_config(env, state_).error().kind(), LaunchError::Kind::Io);
}

}  // namespace
}  // namespace zintu::providers::opencode_config_test
