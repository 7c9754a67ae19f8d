/*
 * Runs the upgrade from OpenCode 1 to 2 against fake launchers in a temporary tree and pins the
 * exact text each installation layout yields. A test lays out an installation through t_, puts an
 * on-upgrade script beside the fake launcher to play what the upgrade changes on disk, then calls
 * upgrade(), which turns success and failure alike into one string. What the launcher was given is
 * read back from calls.log in its folder. Files, settings_ and host_ must be in place before
 * upgrade() runs, and a second call in the same test starts from whatever the first left on disk.
 */
#include "zintu/update/opencode.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace zintu::providers::update_opencode_test {
namespace {

using namespace zintu::providers::testing;

// Expected when the upgrade ran but the selected launcher did not end on version 2 inside its own
// installation. The literals join with nothing between them, so the space at each break is part of
// the text.
constexpr const char* kUnverified =
    "invalid path: The major upgrade did not leave the selected OpenCode launcher on version 2. Check the original "
    "installation and its package manager before retrying; no successful upgrade was verified.";
// Goes into upgrade-help.txt beside a fake launcher, so that its upgrade help offers the flag.
// Without the flag the upgrade is refused before the launcher is called to upgrade, as
// HelpWithoutTheFlag shows.
constexpr const char* kHelpWithMajor = "Usage: opencode upgrade\n  --major   move to the next major version\n";

// GoogleTest builds a new object for each test, so a changed stall limit or an erased HOME does
// not carry over into the next one.
class OpenCodeMajorTest : public ::testing::Test {
 protected:
  // Gives the success message or the error text, so a single comparison also tells which of the
  // two happened. major_ is written on success only: after a failed call it still holds the value
  // of an earlier successful one.
  std::string upgrade(const std::string& launcher) {
    auto outcome = upgrade_opencode_major(launcher, std::chrono::seconds(60), settings_, host_);
    if (outcome) major_ = outcome->installed_major;
    return outcome ? outcome->message : outcome.error().message();
  }
  //! The launcher's upgrade call and what it was given.
  std::string calls(const std::string& dir) { return slurp(t_.tree.path(dir + "/calls.log")); }

  // Must stay ahead of host_: members are initialized in declaration order, and HOME is a folder
  // made in this tree. Its constructor also points TMPDIR at the tree's tmp, where
  // update_dirs_left() looks.
  UpdateTree t_;
  // HOME lies in the tree, so a test decides whether a ~/.npmrc exists and the developer's own is
  // not picked up through it.
  Env host_{{"PATH", "/usr/bin:/bin"}, {"HOME", t_.tree.dir("home")}};
  std::optional<std::uint64_t> major_;
  UpdateSettings settings_;
};

// The installed version settles both cases here: 2.0.1 counts as success with nothing to do, and
// 0.9.3 is refused because only major 1 can move to 2.
TEST_F(OpenCodeMajorTest, VersionsBeforeAnything) {
  const std::string two = t_.launcher("x/bin/opencode", "opencode 2.0.1");
  EXPECT_EQ(upgrade(two), "OpenCode 2 is already installed · opencode 2.0.1. Use Check & update for updates.");
  EXPECT_EQ(major_, 2u);
  EXPECT_FALSE(t_.update_dirs_left());
  // The version was read, yet no log exists, so asking for the version leaves no trace there and a
  // missing log means that no upgrade call was made.
  EXPECT_FALSE(std::filesystem::exists(t_.tree.path("x/bin/calls.log")));
  const std::string old = t_.launcher("y/bin/opencode", "opencode 0.9.3");
  EXPECT_EQ(upgrade(old),
            "invalid path: This migration supports OpenCode 1 to OpenCode 2. Check the installed version before "
            "retrying.");
}

// opencode-ai in the global prefix "p"; the upgrade installs @opencode/cli
// under `target` and links p/bin/opencode to it.
class OpenCodeNpmTest : public OpenCodeMajorTest {
 protected:
  // Lays out a global npm installation of 1.4.0, with package.json and the launcher's version.txt
  // agreeing on the version.
  OpenCodeNpmTest() {
    t_.tree.file("p/lib/node_modules/opencode-ai/package.json",
                 R"({"name":"opencode-ai","version":"1.4.0","bin":{"opencode":"bin/opencode"}})");
    t_.launcher("p/lib/node_modules/opencode-ai/bin/opencode", "opencode 1.4.0");
    t_.tree.file("p/lib/node_modules/opencode-ai/bin/upgrade-help.txt", kHelpWithMajor);
    // The target is relative and resolves from p/bin, so ../lib leads to p/lib. The tests select
    // this link, not the file in the package.
    launcher_ = t_.link("../lib/node_modules/opencode-ai/bin/opencode", "p/bin/opencode");
  }
  // Writes the script that plays npm's part. It copies the fake launcher into the new package,
  // gives it version 2.0.0 and a package.json, links it in the target's bin and finally repoints
  // launcher_. With "p" both links are the same path; with "q" the launcher in p ends up pointing
  // into another prefix.
  void on_upgrade(const std::string& target) {
    const std::string cli = t_.tree.path(target + "/lib/node_modules/@opencode/cli");
    // The first command only records whether the user configuration named to npm exists. The ||
    // keeps a missing file from ending the script, which runs under set -e.
    t_.script("p/lib/node_modules/opencode-ai/bin/on-upgrade",
              "test -e \"$npm_config_userconfig\" || echo 'no user.npmrc' >> " +
                  t_.tree.path("p/lib/node_modules/opencode-ai/bin/calls.log") + "\nmkdir -p " + cli +
                  "/bin\ncp " + t_.tree.path("p/lib/node_modules/opencode-ai/bin/opencode") + " " + cli +
                  "/bin/\necho 'opencode 2.0.0' > " + cli +
                  "/bin/version.txt\necho '{\"name\":\"@opencode/cli\",\"bin\":\"bin/opencode\"}' > " + cli +
                  "/package.json\nmkdir -p " + t_.tree.path(target + "/bin") + "\nln -sfn " + cli + "/bin/opencode " +
                  t_.tree.path(target + "/bin/opencode") + "\nln -sfn " + cli + "/bin/opencode " + launcher_);
  }
  std::string launcher_;
};

TEST_F(OpenCodeNpmTest, SamePrefix) {
  on_upgrade("p");
  EXPECT_EQ(upgrade(launcher_), "Upgraded to OpenCode 2 · opencode 2.0.0");
  EXPECT_EQ(major_, 2u);
  // The private folder has a new name on each run, so it is cut out of the log and put back into
  // the expected text below.
  const std::string log = calls("p/lib/node_modules/opencode-ai/bin");
  const std::size_t pwd = log.find("PWD=");
  ASSERT_NE(pwd, std::string::npos) << log;
  // 4 is the length of "PWD=", and the value runs up to the next newline.
  const std::string dir = log.substr(pwd + 4, log.find('\n', pwd) - pwd - 4);
  // The global file npm itself names, and the user's own, by their paths.
  const std::size_t global = log.find("npm_config_globalconfig=");
  ASSERT_NE(global, std::string::npos) << log;
  // 24 is the length of "npm_config_globalconfig=", cut in the same way.
  const std::string global_file = log.substr(global + 24, log.find('\n', global) - global - 24);
  // The prefix's own, which npm run for that prefix reads.
  EXPECT_EQ(global_file, t_.tree.path("p/etc/npmrc"));
  // The log is compared whole, so one more npm_config_ variable or a changed argument fails the
  // test. The last line comes from the on-upgrade script: this test makes no home/.npmrc, and its
  // path is handed over all the same.
  EXPECT_EQ(log, "upgrade --major --method npm\nnpm_config_audit=false\nnpm_config_fetch_retries=1\n"
                 "npm_config_fetch_retry_maxtimeout=8000\nnpm_config_fetch_retry_mintimeout=2000\n"
                 "npm_config_fetch_timeout=8000\nnpm_config_fund=false\nnpm_config_globalconfig=" +
                     global_file + "\nnpm_config_prefix=" + t_.tree.path("p") +
                     "\nnpm_config_userconfig=" +
                     t_.tree.path("home/.npmrc") + "\nPWD=" + dir + "\nno user.npmrc\n");
  // The upgrade works inside the private folder under TMPDIR, not in the user's current directory.
  EXPECT_TRUE(dir.starts_with(t_.tree.path("tmp/zintu-provider-update-")));
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(OpenCodeNpmTest, FollowsTheNpmConfigurationAndStopsAStalledUpgrade) {
  // The npm OpenCode runs reads the user's own settings, its credentials
  // with them; an upgrade that waits on a host with nothing arriving for
  // the limit is ended and names the registry and that host.
  t_.tree.file("home/.npmrc", "registry=https://user.mirror/\n//user.mirror/:_authToken=secret\n");
  // Holds the listening socket open, so it has to live until upgrade() has returned.
  const UnansweringPort port;
  ASSERT_TRUE(port.ok());
  // The script notes which user configuration it was given and then becomes the client through
  // exec, so no shell stays between the updater and the waiting process. The client sleeps for 120
  // s, so a quick end has to come from the stall limit.
  t_.script("p/lib/node_modules/opencode-ai/bin/on-upgrade",
            "echo \"$npm_config_userconfig\" > " + t_.tree.path("seen.txt") + "\n" + port.client_waiting());
  // Short enough for a test, and quoted in the message as "nothing arrived for 2 s".
  settings_.npm_stall_limit = std::chrono::seconds(2);
  // Registry and host differ on purpose: the first comes from ~/.npmrc, while the second is the
  // address the client really connected to.
  EXPECT_EQ(upgrade(launcher_),
            "invalid path: The opencode update could not reach the npm registry at https://user.mirror/ (its download "
            "from " + port.host() + " stopped: nothing arrived for 2 s). Check the network and the proxy and "
            "certificate settings given to Zintu (HTTPS_PROXY, NODE_EXTRA_CA_CERTS, ~/.npmrc), then retry.");
  EXPECT_EQ(slurp(t_.tree.path("seen.txt")), t_.tree.path("home/.npmrc") + "\n");
  // npm reads the registry from the user's file itself.
  EXPECT_EQ(calls("p/lib/node_modules/opencode-ai/bin").find("npm_config_registry="), std::string::npos);
  EXPECT_FALSE(t_.update_dirs_left());
}

// A refused upgrade leaves the launcher at 1.4.0, so the same installation serves for three
// failures in a row, each with a new on-upgrade script.
TEST_F(OpenCodeNpmTest, RefusedCredentialsAreNamedAsTheUpdateNamesThem) {
  t_.tree.file("home/.npmrc", "registry=https://user.mirror/\n//user.mirror/:_authToken=expired\n");
  t_.script("p/lib/node_modules/opencode-ai/bin/on-upgrade",
            "echo 'npm error code E401' >&2\necho 'npm error 401 Unauthorized - GET https://user.mirror/@opencode%2fcli' >&2\n"
            "exit 1");
  EXPECT_EQ(upgrade(launcher_),
            "invalid path: The opencode update stopped: the npm registry at https://user.mirror/ refused the "
            "credentials from ~/.npmrc (401 Unauthorized - GET https://user.mirror/@opencode%2fcli). Renew the "
            "token, e.g. with `npm login`, then retry.");
  // npm heads each line of a 403 with the status, which its reason
  // already names.
  t_.script("p/lib/node_modules/opencode-ai/bin/on-upgrade",
            "echo 'npm error code E403' >&2\n"
            "echo 'npm error 403 403 Forbidden - GET https://user.mirror/@opencode%2fcli - Forbidden' >&2\n"
            "echo 'npm error 403 In most cases, you or one of your dependencies are requesting a package version "
            "that is forbidden by your security policy, or on a server you do not have access to.' >&2\nexit 1");
  // One of the two 403s is dropped, the next error line is joined on with a space, and the long
  // reason is cut with an ellipsis.
  EXPECT_EQ(upgrade(launcher_),
            "invalid path: The opencode update stopped: the npm registry at https://user.mirror/ refused the "
            "credentials from ~/.npmrc (403 Forbidden - GET https://user.mirror/@opencode%2fcli - Forbidden In most "
            "cases, you or one of your dependencies are requesting a package version that is forbidden by your "
            "security policy, or on a…). Renew the token, e.g. with `npm login`, then retry.");
  // Any other failure of the upgrade stays the updater's.
  t_.script("p/lib/node_modules/opencode-ai/bin/on-upgrade", "echo 'npm error code EACCES' >&2\nexit 1");
  EXPECT_EQ(upgrade(launcher_),
            "invalid path: The opencode updater failed (exit 1). Check the installation's permissions or update it "
            "with its package manager, then retry.");
  EXPECT_FALSE(t_.update_dirs_left());
}

// The launcher now reaches a version 2.0.0, but in prefix q. That does not count as an upgrade of
// the installation in p, so the version alone is not enough.
TEST_F(OpenCodeNpmTest, AnotherPrefix) {
  on_upgrade("q");
  EXPECT_EQ(upgrade(launcher_), kUnverified);
  EXPECT_FALSE(t_.update_dirs_left());
}

// "--majority" begins with "--major", so a plain substring search would take this help for one
// that offers the flag.
TEST_F(OpenCodeNpmTest, HelpWithoutTheFlag) {
  t_.tree.file("p/lib/node_modules/opencode-ai/bin/upgrade-help.txt", "Usage: opencode upgrade [--majority]\n");
  EXPECT_EQ(upgrade(launcher_),
            "invalid path: Update OpenCode 1 with Check & update first, then choose Upgrade to OpenCode 2.");
  EXPECT_FALSE(std::filesystem::exists(t_.tree.path("p/lib/node_modules/opencode-ai/bin/calls.log")));
}

TEST_F(OpenCodeMajorTest, InstallerLaunchers) {
  // The installer's place is .opencode/bin under HOME. The script below changes only version.txt,
  // so the launcher keeps its path through the upgrade.
  const std::string installed = t_.launcher("home/.opencode/bin/opencode", "opencode 1.4.0");
  t_.tree.file("home/.opencode/bin/upgrade-help.txt", kHelpWithMajor);
  t_.script("home/.opencode/bin/on-upgrade", "echo 'opencode 2.0.0' > " + t_.tree.path("home/.opencode/bin/version.txt"));
  // Selected through a link outside that folder, so the method has to be found from where the link
  // leads.
  const std::string linked = t_.link(installed, "bin/opencode");
  EXPECT_EQ(upgrade(linked), "Upgraded to OpenCode 2 · opencode 2.0.0");
  EXPECT_TRUE(calls("home/.opencode/bin").starts_with("upgrade --major --method curl\n"));

  const std::string refusal =
      "invalid path: Update this opencode installation with the original installer (unverified major-upgrade "
      "destination), then retry. Zintu did not run a native updater or change the installation method.";
  // Also version 1.4.0, but in a folder that belongs neither to the installer nor to a package
  // manager, so there is no destination to verify.
  const std::string elsewhere = t_.launcher("opt/opencode/opencode", "opencode 1.4.0");
  EXPECT_EQ(upgrade(elsewhere), refusal);
  // Without HOME the installer's folder cannot be recognized. The version is looked at first,
  // though, so an installation already on 2 still gets its normal answer.
  host_.erase("HOME");
  EXPECT_EQ(upgrade(linked), "OpenCode 2 is already installed · opencode 2.0.0. Use Check & update for updates.");
  // Back on version 1 the missing HOME matters, and the launcher that was upgraded above is now
  // refused.
  t_.tree.file("home/.opencode/bin/version.txt", "opencode 1.4.0\n");
  EXPECT_EQ(upgrade(linked), refusal);
  EXPECT_FALSE(t_.update_dirs_left());
}

// The formula "opencode" in the Homebrew prefix "brew"; the upgrade installs
// the formula "opencode-v2" and links brew/bin/opencode to it.
TEST_F(OpenCodeMajorTest, HomebrewFormula) {
  t_.copy("brew", "brew/bin/brew");
  const std::string cellar = "brew/Cellar/opencode/1.4.0/bin";
  t_.launcher(cellar + "/opencode", "opencode 1.4.0");
  t_.tree.file(cellar + "/upgrade-help.txt", kHelpWithMajor);
  t_.tree.file("brew/fake-brew/info.json",
               R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"pinned":false}]})");
  const std::string v2 = t_.tree.path("brew/Cellar/opencode-v2/2.0.0/bin");
  // Besides installing the new formula and moving the link, the script replaces info.json, so that
  // afterwards only opencode-v2 is registered. A final check that still asked for the old formula
  // would not find it.
  t_.script(cellar + "/on-upgrade",
            "mkdir -p " + v2 + "\ncp " + t_.tree.path(cellar + "/opencode") + " " + v2 + "/\necho 'opencode 2.0.0' > " +
                v2 + "/version.txt\nln -sfn " + v2 + "/opencode " + t_.tree.path("brew/bin/opencode") +
                "\necho '{\"formulae\":[{\"name\":\"opencode-v2\",\"installed\":[{\"version\":\"2.0.0\"}]}]}' > " +
                t_.tree.path("brew/fake-brew/info.json"));
  const std::string launcher = t_.link(t_.tree.path(cellar + "/opencode"), "brew/bin/opencode");
  EXPECT_EQ(upgrade(launcher), "Upgraded to OpenCode 2 · opencode 2.0.0");
  EXPECT_TRUE(calls(cellar).starts_with("upgrade --major --method brew\n"));
  // Pins the brew calls and their order: the old formula is looked up before the upgrade, and the
  // last query names the formula the launcher has moved to.
  EXPECT_EQ(slurp(t_.tree.path("brew/fake-brew/log")),
            "--prefix\ninfo --json=v2 --formula opencode\ninfo --json=v2 --formula opencode\n--prefix\n"
            "info --json=v2 --formula opencode-v2\n");
}

TEST_F(OpenCodeMajorTest, HomebrewRefusals) {
  t_.copy("brew", "brew/bin/brew");
  const std::string cellar = "brew/Cellar/opencode/1.4.0/bin";
  const std::string found = t_.launcher(cellar + "/opencode", "opencode 1.4.0");
  t_.tree.file(cellar + "/upgrade-help.txt", kHelpWithMajor);
  t_.tree.file("brew/fake-brew/info.json",
               R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}],"pinned":true}]})");
  // The launcher was selected by its path in the Cellar, with no link in brew/bin yet. The formula
  // is pinned too, but the launcher's place is reported first.
  EXPECT_EQ(upgrade(found),
            "invalid path: Update this opencode installation with Homebrew (unverified migration launcher), then retry. "
            "Zintu did not run a native updater or change the installation method.");
  // With the link in place the launcher is accepted, and the pin becomes the reason.
  const std::string launcher = t_.link(found, "brew/bin/opencode");
  EXPECT_EQ(upgrade(launcher),
            "invalid path: Update this opencode installation with Homebrew (this package is pinned), then retry. Zintu "
            "did not run a native updater or change the installation method.");
  // The upgrade leaves the launcher in the old formula.
  t_.tree.file("brew/fake-brew/info.json", R"({"formulae":[{"name":"opencode","installed":[{"version":"1.4.0"}]}]})");
  // Only version.txt changes, so the launcher reports 2.0.0 while still lying in the 1.4.0 folder
  // of the old formula. The version it prints does not outweigh what Homebrew has registered. The
  // info.json above has no "pinned" key, which does not count as pinned.
  t_.script(cellar + "/on-upgrade", "echo 'opencode 2.0.0' > " + t_.tree.path(cellar + "/version.txt"));
  EXPECT_EQ(upgrade(launcher),
            "invalid path: Homebrew could not verify the selected provider installation. Check its package registration "
            "before retrying.");
  EXPECT_FALSE(t_.update_dirs_left());
}

}  // namespace
}  // namespace zintu::providers::update_opencode_test
