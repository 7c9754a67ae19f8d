// Sessions and tool calls against a real MCP server: the reference server
// of the MCP project, pinned in the MCP client's packages
// (scripts/install-deps --test), run over standard I/O.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "connection/memory_store.h"
#include "zintu/connection/runtime.h"
#include "zintu/json/reader.h"
#include "zintu/test_support/env.h"

namespace zintu::connection::everything_test {
namespace {

using namespace std::chrono_literals;

// The same path is tested for being executable and launched as the program.
const std::string kServer = std::string(ZINTU_MCP_PACKAGES) + "/.bin/mcp-server-everything";

// The store, the runtime and one connection are made once for the suite, so most tests share a
// single server process. A test that needs other options or variables opens its own connection on
// the same runtime and closes it, leaving the shared one usable for the tests after it.
class EverythingServerTest : public ::testing::Test {
 protected:
  // A missing server is passed over here without a word; SetUp reports it for each test as a skip.
  static void SetUpTestSuite() {
    if (::access(kServer.c_str(), X_OK) != 0) return;
    // The fixture keeps its own hold on the store because a test adds a secret to it once the
    // runtime is running.
    store_ = std::make_shared<test::MemoryStore>();
    runtime_ = *start_connector_runtime(store_);
    auto c = connect_stdio(runtime_, transport());
    // On failure this returns before shared_ is set, and the null pointer then fails every test in
    // SetUp.
    ASSERT_TRUE(c) << c.error().text();
    shared_ = *c;
  }
  static void TearDownTestSuite() {
    // Null when the server is missing or did not connect. The connection is closed while its
    // runtime still exists, then all three are let go in the reverse of the order they were made.
    if (shared_) close_connection(*shared_);
    shared_.reset();
    runtime_.reset();
    store_.reset();
  }
  void SetUp() override {
    // Checked before the connection: without the server shared_ is null, and the assertion below
    // would turn a skip into a failure.
    if (::access(kServer.c_str(), X_OK) != 0) {
      GTEST_SKIP() << kServer << " is missing: scripts/install-deps --test installs it";
    }
    ASSERT_TRUE(shared_);
  }

  // Built anew for each caller, so a test can add env_refs to its own copy.
  static domain::ConnectorTransport::Stdio transport() {
    domain::ConnectorTransport::Stdio t;
    t.program = kServer;
    t.args = {"stdio"};
    return t;
  }

  // `arguments` is JSON text and must parse, as the result is read unchecked; "null" stands for a
  // call without arguments. A failed call is recorded and gives an empty result, so the caller's
  // check of the item count stops the test. An error reported by the tool itself is not such a
  // failure: it arrives as a result with is_error set.
  static ToolResult call(ConnectorConnection& c, std::string_view tool, std::string_view arguments,
                         CallOptions options = {}) {
    auto r = call_tool(c, tool, *json::parse_value(arguments), options);
    EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error().text());
    return r ? *r : ToolResult{};
  }

  static inline std::shared_ptr<test::MemoryStore> store_;
  static inline std::shared_ptr<ConnectorRuntime> runtime_;
  static inline std::shared_ptr<ConnectorConnection> shared_;
};

// Null when no tool has that name, so callers assert the pointer before reading it.
const ToolInfo* find_tool(const ConnectorConnection& c, std::string_view name) {
  for (const ToolInfo& t : c.tools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The reference points into `r`, so callers keep the result in a named variable. A wrong index or
// kind is recorded without ending the test, and `none` gives the reference something empty to
// point to; the fatal assertions cannot be used in a function that returns a value.
template <class T>
const T& item(const ToolResult& r, std::size_t i) {
  static const T none{};
  if (i >= r.content.size()) {
    ADD_FAILURE() << "no item " << i;
    return none;
  }
  const T* found = std::get_if<T>(&r.content[i].v);
  if (found == nullptr) {
    ADD_FAILURE() << "item " << i << " is of another kind";
    return none;
  }
  return *found;
}

TEST_F(EverythingServerTest, ListsTheToolsWithTheirHints) {
  const ToolInfo* echo = find_tool(*shared_, "echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->hints.read_only, true);
  EXPECT_EQ(echo->title, "Echo Tool");
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_TRUE(echo->input_schema.as_object().find("properties")->as_object().find("message"));
  // A tool with the opposite read_only hint, so that a fixed value could not pass for both.
  const ToolInfo* gzip = find_tool(*shared_, "gzip-file-as-resource");
  ASSERT_NE(gzip, nullptr);
  EXPECT_EQ(gzip->hints.read_only, false);
  EXPECT_EQ(gzip->hints.open_world, true);
  const ToolInfo* structured = find_tool(*shared_, "get-structured-content");
  ASSERT_NE(structured, nullptr);
  EXPECT_TRUE(structured->output_schema);
}

TEST_F(EverythingServerTest, ResultsKeepEveryKindOfContent) {
  const ToolResult echo = call(*shared_, "echo", R"({"message":"hello"})");
  ASSERT_EQ(echo.content.size(), 1u);
  EXPECT_EQ(item<Content::Text>(echo, 0).text, "Echo: hello");
  EXPECT_FALSE(echo.is_error);
  EXPECT_FALSE(echo.truncated);

  const ToolResult weather = call(*shared_, "get-structured-content", R"({"location":"Chicago"})");
  ASSERT_TRUE(weather.structured);
  const json::Object& fields = weather.structured->as_object();
  EXPECT_TRUE(fields.find("temperature") && fields.find("conditions") && fields.find("humidity"));
  ASSERT_EQ(weather.content.size(), 1u);
  // The tool sends the same data twice, as structured content and as JSON text. Comparing parsed
  // values keeps white space in the text from mattering.
  EXPECT_EQ(*json::parse_value(item<Content::Text>(weather, 0).text), *weather.structured);

  const ToolResult image = call(*shared_, "get-tiny-image", "null");
  ASSERT_EQ(image.content.size(), 3u);
  EXPECT_EQ(item<Content::Text>(image, 0).text, "Here's the image you requested:");
  EXPECT_EQ(item<Content::Image>(image, 1).mime_type, "image/png");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(item<Content::Image>(image, 1).data.rfind("iVBORw0KGgo", 0), 0u);  // a PNG, base64 as sent
  // Called only for its check that the last item is text.
  item<Content::Text>(image, 2);

  const ToolResult links = call(*shared_, "get-resource-links", R"({"count":2})");
  // A count of 2 gives three items: the links stand at indexes 1 and 2, after a leading item.
  ASSERT_EQ(links.content.size(), 3u);
  const ResourceInfo& link = item<Content::ResourceLink>(links, 1).link;
  EXPECT_EQ(link.uri, "demo://resource/dynamic/blob/1");
  EXPECT_EQ(link.name, "Blob Resource 1");
  EXPECT_EQ(link.mime_type, "text/plain");
  EXPECT_EQ(item<Content::ResourceLink>(links, 2).link.uri, "demo://resource/dynamic/text/2");

  const ToolResult reference = call(*shared_, "get-resource-reference", "{}");
  ASSERT_EQ(reference.content.size(), 3u);
  // Two choices are nested here: the item must be a resource, and the resource must hold text;
  // otherwise the pointer is null.
  const auto* text = std::get_if<ResourceContent::Text>(&item<Content::Resource>(reference, 1).resource.v);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->uri, "demo://resource/dynamic/text/1");
  EXPECT_EQ(text->mime_type, "text/plain");
  EXPECT_EQ(text->text.rfind("Resource 1:", 0), 0u);

  // A tool the server does not have is a result marked as an error.
  const ToolResult unknown = call(*shared_, "no-such-tool", "null");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_FALSE(unknown.content.empty());
}

TEST_F(EverythingServerTest, ATimedOutCallLeavesTheSessionAnswering) {
  // The operation is asked to last 3 seconds and the call may take 1, so the limit is reached
  // first.
  auto slow = call_tool(*shared_, "trigger-long-running-operation", *json::parse_value(R"({"duration":3,"steps":3})"),
                        CallOptions{std::nullopt, 1s});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "timed out");
  // Sent over the same connection: its own text must come back, not anything left from the call
  // given up.
  const ToolResult echo = call(*shared_, "echo", R"({"message":"still here"})");
  ASSERT_EQ(echo.content.size(), 1u);
  EXPECT_EQ(item<Content::Text>(echo, 0).text, "Echo: still here");
}

// The first text is 31 bytes and fits in 100; the image does not, and the text that follows it is
// not kept either.
TEST_F(EverythingServerTest, ThePayloadLimitDropsWhatDoesNotFit) {
  StdioOptions options;
  options.payload_limit = 100;
  auto c = connect_stdio(runtime_, transport(), options);
  ASSERT_TRUE(c) << c.error().text();
  const ToolResult image = call(**c, "get-tiny-image", "null");
  ASSERT_EQ(image.content.size(), 1u);
  EXPECT_EQ(item<Content::Text>(image, 0).text, "Here's the image you requested:");
  EXPECT_TRUE(image.truncated);
  close_connection(**c);
}

TEST_F(EverythingServerTest, TheServerSeesOnlyTheBaseVariablesAndItsReferences) {
  // Both are set before the server starts. No reference names the second, so it could reach the
  // server only if the whole environment were passed on.
  test_support::EnvVar value("ZINTU_CONNECTOR_TEST_VALUE", "value-from-env");
  test_support::EnvVar private_value("ZINTU_CONNECTOR_TEST_PRIVATE", "must-not-pass");
  store_->put("secret:everything-test", "value-from-store");
  auto t = transport();
  // On the left is the name the server sees, on the right where its value comes from.
  t.env_refs = {{"ZINTU_FROM_ENV", "env:ZINTU_CONNECTOR_TEST_VALUE"}, {"ZINTU_FROM_STORE", "secret:everything-test"}};
  auto c = connect_stdio(runtime_, t);
  ASSERT_TRUE(c) << c.error().text();
  const ToolResult env = call(**c, "get-env", "null");
  // Closed before the assertions, since a fatal one leaves the test at once.
  close_connection(**c);
  ASSERT_EQ(env.content.size(), 1u);
  auto seen = json::parse_value(item<Content::Text>(env, 0).text);
  ASSERT_TRUE(seen && seen->is_object()) << item<Content::Text>(env, 0).text;
  const json::Object& vars = seen->as_object();
  EXPECT_EQ(*vars.find("ZINTU_FROM_ENV"), json::Value("value-from-env"));
  EXPECT_EQ(*vars.find("ZINTU_FROM_STORE"), json::Value("value-from-store"));
  const std::set<std::string> allowed = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "ZINTU_FROM_ENV",
                                         "ZINTU_FROM_STORE"};
  // This catches extra variables but not absent ones; the loop below requires HOME and PATH, with
  // this process's values, when it has them.
  for (const json::Member& m : vars) EXPECT_TRUE(allowed.contains(m.key)) << m.key;
  for (const char* base : {"HOME", "PATH"}) {
    if (const char* own = std::getenv(base)) {
      ASSERT_TRUE(vars.find(base)) << base;
      EXPECT_EQ(*vars.find(base), json::Value(own)) << base;
    }
  }

  // A reference to an unset variable refuses the connection instead of passing an empty value.
  t.env_refs = {{"ZINTU_FROM_ENV", "env:ZINTU_CONNECTOR_TEST_NOT_SET"}};
  auto refused = connect_stdio(runtime_, t);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ConnectorError::InvalidSpec>()) << refused.error().text();
}

}  // namespace
}  // namespace zintu::connection::everything_test
