/*
 * Checks how a launcher's path is recognised as a Homebrew package, how brew's JSON decides
 * whether that package is current, and how a whole update runs against a fake brew. The fixture
 * builds a prefix in a temporary tree. Files under brew/fake-brew steer the fake brew (info.json,
 * upgrade, exit-update, prefix-answer) and record what it was asked (log, env). A test installs a
 * package first, then sets brew's answers, then runs the update and compares the message and the
 * log. Upgrade scripts must rewrite info.json themselves, because the update asks brew again
 * afterwards.
 */
#include "zintu/update/brew.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"

namespace zintu::providers::brew_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;

// Unwraps the parsed value at once, so it is meant for well-formed literals; a malformed answer is
// tested through info.json instead.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Joins prefix, token and kind into one string, so a single comparison in the table covers the
// three fields and the missing package.
std::string describe(const std::optional<BrewPackage>& p) {
  if (!p) return "none";
  return p->prefix + " " + p->token + (p->cask ? " cask" : " formula");
}

TEST(BrewProbeTest, Detection) {
  struct Case {
    Provider provider;
    const char* path;
    const char* want;
  };
  // The last Cellar in the path decides: "/a/Cellar/b/Cellar/codex/1.0/bin/codex" gives the prefix
  // "/a/Cellar/b". A Cellar at the root gives "/" and not an empty prefix. The token has to belong
  // to the provider asked about, so opencode's folder is no package for Codex. A path may end at
  // the token, but one that ends at Cellar, is relative, or has a token that is not UTF-8 gives
  // none.
  const Case cases[] = {
      {Provider::OpenCode, "/opt/homebrew/Cellar/opencode/1.2.3/bin/opencode", "/opt/homebrew opencode formula"},
      {Provider::OpenCode, "/opt/homebrew/Cellar/opencode-v2/2.0.0/bin/opencode", "/opt/homebrew opencode-v2 formula"},
      {Provider::Codex, "/opt/homebrew/Cellar/opencode/1.2.3/bin/opencode", "none"},
      {Provider::Codex, "/a/Cellar/b/Cellar/codex/1.0/bin/codex", "/a/Cellar/b codex formula"},
      {Provider::Claude, "/usr/local/Caskroom/claude-code/2.0.1/claude", "/usr/local claude-code cask"},
      {Provider::Cursor, "/Cellar/cursor-cli/1/agent", "/ cursor-cli formula"},
      {Provider::Grok, "/opt/Cellar", "none"},
      {Provider::Antigravity, "/opt/Cellar/antigravity", "/opt antigravity formula"},
      {Provider::Antigravity, "/opt/Cellar/\xff/x", "none"},
      {Provider::Codex, "Cellar/codex/1/codex", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(detect_brew_package(c.provider, c.path)), c.want) << c.path;
  // A trailing slash on the prefix does not make a different package, whereas the same prefix and
  // token as cask and as formula are two packages.
  EXPECT_TRUE(same_brew_package(BrewPackage{"/opt/homebrew/", "codex", false}, BrewPackage{"/opt/homebrew", "codex", false}));
  EXPECT_FALSE(same_brew_package(BrewPackage{"/opt/homebrew", "codex", true}, BrewPackage{"/opt/homebrew", "codex", false}));
}

TEST(BrewProbeTest, Currency) {
  const BrewPackage cask{"/usr/local", "claude-code", true};
  const std::string cask_path = "/usr/local/Caskroom/claude-code/2.0.1/claude";
  const json::Value current = parse(R"({"token":"claude-code","installed":"2.0.1","version":"2.0.1","outdated":false})");
  // The version folder is the path component after the token, so a path that stops at the token
  // has none.
  EXPECT_EQ(brew_version_dir(cask, cask_path), "2.0.1");
  EXPECT_EQ(brew_version_dir(cask, "/usr/local/Caskroom/claude-code"), std::nullopt);
  // The version is looked for as a word of the launcher's text, and one leading "v" is allowed:
  // "v2.0.1" matches and "vv2.0.1" does not.
  EXPECT_TRUE(brew_is_current(cask, current, "2.0.1 (Claude Code)", cask_path));
  EXPECT_TRUE(brew_is_current(cask, current, "claude v2.0.1", cask_path));
  EXPECT_FALSE(brew_is_current(cask, current, "claude vv2.0.1", cask_path));
  EXPECT_FALSE(brew_is_current(cask, current, "claude 2.0.0", cask_path));
  // Each answer breaks one condition while path and launcher still say 2.0.1: marked outdated, no
  // outdated field, a newer release, a list where a cask has a string, no release version. A
  // missing or mistyped field counts as not current.
  for (const char* info : {R"({"installed":"2.0.1","version":"2.0.1","outdated":true})",
                           R"({"installed":"2.0.1","version":"2.0.1"})",
                           R"({"installed":"2.0.1","version":"2.0.2","outdated":false})",
                           R"({"installed":["2.0.1"],"version":"2.0.1","outdated":false})",
                           R"({"installed":"2.0.1","outdated":false})"}) {
    EXPECT_FALSE(brew_is_current(cask, parse(info), "2.0.1", cask_path)) << info;
  }

  const BrewPackage formula{"/opt/homebrew", "opencode", false};
  // With revision 1 the current folder is the stable version plus "_1", here 1.4.0_1, while the
  // program itself still prints 1.4.0. The checks below therefore want the suffix in the path and
  // refuse it in the launcher's text.
  const json::Value revised = parse(
      R"({"name":"opencode","installed":[{"version":"1.3.0"},{"version":"1.4.0_1"}],"versions":{"stable":"1.4.0"},)"
      R"("revision":1,"outdated":false})");
  EXPECT_TRUE(brew_is_current(formula, revised, "opencode 1.4.0", "/opt/homebrew/Cellar/opencode/1.4.0_1/bin/opencode"));
  EXPECT_FALSE(brew_is_current(formula, revised, "opencode 1.4.0_1", "/opt/homebrew/Cellar/opencode/1.4.0_1/bin/x"));
  EXPECT_FALSE(brew_is_current(formula, revised, "opencode 1.4.0", "/opt/homebrew/Cellar/opencode/1.3.0/bin/x"));
  // Matching an install is weaker than being current: it is enough that brew lists the folder's
  // version. 1.3.0 is listed though old, and 1.5.0 is not listed.
  EXPECT_TRUE(brew_install_matches(formula, revised, "/opt/homebrew/Cellar/opencode/1.3.0/bin/x"));
  EXPECT_FALSE(brew_install_matches(formula, revised, "/opt/homebrew/Cellar/opencode/1.5.0/bin/x"));
}

// A Homebrew prefix with the fake brew and one installed package whose
// launcher is linked from prefix/bin.
class BrewUpdateTest : public ::testing::Test {
 protected:
  // The fake brew is copied into each test's own prefix, so its state files and log are not shared
  // between tests.
  BrewUpdateTest() {
    prefix_ = tree_.dir("brew");
    tree_.dir("brew/bin");
    std::filesystem::copy_file(kFakes + "/brew", tree_.path("brew/bin/brew"));
    tree_.dir("brew/fake-brew");
    env_ = update_environment({{"PATH", "/usr/bin:/bin"}, {"HOME", tree_.root()}});
  }
  //! Installs `version_dir` of the package and links prefix/bin/{command} to it.
  std::string install(const std::string& kind, const std::string& token, const std::string& version_dir,
                      const std::string& command, const std::string& version_text) {
    // For example, Cellar, opencode, 1.4.0 and the command opencode give
    // brew/Cellar/opencode/1.4.0/bin/opencode. The fixture puts a bin folder under casks too.
    const std::string dir = "brew/" + kind + "/" + token + "/" + version_dir + "/bin";
    tree_.dir(dir);
    std::filesystem::copy_file(kFakes + "/version-launcher", tree_.path(dir + "/" + command));
    // The launcher's version text lives beside it, so an upgrade script makes a new release by
    // copying the launcher to another version folder and writing a different version.txt there.
    tree_.file(dir + "/version.txt", version_text + "\n");
    const std::string launcher = tree_.path("brew/bin/" + command);
    // create_symlink fails if the name is taken, so an older link goes first; removing a link
    // leaves its target alone, and removing nothing is no error.
    std::filesystem::remove(launcher);
    std::filesystem::create_symlink(tree_.path(dir + "/" + command), launcher);
    return launcher;
  }
  void info(const std::string& json) { tree_.file("brew/fake-brew/info.json", json); }
  //! What `brew upgrade` does: a shell script.
  void on_upgrade(const std::string& body) { tree_.file("brew/fake-brew/upgrade", "#!/bin/sh\n" + body + "\n", 0755); }
  std::string log() { return slurp(tree_.path("brew/fake-brew/log")); }

  std::string update(Provider provider, const std::string& launcher) {
    // Resolved anew on each call, because an upgrade in an earlier step may have pointed the link
    // at another version folder. The launcher must exist, since canonical throws otherwise.
    const std::string canonical = std::filesystem::canonical(launcher).string();
    auto outcome = brew_update(provider, launcher, canonical, env_.env, env_.cwd, std::chrono::steady_clock::now() + 60s);
    return outcome ? outcome->message : outcome.error().message();
  }

  TempTree tree_;
  std::string prefix_;
  UpdateEnvironment env_;
};

constexpr const char* kUnverified =
    "invalid path: Homebrew could not verify the selected provider installation. Check its package registration "
    "before retrying.";

TEST_F(BrewUpdateTest, CurrentFormulaIsLeftAlone) {
  const std::string launcher = install("Cellar", "opencode", "1.4.0", "opencode", "opencode 1.4.0");
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"1.4.0"},)"
       R"("outdated":false,"pinned":true}]})");
  EXPECT_EQ(update(Provider::OpenCode, launcher), "Up to date · opencode 1.4.0");
  // The whole log is compared, which also proves that no upgrade ran. The package is looked up
  // twice: once to confirm the registration, and again after the index refresh, which may have
  // changed the release.
  EXPECT_EQ(log(), "--prefix\ninfo --json=v2 --formula opencode\nupdate --quiet\ninfo --json=v2 --formula opencode\n");
  const std::string env = slurp(tree_.path("brew/fake-brew/env"));
  for (const char* name : {"NONINTERACTIVE", "HOMEBREW_NO_ASK", "HOMEBREW_NO_SUDO", "HOMEBREW_NO_ANALYTICS",
                           "HOMEBREW_NO_ENV_HINTS", "HOMEBREW_NO_AUTO_UPDATE", "HOMEBREW_NO_INSTALL_CLEANUP",
                           "HOMEBREW_NO_INSTALLED_DEPENDENTS_CHECK", "CI", "NO_COLOR"}) {
    // The newline after the 1 pins the whole value, so a setting such as "=10" would not pass.
    EXPECT_NE(env.find(std::string(name) + "=1\n"), std::string::npos) << name;
  }
  // The prefix's own bin folder is put before the PATH the fixture gave.
  EXPECT_NE(env.find("PATH=" + prefix_ + "/bin:/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PWD=" + tree_.root() + "\n"), std::string::npos) << env;
}

TEST_F(BrewUpdateTest, OutdatedFormulaIsUpgraded) {
  const std::string launcher = install("Cellar", "opencode", "1.4.0", "opencode", "opencode 1.4.0");
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"1.5.0"},)"
       R"("outdated":true}]})");
  // Does the four things the update looks for afterwards: a new version folder, a launcher there
  // that prints 1.5.0, the prefix link moved to it, and an info.json that calls 1.5.0 installed
  // and not outdated. The set -e turns a failed step into a failed upgrade.
  on_upgrade("set -e\ncd " + prefix_ +
             "\nmkdir -p Cellar/opencode/1.5.0/bin\ncp Cellar/opencode/1.4.0/bin/opencode Cellar/opencode/1.5.0/bin/\n"
             "echo 'opencode 1.5.0' > Cellar/opencode/1.5.0/bin/version.txt\n"
             "ln -sfn ../Cellar/opencode/1.5.0/bin/opencode bin/opencode\n"
             "echo '{\"formulae\":[{\"name\":\"opencode\",\"installed\":[{\"version\":\"1.5.0\"}],"
             "\"versions\":{\"stable\":\"1.5.0\"},\"outdated\":false}]}' > fake-brew/info.json");
  EXPECT_EQ(update(Provider::OpenCode, launcher), "Updated · opencode 1.5.0");
  EXPECT_NE(log().find("\nupgrade --formula opencode\n"), std::string::npos) << log();
}

TEST_F(BrewUpdateTest, OutdatedCaskIsUpgradedGreedily) {
  const std::string launcher = install("Caskroom", "claude-code", "2.0.1", "claude", "2.0.1 (Claude Code)");
  info(R"({"casks":[{"token":"claude-code","installed":"2.0.1","version":"2.0.2","outdated":true}]})");
  on_upgrade("set -e\ncd " + prefix_ +
             "\nmkdir -p Caskroom/claude-code/2.0.2/bin\ncp Caskroom/claude-code/2.0.1/bin/claude "
             "Caskroom/claude-code/2.0.2/bin/\necho '2.0.2 (Claude Code)' > Caskroom/claude-code/2.0.2/bin/version.txt\n"
             "ln -sfn ../Caskroom/claude-code/2.0.2/bin/claude bin/claude\n"
             "echo '{\"casks\":[{\"token\":\"claude-code\",\"installed\":\"2.0.2\",\"version\":\"2.0.2\","
             "\"outdated\":false}]}' > fake-brew/info.json");
  EXPECT_EQ(update(Provider::Claude, launcher), "Updated · 2.0.2 (Claude Code)");
  // The third info query, after the upgrade, is the one that confirms 2.0.2; before it, brew still
  // answered with 2.0.1 as installed.
  EXPECT_EQ(log(),
            "--prefix\ninfo --json=v2 --cask claude-code\nupdate --quiet\ninfo --json=v2 --cask claude-code\n"
            "upgrade --cask --greedy claude-code\ninfo --json=v2 --cask claude-code\n");
}

TEST_F(BrewUpdateTest, AnUpgradeThatGoesSilentIsEnded) {
  const std::string launcher = install("Cellar", "opencode", "1.4.0", "opencode", "opencode 1.4.0");
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"1.5.0"},)"
       R"("outdated":true}]})");
  // One line of output and then nothing. The sleep outlasts both the 2 s silence limit and the 60
  // s deadline, so the "2 s" in the message shows which of them ended the run.
  on_upgrade("echo '==> Downloading'\nexec sleep 120");
  const std::string canonical = std::filesystem::canonical(launcher).string();
  // Called directly because the fixture's update() does not pass a silence limit.
  const auto outcome = brew_update(Provider::OpenCode, launcher, canonical, env_.env, env_.cwd,
                                   std::chrono::steady_clock::now() + 60s, 2s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "invalid path: The opencode update stopped: `brew upgrade` moved nothing for 2 s (nothing arrived from the "
            "network and it wrote nothing), and Zintu ended it. Check the network and the proxy settings given to "
            "Zintu (HTTPS_PROXY), then retry, or update the tool with its own installer.");
}

// The launcher prints 0.30.1 before and after, so "Updated" cannot come from a changed version
// text; what changes is the folder, from 0.30.1 to 0.30.1_1.
TEST_F(BrewUpdateTest, RevisionOnlyUpgrade) {
  const std::string launcher = install("Cellar", "codex", "0.30.1", "codex", "codex-cli 0.30.1");
  info(R"({"formulae":[{"name":"codex","installed":[{"version":"0.30.1"}],"versions":{"stable":"0.30.1"},)"
       R"("revision":1,"outdated":true}]})");
  on_upgrade("set -e\ncd " + prefix_ +
             "\nmkdir -p Cellar/codex/0.30.1_1/bin\ncp Cellar/codex/0.30.1/bin/* Cellar/codex/0.30.1_1/bin/\n"
             "ln -sfn ../Cellar/codex/0.30.1_1/bin/codex bin/codex\n"
             "echo '{\"formulae\":[{\"name\":\"codex\",\"installed\":[{\"version\":\"0.30.1_1\"}],"
             "\"versions\":{\"stable\":\"0.30.1\"},\"revision\":1,\"outdated\":false}]}' > fake-brew/info.json");
  EXPECT_EQ(update(Provider::Codex, launcher), "Updated · codex-cli 0.30.1");
}

// The steps share one prefix, and the fake brew's files carry over from step to step, so their
// order matters: a forced exit code set earlier would spoil the later ones.
TEST_F(BrewUpdateTest, Refusals) {
  const std::string launcher = install("Cellar", "opencode", "1.4.0", "opencode", "opencode 1.4.0");
  const std::string outdated =
      R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"1.5.0"},)"
      R"("outdated":true,"pinned":true}]})";
  info(outdated);
  EXPECT_EQ(update(Provider::OpenCode, launcher),
            "invalid path: Update this opencode installation with Homebrew (this package is pinned), then retry. Zintu "
            "did not run a native updater or change the installation method.");
  EXPECT_EQ(log().find("upgrade"), std::string::npos);

  // OpenCode 1 while the formula's release is 2: after the index refresh.
  std::filesystem::remove(tree_.path("brew/fake-brew/log"));
  // The log was removed just before, so the searches below see this run alone. Going from 1.4.0 to
  // 2.0.0 would cross a major version, which an ordinary update refuses.
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"2.0.0"},)"
       R"("outdated":true}]})");
  EXPECT_EQ(update(Provider::OpenCode, launcher),
            "invalid path: OpenCode 2 is available. Choose Upgrade to OpenCode 2 to migrate this installation.");
  EXPECT_NE(log().find("update --quiet\n"), std::string::npos);
  EXPECT_EQ(log().find("upgrade"), std::string::npos);

  // An upgrade that leaves the launcher where it was.
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"versions":{"stable":"1.5.0"},)"
       R"("outdated":true}]})");
  // Brew now lists 1.5.0 as installed and nothing as outdated, yet the link still leads to 1.4.0.
  // A good answer from brew is not enough; the launcher's own path has to agree.
  on_upgrade("echo '{\"formulae\":[{\"name\":\"opencode\",\"installed\":[{\"version\":\"1.4.0\"},{\"version\":"
             "\"1.5.0\"}],\"versions\":{\"stable\":\"1.5.0\"},\"outdated\":false}]}' > " +
             prefix_ + "/fake-brew/info.json");
  EXPECT_EQ(update(Provider::OpenCode, launcher),
            "invalid path: Homebrew finished, but the selected provider still does not match its current release. "
            "Check for a stale launcher or conflicting installations before retrying.");

  // The opencode launcher offered as Codex: the path lies in a Cellar, but the token is not one of
  // Codex's.
  EXPECT_EQ(update(Provider::Codex, launcher),
            "invalid path: Update this codex installation with Homebrew (unverified installation), then retry. Zintu "
            "did not run a native updater or change the installation method.");
  // Makes the index refresh fail with status 4, which has to show up in the message.
  tree_.file("brew/fake-brew/exit-update", "4");
  EXPECT_EQ(update(Provider::OpenCode, launcher),
            "invalid path: The opencode updater failed (exit 4). Check the installation's permissions or update it "
            "with its package manager, then retry.");
}

TEST_F(BrewUpdateTest, HomebrewMustVouchForTheLauncher) {
  const std::string launcher = install("Cellar", "opencode", "1.4.0", "opencode", "opencode 1.4.0");
  const std::string canonical = std::filesystem::canonical(launcher).string();
  const BrewPackage package{prefix_, "opencode", false};
  info(R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}]}]})");
  // Reads its variables by reference and runs the check anew on each call, so every change to the
  // fake brew's files below takes effect at the next call.
  const auto environment = [&] {
    auto env = brew_environment(package, canonical, env_.env, env_.cwd, Provider::OpenCode,
                                std::chrono::steady_clock::now() + 60s);
    return env ? std::string("ok") : env.error().message();
  };
  EXPECT_EQ(environment(), "ok");
  // The prefix named with a trailing newline and through a link.
  std::filesystem::create_symlink(prefix_, tree_.path("brew-link"));
  // The answer is trimmed and then compared as a resolved path, so blanks, extra newlines and a
  // link to the same folder are accepted.
  tree_.file("brew/fake-brew/prefix-answer", "  " + tree_.path("brew-link") + "\n\n");
  EXPECT_EQ(environment(), "ok");
  tree_.file("brew/fake-brew/prefix-answer", tree_.dir("other") + "\n");
  EXPECT_EQ(environment(), kUnverified);
  // Back to the fake's usual prefix, so that the cases below fail because of the listing and not
  // because of the prefix.
  std::filesystem::remove(tree_.path("brew/fake-brew/prefix-answer"));

  // In turn: another version, another formula, no formula, a cask where a formula is expected, and
  // text that is not JSON. Each leaves the installation unverified.
  for (const char* listed : {R"({"formulae":[{"name":"opencode","installed":[{"version":"1.3.0"}]}]})",
                             R"({"formulae":[{"name":"opencode-v2","installed":[{"version":"1.4.0"}]}]})",
                             R"({"formulae":[]})", R"({"casks":[{"token":"opencode","installed":"1.4.0"}]})",
                             "not json"}) {
    info(listed);
    EXPECT_EQ(environment(), kUnverified) << listed;
  }
  ::chmod(tree_.path("brew/bin/brew").c_str(), 0644);
  // info.json still holds "not json" here, so this different message shows that a brew that cannot
  // be executed is noticed before its listing is read.
  EXPECT_EQ(environment(),
            "invalid path: Update this opencode installation with Homebrew (executable unavailable), then retry. Zintu "
            "did not run a native updater or change the installation method.");
}

}  // namespace
}  // namespace zintu::providers::brew_test
