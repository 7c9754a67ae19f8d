// Updates of an npm installation by the real npm client, against the
// registry stand-in on loopback.
#include <dirent.h>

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

TEST_F(NpmClientTest, StopMidInstallLeavesNothingRunning) {
  // The registry never sends the new tarball, so npm is stopped in the
  // middle of its install.
  std::stop_source stop;
  std::jthread asker([&] {
    if (test_support::eventually([&] { return registry_.requests().find(".tgz") != std::string::npos; })) {
      stop.request_stop();
    }
  });
  const std::string stopped = update({registry_.http("stall")}, stop.get_token());
  asker.join();
  EXPECT_TRUE(stop.stop_requested()) << registry_.requests();
  EXPECT_EQ(stopped, stopped_error().message());
  EXPECT_EQ(processes_naming(prefix_), std::vector<std::string>{});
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
