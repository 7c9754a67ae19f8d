// What an agent sees of one observed window: masking, bounds and the tokens
// kept beside the record, from driver answers written as JSON fixtures.
#include "computer/observation.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::computer::observation_test {
namespace {

// Text that does not parse fails the test and gives a null value, so the remaining checks still
// run.
json::Value fixture(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// A view of window 7 of process 42 with the given elements.
json::Value view_with(const json::Array& elements) {
  // The process and window match the ones observe asks for. A view with others would be refused as
  // a whole.
  json::Object view;
  view.push_back("pid", 42);
  view.push_back("window_id", 7);
  view.push_back("elements", elements);
  return json::Value(std::move(view));
}

// The token is put in as given, even if empty or malformed, so tests can check which tokens are
// accepted. rest must be a JSON object.
json::Value element(std::string token, std::string_view rest = "{}") {
  json::Value e = fixture(rest);
  e.as_object().insert_or_assign("element_token", std::move(token));
  return e;
}

ComputerObservation observe(json::Value result) {
  // The last argument is the observation's sequence, which has to come back unchanged as 5.
  auto observed = normalize_computer_observation(std::move(result), 42, 7, 5);
  EXPECT_TRUE(observed) << observed.error().message();
  return observed ? std::move(*observed) : ComputerObservation{};
}

TEST(ComputerObservation, LabelsAreMaskedAndNeverLentByHiddenParents) {
  struct Case {
    const char* element;
    std::optional<std::string> label;
  };
  // A label equal to the element's value is hidden, because it would give away what was typed.
  // Both are trimmed first: "Ada" and "  Ada \n" count as equal. A blank value or a number hides
  // nothing. A protected element, or a role containing "password" in any case, hides its label
  // whatever the value.
  const Case cases[] = {
      {R"({"label":"Name"})", "Name"},
      {R"({"label":"Name","value":"Ada"})", "Name"},
      {R"({"label":"Ada","value":"Ada"})", std::nullopt},
      {R"({"label":"Ada","value":"  Ada \n"})", std::nullopt},
      {R"({"label":" Ada ","value":"Ada"})", std::nullopt},
      {R"({"label":"Ada","value":""})", "Ada"},
      {R"({"label":"Ada","value":"   "})", "Ada"},
      {R"({"label":"Ada","value":7})", "Ada"},
      {R"({"label":"Secret","protected":true})", std::nullopt},
      {R"({"label":"Secret","role":"AXSecurePasswordField"})", std::nullopt},
      {R"({"label":"Secret","role":"passWORD"})", std::nullopt},
      {R"({"label":3})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(element_display_label(fixture(c.element)), c.label) << c.element;

  // s1 and s2 are left out altogether, and their children s4 and s5 get no parent label that would
  // reveal them. s6 names its parent because s3 is shown. s8 is disabled and left out, but it
  // still decides for index 9, so s7 does not borrow "Later" from s9.
  const ComputerObservation seen = observe(view_with(json::Array{
      element("s1", R"({"role":"AXSecureTextField-PASSWORD","label":"Pass","element_index":1})"),
      element("s2", R"({"role":"AXGroup","label":"Shown","protected":true,"element_index":2})"),
      element("s3", R"({"role":"AXButton","label":"Form","element_index":3})"),
      element("s4", R"({"role":"AXButton","label":"Go","parent_index":1})"),
      element("s5", R"({"role":"AXButton","label":"Stop","parent_index":2})"),
      element("s6", R"({"role":"AXButton","label":"Ok","parent_index":3})"),
      element("s7", R"({"role":"AXCell","parent_index":9})"),
      // The first element with index 9 decides, whether or not it has a label.
      element("s8", R"({"role":"AXRow","element_index":9,"enabled":false})"),
      element("s9", R"({"role":"AXRow","label":"Later","element_index":9})"),
  }));
  // Roles come out in lower case, and each key is the token with element_ before it.
  EXPECT_EQ(json::to_text(json::Value(seen.elements)),
            R"({"element_s3":{"role":"axbutton","label":"Form"},)"
            R"("element_s4":{"role":"axbutton","label":"Go"},)"
            R"("element_s5":{"role":"axbutton","label":"Stop"},)"
            R"("element_s6":{"role":"axbutton","label":"Ok","parent_label":"Form"},)"
            R"("element_s7":{"role":"axcell"},)"
            R"("element_s9":{"role":"axrow","label":"Later"}})");
}

TEST(ComputerObservation, BoundsTokensAndActions) {
  json::Array forty;
  // All forty elements are acceptable, so only the limit on shown elements can shorten the list.
  for (int i = 0; i < 40; ++i) forty.push_back(element("s" + std::to_string(i), R"({"role":"AXButton"})"));
  EXPECT_EQ(observe(view_with(forty)).elements.size(), kObservedElementsLimit);

  json::Array late;
  for (int i = 0; i < 200; ++i) {
    // The acceptable tokens begin at position 140, past the 128 that are looked at. If refused
    // elements did not count towards the 128, some of these would show up.
    late.push_back(i < 140 ? element("bad" + std::to_string(i)) : element("s" + std::to_string(i)));
  }
  const ComputerObservation none = observe(view_with(late));
  EXPECT_TRUE(none.elements.empty()) << "only the first 128 elements are looked at";
  EXPECT_FALSE(none.degraded) << "the view listed elements";

  // A token must begin with s, may contain colons but no hyphen, and may have at most 96
  // characters. One s and 96 more make 97 and are refused, while one s and 95 more fit. That
  // leaves two names, since the last element repeats the first token.
  const ComputerObservation tokens = observe(view_with(json::Array{
      element("s1:aF:09"), element("t1"), element("s1-2"), element(""), element("s" + std::string(96, 'a')),
      element("s" + std::string(95, 'b')), element("s1:aF:09", R"({"role":"AXLink"})")}));
  ASSERT_EQ(tokens.tokens.size(), 2u);
  // Colons turn into underscores in the name shown to the agent. The original token is kept beside
  // it, because it cannot be recovered from the name.
  EXPECT_EQ(tokens.tokens[0], (std::pair<std::string, std::string>{"element_s1_aF_09", "s1:aF:09"}));
  EXPECT_EQ(tokens.tokens[1].second, "s" + std::string(95, 'b'));
  EXPECT_EQ(tokens.elements.members().front().key, "element_s1_aF_09");
  EXPECT_EQ(json::to_text(*tokens.elements.find("element_s1_aF_09")), R"({"role":"axlink"})")
      << "a repeated name replaces the record in its first place";

  // The number is skipped and takes up no place, so four strings are kept and "extra", the fifth,
  // is dropped.
  EXPECT_EQ(json::to_text(json::Value(collect_element_actions(
                fixture(R"(["press",2,"show_menu","scroll","pick","extra"])").as_array()))),
            R"(["press","show_menu","scroll","pick"])");
  // An overlong action is cut to 64 characters and not discarded.
  EXPECT_EQ(collect_element_actions(fixture(std::string("[\"") + std::string(70, 'a') + "\"]").as_array())[0]
                .as_string()
                .size(),
            64u);
  // The limit of four actions holds inside an observation too. A missing role becomes an empty
  // string, while a missing label is simply left out.
  const ComputerObservation acted =
      observe(view_with(json::Array{element("s1", R"({"actions":["a",1,"b","c","d","e"],"selected":true})")}));
  EXPECT_EQ(json::to_text(*acted.elements.find("element_s1")),
            R"({"role":"","selected":true,"actions":["a","b","c","d"]})");
}

TEST(ComputerObservation, TheViewMustNameTheRequestedWindow) {
  // When a structured part is present it is the view, and the process and window outside it are
  // ignored.
  const ComputerObservation inner = observe(fixture(
      R"({"pid":1,"window_id":2,"structuredContent":{"pid":42,"window_id":7,"app_name":"Files","window_title":"Home",
          "elements":[],"elements_complete":true}})"));
  EXPECT_EQ(json::to_text(json::Value(inner.header)), R"({"pid":42,"window_id":7,"app":"Files","title":"Home"})");
  EXPECT_TRUE(inner.elements_complete);
  EXPECT_TRUE(inner.degraded) << "a view without elements is degraded";
  EXPECT_EQ(inner.sequence, 5u);
  // The other spelling of the key is accepted as well, and missing names turn into empty strings.
  EXPECT_EQ(json::to_text(json::Value(observe(fixture(R"({"structured_content":{"pid":42,"window_id":7}})")).header)),
            R"({"pid":42,"window_id":7,"app":"","title":""})");

  // Both numbers must be present as whole, non-negative numbers and must match, so 42.0 is
  // refused. An error flag outweighs a matching view, and matching outer values do not rescue a
  // structured part that names another process.
  for (const char* refused : {
           R"({"isError":true,"structuredContent":{"pid":42,"window_id":7}})",
           R"({"pid":42})",
           R"({"pid":42,"window_id":8})",
           R"({"pid":-42,"window_id":7})",
           R"({"pid":42.0,"window_id":7})",
           R"({"structuredContent":{"pid":41,"window_id":7},"pid":42,"window_id":7})",
       }) {
    auto seen = normalize_computer_observation(fixture(refused), 42, 7, 1);
    EXPECT_FALSE(seen) << refused;
    if (!seen) {
      EXPECT_EQ(seen.error().message(), kObservationMismatch);
    }
  }
  // The driver's own degraded flag is kept although the view has an element. Completeness must be
  // stated, so a missing elements_complete counts as false.
  const ComputerObservation plain = observe(fixture(R"({"pid":42,"window_id":7,"degraded":true,
      "elements":[{"element_token":"s1","role":"AXButton"}]})"));
  EXPECT_TRUE(plain.degraded);
  EXPECT_FALSE(plain.elements_complete);
}

}  // namespace
}  // namespace zintu::computer::observation_test
