/*
 * Checks the tools offered to agents from the inside out: screenshot checks on hand-built image
 * bytes, the shaping of computer results, the schemas written for argument types, and last the
 * router that brings them together. For the router, the host is replaced by a function that
 * records each operation as JSON and gives back a canned answer. The router is given a thread
 * pool, so a mutex guards that record and a promise waits for each reply. Most expectations are
 * whole JSON texts, which makes member order part of what is checked. The published schemas are
 * also tried by a separate validator on arguments that the C++ types write themselves.
 */
#include "bridge/tools.h"

#include <zlib.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/catalogue.h"
#include "computer/screenshot.h"
#include "control/operation.h"
#include "host_projects/host_forms.h"
#include "intelligence/tool_request.h"
#include "zintu/json/reader.h"
#include "zintu/json/schema.h"
#include "zintu/json/writer.h"
#include "zintu/os/base64.h"
#include "zintu/test_support/schema_check.h"

namespace zintu::bridge::tools_test {

constexpr std::string_view kUuidA = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Text that does not parse is reported as a test failure and replaced by a default value, so the
// caller can carry on without reading an empty result.
json::Value parse_json(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// ----- images the screenshot check reads -----

std::string big_endian32(std::uint32_t n) {
  // PNG stores its integers with the most significant byte first, so 4097 becomes the bytes 00 00
  // 10 01. The braces build the string from four characters, which keeps the zero bytes.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A chunk is its length, type, data and checksum. The length counts the data alone, while the
// checksum covers type and data together, which is why those two are joined first.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return big_endian32(static_cast<std::uint32_t>(data.size())) + body + big_endian32(crc);
}

// A PNG whose header announces `width` by `height` (8-bit grey); only the
// header is ever read, so the image data stays empty.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  // The explicit length keeps the zero bytes; without it the string would end at the first of
  // them.
  std::string ihdr = big_endian32(width) + big_endian32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
         png_chunk("IEND", "");
}

// A baseline JPEG's markers up to its scan: one grey component of `width` by `height`.
std::string jpeg_of(std::uint16_t width, std::uint16_t height) {
  // Lengths are given explicitly here and below because the literals contain zero bytes.
  std::string quant = std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  // A JPEG frame header holds the height before the width, the reverse of PNG and of this
  // function's parameters. Each is split into a high and a low byte, so 4097 is written as 10 01.
  std::string frame = std::string("\xFF\xC0\x00\x0B\x08", 5) + static_cast<char>(height >> 8) +
                      static_cast<char>(height) + static_cast<char>(width >> 8) + static_cast<char>(width) +
                      std::string("\x01\x01\x11\x00", 4);
  std::string scan = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return std::string("\xFF\xD8", 2) + quant + frame + scan + std::string("\x00\xFF\xD9", 3);
}

using os::encode_base64;

// The limits are inclusive: 2,097,152 characters of base64 and 4096 pixels on each side. The sides
// are judged separately, so 4096 by 4096 passes while 4097 by 1 does not, small as its area is.
// Types must match exactly, without other case, aliases or parameters, and the bytes must be of
// the type that is named.
TEST(ScreenshotImageContent, ChecksSizeTypeEncodingFormatAndDimensions) {
  const std::string png = encode_base64(png_of(2, 3));
  // 1,572,864 bytes are exactly 2,097,152 base64 characters; what follows the
  // header is never read.
  std::string padded_png = png_of(5, 5);
  // The added zeros follow a complete PNG, so the image still reads as 5 by 5. The byte count
  // divides by three, which leaves the base64 without padding and lands exactly on the limit.
  padded_png.resize(1572864, '\0');
  const std::string at_limit = encode_base64(padded_png);
  ASSERT_EQ(at_limit.size(), 2097152u);
  // A format that the image library recognises but that is not the named type gives a mismatch,
  // not the "could not be determined" error that plain text gets below.
  const std::string gif = encode_base64(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13));
  // One character over the limit is refused for its size even with a wrong type, so size is
  // checked before type. The row with "x" tests missing padding: the small PNG has 57 bytes and
  // encodes without any, so a 58th byte is added to get "==" and the text is then cut at the first
  // equals sign.
  const struct {
    std::string data;
    std::string_view mime;
    std::string_view want;  // "" when accepted
  } rows[] = {
      {png, "image/png", ""},
      {at_limit, "image/png", ""},
      {at_limit + "A", "image/png", "Screenshot exceeds limits"},
      {at_limit + "A", "image/gif", "Screenshot exceeds limits"},
      {png, "image/PNG", "Unsupported screenshot type"},
      {png, "image/jpg", "Unsupported screenshot type"},
      {png, "image/png; charset=binary", "Unsupported screenshot type"},
      {png.substr(0, 8) + "\n" + png.substr(8), "image/png", "Invalid screenshot encoding"},
      {encode_base64(png_of(2, 3) + "x").substr(0, encode_base64(png_of(2, 3) + "x").find('=')), "image/png",
       "Invalid screenshot encoding"},
      {encode_base64(jpeg_of(4, 2)), "image/png", "Screenshot type mismatch"},
      {png, "image/jpeg", "Screenshot type mismatch"},
      {gif, "image/png", "Screenshot type mismatch"},
      {encode_base64(jpeg_of(4, 2)), "image/jpeg", ""},
      {encode_base64(jpeg_of(4096, 4096)), "image/jpeg", ""},
      {encode_base64(jpeg_of(4097, 1)), "image/jpeg", "Screenshot dimensions exceed limits"},
      {encode_base64(png_of(4096, 4096)), "image/png", ""},
      {encode_base64(png_of(4097, 10)), "image/png", "Screenshot dimensions exceed limits"},
      {encode_base64(png_of(10, 4097)), "image/png", "Screenshot dimensions exceed limits"},
  };
  for (const auto& row : rows) {
    auto block = computer::screenshot_image_content(row.data, row.mime);
    // An accepted screenshot must come back with its data and type unchanged, not encoded again.
    if (row.want.empty()) {
      ASSERT_TRUE(block) << row.mime << ": " << block.error().text();
      EXPECT_EQ(json::to_text(json::Value(*block)),
                R"({"type":"image","data":")" + row.data + R"(","mimeType":")" + std::string(row.mime) + R"("})");
    } else {
      // Stops before error() is read on a value that has none.
      ASSERT_FALSE(block) << row.want;
      EXPECT_EQ(block.error().message(), row.want) << row.mime;
    }
  }
  // The decoder's complaint and the image library's own are carried.
  auto encoding = computer::screenshot_image_content("ab=c", "image/png");
  EXPECT_EQ(encoding.error().message(), "Invalid screenshot encoding");
  // Symbol 61 is the equals sign, found at offset 2 of "ab=c", where padding may not stand because
  // a character follows it.
  EXPECT_EQ(encoding.error().causes(), std::vector<std::string>{"Invalid symbol 61, offset 2."});
  // Twenty bytes are the signature (8), the chunk's length and type (8) and the width (4), so the
  // data ends before the height. The library's message is passed on as the main one.
  EXPECT_EQ(computer::screenshot_image_content(encode_base64(png_of(2, 3).substr(0, 20)), "image/png").error().message(),
            "Unexpected end of file");
  EXPECT_EQ(computer::screenshot_image_content(encode_base64("plain text"), "image/png").error().message(),
            "The image format could not be determined");
}

// ----- computer results -----

std::string computer_text(std::string_view host_value) {
  // Takes the host's value as JSON text and gives the whole tool result as text, refusals
  // included, so that one table covers both.
  return json::to_text(json::Value(computer_result(parse_json(host_value))));
}

std::string ok_blocks(std::string_view blocks) { return R"({"content":)" + std::string(blocks) + R"(,"isError":false})"; }
// The text goes in without escaping, so it must hold no quotes or backslashes. A refusal is an
// ordinary result with isError true.
std::string refused(std::string_view text) {
  return R"({"content":[{"type":"text","text":")" + std::string(text) + R"("}],"isError":true})";
}

// An object whose content is an array has its blocks checked one by one, and one bad block refuses
// the whole response. Other values are observations: they become JSON text, and a screenshot at
// the top level is taken out and added as an image block. Content that is not an array, as in "not
// blocks", makes the object an observation.
TEST(ComputerResult, ShapesContentBlocksAndObservations) {
  const std::string png = encode_base64(png_of(2, 3));
  const std::string image = R"({"type":"image","data":")" + png + R"(","mimeType":"image/png"})";
  const std::string text_block = R"({"type":"text","text":"t"})";
  // Joins n copies with commas, so blocks(x, 2) gives [x,x]. Eight blocks are accepted and nine
  // are refused.
  auto blocks = [](const std::string& one, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + one;
    return out + "]";
  };
  // Exactly at the limit, so the row that adds one more x is the first length to be refused.
  const std::string long_text(kComputerTextLimit, 'x');
  // A screenshot type that is missing or not text falls back to image/png, while unsupported text
  // is refused. The type member leaves the JSON even when there is no screenshot, and a screenshot
  // nested in an array stays as it is. The limit on observations applies to the written JSON: in
  // the last row the value alone is at the limit, and the 10 characters of {"big":""} around it
  // take it over.
  const struct {
    std::string host;
    std::string want;
  } rows[] = {
      {R"({"content":)" + blocks(text_block, 8) + "}", ok_blocks(blocks(text_block, 8))},
      {R"({"content":)" + blocks(text_block, 9) + "}", refused("Computer response has too many content blocks")},
      {R"({"content":[]})", ok_blocks("[]")},
      {R"({"content":[{"type":"text","text":")" + long_text + R"("}]})",
       ok_blocks(R"([{"type":"text","text":")" + long_text + R"("}])")},
      {R"({"content":[{"type":"text","text":")" + long_text + R"(x"}]})", refused("Computer text exceeds limits")},
      {R"({"content":[)" + image + "," + text_block + "]}", ok_blocks("[" + image + "," + text_block + "]")},
      {R"({"content":[)" + text_block + R"(,{"type":"video"}]})", refused("Unsupported computer response content")},
      {R"({"content":[{"text":"t"}]})", refused("Unsupported computer response content")},
      {R"({"content":[{"type":"text","text":1}]})", refused("Invalid computer text")},
      {R"({"content":[{"type":"image","mimeType":"image/png"}]})", refused("Missing screenshot")},
      {R"({"content":[{"type":"image","data":")" + png + R"("}]})", refused("Missing image type")},
      {R"({"content":[{"type":"image","data":")" + png + R"(","mimeType":"image/gif"}]})",
       refused("Unsupported screenshot type")},
      // Observations: the screenshot leaves the JSON and follows it as an image.
      {R"({"pid":1,"screenshot_png_b64":")" + png + R"(","title":"é"})",
       ok_blocks(R"([{"type":"text","text":"{\"pid\":1,\"title\":\"é\"}"},)" + image + "]")},
      {R"({"pid":1,"screenshot_png_b64":")" + png + R"(","screenshot_mime_type":"image/jpeg"})",
       refused("Screenshot type mismatch")},
      {R"({"screenshot_png_b64":")" + png + R"(","screenshot_mime_type":"image/webp"})",
       refused("Unsupported screenshot type")},
      {R"({"screenshot_png_b64":")" + png + R"(","screenshot_mime_type":7})", ok_blocks(R"([{"type":"text","text":"{}"},)" + image + "]")},
      {R"({"pid":1,"screenshot_png_b64":7})", refused("Invalid screenshot")},
      {R"({"pid":1,"screenshot_mime_type":"image/png"})", ok_blocks(R"([{"type":"text","text":"{\"pid\":1}"}])")},
      {R"({"content":"not blocks"})", ok_blocks(R"([{"type":"text","text":"{\"content\":\"not blocks\"}"}])")},
      {R"([1,{"screenshot_png_b64":2}])", ok_blocks(R"([{"type":"text","text":"[1,{\"screenshot_png_b64\":2}]"}])")},
      {R"("bare text")", ok_blocks(R"([{"type":"text","text":"\"bare text\""}])")},
      {R"({"big":")" + std::string(kComputerTextLimit, 'y') + R"("})", refused("Computer observation exceeds limits")},
  };
  // The input is cut in failure messages because some rows are as long as the text limit.
  for (const auto& row : rows) EXPECT_EQ(computer_text(row.host), row.want) << row.host.substr(0, 120);
}

// ----- the catalogue -----

std::string document_text(const json::TypeOps& type) { return json::to_text(schema_document(type)); }

// The opening brace is left unclosed, as each expected document goes on from here.
constexpr std::string_view kDialect = R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)";

// These texts are what agents read, so a changed field name, default or description shows up here.
// A field with a default is left out of the required list, as offset is while message is in it.
TEST(ToolSchemas, DocumentsAreWrittenAsAgentsReadThem) {
  EXPECT_EQ(document_text(recall_arguments_ops()),
            std::string(kDialect) +
                R"("title":"RecallRequest","type":"object","properties":{"message":{"type":"string","format":"uuid"},)"
                R"("offset":{"type":"integer","format":"uint","minimum":0,"default":0}},"additionalProperties":false,"required":["message"]})");
  // A type that takes any JSON value puts no constraint in its schema, so just the dialect and the
  // title remain.
  EXPECT_EQ(document_text(json::kOps<json::Value>), std::string(kDialect) + R"("title":"AnyValue"})");

  json::Value present = schema_document(json::kOps<host_projects::PresentationRequest>);
  std::vector<std::string> names;
  for (const json::Member& m : present.as_object().find("$defs")->as_object()) names.push_back(m.key);
  // The order counts here too: a type comes ahead of the types it refers to, as FormActivity does
  // before ActivityEventType.
  EXPECT_EQ(names, (std::vector<std::string>{"FormActivity", "ActivityEventType", "ActivityType", "FormContent",
                                             "FormField", "FormFieldKind", "FormBounds"}));
  EXPECT_EQ(json::to_text(*present.as_object().find("$defs")->as_object().find("FormActivity")),
            R"({"type":"object","properties":{"type":{"$ref":"#/$defs/ActivityEventType"},"messageId":{"type":"string","format":"uuid"},)"
            R"("activityType":{"$ref":"#/$defs/ActivityType"},"replace":{"type":"boolean","default":true},"content":{"$ref":"#/$defs/FormContent"}},)"
            R"("additionalProperties":false,"required":["type","messageId","activityType","content"]})");

  json::Value intelligence = schema_document(json::kOps<intelligence::IntelligenceRequest>);
  const json::Object& root = intelligence.as_object();
  std::vector<std::string> keys;
  for (const json::Member& m : root) keys.push_back(m.key);
  // A request that is a choice between operations has its alternatives in oneOf and no type at the
  // root. The router test below relies on a type being present by the time the tool is published.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "title", "oneOf", "$defs"}));
  EXPECT_EQ(root.find("oneOf")->as_array().size(), 4u);
  // The tag that names the operation is written after the variant's own properties but comes first
  // in its required list.
  EXPECT_EQ(json::to_text(root.find("oneOf")->as_array()[2]),
            R"({"description":"Select original excerpts for a compact context. Does not change a native session.","type":"object",)"
            R"("properties":{"query":{"type":"string"},"records":{"description":"Optional original findings from this provider's current context. Never source grants.",)"
            R"("type":"array","items":{"$ref":"#/$defs/ContextRecord"},"default":[]},"operation":{"type":"string","const":"select_context"}},)"
            R"("additionalProperties":false,"required":["operation","query"]})");
  // The whole member is compared, so a second shared type appearing here would fail the test.
  EXPECT_EQ(json::to_text(*root.find("$defs")),
            R"({"ContextRecord":{"type":"object","properties":{"id":{"description":"A short reference within the caller's context, not a host message ID or file grant.","type":"string"},)"
            R"("text":{"description":"Original text, at most 1024 UTF-8 bytes. Do not include secrets.","type":"string"}},"additionalProperties":false,"required":["id","text"]}})");
  // The schema gives no upper bound for a uint32. A value such as 4294967296 passes it and is
  // refused when the arguments are decoded, as a later test shows.
  EXPECT_EQ(json::to_text(root.find("oneOf")->as_array()[3].as_object().find("properties")->as_object().find("pid")->as_object()),
            R"({"type":"integer","format":"uint32","minimum":0})");

  json::Value workflow = schema_document(control::kWorkflowRequestOps);
  const json::Array& variants = workflow.as_object().find("oneOf")->as_array();
  ASSERT_EQ(variants.size(), 10u);
  // A variant without fields of its own writes required before additionalProperties; variants with
  // fields write them the other way round.
  EXPECT_EQ(json::to_text(variants[0]),
            R"({"type":"object","properties":{"operation":{"type":"string","const":"discover"}},"required":["operation"],"additionalProperties":false})");
  // An optional value of a shared type is written as anyOf with null. An optional text, like
  // member in WorkflowSelection further down, lists null beside its own type instead.
  EXPECT_EQ(json::to_text(variants[1]),
            R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"},"workflow":{"type":"string"},)"
            R"("selection":{"anyOf":[{"$ref":"#/$defs/WorkflowSelection"},{"type":"null"}],"default":null},"name":{"type":"string","default":""},)"
            R"("goal":{"type":"string"},"source":{"$ref":"#/$defs/WorkflowSource"},"operation":{"type":"string","const":"start"}},)"
            R"("additionalProperties":false,"required":["operation","id","workflow","goal","source"]})");
  names.clear();
  for (const json::Member& m : workflow.as_object().find("$defs")->as_object()) names.push_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string>{"WorkflowSelection", "WorkflowRole", "WorkflowSource"}));
  // Alternatives without a value share one enum of texts, while Folder, which carries an id,
  // becomes an object with that one required key.
  EXPECT_EQ(json::to_text(*workflow.as_object().find("$defs")->as_object().find("WorkflowSource")),
            R"({"oneOf":[{"type":"string","enum":["Fresh","CurrentCopy"]},{"type":"object","properties":{"Folder":{"type":"string","format":"uuid"}},)"
            R"("required":["Folder"],"additionalProperties":false}]})");
  EXPECT_EQ(json::to_text(*workflow.as_object().find("$defs")->as_object().find("WorkflowSelection")),
            R"({"type":"object","properties":{"role":{"$ref":"#/$defs/WorkflowRole"},"member":{"type":["string","null"],"format":"uuid"}},)"
            R"("additionalProperties":false,"required":["role"]})");

  json::Value computer = schema_document(json::kOps<control::ComputerRequest>);
  keys.clear();
  const json::Object& arguments =
      computer.as_object().find("properties")->as_object().find("arguments")->as_object();
  for (const json::Member& m : arguments) keys.push_back(m.key);
  // The arguments have no properties member, because their shape depends on the tool named beside
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "type", "additionalProperties", "default"}));
  EXPECT_EQ(arguments.find("description")->as_string().size(), 553u);
  // With no shared types to refer to, the $defs member is left out and not written empty.
  EXPECT_EQ(computer.as_object().find("$defs"), nullptr);
  EXPECT_EQ(json::to_text(*computer.as_object().find("required")), R"(["tool"])");
}

// MCP wants a tool's input schema to have an object at its root. A wrong type, a missing type, a
// list of types and a document that is not an object each get their own message. The name in the
// message is the one passed in, so the third row says T without having a title.
TEST(ToolSchemas, OnlyAnObjectRootIsPublished) {
  const struct {
    std::string document;
    std::string want;
  } rows[] = {
      {R"({"title":"T","type":"array"})",
       "Invalid input schema for `T`: MCP specification requires tool inputSchema to have root type 'object', but found 'array'."},
      {R"({"title":"T"})",
       "Invalid input schema for `T`: Schema is missing 'type' field. MCP specification requires inputSchema to have root type 'object'."},
      {R"({"type":["object","null"]})",
       R"(Invalid input schema for `T`: Schema 'type' field has unexpected format: ["object","null"]. Expected "object".)"},
      {"true", "Schema serialization produced non-object value: expected JSON object but got true"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validated_object_root(parse_json(row.document), "T").error().message(), row.want) << row.document;
  }
  // A list of texts is such a type.
  EXPECT_EQ(validated_object_root(schema_document(json::kOps<std::vector<std::string>>), "Array_of_string")
                .error()
                .message(),
            "Invalid input schema for `Array_of_string`: MCP specification requires tool inputSchema to have root "
            "type 'object', but found 'array'.");
  // The title and description are removed at the root alone; those inside $defs stay.
  EXPECT_EQ(json::to_text(json::Value(validated_object_root(parse_json(R"({"title":"T","type":"object","description":"d","$defs":{"A":{"title":"x","description":"y"}}})"), "T").value())),
            R"({"type":"object","$defs":{"A":{"title":"x","description":"y"}}})");
}

// ----- the router -----

class ToolRouterTest : public ::testing::Test {
 protected:
  ToolRouterTest() {
    auto router = build_tool_router(
        [this](control::Operation operation) -> std::expected<json::Value, AppError> {
          // The function may run on a pool thread while the test thread reads the record, so both
          // take the lock.
          std::lock_guard lock(mu_);
          // The operation is recorded as the full request in JSON, token included, so tests
          // compare what would be sent and not the C++ value.
          sent_.push_back(control::request_to_json(control::Request{"token", std::move(operation)}));
          // An empty answer_ stands for a host that fails; other texts are parsed and returned as
          // its value.
          if (answer_.empty()) return fail("App control failed");
          return parse_json(answer_);
        },
        pool_);
    EXPECT_TRUE(router) << router.error().text();
    if (router) tools_ = std::move(*router);
  }
  // Waits for running work before the members go. The pool is declared first and so destroyed
  // last; without the join a task could still use the mutex or the record after they were
  // destroyed.
  ~ToolRouterTest() override { pool_.join(); }

  // An unknown name is reported as a failure, and the first tool is returned so that there is
  // still a valid reference. It points into tools_, which stays unchanged after the constructor.
  const ToolEntry& tool(std::string_view name) {
    for (const ToolEntry& t : tools_) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << name;
    return tools_.front();
  }

  // Calls the tool with `params` and gives the outcome written as JSON
  // ("error -32602: message" for an error).
  std::string call(std::string_view name, std::string_view params) {
    // The promise is local and captured by reference, which holds because get() below blocks until
    // the reply has come. A tool must reply exactly once: without a reply this would wait forever,
    // and a second set_value would throw.
    std::promise<ToolOutcome> done;
    // The tool receives the whole params object of tools/call and finds its own input under
    // "arguments".
    tool(name).call(parse_json(params).as_object(), [&done](ToolOutcome outcome) { done.set_value(std::move(outcome)); });
    ToolOutcome outcome = done.get_future().get();
    if (!outcome) return "error " + std::to_string(outcome.error().code) + ": " + outcome.error().message;
    return json::to_text(json::Value(std::move(*outcome)));
  }

  std::vector<std::string> take_sent() {
    std::lock_guard lock(mu_);
    // Leaves the record empty, so each table row sees just the operations of its own call.
    return std::exchange(sent_, {});
  }

  boost::asio::thread_pool pool_{2};
  ToolRouter tools_;
  // Set this between calls, when no host function is running, because tests write it without the
  // lock.
  std::string answer_ = "null";
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// The router keeps the tools in the order they were built; sorting by name is the session's work.
TEST_F(ToolRouterTest, ListsNineToolsWithTheirTextsAndSchemas) {
  std::vector<std::string> names;
  for (const ToolEntry& t : tools_) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zintu_context", "zintu_team", "zintu_shared_memory", "zintu_recall",
                                             "zintu_command", "zintu_intelligence", "zintu_workflow", "zintu_present",
                                             "zintu_computer"}));
  // Lengths in bytes stand in for the full descriptions, so rewording one usually means a new
  // number here. The command tool is checked by its ending instead.
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {"zintu_context", 635}, {"zintu_team", 901},     {"zintu_shared_memory", 573}, {"zintu_recall", 289},
      {"zintu_workflow", 1423}, {"zintu_present", 364}, {"zintu_computer", 1022}};
  for (const auto& [name, length] : lengths) {
    EXPECT_EQ(tool(name).record.find("description")->as_string().size(), length) << name;
  }
  EXPECT_TRUE(tool("zintu_command").record.find("description")->as_string().ends_with(
      R"( {"DelegateWorkflow":{"parent":"your-agent-id","selection":{"role":"feature","member":null},"goal":"explicit bounded brief"}}.)"));
  // The apostrophe is the typographic one, which must come through as UTF-8 and not as a plain
  // quote.
  EXPECT_NE(tool("zintu_workflow").record.find("description")->as_string().find("job\u2019s lead"), std::string::npos);

  std::vector<test_support::SchemaCheck> checks;
  for (const ToolEntry& t : tools_) {
    std::vector<std::string> keys;
    for (const json::Member& m : t.record) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"})) << t.name;
    const json::Object& schema = t.record.find("inputSchema")->as_object();
    EXPECT_EQ(schema.find("title"), nullptr) << t.name;
    EXPECT_EQ(schema.find("description"), nullptr) << t.name;
    EXPECT_EQ(schema.find("type")->as_string(), "object") << t.name;
    // The schema for zintu_context is the one that names no dialect; its full text is compared
    // below.
    EXPECT_EQ(schema.find("$schema") != nullptr, t.name != "zintu_context") << t.name;
  }
  EXPECT_EQ(json::to_text(*tool("zintu_context").record.find("inputSchema")),
            R"({"type":"object","properties":{"connector":{"type":"string","description":"A connector's id: read only )"
            R"(that connector's tools, as a context whose connector_tools_cut names it says."},"from":{"type":"integer",)"
            R"("minimum":0,"description":"With connector: the index of the first tool to read (the tools_cut.read_next )"
            R"(of the page before)."}}})");
  // The documents for these two have oneOf and no root type when first written, so the type
  // checked in the loop is added on the way to publication. The alternatives must still be there
  // afterwards.
  EXPECT_NE(tool("zintu_intelligence").record.find("inputSchema")->as_object().find("oneOf"), nullptr);
  EXPECT_NE(tool("zintu_workflow").record.find("inputSchema")->as_object().find("oneOf"), nullptr);
}

// The workflow type is written through its own operations table, which takes the address of the
// value and appends to the given string.
std::string workflow_json(const control::WorkflowRequest& request) {
  std::string out;
  control::kWorkflowRequestOps.write(out, &request);
  return out;
}

// Most valid samples are written by the C++ types themselves, so a schema that disagrees with its
// type's writer fails here. The invalid ones show that each schema refuses something, such as an
// unknown member, a missing field or a negative number.
TEST_F(ToolRouterTest, AnIndependentValidatorReadsThePublishedSchemas) {
  using IR = intelligence::IntelligenceRequest;
  using WR = control::WorkflowRequest;
  const Uuid a = *Uuid::parse(kUuidA);
  host_projects::FormActivity activity;
  activity.message_id = a;
  activity.content = {"Pick", {}};
  // The quotes are part of the string, so it can be placed in JSON text as a complete value.
  const std::string id = R"(")" + std::string(kUuidA) + R"(")";
  // The pid 4294967295 is the largest 32-bit value and must pass. "Folder" as a bare text must
  // fail, because that source needs an id. The replace(1, 0, ...) call inserts an unknown member
  // right after the opening brace of an otherwise valid request.
  const struct {
    std::string_view tool;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
  } rows[] = {
      {"zintu_context", {"{}", R"({"connector":)" + id + R"(,"from":3})"}, {R"({"connector":1})", R"({"from":-1})"}},
      {"zintu_team",
       {"{}", json::to_json(control::TeamRequest{7}), json::to_json(control::TeamRequest{})},
       {R"({"before":1})", R"({"after":-1})"}},
      {"zintu_shared_memory", {"{}", json::to_json(control::SharedMemoryRequest{3})}, {R"({"after":1})"}},
      {"zintu_recall",
       {R"({"message":)" + id + "}", json::to_json(control::RecallRequest{a, 9})},
       {"{}", R"({"message":)" + id + R"(,"page":1})"}},
      {"zintu_command",
       {R"({"id":)" + id + R"(,"action":{"RenameDesktop":{"desktop":)" + id + R"(,"name":"n"}}})"},
       {R"({"id":)" + id + R"(,"action":{"RenameDesktop":{"desktop":)" + id + R"(,"name":"n"}},"extra":1})"}},
      {"zintu_intelligence",
       {json::to_json(IR{IR::Recall{"q"}}), json::to_json(IR{IR::SelectContext{"q", {{"a", "t"}}}}),
        json::to_json(IR{IR::Computer{"g", 4294967295u, 9}}), R"({"operation":"select_context","query":"q"})"},
       {R"({"operation":"recall","query":"q","records":[]})", R"({"operation":"computer","goal":"g","pid":1})",
        R"({"operation":"explain","query":"q"})"}},
      {"zintu_workflow",
       {workflow_json(WR{WR::Discover{}}),
        workflow_json(WR{WR::Start{a, "w", domain::WorkflowSelection{}, "", "g", control::WorkflowSource{control::WorkflowSource::Folder{a}}}}),
        workflow_json(WR{WR::Status{}}), workflow_json(WR{WR::Apply{a, "r", {"x"}}}),
        R"({"operation":"start_recommended","id":)" + id + R"(,"goal":"g","source":"CurrentCopy"})"},
       {R"({"operation":"discover","extra":1})", R"({"operation":"review","task":)" + id + R"(,"paths":[]})",
        R"({"operation":"start_recommended","id":)" + id + R"(,"goal":"g","source":"Folder"})"}},
      {"zintu_present",
       {json::to_json(host_projects::PresentationRequest{activity})},
       {R"({"event":{}})", json::to_json(host_projects::PresentationRequest{activity}).replace(1, 0, R"("x":1,)")}},
      {"zintu_computer",
       {json::to_json(control::ComputerRequest{"list_windows", json::Object()}), R"({"tool":"click","arguments":{"x":1}})"},
       {R"({"tool":"t","mode":1})", R"({"arguments":{}})"}},
  };
  std::vector<test_support::SchemaCheck> checks;
  for (const auto& row : rows) {
    checks.push_back({*tool(row.tool).record.find("inputSchema"), row.valid, row.invalid});
  }
  // All rows go to the validator in one call, and an empty text means that it agreed with every
  // one.
  EXPECT_EQ(test_support::independent_check(checks), "");
}

// Shows which defaults are filled in before an operation goes to the host: from becomes 0, after,
// before and task become null, offset 0, records an empty list, replace true and the computer
// arguments an empty object. For zintu_context an unknown argument is ignored, and a connector
// turns the operation into ConnectorTools.
TEST_F(ToolRouterTest, EachCallSendsExactlyItsOperation) {
  const std::string a(kUuidA);
  const struct {
    std::string_view tool;
    std::string params;
    std::string operation;
  } rows[] = {
      {"zintu_context", R"({"name":"zintu_context","arguments":{"ignored":1}})", R"("Context")"},
      {"zintu_context", R"({"name":"zintu_context"})", R"("Context")"},
      {"zintu_context", R"({"name":"zintu_context","arguments":{"connector":")" + a + R"("}})",
       R"({"ConnectorTools":{"connector":")" + a + R"(","from":0}})"},
      {"zintu_context", R"({"name":"zintu_context","arguments":{"connector":")" + a + R"(","from":40}})",
       R"({"ConnectorTools":{"connector":")" + a + R"(","from":40}})"},
      {"zintu_team", R"({"name":"zintu_team"})", R"({"Team":{"after":null}})"},
      {"zintu_team", R"({"name":"zintu_team","arguments":{"after":5}})", R"({"Team":{"after":5}})"},
      {"zintu_shared_memory", R"({"name":"zintu_shared_memory","arguments":{}})", R"({"SharedMemory":{"before":null}})"},
      {"zintu_recall", R"({"name":"zintu_recall","arguments":{"message":")" + a + R"("}})",
       R"({"Recall":{"message":")" + a + R"(","offset":0}})"},
      {"zintu_command",
       R"({"name":"zintu_command","arguments":{"id":")" + a + R"(","action":{"RenameDesktop":{"desktop":")" + a + R"(","name":"N"}}}})",
       R"({"Command":{"id":")" + a + R"(","action":{"RenameDesktop":{"desktop":")" + a + R"(","name":"N"}}}})"},
      {"zintu_intelligence", R"({"name":"zintu_intelligence","arguments":{"query":"q","operation":"select_context"}})",
       R"({"Intelligence":{"operation":"select_context","query":"q","records":[]}})"},
      {"zintu_workflow", R"({"name":"zintu_workflow","arguments":{"operation":"status"}})",
       R"({"Workflow":{"operation":"status","task":null}})"},
      {"zintu_present",
       R"({"name":"zintu_present","arguments":{"event":{"type":"ACTIVITY_SNAPSHOT","messageId":")" + a +
           R"(","activityType":"zintu.form.v1","content":{"title":"T","fields":[]}}}})",
       R"({"Present":{"event":{"type":"ACTIVITY_SNAPSHOT","messageId":")" + a +
           R"(","activityType":"zintu.form.v1","replace":true,"content":{"title":"T","fields":[]}}}})"},
      {"zintu_computer", R"({"name":"zintu_computer","arguments":{"tool":"list_windows"}})",
       R"({"Computer":{"tool":"list_windows","arguments":{}}})"},
  };
  for (const auto& row : rows) {
    call(row.tool, row.params);
    // Comparing with a list of one text also proves that the call sent a single operation. The
    // call's own result is not looked at here.
    EXPECT_EQ(take_sent(), std::vector<std::string>{R"({"token":"token","operation":)" + row.operation + "}"})
        << row.params;
  }
}

// Arguments are decoded before the host is asked, and each message names the first problem found.
// Params without an arguments member are read as empty arguments, so recall reports its missing
// message. These texts share the start that makes the session report a failure as a tool result,
// which lets the agent correct its input.
TEST_F(ToolRouterTest, UndecodableArgumentsReachNoHost) {
  const struct {
    std::string_view tool;
    std::string params;
    std::string want;
  } rows[] = {
      {"zintu_team", R"({"arguments":{"before":1}})",
       "error -32602: failed to deserialize parameters: unknown field `before`, expected `after`"},
      {"zintu_team", R"({"arguments":{"after":"1"}})",
       R"(error -32602: failed to deserialize parameters: invalid type: string "1", expected u64)"},
      {"zintu_recall", R"({})", "error -32602: failed to deserialize parameters: missing field `message`"},
      {"zintu_recall", R"({"arguments":{"message":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","offset":-1}})",
       "error -32602: failed to deserialize parameters: invalid value: integer `-1`, expected usize"},
      {"zintu_intelligence", R"({"arguments":{"operation":"computer","goal":"g","pid":4294967296,"window_id":1}})",
       "error -32602: failed to deserialize parameters: invalid value: integer `4294967296`, expected u32"},
      {"zintu_present", R"({"arguments":{"event":{"type":"ACTIVITY_SNAPSHOT"}}})",
       "error -32602: failed to deserialize parameters: missing field `messageId`"},
      {"zintu_computer", R"({"arguments":{"tool":"t","arguments":[]}})",
       "error -32602: failed to deserialize parameters: invalid type: sequence, expected a map"},
      {"zintu_context", R"({"arguments":{"connector":"docs"}})",
       "error -32602: failed to deserialize parameters: `connector` must be a connector id"},
      {"zintu_context", R"({"arguments":{"connector":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","from":-1}})",
       "error -32602: failed to deserialize parameters: `from` must be a whole number, 0 or more"},
  };
  for (const auto& row : rows) EXPECT_EQ(call(row.tool, row.params), row.want) << row.params;
  // Checked once after all rows, since a single recorded operation from any of them would show
  // here.
  EXPECT_TRUE(take_sent().empty());
}

// The host's value is written again as compact JSON, so {"b":1, "a":[]} loses its space but keeps
// its order, and a text keeps its quotes. An object is also given as structuredContent; lists,
// numbers, texts and null are not. A failing host gives a result with isError true and not a
// JSON-RPC error.
TEST_F(ToolRouterTest, TheHostsValueBecomesTheResult) {
  const struct {
    std::string answer;
    std::string want;
  } rows[] = {
      {"null", R"({"content":[{"type":"text","text":"null"}],"isError":false})"},
      {"[1,\"é\"]", R"({"content":[{"type":"text","text":"[1,\"é\"]"}],"isError":false})"},
      {"\"text\"", R"({"content":[{"type":"text","text":"\"text\""}],"isError":false})"},
      {"12", R"({"content":[{"type":"text","text":"12"}],"isError":false})"},
      {R"({"b":1, "a":[]})", R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":[]}"}],"structuredContent":{"b":1,"a":[]},"isError":false})"},
      {"", R"({"content":[{"type":"text","text":"App control failed"}],"isError":true})"},
  };
  for (const auto& row : rows) {
    answer_ = row.answer;
    EXPECT_EQ(call("zintu_team", "{}"), row.want) << row.answer;
  }
  // For the computer tool the same kind of object is read as content blocks, so they become the
  // result directly and there is no structuredContent.
  answer_ = R"({"content":[{"type":"text","text":"seen"}]})";
  EXPECT_EQ(call("zintu_computer", R"({"arguments":{"tool":"t"}})"),
            R"({"content":[{"type":"text","text":"seen"}],"isError":false})");
}

}  // namespace zintu::bridge::tools_test
