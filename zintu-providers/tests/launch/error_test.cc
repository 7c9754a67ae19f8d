/*
 * Pins down the small building blocks of a launch: error messages and kinds, provider names,
 * directory checks, effort levels and provider profiles. Many checks are tables comparing exact
 * text, order included. The path tests work on real files in a TempTree, one per test, so they
 * share no state. Several expected messages carry Linux errno texts and numbers.
 */
#include "zintu/launch/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "terminal/test_dirs.h"
#include "zintu/json/reader.h"
#include "zintu/launch/effort.h"
#include "zintu/launch/profile.h"

namespace zintu::providers::error_test {
namespace {

using terminal::testing::TempTree;

TEST(LaunchErrorTest, DisplaysEveryVariant) {
  struct Case {
    LaunchError error;
    std::string_view want;
  };
  // An error built from an errno shows the system's text and number, here 2 for ENOENT, while
  // io_other carries only its own text. The JSON error comes from really parsing an unclosed "{",
  // so its position wording belongs to the JSON reader.
  const Case cases[] = {
      {LaunchError::not_installed(Provider::Antigravity, "install it"), "antigravity is not installed: install it"},
      {LaunchError::account_required(), "an account must be selected before launching a provider"},
      {LaunchError::login_requires_labeled_account(),
       "login requires a labeled Zintu-owned account home, never the user's default account"},
      {LaunchError::unsupported(Provider::Cursor, "a custom API endpoint"),
       "cursor does not support a custom API endpoint"},
      {LaunchError::unsupported_effort(Provider::Grok, EffortLevel::Minimal), "grok does not accept effort `minimal`"},
      {LaunchError::invalid_model("m"), "invalid model: m"},
      {LaunchError::invalid_env_var("v"), "invalid environment variable: v"},
      {LaunchError::invalid_endpoint("e"), "invalid endpoint: e"},
      {LaunchError::invalid_path("p"), "invalid path: p"},
      {LaunchError::sandbox_unavailable(), "a confined launch was requested but no sandbox is available"},
      {LaunchError::protocol("x"), "provider protocol error: x"},
      {LaunchError::timeout(), "timed out waiting for the provider"},
      {LaunchError::io(ENOENT), "io error: No such file or directory (os error 2)"},
      {LaunchError::io_other("stdin already closed"), "io error: stdin already closed"},
      {LaunchError::json(json::parse_value("{").error()), "json error: EOF while parsing an object at line 1 column 1"},
  };
  // The variants stand in declaration order; Io appears twice.
  const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 13};
  // The two arrays are matched by position and the bound comes from cases alone, so a new case
  // needs its kind at the same index. Both have 15 entries now.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.message(), cases[i].want);
    EXPECT_EQ(static_cast<int>(cases[i].error.kind()), kinds[i]) << cases[i].want;
  }
}

TEST(LaunchErrorTest, ProviderIdentifiersAndCommandNames) {
  struct Case {
    Provider provider;
    std::string_view id;
    std::string_view command;
  };
  // The identifier and the command differ for two providers: antigravity runs as agy and cursor as
  // cursor-agent. Code that starts a program therefore cannot use the identifier in place of the
  // command.
  const Case cases[] = {
      {Provider::Codex, "codex", "codex"},       {Provider::Claude, "claude", "claude"},
      {Provider::Grok, "grok", "grok"},          {Provider::Antigravity, "antigravity", "agy"},
      {Provider::OpenCode, "opencode", "opencode"}, {Provider::Cursor, "cursor", "cursor-agent"},
  };
  // Stops here when the counts differ, since the loop indexes both arrays with the same i. The
  // comparison inside also fixes the order of kAllProviders.
  ASSERT_EQ(std::size(kAllProviders), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(kAllProviders[i], cases[i].provider);
    EXPECT_EQ(provider_id(cases[i].provider), cases[i].id);
    EXPECT_EQ(provider_command_name(cases[i].provider), cases[i].command);
  }
}

TEST(LaunchErrorTest, RequireDirectory) {
  TempTree tree;
  const std::string dir = tree.dir("work");
  const std::string file = tree.file("plain.txt");
  // The link points at the absolute path of the directory, so it resolves whatever the working
  // directory is.
  ASSERT_EQ(::symlink(dir.c_str(), tree.path("link").c_str()), 0);

  EXPECT_EQ(require_directory(dir, "cwd").value(), dir);
  // Links are followed and the path comes back as written, not canonical.
  EXPECT_EQ(require_directory(tree.path("link"), "cwd").value(), tree.path("link"));
  // The ".." stays in the result, so callers must not compare returned paths as if equal text were
  // the only way to name one directory.
  EXPECT_EQ(require_directory(tree.path("work/../work"), "cwd").value(), tree.path("work/../work"));

  struct Bad {
    std::string path;
    std::string want;
  };
  // Being absolute is checked first, so the empty path gets that message. A regular file and a
  // missing path share one message. In the last row the byte 0xff is not UTF-8 and is shown as
  // U+FFFD, the bytes EF BF BD.
  const Bad bad[] = {
      {"relative/dir", "invalid path: cwd must be absolute: relative/dir"},
      {"", "invalid path: cwd must be absolute: "},
      {file, "invalid path: cwd is not a directory: " + file},
      {tree.path("missing"), "invalid path: cwd is not a directory: " + tree.path("missing")},
      {"rel\xff", "invalid path: cwd must be absolute: rel\xEF\xBF\xBD"},
  };
  for (const Bad& b : bad) {
    auto r = require_directory(b.path, "cwd");
    ASSERT_FALSE(r) << b.path;
    EXPECT_EQ(r.error().kind(), LaunchError::Kind::InvalidPath);
    EXPECT_EQ(r.error().message(), b.want) << b.path;
  }
}

TEST(LaunchErrorTest, EnsureStateDir) {
  TempTree tree;
  const std::string existing = tree.dir("state");
  // The file inside proves that an existing directory is accepted as it is, not emptied or created
  // anew.
  tree.file("state/keep.txt", "kept");
  EXPECT_EQ(ensure_state_dir(existing, "state_dir").value(), existing);
  EXPECT_TRUE(std::filesystem::exists(tree.path("state/keep.txt")));

  // None of the three levels exists yet, so the missing parents have to be created as well.
  const std::string nested = tree.path("a/b/c");
  EXPECT_EQ(ensure_state_dir(nested, "state_dir").value(), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  auto relative = ensure_state_dir("a/b", "state_dir");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "invalid path: state_dir must be absolute: a/b");

  // A file in the way cannot become a directory.
  const std::string file = tree.file("blocker");
  // The path is absolute and so passes the form check; creating it then fails in the system with
  // ENOTDIR, 20 on Linux. That is why the kind is Io and not InvalidPath.
  auto blocked = ensure_state_dir(file + "/sub", "state_dir");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), LaunchError::Kind::Io);
  EXPECT_EQ(blocked.error().message(), "io error: Not a directory (os error 20)");
}

TEST(LaunchErrorTest, OsStrToUtf8) {
  EXPECT_EQ(os_str_to_utf8("/home/zoë").value(), "/home/zoë");
  // Each of the two bad bytes becomes its own U+FFFD, but only in the message. The conversion
  // itself fails, so a caller never gets an altered path that could name another file.
  auto bad = os_str_to_utf8("/home/\xff\xfe/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid path: /home/\xEF\xBF\xBD\xEF\xBF\xBD/x is not UTF-8");
}

TEST(EffortTest, ParseEffort) {
  struct Case {
    std::string_view text;
    std::optional<EffortLevel> want;
  };
  // Matching trims outer whitespace, Unicode blanks included, and ignores ASCII case, but the rest
  // must be exact: "x-high" and "x high" are not xhigh. "none" and "default" exist as host efforts
  // but are not levels.
  const Case cases[] = {
      {"minimal", EffortLevel::Minimal},
      {"  XHigh\t", EffortLevel::XHigh},
      {"ULTRA", EffortLevel::Ultra},
      {"\u3000max\u00a0", EffortLevel::Max},
      {"x-high", std::nullopt},
      {"x high", std::nullopt},
      {"none", std::nullopt},
      {"default", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      // A Cyrillic о in place of the o.
      {"l\u043Ew", std::nullopt},
      // Only ASCII letters are lower-cased: the Kelvin sign does not become k.
      {"\u212Aigh", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_effort(c.text), c.want) << c.text;
  // Every level's own name must parse back to it, so a level added to the list without parser
  // support fails here.
  for (EffortLevel level : kAllEffortLevels) EXPECT_EQ(parse_effort(effort_name(level)), level);
}

TEST(EffortTest, HostEffortIsTheLevelPlusTwo) {
  EXPECT_EQ(to_effort(EffortLevel::Minimal), domain::Effort::Minimal);
  EXPECT_EQ(to_effort(EffortLevel::Ultra), domain::Effort::Ultra);
  // The way back is optional because the host type also has Default and None, which match no level
  // and give nullopt.
  EXPECT_EQ(effort_level(domain::Effort::XHigh), EffortLevel::XHigh);
  EXPECT_EQ(effort_level(domain::Effort::Default), std::nullopt);
  EXPECT_EQ(effort_level(domain::Effort::None), std::nullopt);
}

// Joins the names in stored order, as in "low,medium,high", so the comparison catches a changed
// order as well as a missing level.
std::string effort_list(const ProviderProfile& p) {
  std::string out;
  for (EffortLevel e : p.efforts) {
    if (!out.empty()) out += ',';
    out += effort_name(e);
  }
  return out;
}

TEST(ProfileTest, SixProfiles) {
  struct Case {
    Provider provider;
    std::string_view efforts;
    std::vector<std::string_view> keys;
    bool needs_confinement;
  };
  const Case cases[] = {
      {Provider::Codex, "minimal,low,medium,high,xhigh,max,ultra", {"OPENAI_API_KEY", "CODEX_API_KEY"}, false},
      {Provider::Claude, "low,medium,high,xhigh,max", {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}, true},
      {Provider::Grok, "low,medium,high,xhigh,max", {"XAI_API_KEY", "GROK_API_KEY"}, true},
      {Provider::Antigravity, "low,medium,high", {"GEMINI_API_KEY"}, true},
      {Provider::OpenCode,
       "minimal,low,medium,high,xhigh,max",
       {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY", "XAI_API_KEY",
        "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY", "MISTRAL_API_KEY", "GROQ_API_KEY"},
       true},
      {Provider::Cursor, "low,medium,high,xhigh,max", {"CURSOR_API_KEY"}, true},
  };
  for (const Case& c : cases) {
    const ProviderProfile& p = provider_profile(c.provider);
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(effort_list(p), c.efforts) << provider_id(c.provider);
    // Copied into a vector so that the lists compare element by element; the order of the key
    // variables therefore counts too.
    EXPECT_EQ(std::vector<std::string_view>(p.api_key_env.begin(), p.api_key_env.end()), c.keys);
    EXPECT_TRUE(p.supports_mcp_bridge);
    EXPECT_EQ(p.needs_host_confinement, c.needs_confinement) << provider_id(c.provider);
  }
  // Antigravity's list ends at high, so xhigh is refused. The two checks after it show that a key
  // variable is judged per provider: OpenCode takes GROQ_API_KEY and Codex does not.
  EXPECT_FALSE(provider_profile(Provider::Antigravity).accepts_effort(EffortLevel::XHigh));
  EXPECT_TRUE(provider_profile(Provider::OpenCode).accepts_api_key_env("GROQ_API_KEY"));
  EXPECT_FALSE(provider_profile(Provider::Codex).accepts_api_key_env("GROQ_API_KEY"));
}

TEST(ProfileTest, HasProviderApiKeyEnv) {
  EXPECT_FALSE(has_provider_api_key_env({}));
  EXPECT_FALSE(has_provider_api_key_env({{"openai_api_key", "sk"}, {"PATH", "/bin"}}));
  // Presence of the name is enough, even with an empty value. Names must match whole and in exact
  // case, so openai_api_key and OPENAI_API_KEY_FILE do not count.
  EXPECT_TRUE(has_provider_api_key_env({{"CURSOR_API_KEY", ""}}));
  EXPECT_TRUE(has_provider_api_key_env({{"GROQ_API_KEY", "k"}}));
  EXPECT_FALSE(has_provider_api_key_env({{"OPENAI_API_KEY_FILE", "k"}}));
}

}  // namespace
}  // namespace zintu::providers::error_test
