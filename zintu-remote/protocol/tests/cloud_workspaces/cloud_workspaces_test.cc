// Cloud workspace messages: their JSON forms and the check of an answer.
#include <gtest/gtest.h>

#include "zintu/cloud_workspaces/cloud_workspaces.h"
#include "zintu/json/message.h"

namespace zintu::wire::cloud_workspaces_test {
namespace {

// Checks cloud workspace messages at two separate stages. One test builds responses in memory and
// asks validate_cloud_workspace_response whether each fits its request; the other feeds JSON text
// through json::from_message and compares the values, the written text and the refusal wording.
// Both build on small numbered ids: the number goes big-endian into the last two bytes, so id(1)
// and id(2) are the ids spelled out in kA and kB. The second byte keeps 257 folders distinct:
// id(356) would otherwise equal id(100).
Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return u;
}
// Holds its own JSON quotes, so it can be spliced into message text as a complete string value.
const std::string kA = "\"00000000-0000-0000-0000-000000000001\"";
const std::string kB = "\"00000000-0000-0000-0000-000000000002\"";

// Input that is wrongly accepted yields "accepted", which fails both the exact comparisons and the
// substring searches below, and error() is never called on a successful read.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

// The folders share one name and one path and differ by id alone, counting up from id(100). The
// response answers for desktop id(1), the one both requests in the checks name, and has nothing
// prepared.
CloudWorkspaceResponse folders(std::size_t n, std::string path = "/home/me/src") {
  CloudWorkspaceResponse r{id(1), {}, std::nullopt};
  for (std::size_t i = 0; i < n; ++i) r.folders.push_back({id(100 + static_cast<int>(i)), "src", path});
  return r;
}

TEST(CloudWorkspaceChecks, AnswersMatchTheirRequest) {
  const CloudWorkspaceRequest list{id(1), {CloudWorkspaceOperation::List{}}};
  // The agent is id(7) and the folder id(100), so an answer that returns the wrong one of the two
  // can be told apart.
  const CloudWorkspaceRequest prepare{id(1), {CloudWorkspaceOperation::Prepare{id(7), id(100), true}}};
  auto prepared = [](std::optional<Uuid> agent, std::size_t n = 0) {
    CloudWorkspaceResponse r = folders(n);
    r.prepared = agent;
    return r;
  };
  // Name and path are made different so that the repeated id is the sole reason left for refusal.
  CloudWorkspaceResponse twice = folders(2);
  twice.folders[1].id = twice.folders[0].id;
  twice.folders[1].name = "other";
  twice.folders[1].path = "/other";
  CloudWorkspaceResponse other_desktop = folders(0);
  other_desktop.desktop = id(2);
  CloudWorkspaceResponse blank_name = folders(1);
  // Not empty, yet whitespace throughout: a check for an empty string alone would let it through.
  blank_name.folders[0].name = " \t";
  CloudWorkspaceResponse long_name = folders(1);
  long_name.folders[0].name.assign(1025, 'n');
  // The explicit length of 4 keeps the zero byte and the "b" after it. Without it the string would
  // end at "/a", an acceptable absolute path.
  CloudWorkspaceResponse zero_in_path = folders(1, std::string("/a\0b", 4));
  const struct {
    const char* what;
    CloudWorkspaceResponse r;
    const CloudWorkspaceRequest& request;
    bool passes;
  } cases[] = {
      {"list, nothing", folders(0), list, true},
      {"list with prepared", prepared(id(7)), list, false},
      {"prepare, the agent", prepared(id(7)), prepare, true},
      {"prepare, a folder listed", prepared(id(7), 1), prepare, false},
      {"prepare, the folder instead of the agent", prepared(id(100)), prepare, false},
      {"prepare without prepared", prepared(std::nullopt), prepare, false},
      {"relative path", folders(1, "src"), list, false},
      {"empty path", folders(1, ""), list, false},
      {"4,096-byte path", folders(1, "/" + std::string(4095, 'p')), list, true},
      {"4,097-byte path", folders(1, "/" + std::string(4096, 'p')), list, false},
      {"zero byte in a path", zero_in_path, list, false},
      {"blank name", blank_name, list, false},
      {"1,025-byte name", long_name, list, false},
      {"one id twice", twice, list, false},
      {"256 folders", folders(256), list, true},
      {"257 folders", folders(257), list, false},
      {"another desktop", other_desktop, list, false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_cloud_workspace_response(c.r, c.request), c.passes);
  }
}

TEST(CloudWorkspaceJson, Forms) {
  // A variant without fields reads from its bare name or from an object with null, and both give
  // the same value. An empty object is not a substitute for null.
  auto a = json::from_message<CloudWorkspaceOperation>("\"List\"");
  auto b = json::from_message<CloudWorkspaceOperation>("{\"List\":null}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(refusal<CloudWorkspaceOperation>("{\"List\":{}}").find("expected unit"), std::string::npos);
  EXPECT_EQ(refusal<CloudWorkspaceOperation>("\"Prepare\""), "invalid type: unit variant, expected struct variant");
  // The column counts the characters read up to the closing quote: "Copy" with its quotes is 6
  // long.
  EXPECT_EQ(refusal<CloudWorkspaceOperation>("\"Copy\""),
            "unknown variant `Copy`, expected `List` or `Prepare` at line 1 column 6");

  const CloudWorkspaceOperation prepare{CloudWorkspaceOperation::Prepare{id(1), id(2), true}};
  const std::string object = "{\"Prepare\":{\"agent\":" + kA + ",\"folder\":" + kB + ",\"direct\":true}}";
  EXPECT_EQ(json::to_json(prepare), object);
  // The fields may also come as an array in declaration order, agent, folder, direct. All three
  // are then required; the text below stops at its closing bracket, which is character 90.
  EXPECT_EQ(json::from_message<CloudWorkspaceOperation>("{\"Prepare\":[" + kA + "," + kB + ",true]}").value(), prepare);
  EXPECT_EQ(refusal<CloudWorkspaceOperation>("{\"Prepare\":[" + kA + "," + kB + "]}"),
            "invalid length 2, expected struct variant CloudWorkspaceOperation::Prepare with 3 elements at line 1 "
            "column 90");
  EXPECT_NE(refusal<CloudWorkspaceOperation>("{\"Prepare\":{\"agent\":" + kA + ",\"folder\":" + kB + "}}")
                .find("missing field `direct`"),
            std::string::npos);
  // A number is not converted to a boolean, so 1 does not stand for true.
  EXPECT_NE(refusal<CloudWorkspaceOperation>("{\"Prepare\":{\"agent\":" + kA + ",\"folder\":" + kB + ",\"direct\":1}}")
                .find("invalid type: integer `1`, expected a boolean"),
            std::string::npos);
  EXPECT_NE(refusal<CloudWorkspaceOperation>("{\"Prepare\":{\"agent\":" + kA + ",\"folder\":" + kB +
                                             ",\"direct\":true,\"copy\":true}}")
                .find("unknown field `copy`, expected one of `agent`, `folder`, `direct`"),
            std::string::npos);

  // An operation object holds exactly one variant. The full text is 122 characters; dropping its
  // last brace leaves 121, so the added comma is character 122, where reading stops.
  EXPECT_EQ(refusal<CloudWorkspaceOperation>(object.substr(0, object.size() - 1) + ",\"List\":null}"),
            "expected value at line 1 column 122");
  // Going through a JSON value must give the same text as writing directly, field order included.
  const auto value = json::to_value(prepare);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value), object);

  const CloudWorkspaceRequest request{id(1), prepare};
  EXPECT_EQ(json::to_json(request), "{\"desktop\":" + kA + ",\"operation\":" + object + "}");

  // In the object form "prepared" may be left out and reads as no value, but it is written back as
  // an explicit null.
  auto response = json::from_message<CloudWorkspaceResponse>("{\"desktop\":" + kA + ",\"folders\":[]}");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(json::to_json(*response), "{\"desktop\":" + kA + ",\"folders\":[],\"prepared\":null}");
  EXPECT_EQ(json::from_message<CloudWorkspaceResponse>("[" + kA + ",[],null]").value(), *response);
  // The array form has no such leniency: position is what identifies a field, so even an empty
  // "prepared" needs its null.
  EXPECT_NE(refusal<CloudWorkspaceResponse>("[" + kA + ",[]]").find(
                "invalid length 2, expected struct CloudWorkspaceResponse with 3 elements"),
            std::string::npos);
  EXPECT_NE(refusal<CloudFolderChoice>("{\"id\":" + kA + ",\"name\":\"n\",\"path\":\"p\",\"size\":1}")
                .find("unknown field `size`, expected one of `id`, `name`, `path`"),
            std::string::npos);
  // Reading checks the shape, not the meaning: a relative path is accepted here and refused later
  // by validate_cloud_workspace_response.
  auto relative = json::from_message<CloudFolderChoice>("{\"id\":" + kA + ",\"name\":\"n\",\"path\":\"rel\"}");
  EXPECT_TRUE(relative) << relative.error().text();
}

}  // namespace
}  // namespace zintu::wire::cloud_workspaces_test
