/*
 * Feeds JSON-RPC lines to a Session and compares the text it hands to its send callback, mostly
 * byte for byte, so member order in the answers is part of what is checked. The fixture gathers
 * answers in one vector, and its helpers use the fixed id 7 so that an expected answer can be
 * built from a result body or an error alone. The cases follow a session from its opening, by
 * initialize or by request metadata, to the rules each opening brings, then to malformed messages
 * and tool calls. Answers are read as soon as receive returns, so the tools used here reply at
 * once.
 */
#include "bridge/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/server_description.h"
#include "process/options.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::bridge::session_test {
using zintu::process::cloud_version_text;
namespace {

// The keys at fault are appended to this text, the version key before the capabilities key, joined
// by a comma and a space.
constexpr std::string_view kMetaFailure = "request _meta is missing or has malformed required fields: ";
constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapsKey = "io.modelcontextprotocol/clientCapabilities";
// Metadata that passes: a supported version as text, and capabilities that are an object, even an
// empty one.
constexpr std::string_view kFullMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(ToolRouter tools = {})
      : session_(std::move(tools), [this](std::string m) { sent_.push_back(std::move(m)); }) {}

  // Sends one request and gives the text of the one answer it produced.
  std::string ask(std::string_view method, std::string_view params = "") {
    // The count is taken first so that a request with no answer, or with two, fails here and not
    // in a later comparison.
    const std::size_t before = sent_.size();
    std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + '"';
    // The params go in as raw JSON, so the caller must pass a valid value. An empty text leaves
    // the member out altogether, which is not the same as sending null.
    if (!params.empty()) line += R"(,"params":)" + std::string(params);
    line += '}';
    session_.receive(line);
    EXPECT_EQ(sent_.size(), before + 1) << line;
    // On a wrong count the empty string makes the caller's comparison fail too, instead of
    // matching an answer left from an earlier request.
    return sent_.size() == before + 1 ? sent_.back() : std::string();
  }

  // Opens the session by the handshake and drops the answer. No initialized notification follows;
  // the tests expect later requests to be answered without one.
  void initialize(std::string_view version = "2025-11-25") {
    ask("initialize", R"({"protocolVersion":")" + std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
  }

  static std::string result(std::string_view body) { return R"({"jsonrpc":"2.0","id":7,"result":)" + std::string(body) + "}"; }
  // The message is not escaped, so it must hold no quotes or backslashes. Errors that carry a data
  // member are written out in full by the tests.
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":7,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("}})";
  }

  // Declared before the session, whose callback appends to it, so it is built first and destroyed
  // last.
  std::vector<std::string> sent_;
  Session session_;
};

// The four versions up to 2025-11-25 are echoed, and everything else gets 2025-11-25. That
// includes 2026-07-28, which is reached through request metadata and not through initialize, and
// "2025-11-25 " with its trailing space, since versions must match exactly.
TEST_F(SessionTest, InitializeNegotiatesAndRecordsTheVersion) {
  const struct {
    std::string_view asked, answered;
  } rows[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
              {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2025-11-25 ", "2025-11-25"},
              {"2025-11", "2025-11-25"},    {"", "2025-11-25"}};
  for (const auto& row : rows) {
    // A session records its version and opening, so each row needs a new one. Its answers go to
    // the fixture's vector.
    Session s({}, [&](std::string m) { sent_.push_back(std::move(m)); });
    s.receive(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
              std::string(row.asked) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    auto answer = json::parse_value(sent_.back());
    ASSERT_TRUE(answer);
    const json::Object& r = answer->as_object().find("result")->as_object();
    EXPECT_EQ(r.find("protocolVersion")->as_string(), row.answered) << row.asked;
    // What is recorded is the version answered, not the one asked for.
    EXPECT_EQ(s.recorded_version(), std::string(row.answered));
    EXPECT_EQ(s.opening(), Opening::Initialize);
  }
  // The answer's members, in order, with the fixed description.
  const std::string& text = sent_.back();
  // This reads the last row's answer. The server version sits between the prefix and the suffix
  // and is left unchecked, so a new version number does not break the test.
  EXPECT_TRUE(text.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"zintu-mcp","version":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("},"instructions":")" + std::string(kInstructions) + "\"}}")) << text;
  // Pins the length in bytes, so an edit to the instructions that changes it must change this
  // number as well.
  EXPECT_EQ(kInstructions.size(), 2153u);
}

// Without _meta a request runs under the negotiated version. Naming 2026-07-28 in _meta brings
// that version's rules: capabilities become required, and ping turns from an empty result into an
// unknown method. An older version in _meta, such as 2024-11-05, asks for no capabilities, while
// server/discover demands both keys even in an initialized session.
TEST_F(SessionTest, RequestsOfAnInitializedSessionFollowTheVersionAndMetaRules) {
  initialize();
  const std::string both = std::string(kMetaFailure) + std::string(kVersionKey) + ", " + std::string(kCapsKey);
  const std::string only_version = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";
  // A number in place of the version text counts as malformed, not as an unsupported version, so
  // the answer is -32602 and names the version key.
  const std::string number_version =
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}})";
  // The capabilities are present, but roots is not an object. The answer is the same as for
  // missing capabilities.
  const std::string bad_caps =
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":5}}})";
  // The rows run in order on one session, so each also shows that the errors before it left the
  // session usable.
  const struct {
    std::string_view method;
    std::string params;
    std::string answer;
  } rows[] = {
      {"ping", "", result("{}")},
      {"ping", R"({"_meta":)" + std::string(kFullMeta) + "}", error(-32601, "ping")},
      {"ping", only_version, error(-32602, std::string(kMetaFailure) + std::string(kCapsKey))},
      {"ping", bad_caps, error(-32602, std::string(kMetaFailure) + std::string(kCapsKey))},
      {"server/discover", "", error(-32602, both)},
      {"server/discover", number_version, error(-32602, std::string(kMetaFailure) + std::string(kVersionKey))},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}})", result(R"({"tools":[]})")},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-1-1"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-1-1","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})"},
      {"prompts/list", R"({"cursor":"abc"})", result(R"({"prompts":[]})")},
      {"resources/list", "", result(R"({"resources":[]})")},
      {"resources/templates/list", R"({"cursor":"x"})", result(R"({"resourceTemplates":[]})")},
      {"completion/complete", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"b"}})",
       result(R"({"completion":{"values":[]}})")},
      {"resources/subscribe", R"({"uri":"file:///a"})", error(-32601, "resources/subscribe")},
      {"resources/subscribe", R"({"uri":"file:///a","_meta":)" + std::string(kFullMeta) + "}",
       error(-32601, "resources/subscribe")},
      {"resources/unsubscribe", "", error(-32601, "resources/unsubscribe")},
      {"resources/read", "", error(-32601, "resources/read")},
      {"subscriptions/listen", "", error(-32601, "subscriptions/listen")},
      {"logging/setLevel", R"({"level":"debug"})", error(-32601, "logging/setLevel")},
      {"prompts/get", "", error(-32601, "prompts/get")},
      {"tasks/get", "", error(-32601, "tasks/get")},
      {"tasks/update", "", error(-32601, "tasks/update")},
      {"tasks/cancel", "", error(-32601, "tasks/cancel")},
      {"no/such/method", "", error(-32601, "no/such/method")},
      {"tools/call", R"({"name":"zintu_team"})", error(-32602, "tool not found")},
  };
  for (const auto& row : rows) EXPECT_EQ(ask(row.method, row.params), row.answer) << row.method << ' ' << row.params;

  const std::string discover = ask("server/discover", R"({"_meta":)" + std::string(kFullMeta) + "}");
  EXPECT_TRUE(discover.starts_with(
      R"({"jsonrpc":"2.0","id":7,"result":{"supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],"capabilities":{"tools":{}},"instructions":")"))
      << discover;
  EXPECT_TRUE(discover.ends_with(R"(","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"zintu-mcp","version":")" +
                                 cloud_version_text() + "\"}}}}"))
      << discover;
  // The discover answer lists the supported versions but must not state a single chosen one.
  EXPECT_EQ(discover.find("protocolVersion\":\"2"), std::string::npos);
}

// Without initialize, the first request whose metadata passes opens the session. A ping or a
// refused request before that leaves it unopened, and afterwards even a ping needs the metadata.
TEST_F(SessionTest, AFirstRequestWithPassingMetaOpensTheSession) {
  EXPECT_EQ(ask("ping"), result("{}")) << "a ping waits for the opening request";
  EXPECT_EQ(ask("tools/list"), error(-32602, std::string(kMetaFailure) + std::string(kVersionKey) + ", " +
                                                 std::string(kCapsKey)));
  EXPECT_EQ(session_.opening(), Opening::NotYet);
  // Notifications and stray answers are not answered.
  session_.receive(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  session_.receive(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"a":1}})");
  session_.receive(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // A blank line is skipped and is not reported as a parse error.
  session_.receive("   ");
  // The two answers are those to the ping and the refused list; the four lines since then added
  // none.
  EXPECT_EQ(sent_.size(), 2u);

  EXPECT_EQ(ask("tools/list", R"({"_meta":)" + std::string(kFullMeta) + "}"), result(R"({"tools":[]})"));
  EXPECT_EQ(session_.opening(), Opening::Metadata);
  EXPECT_EQ(ask("ping"), error(-32602, std::string(kMetaFailure) + std::string(kVersionKey) + ", " +
                                           std::string(kCapsKey)))
      << "a session opened by metadata checks every request";
}

TEST_F(SessionTest, BrokenMessagesGetJsonRpcErrors) {
  session_.receive("{not json");
  ASSERT_EQ(sent_.size(), 1u);
  // Only the start is compared, because the rest is the parser's own wording. The id is null since
  // none could be read.
  EXPECT_TRUE(sent_[0].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"))
      << sent_[0];
  // Valid JSON that is not an object is an invalid request, not a parse error. In the next message
  // the method is a number, but the id can still be read and is echoed.
  session_.receive(R"([1,2])");
  session_.receive(R"({"jsonrpc":"2.0","id":"x","method":5})");
  session_.receive(R"({"jsonrpc":"2.0","id":"s-1","method":"ping"})");
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
  EXPECT_EQ(sent_[2], R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid request"}})");
  EXPECT_EQ(sent_[3], R"({"jsonrpc":"2.0","id":"s-1","result":{}})") << "the request's id is echoed as sent";
}

class ToolSessionTest : public SessionTest {
 protected:
  // make_tools is static because it runs to build the base constructor's argument, before any part
  // of this object exists.
  ToolSessionTest() : SessionTest(make_tools()) {}

  static ToolRouter make_tools() {
    // Builds a tool that ignores its arguments and replies at once with a fixed outcome. The
    // outcome is captured by copy, so a tool can be called repeatedly.
    auto tool = [](std::string name, ToolOutcome outcome) {
      json::Object record;
      record.push_back("name", name);
      return ToolEntry{name, std::move(record), [outcome](json::Object, ToolReply reply) { reply(outcome); }};
    };
    json::Object ok;
    ok.push_back("content", json::Array());
    // The names are deliberately out of order, so the list test can tell sorting from insertion
    // order. The two -32602 errors differ in their text alone, which decides how the session
    // reports them.
    return {tool("zintu_b", ok),
            tool("zintu_c", std::unexpected(RpcError{-32602, "failed to deserialize parameters: missing field `x`", {}})),
            tool("zintu_a", std::unexpected(RpcError{-32602, "failed to deserialize parameter", {}})),
            tool("Zintu_d", std::unexpected(RpcError{-32603, "host gone", json::Value("d")}))};
  }
};

// Names sort by byte value, so the capital in Zintu_d puts it ahead of the lowercase names. A
// failure whose text starts "failed to deserialize parameters: " comes back as a result with
// isError, whereas zintu_a's shorter text stays a JSON-RPC error.
TEST_F(ToolSessionTest, ToolsAreListedByNameAndCalledByExactName) {
  initialize();
  EXPECT_EQ(ask("tools/list"), result(R"({"tools":[{"name":"Zintu_d"},{"name":"zintu_a"},{"name":"zintu_b"},{"name":"zintu_c"}]})"));
  EXPECT_EQ(ask("tools/call", R"({"name":"zintu_b","arguments":{}})"), result(R"({"content":[]})"));
  EXPECT_EQ(ask("tools/call", R"({"name":"ZINTU_B"})"), error(-32602, "tool not found"));
  EXPECT_EQ(ask("tools/call", R"({"name":"zintu_c"})"),
            result(R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `x`"}],"isError":true})"))
      << "an argument that does not decode is the agent's to correct";
  EXPECT_EQ(ask("tools/call", R"({"name":"zintu_a"})"), error(-32602, "failed to deserialize parameter"));
  EXPECT_EQ(ask("tools/call", R"({"name":"Zintu_d"})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"host gone","data":"d"}})");
}

// The jsonrpc member must be exactly the text "2.0": a missing member, the number 2.0, null and a
// trailing space are all refused. A text or number id is echoed, while the array [1] is answered
// with null. A notification with the wrong version does get an answer, unlike a well-formed one.
TEST_F(ToolSessionTest, OnlyJsonRpcTwoIsARequest) {
  initialize();
  const struct {
    std::string_view line, answer;
  } rows[] = {
      {R"({"jsonrpc":"1.0","id":7,"method":"tools/call","params":{"name":"zintu_b"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"id":"q","method":"tools/call","params":{"name":"zintu_b"}})",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":2.0,"id":8,"method":"tools/call","params":{"name":"zintu_b"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0 ","id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":null,"id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
  };
  for (const auto& row : rows) {
    const std::size_t before = sent_.size();
    session_.receive(row.line);
    // Stops the test here, since back() would otherwise show an older answer.
    ASSERT_EQ(sent_.size(), before + 1) << row.line;
    EXPECT_EQ(sent_.back(), row.answer) << row.line;
  }
  EXPECT_EQ(ask("tools/call", R"({"name":"zintu_b","arguments":{}})"), result(R"({"content":[]})"))
      << "the session goes on";
}

}  // namespace
}  // namespace zintu::bridge::session_test
