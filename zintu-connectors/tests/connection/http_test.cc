// Sessions over HTTP on loopback: the reference MCP server (pinned in the MCP
// client's packages) in its streamable HTTP and server-sent-events modes, and
// the HTTP server of tests/fixtures for what the real one cannot show (a 401
// with a challenge, a redirect, an oversized answer, a dropped stream, an
// endpoint on another host), beside the scripted server over standard I/O
// where every transport must answer alike.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <cstdlib>
#include <sstream>

#include "connection/memory_store.h"
#include "zintu/connection/runtime.h"
#include "zintu/json/reader.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/server_process.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::connection::http_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::ServerProcess;

// The launcher of the reference server inside the installed packages. SetUp of EverythingHttpTest
// skips its tests when this path cannot be executed.
const std::string kEverything = std::string(ZINTU_MCP_PACKAGES) + "/.bin/mcp-server-everything";
const std::string kFixture = std::string(ZINTU_CONNECTORS_FIXTURES) + "/http_server.py";
const std::string kScripted = std::string(ZINTU_CONNECTORS_FIXTURES) + "/scripted_server.py";

// Text that does not parse records a failure without ending the test, and the caller gets a
// default value instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// No content and a first item that is not text both give an empty string, so a comparison with
// expected text fails in either case instead of throwing.
std::string first_text(const ToolResult& r) {
  if (r.content.empty()) return "";
  const auto* t = std::get_if<Content::Text>(&r.content.front().v);
  return t ? t->text : "";
}

// Folds both ends of a call into one string, so a single comparison checks success, text and error
// together. The prefix keeps them apart: an answer "done" gives "ok: done", while a call past its
// limit gives "timed out".
std::string outcome(const std::expected<ToolResult, ConnectorError>& r) {
  return r ? "ok: " + first_text(*r) : r.error().text();
}

// ----- the reference server -----

struct Mode {
  // Handed to the server as its argument, where it selects the mode.
  const char* name;
  // Appended to the loopback address to make the URL that the client connects to.
  const char* path;
  // Chooses the kind of transport, the suffix of the test's name, and whether the end of the
  // session is looked for in the server's output.
  bool sse;
  //! What the server prints once it listens, before its port.
  const char* ready;
};

// Runs its tests once for each Mode, each time with a server process, a port, an output file and a
// runtime of its own. Members are destroyed in reverse order, so the fixture lets go of the
// runtime before the server, and of the server before its port and directory.
class EverythingHttpTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (::access(kEverything.c_str(), X_OK) != 0) {
      GTEST_SKIP() << kEverything << " is missing: scripts/install-deps --test installs it";
    }
    // Checked before the port goes into the server's environment and into the URL, since zero is
    // no port a client could reach.
    ASSERT_NE(port_.port(), 0);
    // The first list is the argument vector with the program's own name in front; the second holds
    // environment entries, here the port to listen on. What the server prints goes to output_,
    // which is polled below.
    server_.emplace(kEverything, std::vector<std::string>{"mcp-server-everything", GetParam().name},
                    std::vector<std::string>{"PORT=" + std::to_string(port_.port())}, output_);
    // Its own line says it listens; anything else that accepts on the port
    // would be another test's server.
    const std::string ready = GetParam().ready + std::to_string(port_.port()) + "\n";
    // The newline that ends `ready` makes the whole number match. Without it, port 4000 would also
    // be found in a line that names port 40001.
    const auto listening = [&] { return test_support::read_file(output_).find(ready) != std::string::npos; };
    // The wait also ends when the server exits, so a failed start does not use up the full wait.
    // The second look at the output then decides, and a failure shows what the server printed.
    ASSERT_TRUE(eventually([&] { return listening() || server_->exited(); }) && listening())
        << test_support::read_file(output_);
    auto started = start_connector_runtime(store_);
    ASSERT_TRUE(started);
    runtime_ = *started;
  }

  // The same host and port in both modes; only the path and the alternative of the transport
  // differ.
  domain::ConnectorTransport transport() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_.port()) + GetParam().path;
    if (GetParam().sse) return domain::ConnectorTransport{domain::ConnectorTransport::Sse{url}};
    return domain::ConnectorTransport{domain::ConnectorTransport::Http{url}};
  }

  // Must stay above output_, whose initializer builds its path from this directory.
  test_support::TempDir dir_;
  std::string output_ = dir_ / "server.out";
  test_support::HeldLoopbackPort port_;
  // Optional because the server can start only in SetUp, after the checks for the program and the
  // port.
  std::optional<ServerProcess> server_;
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
  std::shared_ptr<ConnectorRuntime> runtime_;
};

TEST_P(EverythingHttpTest, ListsToolsAndCallsThemAsOverStandardIo) {
  // The last argument is the authorization metadata; nullopt connects without a token.
  auto c = connect_http(runtime_, transport(), std::nullopt);
  ASSERT_TRUE(c) << c.error().text();
  ConnectorConnection& connection = **c;
  // Looked up by name, so the test does not depend on the order in which the server lists its
  // tools.
  const auto echo_tool = std::ranges::find_if(connection.tools(), [](const ToolInfo& t) { return t.name == "echo"; });
  ASSERT_NE(echo_tool, connection.tools().end());
  EXPECT_EQ(echo_tool->hints.read_only, true);

  EXPECT_EQ(outcome(call_tool(connection, "echo", parse(R"({"message":"over http"})"), {})), "ok: Echo: over http");
  // This answer fills both forms of a result: a structured object and ordinary content items.
  auto structured = call_tool(connection, "get-structured-content", parse(R"({"location":"New York"})"), {});
  ASSERT_TRUE(structured) << structured.error().text();
  ASSERT_TRUE(structured->structured);
  EXPECT_TRUE(structured->structured->is_object());
  EXPECT_FALSE(structured->content.empty());
  // The picture is the middle one of three items. The count is asserted first, so that index 1 is
  // in range when it is read.
  auto image = call_tool(connection, "get-tiny-image", json::Value(), {});
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->content.size(), 3u);
  const auto* picture = std::get_if<Content::Image>(&image->content[1].v);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->mime_type, "image/png");
  EXPECT_FALSE(picture->data.empty());

  // Three seconds of work against a limit of one second, so the limit passes first. The echo that
  // follows shows that the time-out ended this call and not the session.
  auto slow = call_tool(connection, "trigger-long-running-operation", parse(R"({"duration":3,"steps":3})"),
                        CallOptions{std::nullopt, 1s});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "timed out");
  EXPECT_EQ(outcome(call_tool(connection, "echo", parse(R"({"message":"still here"})"), {})), "ok: Echo: still here");

  close_connection(connection);
  EXPECT_TRUE(connection.peer().closed());
  // Looked for in streamable mode only. The line is written by another process, so it is awaited
  // rather than read once.
  if (!GetParam().sse) {
    EXPECT_TRUE(eventually([&] {
      return test_support::read_file(output_).find("Received session termination request") != std::string::npos;
    })) << "the streamable server is told the session ended";
  }
}

// The last argument names the instances by their mode, giving test names that end in
// /StreamableHttp and /Sse instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Modes, EverythingHttpTest,
                         ::testing::Values(Mode{"streamableHttp", "/mcp", false,
                                                "MCP Streamable HTTP Server listening on port "},
                                           Mode{"sse", "/sse", true, "Server is running on port "}),
                         [](const auto& info) { return std::string(info.param.sse ? "Sse" : "StreamableHttp"); });

// ----- the test server -----

class HttpFixtureTest : public ::testing::Test {
 protected:
  // The Python server logs what it receives to log_ and prints its port to output_. The tests read
  // the first to learn what was really sent.
  void SetUp() override {
    server_.emplace("/usr/bin/env", std::vector<std::string>{"env", "python3", kFixture, "--log", log_, "--big", "4096"},
                    std::vector<std::string>{}, output_);
    // A complete line is awaited, not just some output, because the number is read right after. A
    // half-written "45123" could otherwise be taken for port 451.
    ASSERT_TRUE(eventually([&] { return test_support::read_file(output_).find('\n') != std::string::npos; }));
    port_ = std::stoi(test_support::read_file(output_));
    auto started = start_connector_runtime(store_);
    ASSERT_TRUE(started);
    runtime_ = *started;
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  static domain::ConnectorTransport http(std::string url) {
    return domain::ConnectorTransport{domain::ConnectorTransport::Http{std::move(url)}};
  }
  static domain::ConnectorTransport sse(std::string url) {
    return domain::ConnectorTransport{domain::ConnectorTransport::Sse{std::move(url)}};
  }
  // Reads the whole log again on each call. It covers the current test only, since every test gets
  // a new fixture object and with it a new directory.
  std::string received() { return test_support::read_file(log_); }

  test_support::TempDir dir_;
  std::string output_ = dir_ / "server.out";
  std::string log_ = dir_ / "received.log";
  int port_ = 0;
  std::optional<ServerProcess> server_;
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
  std::shared_ptr<ConnectorRuntime> runtime_;
};

// Three ways for a start to fail, each on a path of its own. The checks on the log work because
// this test never connects to the paths it searches for.
TEST_F(HttpFixtureTest, AChallengeARedirectAndAForeignEndpointFailTheStart) {
  auto challenged = connect_http(runtime_, http(url("/auth")), std::nullopt);
  ASSERT_FALSE(challenged);
  const auto* required = challenged.error().get_if<ConnectorError::AuthorizationRequired>();
  ASSERT_NE(required, nullptr) << challenged.error().text();
  // The challenge reaches the caller as one unparsed string, quotes and parameters included.
  EXPECT_EQ(required->challenge, std::optional<std::string>(R"(Bearer realm="zintu-test", error="invalid_token")"));

  auto moved = connect_http(runtime_, http(url("/moved")), std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<ConnectorError::Connect>()) << moved.error().text();
  EXPECT_NE(moved.error().text().find("redirect"), std::string::npos) << moved.error().text();
  // A hit here could only come from following the redirect, since no connect of this test names
  // /mcp itself.
  EXPECT_EQ(received().find("POST /mcp"), std::string::npos) << "the redirect was not followed";

  auto foreign = connect_http(runtime_, sse(url("/foreign")), std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<ConnectorError::Connect>()) << foreign.error().text();
  // The log is this server's own, and it would show the post if the client had kept to the host it
  // first connected to and used only the path it was given.
  EXPECT_EQ(received().find("/events/post"), std::string::npos) << "nothing was posted to the other host";
}

TEST_F(HttpFixtureTest, TheTokenGoesAsBearerAndAnswersAreBounded) {
  // Set before the connect, because that is when the reference in token_ref is resolved to its
  // value.
  const test_support::EnvVar token("ZINTU_CONNECTOR_TEST_BEARER", "bearer-value-1");
  domain::OAuthMetadata oauth{.token_ref = "env:ZINTU_CONNECTOR_TEST_BEARER"};
  StdioOptions options;
  // Lower than the 4096 given to the server as --big in SetUp, so the plain call of "big" below
  // has to be cut.
  options.payload_limit = 1000;
  // The options type is the one used for standard I/O; its payload limit holds for HTTP sessions
  // as well.
  auto c = connect_http(runtime_, http(url("/mcp")), oauth, options);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "ok: done");
  auto big = call_tool(**c, "big", json::Value(), {});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(first_text(*big), std::string(1000, 'x')) << "cut to the limit, as over standard I/O";
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "ok: done") << "the session goes on";
  close_connection(**c);
  // Read only after the close, since the line about the ended session is written because of it.
  // There is no wait here, so the server must have been told by the time close_connection returns.
  const std::string seen = received();
  EXPECT_NE(seen.find("Authorization: Bearer bearer-value-1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("session ended: session-1"), std::string::npos) << seen;

  // A reference without a value fails the connect itself, and the message names the reference and
  // the variable so that the user can see what to set.
  domain::OAuthMetadata unset{.token_ref = "env:ZINTU_CONNECTOR_TEST_NOT_SET"};
  auto refused = connect_http(runtime_, http(url("/mcp")), unset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invalid connector spec: no value for the authorization token: its reference "
            "env:ZINTU_CONNECTOR_TEST_NOT_SET names the host's environment variable ZINTU_CONNECTOR_TEST_NOT_SET, "
            "which is not set");
}

// One long text is cut by its bytes, or, for characters that JSON writes
// escaped, by what it weighs written, alike over every transport.
TEST_F(HttpFixtureTest, ALongTextIsCutAlikeOverEveryTransport) {
  domain::ConnectorTransport::Stdio scripted{.program = "python3", .args = {kScripted}};
  // All three sessions are open at the same time, two of them on the one HTTP server. A failed
  // connect is stored here and reported in the loop under its name.
  const std::pair<const char*, std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError>> connections[] = {
      {"stdio", connect_stdio(runtime_, scripted)},
      {"streamable HTTP", connect_http(runtime_, http(url("/mcp")), std::nullopt)},
      {"server-sent events", connect_http(runtime_, sse(url("/events")), std::nullopt)},
  };
  // One text of `size` copies of `fill`, and how many bytes of it should remain.
  struct Case {
    char fill;
    std::size_t size;
    std::size_t kept;
  };
  // A control character weighs 6 bytes written: 2 MiB of them is 349,525.
  constexpr std::size_t kControlsKept = kWrittenPerByte * kDefaultPayloadLimit / 6;
  // With the default limit of 1,048,576 bytes, the long run of x is cut by its bytes. 300,000
  // control characters weigh 1,800,000 written, under 2,097,152, and stay whole. 700,000 would
  // weigh 4,200,000 and are cut to 349,525, the same as the far longer run after them.
  const Case cases[] = {
      {'x', 10485760, kDefaultPayloadLimit},
      {'\x01', 300000, 300000},
      {'\x01', 700000, kControlsKept},
      {'\x01', 10485760, kControlsKept},
  };
  for (const auto& [name, c] : connections) {
    ASSERT_TRUE(c) << name << ": " << c.error().text();
    for (const Case& t : cases) {
      const std::string what = fmt::format("{}: {} x {}", name, t.size, static_cast<int>(t.fill));
      // Doubled braces are literal ones to the formatter, so the second case sends
      // {"size":300000,"char":1}. The character travels as its number, which spares escaping it
      // here.
      auto r = call_tool(**c, "big", parse(fmt::format(R"({{"size":{},"char":{}}})", t.size, static_cast<int>(t.fill))),
                         CallOptions{std::nullopt, 60s});
      ASSERT_TRUE(r) << what << ": " << r.error().text();
      ASSERT_EQ(r->content.size(), 1u) << what;
      const std::string text = first_text(*r);
      EXPECT_EQ(text.size(), t.kept) << what;
      // Nothing but the fill may remain, so a marker added at the cut would fail here. The size
      // check above covers an empty text, which would pass this one.
      EXPECT_EQ(text.find_first_not_of(t.fill), std::string::npos) << what;
      // False for the 300,000 control characters, which fit, and true for the other three cases.
      EXPECT_EQ(r->truncated, t.kept < t.size) << what;
      EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "ok: done") << what << ": the session goes on";
    }
    EXPECT_FALSE((*c)->peer().closed()) << name;
    close_connection(**c);
  }
}

// Many small items are bounded as one long text is, whatever carries them:
// the items that fit, the first that does not cut, the rest dropped as they
// arrive. A message still past the hard bound fails its call alone.
TEST_F(HttpFixtureTest, AResultOfManySmallItemsIsCutAlikeOverEveryTransport) {
  // Only the server on standard I/O writes this log; its process identifier is read from it below.
  const std::string scripted_log = dir_ / "scripted.log";
  domain::ConnectorTransport::Stdio scripted{.program = "python3", .args = {kScripted, "--log", scripted_log}};
  using Connect = std::function<std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError>(const StdioOptions&)>;
  // Functions rather than open connections, because each transport is opened twice: with default
  // options, then with a tight message limit. They capture by reference, so `scripted` must
  // outlive the loop.
  const std::pair<const char*, Connect> transports[] = {
      {"stdio", [&](const StdioOptions& o) { return connect_stdio(runtime_, scripted, o); }},
      {"streamable HTTP, JSON", [&](const StdioOptions& o) { return connect_http(runtime_, http(url("/mcp")), std::nullopt, o); }},
      {"streamable HTTP, event stream",
       [&](const StdioOptions& o) { return connect_http(runtime_, http(url("/mcp-events")), std::nullopt, o); }},
      {"server-sent events", [&](const StdioOptions& o) { return connect_http(runtime_, sse(url("/events")), std::nullopt, o); }},
  };
  // A request for `count` items of `size` bytes each, and where the cut should fall.
  struct Shape {
    int count;
    int size;
    std::size_t whole;  // items kept whole
    std::size_t cut;    // bytes left of the next one
  };
  // 1,024 items of 1,024 bytes fill the limit of 1,048,576 exactly, so the next is cut to nothing.
  // 10,485 items of 100 bytes make 1,048,500, which leaves 76 bytes for the next.
  const Shape shapes[] = {{5000, 1024, 1024, 0}, {100000, 100, 10485, 76}};
  // Takes the last "pid " line, so that the latest start counts if the log holds several. Gives 0
  // when there is none.
  const auto server_pid = [&]() -> pid_t {
    const std::string log = test_support::read_file(scripted_log);
    const std::size_t at = log.rfind("pid ");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + 4));
  };
  for (const auto& [name, connect] : transports) {
    auto c = connect(StdioOptions{});
    ASSERT_TRUE(c) << name << ": " << c.error().text();
    // Zero for the HTTP transports, which turns off the check for a running process further down.
    const pid_t pid = std::string_view(name) == "stdio" ? server_pid() : 0;
    for (const Shape& shape : shapes) {
      const std::string arguments = fmt::format(R"({{"count":{},"size":{}}})", shape.count, shape.size);
      auto r = call_tool(**c, "many", parse(arguments), CallOptions{std::nullopt, 60s});
      ASSERT_TRUE(r) << name << " " << arguments << ": " << r.error().text();
      // The item that was cut stays in the result even when no byte of it is left, hence one more
      // than the whole ones.
      ASSERT_EQ(r->content.size(), shape.whole + 1) << name << " " << arguments;
      std::size_t total = 0;
      for (const Content& item : r->content) total += std::get<Content::Text>(item.v).text.size();
      EXPECT_EQ(std::get<Content::Text>(r->content.back().v).text.size(), shape.cut) << name << " " << arguments;
      EXPECT_EQ(total, kDefaultPayloadLimit) << name << " " << arguments;
      EXPECT_TRUE(r->truncated) << name << " " << arguments;
    }
    // Items of one byte: as many as the item bound keeps, each whole.
    auto tiny = call_tool(**c, "many", parse(R"({"count":130000,"size":1})"), CallOptions{std::nullopt, 60s});
    ASSERT_TRUE(tiny) << name << ": " << tiny.error().text();
    // 130,000 bytes are far below the byte limit, so only the bound on the number of items can
    // have cut this result.
    EXPECT_EQ(tiny->content.size(), content_item_limit(kDefaultPayloadLimit)) << name;
    EXPECT_TRUE(tiny->truncated) << name;
    // An odd value reads, or fails its call alone, alike.
    EXPECT_EQ(outcome(call_tool(**c, "odd", json::Value(), {})), "ok: a\xEF\xBF\xBD" "b") << name;
    EXPECT_EQ(outcome(call_tool(**c, "odd", parse(R"({"shape":"deep"})"), CallOptions{std::nullopt, 60s})),
              "protocol error: the answer could not be read: nested deeper than 127 levels")
        << name;
    EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "ok: done") << name << ": the session goes on";
    EXPECT_FALSE((*c)->peer().closed()) << name;
    // Signal 0 delivers nothing and only tests that the process exists. The guard matters because
    // an identifier of 0 would address the caller's own process group.
    if (pid > 0) {
      EXPECT_EQ(::kill(pid, 0), 0) << name << ": the server still runs";
    }
    close_connection(**c);

    // The message limit bounds a whole message, not the kept content. 5,000 items of 1,024 bytes
    // are at least 5,120,000 bytes against 65,536, so the call fails instead of returning a cut
    // result.
    StdioOptions tight;
    tight.limits.message_limit = 65536;
    auto bounded = connect(tight);
    ASSERT_TRUE(bounded) << name << ": " << bounded.error().text();
    EXPECT_EQ(outcome(call_tool(**bounded, "many", parse(R"({"count":5000,"size":1024})"), CallOptions{std::nullopt, 60s})),
              "payload exceeds 65536 bytes")
        << name;
    EXPECT_EQ(outcome(call_tool(**bounded, "answer", json::Value(), {})), "ok: done") << name << ": the session goes on";
    close_connection(**bounded);
  }
}

TEST_F(HttpFixtureTest, AnEventStreamThatDropsEndsTheSession) {
  auto c = connect_http(runtime_, sse(url("/events")), std::nullopt);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "ok: done");
  // The limit is generous so that the expected error can come only from noticing the lost stream,
  // not from running out of time.
  auto dropped = call_tool(**c, "drop", json::Value(), CallOptions{std::nullopt, 30s});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "connection closed");
  EXPECT_TRUE((*c)->peer().closed());
  // Once the session has ended, a later call gets the same error; the client does not open a new
  // stream by itself.
  EXPECT_EQ(outcome(call_tool(**c, "answer", json::Value(), {})), "connection closed");
}

}  // namespace
}  // namespace zintu::connection::http_test
