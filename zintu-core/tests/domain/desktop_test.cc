/*
 * Pins the JSON forms of desktops, windows, placements and profiles, above all which keys may be
 * missing when reading and which are left out when writing. A plain sample is round-tripped, then
 * the returned record is changed member by member to see which keys appear. Tables of refused
 * input give the exact message with its column, so a change to a sample's length shifts the
 * numbers. The shared ids are fixed, which keeps both the texts and the columns stable.
 */
#include "zintu/domain/desktop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domain/json_cases.h"

namespace zintu::domain::desktop_test {
namespace {

using testing::Case;

// Identifiers of the fixtures, by the role they play.
#define ID_D "00000000-0000-4000-8000-00000000000d"
// These are macros because neighbouring string literals join at compile time; that lets the
// samples below be constexpr and the ids sit in the middle of raw strings.
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define ID_W "00000000-0000-4000-8000-0000000000f1"
#define ID_P "00000000-0000-4000-8000-0000000000b1"

// Holds the keys that are written even at their plainest, including a null wallpaper; the policy
// and the access flag are absent because they are off.
constexpr std::string_view kPlainDesktop =
    R"({"id":")" ID_D R"(","name":"Work","color":"Blue","appearance":"Dark","main_agent":")" ID_A
    R"(","layout":"Grid","wallpaper":null})";

// Gives 0 for text that does not parse or is not an object, so broken output fails the count check
// instead of crashing the test.
std::size_t key_count(std::string_view json_text) {
  auto v = json::parse_value(json_text);
  return v && v->if_object() ? v->if_object()->size() : 0;
}

TEST(Desktop, WritesSevenKeysUntilAFlagOrAccessIsOn) {
  Desktop d = testing::expect_round_trip<Desktop>(kPlainDesktop);
  EXPECT_EQ(key_count(json::to_json(d)), 7u);

  d.intelligence.semantic_recall = true;
  d.local_computer_access = true;
  d.wallpaper = "dunes";
  const std::string written = json::to_json(d);
  // Once one flag is on, the whole policy object is written, with its other flags as false. The
  // exception is `automatic_worker_routing`, which stays out while it is false. The new keys go in
  // their declared places, before `main_agent`, not at the end.
  EXPECT_EQ(written, R"({"id":")" ID_D R"(","name":"Work","color":"Blue","appearance":"Dark","intelligence":)"
                     R"({"workflow_suggestions":false,"semantic_recall":true,"context_selection":false,)"
                     R"("computer_guidance":false},"local_computer_access":true,"main_agent":")" ID_A
                     R"(","layout":"Grid","wallpaper":"dunes"})");
  testing::expect_round_trip<Desktop>(written);

  // Clearing the policy first makes the routing flag the only one set. That alone is enough to
  // bring the object back, now with the routing key in second place.
  d.intelligence = {};
  d.intelligence.automatic_worker_routing = true;
  EXPECT_NE(json::to_json(d).find(R"("intelligence":{"workflow_suggestions":false,"automatic_worker_routing":true,)"),
            std::string::npos);
}

TEST(Desktop, AbsentKeysTakeTheirDefaults) {
  auto d = json::from_text<Desktop>(R"({"layout":"Tiled","main_agent":")" ID_A R"(","name":"n","id":")" ID_D "\"}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->color, DesktopColor::Mint);
  EXPECT_EQ(d->appearance, Appearance::System);
  EXPECT_FALSE(d->intelligence.any());
  EXPECT_FALSE(d->local_computer_access);
  EXPECT_EQ(d->wallpaper, std::nullopt);

  // An empty object and an empty array both read as a policy with every flag off.
  for (std::string_view policy : {"{}", "[]"}) {
    auto p = json::from_text<IntelligencePolicy>(policy);
    ASSERT_TRUE(p) << policy;
    EXPECT_FALSE(p->any()) << policy;
  }
  // A short array fills the flags from the front and leaves the rest off. The routing flag holds
  // the second position here, even though the writer may omit its key.
  auto p = json::from_text<IntelligencePolicy>("[true,true]");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->workflow_suggestions && p->automatic_worker_routing && !p->semantic_recall);
}

TEST(Desktop, Refusals) {
  // A default covers a missing key but not a null, so `color` fails at the null, column 65. In the
  // array `[id,"n","Mint"]` the next three fields take their defaults, and the reader stops at
  // `main_agent`, which has none; it is at index 6, hence length 6 for three elements. With eight
  // elements it is `wallpaper` that is missing, which an object may leave out but an array may
  // not.
  const Case text[] = {
      {R"({"id":")" ID_D R"(","name":"n","color":null})", "expected value at line 1 column 65"},
      {R"({"id":")" ID_D R"(","main_agent":")" ID_A "\"}", "missing field `name` at line 1 column 97"},
      {R"({"id":")" ID_D R"(","Name":"n"})",
       "unknown field `Name`, expected one of `id`, `name`, `color`, `appearance`, `intelligence`, "
       "`local_computer_access`, `main_agent`, `layout`, `wallpaper` at line 1 column 51"},
      {R"([")" ID_D R"(","n","Mint"])", "invalid length 6, expected struct Desktop with 9 elements at line 1 column 51"},
      {R"([")" ID_D R"(","n","Mint","System",{},false,")" ID_A R"(","Tiled"])",
       "invalid length 8, expected struct Desktop with 9 elements at line 1 column 116"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"id":")" ID_D R"(","name":"n","main_agent":")" ID_A R"(","layout":"masterstack"})",
       "unknown variant `masterstack`, expected one of `Tiled`, `Focus`, `Canvas`, `Dwindle`, `MasterStack`, `Grid`, "
       "`Columns` at line 1 column 130"},
      {R"({"id":")" ID_D R"(","name":"n","color":{"Mint":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 73"},
  };
  testing::expect_text_failures<Desktop>(text);
}

// Has nine keys; `document` is the tenth member and is written only when it is set.
constexpr std::string_view kPlainWindow =
    R"({"id":")" ID_W R"(","desktop":")" ID_D R"(","owner":")" ID_A
    R"(","kind":"Browser","title":"Docs","placement":{"x":0.0,"y":10.5,"width":800.0,"height":600.0},)"
    R"("profile":")" ID_P R"(","url":"https://example.test/","note":""})";

TEST(Window, KindsReadBothForms) {
  constexpr std::string_view kKinds[] = {"Chat",     "Tasks",            "Files",   "Document", "Remote", "Terminal",
                                         "ProviderTerminal", "Browser", "Agent",    "Channel", "Note"};
  testing::expect_unit_enum_forms<WindowKind>(kKinds);
}

TEST(Window, FormsAndOmissions) {
  Window w = testing::expect_round_trip<Window>(kPlainWindow);
  EXPECT_EQ(key_count(json::to_json(w)), 9u);
  EXPECT_EQ(w.placement.y, 10.5);

  // A document adds its key at the end, after `note`. Clearing `profile` and `url` leaves their
  // keys in place with null, so these two are handled differently from `document`.
  w.document = DocumentReference{"main", "src/a.cc"};
  w.profile.reset();
  w.url.reset();
  const std::string with_document = json::to_json(w);
  EXPECT_TRUE(with_document.ends_with(R"("profile":null,"url":null,"note":"","document":{"binding":"main","path":"src/a.cc"}})"))
      << with_document;
  testing::expect_round_trip<Window>(with_document);

  // Without `note`, and as an array of 8 elements, the note is empty and there is no document.
  auto no_note = json::from_text<Window>(R"({"id":")" ID_W R"(","desktop":")" ID_D R"(","owner":")" ID_A
                                         R"(","kind":{"Browser":null},"title":"t","placement":[1,2,3,4]})");
  ASSERT_TRUE(no_note) << no_note.error().message();
  EXPECT_EQ(no_note->kind, WindowKind::Browser);
  EXPECT_EQ(no_note->note, "");
  EXPECT_EQ(no_note->placement, (Placement{1, 2, 3, 4}));
  // A note that was absent on reading is written as an empty string, so the text gains a key it
  // did not have.
  EXPECT_NE(json::to_json(*no_note).find(R"("note":"")"), std::string::npos);
  auto array = json::from_text<Window>(R"([")" ID_W R"(",")" ID_D R"(",")" ID_A
                                       R"(","Note","t",[0,0,1,1],null,null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->note, "");
  EXPECT_EQ(array->document, std::nullopt);

  // `note` may be missing but not null. The error is placed at the last character of the null,
  // column 12. Both objects also lack required keys, but the bad value is met first.
  const Case text[] = {
      {R"({"note":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"kind":"browser"})",
       "unknown variant `browser`, expected one of `Chat`, `Tasks`, `Files`, `Document`, `Remote`, `Terminal`, "
       "`ProviderTerminal`, `Browser`, `Agent`, `Channel`, `Note` at line 1 column 17"},
  };
  testing::expect_text_failures<Window>(text);
}

TEST(Window, PlacementNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // JSON has no form for NaN or infinity, so both are written as null. Whole numbers keep a
  // decimal part, 0.0, and large ones switch to an exponent.
  EXPECT_EQ(json::to_json(Placement{std::nan(""), -kInf, 0, 1e16}),
            R"({"x":null,"y":null,"width":0.0,"height":1e+16})");
  // These values have to come back with the same digits, so the writer may neither round them nor
  // pad them.
  testing::expect_round_trip<Placement>(R"({"x":-0.5,"y":1e-7,"width":0.1,"height":123456.789})");
  // A number inside quotes is not converted. A placement has no defaults to fill a short array, so
  // three elements are reported as length 3.
  const Case text[] = {
      {R"({"x":1,"y":2,"width":"3","height":4})", "invalid type: string \"3\", expected f64 at line 1 column 24"},
      {"[1,2,3]", "invalid length 3, expected struct Placement with 4 elements at line 1 column 7"},
  };
  testing::expect_text_failures<Placement>(text);

  const Case reference[] = {
      {R"({"binding":"b","path":"p","x":1})", "unknown field `x`, expected `binding` or `path` at line 1 column 29"},
  };
  testing::expect_text_failures<DocumentReference>(reference);
}

TEST(Profile, Forms) {
  testing::expect_round_trip<Profile>(R"({"id":")" ID_P R"(","desktop":")" ID_D R"(","owner":")" ID_A
                                      R"(","name":"Default"})");
  // All four fields are required in the array. Three quoted ids of 38 characters, two commas and
  // the opening bracket take 117 characters, so the closing bracket is column 118.
  const Case text[] = {
      {R"([")" ID_P R"(",")" ID_D R"(",")" ID_A R"("])",
       "invalid length 3, expected struct Profile with 4 elements at line 1 column 118"},
  };
  testing::expect_text_failures<Profile>(text);
}

}  // namespace
}  // namespace zintu::domain::desktop_test
