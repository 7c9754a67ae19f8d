/*
 * Checks the text of JSON-RPC messages both ways: the writers must give one complete line each,
 * and the parser must sort a line into request, notification or response. The parser's results are
 * flattened by describe into one string, so that a table can compare kind, parts and errors alike.
 */
#include "zintu/protocol/jsonrpc.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::providers::jsonrpc_test {
namespace {

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

TEST(JsonRpcTest, Writers) {
  EXPECT_EQ(format_request(7, "initialize", json::Object()), R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})"
                                                             "\n");
  EXPECT_EQ(format_notification("session/cancel", parse(R"({"sessionId":"s é"})")),
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s é\"}}\n");
  // The id is a JSON value, so a string id goes back as a string and a number as a number.
  EXPECT_EQ(format_response(json::Value("abc"), parse(R"({"ok":true})")),
            R"({"jsonrpc":"2.0","id":"abc","result":{"ok":true}})"
            "\n");
  EXPECT_EQ(format_error_response(json::Value(3), -32601, "method not supported by the Zintu client"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not supported by the Zintu client"}})"
            "\n");
  // The line feed in the method is escaped, so the only raw one ends the message. Unescaped, it
  // would make the reader see two broken lines.
  EXPECT_EQ(format_notification("m\n", json::Value()), "{\"jsonrpc\":\"2.0\",\"method\":\"m\\n\",\"params\":null}\n");
}

// The kind of a parsed line and its parts, as one comparable text.
std::string describe(std::string_view line) {
  auto m = parse_jsonrpc_line(line);
  if (!m) return m.error().message();
  if (const auto* r = std::get_if<JsonRpcMessage::Request>(&m->v)) {
    return "request id=" + json::to_text(r->id) + " method=" + r->method + " params=" + json::to_text(r->params);
  }
  if (const auto* n = std::get_if<JsonRpcMessage::Notification>(&m->v)) {
    return "notification method=" + n->method + " params=" + json::to_text(n->params);
  }
  // The last kind left; std::get would throw if it were anything else.
  const auto& r = std::get<JsonRpcMessage::Response>(m->v);
  // Keeps "absent" apart from null, because a null error still marks an error answer for the
  // connection.
  return "response id=" + json::to_text(r.id) + " result=" + (r.result ? json::to_text(*r.result) : "absent") +
         " error=" + (r.error ? json::to_text(*r.error) : "absent");
}

TEST(JsonRpcTest, ParseLine) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // A string method makes a request when the id is not null, and a notification when it is null or
  // missing. A method of another type is ignored, and then the mere presence of id makes a
  // response, even with a null id. With neither there is an error, which also covers numbers and
  // arrays. The jsonrpc member is not required, and extra members are ignored.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"fs/read","params":{"a":1}})", R"(request id=0 method=fs/read params={"a":1})"},
      {R"({"id":"x","method":"m"})", "request id=\"x\" method=m params=null"},
      {R"({"id":null,"method":"session/update","params":[1]})", "notification method=session/update params=[1]"},
      {R"({"method":"n"})", "notification method=n params=null"},
      {R"({"id":4})", "response id=4 result=absent error=absent"},
      {R"({"id":null,"result":null,"error":null})", "response id=null result=null error=null"},
      {R"({"id":2,"result":{"v":1},"extra":true})", R"(response id=2 result={"v":1} error=absent)"},
      {R"({"method":5})", "provider protocol error: JSON-RPC message has neither method nor id"},
      {R"({"method":5,"id":1})", "response id=1 result=absent error=absent"},
      {"{}", "provider protocol error: JSON-RPC message has neither method nor id"},
      {"42", "provider protocol error: JSON-RPC message has neither method nor id"},
      {"[1,2]", "provider protocol error: JSON-RPC message has neither method nor id"},
      {"not json", "provider protocol error: invalid JSON-RPC line: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace zintu::providers::jsonrpc_test
