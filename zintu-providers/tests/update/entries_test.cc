/*
 * Runs provider updates end to end in a temporary tree, after first checking how npm's answers and
 * failures are read. Where the launcher lies picks the route: npm's global prefix, a project's
 * node_modules, a Homebrew folder, or the tool's own update command. Fake npm and fake launchers
 * are steered by files beside them, such as npm-state/view-answer, on-update and help.txt, and
 * they log their calls. A test writes those files, calls update_provider, then compares the
 * message, the log and what is left on disk. Folders left behind count as failures, as do
 * processes that live on after an update.
 */
#include "zintu/update/entries.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"
#include "zintu/os/process_io.h"
#include "zintu/test_support/eventually.h"

namespace zintu::providers::entries_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::EnvVar;

// The flags every npm run ends with: no registry, which npm's own settings
// give.
const std::string kRegistryFlags =
    " --prefer-online --no-audit --no-fund --fetch-timeout=8000 "
    "--fetch-retries=1 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=8000\n";
// What every npm route asks its npm before it runs it (for a global
// prefix, with "--prefix" and the prefix after it).
const std::string kConfigQuery = "config get globalconfig cafile";

// Keeps the blank after the last word, which the expected text for a cut message has to take off
// again.
std::string repeat(std::string_view word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word;
  return out;
}

TEST(NpmAnswerTest, ParseAndFind) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  };
  // The output has to be exactly one JSON string with nothing but JSON whitespace around it. Tab,
  // carriage return and newline pass, while a form feed, a bare version, a list or a second value
  // gives no version.
  const Case cases[] = {
      {"\"2.1.0\"\n", "2.1.0"}, {" \t\"1.0\"\r\n", "1.0"}, {"2.1.0", std::nullopt}, {"[\"2.1.0\"]", std::nullopt},
      {"\"2.1.0\" x", std::nullopt}, {"\"2.1.0\"\n\"2\"", std::nullopt}, {"", std::nullopt}, {"\f\"1\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_npm_version(c.output), c.want) << c.output;

  UpdateTree t;
  const std::string npm = t.copy("npm", "tools/npm");
  // A file named npm without execute permission, which the search has to pass over.
  t.tree.file("plain/npm", "", 0644);
  // Three entries are skipped before the match: the relative "tools", the folder whose npm cannot
  // be executed, and the empty entry between the two colons. Only then is the absolute tools
  // folder reached.
  EXPECT_EQ(find_npm_on_path({{"PATH", "tools:" + t.tree.path("plain") + "::" + t.tree.path("tools")}}), npm);
  EXPECT_EQ(find_npm_on_path({{"PATH", t.tree.path("plain")}}), std::nullopt);
  EXPECT_EQ(find_npm_on_path({}), std::nullopt);
}

// A failed npm step is reported in one of three ways: the registry answered with an error, the
// registry could not be reached, or, for everything else, the permissions hint with npm's reason
// added when there is one.
TEST(NpmAnswerTest, FailuresSayWhatFailed) {
  const std::string reach_tail =
      "). Check the network and the proxy and certificate settings given to Zintu (HTTPS_PROXY, NODE_EXTRA_CA_CERTS, "
      "~/.npmrc), then retry.";
  const std::string permissions =
      "invalid path: The claude updater failed (exit 1). Check the installation's permissions or update it with its "
      "package manager, then retry.";
  struct Case {
    std::string stdout_bytes, stderr_bytes, want;
  };
  // npm's closing line about its complete log is not taken as a reason, and with --json the error
  // object on stdout supplies it. The last two rows show the cut at 200 characters. An unbroken
  // run of x is cut at exactly 200. Words of 9 characters including the blank fit 22 times, 22 * 9
  // = 198, and without the last blank 197 characters remain before the ellipsis; a 23rd word would
  // end beyond 200.
  const Case cases[] = {
      // npm's error lines of an install.
      {"",
       "npm error code E500\nnpm error 500 Internal Server Error - GET https://r/@a%2fb - Internal Server Error\n"
       "npm error A complete log of this run can be found in: /root/.npm/_logs/x.log\n",
       "invalid path: The claude update stopped: the npm registry answered 500 Internal Server Error - GET "
       "https://r/@a%2fb - Internal Server Error. Retry when the registry works again, or check the registry your npm "
       "settings name."},
      {"",
       "npm error code SELF_SIGNED_CERT_IN_CHAIN\nnpm error errno SELF_SIGNED_CERT_IN_CHAIN\nnpm error request to "
       "https://r/x failed, reason: self-signed certificate in certificate chain\n",
       "invalid path: The claude update could not reach the npm registry (SELF_SIGNED_CERT_IN_CHAIN: request to "
       "https://r/x failed, reason: self-signed certificate in certificate chain" + reach_tail},
      {"", "npm ERR! code ECONNREFUSED\nnpm ERR! syscall connect\n",
       "invalid path: The claude update could not reach the npm registry (ECONNREFUSED" + reach_tail},
      // The JSON error object of a run with --json.
      {R"({"error":{"code":"UNABLE_TO_VERIFY_LEAF_SIGNATURE","summary":"request to https://r/x failed","detail":""}})",
       "npm error A complete log of this run can be found in: /x.log\n",
       "invalid path: The claude update could not reach the npm registry (UNABLE_TO_VERIFY_LEAF_SIGNATURE: request to "
       "https://r/x failed" + reach_tail},
      // Failures about the installation keep the permissions hint.
      {"", "npm error code EACCES\nnpm error syscall rename\nnpm error path /usr/lib/node_modules/x\n",
       permissions + " npm: EACCES: path /usr/lib/node_modules/x"},
      {"", "", permissions},
      // A long reason is cut after a whole word.
      {"", "npm error " + std::string(300, 'x') + "\n", permissions + " npm: " + std::string(200, 'x') + "…"},
      {"", "npm error " + repeat("abcdefgh ", 40) + "\n",
       permissions + " npm: " + repeat("abcdefgh ", 22).substr(0, 22 * 9 - 1) + "…"},
  };
  for (const Case& c : cases) {
    // The status is in the form wait() gives, with the exit code in the second byte: 1 << 8 is 256
    // and reads as "exit 1".
    EXPECT_EQ(npm_step_failure(Provider::Claude, CapturedOutput{c.stdout_bytes, c.stderr_bytes, 1 << 8}).message(), c.want)
        << c.stderr_bytes << c.stdout_bytes;
  }
}

// The fake npm's install: the prefix it was given, in $prefix.
const std::string kFindPrefix = "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=$2; shift; done\n";

// The Codex package in the current folder rewritten at `version`.
std::string codex_at(const std::string& version) {
  // The paths are relative, so a script has to change into the package folder before these lines.
  // Manifest and version text change together, as they would in a real release.
  return "echo '{\"name\":\"@openai/codex\",\"version\":\"" + version +
         "\",\"bin\":{\"codex\":\"bin/codex.js\"}}' > package.json\necho 'codex-cli " + version +
         "' > bin/version.txt";
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  // Hidden names are listed too, so a staging folder left behind shows up in the comparison; the
  // sort is needed because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Codex installed by npm in the global prefix "p", with its npm beside it.
class NpmRouteTest : public ::testing::Test {
 protected:
  // home_ is made from a folder in t_'s tree, which works because t_ is declared, and so built,
  // before it.
  NpmRouteTest() : path_("PATH", "/usr/bin:/bin"), home_("HOME", t_.tree.dir("home")) {
    package_ = t_.tree.path("p/lib/node_modules/@openai/codex");
    manifest("0.30.0");
    t_.launcher("p/lib/node_modules/@openai/codex/bin/codex.js", "codex-cli 0.30.0");
    // A relative link: from p/bin, "../lib/node_modules/@openai/codex/bin/codex.js" leads into the
    // package, and that is how the launcher is traced back to the prefix "p".
    overrides_.of(Provider::Codex) = t_.link("../lib/node_modules/@openai/codex/bin/codex.js", "p/bin/codex");
    t_.copy("npm", "p/bin/npm");
    // The same version as the one installed, so a test that sets no other answer starts out up to
    // date.
    answer("\"0.30.0\"\n");
  }
  void manifest(const std::string& version) {
    t_.tree.file("p/lib/node_modules/@openai/codex/package.json",
                 R"({"name":"@openai/codex","version":")" + version + R"(","bin":{"codex":"bin/codex.js"}})");
  }
  // The text is npm's raw output, so the JSON quotes are part of it; leaving them out makes an
  // answer that is refused.
  void answer(const std::string& text) { t_.tree.file("p/bin/npm-state/view-answer", text); }
  std::string npm_log() { return slurp(t_.tree.path("p/bin/npm-state/log")); }
  //! npm's install into the prefix it is given: the package, and the
  //! launcher's version, at `version` there.
  void on_install(const std::string& version) {
    // Copies the installed package into whichever prefix npm was given and changes only the copy.
    // The package in use stays as it was until the update itself puts the new one in its place.
    t_.script("p/bin/npm-state/install", kFindPrefix + "mkdir -p \"$prefix/lib/node_modules/@openai\"\ncp -R " +
                                             package_ + " \"$prefix/lib/node_modules/@openai/codex\"\n" +
                                             "cd \"$prefix/lib/node_modules/@openai/codex\"\n" + codex_at(version));
  }
  std::string update() {
    auto outcome = update_provider(Provider::Codex, overrides_);
    return outcome ? outcome->message : outcome.error().message();
  }
  //! The flags every global npm run ends with.
  std::string tail() {
    // The flags end with a newline, so a match on this text also proves that nothing followed them
    // on npm's command line.
    return " --global --prefix " + t_.tree.path("p") + kRegistryFlags;
  }

  UpdateTree t_;
  EnvVar path_;
  EnvVar home_;
  std::string package_;
  ExecutableOverrides overrides_;
};

TEST_F(NpmRouteTest, UpToDate) {
  // Installs cut short by a killed host left their folders beside the
  // package: however young, none that no update holds stays.
  for (const char* name : {"old", "new"}) t_.tree.dir(std::string("p/lib/node_modules/.zintu-provider-update-") + name);
  // One leftover is made 20 minutes old and the other stays brand new, so that a rule based on age
  // alone would leave one of them behind.
  std::filesystem::last_write_time(t_.tree.path("p/lib/node_modules/.zintu-provider-update-old"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(20));
  EXPECT_EQ(update(), "Up to date · codex-cli 0.30.0");
  EXPECT_EQ(names_in(t_.tree.path("p/lib/node_modules")), (std::vector<std::string>{"@openai"}));
  const std::string log = npm_log();
  // The settings query has to be the first call, because its answer decides which configuration
  // files the later npm runs are given.
  EXPECT_TRUE(log.starts_with(kConfigQuery + " --prefix " + t_.tree.path("p") + "\n")) << log;
  EXPECT_NE(log.find("\nview @openai/codex@latest version --json" + tail()), std::string::npos) << log;
  EXPECT_EQ(log.find("install"), std::string::npos);
  // npm ran in the private update folder, given the user's own file by its
  // path and, its npm naming no global one, a file there that is never made.
  const std::size_t pwd = log.find("PWD=");
  ASSERT_NE(pwd, std::string::npos);
  // Takes the value after "PWD=", which is 4 characters long, up to the end of that line: for
  // "PWD=/t/x" the newline is 8 after the start, and 8 - 4 leaves the 4 characters of "/t/x".
  const std::string dir = log.substr(pwd + 4, log.find('\n', pwd) - pwd - 4);
  EXPECT_TRUE(dir.starts_with(t_.tree.path("tmp/zintu-provider-update-"))) << dir;
  // Both settings are matched in one piece, so they have to stand on neighbouring lines in this
  // order, and the global file has to lie in the very folder npm ran in.
  EXPECT_NE(log.find("npm_config_globalconfig=" + dir + "/global.npmrc\nnpm_config_userconfig=" +
                     t_.tree.path("home/.npmrc") + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmRouteTest, OlderReleaseIsInstalled) {
  answer("\"0.31.0\"\n");
  on_install("0.31.0");
  EXPECT_EQ(update(), "Updated · codex-cli 0.31.0");
  // npm installed into a folder beside the package, which then took the
  // package's place.
  const std::string log = npm_log();
  // The staging folder is made inside the node_modules it will serve, not in the temporary folder.
  // Its name goes on after this prefix, so the text stops there.
  const std::string staged = "\ninstall @openai/codex@0.31.0 --global --prefix " + t_.tree.path("p/lib/node_modules") +
                             "/.zintu-provider-update-";
  const std::size_t at = log.find(staged);
  ASSERT_NE(at, std::string::npos) << log;
  // Skips the 36 characters that complete the staging folder's name; the usual flags have to
  // follow directly, up to the end of the line.
  EXPECT_EQ(log.substr(at + staged.size() + 36, kRegistryFlags.size()), kRegistryFlags) << log;
  // Neither the staging folder nor the replaced package may remain, here or in the scope folder
  // checked next.
  EXPECT_EQ(names_in(t_.tree.path("p/lib/node_modules")), std::vector<std::string>{"@openai"});
  EXPECT_EQ(names_in(t_.tree.path("p/lib/node_modules/@openai")), std::vector<std::string>{"codex"});
  EXPECT_FALSE(t_.update_dirs_left());
  // A second run with nothing left to install. Codex reports no major version, unlike OpenCode
  // further down.
  auto outcome = update_provider(Provider::Codex, overrides_);
  EXPECT_EQ(outcome->installed_major, std::nullopt);
}

TEST_F(NpmRouteTest, Failures) {
  const std::string no_version =
      "invalid path: npm did not report a valid latest provider version; no update was attempted.";
  struct Case {
    std::string answer;
    std::string want;
  };
  // The first four answers are refused before anything is installed: no quotes, a list, a leading
  // "v", and a number of 97 digits. The last is a valid version, but no install script is set, so
  // the launcher still reports 0.30.0 and the check afterwards fails.
  const Case cases[] = {
      {"0.31.0\n", no_version},
      {"[\"0.31.0\"]", no_version},
      {"\"v0.31.0\"", no_version},
      {"\"1" + std::string(96, '0') + "\"", no_version},
      // npm's install changes nothing.
      {"\"0.31.0\"",
       "invalid path: npm finished, but the selected provider still does not match the requested release. Check for a "
       "stale launcher or conflicting installations before retrying."},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    EXPECT_EQ(update(), c.want) << c.answer;
    // The private update folder has to go on the failing paths as well.
    EXPECT_FALSE(t_.update_dirs_left()) << c.answer;
  }
  // Makes the version query itself exit with 1; its output is then not consulted, and the message
  // names the exit code.
  t_.tree.file("p/bin/npm-state/exit-view", "1");
  EXPECT_EQ(update(),
            "invalid path: The codex updater failed (exit 1). Check the installation's permissions or update it with its "
            "package manager, then retry.");
  EXPECT_FALSE(t_.update_dirs_left());

  // Without the prefix's npm and without one on PATH.
  std::filesystem::remove(t_.tree.path("p/bin/npm"));
  // With the prefix's npm removed, the search falls back to PATH, so PATH must lead to a folder
  // without npm; otherwise an npm of the machine could be found and run.
  EnvVar bare_path("PATH", t_.tree.dir("empty"));
  EXPECT_EQ(update(),
            "invalid path: Update this codex installation with npm (executable unavailable), then retry. Zintu did not "
            "run a native updater or change the installation method.");
}

TEST(NpmProjectRouteTest, ProjectInstallFlags) {
  // npm keeps the pin's form; a project without a lock file is not given one.
  struct Case {
    const char* pin;
    bool lock;
    const char* save_form;
  };
  // The pin's first character picks the flag: "^0.30.0" is saved with "^", "~0.30.0" with "~", and
  // the bare "0.30.0" as an exact version. The bare one is also the project without a lock file.
  for (const Case& c : {Case{"^0.30.0", true, "--save-prefix=^"}, Case{"0.30.0", false, "--save-exact"},
                        Case{"~0.30.0", true, "--save-prefix=~"}}) {
    UpdateTree t;
    EnvVar path("PATH", "/usr/bin:/bin");
    t.tree.file("proj/package.json", std::string(R"({"dependencies":{"@openai/codex":")") + c.pin + "\"}}");
    if (c.lock) t.tree.file("proj/package-lock.json", "{\"old\":1}");
    t.tree.file("proj/node_modules/@openai/codex/package.json",
                R"({"name":"@openai/codex","version":"0.30.0","bin":{"codex":"bin/codex.js"}})");
    t.launcher("proj/node_modules/@openai/codex/bin/codex.js", "codex-cli 0.30.0");
    ExecutableOverrides overrides;
    // The link in .bin is what makes this a project install: it leads to a package in the
    // node_modules of a folder that has its own package.json.
    overrides.of(Provider::Codex) = t.link("../@openai/codex/bin/codex.js", "proj/node_modules/.bin/codex");
    t.copy("npm", "proj/node_modules/.bin/npm");
    t.tree.file("proj/node_modules/.bin/npm-state/view-answer", "\"0.31.0\"");
    // The staging folder lies inside proj/node_modules, so the script names @openai and .bin
    // instead of copying everything, which would take the staging folder into itself. Copying .bin
    // brings npm-state along, so the log can still be read after the folders are swapped. The
    // plain mkdir fails if the update has not made the prefix beforehand or if node_modules is
    // already there.
    t.script("proj/node_modules/.bin/npm-state/install",
             kFindPrefix + "mkdir \"$prefix/node_modules\"\ncd " + t.tree.path("proj/node_modules") +
                 "\ncp -R @openai .bin \"$prefix/node_modules/\"\n" +
                 "echo '{\"dependencies\":{\"@openai/codex\":\"0.31.0\"}}' > \"$prefix/package.json\"\n" +
                 "echo '{}' > \"$prefix/package-lock.json\"\n" + "cd \"$prefix/node_modules/@openai/codex\"\n" +
                 codex_at("0.31.0"));
    auto outcome = update_provider(Provider::Codex, overrides);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->message, "Updated · codex-cli 0.31.0");
    const std::string log = slurp(t.tree.path("proj/node_modules/.bin/npm-state/log"));
    const std::string flags = " --prefix " + t.tree.path("proj") + kRegistryFlags;
    // The version query runs with --global even for a project, though its prefix is the project
    // folder; only the install below is run with --global=false.
    EXPECT_NE(log.find("\nview @openai/codex@latest version --json --global" + flags), std::string::npos) << log;
    // The project's copy in a folder inside its node_modules (outside the
    // project's own files) was installed, then its node_modules, manifest
    // and lock file took the place of the project's.
    EXPECT_NE(log.find(std::string("\ninstall @openai/codex@0.31.0 --global=false --ignore-scripts "
                                   "--workspaces=false --save --package-lock=true --include=optional ") +
                       c.save_form + " --prefix " + t.tree.path("proj/node_modules/.zintu-provider-update-")),
              std::string::npos)
        << log;
    // The pinned manifest has been replaced by the one the install script wrote into the staging
    // folder.
    EXPECT_EQ(slurp(t.tree.path("proj/package.json")), "{\"dependencies\":{\"@openai/codex\":\"0.31.0\"}}\n");
    std::vector<std::string> names{"node_modules", "package.json"};
    // Goes in the middle because names_in sorts by character, and "-" comes before ".":
    // package-lock.json stands ahead of package.json. Without an old lock file, the one npm wrote
    // while staging must not appear in the project.
    if (c.lock) names.insert(names.begin() + 1, "package-lock.json");
    EXPECT_EQ(names_in(t.tree.path("proj")), names) << c.pin;
    if (c.lock) {
      EXPECT_EQ(slurp(t.tree.path("proj/package-lock.json")), "{}\n");
    }
    // The staging folder was inside node_modules, so this also shows that it was not carried over
    // by the swap.
    EXPECT_EQ(names_in(t.tree.path("proj/node_modules")), (std::vector<std::string>{".bin", "@openai"})) << c.pin;
  }
}

// Tools installed outside npm and Homebrew update themselves.
class NativeRouteTest : public ::testing::Test {
 protected:
  NativeRouteTest() : path_("PATH", "/usr/bin:/bin") {}
  std::string update(Provider provider, const std::string& launcher) {
    ExecutableOverrides overrides;
    overrides.of(provider) = launcher;
    auto outcome = update_provider(provider, overrides);
    // Written only when the update succeeds; after a failure major_ still holds the value of the
    // run before.
    if (outcome) major_ = outcome->installed_major;
    return outcome ? outcome->message : outcome.error().message();
  }
  UpdateTree t_;
  EnvVar path_;
  std::optional<std::uint64_t> major_;
};

TEST_F(NativeRouteTest, OwnUpdateCommands) {
  const std::string grok = t_.launcher("native/grok/grok", "grok 1.0");
  // No on-update script exists yet, so the command succeeds without changing the version. There is
  // no outside source for the latest release on this route, so the message says only that the
  // command completed.
  EXPECT_EQ(update(Provider::Grok, grok), "Update command completed · grok 1.0 (unchanged; latest version not verified)");
  // "update\n" is 7 characters, so this compares the whole first line: the command was run with no
  // further arguments.
  EXPECT_EQ(slurp(t_.tree.path("native/grok/calls.log")).substr(0, 7), "update\n");
  t_.script("native/grok/on-update", "echo 'grok 1.1' > " + t_.tree.path("native/grok/version.txt"));
  EXPECT_EQ(update(Provider::Grok, grok), "Updated · grok 1.1");

  const std::string opencode = t_.launcher("native/opencode/opencode", "opencode 1.9.0");
  // The hook's name follows the command: OpenCode is updated with "upgrade", the others here with
  // "update".
  t_.script("native/opencode/on-upgrade", "echo 'opencode 2.0.1' > " + t_.tree.path("native/opencode/version.txt"));
  EXPECT_EQ(update(Provider::OpenCode, opencode), "Updated · opencode 2.0.1");
  // Read from the new version text, "opencode 2.0.1". The tool's own command may cross from 1 to
  // 2, and the caller learns of it through this number.
  EXPECT_EQ(major_, 2u);
  EXPECT_TRUE(slurp(t_.tree.path("native/opencode/calls.log")).starts_with("upgrade\n"));

  const std::string claude = t_.launcher("native/claude/claude", "2.0.1 (Claude Code)");
  EXPECT_EQ(update(Provider::Claude, claude),
            "Update command completed · 2.0.1 (Claude Code) (unchanged; latest version not verified)");
  EXPECT_TRUE(slurp(t_.tree.path("native/claude/calls.log")).starts_with("update\n"));
  // The run just before succeeded, so the 2 left by OpenCode has been overwritten: Claude reports
  // no major version.
  EXPECT_EQ(major_, std::nullopt);

  // Codex runs its own update only when its help lists one.
  const std::string codex = t_.launcher("native/codex/codex", "codex-cli 0.30.0");
  // Lists "updates" but not "update", so the command has to be found as a whole word and not as
  // the start of one.
  t_.tree.file("native/codex/help.txt", "Commands:\n  exec  Run\n  updates  Show\n");
  EXPECT_EQ(update(Provider::Codex, codex),
            "invalid path: Update this codex installation with the original installer (this release has no update "
            "command), then retry. Zintu did not run a native updater or change the installation method.");
  // The help text alone led to the refusal; the update command was never tried.
  EXPECT_FALSE(std::filesystem::exists(t_.tree.path("native/codex/calls.log")));
  t_.tree.file("native/codex/help.txt", "Commands:\n  exec  Run\n  update  Update Codex\n");
  EXPECT_EQ(update(Provider::Codex, codex),
            "Update command completed · codex-cli 0.30.0 (unchanged; latest version not verified)");
}

TEST_F(NativeRouteTest, AnUpdaterEndsWithEverythingItStarted) {
  // `claude update` starts a child that inherits its outputs and lives on:
  // in its group or in a session of its own, the updater ending or
  // waiting. The update ends, the child with it, and the next update is
  // taken.
  struct Case {
    const char* how;
    std::string child;  // started in the background
    std::string then;
    std::string want;
  };
  // The shell's $! is the sleep started in the background, which stays in the updater's process
  // group.
  const std::string sleeper = "sleep 600 & echo $! > " + t_.tree.path("child.pid");
  // setsid gives the child a session of its own, out of reach of a signal sent to the updater's
  // group. The single quotes leave $$ to the inner shell, and exec keeps that process id, so the
  // number written is that of the sleep.
  const std::string detached = "setsid sh -c 'echo $$ > " + t_.tree.path("child.pid") + "; exec sleep 600' &";
  const std::string silent =
      "invalid path: The claude update stopped: `claude update` moved nothing for 2 s (nothing arrived from the "
      "network and it wrote nothing), and Zintu ended it. Check the network and the proxy settings given to Zintu "
      "(HTTPS_PROXY), then retry, or update the tool with its own installer.";
  const std::string done = "Update command completed · 2.0.1 (Claude Code) (unchanged; latest version not verified)";
  // In the first two cases the updater exits at once and succeeds although its child still holds
  // the outputs open. In the third it waits as well, so the 2 s silence limit ends it and the
  // update fails.
  const Case cases[] = {
      {"in its group, the updater exiting", sleeper, "exit 0", done},
      {"detached, the updater exiting", detached, "exit 0", done},
      {"detached, the updater waiting", detached, "exec sleep 600", silent},
  };
  UpdateSettings settings;
  settings.updater_silence_limit = std::chrono::seconds(2);
  const std::string launcher = t_.launcher("home/.local/bin/claude", "2.0.1 (Claude Code)");
  ExecutableOverrides overrides;
  overrides.of(Provider::Claude) = launcher;
  for (const Case& c : cases) {
    // Otherwise the script's wait below would be satisfied by the process id of the previous case.
    std::filesystem::remove(t_.tree.path("child.pid"));
    // The updater goes on only once the child has written its process id; without the wait it
    // could be over before there is a child to check.
    t_.script("home/.local/bin/on-update", "echo 'Checking for updates...'\n" + c.child + "\n" +
                                               "while [ ! -s " + t_.tree.path("child.pid") + " ]; do sleep 0.05; done\n" +
                                               c.then);
    auto outcome = update_provider(Provider::Claude, overrides, settings);
    EXPECT_EQ(outcome ? outcome->message : outcome.error().message(), c.want) << c.how;
    const pid_t child = std::stoi(slurp(t_.tree.path("child.pid")));
    // Polled, since the child may take a moment to end; a process that is dead but not yet
    // collected counts as ended.
    EXPECT_TRUE(test_support::eventually([&] {
      const std::optional<os::ProcessStat> left = os::process_stat(child);
      return !left || !left->running;
    })) << c.how;
    // A hook that ends at once, so the second update shows whether anything of the first still
    // stands in its way.
    t_.tree.file("home/.local/bin/on-update", "#!/bin/sh\nexit 0\n", 0755);
    auto next = update_provider(Provider::Claude, overrides, settings);
    EXPECT_EQ(next ? next->message : next.error().message(), done) << c.how;
  }
}

TEST_F(NativeRouteTest, AnUpdaterThatNeverEndsIsEndedAtTheBudgetNamingItsStep) {
  // A dot a second is never silent: only the update's whole budget ends it.
  const std::string launcher = t_.launcher("home/.local/bin/claude", "2.0.1 (Claude Code)");
  // The dots come 1 s apart, inside the silence limit of 2 s, so that limit is never reached and
  // the budget of 3 s is what ends the run.
  t_.script("home/.local/bin/on-update", "while :; do printf .; sleep 1; done");
  UpdateSettings settings;
  settings.budget = std::chrono::seconds(3);
  settings.updater_silence_limit = std::chrono::seconds(2);
  ExecutableOverrides overrides;
  overrides.of(Provider::Claude) = launcher;
  auto outcome = update_provider(Provider::Claude, overrides, settings);
  EXPECT_EQ(outcome ? outcome->message : outcome.error().message(),
            "invalid path: The claude update stopped: `claude update` was still running after 3 s; Zintu ended it. "
            "Retry later, or update the tool with its own installer.");
}

TEST_F(NativeRouteTest, AnUpdaterThatGoesSilentIsEndedNamingItsStep) {
  // Updaters that print a line and then move nothing, or wait on a host
  // that does not answer: each fails naming its step, and nothing of it
  // runs on.
  const UnansweringPort port;
  ASSERT_TRUE(port.ok());
  struct Case {
    Provider provider;
    const char* command;
    std::string then;
    std::string reason;
  };
  // The first two rows differ in the provider and its command, since the message has to name the
  // right one. The third waits on a connection, and the reason then names the host instead of
  // saying that nothing was written.
  const Case cases[] = {
      {Provider::Claude, "update", "exec sleep 120", "(nothing arrived from the network and it wrote nothing)"},
      {Provider::OpenCode, "upgrade", "exec sleep 120", "(nothing arrived from the network and it wrote nothing)"},
      {Provider::Claude, "update", port.client_waiting(), "(waiting on " + port.host() + " with nothing arriving)"},
  };
  UpdateSettings settings;
  settings.updater_silence_limit = std::chrono::seconds(2);
  for (const Case& c : cases) {
    const std::string name(provider_command_name(c.provider));
    const std::string launcher = t_.launcher("home/.local/bin/" + name, name + " 1.0");
    // The shell writes its own process id, and in the sleep cases exec keeps it, so the file names
    // the very process that has to be ended.
    t_.script("home/.local/bin/on-" + std::string(c.command),
              "echo 'Checking for updates...'\necho $$ > " + t_.tree.path("updater.pid") + "\n" + c.then);
    ExecutableOverrides overrides;
    overrides.of(c.provider) = launcher;
    auto outcome = update_provider(c.provider, overrides, settings);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().message(),
              "invalid path: The " + std::string(provider_id(c.provider)) + " update stopped: `" + name + " " +
                  c.command + "` moved nothing for 2 s " + c.reason +
                  ", and Zintu ended it. Check the network and the proxy settings given to Zintu (HTTPS_PROXY), then "
                  "retry, or update the tool with its own installer.");
    const pid_t updater = std::stoi(slurp(t_.tree.path("updater.pid")));
    // Gone, or dead and waiting for the machine's init to collect it.
    const std::optional<os::ProcessStat> left = os::process_stat(updater);
    // Checked once, without polling: the updater itself has to be over by the time update_provider
    // returns.
    EXPECT_TRUE(!left || !left->running) << name;
  }
}

TEST_F(NativeRouteTest, ChannelsOfOtherLaunchers) {
  // The path has a node_modules folder but not the shape of an npm package, so the tool's own
  // updater is not tried either; a package manager may own these files.
  const std::string in_modules = t_.launcher("x/node_modules/grok/grok", "grok 1.0");
  EXPECT_EQ(update(Provider::Grok, in_modules),
            "invalid path: Update this grok installation with its package manager (unverified npm layout), then retry. "
            "Zintu did not run a native updater or change the installation method.");
  // The folder looks like Homebrew's, but the token "other" is not one of this provider's, so the
  // update is refused instead of falling back to the native command.
  const std::string in_cellar = t_.launcher("brew/Cellar/other/1.0/bin/agy", "agy 1.0");
  EXPECT_EQ(update(Provider::Antigravity, in_cellar),
            "invalid path: Update this antigravity installation with Homebrew (unverified installation), then retry. "
            "Zintu did not run a native updater or change the installation method.");
  EXPECT_FALSE(std::filesystem::exists(t_.tree.path("brew/Cellar/other/1.0/bin/calls.log")));

  ExecutableOverrides none;
  none.of(Provider::Cursor) = t_.tree.path("missing/agent");
  // A launcher that does not exist is reported by kind, so a caller can tell a missing tool from a
  // failed update.
  EXPECT_EQ(update_provider(Provider::Cursor, none).error().kind(), LaunchError::Kind::NotInstalled);
  // No launcher is set for Claude here: the refusal depends on the provider, not on an
  // installation.
  EXPECT_EQ(upgrade_provider_major(Provider::Claude, none).error().message(),
            "claude does not support major-version migration");
}

}  // namespace
}  // namespace zintu::providers::entries_test
