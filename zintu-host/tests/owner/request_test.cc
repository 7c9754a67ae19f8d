// The owner request vocabulary: what decodes, what is refused, and how the
// client writes a request again.
#include "owner/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::owner::request_test {
namespace {

// Decodes owner requests from JSON text, writes them back and compares refusals word for word. The
// tables pair a text with the result it must give, and kVariants holds a row for each operation in
// the order the operations are declared. Texts that need an id carry the mark $D, which with_ids
// replaces with this constant before decoding. The quotes are part of the constant, so $D stands
// for a whole JSON string and is written without quotes.
constexpr std::string_view kD = "\"5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21\"";

// Replaces the first mark left on each pass until none is found. It ends because the inserted id
// contains no "$D" itself.
std::string with_ids(std::string_view text) {
  std::string out(text);
  for (std::size_t at; (at = out.find("$D")) != std::string::npos;) out.replace(at, 2, kD);
  return out;
}

// One accepted and one refused request of every operation, in declaration order.
struct VariantCase {
  // Must decode to the operation whose index equals the row's position.
  std::string_view accepted;
  // A near miss of the same operation, which must fail with kInvalidRequest as its outer message.
  std::string_view refused;
};

// A row's position matters: row i is compared with variant index i and kOperationNames[i], so a
// new operation needs its row at the same place. The refused texts show the decoder's strictness:
// unknown, repeated and missing fields fail, 2.0 is no integer, and names differ by case. Null is
// accepted for the desktop of settings_bundle, but not for the offset of project_review, although
// that field may be left out.
constexpr VariantCase kVariants[] = {
    {R"({"operation":"health"})", R"({"operation":"health","desktop":null})"},
    {R"({"operation":"zintu_account_status"})", R"(["zintu_account_status",1])"},
    {R"({"operation":"set_intelligence_access","grant":{"service":"https://a","desktop_id":"d","generation":2,"access_token":"t","expires_at":9}})",
     R"({"operation":"set_intelligence_access","grant":{"service":"https://a","desktop_id":"d","generation":2.0,"access_token":"t","expires_at":9}})"},
    {R"({"operation":"zintu_account_login"})", R"({"operation":"zintu_account_login","x":1})"},
    {R"({"operation":"zintu_account_cancel_login"})", R"({"operation":"zintu_account_cancel_login","x":1})"},
    {R"({"operation":"zintu_account_logout"})", R"({"operation":"zintu_account_logout","x":1})"},
    {R"({"operation":"zintu_account_sharing","enabled":true})", R"({"operation":"zintu_account_sharing"})"},
    {R"({"operation":"import_wallpaper","desktop":$D,"content":"iVBO"})", R"({"operation":"import_wallpaper","desktop":"x","content":"iVBO"})"},
    {R"({"operation":"read_wallpaper","desktop":$D,"wallpaper":"custom-1"})", R"({"operation":"read_wallpaper","desktop":$D})"},
    {R"({"operation":"bootstrap","device_name":"Zintu"})", R"({"operation":"bootstrap","name":"n"})"},
    {R"({"operation":"command","action":{"RenameDesktop":{"desktop":$D,"name":"Work"}}})",
     R"({"operation":"command","action":{"RenameDesktop":{"desktop":$D,"name":"Work","name":"Work"}}})"},
    {R"({"operation":"browser_control","window":$D,"human":false})", R"({"operation":"browser_control","window":$D,"human":"no"})"},
    {R"({"operation":"computer_control","human":true})", R"({"operation":"computer_control","human":null})"},
    {R"({"operation":"api_account","provider":"Claude","label":"L","env_var":"ANTHROPIC_API_KEY","key":"k"})",
     R"({"operation":"api_account","provider":"claude","label":"L","env_var":"ANTHROPIC_API_KEY","key":"k"})"},
    {R"({"operation":"import_account","account":{"id":$D,"provider":"Codex","label":"L"},"credential":{"value":"v","kind":"api_key","env_var":"OPENAI_API_KEY"}})",
     R"({"operation":"import_account","account":{"id":$D,"provider":"Codex","label":"L"},"credential":{"kind":"Document","content":"{}"}})"},
    {R"({"operation":"login_states"})", R"({"operation":"login_states","desktop":null})"},
    {R"({"operation":"start_provider_login","id":$D,"provider":"Grok","label":"L"})", R"({"operation":"start_provider_login","id":$D,"provider":"Grok"})"},
    {R"({"operation":"provider_login","id":$D,"input":{"Text":"abc"}})", R"({"operation":"provider_login","id":$D,"input":"Text"})"},
    {R"({"operation":"computer","request":{"tool":"screenshot"}})", R"({"operation":"computer","request":{"tool":"screenshot","arguments":[]}})"},
    {R"({"operation":"skills","desktop":$D,"request":{"action":"review","selection":{"kind":"skill","source":{"kind":"built_in"},"id":"s"}}})",
     R"({"operation":"skills","desktop":$D,"request":{"action":"Review"}})"},
    {R"({"operation":"environment","desktop":$D})", R"({"operation":"environment"})"},
    {R"({"operation":"set_environment","desktop":$D,"name":"A","value":"1"})", R"({"operation":"set_environment","desktop":$D,"name":"A","value":null})"},
    {R"({"operation":"remove_environment","desktop":$D,"name":"A"})", R"({"operation":"remove_environment","desktop":$D,"name":"A","value":"1"})"},
    {R"({"operation":"invite","device":$D})", R"({"operation":"invite","device":null})"},
    {R"({"operation":"revoke","device":$D})", R"({"operation":"revoke"})"},
    {R"({"operation":"snapshot"})", R"({"operation":"snapshot","all":true})"},
    {R"({"operation":"settings_snapshot"})", R"(["settings_snapshot",null])"},
    {R"({"desktop":null,"operation":"settings_bundle"})", R"({"operation":"settings_bundle","desktop":"active"})"},
    {R"({"operation":"account_statuses"})", R"({"operation":"account_statuses","ids":[]})"},
    {R"({"desktop":$D,"operation":"projects"})", R"({"operation":"projects"})"},
    {R"({"operation":"project_review","binding":"b"})", R"({"operation":"project_review","binding":"b","offset":null})"},
    {R"({"operation":"project_contents","binding":"b","review":"r","path":"a.txt"})", R"({"operation":"project_contents","binding":"b","review":"r"})"},
    {R"({"operation":"project_apply","binding":"b","review":"r","paths":["a"]})", R"({"operation":"project_apply","binding":"b","review":"r","paths":"a"})"},
    {R"({"operation":"project_apply_paths","binding":"b","list":"skipped","offset":1024})",
     R"({"operation":"project_apply_paths","binding":"b","offset":0})"},
    {R"({"operation":"project_branch","binding":"b","review":"r"})", R"({"operation":"project_branch","binding":"b"})"},
    {R"({"operation":"project_reconnect","binding":"b","expected":{"workspace":"/w","token":"t"}})",
     R"({"operation":"project_reconnect","binding":"b","expected":{"workspace":"/w"}})"},
    {R"({"operation":"project_discard","binding":"b"})", R"({"operation":"project_discard","binding":7})"},
    {R"({"operation":"register_folder","desktop":$D,"path":"/srv/code"})", R"({"operation":"register_folder","path":"/srv/code"})"},
    {R"({"operation":"remove_folder","folder":$D})", R"({"operation":"remove_folder","folder":$D,"folder":$D})"},
    {R"({"operation":"prepare_workspace","agent":$D,"folder":$D})", R"({"operation":"prepare_workspace","agent":$D,"folder":$D,"direct":null})"},
    {R"({"operation":"browse_folders","path":"/"})", R"({"operation":"browse_folders","path":"/","offset":-1})"},
    {R"({"operation":"connector_consents"})", R"({"operation":"connector_consents","connector":$D})"},
    {R"({"operation":"decide_connector_consent","consent":"c","decision":"AllowSession"})",
     R"({"operation":"decide_connector_consent","consent":"c","decision":"allow_once"})"},
};

// Takes each row through decoding, writing and decoding again, then checks that its malformed
// partner is refused.
TEST(OwnerRequest, EveryOperationDecodesAndRefusesMalformedFields) {
  // An operation added without a row, or a row without an operation, stops the build here instead
  // of going unchecked.
  static_assert(std::size(kVariants) == std::size(kOperationNames));
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    const std::string accepted = with_ids(kVariants[i].accepted);
    auto request = decode_owner_request(accepted);
    // The decoder's full report is printed on failure, as the outer message is the same for many
    // faults.
    ASSERT_TRUE(request) << accepted << ": " << request.error().report();
    // Compares the position as well as the name, so two rows that changed places are noticed.
    EXPECT_EQ(request->v.index(), i) << accepted;
    EXPECT_EQ(operation_name(*request), kOperationNames[i]);
    // What the client writes decodes to the same operation.
    auto again = decode_owner_request(encode_owner_request(*request));
    ASSERT_TRUE(again) << encode_owner_request(*request);
    EXPECT_EQ(again->v.index(), i);

    const std::string refused = with_ids(kVariants[i].refused);
    auto bad = decode_owner_request(refused);
    ASSERT_FALSE(bad) << refused;
    // message() is the outer text alone; what exactly was wrong is kept in the error's causes.
    EXPECT_EQ(bad.error().message(), kInvalidRequest) << refused;
  }
}

TEST(OwnerRequest, EnvelopeEdgeCases) {
  struct Case {
    std::string_view text;
    std::string_view operation;  // empty: refused
  };
  // In the array form the name comes first and the fields follow in order. So
  // ["bootstrap",null,"Zintu"] gives a null name and the device name, and may leave out the third
  // field, device. ["bootstrap"] alone lacks the device name, and five elements are one too many.
  // White space after the request is accepted; a second value or other text is not.
  constexpr Case kCases[] = {
      {R"({"operation":"health"})", "health"},
      {R"(["health"])", "health"},
      {"{\"operation\":\"health\"}\n", "health"},
      {R"({"desktop":null,"operation":"settings_bundle"})", "settings_bundle"},
      {R"(["settings_bundle"])", "settings_bundle"},
      {R"(["bootstrap",null,"Zintu"])", "bootstrap"},
      {R"(["health",null])", ""},
      {R"(["bootstrap"])", ""},
      {R"(["bootstrap",null,"Zintu",null,1])", ""},
      {R"({"operation":"Health"})", ""},
      {R"({"operation":"shutdown"})", ""},
      {R"({})", ""},
      {R"("health")", ""},
      {R"([])", ""},
      {R"(["nothing"])", ""},
      {R"({"operation":"health","operation":"health"})", ""},
      {R"({"operation":"health"}{"operation":"health"})", ""},
      {R"({"operation":"health"} x)", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    auto request = decode_owner_request(c.text);
    // An empty expected name marks a text that must be refused; the rest of the loop body handles
    // the accepted ones.
    if (c.operation.empty()) {
      ASSERT_FALSE(request) << c.text;
      EXPECT_EQ(request.error().message(), kInvalidRequest) << c.text;
      continue;
    }
    ASSERT_TRUE(request) << c.text << ": " << request.error().report();
    EXPECT_EQ(operation_name(*request), c.operation) << c.text;
  }
  // The decoder names every operation when the name is unknown.
  auto unknown = decode_owner_request(R"({"operation":"shutdown"})");
  ASSERT_FALSE(unknown);
  // Asserted before the causes are indexed below.
  ASSERT_EQ(unknown.error().causes().size(), 1u);
  // Two neighbours from the start of the list and two from further on show that the names are
  // listed in order and past the first few.
  EXPECT_NE(unknown.error().causes()[0].find("`health`, `zintu_account_status`"), std::string::npos);
  EXPECT_NE(unknown.error().causes()[0].find("`prepare_workspace`, `browse_folders`"), std::string::npos);
}

TEST(OwnerRequest, WritesOperationFirstAndEveryFieldInOrder) {
  // The operation is given last and two fields are left out, so the text written next shows both
  // the fixed order and the nulls filled in.
  auto bootstrap = decode_owner_request(R"({"device_name":"Zintu","operation":"bootstrap"})");
  ASSERT_TRUE(bootstrap);
  EXPECT_EQ(encode_owner_request(*bootstrap), R"({"operation":"bootstrap","name":null,"device_name":"Zintu","device":null})");
  auto review = decode_owner_request(R"({"operation":"project_review","binding":"b"})");
  ASSERT_TRUE(review);
  // The fields left out are written with their defaults, false and 0, so the written request is
  // longer than the one read.
  EXPECT_EQ(encode_owner_request(*review), R"({"operation":"project_review","binding":"b","refresh":false,"offset":0})");
  auto api = decode_owner_request(R"({"operation":"api_account","provider":"Claude","label":"L","env_var":"E","key":"k"})");
  ASSERT_TRUE(api);
  // An absent account is written as null, but an absent base_url as an empty string.
  EXPECT_EQ(encode_owner_request(*api),
            R"({"operation":"api_account","account":null,"provider":"Claude","label":"L","env_var":"E","key":"k","base_url":""})");
  // The credential is tagged by its kind. Its own base_url is filled in as well, inside the nested
  // object, while source is added at the outer level.
  auto import = decode_owner_request(with_ids(
      R"({"operation":"import_account","account":{"id":$D,"provider":"Codex","label":"L"},"credential":{"kind":"api_key","env_var":"E","value":"v"}})"));
  ASSERT_TRUE(import);
  EXPECT_EQ(encode_owner_request(*import),
            with_ids(R"({"operation":"import_account","account":{"id":$D,"provider":"Codex","label":"L"},"credential":{"kind":"api_key","env_var":"E","value":"v","base_url":""},"source":null})"));
  // Here the action follows the selection. It is written back first, so the rule that a tag comes
  // before its fields holds for the nested request too.
  auto skills = decode_owner_request(with_ids(
      R"({"operation":"skills","desktop":$D,"request":{"selection":{"kind":"plugin","identity":{"marketplace":"m","name":"p","source":{"kind":"https","value":"https://x"}}},"action":"remove"}})"));
  ASSERT_TRUE(skills) << skills.error().report();
  EXPECT_EQ(encode_owner_request(*skills),
            with_ids(R"({"operation":"skills","desktop":$D,"request":{"action":"remove","selection":{"kind":"plugin","identity":{"marketplace":"m","name":"p","source":{"kind":"https","value":"https://x"}}}}})"));
}

// Tests each limit at its exact length and one byte above it. The padding is white space, which
// decodes without effect but counts towards the size.
TEST(OwnerRequest, SizeClasses) {
  // A request padded with white space to an exact length.
  auto padded = [](std::string_view request, std::size_t length) {
    std::string text(request);
    // The length must not be below the request's own size, or the unsigned subtraction would wrap
    // to a huge count.
    text.append(length - text.size(), ' ');
    return text;
  };
  const std::string health = R"({"operation":"health"})";
  // A text of exactly the limit is still accepted.
  EXPECT_TRUE(decode_owner_request(padded(health, kRequestLimit)));
  auto over = decode_owner_request(padded(health, kRequestLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kRequestTooLarge);
  // A wallpaper import carries the image in the request, so it has a higher limit of its own.
  // Which limit applies depends on the operation named in the text.
  const std::string wallpaper =
      with_ids(R"({"operation":"import_wallpaper","desktop":$D,"content":"iVBO"})");
  EXPECT_TRUE(decode_owner_request(padded(wallpaper, kWallpaperRequestLimit)));
  auto too_large = decode_owner_request(padded(wallpaper, kWallpaperRequestLimit + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), kRequestTooLarge);
  // An oversized text that does not decode is reported as invalid.
  auto invalid = decode_owner_request(padded("{\"operation\":\"nothing\"}", kRequestLimit + 1));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), kInvalidRequest);
}

// Places each skill request inside a complete owner request and checks whether the whole decodes.
TEST(OwnerRequest, SkillRequestsReadTheirTagsByNameOrIndex) {
  struct Case {
    std::string_view request;
    bool accepted;
  };
  // An action may be named or given by its index: 1 is search, and 11 is past the last one. The
  // snapshot action ignores extra fields, while search refuses them. In the array form the files
  // action needs all four of its fields after the name. A selection's or source's kind may be an
  // index or the first element of an array as well, and a repeated kind is refused.
  constexpr Case kCases[] = {
      {R"({"action":"snapshot","anything":1})", true},
      {R"([0])", true},
      {R"({"action":1,"query":"x"})", true},
      {R"({"action":11})", false},
      {R"({"action":"search"})", false},
      {R"({"action":"search","query":"x","extra":1})", false},
      {R"(["files",{"kind":"skill","source":["local_file","/m.json"],"id":"s"},"r","m",3])", true},
      {R"(["files",{"kind":"skill","source":["local_file","/m.json"],"id":"s"},"r","m"])", false},
      {R"({"action":"install","selection":{"kind":0,"source":{"kind":"built_in"},"name":"p"},"review":"r","enabled":true})", true},
      {R"({"action":"install","selection":{"kind":2,"source":{"kind":"built_in"},"name":"p"},"review":"r","enabled":true})", false},
      {R"({"action":"select_marketplace","source":{"kind":"https"}})", false},
      {R"({"action":"select_marketplace","source":{"kind":"built_in","kind":"built_in"}})", false},
      {R"({"action":"set_enabled","selection":{"kind":"skill","name":"n"},"enabled":false})", true},
  };
  for (const Case& c : kCases) {
    // The request is spliced in as text, so a repeated key reaches the decoder exactly as the
    // table has it.
    std::string text = with_ids(R"({"operation":"skills","desktop":$D,"request":)");
    text.append(c.request);
    text.push_back('}');
    auto request = decode_owner_request(text);
    // The report is read only when decoding failed, since a decoded request holds no error.
    EXPECT_EQ(request.has_value(), c.accepted) << c.request << (request ? "" : ": " + request.error().report());
  }
}

TEST(OwnerRequest, SkillRequestReaderMessagesFromTheReadValue) {
  // What the owner request holds under "request", read as a value: the
  // messages carry no line and column.
  constexpr std::string_view kSel = R"({"kind":"skill","source":{"kind":"built_in"},"id":"s"})";
  struct Case {
    std::string request;
    std::string_view result;  // the variant's name when read, else the message
  };
  // Rows that share a fault differ in wording, and the difference is fixed here. An index too high
  // is an invalid value, but a negative or fractional one is an invalid type. Lengths do not count
  // the tag: ["search","x","y"] has length 2. Too few elements name the variant, and too many give
  // just the count expected. A selection's fields depend on the action: review takes source and
  // id, remove takes name.
  const Case kCases[] = {
      {R"({"action":"snapshot"})", "snapshot"},
      {R"({"action":0,"anything":[1]})", "snapshot"},
      {R"({"query":"x","action":"search"})", "search"},
      {R"({"action":1,"query":"x"})", "search"},
      {R"({"action":10,"selection":{"kind":1,"name":"n"}})", "remove"},
      {R"(["search","x"])", "search"},
      {R"(["snapshot"])", "snapshot"},
      {R"("snapshot")", R"(invalid type: string "snapshot", expected internally tagged enum SkillRequest)"},
      {R"({"action":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"action":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"action":1.5,"query":"x"})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"action":"Search","query":"x"})",
       "unknown variant `Search`, expected one of `snapshot`, `search`, `add_marketplace`, `select_marketplace`, "
       "`remove_marketplace`, `review`, `files`, `read_file`, `install`, `set_enabled`, `remove`"},
      {R"({"action":"search"})", "missing field `query`"},
      {R"({"action":"search","query":"x","extra":1})", "unknown field `extra`, expected `query`"},
      {R"({"query":"x"})", "missing field `action`"},
      {R"(["snapshot",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["search","x","y"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["search"])", "invalid length 0, expected struct variant SkillRequest::Search with 1 element"},
      {R"(["files",)" + std::string(kSel) + R"(,"r","m"])",
       "invalid length 3, expected struct variant SkillRequest::Files with 4 elements"},
      {R"({"action":"review","selection":{"kind":"skill","source":{"kind":"built_in"},"name":"s"}})",
       "unknown field `name`, expected `source` or `id`"},
      {R"({"action":"remove","selection":{"kind":"skill","name":"n","source":{"kind":"built_in"}}})",
       "unknown field `source`, expected `name`"},
      {R"({"action":"remove","selection":{"kind":2,"name":"n"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const Case& c : kCases) {
    // The text is parsed to a value first and the request read from that value, so the reader no
    // longer knows any position in the text.
    auto value = json::parse_value(c.request);
    ASSERT_TRUE(value) << c.request;
    auto request = json::from_value<host_skills::SkillRequest>(std::move(*value));
    // A success becomes the variant's name, looked up by index, so one comparison covers the read
    // and the refused rows.
    const std::string got = request
                                ? std::string(host_skills::skill_request_variants().variants[request->v.index()].name)
                                : request.error().message();
    EXPECT_EQ(got, c.result) << c.request;
  }
}

}  // namespace
}  // namespace zintu::owner::request_test
