#include "zintu/runtime_files/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "terminal/test_dirs.h"

namespace zintu::providers::environment_test {
namespace {

using terminal::testing::TempTree;

std::string error_of(const LaunchResult<Env>& r) { return r ? "ok" : r.error().message(); }

LaunchAccount api_key(std::string variable, std::string home, std::optional<ApiEndpoint> endpoint = std::nullopt) {
  return LaunchAccount{LaunchAccount::ApiKey{"Key", std::move(variable), "k-1", std::move(home), std::move(endpoint)}};
}
LaunchAccount home_account(std::string home) { return LaunchAccount{LaunchAccount::Home{"Home", std::move(home)}}; }
const LaunchAccount kDefault{LaunchAccount::Default{}};

TEST(EnvironmentTest, BaseLaunchEnv) {
  EXPECT_EQ(base_launch_env({}), (Env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));
  EXPECT_EQ(base_launch_env({{"PATH", ""}, {"TZ", ""}, {"HOME", "/home/u"}}),
            (Env{{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));
  const Env host = {{"PATH", "/opt/bin"},    {"LANG", "en_US.\xff"}, {"TERM", "xterm"},
                    {"SECRET", "x"},          {"SSH_AUTH_SOCK", "/s"},  {"XDG_RUNTIME_DIR", "/run/u"},
                    {"NODE_OPTIONS", "--x"}};
  EXPECT_EQ(base_launch_env(host), (Env{{"LANG", "en_US.\uFFFD"},
                                        {"PATH", "/opt/bin"},
                                        {"SSH_AUTH_SOCK", "/s"},
                                        {"TERM", "xterm"},
                                        {"XDG_RUNTIME_DIR", "/run/u"}}));
  // The process's own environment is the default input.
  terminal::testing::EnvVar lang("LANG", "C.UTF-8");
  EXPECT_EQ(base_launch_env().at("LANG"), "C.UTF-8");
  EXPECT_EQ(host_environment().at("LANG"), "C.UTF-8");
}

TEST(EnvironmentTest, ReservedNames) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  const Case cases[] = {
      {"CLAUDE_CONFIG_DIR", true}, {"CLAUDE_CONFIG_DIRX", false}, {"NODE_OPTIONS", true},  {"CLAUDECODE", true},
      {"MCP_", true},              {"MCP_SERVERS", true},         {"MCP", false},          {"RUVO_X", true},
      {"ZINTU_DATA_DIR", true},    {"zintu_x", false},            {"GOOGLE_CLOUD", true},  {"XAI_", true},
      {"OPENAI", false},           {"MY_OPENAI_KEY", false},      {"VAZA_X", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_reserved_provider_env_name(c.name), c.reserved) << c.name;
}

TEST(EnvironmentTest, AccountLaunchEnv) {
  struct Case {
    Provider provider;
    LaunchAccount account;
    Env host;
    Env want;
  };
  const Case cases[] = {
      {Provider::Codex, kDefault, {{"HOME", "/home/u"}}, {}},
      {Provider::Grok, kDefault, {{"HOME", "/home/u"}}, {{"GROK_AUTH_PATH", "/home/u/.grok/auth.json"}}},
      {Provider::Codex, home_account("/h"), {}, {{"CODEX_HOME", "/h"}}},
      {Provider::Claude, home_account("/h"), {}, {{"CLAUDE_CONFIG_DIR", "/h"}}},
      {Provider::Grok, home_account("/h/"), {}, {{"GROK_AUTH_PATH", "/h/auth.json"}, {"GROK_HOME", "/h/"}}},
      {Provider::Antigravity,
       home_account("/h"),
       {},
       {{"AGY_CLI_DISABLE_AUTO_UPDATE", "1"}, {"HOME", "/h"}, {"SSH_CONNECTION", "zintu-private-account"}}},
      {Provider::OpenCode,
       home_account("/h"),
       {},
       {{"XDG_CACHE_HOME", "/h/cache"},
        {"XDG_CONFIG_HOME", "/h/config"},
        {"XDG_DATA_HOME", "/h/data"},
        {"XDG_STATE_HOME", "/h/state"}}},
      {Provider::Cursor,
       home_account("/h"),
       {},
       {{"AGENT_CLI_CREDENTIAL_STORE", "file"}, {"HOME", "/h"}, {"XDG_CONFIG_HOME", "/h/.config"}}},
      {Provider::Grok, api_key("XAI_API_KEY", "/k"), {}, {{"GROK_HOME", "/k"}, {"XAI_API_KEY", "k-1"}}},
      {Provider::OpenCode,
       api_key("GROQ_API_KEY", "/k"),
       {},
       {{"GROQ_API_KEY", "k-1"},
        {"XDG_CACHE_HOME", "/k/cache"},
        {"XDG_CONFIG_HOME", "/k/config"},
        {"XDG_DATA_HOME", "/k/data"},
        {"XDG_STATE_HOME", "/k/state"}}},
      {Provider::Claude,
       api_key("ANTHROPIC_API_KEY", "/k", ApiEndpoint{"https://gw.example", {{"x-a", "1"}}, {}, std::nullopt}),
       {},
       {{"ANTHROPIC_API_KEY", "k-1"},
        {"ANTHROPIC_BASE_URL", "https://gw.example"},
        {"ANTHROPIC_CUSTOM_HEADERS", "x-a: 1"},
        {"CLAUDE_CONFIG_DIR", "/k"}}},
  };
  for (const Case& c : cases) {
    auto env = account_launch_env(c.provider, c.account, c.host);
    ASSERT_TRUE(env) << provider_id(c.provider) << ": " << env.error().message();
    EXPECT_EQ(*env, c.want) << provider_id(c.provider);
  }
}

TEST(EnvironmentTest, AccountLaunchEnvRefusals) {
  struct Case {
    Provider provider;
    LaunchAccount account;
    std::string want;
  };
  const Case cases[] = {
      {Provider::Grok, kDefault, "invalid path: HOME is not set; cannot locate ~/.grok"},
      {Provider::Claude, api_key("OPENAI_API_KEY", "/k"),
       "invalid environment variable: OPENAI_API_KEY is not an accepted API key variable for claude"},
      {Provider::Codex, api_key("GROQ_API_KEY", "/k"),
       "invalid environment variable: GROQ_API_KEY is not an accepted API key variable for codex"},
      {Provider::Codex, home_account("rel/home"), "invalid path: account home must be absolute: rel/home"},
      {Provider::Codex, home_account("/h/\xff"), "invalid path: /h/\uFFFD is not UTF-8"},
      {Provider::Codex, api_key("OPENAI_API_KEY", "/k", ApiEndpoint{"https://h/", {}, {}, std::nullopt}),
       "invalid endpoint: base URL is not normalized; build the endpoint with ApiEndpoint::new"},
      {Provider::Antigravity, api_key("GEMINI_API_KEY", "/k", ApiEndpoint{"https://h", {}, {}, std::nullopt}),
       "antigravity does not support a custom API endpoint"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(account_launch_env(c.provider, c.account, Env{{"HOME", ""}})), c.want)
        << provider_id(c.provider);
  }
}

TEST(EnvironmentTest, StateRoots) {
  const Env host = {{"HOME", "/home/u"}};
  EXPECT_EQ(provider_state_roots(Provider::Codex, kDefault, host), (std::vector<std::string>{"/home/u/.codex"}));
  EXPECT_EQ(provider_state_roots(Provider::Antigravity, kDefault, host),
            (std::vector<std::string>{"/home/u/.gemini"}));
  EXPECT_EQ(provider_state_roots(Provider::Cursor, kDefault, host), (std::vector<std::string>{"/home/u/.cursor"}));
  EXPECT_EQ(provider_state_roots(Provider::OpenCode, kDefault, host),
            (std::vector<std::string>{"/home/u/.local/share/opencode", "/home/u/.config/opencode",
                                      "/home/u/.cache/opencode", "/home/u/.local/state/opencode"}));
  EXPECT_EQ(provider_state_roots(Provider::OpenCode, kDefault, {}), std::vector<std::string>{});
  EXPECT_EQ(provider_state_roots(Provider::Claude, home_account("/a"), host), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(provider_state_roots(Provider::Grok, api_key("XAI_API_KEY", "/k"), host),
            (std::vector<std::string>{"/k"}));
}

TEST(EnvironmentTest, RunLaunchEnvMakesThePrivateTemporaryFolder) {
  TempTree tree;
  const std::string state = tree.dir("state");
  const Env host = {{"HOME", "/home/u"}, {"TMPDIR", "/tmp"}};
  auto claude = run_launch_env(Provider::Claude, home_account("/acct"), state, host);
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ(*claude, (Env{{"CLAUDE_CODE_TMPDIR", state + "/tmp"},
                          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                          {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
                          {"CLAUDE_CONFIG_DIR", "/acct"},
                          {"DISABLE_AUTOUPDATER", "1"},
                          {"HOME", "/home/u"},
                          {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                          {"TMPDIR", state + "/tmp"},
                          {"npm_config_cache", state + "/tmp/npm"},
                          {"npm_config_update_notifier", "false"}}));
  EXPECT_TRUE(std::filesystem::is_directory(state + "/tmp"));

  const std::string state2 = tree.path("fresh/state");
  auto codex = run_launch_env(Provider::Codex, kDefault, state2, host);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->at("TMPDIR"), state2 + "/tmp");
  EXPECT_FALSE(codex->contains("CLAUDE_CODE_TMPDIR"));
  EXPECT_TRUE(std::filesystem::is_directory(state2 + "/tmp"));

  // The account's variables win over the host's.
  auto agy = run_launch_env(Provider::Antigravity, home_account("/acct"), state, host);
  EXPECT_EQ(agy->at("HOME"), "/acct");
  // Every tool's own updater is off, whatever its account; Codex's is off
  // in its terminal's preferences instead.
  for (const auto& [provider, variable] : {std::pair{Provider::OpenCode, "OPENCODE_DISABLE_AUTOUPDATE"},
                                          std::pair{Provider::Antigravity, "AGY_CLI_DISABLE_AUTO_UPDATE"},
                                          std::pair{Provider::Claude, "DISABLE_AUTOUPDATER"}}) {
    auto env = run_launch_env(provider, kDefault, state, host);
    ASSERT_TRUE(env) << variable;
    EXPECT_EQ(env->at(variable), "1") << variable;
  }

  EXPECT_EQ(error_of(run_launch_env(Provider::Codex, kDefault, "rel", host)),
            "invalid path: state_dir/tmp must be absolute: rel/tmp");
  EXPECT_EQ(error_of(run_launch_env(Provider::Grok, kDefault, state, {})),
            "invalid path: HOME is not set; cannot locate ~/.grok");
  tree.file("blocked");
  EXPECT_EQ(error_of(run_launch_env(Provider::Codex, kDefault, tree.path("blocked"), host)),
            "io error: Not a directory (os error 20)");
}

// An npm installation of Codex: {prefix}/lib/node_modules/@openai/codex with
// bin/codex.js, and its platform package nested or beside it.
class CodexPackageTest : public ::testing::Test {
 protected:
  std::string package() { return tree_.path("lib/node_modules/@openai/codex"); }
  std::string launcher() { return package() + "/bin/codex.js"; }
  void write_codex(const std::string& optional_dependencies) {
    tree_.file("lib/node_modules/@openai/codex/bin/codex.js", "#!/usr/bin/env node\n", 0755);
    tree_.file("lib/node_modules/@openai/codex/package.json",
               R"({"name":"@openai/codex","bin":{"codex":"bin/codex.js"},"optionalDependencies":{)" +
                   optional_dependencies + "}}");
  }
  void write_platform(const std::string& rel, const std::string& name, const std::string& version) {
    tree_.file(rel + "/package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    tree_.file(rel + "/vendor/codex", "\x7f" "ELF", 0755);
  }
  TempTree tree_;
};

TEST_F(CodexPackageTest, NativeExecutableGivesItsFolderOnly) {
  const std::string native = tree_.file("bin/codex", "\x7f" "ELF", 0755);
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, native), (std::vector<std::string>{tree_.path("bin")}));
  // A link to the launcher is resolved; another provider never looks further.
  write_codex(R"("@openai/codex-linux-x64":"1.0.0")");
  ASSERT_EQ(::symlink(launcher().c_str(), tree_.path("bin/codex-link").c_str()), 0);
  EXPECT_EQ(find_codex_native_binary(Provider::Claude, tree_.path("bin/codex-link")),
            (std::vector<std::string>{package() + "/bin"}));
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, tree_.path("missing/codex")),
            (std::vector<std::string>{tree_.path("missing")}));
}

TEST_F(CodexPackageTest, PlatformPackageLayouts) {
  const std::string nested = "lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64";
  const std::string sibling = "lib/node_modules/@openai/codex-linux-x64";
  write_codex(R"("@openai/codex-linux-x64":"1.2.3")");
  // No platform package yet: the launcher's folder and the package.
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()),
            (std::vector<std::string>{package() + "/bin", package()}));

  write_platform(sibling, "@openai/codex-linux-x64", "1.2.3");
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()),
            (std::vector<std::string>{package() + "/bin", package(), tree_.path(sibling)}));

  // The nested one comes first; a wrong version is passed over.
  write_platform(nested, "@openai/codex-linux-x64", "9.9.9");
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()).back(), tree_.path(sibling));
  write_platform(nested, "@openai/codex-linux-x64", "1.2.3");
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()).back(), tree_.path(nested));
}

TEST_F(CodexPackageTest, NpmAliasAndLinkedPlatformPackage) {
  const std::string sibling = "lib/node_modules/@openai/codex-linux-x64";
  write_codex(R"("@openai/codex-linux-x64":"npm:@openai/codex@0.9.0-linux-x64")");
  write_platform("elsewhere/platform", "@openai/codex", "0.9.0-linux-x64");
  ASSERT_EQ(::symlink(tree_.path("elsewhere/platform").c_str(), tree_.path(sibling).c_str()), 0);
  // Reached through a link: not returned, though the package itself still is.
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()),
            (std::vector<std::string>{package() + "/bin", package()}));

  ASSERT_EQ(::unlink(tree_.path(sibling).c_str()), 0);
  write_platform(sibling, "@openai/codex-linux-x64", "0.9.0-linux-x64");
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()).size(), 2u) << "the alias names @openai/codex";
  write_platform(sibling, "@openai/codex", "0.9.0-linux-x64");
  EXPECT_EQ(find_codex_native_binary(Provider::Codex, launcher()).back(), tree_.path(sibling));
}

TEST_F(CodexPackageTest, PackageManifests) {
  const std::string base = "{\"name\":\"x\",\"pad\":\"";
  const auto manifest_of_size = [&](std::size_t size) { return base + std::string(size - base.size() - 2, 'p') + "\"}"; };
  tree_.file("exact/package.json", manifest_of_size(65536));
  tree_.file("over/package.json", manifest_of_size(65537));
  tree_.file("bad/package.json", "{not json");
  tree_.file("target/package.json", R"({"name":"t"})");
  tree_.dir("linked");
  ASSERT_EQ(::symlink(tree_.path("target/package.json").c_str(), tree_.path("linked/package.json").c_str()), 0);
  tree_.dir("folder/package.json");

  ASSERT_TRUE(read_package_json(tree_.path("exact")));
  EXPECT_EQ(read_package_json(tree_.path("exact"))->as_object().find("name")->as_string(), "x");
  EXPECT_FALSE(read_package_json(tree_.path("over")));
  EXPECT_FALSE(read_package_json(tree_.path("bad")));
  EXPECT_FALSE(read_package_json(tree_.path("linked")));
  EXPECT_FALSE(read_package_json(tree_.path("folder")));
  EXPECT_FALSE(read_package_json(tree_.path("missing")));
  EXPECT_TRUE(read_package_json(tree_.path("target")));

  EXPECT_TRUE(is_scoped_package_dir("/p/node_modules/@openai/codex", "codex"));
  EXPECT_FALSE(is_scoped_package_dir("/p/node_modules/@other/codex", "codex"));
  EXPECT_FALSE(is_scoped_package_dir("/p/lib/@openai/codex", "codex"));
  EXPECT_FALSE(is_scoped_package_dir("/p/node_modules/@openai/codex", "codex-linux-x64"));
  EXPECT_FALSE(is_scoped_package_dir("@openai/codex", "codex"));
}

}  // namespace
}  // namespace zintu::providers::environment_test
