// Updates of an npm installation by the real npm client, against the
// registry stand-in on loopback.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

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

// Claude Code 2.0.1 installed by the real npm in the global prefix "p" from
// the stand-in registry, which also serves 2.0.2.
class NpmClientTest : public ::testing::Test {
 protected:
  NpmClientTest() : path_("PATH", "/usr/bin:/bin"), home_("HOME", t_.tree.dir("home")) {}

  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    registry_.claude_code("2.0.1");
    registry_.claude_code("2.0.2");
    terminal::ProcessCommand npm{"/usr/bin/npm",
                                 {"npm", "install", "--global", "--prefix", prefix_, "--registry=" + registry_.http("ok"),
                                  "--no-audit", "--no-fund", "@anthropic-ai/claude-code@2.0.1"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + t_.tree.path("home")},
                                 t_.tree.root()};
    auto installed = run_captured_process(npm, "", 120s, 65536);
    ASSERT_TRUE(installed && installed->status == 0) << (installed ? installed->stderr_bytes : installed.error().message());
    overrides_.of(Provider::Claude) = prefix_ + "/bin/claude";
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
