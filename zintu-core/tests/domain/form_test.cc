/*
 * Pins how forms, their fields, bounds and answers are read and written, how field lists compare,
 * and how a name is tested against those taken. Most JSON cases go through the shared helpers:
 * expect_round_trip for text that must come back byte for byte, and the failure tables for exact
 * messages. Input that is valid but not in the written form is read directly and compared with a
 * value instead. The last two tests call form_fields_eq, is_name_free and unicode_lower without
 * JSON.
 */
#include "zintu/domain/form.h"

#include <gtest/gtest.h>

#include <cmath>

#include "domain/json_cases.h"
#include "zintu/domain/names.h"

namespace zintu::domain::form_test {
namespace {

using testing::Case;

// These are macros, not constants, so that they join with neighbouring string literals at compile
// time, between two raw string pieces.
#define ID_F "00000000-0000-4000-8000-0000000000f0"
#define ID_D "00000000-0000-4000-8000-00000000000d"
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define NO_BOUNDS R"({"min":null,"max":null,"max_length":null,"max_selections":null})"
#define CONFIG R"({"provider":"Claude","model":"m","effort":"High","permission":"Workspace","account":null})"

// Ends with a comma after the fields, so a test must append purpose, revision, status, optionally
// answer, and the closing brace.
const std::string kFormHead = R"({"id":")" ID_F R"(","desktop":")" ID_D R"(","requester":")" ID_A
                              R"(","title":"Choose","fields":[{"name":"color","label":"Colour","kind":"Select",)"
                              R"("required":true,"choices":["red","blue"],"bounds":)" NO_BOUNDS R"(}],)";

TEST(Form, UnitEnumsReadBothForms) {
  // The helper checks position against enum value and the number of names against the variants, so
  // a new variant needs its name here at the matching place.
  constexpr std::string_view kKinds[] = {"Text", "Number", "Toggle", "Select", "MultiSelect"};
  constexpr std::string_view kStates[] = {"Pending", "Answered"};
  testing::expect_unit_enum_forms<FormFieldKind>(kKinds);
  testing::expect_unit_enum_forms<FormStatus>(kStates);
}

TEST(Form, PendingAndAnsweredForms) {
  // The null answer has to be spelled out, since the writer emits it and the round trip compares
  // bytes.
  const Form pending = testing::expect_round_trip<Form>(kFormHead +
                                                        R"("purpose":"Input","revision":1,"status":"Pending","answer":null})");
  EXPECT_EQ(pending.answer, std::nullopt);
  const Form answered = testing::expect_round_trip<Form>(
      kFormHead + R"("purpose":{"Permission":{"permission":"FullAccess","config_at_request":)" CONFIG
                  R"(}},"revision":2,"status":"Answered","answer":{"Permission":true}})");
  ASSERT_TRUE(answered.answer);
  EXPECT_EQ(std::get<FormAnswer::Permission>(answered.answer->v).approved, true);
  EXPECT_EQ(std::get<FormPurpose::Permission>(answered.purpose.v).permission, Permission::FullAccess);

  // Field answers come out in ascending key order.
  auto fields = json::from_text<FormAnswer>(R"({"Fields":{"zeta":"1","alpha":"2","mid":"3"}})");
  // Keys given as zeta, alpha, mid come out as alpha, mid, zeta, so a byte-for-byte round trip of
  // this input would fail.
  ASSERT_TRUE(fields) << fields.error().message();
  EXPECT_EQ(json::to_json(*fields), R"({"Fields":{"alpha":"2","mid":"3","zeta":"1"}})");

  // Without `answer`, and as an array of nine whose last is null.
  auto lean = json::from_text<Form>(kFormHead + R"("purpose":{"Input":null},"revision":1,"status":"Pending"})");
  // Two shortcuts at once: the unit variant as a one-key object with null, and no answer member.
  // Both must give the same value as the full text.
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(*lean, pending);
  auto array = json::from_text<Form>(R"([")" ID_F R"(",")" ID_D R"(",")" ID_A R"(","t",[],"Input",0,"Pending",null])");
  ASSERT_TRUE(array) << array.error().message();

  // Eight elements are refused although the object form may omit answer. The object cases can be
  // fragments because reading stops at the first fault: `{"status":"pending"}` fails at column 19,
  // before the absent id would be noticed at the closing brace.
  const Case text[] = {
      {R"([")" ID_F R"(",")" ID_D R"(",")" ID_A R"(","t",[],"Input",0,"Pending"])",
       "invalid length 8, expected struct Form with 9 elements at line 1 column 145"},
      {R"({"status":"pending"})", "unknown variant `pending`, expected `Pending` or `Answered` at line 1 column 19"},
      {R"({"answer":"Permission"})", "invalid type: unit variant, expected newtype variant at line 1 column 23"},
      {R"({"answer":{"Fields":{"a":1}}})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"purpose":"Permission"})", "invalid type: unit variant, expected struct variant at line 1 column 24"},
      {R"({"purpose":{"Permission":{"permission":"ReadOnly"}}})",
       "missing field `config_at_request` at line 1 column 50"},
      {R"({"purpose":{"Permission":{"permission":"ReadOnly","x":1}}})",
       "unknown field `x`, expected `permission` or `config_at_request` at line 1 column 53"},
      {R"({"purpose":{"Permission":["ReadOnly"]}})",
       "invalid length 1, expected struct variant FormPurpose::Permission with 2 elements at line 1 column 37"},
  };
  testing::expect_text_failures<Form>(text);
}

TEST(Form, FieldsAndBounds) {
  // Stops right after the bounds key, so the caller supplies the bounds object and the final
  // brace.
  const std::string field = R"({"name":"n","label":"l","kind":"MultiSelect","required":false,"choices":[],"bounds":)";
  const FormField plain = testing::expect_round_trip<FormField>(field + NO_BOUNDS "}");
  EXPECT_EQ(plain.bounds, FormBounds{});
  // The minimum lies above the maximum on purpose of no check: reading does not compare them. 5.0
  // must keep its decimal point, and 18446744073709551615, the largest 64-bit unsigned value, must
  // not pass through a double, which would round it.
  const FormField bounded = testing::expect_round_trip<FormField>(
      field + R"({"min":5.0,"max":-0.5,"max_length":5,"max_selections":18446744073709551615}})");
  EXPECT_EQ(bounded.bounds.max_length, 5u);

  // Here the last element may be missing, unlike in a form: five elements leave the bounds at
  // their defaults.
  auto five = json::from_text<FormField>(R"(["n","l","Text",true,["a"]])");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->bounds, FormBounds{});
  auto empty = json::from_text<FormBounds>("{}");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, FormBounds{});
  // JSON has no number for NaN or infinity, so both are written as null and would read back as no
  // bound.
  EXPECT_EQ(json::to_json(FormBounds{std::nan(""), INFINITY, std::nullopt, 1}),
            R"({"min":null,"max":null,"max_length":null,"max_selections":1})");

  const Case field_text[] = {
      {R"({"name":"n","label":"l","kind":"Text","choices":[]})", "missing field `required` at line 1 column 51"},
      {R"({"bounds":null})", "invalid type: null, expected struct FormBounds at line 1 column 14"},
      {R"({"choices":[5]})", "invalid type: integer `5`, expected a string at line 1 column 13"},
  };
  testing::expect_text_failures<FormField>(field_text);
  // An empty object is a valid set of bounds, but an empty array is not. A fraction counts as a
  // wrong type, a negative integer as a wrong value.
  const Case bounds_text[] = {
      {"[]", "invalid length 0, expected struct FormBounds with 4 elements at line 1 column 2"},
      {R"({"max_length":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 17"},
      {R"({"max_selections":-1})", "invalid value: integer `-1`, expected usize at line 1 column 20"},
  };
  testing::expect_text_failures<FormBounds>(bounds_text);
  // 2.0 is refused for a length although it is whole; a floating point number is not converted to
  // an integer.
  const Case bounds_value[] = {
      {R"({"max_length":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"min":"1"})", "invalid type: string \"1\", expected f64"},
  };
  testing::expect_value_failures<FormBounds>(bounds_value);
  const Case field_value[] = {
      {R"({"choices":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"bounds":null})", "invalid type: unit value, expected struct FormBounds"},
  };
  testing::expect_value_failures<FormField>(field_value);
}

// Order counts both for choices and for fields, and so does length. Numeric bounds compare as
// numbers, which makes 0.0 and -0.0 equal.
TEST(Form, FieldListEquality) {
  FormField a{"n", "l", FormFieldKind::Select, true, {"x", "y"}, {}};
  FormField reordered = a;
  reordered.choices = {"y", "x"};
  FormField bounded = a;
  bounded.bounds.max_length = 4;
  FormField zero = a;
  zero.bounds.min = 0.0;
  FormField negative_zero = a;
  negative_zero.bounds.min = -0.0;
  struct Row {
    std::vector<FormField> left, right;
    bool equal;
  };
  const Row rows[] = {
      {{}, {}, true},
      {{a}, {a}, true},
      {{a}, {reordered}, false},
      {{a}, {bounded}, false},
      {{zero}, {negative_zero}, true},
      {{a}, {a, a}, false},
      {{a, bounded}, {bounded, a}, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(form_fields_eq(rows[i].left, rows[i].right), rows[i].equal) << "row " << i;
  }
}

TEST(Names, FreeNameTestLowerCasesTheCandidate) {
  // The entries are already in lower case; the rows vary only the candidate's case.
  const std::vector<std::string> taken = {"hermes", "athena 2", "ärger", "σοφια"};
  struct Row {
    std::string_view candidate;
    bool free;
  };
  // The whole name must match: `Athena` is free although `athena 2` is taken, and `Hermes 2` is
  // free beside `hermes`. ASCII folding alone would miss ÄRGER and ΣΟΦΙΑ.
  const Row rows[] = {
      {"Hermes", false}, {"HERMES", false}, {"hermes", false}, {"Athena 2", false}, {"ÄRGER", false},
      {"ΣΟΦΙΑ", false},
      {"ΣΟΦΙΣ", true},  // a final sigma lower-cases to ς
      {"Hermes 2", true}, {"Athena", true},  {"Orion", true},
  };
  for (const Row& r : rows) EXPECT_EQ(is_name_free(taken, r.candidate), r.free) << r.candidate;
  EXPECT_TRUE(is_name_free({}, "Anything"));
  // The same capital sigma becomes σ at the start of a word and ς at its end, so lower-casing
  // needs the neighbouring letters.
  EXPECT_EQ(unicode_lower("ΣΟΦΙΑ ΣΟΦΟΣ"), "σοφια σοφος");
  // One character turns into two, i and a combining dot, so the result can be longer than the
  // input.
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower("MiXeD 42"), "mixed 42");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, and the text before it is
  // kept.
  EXPECT_EQ(unicode_lower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace zintu::domain::form_test
