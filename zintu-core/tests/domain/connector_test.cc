/*
 * Pins how a connector with its transport and OAuth metadata is read from JSON and written back.
 * Accepted forms go through `read_both`, which compares reading from text with reading from a
 * parsed value, or through `read_text` where only text accepts the form. Refused forms sit in two
 * tables, one for each way of reading. The cases are assembled from a shared opening, `kHead`, so
 * each one spells out only what comes after the name.
 */
#include "zintu/domain/connector.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::connector_test {
namespace {

using testing::Case;

const std::string kA = "00000000-0000-0000-0000-00000000000a";
const std::string kD = "00000000-0000-0000-0000-00000000000d";
// An object left open after a comma: each case adds the remaining keys and the closing brace. It
// is built from `kA` and `kD`, so it has to be defined after them.
const std::string kHead = R"({"id":")" + kA + R"(","desktop":")" + kD + R"(","name":"n",)";

// In the first sample `args` keeps its order, b before a, while the repeated key `A` in `env_refs`
// keeps its last value, y.
TEST(ConnectorJson, FormsReadAndWriteBack) {
  // oauth absent reads as none and is written as null; env_refs comes back in key order.
  Connector c = testing::read_both<Connector>(
      kHead + R"("transport":{"Stdio":{"program":"p","args":["b","a"],"env_refs":{"Z":"z","A":"x","A":"y"}}},)" +
          R"("enabled":true})",
      kHead + R"("transport":{"Stdio":{"program":"p","args":["b","a"],"env_refs":{"A":"y","Z":"z"}}},)" +
          R"("oauth":null,"enabled":true})");
  EXPECT_FALSE(c.oauth);

  // Array forms of the connector, the transport body and the OAuth metadata.
  testing::read_text<Connector>(
      R"([")" + kA + R"(",")" + kD + R"(","n",{"Sse":["u"]},[null,null,["read"]],false])",
      kHead + R"("transport":{"Sse":{"url":"u"}},"oauth":{"client_id":null,"token_ref":null,"scopes":["read"]},)" +
          R"("enabled":false})");
  // `client_id` and `token_ref` may be left out and are written as null, but `scopes` must be
  // present even when empty; the refusals below show the error without it.
  testing::read_both<Connector>(
      kHead + R"("transport":{"Http":{"url":"h"}},"oauth":{"scopes":[]},"enabled":true})",
      kHead + R"("transport":{"Http":{"url":"h"}},"oauth":{"client_id":null,"token_ref":null,"scopes":[]},)" +
          R"("enabled":true})");
}

TEST(ConnectorJson, Refusals) {
  // The wanted messages leave out the position, so the helper cuts it from the actual message
  // before comparing. Where several fields are missing, the first in declared order is named:
  // `args` before `env_refs`, and `name` before `enabled`. A repeated `url` is an error, unlike a
  // repeated key in `env_refs`, because `url` is a field and not a map entry.
  const Case text[] = {
      {kHead + R"("transport":"Stdio","oauth":null,"enabled":true})",
       "invalid type: unit variant, expected struct variant"},
      {R"([")" + kA + R"(",")" + kD + R"(","n",{"Sse":["u"]},null])",
       "invalid length 5, expected struct Connector with 6 elements"},
      {kHead + R"("transport":{"Http":{"url":"h"}},"oauth":{},"enabled":true})", "missing field `scopes`"},
      {kHead + R"("transport":{"Stdio":{"program":"p"}},"enabled":true})", "missing field `args`"},
      {kHead + R"("transport":{"Stdio":{"program":"p","args":[]}},"enabled":true})", "missing field `env_refs`"},
      {kHead + R"("transport":{"Http":{"url":"a","url":"b"}},"enabled":true})", "duplicate field `url`"},
      {kHead + R"("transport":{"Sse":{"uri":"a"}},"enabled":true})", "unknown field `uri`, expected `url`"},
      {kHead + R"("transport":{"Websocket":{}},"enabled":true})",
       "unknown variant `Websocket`, expected one of `Stdio`, `Http`, `Sse`"},
      {kHead + R"("transport":{"Http":{"url":"h"}},"enabled":true,"x":1})",
       "unknown field `x`, expected one of `id`, `desktop`, `name`, `transport`, `oauth`, `enabled`"},
      {R"({"id":")" + kA + R"(","desktop":")" + kD + R"(","transport":{"Http":{"url":"h"}}})",
       "missing field `name`"},
  };
  testing::expect_text_refusals<Connector>(text);

  // A transport body given as an array is refused here, although the same form reads from text in
  // the test above.
  const Case value[] = {
      {kHead + R"("transport":"Http","oauth":null,"enabled":true})",
       "invalid type: unit variant, expected struct variant"},
      {kHead + R"("transport":{"Http":["h"]},"oauth":null,"enabled":true})",
       "invalid type: sequence, expected struct variant"},
      {kHead + R"("transport":{"Stdio":{"program":"p","args":{},"env_refs":{}}},"oauth":null,"enabled":true})",
       "invalid type: map, expected a sequence"},
      {kHead + R"("transport":{"Stdio":{"program":"p","args":[],"env_refs":{"A":1}}},"oauth":null,"enabled":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":")" + kA + R"(","desktop":")" + kD + R"(","transport":{"Http":{"url":"h"}}})",
       "missing field `name`"},
      {"5", "invalid type: integer `5`, expected struct Connector"},
  };
  testing::expect_value_failures<Connector>(value);
}

}  // namespace
}  // namespace zintu::domain::connector_test
