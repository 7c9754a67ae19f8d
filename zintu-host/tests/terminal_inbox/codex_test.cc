/*
 * Checks how the Codex inbox picks a thread and queues notes on it, against a fake app-server. A
 * bed starts that server with a JSON scenario, reads back its address and token, and keeps the log
 * of the messages it got. The tests first connect, which validates the listener, initializes,
 * lists the loaded threads and reads them, and then queue a note on the thread found. Outcomes are
 * compared as text, and the requests byte for byte.
 */
#include "terminal_inbox/codex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "provider_terminals/codex_server.h"
#include "test_support.h"

namespace zintu::terminal_inbox::codex_test {
namespace {

namespace fs = std::filesystem;
using host::testing::kPatientLimit;
using host::testing::read_file;
using host::testing::TempDir;

// Both have the UUID form that a chosen thread id needs; "thread-1" in a case below is refused for
// lacking it.
constexpr std::string_view kThread = "7d1e8a52-3b0c-4c7e-9a39-2f6e1b9c0d41";
constexpr std::string_view kOtherThread = "0c9d8e7f-6a5b-4c3d-8e1f-a2b3c4d5e6f7";

// No case here is meant to run into a time limit, so the expected errors come from what the server
// answers.
constexpr CodexTimeouts kPatientTimeouts{kPatientLimit, kPatientLimit};

// A fake Codex app-server started the host's way, answering by scenario.
struct AppServerBed {
  // GoogleTest's fatal assertions can't be used in a constructor, so a failed step returns early
  // and leaves `server` null. Tests must assert `bed.server` before they rely on the rest.
  explicit AppServerBed(const std::string& scenario) {
    terminal::CommandSpec terminal;
    terminal.program = std::string(ZINTU_HOST_FAKES) + "/codex";
    terminal.cwd = tmp.path().string();
    log = tmp.path() / "messages.log";
    terminal.env = {{"FAKE_CODEX_SCENARIO", scenario}, {"FAKE_CODEX_LOG", log.string()}};
    auto prepared = provider_terminals::prepare_codex_app_server(terminal, kPatientLimit, tmp.path().string());
    if (!prepared || !prepared->has_value()) return;
    // Copied out first, because the next statement moves the prepared launch away.
    const std::string connection = (*prepared)->connection;
    auto started = provider_terminals::start_codex_session_server(std::move(**prepared), terminal, kPatientLimit);
    if (!started) return;
    server = std::move(*started);
    if (auto read = control::connection_info_from_slice(read_file(connection))) info = *read;
  }

  // Takes complete lines only: text after the last line break, such as a message still being
  // written, is left out.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    const std::string text = read_file(log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  // Declared before `server`, so it is destroyed after it and the directory outlives the server
  // that uses it.
  TempDir tmp;
  fs::path log;
  std::unique_ptr<provider_terminals::CodexSessionServer> server;
  control::ConnectionInfo info;
};

// `threads` and `extra` are raw JSON: thread objects separated by commas, and whole members such
// as `"nextCursor":null`. The comma before `extra` is added only when there is something to follow
// it.
std::string threads_scenario(std::string_view threads, std::string_view extra = "") {
  std::string s = R"({"threads":[)" + std::string(threads) + "]";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

std::string thread_of(std::string_view id, std::string_view source) {
  return R"({"id":")" + std::string(id) + R"(","source":")" + std::string(source) + R"("})";
}

// "thread <id>", "nothing" or the failure's message.
std::string connect_outcome(const AppServerBed& bed) {
  auto connected = connect_codex_inbox(bed.info, kPatientTimeouts);
  if (!connected) return connected.error().message();
  return *connected ? "thread " + (*connected)->thread_id : "nothing";
}

TEST(CodexInboxTest, RefusesAnyOtherListenerBeforeConnecting) {
  auto address = os::SocketAddress::parse("127.0.0.1:4000");
  ASSERT_TRUE(address);
  const control::ConnectionInfo good{*address, std::string(64, 'a')};
  EXPECT_TRUE(codex_connection_is_valid(good));
  // Digits and upper-case letters count as hexadecimal too: 32 of each make the 64 that are
  // needed.
  EXPECT_TRUE(codex_connection_is_valid({good.address, std::string(32, 'A') + std::string(32, '9')}));
  // Each entry spoils one thing in the good connection: a token of 63 or 65 characters, a letter
  // that is no hexadecimal digit, port 0, another loopback address, or IPv6.
  const control::ConnectionInfo refused[] = {
      {good.address, std::string(63, 'a')},
      {good.address, std::string(65, 'a')},
      {good.address, std::string(63, 'a') + "g"},
      {*os::SocketAddress::parse("127.0.0.1:0"), good.token},
      {*os::SocketAddress::parse("127.0.0.2:4000"), good.token},
      {*os::SocketAddress::parse("[::1]:4000"), good.token},
  };
  for (const auto& info : refused) {
    // No listener was started for this test. The fixed message shows that the check itself
    // refused, as a failed connection attempt would have read differently.
    EXPECT_EQ(connect_codex_inbox(info).error().message(), "Invalid private Codex listener") << info.address.to_string();
  }
}

TEST(CodexInboxTest, ChoosesTheTerminalThread) {
  const std::string vscode = thread_of(kThread, "vscode");
  // Threads from "vscode" and "cli" qualify, one from "exec" does not. Exactly one must qualify:
  // with two the choice would be a guess, and a non-null `nextCursor` means that the list is
  // incomplete, so both give "nothing". On the message limit, 63 notifications and the response
  // make 64 and still pass, while 64 notifications use the limit up before the response comes.
  struct Case {
    std::string scenario;
    std::string outcome;
  } cases[] = {
      {threads_scenario(vscode), "thread " + std::string(kThread)},
      {threads_scenario(thread_of(kOtherThread, "exec") + "," + thread_of(kThread, "cli")), "thread " + std::string(kThread)},
      {threads_scenario(thread_of(kThread, "exec")), "nothing"},
      {threads_scenario(thread_of(kThread, "cli") + "," + thread_of(kOtherThread, "cli")), "nothing"},
      {threads_scenario(""), "nothing"},
      {threads_scenario(vscode, R"("nextCursor":null)"), "thread " + std::string(kThread)},
      {threads_scenario(vscode, R"("nextCursor":"page-2")"), "nothing"},
      {threads_scenario(vscode, R"("data":"x")"), "Invalid loaded thread list"},
      {threads_scenario(vscode, R"("data":[7])"), "Invalid loaded thread id"},
      {threads_scenario(thread_of("thread-1", "cli")), "Invalid native thread id"},
      // Notifications between a request and its response are skipped, up to 64 messages.
      {threads_scenario(vscode, R"("noise":{"thread/loaded/list":63})"), "thread " + std::string(kThread)},
      {threads_scenario(vscode, R"("noise":{"initialize":64})"), "Native inbox response limit reached"},
      {threads_scenario(vscode, R"("errors":{"thread/read":null})"), "Codex rejected the native inbox request"},
      {threads_scenario(vscode, R"("no_result":["initialize"])"), "Native inbox response has no result"},
  };
  for (const Case& c : cases) {
    // A new server for each case, since the scenario is fixed when the server starts.
    AppServerBed bed(c.scenario);
    ASSERT_TRUE(bed.server) << c.scenario;
    EXPECT_EQ(connect_outcome(bed), c.outcome) << c.scenario;
  }
}

TEST(CodexInboxTest, QueuesNotes) {
  AppServerBed bed(threads_scenario(thread_of(kThread, "vscode")));
  ASSERT_TRUE(bed.server);
  // Each pass makes a connection of its own, and both are logged by the same server.
  for (int pass = 0; pass < 2; ++pass) {
    auto connected = connect_codex_inbox(bed.info, kPatientTimeouts);
    ASSERT_TRUE(connected && *connected);
    ASSERT_TRUE(queue_codex_message(**connected, {"m-" + std::to_string(pass), "Hello \"peer\"\n"}));
  }
  // The exact text is pinned, member order included. `initialized` is a notification, so it
  // carries no id and the numbering goes on with 2 after it. In these raw strings the backslashes
  // are the JSON escapes of the quotes and the line break in the note.
  const std::vector<std::string> expected = {
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"zintu_terminal_inbox","version":"1"},"capabilities":{"experimentalApi":true}}})",
      R"({"method":"initialized"})",
      R"({"id":2,"method":"thread/loaded/list","params":{"limit":16}})",
      R"({"id":3,"method":"thread/read","params":{"threadId":")" + std::string(kThread) + R"(","includeTurns":false}})",
      R"({"id":4,"method":"thread/queue/add","params":{"threadId":")" + std::string(kThread) +
          R"(","clientUserMessageId":"m-0","input":[{"type":"text","text":"Hello \"peer\"\n","text_elements":[]}]}})",
  };
  const std::vector<std::string> got = bed.received();
  // Two passes of five messages each. This must stop the test on failure, because the lines below
  // index into `got`.
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  EXPECT_EQ(got[5], expected[0]) << "each pass starts again with id 1";

  // Only the queue request is set to fail, so connecting still finds the thread and the error
  // comes from the last step.
  AppServerBed refusing(threads_scenario(thread_of(kThread, "cli"), R"("errors":{"thread/queue/add":null})"));
  auto connected = connect_codex_inbox(refusing.info, kPatientTimeouts);
  ASSERT_TRUE(connected && *connected);
  EXPECT_EQ(queue_codex_message(**connected, {"m", "x"}).error().message(), "Codex rejected the native inbox request");

  // A wrong token is refused at the handshake.
  control::ConnectionInfo wrong = bed.info;
  // 64 hexadecimal digits pass the check made before connecting, so this refusal comes from the
  // server.
  wrong.token = std::string(64, 'f');
  EXPECT_EQ(connect_codex_inbox(wrong, kPatientTimeouts).error().message(),
            "The WebSocket handshake was declined by the remote peer");
}

}  // namespace
}  // namespace zintu::terminal_inbox::codex_test
