/*
 * Checks what install_opencode_inbox leaves behind in the directory and the environment it is
 * given. The control environment supplies the address and token, which end up as plugin options in
 * JSON. An environment that already holds OPENCODE_CLI_CONFIG_CONTENT gets a package and an edited
 * copy of that config; otherwise a module and a config file are written and OPENCODE_TUI_CONFIG
 * points to the latter. Existing files are not overwritten, so each successful installation needs
 * a fresh directory.
 */
#include "provider_terminals/opencode_inbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "provider_terminals/opencode_plugin_files.h"
#include "test_support.h"

namespace zintu::provider_terminals::opencode_inbox_test {
namespace {

namespace fs = std::filesystem;
using host::testing::mode_of;
using host::testing::outcome_message;
using host::testing::read_file;
using host::testing::TempDir;

const std::string kOpenCodeToken(64, 'e');

terminal::Env opencode_control(std::string address = "127.0.0.1:4100") {
  return {{"ZINTU_CONTROL_ADDR", std::move(address)}, {"ZINTU_CONTROL_TOKEN", kOpenCodeToken}};
}

TEST(OpenCodeInboxInstallTest, ModuleForm) {
  TempDir tmp;
  terminal::Env env{{"OTHER", "1"}};
  ASSERT_EQ(outcome_message(install_opencode_inbox(env, tmp.path().string(), opencode_control())), "ok");
  const fs::path module = tmp.path() / "zintu-terminal-inbox.mjs";
  const fs::path config = tmp.path() / "zintu-tui.json";
  // The environment gains the path of the config and nothing else; the token goes into the file,
  // and unrelated variables stay.
  EXPECT_EQ(env, (terminal::Env{{"OPENCODE_TUI_CONFIG", config.string()}, {"OTHER", "1"}}));
  EXPECT_EQ(read_file(config),
            R"({"plugin":[[")" + module.string() + R"(",{"port":4100,"token":")" + kOpenCodeToken + R"("}]]})");
  EXPECT_EQ(read_file(module), kOpenCodeInboxModule);
  // Mode 0600 limits both files to their owner, which matters for the config because it contains
  // the token.
  EXPECT_EQ(mode_of(module), 0600u);
  EXPECT_EQ(mode_of(config), 0600u);
  // A second installation into the same directory finds the files there.
  EXPECT_EQ(outcome_message(install_opencode_inbox(env, tmp.path().string(), opencode_control())),
            "File exists (os error 17)");
}

TEST(OpenCodeInboxInstallTest, StartScreenOptionsComeFromTheToolsArguments) {
  // Left without its closing brace so that each case can append its own options or just close the
  // object.
  const std::string head = R"({"port":4100,"token":")" + kOpenCodeToken + R"(")";
  struct Case {
    std::vector<std::string> args;
    std::string options;
  };
  // The model is split at its first slash, so "a/b/c" gives provider "a" and model "b/c". Agent
  // and model are passed on together or not at all: an agent alone, a model without a slash, or an
  // "--agent" with no value after it leaves just port and token. The variant is added when
  // present.
  const Case cases[] = {
      {{"--model", "loopback/loopback-1", "--variant", "low", "--agent", "build"},
       head + R"(,"agent":"build","model":{"providerID":"loopback","modelID":"loopback-1"},"variant":"low"})"},
      {{"--model", "a/b/c", "--agent", "plan"}, head + R"(,"agent":"plan","model":{"providerID":"a","modelID":"b/c"}})"},
      {{"--agent", "build"}, head + "}"},
      {{"--model", "nomodel", "--agent", "build"}, head + "}"},
      {{"--model", "a/b", "--agent"}, head + "}"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    terminal::Env env;
    ASSERT_EQ(outcome_message(install_opencode_inbox(env, tmp.path().string(), opencode_control(), c.args)), "ok");
    EXPECT_EQ(read_file(tmp.path() / "zintu-tui.json"),
              R"({"plugin":[[")" + (tmp.path() / "zintu-terminal-inbox.mjs").string() + R"(",)" + c.options + "]]}")
        << c.args.size();
  }
}

// The user's plugins "a" and "b" are dropped, not merged, while the key keeps its place between
// "model" and "agent".
TEST(OpenCodeInboxInstallTest, PackageFormReplacesPlugins) {
  TempDir tmp;
  terminal::Env env{{"OPENCODE_CLI_CONFIG_CONTENT", R"({"model":"m","plugins":["a","b"],"agent":{"x":1}})"}};
  ASSERT_EQ(outcome_message(install_opencode_inbox(env, tmp.path().string(), opencode_control())), "ok");
  const fs::path package = tmp.path() / "zintu-inbox";
  // A single variable means that OPENCODE_TUI_CONFIG is not set in this form.
  EXPECT_EQ(env.size(), 1u);
  EXPECT_EQ(env["OPENCODE_CLI_CONFIG_CONTENT"], R"({"model":"m","plugins":[{"package":")" + package.string() +
                                                    R"(","options":{"port":4100,"token":")" + kOpenCodeToken +
                                                    R"("}}],"agent":{"x":1}})");
  EXPECT_EQ(mode_of(package), 0700u);
  EXPECT_EQ(read_file(package / "package.json"),
            R"({"name":"zintu-inbox","version":"0.0.0","type":"module","exports":{"./tui":"./tui.js"}})");
  EXPECT_EQ(read_file(package / "opencode_inbox.mjs"), kOpenCodeInboxModule);
  EXPECT_EQ(read_file(package / "tui.js"), kOpenCodePackageEntry);
  for (const char* name : {"package.json", "opencode_inbox.mjs", "tui.js"}) EXPECT_EQ(mode_of(package / name), 0600u);

  TempDir other;
  // A config of JSON null is treated like an empty object, not refused.
  terminal::Env null_config{{"OPENCODE_CLI_CONFIG_CONTENT", "null"}};
  ASSERT_TRUE(install_opencode_inbox(null_config, other.path().string(), opencode_control()));
  EXPECT_TRUE(null_config["OPENCODE_CLI_CONFIG_CONTENT"].starts_with(R"({"plugins":[{"package":")"));
}

TEST(OpenCodeInboxInstallTest, Refusals) {
  TempDir tmp;
  struct Case {
    terminal::Env control;
    terminal::Env env;
    std::string_view want;
  };
  const Case cases[] = {
      {{{"ZINTU_CONTROL_TOKEN", kOpenCodeToken}}, {}, "Missing terminal inbox address"},
      {opencode_control("127.0.0.2:4100"), {}, "Invalid terminal inbox address"},
      {opencode_control("[::1]:4100"), {}, "Invalid terminal inbox address"},
      {opencode_control("localhost:4100"), {}, "invalid socket address syntax"},
      {{{"ZINTU_CONTROL_ADDR", "127.0.0.1:4100"}}, {}, "Missing terminal inbox token"},
      {opencode_control(), {{"OPENCODE_CLI_CONFIG_CONTENT", "{"}}, "EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& k : cases) {
    // Installation works on a copy so that it can be compared with the original: a refusal must
    // leave the environment as it was.
    terminal::Env env = k.env;
    EXPECT_EQ(outcome_message(install_opencode_inbox(env, tmp.path().string(), k.control)), k.want);
    EXPECT_EQ(env, k.env);
  }
  // One directory serves all the cases, so a file left by any of them would show here. This covers
  // the broken config as well, which is parsed before the package is created.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing written before the checks pass";
}

}  // namespace
}  // namespace zintu::provider_terminals::opencode_inbox_test
