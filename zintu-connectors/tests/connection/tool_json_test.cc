// The JSON forms of tools and tool results that agents receive.
#include <gtest/gtest.h>

#include "zintu/connection/runtime.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::connection::tool_json_test {
namespace {

// Goes through a json value first and then to text, so both steps are exercised. EXPECT_TRUE
// doesn't stop the test, hence the guarded return: a value that can't be converted yields an empty
// string, which then fails the caller's comparison too instead of dereferencing an empty result.
template <class T>
std::string written(const T& value) {
  auto v = json::to_value(value);
  EXPECT_TRUE(v) << v.error().report();
  return v ? json::to_text(*v) : std::string();
}

// Compares whole strings, so the order of the keys is fixed here as well as their presence.
// Members left unset are written as null rather than left out.
TEST(ToolJson, ABareToolWritesEveryKeyWithNulls) {
  ToolInfo bare{.name = "echo", .input_schema = *json::parse_value(R"({"type":"object"})")};
  EXPECT_EQ(written(bare),
            R"({"name":"echo","title":null,"description":null,"input_schema":{"type":"object"},)"
            R"("output_schema":null,"hints":{"read_only":null,"destructive":null,"idempotent":null,"open_world":null}})");
  ToolInfo full = bare;
  full.title = "Echo";
  full.description = "says it back";
  full.output_schema = *json::parse_value(R"({"type":"string"})");
  // The third hint stays unset between two that are false, which shows that unset is written as
  // null and doesn't collapse into false.
  full.hints = ToolHints{true, false, std::nullopt, false};
  EXPECT_EQ(written(full),
            R"({"name":"echo","title":"Echo","description":"says it back","input_schema":{"type":"object"},)"
            R"("output_schema":{"type":"string"},)"
            R"("hints":{"read_only":true,"destructive":false,"idempotent":null,"open_world":false}})");
}

// The single key of an item names the alternative it holds, and an embedded resource nests a
// second such object: Resource, then Text or Blob.
TEST(ToolJson, ResultsWriteEachItemAsOneKeyObject) {
  struct Case {
    const char* name;
    ToolResult result;
    std::string_view expected;
  };
  // An empty content is written as [], while an absent structured value is null. The two links
  // differ in the same way: a size of 0 is written as 0, and an unset size as null.
  const Case kCases[] = {
      {"text only", ToolResult{.content = {Content{Content::Text{"hi"}}}},
       R"({"content":[{"Text":{"text":"hi"}}],"structured":null,"is_error":false,"truncated":false})"},
      {"no items", ToolResult{.structured = *json::parse_value(R"({"n":1})"), .is_error = true, .truncated = true},
       R"({"content":[],"structured":{"n":1},"is_error":true,"truncated":true})"},
      {"media",
       ToolResult{.content = {Content{Content::Image{"aGk=", "image/png"}}, Content{Content::Audio{"AA==", "audio/wav"}}}},
       R"({"content":[{"Image":{"data":"aGk=","mime_type":"image/png"}},{"Audio":{"data":"AA==","mime_type":"audio/wav"}}],)"
       R"("structured":null,"is_error":false,"truncated":false})"},
      {"links",
       ToolResult{.content = {Content{Content::ResourceLink{ResourceInfo{.uri = "u:1", .name = "one", .size = 0}}},
                              Content{Content::ResourceLink{ResourceInfo{
                                  .uri = "u:2", .name = "two", .title = "Two", .mime_type = "text/plain"}}}}},
       R"({"content":[{"ResourceLink":{"uri":"u:1","name":"one","title":null,"description":null,"mime_type":null,"size":0}},)"
       R"({"ResourceLink":{"uri":"u:2","name":"two","title":"Two","description":null,"mime_type":"text/plain","size":null}}],)"
       R"("structured":null,"is_error":false,"truncated":false})"},
      {"embedded",
       ToolResult{.content = {Content{Content::Resource{ResourceContent{ResourceContent::Text{"u:t", std::nullopt, "body"}}}},
                              Content{Content::Resource{ResourceContent{ResourceContent::Blob{"u:b", "a/b", "AQ=="}}}}}},
       R"({"content":[{"Resource":{"Text":{"uri":"u:t","mime_type":null,"text":"body"}}},)"
       R"({"Resource":{"Blob":{"uri":"u:b","mime_type":"a/b","blob":"AQ=="}}}],)"
       R"("structured":null,"is_error":false,"truncated":false})"},
  };
  // The row's name goes into the failure message, since the loop shares one line for the whole
  // table.
  for (const Case& c : kCases) EXPECT_EQ(written(c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace zintu::connection::tool_json_test
