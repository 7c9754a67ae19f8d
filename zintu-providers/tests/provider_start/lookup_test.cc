/*
 * Checks where find_provider_executable looks for a provider's tool and what it reports when it
 * finds none. A test builds a small tree of fake tools, with PATH and HOME pointing into it, and
 * adds candidates one at a time to see the answer move. Explicit overrides and override variables
 * come before the search and do not fall back to it; after them come the absolute PATH entries,
 * then folders under HOME.
 */
#include "zintu/provider_start/lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "terminal/test_dirs.h"

namespace zintu::providers::lookup_test {
namespace {

using terminal::testing::EnvVar;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;

// A clean lookup environment: PATH and HOME inside a temporary tree, and no
// override variable of any provider.
class LookupTest : public ::testing::Test {
 protected:
  std::string bin(const std::string& rel, const std::string& name, mode_t mode = 0755) {
    return tree_.file(rel + "/" + name, "#!/bin/sh\nexit 0\n", mode);
  }
  // The target is stored as written, so kFakes has to be an absolute path or the link would
  // resolve from its own folder. The parent folder is made first because symlink does not create
  // it. A failed assertion returns from this helper alone, not from the calling test.
  void link_fake(const std::string& fake, const std::string& at) {
    tree_.dir(std::filesystem::path(at).parent_path().string());
    ASSERT_EQ(::symlink((kFakes + "/" + fake).c_str(), tree_.path(at).c_str()), 0);
  }
  // Folds both outcomes into one string, so a single comparison checks either the path found or
  // the exact error text.
  std::string err(Provider p, const ExecutableOverrides& o = {}) {
    auto r = find_provider_executable(p, o);
    return r ? "found " + *r : r.error().message();
  }

  // Declared first because the PATH and HOME values below are built from it, and members are
  // initialised in declaration order.
  TempTree tree_;
  // The doubled colon leaves an empty entry after p1, and the next entry is relative;
  // RelativeEntriesAndMissingHome depends on both. The folders p1 and p2 do not exist until a test
  // puts something in them.
  EnvVar path_{"PATH", tree_.path("p1") + "::relative:" + tree_.path("p2")};
  EnvVar home_{"HOME", tree_.path("home")};
  // Cleared so that the settings of the machine running the tests cannot decide a lookup. The
  // variables of the other providers are cleared in the tests that look those providers up.
  EnvVar codex_{"ZINTU_CODEX_BINARY", std::nullopt};
  EnvVar claude_{"ZINTU_CLAUDE_BINARY", std::nullopt};
  EnvVar agy_{"ZINTU_ANTIGRAVITY_BINARY", std::nullopt};
  EnvVar cursor_{"ZINTU_CURSOR_BINARY", std::nullopt};
};

TEST_F(LookupTest, InstallHints) {
  // Indexed by the numeric value of Provider, so the order here has to follow the enum.
  const std::string want[] = {
      "codex is not installed: curl -fsSL https://chatgpt.com/codex/install.sh | sh",
      "claude is not installed: curl -fsSL https://claude.ai/install.sh | bash",
      "grok is not installed: curl -fsSL https://x.ai/cli/install.sh | bash",
      "antigravity is not installed: Install the Antigravity CLI (agy) from https://antigravity.google",
      "opencode is not installed: curl -fsSL https://opencode.ai/install | bash",
      "cursor is not installed: curl https://cursor.com/install -fsS | bash",
  };
  for (Provider p : kAllProviders) {
    EnvVar unset(std::string(executable_override_variable(p)).c_str(), std::nullopt);
    EXPECT_EQ(err(p), want[static_cast<int>(p)]);
    EXPECT_EQ(find_provider_executable(p, {}).error().kind(), LaunchError::Kind::NotInstalled);
  }
}

TEST_F(LookupTest, OverridesAreBinding) {
  // A usable codex on PATH, so the errors below show that a bad override stops the lookup instead
  // of falling through to the search.
  bin("p1", "codex");
  const std::string plain = bin("tools", "codex-plain", 0644);
  ExecutableOverrides o;
  o.of(Provider::Codex) = plain;
  EXPECT_EQ(err(Provider::Codex, o), "codex is not installed: override " + plain + " is not an executable file");
  // A folder normally carries execute permission too, so checking the permission bits alone would
  // accept it.
  o.of(Provider::Codex) = tree_.dir("tools");
  EXPECT_EQ(err(Provider::Codex, o),
            "codex is not installed: override " + tree_.path("tools") + " is not an executable file");
  const std::string good = bin("tools", "my-codex");
  o.of(Provider::Codex) = good;
  EXPECT_EQ(err(Provider::Codex, o), "found " + good);
  // Only the looked-up provider's entry counts.
  EXPECT_EQ(err(Provider::Claude, o), "claude is not installed: curl -fsSL https://claude.ai/install.sh | bash");

  const std::string dir = tree_.dir("not-a-binary");
  {
    EnvVar var("ZINTU_CLAUDE_BINARY", dir);
    bin("p2", "claude");
    EXPECT_EQ(err(Provider::Claude),
              "claude is not installed: ZINTU_CLAUDE_BINARY points to " + dir + ", which is not executable");
  }
  {
    // A variable that is set but empty still counts as set: the claude in p2 is not used, and the
    // message has nothing where the path would stand.
    EnvVar empty("ZINTU_CLAUDE_BINARY", "");
    EXPECT_EQ(err(Provider::Claude), "claude is not installed: ZINTU_CLAUDE_BINARY points to , which is not executable");
  }
  EXPECT_EQ(err(Provider::Claude), "found " + tree_.path("p2/claude"));
  EnvVar var("ZINTU_CLAUDE_BINARY", good);
  EXPECT_EQ(err(Provider::Claude), "found " + good);
}

TEST_F(LookupTest, SearchOrder) {
  // HOME folders come after PATH; a non-executable file and a dangling link are skipped.
  bin("home/.codex/bin", "codex");
  EXPECT_EQ(err(Provider::Codex), "found " + tree_.path("home/.codex/bin/codex"));
  bin("home/.local/bin", "codex");
  EXPECT_EQ(err(Provider::Codex), "found " + tree_.path("home/.local/bin/codex"));
  bin("p2", "codex", 0644);
  tree_.dir("p1");
  ASSERT_EQ(::symlink(tree_.path("missing").c_str(), tree_.path("p1/codex").c_str()), 0);
  EXPECT_EQ(err(Provider::Codex), "found " + tree_.path("home/.local/bin/codex"));
  // A link to an executable is returned as the link.
  const std::string target = bin("elsewhere", "real-codex");
  ASSERT_EQ(::symlink(target.c_str(), tree_.path("p2/codex-link").c_str()), 0);
  // symlink fails when the name is taken, and p2/codex already exists as a non-executable file.
  // Making the link under another name and renaming it replaces that file in one step.
  ASSERT_EQ(::rename(tree_.path("p2/codex-link").c_str(), tree_.path("p2/codex").c_str()), 0);
  EXPECT_EQ(err(Provider::Codex), "found " + tree_.path("p2/codex"));
  // Antigravity's executable is agy; a file named antigravity is never found.
  bin("p1", "antigravity");
  EXPECT_EQ(find_provider_executable(Provider::Antigravity, {}).error().kind(), LaunchError::Kind::NotInstalled);
  bin("p2", "agy");
  EXPECT_EQ(err(Provider::Antigravity), "found " + tree_.path("p2/agy"));
}

TEST_F(LookupTest, RelativeEntriesAndMissingHome) {
  // An empty or relative PATH entry is never searched, even from a folder
  // holding the tool.
  bin("cwd", "grok");
  bin("cwd/relative", "grok");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tree_.path("cwd").c_str()), 0);
  EnvVar no_grok("ZINTU_GROK_BINARY", std::nullopt);
  // The working folder belongs to the whole process, so the result is stored and the old folder
  // restored before anything is compared.
  const std::string result = err(Provider::Grok);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(result, "grok is not installed: curl -fsSL https://x.ai/cli/install.sh | bash");

  bin("home/.grok/bin", "grok");
  EXPECT_EQ(err(Provider::Grok), "found " + tree_.path("home/.grok/bin/grok"));
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(err(Provider::Grok), "grok is not installed: curl -fsSL https://x.ai/cli/install.sh | bash");
}

TEST_F(LookupTest, CursorAgentMustSayCursor) {
  link_fake("other-agent-help", "p1/agent");
  EXPECT_EQ(err(Provider::Cursor), "cursor is not installed: curl https://cursor.com/install -fsS | bash");
  link_fake("cursor-agent-help", "p2/agent");
  // The agent in p1 was passed over and the search went on to p2, so an executable of that name is
  // not enough by itself.
  EXPECT_EQ(err(Provider::Cursor), "found " + tree_.path("p2/agent"));
  // cursor-agent anywhere wins over agent anywhere.
  bin("home/.local/bin", "cursor-agent");
  // The script written by bin() prints nothing and is still accepted, so the name cursor-agent
  // needs no matching help text. It also wins from a HOME folder over an agent on PATH.
  EXPECT_EQ(err(Provider::Cursor), "found " + tree_.path("home/.local/bin/cursor-agent"));
}

}  // namespace
}  // namespace zintu::providers::lookup_test
