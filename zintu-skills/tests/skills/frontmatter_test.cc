/*
 * Pins how YAML front matter becomes metadata, or which message refuses it. The helper read runs
 * read_front_matter and returns either compact JSON or the error without its position, so one
 * table can hold both outcomes. Separate tests check the position itself and the bounds on alias
 * expansion and nesting, which keep a small text from costing unbounded work.
 */
#include "zintu/skills/frontmatter.h"

#include <gtest/gtest.h>

namespace zintu::skills::frontmatter_test {
namespace {

// The metadata as its compact JSON, or the reader's message without its position.
std::string read(std::string_view text) {
  auto m = read_front_matter(text);
  if (m) return json::to_json(*m);
  const std::string& e = m.error();
  // The last " at line " is cut at, so the same words earlier in a message survive. If there is
  // none, rfind gives npos and the whole message is kept.
  return e.substr(0, e.rfind(" at line "));
}

// In name and description a plain scalar keeps its spelling, so 123 and yes stay text. Under other
// keys it is typed: yes becomes true, 0x1F becomes 31 and 1_000 becomes 1000. A leading zero makes
// a decimal number a float, so 007 gives 7.0, and 18446744073709551616, which is two to the 64th,
// no longer fits an unsigned 64-bit integer and becomes a float too.
TEST(FrontMatter, Table) {
  // A key repeated in the same form is a duplicate entry. Written once with !!str it passes that
  // check: name is then caught as a duplicate field, while an unknown key such as x takes the
  // later value. A null license is left out of the output, but an empty string is kept. The known
  // fields come first and the others follow in byte order, so B and Name stand before a. Plain <<
  // is refused as a merge key, while the quoted form is an ordinary key.
  const std::pair<std::string_view, std::string> cases[] = {
      {"name: pdf\n", "missing field `description`"},
      {"description: d\n", "missing field `name`"},
      {"license: MIT\n", "missing field `name`"},
      {"", "unexpected end of input"},
      {"# only a comment\n\n", "unexpected end of input"},
      {"~\n", "missing field `name`"},
      {"null\n", "missing field `name`"},
      {"- a\n- b\n", "expected mapping start"},
      {"text\n", "expected mapping start"},
      {"name: a\nname: b\ndescription: d\n", "duplicate entry with key \"name\""},
      {"name: a\n\"name\": b\ndescription: d\n", "duplicate entry with key \"name\""},
      {"name: a\n!!str name: b\ndescription: d\n", "duplicate field `name`"},
      {"name: 123\ndescription: yes\n", R"({"name":"123","description":"yes"})"},
      {"name: 1.0\ndescription: true\n", R"({"name":"1.0","description":"true"})"},
      {"name:\ndescription: d\n", "invalid type: unit value, expected a string"},
      {"name: ~\ndescription: d\n", "invalid type: unit value, expected a string"},
      {"name: NULL\ndescription: d\n", "invalid type: unit value, expected a string"},
      {"name: !!null x\ndescription: d\n", "invalid type: unit value, expected a string"},
      {"name: \"\"\ndescription: d\n", R"({"name":"","description":"d"})"},
      {"name: !!str null\ndescription: d\n", R"({"name":"null","description":"d"})"},
      {"name: a\ndescription: d\nlicense:\n", R"({"name":"a","description":"d"})"},
      {"name: a\ndescription: d\nlicense: Null\n", R"({"name":"a","description":"d"})"},
      {"name: a\ndescription: d\nlicense: ''\n", R"({"name":"a","description":"d","license":""})"},
      {"name: a\ndescription: d\nlicense: ~\nlicense: x\n", "duplicate entry with key \"license\""},
      {"name: [a]\ndescription: d\n", "expected string scalar"},
      {"name: a\ndescription: {k: v}\n", "expected string scalar"},
      {"name: !!int 5\ndescription: d\n", "cannot deserialize tagged scalar into string"},
      {"name: !int 5\ndescription: d\n", "cannot deserialize tagged scalar into string"},
      {"name: !<tag:yaml.org,2002:int> 5\ndescription: d\n", "cannot deserialize tagged scalar into string"},
      {"name: !<tag:yaml.org,2002:!int> 5\ndescription: d\n", "cannot deserialize tagged scalar into string"},
      {"name: !!binary cGRm\ndescription: d\n", R"({"name":"pdf","description":"d"})"},
      {"name: !!binary \"not base64!\"\ndescription: d\n", "invalid !!binary base64"},
      {"name: !!binary /w==\ndescription: d\n", "!!binary value contains invalid UTF-8"},
      {"name: a\ndescription: d\nversion: 1.0\ntags: [a, b]\nallowed: yes\nowner: {team: x}\n",
       R"({"name":"a","description":"d","allowed":true,"owner":{"team":"x"},"tags":["a","b"],"version":1.0})"},
      {"name: a\ndescription: d\na: 007\nb: 0x1F\nc: -5\nd: -0x10\ne: -05\nf: 1_000\ng: \"1.0\"\nh: inf\ni: 0\nj: +7\n",
       R"({"name":"a","description":"d","a":7.0,"b":31,"c":-5,"d":-16,"e":-5.0,"f":1000,"g":"1.0","h":"inf","i":0,"j":7})"},
      {"name: a\ndescription: d\nk: [Off, N, ON, y, 0o17, 0b101, 1e3, .5, 18446744073709551616]\n",
       R"({"name":"a","description":"d","k":[false,false,true,true,15,5,1000.0,0.5,1.8446744073709552e+19]})"},
      {"name: a\ndescription: d\nx: .inf\n", "non-finite numbers are not allowed"},
      {"name: a\ndescription: d\nx: -.NaN\n", "non-finite numbers are not allowed"},
      {"name: a\ndescription: d\nx: 1e999\n", "non-finite numbers are not allowed"},
      {"name: a\ndescription: d\nx: !!int 3\n", "cannot deserialize tagged scalar into string"},
      {"name: a\ndescription: d\nx: !!null y\ny: !!str 5\nz: !custom 5\nw: ! 5\n",
       R"({"name":"a","description":"d","w":"5","x":null,"y":"5","z":5})"},
      {"name: a\ndescription: d\nx: {1: a}\n", "invalid type: integer `1`, expected a string key"},
      {"name: a\ndescription: d\nx: {~: a}\n", "invalid type: unit value, expected a string key"},
      {"name: a\ndescription: d\nx: {\"1\": a, k: [1, {z: 2, a: 3}]}\n",
       R"({"name":"a","description":"d","x":{"1":"a","k":[1,{"z":2,"a":3}]}})"},
      {"name: a\ndescription: d\nx: {k: 1, k: 2}\n", "duplicate entry with key \"k\""},
      {"base: &b {k: 1}\nname: a\ndescription: d\nx:\n  <<: *b\n", "YAML merge keys are not allowed by configured policy"},
      {"name: a\ndescription: d\nx:\n  !!merge m: 1\n", "YAML merge keys are not allowed by configured policy"},
      {"name: a\ndescription: d\n\"<<\": 1\n", R"({"name":"a","description":"d","<<":1})"},
      {"name: &n pdf\ndescription: *n\n", R"({"name":"pdf","description":"pdf"})"},
      {"Name: X\nname: a\ndescription: d\nB: 1\na: 2\n", R"({"name":"a","description":"d","B":1,"Name":"X","a":2})"},
      {"x: 1\n!!str x: 2\nname: a\ndescription: d\n", R"({"name":"a","description":"d","x":2})"},
      {"name: a\ndescription: d\n---\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"name: a\ndescription: d\nx: *missing\n", "unknown anchor"},
      {"name: [a\n", "while parsing a flow sequence did not find expected ',' or ']'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

TEST(FrontMatter, ErrorsCarryTheirPosition) {
  // Lines and columns count from one: in `x: {1: a}` the integer key is the fifth character of the
  // third line.
  EXPECT_EQ(read_front_matter("name: a\ndescription: d\nx: {1: a}\n").error(),
            "invalid type: integer `1`, expected a string key at line 3 column 5");
}

TEST(FrontMatter, AliasExpansionIsBoundedPromptly) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before it ten times, and an anchor must come before its aliases, so
  // the levels are written from the lowest up. a1 stands for ten copies of a0, a2 for a hundred,
  // and so on.
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  // The required fields are present, so a missing one cannot be the cause of the error.
  text += "name: a\ndescription: d\n";
  // The text itself stays small, which shows that the refusal comes from counting expanded nodes
  // and not from the input's length.
  ASSERT_LT(text.size(), 1024u);
  EXPECT_EQ(read(text), "repetition limit exceeded");
}

TEST(FrontMatter, NestingIsBounded) {
  // The top-level mapping takes one level itself, so kYamlMaxDepth - 1 brackets reach the bound
  // exactly and one more passes it.
  const std::string deep = "name: a\ndescription: d\nx: " + std::string(kYamlMaxDepth - 1, '[') +
                           std::string(kYamlMaxDepth - 1, ']') + "\n";
  EXPECT_TRUE(read_front_matter(deep));
  const std::string deeper = "name: a\ndescription: d\nx: " + std::string(kYamlMaxDepth, '[') +
                             std::string(kYamlMaxDepth, ']') + "\n";
  EXPECT_EQ(read(deeper), "recursion limit exceeded");
  // An alias does not lift a value past the bound either.
  const std::string lifted = "a: &d " + std::string(kYamlMaxDepth - 1, '[') + std::string(kYamlMaxDepth - 1, ']') +
                             "\nname: a\ndescription: d\nx: [*d]\n";
  // The anchored value is as deep as the one accepted above. The bracket around *d adds a level,
  // so depth has to be counted where the alias is used and not only where the anchor is written.
  EXPECT_EQ(read(lifted), "recursion limit exceeded");
}

}  // namespace
}  // namespace zintu::skills::frontmatter_test
