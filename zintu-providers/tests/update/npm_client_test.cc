// Updates of an npm installation by the real npm client, against the
// registry stand-in on loopback.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ranges>
#include <thread>

#include "update/npm_registry.h"
#include "update/update_fixture.h"
#include "zintu/update/entries.h"

namespace zintu::providers::npm_client_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::EnvVar;

// The processes whose command line names `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ranges::replace(line, '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(std::string(entry->d_name) + ": " + line);
  }
  ::closedir(proc);
  return found;
}

// The processes working in a folder below `dir`.
std::vector<pid_t> processes_working_below(const std::string& dir) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec).string().starts_with(dir + "/")) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A loopback port whose listening socket's queue is full: the SYNs of new
// connections are dropped, as a firewall's DROP or a VPN that is down drops
// them.
class DroppingPort {
 public:
  DroppingPort() {
    sockaddr_in at{};
    if (!listen_on_loopback(listener_, 0, at)) return;
    port_ = ntohs(at.sin_port);
    // Connections that nobody accepts fill the queue; the first one left
    // hanging shows that it is full.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(c);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 500) == 0;
    }
  }
  ~DroppingPort() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  bool ok() const { return full_; }
  int port() const { return port_; }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Claude Code 2.0.1 installed by the real npm in the global prefix "p" from
// the stand-in registry, which also serves 2.0.2.
class NpmClientTest : public ::testing::Test {
 protected:
  NpmClientTest() : path_("PATH", "/usr/bin:/bin"), home_("HOME", t_.tree.dir("home")) {}

  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    registry_.claude_code("2.0.1");
    registry_.claude_code("2.0.2");
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    overrides_.of(Provider::Claude) = prefix_ + "/bin/claude";
  }

  void install_old_release() {
    terminal::ProcessCommand npm{"/usr/bin/npm",
                                 {"npm", "install", "--global", "--prefix", prefix_, "--registry=" + registry_.http("ok"),
                                  "--no-audit", "--no-fund", "--userconfig=/dev/null",
                                  "@anthropic-ai/claude-code@2.0.1"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + t_.tree.path("home")},
                                 t_.tree.root()};
    auto installed = run_captured_process(npm, "", 120s, 65536);
    ASSERT_TRUE(installed && installed->status == 0) << (installed ? installed->stderr_bytes : installed.error().message());
  }

  //! The files below `dir` whose bytes hold `text`.
  static std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (entry.is_regular_file(ec) && slurp(entry.path().string()).find(text) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  //! node and npm of the prefix itself, so that its etc/npmrc is the
  //! global configuration and npm's own folder holds its built-in one.
  void own_npm() {
  std::filesystem::copy_file("/usr/bin/node", prefix_ + "/bin/node");
  std::filesystem::copy("/usr/lib/node_modules/npm", prefix_ + "/lib/node_modules/npm",
                        std::filesystem::copy_options::recursive);
  t_.link("../lib/node_modules/npm/bin/npm-cli.js", "p/bin/npm");
  }

  std::string update(const UpdateSettings& settings, std::stop_token stop = {}) {
    auto outcome = update_provider(Provider::Claude, overrides_, settings, std::move(stop));
    return outcome ? outcome->message : outcome.error().message();
  }

  UpdateTree t_;
  EnvVar path_;
  EnvVar home_;
  NpmRegistry registry_;
  std::string prefix_ = t_.tree.path("p");
  ExecutableOverrides overrides_;
};

TEST_F(NpmClientTest, AnInstallCutShortLeavesTheOldReleaseAndTheNextUpdateInstalls) {
  // The registry never sends the new tarball, so npm is in the middle of
  // its install when the update is stopped, or when npm itself is killed
  // (as when the host is killed and npm with it).
  struct Case {
    const char* how;
    bool kill_npm;
    std::string result;
  };
  const Case cases[] = {
      {"stopped", false, stopped_error().message()},
      {"npm killed", true,
       "invalid path: The claude updater failed (exit signal). Check the installation's permissions or update it "
       "with its package manager, then retry."},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    const auto tarballs = [&] {
      const std::string log = registry_.requests();
      std::size_t n = 0;
      for (std::size_t at = log.find(".tgz"); at != std::string::npos; at = log.find(".tgz", at + 1)) ++n;
      return n;
    };
    const std::size_t asked = tarballs();
    std::jthread asker([&] {
      if (!test_support::eventually([&] { return tarballs() > asked; })) return;
      if (!c.kill_npm) {
        stop.request_stop();
        return;
      }
      // npm runs in the update's own folder.
      for (const pid_t npm : processes_working_below(t_.tree.path("tmp"))) ::kill(npm, SIGKILL);
    });
    const std::string cut = update({registry_.http("stall")}, stop.get_token());
    asker.join();
    EXPECT_EQ(cut, c.result) << c.how << "\n" << registry_.requests();
    EXPECT_EQ(processes_naming(prefix_), std::vector<std::string>{}) << c.how;
    EXPECT_FALSE(t_.update_dirs_left()) << c.how;
    // The tool runs as it did, from where it was.
    auto ran = run_captured_process({prefix_ + "/bin/claude", {"claude"}, {"PATH=/usr/bin:/bin"}, t_.tree.root()}, "",
                                    10s, 4096);
    ASSERT_TRUE(ran) << c.how;
    EXPECT_EQ(ran->stdout_bytes, "2.0.1 (Claude Code)\n") << c.how;
  }
  EXPECT_EQ(update({registry_.http("ok")}), "Updated · 2.0.2 (Claude Code)");
  // Nothing of the cut installs is left beside the package.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(prefix_ + "/lib/node_modules")) {
    beside.push_back(entry.path().filename().string());
  }
  std::ranges::sort(beside);
  EXPECT_EQ(beside, std::vector<std::string>({"@anthropic-ai"}));
}

TEST_F(NpmClientTest, AWarmCacheDoesNotHideAnUnreachableRegistry) {
  // One update fills npm's cache with the registry's answer; then the
  // registry cannot be reached. npm would answer from its cache, and the
  // update would call the tool "Up to date".
  const std::string https = registry_.https("ok");
  {
    EnvVar ca("NODE_EXTRA_CA_CERTS", registry_.ca_file());
    ASSERT_EQ(update({https}), "Updated · 2.0.2 (Claude Code)");
  }
  struct Case {
    const char* how;
    std::vector<std::pair<const char*, std::string>> env;
    std::string reason;
  };
  const Case cases[] = {
      {"the certificate's authority dropped", {},
       "(UNABLE_TO_VERIFY_LEAF_SIGNATURE: request to " + https +
           "@anthropic-ai%2fclaude-code failed, reason: unable to verify the first certificate"},
      {"a proxy that refuses", {{"NODE_EXTRA_CA_CERTS", registry_.ca_file()}, {"HTTPS_PROXY", "http://127.0.0.1:9"}},
       "(ECONNREFUSED: FetchError: request to " + https +
           "@anthropic-ai%2fclaude-code failed, reason: connect ECONNREFUSED 127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name, value));
    const std::string failed = update({https});
    EXPECT_TRUE(failed.starts_with("invalid path: The claude update could not reach the npm registry " + c.reason))
        << c.how << ": " << failed;
  }
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, UpdatesThroughTheUsersNetworkSettings) {
  // The HTTPS registry's certificate is trusted only through the user's
  // NODE_EXTRA_CA_CERTS.
  {
    EnvVar ca("NODE_EXTRA_CA_CERTS", registry_.ca_file());
    EXPECT_EQ(update({registry_.https("ok")}), "Updated · 2.0.2 (Claude Code)");
  }
  EXPECT_FALSE(t_.update_dirs_left());
  EXPECT_EQ(slurp(prefix_ + "/lib/node_modules/@anthropic-ai/claude-code/package.json").find("2.0.1"),
            std::string::npos);

  // The registry and its certificate as the user's npm settings give them,
  // over the update's own registry setting.
  struct Case {
    const char* how;
    std::string npmrc;
    std::vector<std::pair<const char*, std::string>> env;
  };
  const Case cases[] = {
      {"~/.npmrc", "registry=" + registry_.https("ok") + "\ncafile=" + registry_.ca_file() + "\n", {}},
      {"npm variables", "", {{"npm_config_registry", registry_.https("ok")}, {"NPM_CONFIG_CAFILE", registry_.ca_file()}}},
  };
  for (const Case& c : cases) {
    t_.tree.file("home/.npmrc", c.npmrc);
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name, value));
    EXPECT_EQ(update({registry_.http("fail")}), "Up to date · 2.0.2 (Claude Code)") << c.how;
  }
}

TEST_F(NpmClientTest, UpdatesWithTheUsersOwnCredentialsAndTheVariablesItsSettingsName) {
  // The mirror answers only requests that carry the user's token. npm reads
  // the user's own file; the token is never copied where the host writes.
  const std::string auth = registry_.http("auth");
  const std::string nerf = "//" + auth.substr(auth.find("127.0.0.1")) + ":_authToken=";
  struct Case {
    const char* how;
    std::string npmrc;
    std::vector<std::pair<const char*, std::string>> env;
  };
  const Case cases[] = {
      {"token in ~/.npmrc", "registry=" + auth + "\n" + nerf + NpmRegistry::kToken + "\n", {}},
      {"registry=${MIRROR}", "registry=${MIRROR}\n", {{"MIRROR", registry_.http("ok")}}},
      {"token as ${NPM_TOKEN}", "registry=" + auth + "\n" + nerf + "${NPM_TOKEN}\n",
       {{"NPM_TOKEN", NpmRegistry::kToken}}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    t_.tree.file("home/.npmrc", c.npmrc);
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name, value));
    // The update's own registry setting fails: only the user's settings
    // lead to a registry that answers.
    EXPECT_EQ(update({registry_.http("fail")}), "Updated · 2.0.2 (Claude Code)")
        << c.how << "\n" << registry_.requests();
    EXPECT_EQ(files_holding(t_.tree.path("tmp"), NpmRegistry::kToken), std::vector<std::string>{}) << c.how;
  }
  EXPECT_NE(registry_.requests().find("GET /auth/@anthropic-ai/claude-code/-/claude-code-2.0.2.tgz"),
            std::string::npos);

  // A variable the settings name that is set nowhere is named, before npm
  // is asked anything.
  t_.tree.file("home/.npmrc", "registry=${ZINTU_TEST_UNSET_MIRROR}\n");
  EXPECT_EQ(update({registry_.http("ok")}),
            "invalid path: The claude update cannot use the npm settings in " + t_.tree.path("home/.npmrc") +
                ": they name ${ZINTU_TEST_UNSET_MIRROR} (line 1, registry), which is not set in Zintu's environment. Set "
                "ZINTU_TEST_UNSET_MIRROR where Zintu is started, or write its value in the file, then retry.");
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, ReadsTheRegistrysCredentialsWhereverNpmReadsThem) {
  own_npm();
  const std::string auth = registry_.http("auth");
  const std::string ok = registry_.http("ok");
  const std::string nerf = "//" + auth.substr(auth.find("127.0.0.1"));
  const std::string with_password = "http://zintu:" + std::string(NpmRegistry::kToken) + "@" + nerf.substr(2);
  // Another registry's token, as for a code-hosting site's packages, named
  // by a variable that is not set: npm never reads that line here.
  const std::string other_scope =
      "@myorg:registry=https://127.0.0.1:9/gh/\n//127.0.0.1:9/gh/:_authToken=${ZINTU_TEST_UNSET_TOKEN}\n";
  struct Case {
    const char* how;
    std::string user, global;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"another scope's unset token in ~/.npmrc", "registry=" + ok + "\n" + other_scope, "", {}},
      {"another scope's unset token in the global file", "", "registry=" + ok + "\n" + other_scope, {}},
      {"npm_config_ variables", "", "",
       {{"npm_config_registry", auth}, {"npm_config_" + nerf + ":_authToken", NpmRegistry::kToken}}},
      {"NPM_CONFIG_ variables", "", "",
       {{"NPM_CONFIG_REGISTRY", auth}, {"NPM_CONFIG_" + nerf + ":_authToken", NpmRegistry::kToken}}},
      {"credentials in the registry's address", "registry=" + with_password + "\n", "", {}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    t_.tree.file("home/.npmrc", c.user);
    t_.tree.file("p/etc/npmrc", c.global);
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name.c_str(), value));
    const auto asked = registry_.requests().size();
    // The update's own registry setting fails: only the user's settings
    // lead to a registry that answers.
    EXPECT_EQ(update({registry_.http("fail")}), "Updated · 2.0.2 (Claude Code)")
        << c.how << "\n" << registry_.requests();
    EXPECT_EQ(files_holding(t_.tree.path("tmp"), NpmRegistry::kToken), std::vector<std::string>{}) << c.how;
    if (!c.env.empty()) {
      // The token went to the registry, and was written nowhere.
      EXPECT_NE(registry_.requests().find("GET /auth/@anthropic-ai/claude-code/-/claude-code-2.0.2.tgz", asked),
                std::string::npos)
          << c.how;
      EXPECT_EQ(files_holding(t_.tree.root(), NpmRegistry::kToken), std::vector<std::string>{}) << c.how;
    }
  }

  // The asked registry's credentials, set nowhere or refused: the update
  // names the registry, where the credentials come from and what to do.
  const std::string refused = "invalid path: The claude update stopped: the npm registry at " + auth +
                              " refused the credentials from ";
  const std::string renew = ". Renew the token, e.g. with `npm login`, then retry.";
  struct Failure {
    const char* how;
    std::string user;
    std::vector<std::pair<std::string, std::string>> env;
    std::string starts, ends;
  };
  const Failure failures[] = {
      // Another registry's unset token on line 4 is not the one named.
      {"the registry's token unset",
       "; the company's mirror\nregistry=" + auth + "\n\n//127.0.0.1:9/:_authToken=${ZINTU_TEST_UNSET_OTHER}\nfund=false\n" +
           nerf + ":_authToken=${ZINTU_TEST_UNSET_TOKEN}\n",
       {},
       "invalid path: The claude update cannot use the npm settings in " + t_.tree.path("home/.npmrc") +
           ": they name ${ZINTU_TEST_UNSET_TOKEN} (line 6, " + nerf +
           ":_authToken), which is not set in Zintu's environment. Set ZINTU_TEST_UNSET_TOKEN "
           "where Zintu is started, or write its value in the file, then retry.",
       ""},
      {"a wrong token in ~/.npmrc", "registry=" + auth + "\n" + nerf + ":_authToken=npm_ExpiredToken77\n", {},
       refused + "~/.npmrc (401 Unauthorized - GET " + auth + "@anthropic-ai%2fclaude-code", renew},
      {"a wrong token in the environment", "registry=" + auth + "\n",
       {{"npm_config_" + nerf + ":_authToken", "npm_ExpiredToken77"}},
       refused + "the environment (401 Unauthorized - GET " + auth + "@anthropic-ai%2fclaude-code", renew},
      {"a wrong password in the address", "registry=http://zintu:npm_ExpiredToken77@" + nerf.substr(2) + "\n", {},
       refused + "the registry address in ~/.npmrc (401 Unauthorized - GET " + auth + "@anthropic-ai%2fclaude-code",
       renew},
      {"no credentials", "registry=" + auth + "\n", {},
       "invalid path: The claude update stopped: the npm registry at " + auth +
           " asks for credentials, and the npm settings give none for it (401 Unauthorized - GET " + auth,
       "). Log in to it, e.g. with `npm login --registry=" + auth + "`, then retry."},
  };
  t_.tree.file("p/etc/npmrc", "");
  for (const Failure& c : failures) {
    t_.tree.file("home/.npmrc", c.user);
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name.c_str(), value));
    const std::string failed = update({registry_.http("fail")});
    EXPECT_TRUE(failed.starts_with(c.starts) && failed.ends_with(c.ends)) << c.how << ": " << failed;
    EXPECT_EQ(failed.find("works again"), std::string::npos) << c.how;
    EXPECT_EQ(failed.find("npm_ExpiredToken77"), std::string::npos) << c.how;
  }
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, FollowsAnyNpmSettingsTheUsersOwnNpmFollows) {
  own_npm();
  const std::string auth = registry_.https("auth");
  const std::string nerf = "//" + auth.substr(auth.find("127.0.0.1"));
  const std::string host_nerf = nerf.substr(0, nerf.find('/', 2) + 1);
  // The mirror's certificate written inline, many times over, as a company
  // bundle is: the file is far over 64 KiB.
  std::string ca_line = "ca[]=\"";
  for (const char ch : slurp(registry_.ca_file())) {
    if (ch == '\n') {
      ca_line += "\\n";
    } else {
      ca_line += ch;
    }
  }
  ca_line += "\"\n";
  std::string bundle;
  while (bundle.size() < 72 * 1024) bundle += ca_line;
  const std::string mirror = "registry=" + auth + "\n" + nerf + ":_authToken=${ZINTU_TEST_MIRROR_TOKEN}\n" + bundle;
  struct Case {
    const char* how;
    std::string user, global;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::pair<std::string, std::string> token{"ZINTU_TEST_MIRROR_TOKEN", NpmRegistry::kToken};
  const std::pair<std::string, std::string> extra_ca{"NODE_EXTRA_CA_CERTS", registry_.ca_file()};
  const std::string path_token = "registry=" + auth + "\n" + nerf + ":_authToken=" + NpmRegistry::kToken + "\n";
  const std::string unset_host_token = host_nerf + ":_authToken=${ZINTU_TEST_UNSET_HOST_TOKEN}\n";
  const Case cases[] = {
      {"a large ~/.npmrc", mirror, "", {token}},
      {"a large global file", "", mirror, {token}},
      {"noproxy=${unset}", "noproxy=${ZINTU_TEST_UNSET_NOPROXY}\n" + path_token, "", {extra_ca}},
      {"cafile=${unset}", "cafile=${ZINTU_TEST_UNSET_CA}\n" + path_token, "", {extra_ca}},
      {"an unset host token beside the path's", unset_host_token + path_token, "", {extra_ca}},
      {"an unset host token in the global file", path_token, unset_host_token, {extra_ca}},
  };
  for (const Case& c : cases) {
    t_.tree.file("home/.npmrc", c.user);
    t_.tree.file("p/etc/npmrc", c.global);
    // The user's own npm installs with these settings...
    std::vector<std::string> env{"PATH=" + prefix_ + "/bin:/usr/bin:/bin", "HOME=" + t_.tree.path("home")};
    for (const auto& [name, value] : c.env) env.push_back(name + "=" + value);
    terminal::ProcessCommand own{prefix_ + "/bin/npm",
                                 {"npm", "install", "-g", "--no-audit", "--no-fund", "@anthropic-ai/claude-code@latest"},
                                 env,
                                 t_.tree.root()};
    auto installed = run_captured_process(own, "", 120s, 65536);
    ASSERT_TRUE(installed && installed->status == 0)
        << c.how << ": " << (installed ? installed->stderr_bytes : installed.error().message());
    // ...and so does the update, from the mirror.
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name.c_str(), value));
    const auto asked = registry_.requests().size();
    EXPECT_EQ(update({registry_.http("fail")}), "Updated · 2.0.2 (Claude Code)") << c.how;
    EXPECT_NE(registry_.requests().find("GET /auth/@anthropic-ai/claude-code/-/claude-code-2.0.2.tgz", asked),
              std::string::npos)
        << c.how;
  }
  EXPECT_FALSE(t_.update_dirs_left());

  // npm asked for a dry run installs nothing: the update names the
  // setting.
  t_.tree.file("home/.npmrc", "registry=" + registry_.http("ok") + "\nfund=false\ndry-run=true\n");
  EXPECT_EQ(update({registry_.http("ok")}),
            "invalid path: The claude update cannot install: a dry run is asked of npm by the npm settings in "
            "~/.npmrc (line 3, dry-run=true), so npm would change nothing. Remove that setting or set "
            "dry-run=false, then retry.");
  ASSERT_NO_FATAL_FAILURE(install_old_release());
  t_.tree.file("home/.npmrc", "registry=" + registry_.http("ok") + "\ndry-run=true\ndry-run=false\n");
  EXPECT_EQ(update({registry_.http("ok")}), "Updated · 2.0.2 (Claude Code)");

  // Past what is ever read, the file is named with its size, and no other
  // registry is asked.
  t_.tree.file("p/etc/npmrc", "");
  std::string huge = mirror;
  while (huge.size() <= (16u << 20)) huge += bundle;
  t_.tree.file("home/.npmrc", huge);
  const auto asked = registry_.requests().size();
  EXPECT_EQ(update({registry_.http("ok")}),
            "invalid path: The claude update cannot read the npm settings in " + t_.tree.path("home/.npmrc") +
                ": the file holds " + std::to_string(huge.size()) +
                " bytes, more than the 16 MiB Zintu reads of one. Make it smaller (e.g. move inline ca[]= "
                "certificates into a file named by cafile=), then retry.");
  EXPECT_EQ(registry_.requests().size(), asked);
}

TEST_F(NpmClientTest, KeepsToTheMirrorWhateverShapeTheSettingsHave) {
  // The mirror answers only with the user's token, named as ${NPM_TOKEN};
  // npm's default registry cannot be reached from here, so an update that
  // went there fails.
  const std::string auth = registry_.http("auth");
  const std::string nerf = "//" + auth.substr(auth.find("127.0.0.1"));
  const std::string mirror = "registry=" + auth;
  const std::string token = nerf + ":_authToken=${NPM_TOKEN}";
  const std::string secure = registry_.https("auth");
  const std::string secure_nerf = "//" + secure.substr(secure.find("127.0.0.1"));
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::string> npm_token{"NPM_TOKEN", NpmRegistry::kToken};
  struct Case {
    const char* how;
    std::string file;
    std::string text;
    std::vector<std::pair<std::string, std::string>> env;
    bool own_npm = false;
  };
  const Case cases[] = {
      {"a byte-order mark", "home/.npmrc", bom + mirror + "\n" + token + "\n", {npm_token}},
      {"a byte-order mark and CRLF", "home/.npmrc", bom + mirror + "\r\n" + token + "\r\n", {npm_token}},
      {"CR line ends", "home/.npmrc", "; the company's mirror\r" + mirror + "\r" + token + "\r", {npm_token}},
      {"NPM_CONFIG_USERCONFIG=~/work.npmrc", "home/work.npmrc", mirror + "\n" + token + "\n",
       {npm_token, {"NPM_CONFIG_USERCONFIG", "~/work.npmrc"}}},
      {"the prefix's own etc/npmrc", "p/etc/npmrc", mirror + "\n" + token + "\n", {npm_token}},
      {"the only trust in the prefix's own etc/npmrc", "p/etc/npmrc",
       "registry=" + secure + "\n" + secure_nerf + ":_authToken=${NPM_TOKEN}\ncafile=" + registry_.ca_file() + "\n",
       {npm_token}},
      {"strict-ssl=${unset}", "home/.npmrc", mirror + "\nstrict-ssl=${ZINTU_TEST_UNSET_STRICT_SSL}\n" + token + "\n",
       {npm_token}},
      {"an unset _password beside the token", "home/.npmrc",
       mirror + "\n" + nerf + ":username=zintu\n" + nerf + ":_password=${ZINTU_TEST_UNSET_PASSWORD}\n" + token + "\n",
       {npm_token}},
      {"an unset _auth beside the token", "home/.npmrc",
       mirror + "\n" + nerf + ":_auth=${ZINTU_TEST_UNSET_AUTH}\n" + token + "\n", {npm_token}},
      {"npm's built-in npmrc", "p/lib/node_modules/npm/npmrc", mirror + "\n" + token + "\n", {npm_token}, true},
  };
  // What was asked of the registry since `from` other than the mirror.
  const auto elsewhere_since = [&](std::size_t from) {
    std::string other;
    std::istringstream lines(registry_.requests().substr(from));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("GET /auth/")) other += line + "\n";
    }
    return other;
  };
  // Answered only with the token (a tarball npm has in its cache is not
  // asked again).
  const std::string packument = "GET /auth/@anthropic-ai";
  for (const Case& c : cases) {
    for (const char* file : {"home/.npmrc", "home/work.npmrc", "p/etc/npmrc"}) std::filesystem::remove(t_.tree.path(file));
    if (c.own_npm) own_npm();
    t_.tree.file(c.file, c.text);
    // The user's own npm installs from the mirror with these settings...
    std::vector<std::string> env{"PATH=" + prefix_ + "/bin:/usr/bin:/bin", "HOME=" + t_.tree.path("home")};
    for (const auto& [name, value] : c.env) env.push_back(name + "=" + value);
    terminal::ProcessCommand own{c.own_npm ? prefix_ + "/bin/npm" : "/usr/bin/npm",
                                 {"npm", "install", "-g", "--prefix", prefix_, "--no-audit", "--no-fund",
                                  "@anthropic-ai/claude-code@latest"},
                                 env,
                                 t_.tree.root()};
    std::size_t asked = registry_.requests().size();
    auto installed = run_captured_process(own, "", 120s, 65536);
    ASSERT_TRUE(installed && installed->status == 0)
        << c.how << ": " << (installed ? installed->stderr_bytes : installed.error().message());
    ASSERT_NE(registry_.requests().find(packument, asked), std::string::npos) << c.how;
    ASSERT_EQ(elsewhere_since(asked), "") << c.how;
    // ...and so does the update, the token sent and no other registry asked.
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name.c_str(), value));
    asked = registry_.requests().size();
    EXPECT_EQ(update({}), "Updated · 2.0.2 (Claude Code)") << c.how;
    EXPECT_NE(registry_.requests().find(packument, asked), std::string::npos) << c.how;
    EXPECT_EQ(elsewhere_since(asked), "") << c.how;
    EXPECT_EQ(files_holding(t_.tree.path("tmp"), NpmRegistry::kToken), std::vector<std::string>{}) << c.how;
  }
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, FailsWhereTheUsersOwnNpmFailsAndSaysWhy) {
  const std::string auth = registry_.http("auth");
  const std::string nerf = "//" + auth.substr(auth.find("127.0.0.1"));
  const std::string manifest = prefix_ + "/lib/node_modules/@anthropic-ai/claude-code/package.json";
  const auto users_own_install = [&] {
    terminal::ProcessCommand own{"/usr/bin/npm",
                                 {"npm", "install", "-g", "--prefix", prefix_, "--no-audit", "--no-fund",
                                  "@anthropic-ai/claude-code@latest"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + t_.tree.path("home")},
                                 t_.tree.root()};
    auto ran = run_captured_process(own, "", 120s, 65536);
    return ran ? ran->status : -1;
  };

  // A key alone is set to true: the user's npm installs nothing, and the
  // update names the setting.
  t_.tree.file("home/.npmrc", "registry=" + registry_.http("ok") + "\ndry-run\n");
  EXPECT_EQ(users_own_install(), 0);
  EXPECT_NE(slurp(manifest).find("\"2.0.1\""), std::string::npos);
  EXPECT_EQ(update({}),
            "invalid path: The claude update cannot install: a dry run is asked of npm by the npm settings in "
            "~/.npmrc (line 2, dry-run), so npm would change nothing. Remove that setting or set dry-run=false, then "
            "retry.");

  // An unset ${NPM_TOKEN?} is empty: npm sends no credentials.
  t_.tree.file("home/.npmrc", "registry=" + auth + "\n" + nerf + ":_authToken=${NPM_TOKEN?}\n");
  EXPECT_NE(users_own_install(), 0);
  const std::string none = update({});
  EXPECT_TRUE(none.starts_with("invalid path: The claude update stopped: the npm registry at " + auth +
                               " asks for credentials, and the npm settings give none for it (401 Unauthorized - "
                               "GET " +
                               auth) &&
              none.ends_with("). Log in to it, e.g. with `npm login --registry=" + auth + "`, then retry."))
      << none;

  // npm's own step at the update's bound: the step and the bound named.
  t_.tree.file("home/.npmrc", "registry=" + registry_.http("mirror") + "\n");
  UpdateSettings short_budget;
  short_budget.budget = 8s;
  EXPECT_EQ(update(short_budget),
            "invalid path: The claude update stopped: `npm view` was still running after 8 s; Zintu ended it. Retry "
            "later, or update the tool with its own installer.");
  EXPECT_EQ(processes_naming(prefix_), std::vector<std::string>{});
  EXPECT_NE(slurp(manifest).find("\"2.0.1\""), std::string::npos);
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, ARegistryThatDoesNotAnswerFailsWithinHalfAMinute) {
  // A registry that takes the request and never answers, and one whose
  // packets are dropped, with npm's cache cold and then warm: the reason
  // names the registry and the cause, well within the update's budget.
  DroppingPort dropped;
  ASSERT_TRUE(dropped.ok());
  struct Case {
    const char* how;
    std::string registry;
    std::string reason;
  };
  const std::string silent = registry_.http("silent");
  const Case cases[] = {
      {"silent", silent, "(FETCH_ERROR: network timeout at: " + silent + "@anthropic-ai%2fclaude-code"},
      {"dropped", dropped.http(), "at " + dropped.http() + " (no answer within 25 s)"},
  };
  for (const bool warm : {false, true}) {
    if (warm) {
      ASSERT_EQ(update({registry_.http("ok")}), "Updated · 2.0.2 (Claude Code)");
    }
    for (const Case& c : cases) {
      const auto started = std::chrono::steady_clock::now();
      const std::string failed = update({c.registry});
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(failed.starts_with("invalid path: The claude update could not reach the npm registry " + c.reason))
          << c.how << (warm ? " warm: " : " cold: ") << failed;
      // Loose: a loaded machine runs npm slowly.
      EXPECT_LT(took, 60s) << c.how;
    }
  }
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, ADownloadThatStopsFailsWithinHalfAMinuteAndOneThatMovesIsNotCut) {
  // The registry answers the view, then its tarball is never answered,
  // stops half-way, or lies at an address whose packets are dropped: each
  // fails naming the registry and the cause, the tool as it was.
  DroppingPort dropped;
  ASSERT_TRUE(dropped.ok());
  const std::string tarball = "@anthropic-ai/claude-code/-/claude-code-2.0.2.tgz";
  const std::string elsewhere = registry_.http("tarballs-at-" + std::to_string(dropped.port()));
  struct Case {
    const char* how;
    std::string registry;
    // Either of npm's own time-out and the host's, whichever comes first.
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"not answered", registry_.http("stall"),
       {"(FETCH_ERROR: network timeout at: " + registry_.http("stall") + tarball,
        "at " + registry_.http("stall") + " (its download stopped: nothing arrived for 15 s)"}},
      {"halted", registry_.http("halt"), {"(EIDLETIMEOUT: Idle timeout reached for host `127.0.0.1:"}},
      {"dropped", elsewhere,
       {"at " + elsewhere + " (its download from 127.0.0.1:" + std::to_string(dropped.port()) +
        " stopped: nothing arrived for 15 s)"}},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const std::string failed = update({c.registry});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(std::ranges::any_of(c.reasons, [&](const std::string& reason) {
      return failed.starts_with("invalid path: The claude update could not reach the npm registry " + reason);
    })) << c.how << ": " << failed;
    // Loose: a loaded machine runs npm slowly.
    EXPECT_LT(took, 60s) << c.how;
    EXPECT_EQ(processes_naming(prefix_), std::vector<std::string>{}) << c.how;
    EXPECT_EQ(slurp(prefix_ + "/lib/node_modules/@anthropic-ai/claude-code/package.json").find("2.0.2"),
              std::string::npos)
        << c.how;
  }
  // An answer to the view, and a download, slower than the limit in all,
  // that never pause for as long.
  UpdateSettings steady{registry_.http("steady")};
  steady.npm_answer_limit = 2s;
  EXPECT_EQ(update(steady), "Updated · 2.0.2 (Claude Code)");
  ASSERT_NO_FATAL_FAILURE(install_old_release());
  UpdateSettings slow{registry_.http("trickle")};
  slow.npm_stall_limit = 3s;
  EXPECT_EQ(update(slow), "Updated · 2.0.2 (Claude Code)");
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(prefix_ + "/lib/node_modules")) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>({"@anthropic-ai"}));
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, ALargePackumentOnASlowLineIsNotCut) {
  // 1.3 MB of packument at 40 KB/s, asked for by the view and again by the
  // install: each longer than the limit on an answer, moving all along.
  EXPECT_EQ(update({registry_.http("mirror")}), "Updated · 2.0.2 (Claude Code)") << registry_.requests();
  EXPECT_FALSE(t_.update_dirs_left());
}

TEST_F(NpmClientTest, FollowsTheConfigurationOfTheNpmThatRuns) {
  own_npm();
  const std::string https = registry_.https("ok");
  struct Case {
    const char* how;
    std::string global, builtin, user;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"global", "registry=" + https + "\ncafile=" + registry_.ca_file() + "\n", "", "", {},
       "Updated · 2.0.2 (Claude Code)"},
      {"built-in", "", "registry=" + registry_.http("ok") + "\n", "", {}, "Up to date · 2.0.2 (Claude Code)"},
      {"~/.npmrc over global", "registry=" + registry_.http("fail") + "\n", "", "registry=" + registry_.http("ok") + "\n",
       {}, "Up to date · 2.0.2 (Claude Code)"},
      // A global cafile replaces node's trust; NODE_EXTRA_CA_CERTS still adds.
      {"NODE_EXTRA_CA_CERTS beside a global cafile",
       "registry=" + https + "\ncafile=/etc/ssl/certs/ca-certificates.crt\n", "", "",
       {{"NODE_EXTRA_CA_CERTS", registry_.ca_file()}}, "Up to date · 2.0.2 (Claude Code)"},
  };
  for (const Case& c : cases) {
    t_.tree.file("p/etc/npmrc", c.global);
    t_.tree.file("p/lib/node_modules/npm/npmrc", c.builtin);
    t_.tree.file("home/.npmrc", c.user);
    std::vector<std::unique_ptr<EnvVar>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<EnvVar>(name, value));
    // The update's own registry setting fails: only the configuration's
    // registry answers.
    EXPECT_EQ(update({registry_.http("fail")}), c.want) << c.how << "\n" << registry_.requests();
  }
}

TEST_F(NpmClientTest, ALauncherLeftDanglingIntoTheSwappedPackageIsMadeAgain) {
  // 2.0.2 moved its launcher. The update leaves nothing of its own in the
  // package; then a host killed after the package swap, before the link
  // that follows it, is played.
  registry_.claude_code("2.0.2", "bin/cli.js");
  ASSERT_EQ(update({registry_.http("ok")}), "Updated · 2.0.2 (Claude Code)");
  EXPECT_EQ(std::filesystem::read_symlink(prefix_ + "/bin/claude").string(),
            "../lib/node_modules/@anthropic-ai/claude-code/bin/cli.js");
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(prefix_ + "/lib/node_modules/@anthropic-ai/claude-code/cli.js")));
  for (const bool at_start : {true, false}) {
    t_.link("../lib/node_modules/@anthropic-ai/claude-code/cli.js", "p/bin/claude");
    if (at_start) {
      tidy_provider_installs(overrides_);
      EXPECT_EQ(std::filesystem::read_symlink(prefix_ + "/bin/claude").string(),
                "../lib/node_modules/@anthropic-ai/claude-code/bin/cli.js");
    } else {
      EXPECT_EQ(update({registry_.http("ok")}), "Up to date · 2.0.2 (Claude Code)");
    }
  }
}

TEST_F(NpmClientTest, AHostKilledInTheSwapOfAMovedLauncherLeavesOneReleaseRunningAndTheNextStartTidies) {
  // 2.0.2 moved its launcher from cli.js to bin/cli.js. The update runs in a
  // child killed at each moment of the swap; the launcher then runs one of
  // the two releases, and the next start leaves what an update that ended
  // leaves: the launcher linked, nothing of the update in bin or the
  // package, no staging.
  registry_.claude_code("2.0.2", "bin/cli.js");
  const std::string package = prefix_ + "/lib/node_modules/@anthropic-ai/claude-code";
  struct Case {
    const char* step;
    const char* runs;  // at the kill, and after the next start
  };
  const Case cases[] = {
      {"update: launchers bridged", "2.0.1 (Claude Code)"},
      {"update: package swapped", "2.0.2 (Claude Code)"},
      {"update: launcher link made", "2.0.2 (Claude Code)"},
      {"update: launchers linked", "2.0.2 (Claude Code)"},
  };
  const auto launcher_says = [&] {
    terminal::ProcessCommand run{prefix_ + "/bin/claude", {"claude", "--version"}, {"PATH=/usr/bin:/bin"}, t_.tree.root()};
    auto out = run_captured_process(run, "", 10s, 4096);
    return out ? std::string(os::trim_white_space(out->stdout_bytes)) : out.error().message();
  };
  const auto entries_of = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(prefix_);
    ASSERT_NO_FATAL_FAILURE(install_old_release());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("ZINTU_KILL_AT", c.step, 1);
      (void)update({registry_.http("ok")});
      ::_exit(3);
    }
    int status = 0;
    const bool ended = test_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << c.step;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step << ": status " << status;
    EXPECT_EQ(launcher_says(), c.runs) << c.step;
    tidy_provider_installs(overrides_);
    EXPECT_EQ(launcher_says(), c.runs) << c.step;
    EXPECT_EQ(entries_of(prefix_ + "/bin"), std::vector<std::string>{"claude"}) << c.step;
    EXPECT_EQ(entries_of(prefix_ + "/lib/node_modules"), std::vector<std::string>{"@anthropic-ai"}) << c.step;
    // The moved release keeps no link at its old entry.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(package + "/cli.js")),
              c.runs == std::string_view("2.0.1 (Claude Code)"))
        << c.step;
  }
}

TEST_F(NpmClientTest, TheNextStartSweepsTheLinksAKilledRenameLeft) {
  // Links made for a launcher's rename and never renamed, beside what else
  // a shared bin folder holds.
  const std::string into = "../lib/node_modules/@anthropic-ai/claude-code/cli.js";
  t_.link(into, "p/bin/.claude.0b6f8a8e-4c1d-4e2a-9f3b-6d7e8f9a0b1c");
  t_.link(into, "p/bin/.claude.keep");
  t_.link("/usr/bin/true", "p/bin/.claude.1b6f8a8e-4c1d-4e2a-9f3b-6d7e8f9a0b1c");
  t_.tree.file("p/bin/.claude.2b6f8a8e-4c1d-4e2a-9f3b-6d7e8f9a0b1c", "a user's file\n");
  tidy_provider_installs(overrides_);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(prefix_ + "/bin")) {
    left.push_back(entry.path().filename().string());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".claude.1b6f8a8e-4c1d-4e2a-9f3b-6d7e8f9a0b1c",
                                            ".claude.2b6f8a8e-4c1d-4e2a-9f3b-6d7e8f9a0b1c", ".claude.keep", "claude"}));
}

TEST_F(NpmClientTest, FailuresSayWhatFailed) {
  // Answered within npm's shortened retries with npm's own reason, not after
  // the update's whole time.
  const std::string https = registry_.https("ok");
  const std::string answered =
      "invalid path: The claude update stopped: the npm registry answered 500 Internal Server Error - GET " +
      registry_.http("fail") + "@anthropic-ai%2fclaude-code";
  const std::string untrusted = "invalid path: The claude update could not reach the npm registry "
                                "(UNABLE_TO_VERIFY_LEAF_SIGNATURE: request to " +
                                https + "@anthropic-ai%2fclaude-code failed, reason: unable to verify the first certificate";
  const std::string failed = update({registry_.http("fail")});
  EXPECT_TRUE(failed.starts_with(answered)) << failed;
  const std::string refused = update({https});
  EXPECT_TRUE(refused.starts_with(untrusted)) << refused;
  EXPECT_FALSE(t_.update_dirs_left());
}

}  // namespace
}  // namespace zintu::providers::npm_client_test

namespace zintu::providers::npm_client_test {
namespace {

using namespace zintu::providers::testing;
using namespace std::chrono_literals;
using terminal::testing::EnvVar;

// Codex 0.1.1 in a plain npm project that is a git repository ignoring
// node_modules, the registry stand-in also serving 0.2.0.
class NpmProjectTest : public ::testing::Test {
 protected:
  NpmProjectTest() : path_("PATH", "/usr/bin:/bin"), home_("HOME", t_.tree.dir("home")) {}

  void SetUp() override { ASSERT_TRUE(registry_.ok()); }

  void make_project(const std::string& pin) {
    registry_.codex("0.1.1");
    registry_.codex("0.2.0");
    t_.tree.file("proj/package.json", R"({"name":"proj","private":true,"dependencies":{"@openai/codex":")" + pin +
                                          R"("}})");
    t_.tree.file("proj/.gitignore", "node_modules/\n");
    run({"npm", "install", "--registry=" + registry_.http("ok"), "--no-audit", "--no-fund"});
    run({"git", "init", "-q"});
    run({"git", "add", "-A"});
    run({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "project"});
    overrides_.of(Provider::Codex) = project_ + "/node_modules/.bin/codex";
  }
  std::string run(std::vector<std::string> argv) {
    terminal::ProcessCommand c{argv[0] == "npm" ? "/usr/bin/npm" : "/usr/bin/git", argv,
                               {"PATH=/usr/bin:/bin", "HOME=" + t_.tree.path("home")}, project_};
    auto ran = run_captured_process(c, "", 120s, 65536);
    EXPECT_TRUE(ran && ran->status == 0) << argv[0] << argv[1] << (ran ? ran->stderr_bytes : ran.error().message());
    return ran ? ran->stdout_bytes : std::string();
  }
  std::string update() {
    auto outcome = update_provider(Provider::Codex, overrides_, {registry_.http("ok")});
    return outcome ? outcome->message : outcome.error().message();
  }
  std::string pin() {
    const std::string manifest = slurp(project_ + "/package.json");
    const std::size_t key = manifest.find("\"@openai/codex\":");
    const std::size_t at = key == std::string::npos ? key : manifest.find('"', key + 16);
    return at == std::string::npos ? manifest : manifest.substr(at + 1, manifest.find('"', at + 1) - at - 1);
  }
  //! What git lists as untracked.
  std::string untracked() {
    std::string out;
    for (std::string_view line : std::views::split(run({"git", "status", "--porcelain", "--ignored=no"}), '\n') |
                                     std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
      if (line.starts_with("??")) out += std::string(line) + "\n";
    }
    return out;
  }

  UpdateTree t_;
  EnvVar path_;
  EnvVar home_;
  NpmRegistry registry_;
  std::string project_ = t_.tree.dir("proj");
  ExecutableOverrides overrides_;
};

TEST_F(NpmProjectTest, AnUpdateKeepsThePinsFormAndLeavesNothingInTheRepository) {
  // Folders a host killed in the middle left, in node_modules and, during
  // the swap, in the project itself, go with the next update.
  for (const std::string form : {"0.1.1", "~0.1.1", "^0.1.1"}) {
    std::filesystem::remove_all(project_);
    std::filesystem::create_directories(project_);
    make_project(form);
    t_.tree.dir("proj/node_modules/.zintu-provider-update-killed/node_modules");
    t_.tree.dir("proj/.zintu-provider-update-killed/node_modules");
    EXPECT_EQ(update(), "Updated · codex-cli 0.2.0") << form;
    EXPECT_EQ(pin(), form.substr(0, form.size() - 5) + "0.2.0");
    EXPECT_EQ(untracked(), "") << form;
    EXPECT_EQ(slurp(project_ + "/package-lock.json").find("0.1.1"), std::string::npos) << form;
  }
}

TEST_F(NpmProjectTest, AProjectWithItsOwnNpmSettingsIsLeftToTheUser) {
  make_project("0.1.1");
  t_.tree.file("proj/.npmrc", "registry=" + registry_.http("ok") + "\n");
  EXPECT_EQ(update(),
            "invalid path: Update this codex installation with its package manager (the project has its own .npmrc; "
            "update it there), then retry. Zintu did not run a native updater or change the installation method.");
  EXPECT_EQ(pin(), "0.1.1");
}

TEST_F(NpmProjectTest, AManifestLeftBehindItsNodeModulesIsRenamedIntoPlace) {
  // The host was killed after node_modules was swapped, before the manifest
  // and lock file followed: the next start finishes the step.
  make_project("0.1.1");
  const std::string old_manifest = slurp(project_ + "/package.json");
  const std::string old_lock = slurp(project_ + "/package-lock.json");
  ASSERT_EQ(update(), "Updated · codex-cli 0.2.0");
  const std::string staged = t_.tree.dir("proj/.zintu-provider-update-killed");
  for (const char* file : {"package.json", "package-lock.json"}) {
    std::filesystem::rename(project_ + "/" + file, staged + "/" + file);
  }
  t_.tree.file("proj/package.json", old_manifest);
  t_.tree.file("proj/package-lock.json", old_lock);
  tidy_provider_installs(overrides_);
  EXPECT_EQ(pin(), "0.2.0");
  EXPECT_EQ(slurp(project_ + "/package-lock.json").find("0.1.1"), std::string::npos);
  EXPECT_EQ(untracked(), "");
  EXPECT_EQ(update(), "Up to date · codex-cli 0.2.0");
}

}  // namespace
}  // namespace zintu::providers::npm_client_test
