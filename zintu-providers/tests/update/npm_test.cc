/*
 * Builds npm package layouts out of plain files and symlinks in temporary trees, then checks which
 * of them the npm code accepts as an installation. Each fixture lays down one sound layout: a
 * global prefix, a one-dependency project, or a package with a native program. The tests then
 * change one thing at a time and ask again. Queries hand over the launcher both as found and with
 * its links resolved, so the launcher must exist before detection is asked. Answers are compared
 * as short strings, where "none" means no installation was recognised. No npm process runs here.
 */
#include "zintu/update/npm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"

namespace zintu::providers::npm_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

// Throws when the path is missing or a link dangles, so a broken layout ends the test instead of
// reading as "none".
std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The target is stored as written, so a relative one counts from the folder of the link and not
// from the working directory. An existing name at `at` makes symlink fail; callers that replace a
// link remove it first.
void link(const std::string& target, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Puts prefix, package and kind into one string, so a single comparison covers the whole answer
// and a failure shows all of it.
std::string describe(const std::optional<NpmInstall>& found) {
  if (!found) return "none";
  return found->prefix + " " + found->package + (found->project ? " project" : " global");
}

// A global prefix usr/local with Claude Code installed by npm.
class ClaudeGlobalTest : public ::testing::Test {
 protected:
  ClaudeGlobalTest() {
    prefix_ = tree_.dir("usr/local");
    package_ = "usr/local/lib/node_modules/@anthropic-ai/claude-code";
    tree_.file(package_ + "/cli.js", "", 0755);
    manifest(R"({"name":"@anthropic-ai/claude-code","version":"2.1.0","bin":{"claude":"cli.js"}})");
    // From usr/local/bin the ".." is usr/local, so the link leads to lib/node_modules below the
    // same prefix.
    link("../lib/node_modules/@anthropic-ai/claude-code/cli.js", tree_.path("usr/local/bin/claude"));
  }
  // Replaces the whole package.json, which lets one test try several manifests on the same files.
  void manifest(const std::string& json) { tree_.file(package_ + "/package.json", json); }
  std::string detect(const std::string& launcher) {
    return describe(detect_npm_install(Provider::Claude, launcher, real(launcher)));
  }
  TempTree tree_;
  std::string prefix_;
  // Relative to the tree, unlike prefix_: it needs tree_.path() wherever a full path is wanted.
  std::string package_;
};

TEST_F(ClaudeGlobalTest, Detection) {
  const std::string launcher = tree_.path("usr/local/bin/claude");
  const std::string want = prefix_ + " @anthropic-ai/claude-code global";
  EXPECT_EQ(detect(launcher), want);
  // A bin that is a plain string names no command, and is accepted for claude all the same.
  manifest(R"({"name":"@anthropic-ai/claude-code","version":"2.1.0","bin":"cli.js"})");
  EXPECT_EQ(detect(launcher), want);
  // Found elsewhere: the prefix comes from the lib/node_modules walk.
  link(tree_.path(package_ + "/cli.js"), tree_.path("elsewhere/claude"));
  EXPECT_EQ(detect(tree_.path("elsewhere/claude")), want);

  // In turn: an absolute entry, an entry with ".." although x/../cli.js ends up inside the
  // package, no claude command, a name without its scope, and no name. The lack of a version is
  // not what rejects them, since NpmWalkTest detects a package without one.
  for (const char* bad : {R"({"name":"@anthropic-ai/claude-code","bin":{"claude":"/abs/cli.js"}})",
                          R"({"name":"@anthropic-ai/claude-code","bin":{"claude":"x/../cli.js"}})",
                          R"({"name":"@anthropic-ai/claude-code","bin":{"other":"cli.js"}})",
                          R"({"name":"claude-code","bin":"cli.js"})", R"({"bin":"cli.js"})"}) {
    manifest(bad);
    EXPECT_EQ(detect(launcher), "none") << bad;
  }
  EXPECT_EQ(describe(detect_npm_install(Provider::Codex, launcher, real(launcher))), "none");
  for (Provider p : {Provider::Grok, Provider::Antigravity, Provider::Cursor}) {
    EXPECT_EQ(describe(detect_npm_install(p, launcher, real(launcher))), "none");
    EXPECT_EQ(npm_package_name(p, real(launcher)), std::nullopt);
  }
  // The name is read from the path text, and nothing exists at these paths. A scoped package takes
  // two components after node_modules, an unscoped one takes one. The "@" in the file name
  // @opencodex further down must not be mistaken for a scope.
  EXPECT_EQ(npm_package_name(Provider::OpenCode, "/p/lib/node_modules/@opencode/cli/bin/opencode"), "@opencode/cli");
  EXPECT_EQ(npm_package_name(Provider::OpenCode, "/p/lib/node_modules/opencode-ai/bin/@opencodex"), "opencode-ai");
}

TEST_F(ClaudeGlobalTest, LinkedPackageFolderIsNotAnInstallation) {
  const std::string other = tree_.dir("other/claude-code");
  // The empty folder just made at `other` may be replaced by a rename, and the move frees the old
  // name for the link. The launcher still runs through to cli.js, but its resolved path no longer
  // passes through lib/node_modules.
  std::filesystem::rename(tree_.path(package_), other);
  link(other, tree_.path(package_));
  EXPECT_EQ(detect(tree_.path("usr/local/bin/claude")), "none");
}

TEST_F(ClaudeGlobalTest, VersionsMatch) {
  const NpmInstall install{prefix_, "@anthropic-ai/claude-code", false};
  // Three versions have to agree: the one found in the launcher's text, the one in the installed
  // package.json and the one asked for. Words around the number and a single leading "v" are
  // ignored, while "vv" is not.
  EXPECT_TRUE(npm_versions_match(install, "claude v2.1.0 (Claude Code)", "2.1.0"));
  EXPECT_TRUE(npm_versions_match(install, "2.1.0", "2.1.0"));
  EXPECT_FALSE(npm_versions_match(install, "vv2.1.0", "2.1.0"));
  EXPECT_FALSE(npm_versions_match(install, "2.1.0", "2.1.1"));
  // The text and the wanted version still agree here; only the manifest on disk differs, and that
  // is enough to fail the match.
  manifest(R"({"name":"@anthropic-ai/claude-code","version":"2.1.0-beta.1","bin":"cli.js"})");
  EXPECT_FALSE(npm_versions_match(install, "2.1.0", "2.1.0"));
  // The prefix is compared as a place and not as text, so "/./" makes no difference, but a project
  // and a global installation at the same prefix stay distinct.
  EXPECT_TRUE(same_npm_install(install, NpmInstall{prefix_ + "/./", "@anthropic-ai/claude-code", false}));
  EXPECT_FALSE(same_npm_install(install, NpmInstall{prefix_, "@anthropic-ai/claude-code", true}));
}

TEST(NpmWalkTest, TwentyAncestorsAtMost) {
  // The launcher lies `depth` folders below the package; only a walk that
  // reaches lib/node_modules within 20 paths finds the prefix.
  for (const int depth : {16, 17}) {
    TempTree tree;
    std::string inner;
    // Counting cli.js as the first path, 16 folders take places 2 to 17, claude-code is 18th,
    // @anthropic-ai 19th and node_modules 20th. One more folder makes node_modules the 21st, out
    // of reach.
    for (int i = 0; i < depth; ++i) inner += "d/";
    const std::string package = "p/lib/node_modules/@anthropic-ai/claude-code";
    tree.file(package + "/" + inner + "cli.js", "", 0755);
    tree.file(package + "/package.json",
              R"({"name":"@anthropic-ai/claude-code","bin":{"claude":")" + inner + R"(cli.js"}})");
    link(tree.path(package + "/" + inner + "cli.js"), tree.path("p/bin/claude"));
    link(tree.path(package + "/" + inner + "cli.js"), tree.path("found/claude"));
    const std::string r = real(tree.path("found/claude"));
    EXPECT_EQ(detect_npm_install(Provider::Claude, tree.path("found/claude"), r).has_value(), depth == 16) << depth;
  }
}

// A Codex project made by npm: package.json, package-lock.json and the
// package in node_modules, with the .bin link.
class CodexProjectTest : public ::testing::Test {
 protected:
  CodexProjectTest() {
    project_ = tree_.dir("proj");
    tree_.file("proj/package.json", R"({"dependencies":{"@openai/codex":"^0.30.1"}})");
    tree_.file("proj/package-lock.json", "{}");
    tree_.file("proj/node_modules/@openai/codex/package.json",
               R"({"name":"@openai/codex","version":"0.30.1","bin":{"codex":"bin/codex.js"}})");
    tree_.file("proj/node_modules/@openai/codex/bin/codex.js", "", 0755);
    link("../@openai/codex/bin/codex.js", tree_.path("proj/node_modules/.bin/codex"));
    launcher_ = tree_.path("proj/node_modules/.bin/codex");
  }
  std::string detect() { return describe(detect_npm_install(Provider::Codex, launcher_, real(launcher_))); }
  TempTree tree_;
  std::string project_;
  // Not fixed to project_: the last check of PlainProjects points it at the moved project.
  std::string launcher_;
};

TEST_F(CodexProjectTest, PlainProjects) {
  const std::string want = project_ + " @openai/codex project";
  EXPECT_EQ(detect(), want);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool detected;
  };
  // The returned function runs long after the argument string is gone, so the JSON is captured by
  // copy.
  const auto manifest = [&](const std::string& json) { return [&, json] { tree_.file("proj/package.json", json); }; };
  // The accepted shape is one dependency given as a full version, bare or after "^" or "~", with
  // no other dependencies. A workspaces key counts even when null, and an .npmrc counts even as a
  // dangling link. The lock file may be absent but must not be a link.
  const Case cases[] = {
      {"empty devDependencies", manifest(R"({"dependencies":{"@openai/codex":"~0.30.1"},"devDependencies":{}})"), true},
      {"exact version", manifest(R"({"dependencies":{"@openai/codex":"0.30.1-alpha.2+b"}})"), true},
      {"workspaces null", manifest(R"({"dependencies":{"@openai/codex":"^0.30.1"},"workspaces":null})"), false},
      {"a second dependency", manifest(R"({"dependencies":{"@openai/codex":"^0.30.1","left-pad":"1.0.0"}})"), false},
      {"a dev dependency", manifest(R"({"dependencies":{"@openai/codex":"^0.30.1"},"devDependencies":{"x":"1"}})"),
       false},
      {"a tag", manifest(R"({"dependencies":{"@openai/codex":"latest"}})"), false},
      {"a star", manifest(R"({"dependencies":{"@openai/codex":"*"}})"), false},
      {"a range", manifest(R"({"dependencies":{"@openai/codex":">=0.30.1"}})"), false},
      {"a caret alone", manifest(R"({"dependencies":{"@openai/codex":"^"}})"), false},
      {"a yarn.lock", [&] { tree_.file("proj/yarn.lock"); }, false},
      {"a dangling .npmrc link", [&] { link("/nowhere", tree_.path("proj/.npmrc")); }, false},
      {"package-lock.json a link",
       [&] {
         std::filesystem::remove(tree_.path("proj/package-lock.json"));
         link(tree_.file("lock"), tree_.path("proj/package-lock.json"));
       },
       false},
      {"no package-lock.json", [&] { std::filesystem::remove(tree_.path("proj/package-lock.json")); }, true},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(detect(), c.detected ? want : "none") << c.name;
    // Back to the plain project.
    for (const char* extra : {"proj/yarn.lock", "proj/.npmrc", "proj/package-lock.json"}) {
      // Removes a link itself and not its target, and a missing name is no error, so the same
      // three names serve after every case. The lock file has to go before it is written again, or
      // the write could follow the link left by its case.
      std::filesystem::remove(tree_.path(extra));
    }
    tree_.file("proj/package.json", R"({"dependencies":{"@openai/codex":"^0.30.1"}})");
    tree_.file("proj/package-lock.json", "{}");
  }
  EXPECT_TRUE(is_plain_npm_project(project_, "@openai/codex"));
  EXPECT_FALSE(is_plain_npm_project(project_, "@openai/other"));
  // The same project inside another package tree is not a plain project.
  std::filesystem::create_directories(tree_.path("outer/node_modules"));
  // The .bin link is relative, so it moves along with the project and still resolves; only the
  // surrounding node_modules is new.
  std::filesystem::rename(project_, tree_.path("outer/node_modules/proj"));
  launcher_ = tree_.path("outer/node_modules/proj/node_modules/.bin/codex");
  EXPECT_EQ(detect(), "none");
}

// A global Codex whose launcher leads to the native program of a platform
// package.
class CodexNativeTest : public ::testing::Test {
 protected:
  CodexNativeTest() {
    package_ = tree_.dir("p/lib/node_modules/@openai/codex");
    tree_.file("p/lib/node_modules/@openai/codex/bin/codex.js", "", 0755);
  }
  // Writes the Codex manifest with one optional dependency, the platform package it stands for,
  // and the launcher link into that package's program. A later call replaces the manifest and the
  // link, but platform folders with another suffix stay.
  void install(const std::string& suffix, const std::string& spec, const std::string& name,
               const std::string& version, const std::string& target) {
    tree_.file("p/lib/node_modules/@openai/codex/package.json",
               R"({"name":"@openai/codex","version":"0.30.1","bin":{"codex":"bin/codex.js"},)"
               R"("optionalDependencies":{"@openai/codex-)" +
                   suffix + R"(":")" + spec + R"("}})");
    const std::string dir = "p/lib/node_modules/@openai/codex-" + suffix;
    tree_.file(dir + "/package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    program_ = tree_.file(dir + "/vendor/" + target + "/codex/codex", "", 0755);
    std::filesystem::remove(tree_.path("p/bin/codex"));
    link(program_, tree_.path("p/bin/codex"));
  }
  bool matches() {
    const auto manifest = json::parse_value(slurp(package_ + "/package.json")).value();
    // A dangling program has no canonical form: its own path stands for it.
    std::error_code ec;
    // The error_code form keeps a dangling link from throwing, which the last cases of
    // PlatformPackages need.
    const std::string resolved = std::filesystem::canonical(tree_.path("p/bin/codex"), ec).string();
    return codex_native_package_matches(package_, manifest, ec ? program_ : resolved);
  }
  TempTree tree_;
  std::string package_;
  std::string program_;
};

TEST_F(CodexNativeTest, PlatformPackages) {
  // An npm alias: the folder is codex-linux-x64, but the package inside carries the name and
  // version to the right of "npm:".
  install("linux-x64", "npm:@openai/codex@0.30.1-linux-x64", "@openai/codex", "0.30.1-linux-x64",
          "x86_64-unknown-linux-musl");
  EXPECT_TRUE(matches());
  const std::string launcher = tree_.path("p/bin/codex");
  // The launcher resolves into the sibling platform folder, yet the answer names the main package
  // and its prefix.
  EXPECT_EQ(describe(detect_npm_install(Provider::Codex, launcher, real(launcher))),
            tree_.path("p") + " @openai/codex global");

  install("linux-x64", "0.30.1", "@openai/codex-linux-x64", "0.30.1", "x86_64-unknown-linux-musl");
  EXPECT_TRUE(matches());
  // The installed 0.30.1 would satisfy this range, but a platform package must be pinned exactly,
  // unlike the dependency of a project.
  install("linux-x64", "^0.30.1", "@openai/codex-linux-x64", "0.30.1", "x86_64-unknown-linux-musl");
  EXPECT_FALSE(matches());
  // A macOS package matches on any host when the launcher leads into it.
  install("darwin-arm64", "0.30.1", "@openai/codex-darwin-arm64", "0.30.1", "aarch64-apple-darwin");
  EXPECT_TRUE(matches());

  // The program must be a regular file.
  std::filesystem::remove(program_);
  // The path still exists and resolves, so only the check of the file type can refuse it.
  std::filesystem::create_directory(program_);
  EXPECT_FALSE(matches());
  std::filesystem::remove(program_);
  link("/nowhere", program_);
  EXPECT_FALSE(matches());
  EXPECT_FALSE(codex_native_package_matches(package_, json::Object(), program_));
}

TEST_F(CodexNativeTest, LinkedPlatformFolder) {
  install("linux-x64", "0.30.1", "@openai/codex-linux-x64", "0.30.1", "x86_64-unknown-linux-musl");
  const std::string dir = tree_.path("p/lib/node_modules/@openai/codex-linux-x64");
  // The same files reached through a link: the program now resolves to elsewhere/, outside both
  // places where a platform package may lie.
  std::filesystem::rename(dir, tree_.path("elsewhere"));
  link(tree_.path("elsewhere"), dir);
  std::filesystem::remove(tree_.path("p/bin/codex"));
  link(dir + "/vendor/x86_64-unknown-linux-musl/codex/codex", tree_.path("p/bin/codex"));
  EXPECT_FALSE(matches());
  // Nested under the Codex package is the other place npm puts it.
  std::filesystem::remove(dir);
  std::filesystem::create_directories(package_ + "/node_modules/@openai");
  // Moves the real folder, so the program resolves to a path below package_ with no link on the
  // way.
  std::filesystem::rename(tree_.path("elsewhere"), package_ + "/node_modules/@openai/codex-linux-x64");
  std::filesystem::remove(tree_.path("p/bin/codex"));
  link(package_ + "/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex",
       tree_.path("p/bin/codex"));
  EXPECT_TRUE(matches());
}

TEST(NpmEntryTest, Escapes) {
  for (const char* in : {"cli.js", "./bin/cli.js", "bin//x"}) EXPECT_FALSE(escapes_package(in)) << in;
  // bin/../../x goes one folder down and two up, ending beside the package; the accepted entries
  // above only carry a harmless "./" or a doubled slash.
  for (const char* out : {"/cli.js", "../cli.js", "bin/../../x"}) EXPECT_TRUE(escapes_package(out)) << out;
}

}  // namespace
}  // namespace zintu::providers::npm_test
