/*
 * Checks the steps an update is built from, with small shell scripts standing in for npm, updaters
 * and launchers. The host's variables are cut down to an update environment, the npm network
 * settings are worked out and applied to it, update_command() turns it into a process description,
 * and run_update_command() runs that under a deadline. Further tests cover reading the installed
 * version, the private update folder and its sweep, and the small validators. Error texts are
 * compared in full, so a change of wording has to be made here too.
 */
#include "zintu/update/update.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::update_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::EnvVar;
using terminal::testing::TempTree;

// A deadline is a fixed point in time, counted from this call. Each step takes a new one, since a
// shared one would run down over the test.
UpdateDeadline in(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

// A launcher that runs `script` under /bin/sh.
std::string script(TempTree& tree, const std::string& name, const std::string& body) {
  // Mode 0755 lets it be started directly. There is no set -e, so a body runs on past a failing
  // command and its last command or its exit decides the status.
  return tree.file(name, "#!/bin/sh\n" + body + "\n", 0755);
}

TEST(UpdatePlumbingTest, Environment) {
  const Env host{{"HOME", "/home/u"}, {"SSH_AUTH_SOCK", "/run/agent"}, {"TERM", "xterm"}, {"PATH", "/bin"}};
  const UpdateEnvironment e = update_environment(host);
  // The agent socket is dropped, CI and NO_COLOR are added, and TERM becomes "dumb" whatever the
  // host had.
  EXPECT_EQ(e.env, (Env{{"CI", "1"}, {"HOME", "/home/u"}, {"NO_COLOR", "1"}, {"PATH", "/bin"}, {"TERM", "dumb"}}));
  EXPECT_EQ(e.cwd, "/home/u");
  // A relative HOME would depend on the current directory, so it is passed over for "/", just like
  // a missing one.
  EXPECT_EQ(update_environment({{"HOME", "home/u"}}).cwd, "/");
  EXPECT_EQ(update_environment({}).cwd, "/");

  // Relative and empty entries go, both from the old value ("rel" and the gap in "::") and from
  // the new folders, because a lookup through them would depend on the working directory.
  // Duplicates stay, hence /opt/p/bin twice, and the new folders come first in the order given.
  Env env{{"PATH", "rel:/usr/bin::/bin"}};
  ASSERT_TRUE(prepend_update_path(env, {"/opt/p/bin", "", "also-rel", "/opt/p/bin"}));
  EXPECT_EQ(env.at("PATH"), "/opt/p/bin:/opt/p/bin:/usr/bin:/bin");
  // A colon separates PATH entries, so /opt/a:b would be read as two folders. The call fails and
  // leaves the variable as it was, which the next line checks.
  EXPECT_EQ(prepend_update_path(env, {"/opt/a:b"}).error().message(), "invalid path: The updater search path is invalid.");
  EXPECT_EQ(env.at("PATH"), "/opt/p/bin:/opt/p/bin:/usr/bin:/bin");
  // With no PATH before, the result is the new folder alone. A trailing colon would add an empty
  // entry, which means the current directory.
  Env empty;
  ASSERT_TRUE(prepend_update_path(empty, {"/x"}));
  EXPECT_EQ(empty.at("PATH"), "/x");

  // PWD is rewritten to match the working directory, since a stale one would tell the child a
  // wrong place. The program is also its own argv[0].
  const terminal::ProcessCommand c = update_command("/usr/bin/npm", {{"A", "1"}, {"PWD", "/old"}}, "/work");
  EXPECT_EQ(c.program, "/usr/bin/npm");
  EXPECT_EQ(c.argv, std::vector<std::string>{"/usr/bin/npm"});
  EXPECT_EQ(c.envp, (std::vector<std::string>{"A=1", "PWD=/work"}));
  EXPECT_EQ(c.cwd, "/work");
}

TEST(UpdatePlumbingTest, NetworkSettingsReachTheUpdate) {
  // The certificate, proxy and registry variables pass; credentials and npm's
  // other settings do not.
  const Env host{{"PATH", "/bin"},
                 {"NODE_EXTRA_CA_CERTS", "/etc/gw.pem"},
                 {"SSL_CERT_DIR", "/etc/certs"},
                 {"HTTPS_PROXY", "http://gw:3128"},
                 {"no_proxy", "localhost"},
                 {"NPM_CONFIG_REGISTRY", "https://mirror/"},
                 {"npm_config_https_proxy", "http://gw:3128"},
                 {"npm_config_strict_ssl", "true"},
                 {"npm_config_prefix", "/opt/elsewhere"},
                 {"npm_config__authToken", "secret"},
                 {"NODE_OPTIONS", "--require x"},
                 {"HTTP_PROXY", ""}};
  const UpdateEnvironment e = update_environment(host);
  for (const char* kept : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_DIR", "HTTPS_PROXY", "no_proxy", "NPM_CONFIG_REGISTRY",
                           "npm_config_https_proxy", "npm_config_strict_ssl"}) {
    EXPECT_EQ(e.env.count(kept), 1u) << kept;
  }
  // HTTP_PROXY is a proxy variable like the ones kept above; it is left out because its value is
  // empty.
  for (const char* left : {"npm_config_prefix", "npm_config__authToken", "NODE_OPTIONS", "HTTP_PROXY"}) {
    EXPECT_EQ(e.env.count(left), 0u) << left;
  }
  // The environment wins over the file, also when the variable is spelled in capitals.
  EXPECT_EQ(user_npm_registry(e.env, "registry=https://other/\n"), "https://mirror/");

  // The user's npm configuration keeps its network lines only, as written.
  TempTree tree;
  tree.file("home/.npmrc",
            "; gateway\nregistry = \"https://${MIRROR_HOST}/npm/\"\n//mirror/:_authToken=secret\ncafile=/etc/gw.pem\n"
            "@corp:registry=https://corp/\nfetch-retries=9\nstrict-ssl=false\nprefix=/opt/x\n[section]\nproxy=http://p\n");
  const std::string kept =
      "registry = \"https://${MIRROR_HOST}/npm/\"\ncafile=/etc/gw.pem\n@corp:registry=https://corp/\nstrict-ssl=false\n";
  // The reference ${MIRROR_HOST} is kept unexpanded; user_npm_registry() puts in the value from
  // the environment it is given.
  EXPECT_EQ(user_npm_network_config({{"HOME", tree.path("home")}}), kept);
  tree.file("elsewhere.npmrc", "proxy=http://p\n");
  // A configured user file takes the place of ~/.npmrc. The two are not merged.
  EXPECT_EQ(user_npm_network_config({{"HOME", tree.path("home")}, {"NPM_CONFIG_USERCONFIG", tree.path("elsewhere.npmrc")}}),
            "proxy=http://p\n");
  EXPECT_EQ(user_npm_network_config({{"HOME", tree.path("nobody")}}), "");
  EXPECT_EQ(user_npm_registry({{"MIRROR_HOST", "m.corp"}}, kept), "https://m.corp/npm/");
  EXPECT_EQ(user_npm_registry({}, "cafile=/x\n"), std::nullopt);
  // The registry as npm reads its settings, whatever their shape.
  struct Shape {
    const char* how;
    std::string text;
    std::optional<std::string> want;
  };
  // Each text is a whole file. A backslash meant for the file is doubled here, so "\\$" reaches
  // the parser as an escaped dollar sign.
  const Shape shapes[] = {
      {"a byte-order mark", "\xEF\xBB\xBFregistry=https://m/\n", "https://m/"},
      {"CRLF", "a=1\r\nregistry = https://m/\r\n", "https://m/"},
      {"CR", "; the mirror\rregistry=https://m/\r", "https://m/"},
      {"a comment after it", "registry=https://m/ ; the mirror\n", "https://m/"},
      {"an escaped ;", "registry=https://m/a\\;b\n", "https://m/a;b"},
      {"double quotes", "registry=\"https://m/\\u0041\"\n", "https://m/A"},
      {"single quotes", "registry='https://m/#x'\n", "https://m/#x"},
      {"an escaped reference", "registry=https://m/\\${X}\n", "https://m/${X}"},
      {"an unset optional reference", "registry=https://m/${ZINTU_TEST_UNSET?}x\n", "https://m/x"},
      {"the last of two", "registry=https://a/\nregistry=https://m/\n", "https://m/"},
      {"after a section header", "[s]\nregistry=https://m/\n", std::nullopt},
      {"an indented header is a key", " [s]\nregistry=https://m/\n", "https://m/"},
  };
  for (const Shape& c : shapes) EXPECT_EQ(user_npm_registry({}, c.text), c.want) << c.how;

  // npm is given the user's file and the global configuration the npm that
  // runs names by their paths, never copies; the registry is the one its
  // variables or files name, else the setting's. A configured cafile is joined with NODE_EXTRA_CA_CERTS.
  tree.file("etc/npmrc", "cafile=" + tree.path("etc/own.pem") + "\n//mirror/:_authToken=secret\n");
  // Ends in a newline, and the joined file still gets one more before EXTRA, hence
  // "OWN\n\nEXTRA\n". The separator keeps two certificates apart even when the first file lacks a
  // final newline.
  tree.file("etc/own.pem", "OWN\n");
  tree.file("extra.pem", "EXTRA\n");
  // Prints the same three answers whatever it is asked. Each call overwrites the one script named
  // "npm", so the result has to be used before the next call.
  const auto npm_answering = [&](const std::string& registry, const std::string& cafile) {
    return script(tree, "npm", "echo 'globalconfig=" + tree.path("etc/npmrc") + "'\necho 'registry=" + registry +
                                   "'\necho 'cafile=" + cafile + "'");
  };
  // joined is the expected content of the combined certificate file; nullopt means that no cafile
  // is to be passed.
  struct Case {
    const char* how;
    std::string npm_registry, cafile;
    Env env;
    UpdateSettings settings;
    std::string registry;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"npm names the public registry", "https://registry.npmjs.org/", "null", {{"MIRROR_HOST", "m.corp"}}, {},
       "https://m.corp/npm/", std::nullopt},
      // The registry is read from the settings, never asked of npm, which
      // will not print one whose address holds credentials.
      {"npm would name another", "https://npm.corp/", "null", {{"MIRROR_HOST", "m.corp"}}, {}, "https://m.corp/npm/",
       std::nullopt},
      {"cafile and extra certificates", "https://registry.npmjs.org/", tree.path("etc/own.pem"),
       {{"MIRROR_HOST", "m.corp"}, {"NODE_EXTRA_CA_CERTS", tree.path("extra.pem")}}, {}, "https://m.corp/npm/",
       "OWN\n\nEXTRA\n"},
  };
  for (const Case& c : cases) {
    // The address difference is the index in the array, giving update-0, update-1 and so on. This
    // needs the loop to bind by reference; a copy would not lie in the array.
    const std::string dir = tree.dir(std::string("update-") + std::to_string(&c - cases));
    // The environment in the middle is the update's own, while the last argument is the host's,
    // here only with HOME to find .npmrc.
    LaunchResult<NpmNetwork> net = prepare_npm_network(npm_answering(c.npm_registry, c.cafile), dir, c.env, c.settings,
                                                       Provider::Claude, in(10s), {{"HOME", tree.path("home")}});
    ASSERT_TRUE(net) << c.how << ": " << net.error().message();
    EXPECT_EQ(net->registry, c.registry) << c.how;
    EXPECT_EQ(net->user_config, tree.path("home/.npmrc")) << c.how;
    EXPECT_EQ(net->global_config, tree.path("etc/npmrc")) << c.how;
    // MIRROR_HOST is already in the update's environment, so nothing has to be brought over from
    // the host.
    EXPECT_EQ(net->variables, Env{}) << c.how;
    EXPECT_FALSE(std::filesystem::exists(dir + "/user.npmrc")) << c.how;
    EXPECT_EQ(net->cafile.has_value(), c.joined.has_value()) << c.how;
    if (c.joined) {
      EXPECT_EQ(slurp(*net->cafile), *c.joined) << c.how;
    }
    // The four fetch limits are always there, and a joined cafile makes the fifth.
    EXPECT_EQ(net->settings().size(), c.joined ? 5u : 4u) << c.how;
  }
  // The variables the files name come from the host's environment; one
  // set nowhere is named.
  LaunchResult<NpmNetwork> named =
      prepare_npm_network(npm_answering("https://registry.npmjs.org/", "null"), tree.dir("named"), {}, {},
                          Provider::Claude, in(10s), {{"HOME", tree.path("home")}, {"MIRROR_HOST", "m.corp"}});
  ASSERT_TRUE(named) << named.error().message();
  // The update's environment is empty this time, so the value is taken from the host and carried
  // along. Without it npm could not resolve the reference when it reads the user's file itself.
  EXPECT_EQ(named->variables, (Env{{"MIRROR_HOST", "m.corp"}}));
  EXPECT_EQ(named->registry, "https://m.corp/npm/");
  // Starts with another userconfig to show that apply() overwrites it and does not keep the first
  // value.
  Env applied{{"npm_config_userconfig", "/elsewhere"}};
  named->apply(applied);
  EXPECT_EQ(applied, (Env{{"MIRROR_HOST", "m.corp"},
                          {"npm_config_globalconfig", tree.path("etc/npmrc")},
                          {"npm_config_userconfig", tree.path("home/.npmrc")}}));
  // The variable is set in neither environment, so preparation stops here and names the file, line
  // and key, before any update has run.
  EXPECT_EQ(prepare_npm_network(npm_answering("https://registry.npmjs.org/", "null"), tree.dir("unset"), {}, {},
                                Provider::Claude, in(10s), {{"HOME", tree.path("home")}})
                .error()
                .message(),
            "invalid path: The claude update cannot use the npm settings in " + tree.path("home/.npmrc") +
                ": they name ${MIRROR_HOST} (line 2, registry), which is not set in Zintu's environment. Set MIRROR_HOST where Zintu is "
                "started, or write its value in the file, then retry.");
  // A is required and listed once though used twice, B is optional because of its "?", and C
  // stands in a comment. One backslash escapes ${D}, but the two before ${E} are an escaped
  // backslash, so E is a real reference.
  EXPECT_EQ(npmrc_references("a=${A}/${B?}\n; c=${C}\nd=\\${D} ${A} \\\\${E}\n"),
            (std::vector<NpmrcReference>{{"A", false}, {"B", true}, {"E", false}}));
  // Comment lines end at CR too, and one may begin with a byte-order mark.
  EXPECT_EQ(npmrc_references("; ${A}\rb=${B}\r\xEF\xBB\xBF# ${C}\r\nd=${D}"),
            (std::vector<NpmrcReference>{{"B", false}, {"D", false}}));

  // The npm prints nothing and the host environment is empty, so neither files nor variables name
  // a registry and the one in the settings is used.
  const std::string bare = tree.dir("bare");
  LaunchResult<NpmNetwork> plain = prepare_npm_network(script(tree, "silent-npm", "true"), bare, {},
                                                       UpdateSettings{"https://public/"}, Provider::Claude, in(10s), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->registry, "https://public/");
  // Compared as a list, so the order counts too. There is no cafile among them, as none was
  // configured.
  EXPECT_EQ(plain->settings(), (std::vector<std::pair<std::string, std::string>>{{"fetch-timeout", "8000"},
                                                                                 {"fetch-retries", "1"},
                                                                                 {"fetch-retry-mintimeout", "2000"},
                                                                                 {"fetch-retry-maxtimeout", "8000"}}));
  EXPECT_FALSE(std::filesystem::exists(bare + "/user.npmrc"));
  EXPECT_FALSE(std::filesystem::exists(bare + "/global.npmrc"));
  // An npm that fails its answer fails the preparation as an npm step.
  EXPECT_EQ(prepare_npm_network(script(tree, "broken-npm", "echo 'npm error code EACCES' >&2; exit 1"), tree.dir("b2"),
                                {}, UpdateSettings{}, Provider::Claude, in(10s), {})
                .error()
                .message(),
            "invalid path: The claude updater failed (exit 1). Check the installation's permissions or update it with "
            "its package manager, then retry. npm: EACCES");
}

TEST(UpdatePlumbingTest, Steps) {
  TempTree tree;
  const Env env{{"PATH", "/usr/bin:/bin"}};
  const std::string marker = tree.path("started");
  terminal::ProcessCommand touch = update_command(script(tree, "touch", "touch " + marker), env, tree.root());
  // The deadline has already passed. Besides the timeout, the missing marker proves that the
  // process was not even started.
  auto late = run_update_command(touch, Provider::Codex, std::chrono::steady_clock::now() - 1s, 1024);
  EXPECT_EQ(late.error().kind(), LaunchError::Kind::Timeout);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same command with time left creates the marker, so its absence above was not the script's
  // fault.
  ASSERT_TRUE(run_update_command(touch, Provider::Codex, in(30s), 1024));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // For bodies that fail only, as it reads the error without looking first. Each call rewrites the
  // same script.
  const auto fail = [&](const std::string& body) {
    return run_update_command(update_command(script(tree, "fail", body), env, tree.root()), Provider::Claude, in(30s),
                              1024)
        .error()
        .message();
  };
  EXPECT_EQ(fail("exit 3"),
            "invalid path: The claude updater failed (exit 3). Check the installation's permissions or update it with "
            "its package manager, then retry.");
  // $$ is the shell's own process id. A process killed by a signal has no exit code, so the text
  // says "exit signal" in place of a number.
  EXPECT_EQ(fail("kill -9 $$"),
            "invalid path: The claude updater failed (exit signal). Check the installation's permissions or update it "
            "with its package manager, then retry.");

  EXPECT_EQ(update_refusal(Provider::OpenCode, "npm (executable unavailable)").message(),
            "invalid path: Update this opencode installation with npm (executable unavailable), then retry. Zintu did "
            "not run a native updater or change the installation method.");
  // The command has to be the first word of its line, and a carriage return at the end does no
  // harm. "updates", "self-update" and "help update" contain the word but do not list the command.
  EXPECT_TRUE(lists_update_command("Usage: codex\n\nCommands:\n  exec   Run\n  update  Update Codex\r\n"));
  EXPECT_FALSE(lists_update_command("  updates  Show\n  self-update\n  help update\n"));
}

TEST(UpdatePlumbingTest, InstalledVersion) {
  TempTree tree;
  const Env env{{"PATH", "/usr/bin:/bin"}};
  struct Case {
    // body is run by the shell, and want is either the version or the whole error text, whichever
    // the case yields.
    std::string body;
    std::string want;
  };
  const std::string unreadable =
      "invalid path: The installed provider did not report a readable version. Check the installation before starting "
      "work.";
  // The first line that is not blank is taken. Its control characters are removed but its spaces
  // stay: the tab in "  v1.2\t3 " goes, giving "  v1.23 ". A line of control characters only ends
  // up empty and is an error; the 2.0 after it is not tried. The padded number has 299 zeros
  // before the 7 and is cut to 160 characters, all zeros. A nonzero exit counts for more than a
  // readable version.
  const Case cases[] = {
      {R"(printf 'codex-cli 0.30.1\r\nmore\n')", "codex-cli 0.30.1"},
      {R"(printf '\n  \n\t\n  v1.2\t3 \n')", "  v1.23 "},
      {R"(printf '\n \r\n')", unreadable},
      {R"(printf '\001\002\n2.0\n')", unreadable},
      {"printf '%0300d\\n' 7", std::string(160, '0')},
      {"echo 1.0; exit 2",
       "invalid path: The installed provider did not pass its version check (exit 2). Check the installation before "
       "starting work."},
      {"kill -9 $$",
       "invalid path: The installed provider did not pass its version check (exit signal). Check the installation "
       "before starting work."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string program = script(tree, "v" + std::to_string(n++), c.body);
    auto version = check_installed_version(program, env, tree.root(), in(30s));
    EXPECT_EQ(version ? *version : version.error().message(), c.want) << c.body;
  }
  // The deadline is over by the time it is looked at, so the kind is Timeout and not an unreadable
  // version.
  EXPECT_EQ(check_installed_version(script(tree, "late", "echo 1"), env, "/", std::chrono::steady_clock::now())
                .error()
                .kind(),
            LaunchError::Kind::Timeout);
}

TEST(UpdatePlumbingTest, UpdateFolder) {
  TempTree tree;
  std::string dir;
  {
    // Ends with the block. made is declared later and therefore goes first, taking the folder with
    // it while TMPDIR still points here; dir keeps the path for the check afterwards.
    EnvVar tmp("TMPDIR", tree.root());
    auto made = make_update_dir();
    ASSERT_TRUE(made) << made.error().message();
    dir = (*made)->path();
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), tree.root());
    EXPECT_TRUE(std::filesystem::path(dir).filename().string().starts_with("zintu-provider-update-"));
    // 22 is the length of the prefix, which leaves 36 characters to tell one folder from another.
    EXPECT_EQ(std::filesystem::path(dir).filename().string().size(), 22u + 36u);
    // Only the owner may enter, since an update may write npm configuration here.
    EXPECT_EQ(mode_of(dir), 0700u);
    // A file inside makes sure the removal copes with a folder that is not empty.
    tree.file(std::filesystem::path(dir).filename().string() + "/user.npmrc", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  { ScratchDirGuard gone(dir); }  // silent

  // A link at the guarded path goes; what it points at stays.
  const std::string kept = tree.file("kept/file", "x");
  ASSERT_EQ(::symlink(tree.path("kept").c_str(), tree.path("link").c_str()), 0);
  { ScratchDirGuard link(tree.path("link")); }
  // symlink_status looks at the link itself. A plain exists() would follow it and miss a link left
  // behind with its target gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree.path("link"))));
  EXPECT_EQ(slurp(kept), "x");

  // The parent does not exist and is not created on the way; the failure is reported as an I/O
  // error.
  EnvVar missing("TMPDIR", tree.path("no/such"));
  EXPECT_EQ(make_update_dir().error().kind(), LaunchError::Kind::Io);
}

TEST(UpdatePlumbingTest, FoldersOfAKilledHostGo) {
  // A folder no running update holds is left over, however young; one a
  // live guard holds is another update's, and other names are not ours.
  TempTree tree;
  // Nested, so that the sweep has to remove a whole tree.
  tree.file("zintu-provider-update-old/inside/user.npmrc", "x");
  const std::string old = tree.path("zintu-provider-update-old");
  const std::string young = tree.dir("zintu-provider-update-young");
  const std::string other = tree.dir("other-update-old");
  // Carries the prefix but is a plain file, and the sweep takes folders only.
  const std::string stale_file = tree.file("zintu-provider-update-file", "x");
  // The returned guard marks the folder as in use for as long as it lives. All folders here are
  // equally new, so holding is what saves this one, not age.
  auto held = make_scratch_dir(tree.path("zintu-provider-update-held"));
  ASSERT_TRUE(held);
  remove_stale_update_dirs(tree.root());
  for (const std::string& gone : {old, young}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const std::string& kept : {other, stale_file, (*held)->path()}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  // Letting go of the guard removes its folder at once, without waiting for a sweep.
  held->reset();
  EXPECT_FALSE(std::filesystem::exists(tree.path("zintu-provider-update-held")));

  // Every new update folder sweeps first.
  tree.dir("zintu-provider-update-old");
  EnvVar tmp("TMPDIR", tree.root());
  auto made = make_update_dir();
  ASSERT_TRUE(made);
  // old was made again just above under the same path, so its absence shows that make_update_dir()
  // swept.
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists((*made)->path()));
}

TEST(UpdatePlumbingTest, ReleaseVersionsAndLockFiles) {
  for (const char* ok : {"2.1.0", "1.0.0-beta.3", "0.9.1+build.7", "0"}) EXPECT_EQ(valid_release_version(ok), ok);
  // Refused are an empty text, a leading "v", a trailing space, a slash, an underscore and a text
  // of 97 characters.
  for (const std::string& bad :
       {std::string(), std::string("v2.1.0"), std::string("2.1.0 "), std::string("1/2"), std::string("1_2"),
        std::string("1") + std::string(96, '0')}) {
    EXPECT_EQ(valid_release_version(bad), std::nullopt) << bad;
  }
  // 96 characters is the longest version accepted, one fewer than the last refused above.
  EXPECT_EQ(valid_release_version(std::string(96, '1')), std::string(96, '1'));
  EXPECT_EQ(valid_release_version(std::nullopt), std::nullopt);

  TempTree tree;
  // A lock file that does not exist yet is fine, so this answers true.
  EXPECT_TRUE(regular_file_or_missing(tree.path("package-lock.json")));
  EXPECT_TRUE(regular_file_or_missing(tree.file("regular")));
  ASSERT_EQ(::symlink(tree.path("regular").c_str(), tree.path("link").c_str()), 0);
  // The link points at a regular file and is refused all the same: the path itself is judged, not
  // its target.
  EXPECT_FALSE(regular_file_or_missing(tree.path("link")));
  EXPECT_FALSE(regular_file_or_missing(tree.dir("dir")));
  // The parent is a file, so the lookup fails with ENOTDIR rather than ENOENT, and only the latter
  // means missing.
  EXPECT_FALSE(regular_file_or_missing(tree.path("regular/child")));  // not a "missing" answer

  // The major is the number before the first dot of the version, here 2 from 2.0.1.
  EXPECT_EQ(update_outcome(Provider::OpenCode, "opencode 2.0.1", "Updated · opencode 2.0.1"),
            (UpdateOutcome{2, "Updated · opencode 2.0.1"}));
  // Codex also reports a readable version, but no major is filled in for it.
  EXPECT_EQ(update_outcome(Provider::Codex, "codex-cli 0.30.1", "m").installed_major, std::nullopt);
}

}  // namespace
}  // namespace zintu::providers::update_test
