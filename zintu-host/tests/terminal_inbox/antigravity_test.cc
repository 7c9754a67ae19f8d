/*
 * Runs the Antigravity inbox route against files in a temporary directory and a fake `agy`
 * program. The fixture writes settings, recorded state and a native log that together yield a
 * route, and the tests then alter them to see which answer comes back. Preparing a route reads
 * those files; sending looks at the recorded state again, so one test changes it between the two
 * calls. The last two tests reach the same route through the environment lookup and through a
 * delivery pass.
 */
#include "terminal_inbox/antigravity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "terminal_inbox/terminal_inbox.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::terminal_inbox::antigravity_test {
namespace {

namespace fs = std::filesystem;
using host::testing::eventually;
using host::testing::outcome_message;
using host::testing::read_file;
using test_support::EnvVar;
using host::testing::TempDir;
using host::testing::write_file;

// The single quotes belong to the text. The command in the settings file has to equal this string,
// since another command counts as a status line of the user's own.
constexpr std::string_view kAgyWrapper = "'/bin/zintu-host' 'mcp' antigravity-state";
constexpr std::string_view kAgyChanged = "Native conversation changed during delivery";

// An Antigravity terminal as its launch and status-line hook leave it: the
// settings with the host's status line, the recorded state, the native log.
class AntigravityRouteTest : public ::testing::Test {
 protected:
  // The order matters: the work directory must exist before its path can be made canonical, and
  // `settings()` and `visible()` take their paths and the cwd from `config_`, so they run once it
  // is filled.
  AntigravityRouteTest() {
    fs::create_directories(tmp_.path() / "run");
    fs::create_directories(tmp_.path() / "work");
    config_.program = std::string(ZINTU_HOST_FAKES) + "/agy";
    config_.token = std::string(64, 'c');
    config_.log = (tmp_.path() / "run/antigravity-native.log").string();
    config_.visible = (tmp_.path() / "run/antigravity-visible.json").string();
    // The fake's record is compared with this string later, so links in the temporary path are
    // resolved here.
    config_.cwd = fs::canonical(tmp_.path() / "work").string();
    config_.settings = (tmp_.path() / "settings.json").string();
    config_.status_wrapper = std::string(kAgyWrapper);
    settings(R"({"statusLine":{"type":"command","command":")" + std::string(kAgyWrapper) + R"(","enabled":true}})");
    visible("conv-1", "working", false);
    write_file(config_.log, "starting\r\nLanguage server listening on random port at 4312 for HTTP\r\n");
  }
  void settings(const std::string& text) { write_file(config_.settings, text); }
  // Plain concatenation, so the arguments must need no JSON escaping. The cwd written is
  // `config_.cwd` in each call; a state without one is written by hand.
  void visible(std::string_view conversation, std::string_view state, bool approval) {
    write_file(config_.visible, R"({"conversation":")" + std::string(conversation) + R"(","cwd":")" + config_.cwd +
                                    R"(","state":")" + std::string(state) + R"(","approval":)" +
                                    (approval ? "true" : "false") + "}");
  }
  // Folds the three results into one string: an error gives its message, success without a route
  // gives "nothing", and a route gives its port, such as "port 4312". Not being ready is thus told
  // apart from files that can't be used.
  std::string prepared() {
    auto route = prepare_antigravity_inbox(config_);
    if (!route) return route.error().message();
    return *route ? "port " + std::to_string((*route)->port) : "nothing";
  }

  TempDir tmp_;
  provider_terminals::AntigravityInboxConfig config_;
};

TEST_F(AntigravityRouteTest, ReadinessFromSettingsStateAndLog) {
  EXPECT_EQ(prepared(), "port 4312");

  const std::string command = R"("command":")" + std::string(kAgyWrapper) + R"(")";
  settings(R"({"statusLine":{)" + command + R"(,"enabled":false}})");
  EXPECT_EQ(prepared(), "nothing") << "status line off";
  settings(R"({"statusLine":{"command":"my-status","enabled":true}})");
  EXPECT_EQ(prepared(), "nothing") << "status line changed by the user";
  settings(R"({"statusLine":{)" + command + R"(,"enabled":"yes"}})");
  EXPECT_EQ(prepared(), "port 4312") << "a non-boolean enabled does not stop it";
  settings("{");
  EXPECT_EQ(prepared(), "EOF while parsing an object at line 1 column 1");
  // Replaces the unfinished object, whose parse error could otherwise hide what the state steps
  // below are meant to show. `enabled` is left out altogether this time.
  settings(R"({"statusLine":{)" + command + "}}");

  visible("conv-1", "working", true);
  EXPECT_EQ(prepared(), "nothing") << "approval pending";
  visible("conv-1", "done", false);
  EXPECT_EQ(prepared(), "nothing");
  write_file(config_.visible, "null");
  EXPECT_EQ(prepared(), "nothing") << "the hook recorded no valid status";
  // Unlike a plain `null`, which reads as no status, an object that lacks a member is an error.
  write_file(config_.visible, R"({"conversation":"c"})");
  EXPECT_EQ(prepared(), "missing field `cwd`");
  fs::remove(config_.visible);
  EXPECT_EQ(prepared(), "nothing") << "no state recorded yet";
  visible("conv-1", "idle", false);

  fs::permissions(config_.log, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(prepared(), "Invalid native listener log");
  fs::remove(config_.log);
  // The link leads to an existing regular file, so the refusal concerns the link itself. Error 40
  // is what Linux gives when a file is opened without following a link at its end.
  fs::create_symlink(config_.settings, config_.log);
  EXPECT_EQ(prepared(), "Too many levels of symbolic links (os error 40)");
  fs::remove(config_.log);
  // 65526 filler bytes and a line break put the start of the port line at offset 65527, so just
  // its first 9 bytes lie within the first 65536.
  write_file(config_.log, std::string(65536 - 10, 'x') + "\nLanguage server listening on random port at 80 for HTTP\n");
  EXPECT_EQ(prepared(), "nothing") << "the port line lies past the first 64 KiB";
}

TEST(AntigravityPortTest, FirstQualifyingLine) {
  const std::string at = "Language server listening on random port at ";
  // In the first case 0, 65536 and -5 are no usable ports and the scan goes on to 7. The second
  // shows that text before the phrase, a plus sign and a missing final line break do no harm. In
  // the third "HTTPS" does not match, and the carriage return after "HTTP" is accepted. A space
  // before the number or a letter after it leaves no port.
  const std::pair<std::string, int> cases[] = {
      {at + "0 for HTTP\n" + at + "65536 for HTTP\n" + at + "-5 for HTTP\n" + at + "7 for HTTP\n", 7},
      {"noise " + at + "+65535 for HTTP", 65535},
      {at + "80 for HTTPS\n" + at + "81 for HTTP\r\n", 81},
      {at + "1 for HTTP", 1},
      {at + " 80 for HTTP\n" + at + "8x for HTTP", 0},
  };
  for (const auto& [log, port] : cases) {
    const auto found = language_server_port(log);
    // 0 can stand for "no port found" because the first case shows that 0 itself is passed over.
    EXPECT_EQ(found ? *found : 0, port) << log;
  }
}

TEST_F(AntigravityRouteTest, SendsThroughAgentApi) {
  const std::string record = (tmp_.path() / "record").string();
  EnvVar record_at("AGY_RECORD", record.c_str());
  // The line breaks, quotes, `$HOME` and double space must arrive unchanged in one argument, which
  // would fail if a shell expanded or split the text.
  const std::string text = "Peer note\n\nwith 'quotes', $HOME and  two spaces";
  auto route = prepare_antigravity_inbox(config_);
  ASSERT_TRUE(route && *route);
  {
    EnvVar send("AGY_SEND", "ok");
    EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text})), "ok");
    // The four arguments are `agentapi`, `send-message`, the conversation and the text. The port
    // found in the log and the token travel in the environment, not among the arguments.
    EXPECT_EQ(read_file(record), "argc=4\narg=agentapi\narg=send-message\narg=conv-1\narg=" + text +
                                     "\nANTIGRAVITY_LS_ADDRESS=127.0.0.1:4312\nANTIGRAVITY_CSRF_TOKEN=" +
                                     config_.token + "\ncwd=" + config_.cwd + "\n");
  }
  {
    EnvVar send("AGY_SEND", "refuse");
    EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text})),
              "Antigravity did not accept the peer notice");
  }
  {
    EnvVar send("AGY_SEND", "hang");
    // The fake never answers in time, so the 300 ms limit ends the wait. The message differs from
    // a refusal because the notice may or may not have been taken.
    EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text}, std::chrono::milliseconds(300))),
              "Antigravity inbox acceptance is uncertain");
  }

  // Between prepare and send: an approval, another conversation, the state gone.
  fs::remove(record);
  // `route` is still the one prepared for conv-1. The fake's record was removed just before, so
  // its absence at the end shows that none of the three sends below reached the program.
  visible("conv-1", "working", true);
  EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text})), kAgyChanged);
  // conv-2 has the same state and approval that were good for conv-1, yet the route is tied to the
  // conversation it was prepared for.
  visible("conv-2", "working", false);
  EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text})), kAgyChanged);
  fs::remove(config_.visible);
  EXPECT_EQ(outcome_message(send_antigravity_message(**route, {"id-1", text})), kAgyChanged);
  EXPECT_FALSE(fs::exists(record)) << "nothing was sent";
}

TEST_F(AntigravityRouteTest, MemberFoundFromTheEnvironment) {
  const std::string path = (tmp_.path() / "run/antigravity-inbox.json").string();
  // The member is handed over as a JSON file, and the environment carries just its path. Finding
  // the same token below shows that the file was read back.
  write_file(path, json::to_json(config_));
  const auto lookup_with = [&](std::string provider, std::string inbox) -> EnvLookup {
    return [=](std::string_view name) -> std::optional<std::string> {
      if (name == "ZINTU_TUI_PROVIDER") return provider;
      if (name == "ZINTU_ANTIGRAVITY_INBOX") return inbox;
      return std::nullopt;
    };
  };
  const NativeInbox found = native_inbox_from_env(lookup_with("antigravity", path));
  ASSERT_TRUE(found.antigravity);
  EXPECT_EQ(found.antigravity->token, config_.token);
  EXPECT_FALSE(found.claude || found.codex || found.grok);
  // The path is the same, but another provider name means that the Antigravity variable is not
  // used.
  EXPECT_TRUE(native_inbox_from_env(lookup_with("codex", path)).empty());
  // A relative path is refused, and so is one with the byte 0xff, which can't occur in UTF-8.
  EXPECT_TRUE(native_inbox_from_env(lookup_with("antigravity", "run/antigravity-inbox.json")).empty());
  EXPECT_TRUE(native_inbox_from_env(lookup_with("antigravity", path + "\xff")).empty());
}

TEST_F(AntigravityRouteTest, DeliveryPassAsksTheHostOnlyWhenReady) {
  const std::string record = (tmp_.path() / "record").string();
  EnvVar record_at("AGY_RECORD", record.c_str());
  NativeInbox inbox;
  inbox.antigravity = config_;
  int asked = 0;
  // Counts its calls, because asking the host is itself what must not happen while no route is
  // ready.
  const HostInboxCall host = [&] {
    ++asked;
    return json::parse_value(R"({"message":null,"job":{"id":"job-1","notice":"Job 1 is ready"}})");
  };
  visible("conv-1", "working", true);
  // A pass that finds no ready route still succeeds; an approval pending is no failure.
  ASSERT_TRUE(run_delivery_pass(inbox, host));
  EXPECT_EQ(asked, 0);
  visible("conv-1", "working", false);
  ASSERT_TRUE(run_delivery_pass(inbox, host));
  EXPECT_EQ(asked, 1);
  // The line break in the searched text pins the end of the argument, so a longer notice would not
  // match.
  EXPECT_NE(read_file(record).find("arg=Job 1 is ready\n"), std::string::npos);
}

}  // namespace
}  // namespace zintu::terminal_inbox::antigravity_test
