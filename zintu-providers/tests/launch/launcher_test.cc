#include "zintu/launch/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "terminal/test_dirs.h"
#include "zintu/json/reader.h"

namespace zintu::providers::launcher_test {
namespace {

using terminal::testing::TempTree;

TEST(LauncherTest, PushArgPair) {
  std::vector<std::string> args = {"exec"};
  push_arg_pair(args, "--model", "m");
  push_arg_pair(args, "-c", "");
  EXPECT_EQ(args, (std::vector<std::string>{"exec", "--model", "m", "-c", ""}));
}

TEST(LauncherTest, CodexBinEntry) {
  struct Case {
    std::string_view bin;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("bin/codex.js")", "bin/codex.js"},
      {R"({"codex":"bin/codex.js","other":"x"})", "bin/codex.js"},
      {R"({"codex":5})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["bin/codex.js"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_bin_entry(json::parse_value(c.bin).value()), c.want) << c.bin;
}

TEST(LauncherTest, OpencodeScriptLauncher) {
  TempTree tree;
  const std::string real = tree.file("installs/opencode-2", "#!/bin/sh\n", 0755);
  tree.dir("home/.opencode/bin");
  ASSERT_EQ(::symlink(real.c_str(), tree.path("home/.opencode/bin/opencode").c_str()), 0);
  EXPECT_EQ(opencode_script_launcher(tree.path("home")), real);

  tree.dir("empty-home");
  EXPECT_EQ(opencode_script_launcher(tree.path("empty-home")), std::nullopt);
  tree.file("file-home/.opencode", "not a directory");
  EXPECT_EQ(opencode_script_launcher(tree.path("file-home")), std::nullopt);
  // A dangling link cannot be made canonical.
  tree.dir("dangling/.opencode/bin");
  ASSERT_EQ(::symlink(tree.path("nowhere").c_str(), tree.path("dangling/.opencode/bin/opencode").c_str()), 0);
  EXPECT_EQ(opencode_script_launcher(tree.path("dangling")), std::nullopt);
}

TEST(LauncherTest, HelpOffersMajor) {
  struct Case {
    std::string_view out;
    std::string_view err;
    bool want;
  };
  const Case cases[] = {
      {"", "usage: upgrade --major", true},
      {"Options:\n  -y\t--major\tupgrade across majors\n", "", true},
      {"--major=1", "", false},
      {"--majors --major, --MAJOR", "", false},
      {"a\u3000--major\u3000b", "", true},
      {"a\u00A0--major", "", true},
      {"\xff\xfe bad bytes --major \xc3", "", true},
      {"\xff--major", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(help_offers_major(c.out, c.err), c.want) << c.out << "|" << c.err;
}

TEST(LauncherTest, NpmInDirectory) {
  TempTree tree;
  tree.file("bin/npm", "#!/bin/sh\n", 0755);
  tree.file("plain/npm", "", 0644);
  tree.file("owner/npm", "", 0744);
  tree.file("real/npm-cli", "#!/bin/sh\n", 0755);
  tree.dir("linked");
  ASSERT_EQ(::symlink(tree.path("real/npm-cli").c_str(), tree.path("linked/npm").c_str()), 0);
  tree.dir("folder/npm");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  EXPECT_EQ(npm_in_directory("bin"), std::nullopt);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(npm_in_directory(""), std::nullopt);
  EXPECT_EQ(npm_in_directory(tree.path("bin")), tree.path("bin/npm"));
  EXPECT_EQ(npm_in_directory(tree.path("bin") + "/"), tree.path("bin/npm"));
  EXPECT_EQ(npm_in_directory(tree.path("plain")), std::nullopt);
  EXPECT_EQ(npm_in_directory(tree.path("owner")), tree.path("owner/npm"));
  EXPECT_EQ(npm_in_directory(tree.path("linked")), tree.path("linked/npm"));
  EXPECT_EQ(npm_in_directory(tree.path("folder")), std::nullopt);
  EXPECT_EQ(npm_in_directory(tree.path("missing")), std::nullopt);
}

TEST(LauncherTest, MajorUpgradeUnverified) {
  const LaunchError e = major_upgrade_unverified();
  EXPECT_EQ(e.kind(), LaunchError::Kind::InvalidPath);
  EXPECT_EQ(e.message(),
            "invalid path: The major upgrade did not leave the selected OpenCode launcher on version 2. Check the "
            "original installation and its package manager before retrying; no successful upgrade was verified.");
}

}  // namespace
}  // namespace zintu::providers::launcher_test
