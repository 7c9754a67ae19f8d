// The tasks extension of the tool bridge's server capabilities.

#include "bridge/tasks_extension.h"

#include <gtest/gtest.h>

#include <string_view>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::bridge::tasks_extension_test {
namespace {

// An existing tasks entry is replaced and not merged, so {"old":true} becomes {}. A null
// extensions member is treated as if it were missing.
TEST(EnableTasksExtensionTest, CreatesOrKeepsExtensions) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"tools":{}})", R"({"tools":{},"extensions":{"io.modelcontextprotocol/tasks":{}}})"},
      {R"({"extensions":{"a":1},"tools":{"listChanged":true}})",
       R"({"extensions":{"a":1,"io.modelcontextprotocol/tasks":{}},"tools":{"listChanged":true}})"},
      {R"({"extensions":{"io.modelcontextprotocol/tasks":{"old":true},"b":2}})",
       R"({"extensions":{"io.modelcontextprotocol/tasks":{},"b":2}})"},
      {R"({"extensions":null})", R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})"},
  };
  for (const Case& c : cases) {
    // Compared as written text, so positions count: a new extensions member goes last, while a
    // replaced tasks entry keeps its place ahead of b.
    EXPECT_EQ(json::to_text(enable_tasks_extension(json::parse_value(c.in).value())), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zintu::bridge::tasks_extension_test
