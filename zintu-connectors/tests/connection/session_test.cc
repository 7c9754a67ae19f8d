// Sessions and tool calls against the scripted server of tests/fixtures: the
// paths a real server cannot be made to show (hanging, exiting, refusing,
// asking the client, over-long lines, ignoring the stop signal).
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "connection/memory_store.h"
#include "zintu/connection/runtime.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::connection::session_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

const std::string kScript = std::string(ZINTU_CONNECTORS_FIXTURES) + "/scripted_server.py";

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Each test gets its own directory, log, store and runtime, and starts the scripted server when it
// needs one. The log is how the tests see the server's side: its process identifier and the
// messages it received.
class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_connector_runtime(store);
    ASSERT_TRUE(started);
    runtime = *started;
  }

  // `extra` holds the script's own switches, which select the behaviour a test needs, and goes
  // after the log option.
  domain::ConnectorTransport::Stdio transport(std::vector<std::string> extra = {}) {
    domain::ConnectorTransport::Stdio t;
    t.program = "python3";  // found on the child's PATH
    t.args = {kScript, "--log", log_path};
    t.args.insert(t.args.end(), extra.begin(), extra.end());
    return t;
  }

  // A failed connect is recorded and gives a null pointer, so callers assert the result before
  // they use it.
  std::shared_ptr<ConnectorConnection> connect(std::vector<std::string> extra = {}, StdioOptions options = {}) {
    auto c = connect_stdio(runtime, transport(std::move(extra)), options);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }

  // The JSON messages the server received, in order.
  std::vector<json::Value> received() {
    std::vector<json::Value> out;
    std::istringstream lines(test_support::read_file(log_path));
    for (std::string line; std::getline(lines, line);) {
      // The log also holds lines that are not messages, such as the one with the process
      // identifier; those are passed over.
      if (!line.empty() && line.front() == '{') out.push_back(parse(line));
    }
    return out;
  }

  // Gives the first identifier logged, or 0 when there is none. Callers check for that before they
  // pass it to kill, where 0 would mean the test's own process group.
  pid_t server_pid() {
    std::istringstream lines(test_support::read_file(log_path));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
    }
    return 0;
  }

  // The identifiers of the tools/call requests for `tool`.
  std::vector<json::Value> calls_of(std::string_view tool) {
    // Identifiers stay JSON values, so they compare directly with the requestId of a cancellation
    // whatever their type.
    std::vector<json::Value> ids;
    for (const json::Value& m : received()) {
      const json::Object& o = m.as_object();
      const json::Value* method = o.find("method");
      // The log may also hold the client's answers to the server, which have no method, so the
      // lookup can come back empty.
      if (method == nullptr || *method != json::Value("tools/call")) continue;
      if (*o.find("params")->as_object().find("name") == json::Value(tool)) ids.push_back(*o.find("id"));
    }
    return ids;
  }

  // Whether the server was told to abandon request `id` with `reason`.
  bool told_cancelled(const json::Value& id, std::string_view reason) {
    for (const json::Value& m : received()) {
      const json::Object& o = m.as_object();
      const json::Value* method = o.find("method");
      if (method == nullptr || *method != json::Value("notifications/cancelled")) continue;
      const json::Object& params = o.find("params")->as_object();
      // Both must match within one message, so a cancellation of another request or for another
      // reason does not count.
      if (*params.find("requestId") == id && *params.find("reason") == json::Value(reason)) return true;
    }
    return false;
  }

  // Must stay above log_path, which is built from it.
  test_support::TempDir dir;
  std::string log_path = dir / "received.log";
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<ConnectorRuntime> runtime;
};

std::string first_text(const ToolResult& r) {
  if (r.content.empty()) return "";
  const auto* t = std::get_if<Content::Text>(&r.content.front().v);
  return t ? t->text : "";
}

TEST_F(ScriptedServerTest, HandshakeAnnouncesTheClientAndReadsEveryPageOfTools) {
  StdioOptions options;
  options.client_name = "zintu-test";
  options.client_version = "9.9";
  auto c = connect({"--pages", "3"}, options);
  ASSERT_TRUE(c);
  std::vector<std::string> names;
  for (const ToolInfo& t : c->tools()) names.push_back(t.name);
  // The list arrives over three pages; finding all names in this order shows that the pages were
  // joined in sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"hang", "answer", "exit", "error", "ask", "echo_params", "long_line", "big",
                                              "many", "odd"}));
  const ToolInfo& answer = c->tools()[1];
  EXPECT_EQ(answer.title, "Answer");
  // A hint that the server leaves out stays nullopt, distinct from one it sets to false.
  EXPECT_EQ(answer.hints, (ToolHints{true, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(c->tools()[0].description, "never answers");
  EXPECT_EQ(c->tools()[0].input_schema, parse(R"({"type":"object"})"));
  EXPECT_FALSE(c->tools()[0].output_schema);
  EXPECT_EQ(c->tools()[5].output_schema, parse(R"({"type":"object"})"));

  const std::vector<json::Value> got = received();
  // One initialize, one initialized notification and three requests for tools, one for each page.
  ASSERT_EQ(got.size(), 5u);
  // Compared as exact text, so the order of the members is fixed here as well as their values.
  EXPECT_EQ(json::to_text(got[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"zintu-test","version":"9.9"}}})");
  EXPECT_EQ(json::to_text(got[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The notification before it takes no identifier, so this request is number 2. The first page is
  // asked for without params; only later ones carry a cursor.
  EXPECT_EQ(json::to_text(got[2]), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(json::to_text(got[3]), R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"4"}})");
  close_connection(*c);
}

TEST_F(ScriptedServerTest, FailedStartsNameWhatFailed) {
  struct Case {
    std::vector<std::string> extra;
    // Short only for the silent server, where it has to run out. The others get 60 seconds, so
    // that their error cannot be a time-out.
    Duration limit;
    std::string text;
  };
  const Case cases[] = {
      {{"--init", "error"}, 60s, "connect failed: initialize: server error -32600: no thanks"},
      {{"--init", "exit"}, 60s, "connect failed: initialize: connection closed"},
      {{"--init", "silent"}, 300ms, "connect failed: initialize: timed out"},
  };
  for (const Case& c : cases) {
    StdioOptions options;
    options.handshake_timeout = c.limit;
    auto connected = connect_stdio(runtime, transport(c.extra), options);
    ASSERT_FALSE(connected) << c.text;
    EXPECT_EQ(connected.error().text(), c.text);
    EXPECT_TRUE(connected.error().is<ConnectorError::Connect>()) << c.text;
  }

  // Failures before any handshake are of another kind: they are launch errors, not connect errors.
  domain::ConnectorTransport::Stdio missing;
  missing.program = "no-such-zintu-program";
  auto refused = connect_stdio(runtime, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "launch failed: program no-such-zintu-program was not found on PATH");

  // The file exists but mode 0644 lets nobody execute it. Only the kind of the error is checked
  // here, not its text.
  missing.program = dir.file("not-executable", "#!/bin/sh\n", 0644);
  refused = connect_stdio(runtime, missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ConnectorError::Launch>()) << refused.error().text();
}

TEST_F(ScriptedServerTest, ReferencesWithoutValueOrWithAFailingStoreFailTheStart) {
  const std::string pasted_secret = "ghp_pasted_token_value";
  struct Case {
    std::string reference;
    std::string text;
  };
  const Case cases[] = {
      {"env:ZINTU_CONNECTOR_TEST_UNSET_VARIABLE",
       "invalid connector spec: no value for the environment variable TOKEN: its reference "
       "env:ZINTU_CONNECTOR_TEST_UNSET_VARIABLE names the host's environment variable "
       "ZINTU_CONNECTOR_TEST_UNSET_VARIABLE, which is not set"},
      {"secret:nothing-stored",
       "invalid connector spec: no value for the environment variable TOKEN: the secret store holds nothing under "
       "its reference secret:nothing-stored"},
      // A secret put where its reference belongs is not repeated.
      {pasted_secret, "invalid connector spec: the secret reference of the environment variable TOKEN is not valid"},
  };
  for (const Case& c : cases) {
    auto t = transport();
    // TOKEN is the variable the child would get; the value is a reference that has to be resolved
    // before the child can be started.
    t.env_refs["TOKEN"] = c.reference;
    auto connected = connect_stdio(runtime, t);
    ASSERT_FALSE(connected) << c.reference;
    EXPECT_EQ(connected.error().text(), c.text);
    EXPECT_TRUE(connected.error().is<ConnectorError::InvalidSpec>());
  }

  // Set only after the loop, because the failure stays in force and the case of a missing secret
  // above needs a store that works but is empty.
  store->fail_with(SecretStoreError::Backend{"VM secret store unavailable"});
  auto t = transport();
  t.env_refs["TOKEN"] = "keychain:gh";
  auto connected = connect_stdio(runtime, t);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "secret store: secret store failure: VM secret store unavailable");
  // Nothing was started for any of them.
  EXPECT_TRUE(received().empty());
}

TEST_F(ScriptedServerTest, ArgumentsMustBeAnObjectOrNull) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Null leaves the member "arguments" out of the request, while an empty object is sent as {}.
  // The server echoes its params, which makes the difference visible.
  auto none = call_tool(*c, "echo_params", json::Value(), {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(first_text(*none), R"({"name": "echo_params"})");
  auto empty = call_tool(*c, "echo_params", json::Value(json::Object{}), {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(first_text(*empty), R"({"name": "echo_params", "arguments": {}})");

  const json::Value refused[] = {json::Value(json::Array{}), json::Value("text"), json::Value(3), json::Value(true)};
  for (const json::Value& arguments : refused) {
    auto r = call_tool(*c, "echo_params", arguments, {});
    ASSERT_FALSE(r) << json::to_text(arguments);
    EXPECT_EQ(r.error().text(), "invalid connector spec: tool arguments must be a JSON object or null");
  }
  // Two are the null and the empty object; the four refused values were turned down by the client
  // and never sent.
  EXPECT_EQ(calls_of("echo_params").size(), 2u);
  close_connection(*c);
}

TEST_F(ScriptedServerTest, TimeLimitAndCancellationTellTheServerAndLeaveTheSessionUp) {
  auto c = connect();
  ASSERT_TRUE(c);

  auto timed_out = call_tool(*c, "hang", json::Value(), CallOptions{std::nullopt, 200ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timed out");
  ASSERT_EQ(calls_of("hang").size(), 1u);
  // The call returns without waiting for the server to read the notification, so its arrival in
  // the log is awaited.
  EXPECT_TRUE(eventually([&] { return told_cancelled(calls_of("hang")[0], "request timeout"); }));

  // Triggered while the request waits.
  CancellationToken token;
  // Waits for a second "hang" in the log, the first being the call that timed out, so the token
  // fires only when the new request has reached the server. The thread is declared after the token
  // it refers to and is therefore joined before the token is destroyed.
  std::jthread trigger([&] {
    if (eventually([&] { return calls_of("hang").size() == 2; })) token.trigger();
  });
  auto cancelled = call_tool(*c, "hang", json::Value(), CallOptions{token, 60s});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled");
  EXPECT_TRUE(eventually([&] { return told_cancelled(calls_of("hang")[1], "cancelled by the user"); }));

  // Triggered before the call: the request is still handed over first, and
  // the token wins over an answer that may already be there.
  for (const char* tool : {"hang", "answer"}) {
    // The token stays triggered from above. For "hang" two calls are already logged, so a third is
    // expected; for "answer" there are none, so a first one is.
    const std::size_t before = calls_of(tool).size();
    auto early = call_tool(*c, tool, json::Value(), CallOptions{token, 60s});
    ASSERT_FALSE(early) << tool;
    EXPECT_EQ(early.error().text(), "cancelled");
    EXPECT_TRUE(eventually([&] {
      auto ids = calls_of(tool);
      // The count is tested first, so back() is not reached on an empty list while the request is
      // still on its way.
      return ids.size() == before + 1 && told_cancelled(ids.back(), "cancelled by the user");
    })) << tool;
  }

  // The session still answers, past the server's own log notification.
  auto answered = call_tool(*c, "answer", json::Value(), {});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(first_text(*answered), "done");
  EXPECT_FALSE(answered->is_error);
  close_connection(*c);
}

TEST_F(ScriptedServerTest, AnEarlierEventWinsOverAnAnswerReadyAtTheSameWakeUp) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Between hand-over and wait: the answer is let in, then the token is
  // triggered or the time limit passes, so both are ready when the wait looks.
  CancellationToken token;
  bool expire = false;
  // The hook is given a predicate that tells whether the answer has arrived. Waiting for it first
  // makes both events ready together on every run, instead of leaving that to timing.
  detail::set_handover_hook([&](const std::function<bool()>& answered) {
    EXPECT_TRUE(eventually(answered));
    if (expire) {
      // The call's 200 ms run from the hand-over, which came before this.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > start + 200ms; }));
    } else {
      token.trigger();
    }
  });
  // A limit of 60 seconds leaves the token as the only event that can beat the answer. The second
  // call has no token, so there only the limit can.
  auto cancelled = call_tool(*c, "answer", json::Value(), CallOptions{token, 60s});
  // The hook captured this flag by reference, so the next call takes its other branch.
  expire = true;
  auto timed_out = call_tool(*c, "answer", json::Value(), CallOptions{std::nullopt, 200ms});
  // Removed before the first assertion, because a failed ASSERT returns from the test and would
  // leave a hook that refers to local variables that are gone.
  detail::set_handover_hook(nullptr);

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timed out");
  // In the order sent: the first belongs to the cancelled call, the second to the one that timed
  // out.
  const auto ids = calls_of("answer");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(eventually([&] { return told_cancelled(ids[0], "cancelled by the user"); }));
  EXPECT_TRUE(eventually([&] { return told_cancelled(ids[1], "request timeout"); }));
  close_connection(*c);
}

TEST_F(ScriptedServerTest, ServerErrorsAndServerRequests) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto refused = call_tool(*c, "error", json::Value(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "server error -32602: Invalid params");
  EXPECT_EQ(refused.error().debug(), R"(Server { code: -32602, message: "Invalid params", data: None })");

  // The server asks the client something; the answer it gets is the refusal.
  auto asked = call_tool(*c, "ask", json::Value(), {});
  ASSERT_TRUE(asked) << asked.error().text();
  // The server passes back as text the reply it got. Both sides are parsed, so spacing does not
  // matter, and the string identifier "srv-1" must come back unchanged.
  EXPECT_EQ(parse(first_text(*asked)),
            parse(R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-32601,"message":"Method not found"}})"));
  close_connection(*c);
}

TEST_F(ScriptedServerTest, AServerThatExitsClosesTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The server exits instead of answering, and the waiting call ends with the closed connection
  // rather than at a time limit.
  auto gone = call_tool(*c, "exit", json::Value(), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "connection closed");
  // Counted before the next call and compared after it, to show that a closed session sends
  // nothing more.
  const std::size_t sent = received().size();
  auto later = call_tool(*c, "answer", json::Value(), {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "connection closed");
  EXPECT_EQ(received().size(), sent);
  // The session ends with its child, which is reaped.
  auto task = c->take_service_task();
  ASSERT_TRUE(task);
  // The child is reaped as part of the session's end, so this wait has to come before the look at
  // its process.
  EXPECT_TRUE(task->wait_for(30s));
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  // An exited child that nobody has waited for would still be found by signal 0. Failing with
  // ESRCH therefore shows that it was reaped, not merely that it ended.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ScriptedServerTest, AnOverlongMessageFailsItsCallAlone) {
  StdioOptions options;
  // Low enough that the reply to "long_line" exceeds it, while the handshake, the tool list and
  // the short answer still pass.
  options.limits.message_limit = 1024;
  auto c = connect({}, options);
  ASSERT_TRUE(c);
  auto r = call_tool(*c, "long_line", json::Value(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "payload exceeds 1024 bytes");
  EXPECT_FALSE(c->peer().closed());
  auto after = call_tool(*c, "answer", json::Value(), {});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(first_text(*after), "done");
  close_connection(*c);
}

// Odd values a server writes: a text cut inside an emoji (a lone surrogate
// escape) reads with U+FFFD in its place, in a result as in the tool list;
// one nested past the reader's bound fails its request at once, saying why,
// and the session goes on.
TEST_F(ScriptedServerTest, AnOddValueReadsOrFailsItsRequestAtOnce) {
  // The three bytes of U+FFFD in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  auto c = connect({"--odd-tools", "surrogate"});
  ASSERT_TRUE(c);
  // The odd text sits in the description of one tool; the list is still accepted and the other
  // tools stay usable.
  EXPECT_EQ(c->tools()[1].description, "a" + fffd + "b");
  auto cut = call_tool(*c, "odd", parse(R"({"shape":"surrogate"})"), {});
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(first_text(*cut), "a" + fffd + "b");
  // Failed for what it is, not at its time limit.
  auto deep = call_tool(*c, "odd", parse(R"({"shape":"deep"})"), CallOptions{std::nullopt, 60s});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "protocol error: the answer could not be read: nested deeper than 127 levels");
  EXPECT_EQ(first_text(*call_tool(*c, "answer", json::Value(), {})), "done");
  // A request of the server's own that cannot be read answers no call, even
  // one under the same number.
  auto asked = call_tool(*c, "odd", parse(R"({"shape":"request"})"), {});
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(first_text(*asked), "answered");
  close_connection(*c);

  // A tool list that cannot be read fails the start with why.
  auto unread = connect_stdio(runtime, transport({"--odd-tools", "deep"}));
  // Here the unreadable answer belongs to the handshake, so no session results. The message names
  // the step, tools/list, in front of the same reason that a call would give.
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(),
            "connect failed: tools/list: protocol error: the answer could not be read: nested deeper than 127 levels");
}

TEST_F(ScriptedServerTest, ClosingKillsAServerThatIgnoresItsStopSignal) {
  auto c = connect({"--ignore-term"});
  ASSERT_TRUE(c);
  // Read while the server runs, so that the same process can be looked for after the close.
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  // Returns only when the server is gone: the checks below follow without a wait, although the
  // server ignores the first signal.
  close_connection(*c);
  EXPECT_TRUE(c->peer().closed());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Closing twice does nothing more.
  close_connection(*c);
  // The connection object can still be used after the close; a call on it fails with an error.
  auto r = call_tool(*c, "answer", json::Value(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection closed");
}

TEST_F(ScriptedServerTest, DroppingTheConnectionStopsItsSession) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Taken before the connection is dropped, since afterwards nothing would be left through which
  // to wait for the session.
  auto task = c->take_service_task();
  ASSERT_TRUE(task);
  // Gives up the test's only reference. No close_connection was called, so it is the drop itself
  // that has to stop the session.
  c.reset();
  EXPECT_TRUE(task->wait_for(30s));
}

TEST_F(ScriptedServerTest, TheRuntimesEndReapsWhatIsStillRunning) {
  auto c = connect({"--ignore-term"});
  ASSERT_TRUE(c);
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  // The stop signal fires, but the server ignores it and its grace has not
  // passed when the runtime goes.
  c.reset();
  // Has to wait for the child, as the check comes right after it. The fixture's pointer is empty
  // from here on, so its own destruction has no runtime left to end.
  runtime.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace zintu::connection::session_test
