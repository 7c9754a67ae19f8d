/*
 * Checks how a tool's answer becomes a ToolResult and how its content is cut to a byte budget. The
 * small builders below make content items, which the tables use both as input and as expected
 * output. The budget tests call fit_content_budget directly on a vector that it changes in place;
 * the others hand parsed JSON and a limit to to_tool_result and look at the result or at the text
 * of its error. Content past its limit is shortened, but structured content past its limit fails
 * the whole conversion.
 */
#include <gtest/gtest.h>

#include "zintu/connection/runtime.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::connection::tool_result_test {
namespace {

Content text(std::string t) { return Content{Content::Text{std::move(t)}}; }
Content image(std::string data) { return Content{Content::Image{std::move(data), "image/png"}}; }
// The uri and MIME type are not counted by the budget: the row with a limit of 4 keeps them whole
// and cuts only the text to "abcd".
Content text_resource(std::string t) {
  return Content{Content::Resource{ResourceContent{ResourceContent::Text{"file:///a", "text/plain", std::move(t)}}}};
}
Content blob_resource(std::string b) {
  return Content{Content::Resource{ResourceContent{ResourceContent::Blob{"file:///b", std::nullopt, std::move(b)}}}};
}
Content link() { return Content{Content::ResourceLink{ResourceInfo{"file:///c", "c"}}}; }
std::vector<Content> many(std::size_t n, const Content& item) { return std::vector<Content>(n, item); }
// Takes the vector by value, so the caller's list stays as it was and the longer copy is returned.
std::vector<Content> plus(std::vector<Content> items, Content last) {
  items.push_back(std::move(last));
  return items;
}

// Three bounds work together: bytes, written weight and number of items. Text is shortened at the
// byte or weight bound, while an image or blob is dropped whole. Whatever follows the first cut
// goes too, even a link that costs nothing.
TEST(ContentBudgetTest, KeepsWhatFitsAndCutsTheFirstTextThatDoesNot) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::vector<Content> items;
    std::uint64_t limit;
    std::vector<Content> kept;
    bool truncated;
  };
  // With a limit of 10 the weight may reach 20: three control characters weigh 18, so two letters
  // still fit (20), but of two quotes only the first does (the second would make 22). In the last
  // row the count would allow 16 items, but ten of "ab" use up the 20 bytes, so the eleventh is
  // cut to an empty text and the rest go.
  const Case cases[] = {
      {"all fit", {text("12345"), link(), image("abcde")}, 10, {text("12345"), link(), image("abcde")}, false},
      {"second text cut", {text("12345"), text("1234567")}, 10, {text("12345"), text("12345")}, true},
      {"image dropped with what follows", {image(std::string(20, 'a')), text("x")}, 10, {}, true},
      {"cut inside a character", {text("1234" + e_acute + "6")}, 5, {text("1234")}, true},
      {"cut to empty is kept", {text("12345"), text("abc"), link()}, 5, {text("12345"), text("")}, true},
      {"text resource cut", {text_resource("abcdef")}, 4, {text_resource("abcd")}, true},
      {"blob resource dropped", {text("ab"), blob_resource("abcdef")}, 4, {text("ab")}, true},
      {"links cost nothing", {text("1234"), link(), link()}, 4, {text("1234"), link(), link()}, false},
      // Written as JSON, content may weigh twice its limit: a control
      // character weighs 6, a quote 2.
      {"controls cut by their weight", {text("\x01\x01\x01\x01")}, 10, {text("\x01\x01\x01")}, true},
      {"exactly the weight stays", {text("\x01\x01\x01"), text("ab")}, 10, {text("\x01\x01\x01"), text("ab")}, false},
      {"a quote weighs 2", {text("\x01\x01\x01"), text("\"\"")}, 10, {text("\x01\x01\x01"), text("\"")}, true},
      {"a weight cut runs on over the items", {text("ab"), text("\x1b\x1b\x1b\x1b")}, 10, {text("ab"), text("\x1b\x1b\x1b")}, true},
      {"quotes to the limit", {text(std::string(10, '"'))}, 10, {text(std::string(10, '"'))}, false},
      {"an image too heavy is dropped", {text("\x01\x01"), image(std::string(5, '"')), text("a")}, 10, {text("\x01\x01")}, true},
      // One item per 64 bytes of the bound, at least 16, whatever they hold.
      {"16 items under a small bound", many(16, link()), 10, many(16, link()), false},
      {"the 17th goes", many(17, text("")), 10, many(16, text("")), true},
      {"a text past the count goes whole", many(17, text("a")), 64 * 16, many(16, text("a")), true},
      {"a bound of 64 KiB keeps 1024", many(1025, link()), 65536, many(1024, link()), true},
      {"then the bytes bound what is left", many(20, text("ab")), 20, plus(many(10, text("ab")), text("")), true},
  };
  for (const Case& c : cases) {
    // The rows are const and the call edits its argument, so it works on a copy.
    std::vector<Content> items = c.items;
    EXPECT_EQ(fit_content_budget(items, c.limit), c.truncated) << c.name;
    EXPECT_EQ(items, c.kept) << c.name;
  }
}

// The input uses the wire's spelling (mimeType, resource_link, isError). The annotations on the
// first item have no place in the result and don't make the conversion fail.
TEST(ToolResultTest, ConvertsAResult) {
  auto r = to_tool_result(*json::parse_value(R"({"content":[
      {"type":"text","text":"hi","annotations":{"priority":1}},
      {"type":"image","data":"QUJD","mimeType":"image/png"},
      {"type":"audio","data":"AAAA","mimeType":"audio/wav"},
      {"type":"resource","resource":{"uri":"file:///t","mimeType":"text/plain","text":"body"}},
      {"type":"resource","resource":{"uri":"file:///b","blob":"YmxvYg=="}},
      {"type":"resource_link","uri":"file:///l","name":"l","title":"L","description":"d","mimeType":"text/x","size":12}
    ],"isError":true})"),
                          1000);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<Content> want = {
      text("hi"),
      image("QUJD"),
      Content{Content::Audio{"AAAA", "audio/wav"}},
      Content{Content::Resource{ResourceContent{ResourceContent::Text{"file:///t", "text/plain", "body"}}}},
      Content{Content::Resource{ResourceContent{ResourceContent::Blob{"file:///b", std::nullopt, "YmxvYg=="}}}},
      Content{Content::ResourceLink{ResourceInfo{"file:///l", "l", "L", "d", "text/x", 12}}},
  };
  EXPECT_EQ(r->content, want);
  EXPECT_TRUE(r->is_error);
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->structured);

  auto plain = to_tool_result(*json::parse_value(R"({"content":[]})"), 10);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_error);  // no isError: not an error
}

// The limit applies to the compact form, not to the spaces in the answer: 13 passes although the
// object arrives as 15 bytes. At 12 the error replaces the result, and the text item is not
// returned either.
TEST(ToolResultTest, StructuredContentIsBoundedByItsText) {
  const std::string object = R"({"a":"12345"})";  // 13 bytes written compactly
  const std::string answer = R"({"content":[{"type":"text","text":"t"}],"structuredContent": {"a" : "12345"}})";
  auto exact = to_tool_result(*json::parse_value(answer), object.size());
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->structured, *json::parse_value(object));
  EXPECT_EQ(exact->content, std::vector<Content>{text("t")});

  auto over = to_tool_result(*json::parse_value(answer), object.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "payload exceeds 12 bytes");
  EXPECT_EQ(over.error().debug(), "TooLarge { limit: 12 }");
}

// Every row is valid JSON, so the refusal comes from the conversion. They cover a wrong root, a
// wrong type for a member, an unknown item type and missing required members, and share one
// message that doesn't say which.
TEST(ToolResultTest, AnswersOfAnotherShapeAreProtocolErrors) {
  const char* answers[] = {
      R"([])",
      R"({"content":{}})",
      R"({"content":[{"type":"video","data":"x"}]})",
      R"({"content":[{"type":"text"}]})",
      R"({"content":[{"type":"image","data":"x"}]})",
      R"({"content":[{"type":"resource","resource":{"uri":"u"}}]})",
      R"({"content":[],"isError":"yes"})",
  };
  for (const char* answer : answers) {
    auto r = to_tool_result(*json::parse_value(answer), 100);
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().text(), "protocol error: unexpected response to tools/call") << answer;
  }
}

}  // namespace
}  // namespace zintu::connection::tool_result_test
