#include "provider_terminals/antigravity_inbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "provider_terminals/private_state.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::provider_terminals::antigravity_inbox_test {
namespace {

namespace fs = std::filesystem;
using host::testing::kPatientLimit;
using host::testing::mode_of;
using host::testing::outcome_message;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;

TEST(AntigravityVersionTest, InboxFromOneTwoThirteen) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1.2.13", true},   {" 1.2.13\n", true}, {"1.3.0", true},       {"2.0.0", true},
      {"1.2.12", false},  {"1.1.99", false},   {"0.9.0", false},      {"agy 1.2.13", false},
      {"1.2.13.1", false}, {"1.2", false},     {"1.2.+13", false},    {"1.2.4294967296", false},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(antigravity_supports_inbox(version), want) << version;
}

TEST(AntigravityVersionTest, StatusWrapperQuotesEveryWord) {
  const std::vector<std::string> args = {"mcp"};
  EXPECT_EQ(antigravity_status_wrapper("/opt/it's/zintu-host", args).value(),
            R"('/opt/it'\''s/zintu-host' 'mcp' antigravity-state)");
  EXPECT_EQ(outcome_message(antigravity_status_wrapper("/opt/\xff/zintu-host", args)), "Invalid bridge path");
}

class AntigravityLaunchTest : public ::testing::Test {
 protected:
  AntigravityLaunchTest() {
    fs::create_directories(home() / ".gemini/antigravity-cli");
    fs::create_directories(tmp_.path() / "work");
    command_.program = std::string(ZINTU_HOST_FAKES) + "/agy";
    command_.args = {"--model", "m"};
    command_.cwd = (tmp_.path() / "work").string();
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path settings_path() const { return home() / ".gemini/antigravity-cli/settings.json"; }
  fs::path run_dir(int n) {
    fs::path dir = tmp_.path() / ("run" + std::to_string(n));
    fs::create_directories(dir);
    return dir;
  }
  std::string launch(int n) {
    return outcome_message(prepare_antigravity_inbox_files(command_, run_dir(n).string(), home().string(),
                                                           "/bin/zintu-host", bridge_args_, kPatientLimit));
  }
  json::Value settings() { return *json::parse_value(read_file(settings_path())); }
  std::string installed() { return json::to_text(*settings().as_object().find("statusLine")); }
  json::Value config(int n) { return *json::parse_value(read_file(run_dir(n) / "antigravity-inbox.json")); }

  TempDir tmp_;
  terminal::CommandSpec command_;
  std::vector<std::string> bridge_args_{"mcp"};
  const std::string wrapper_ = "'/bin/zintu-host' 'mcp' antigravity-state";
};

TEST_F(AntigravityLaunchTest, NoStatusLineInstallsTheHostsOne) {
  write_file(settings_path(), R"({"theme":"dark"})");
  ASSERT_EQ(launch(1), "ok");

  const std::string line = R"({"type":"command","command":")" + wrapper_ + R"(","enabled":true,"stack_with_default":true})";
  EXPECT_EQ(read_file(settings_path()),
            R"({"theme":"dark","zintuTerminalStatusLine":{"original":null,"installed":)" + line + R"(},"statusLine":)" +
                line + "}");
  const fs::path run = run_dir(1);
  const std::string token = command_.args[3];
  EXPECT_EQ(read_file(run / "antigravity-inbox.json"),
            R"({"program":")" + fs::canonical(command_.program).string() + R"(","token":")" + token +
                R"(","log":")" + (run / "antigravity-native.log").string() + R"(","visible":")" +
                (run / "antigravity-visible.json").string() + R"(","cwd":")" +
                fs::canonical(command_.cwd).string() + R"(","settings":")" + settings_path().string() +
                R"(","status_wrapper":")" + wrapper_ + R"(","status_command":null})");
  EXPECT_EQ(mode_of(run / "antigravity-inbox.json"), 0600u);
  EXPECT_EQ(mode_of(run / "antigravity-native.log"), 0600u);
  EXPECT_EQ(read_file(run / "antigravity-native.log"), "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(command_.args, (std::vector<std::string>{"--model", "m", "--csrf_token", token, "--log-file",
                                                     (run / "antigravity-native.log").string()}));
  EXPECT_EQ(command_.env["ZINTU_ANTIGRAVITY_INBOX"], (run / "antigravity-inbox.json").string());
  EXPECT_EQ(command_.env["ZINTU_TUI_PROVIDER"], "antigravity");

  // The bridge reads the configuration back.
  auto read = read_antigravity_inbox_config("antigravity", (run / "antigravity-inbox.json").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->token, token);

  // A second launch into the same run directory finds its files there.
  EXPECT_EQ(launch(1), "File exists (os error 17)");
}

TEST_F(AntigravityLaunchTest, UsersStatusLineStaysBehindTheHostsOne) {
  struct Case {
    std::string status_line;
    std::string want_installed;
    std::string want_command;  // the text of status_command
  };
  const std::string w = wrapper_;
  const Case cases[] = {
      {R"({"type":"command","command":"my-status","enabled":false,"padding":2})",
       R"({"type":"command","command":")" + w + R"(","enabled":true,"padding":2,"stack_with_default":false})", "null"},
      {R"({"command":"my-status","padding":1})",
       R"({"command":")" + w + R"(","padding":1,"type":"command","enabled":true})", R"("my-status")"},
      {R"("plain")", R"({"type":"command","command":")" + w + R"(","enabled":true,"stack_with_default":true})",
       "null"},
  };
  int n = 0;
  for (const Case& k : cases) {
    write_file(settings_path(), R"({"statusLine":)" + k.status_line + "}");
    ASSERT_EQ(launch(++n), "ok") << k.status_line;
    EXPECT_EQ(installed(), k.want_installed);
    EXPECT_EQ(json::to_text(*config(n).as_object().find("status_command")), k.want_command);
    EXPECT_EQ(json::to_text(*settings().as_object().find("zintuTerminalStatusLine")->as_object().find("original")),
              k.status_line);
  }
}

TEST_F(AntigravityLaunchTest, RelaunchRecoversTheUsersLineWithItsLaterSwitches) {
  write_file(settings_path(), R"({"statusLine":{"command":"my-status","padding":1}})");
  ASSERT_EQ(launch(1), "ok");
  // The user turns the padding off meanwhile; the host's line stays in place.
  json::Value changed = settings();
  changed.as_object().find("statusLine")->as_object().insert_or_assign("padding", 0);
  write_file(settings_path(), json::to_text(changed));

  ASSERT_EQ(launch(2), "ok");
  EXPECT_EQ(json::to_text(*config(2).as_object().find("status_command")), R"("my-status")");
  EXPECT_EQ(json::to_text(*settings().as_object().find("zintuTerminalStatusLine")->as_object().find("original")),
            R"({"command":"my-status","padding":0})");
  EXPECT_EQ(installed(), R"({"command":")" + wrapper_ + R"(","padding":0,"type":"command","enabled":true})");
  EXPECT_EQ(settings().as_object().size(), 2u) << "no second bookkeeping, no stacked wrapper";
}

TEST_F(AntigravityLaunchTest, SettingsRules) {
  // 1 MiB exactly is read; one byte more is refused.
  const std::string padding = R"({"pad":")";
  write_file(settings_path(), padding + std::string(kMostAntigravitySettingsBytes - padding.size() - 2, 'p') + "\"}");
  EXPECT_EQ(launch(1), "ok");
  write_file(settings_path(), padding + std::string(kMostAntigravitySettingsBytes - padding.size() - 1, 'p') + "\"}");
  EXPECT_EQ(launch(2), "Private terminal state is unavailable");

  write_file(settings_path(), "[1]");
  EXPECT_EQ(launch(3), "Invalid private Antigravity settings");
  write_file(settings_path(), "{}", 0644);
  EXPECT_EQ(launch(4), "Private terminal state is unavailable");
  fs::remove(settings_path());
  EXPECT_EQ(launch(5), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(run_dir(5) / "antigravity-inbox.json"));

  // A file put in its place after it was read is not written.
  write_file(settings_path(), "{}");
  struct stat before {};
  ASSERT_EQ(::stat(settings_path().c_str(), &before), 0);
  write_file(tmp_.path() / "other.json", R"({"other":1})");
  fs::rename(tmp_.path() / "other.json", settings_path());
  EXPECT_EQ(outcome_message(rewrite_private_settings(settings_path().string(), before.st_dev, before.st_ino, "{}")),
            "Private settings were replaced");
  EXPECT_EQ(read_file(settings_path()), R"({"other":1})");
}

TEST_F(AntigravityLaunchTest, OlderToolIsLaunchedUnchanged) {
  command_.env["AGY_VERSION"] = "1.2.12";
  write_file(settings_path(), "{}");
  const terminal::CommandSpec before = command_;
  ASSERT_EQ(launch(1), "ok");
  EXPECT_EQ(command_.args, before.args);
  EXPECT_EQ(command_.env, before.env);
  EXPECT_EQ(read_file(settings_path()), "{}");
  EXPECT_FALSE(fs::exists(run_dir(1) / "antigravity-inbox.json"));
}

}  // namespace
}  // namespace zintu::provider_terminals::antigravity_inbox_test
