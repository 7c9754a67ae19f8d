#include "zintu/json/value.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::json::value_test {
namespace {

Value parsed(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

TEST(Value, EqualityTellsNumberKindsApartAndIgnoresKeyOrder) {
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed("1"), parsed("-1"));
  EXPECT_EQ(parsed("-0.0"), parsed("0.0"));
  EXPECT_EQ(Value(5), parsed("5"));
  EXPECT_EQ(Value(-5), parsed("-5"));
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null]})"), parsed(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"));
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"a":1,"c":2})"));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  EXPECT_NE(parsed(R"("1")"), parsed("1"));

  std::string big_a = "{", big_b = "{";
  for (int i = 0; i < 40; ++i) {
    big_a += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    big_b += (i ? "," : "") + ("\"k" + std::to_string(39 - i) + "\":" + std::to_string(39 - i));
  }
  EXPECT_EQ(parsed(big_a + "}"), parsed(big_b + "}"));
  EXPECT_NE(parsed(big_a + ",\"x\":1}"), parsed(big_b + ",\"x\":2}"));
}

TEST(Value, ObjectSetKeepsFirstPlace) {
  Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("b", 3);
  EXPECT_EQ(to_text(Value(std::move(o))), R"({"b":3,"a":2})");
}

// Values built in code may nest beyond what the reader accepts: comparing,
// writing and dropping them must not recurse.
TEST(Value, DeepValuesDoNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  auto build = [] {
    Value v = Array{};
    for (int i = 0; i < kDepth; ++i) {
      Array outer;
      outer.push_back(std::move(v));
      v = Value(std::move(outer));
    }
    return v;
  };
  Value a = build();
  Value b = build();
  EXPECT_EQ(a, b);
  std::string text = to_text(a);
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(nesting_depth(a), kDepth + 1u);
}

TEST(Value, NestingDepthIsTheDeepestBranch) {
  for (const auto& [text, depth] : std::initializer_list<std::pair<std::string_view, std::size_t>>{
           {"1", 0}, {"[]", 1}, {R"({"a":1})", 1}, {"[[]]", 2}, {R"([1,{"a":[[2]]},[]])", 4},
           {R"({"a":[],"b":{"c":{"d":[]}},"e":2})", 4}, {R"([[[[]]],[]])", 4}}) {
    auto value = parse_value(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(nesting_depth(*value), depth) << text;
  }
}

// A document read from text keeps its nodes in an arena it frees as a whole;
// under the address sanitizer each step below fails if a value still pointed
// into a freed document or a document's storage leaked.
TEST(Value, ValuesTakenOutOfADocumentOutliveIt) {
  const std::string text = R"({"name":"a name longer than the inline bytes","list":[1,"two",{"three":[3]}],"n":7})";
  Value moved, copied, list, name;
  String key;
  {
    Value doc = parsed(text);
    moved = std::move(doc.as_object().find("list")->as_array()[2]);
    copied = *doc.as_object().find("list");
    list = std::move(*doc.as_object().find("list"));
    name = doc.as_object().find("name")->as_string();
    key = doc.as_object().front().key;
  }
  EXPECT_EQ(to_text(moved), R"({"three":[3]})");
  EXPECT_EQ(to_text(copied), R"([1,"two",{"three":[3]}])");
  EXPECT_EQ(to_text(list), R"([1,"two",{"three":[3]}])");
  EXPECT_EQ(name.as_string(), "a name longer than the inline bytes");
  EXPECT_EQ(key, "name");
  // A copy of a part of a document is a document of its own and can change.
  copied.as_array().push_back(Value("four, which needs bytes of its own"));
  copied.as_array()[2].as_object().insert_or_assign("five", Array{1, 2});
  EXPECT_EQ(to_text(copied), R"([1,"two",{"three":[3],"five":[1,2]},"four, which needs bytes of its own"])");
}

TEST(Value, APartTakenFromADocumentKeepsItsStorage) {
  const std::string text = R"({"id":1,"result":{"content":[{"text":"a text longer than the inline bytes"}]},"n":[2]})";
  // Taken whole: the same bytes, the document left null; the part still
  // changes like a document, is copied like one and frees the arena once.
  Value taken, copy;
  {
    Value doc = parsed(text);
    Value* result = doc.as_object().find("result");
    const char* bytes = result->as_object().find("content")->as_array()[0].as_object().find("text")->as_string().data();
    taken = take_from_document(doc, *result);
    EXPECT_TRUE(doc.is_null());
    EXPECT_EQ(taken.as_object().find("content")->as_array()[0].as_object().find("text")->as_string().data(), bytes);
  }
  taken.as_object().insert_or_assign("more", Value("a member stored after it was taken out"));
  copy = taken;
  taken = Value();
  EXPECT_EQ(to_text(copy), R"({"content":[{"text":"a text longer than the inline bytes"}],)"
                           R"("more":"a member stored after it was taken out"})");
  // Anything else is a plain move, the document left as it was.
  struct Case {
    Value doc;
    std::string key;
    std::string part;
    std::string rest;
  };
  Object built;
  built.push_back("built", Array{1, 2});
  Case cases[] = {
      {parsed(text), "id", "1", R"({"id":1,"result":{"content":[{"text":"a text longer than the inline bytes"}]},"n":[2]})"},
      {parsed(R"({"s":"short"})"), "s", R"("short")", R"({"s":"short"})"},
      {Value(std::move(built)), "built", "[1,2]", R"({"built":[]})"},
  };
  for (Case& c : cases) {
    Value part = take_from_document(c.doc, *c.doc.as_object().find(c.key));
    EXPECT_EQ(to_text(part), c.part) << c.key;
    EXPECT_EQ(to_text(c.doc), c.rest) << c.key;
  }
}

TEST(Value, WhatIsStoredIntoADocumentBecomesPartOfIt) {
  Value kept;
  {
    Value doc = parsed(R"({"a":[1,2],"s":"short","t":"a string of some length","o":{}})");
    Object& o = doc.as_object();
    Value built = Array{Value("built by hand, on the heap"), Object{}};
    o.find("a")->as_array().push_back(built);                  // copied in
    o.find("a")->as_array().push_back(std::move(built));       // moved in
    o.find("a")->as_array().push_back(o.find("a")->as_array()[0]);  // an element of itself, while growing
    o.find("s")->as_string() += " and now much longer than before";
    o.find("t")->as_string() = o.find("t")->as_string().substr(2);
    o.insert_or_assign("o", parsed(R"({"another":"document, read on its own"})"));
    o.insert_or_assign("new", Value("a new member"));
    o.find("a")->as_array()[1] = Value(Object{});
    o.find("a")->as_array().erase(o.find("a")->as_array().begin());
    kept = std::move(doc);  // the whole document: its arena goes along
  }
  EXPECT_EQ(to_text(kept),
            R"({"a":[{},["built by hand, on the heap",{}],["built by hand, on the heap",{}],1],)"
            R"("s":"short and now much longer than before","t":"string of some length",)"
            R"("o":{"another":"document, read on its own"},"new":"a new member"})");
  // Moving a whole document keeps its storage where it is.
  const char* bytes = kept.as_object().find("t")->as_string().data();
  Value again = std::move(kept);
  EXPECT_EQ(again.as_object().find("t")->as_string().data(), bytes);
}

TEST(Value, StringsReadAndCompareLikeStandardStrings) {
  const Value v = parsed(R"(["abc","a somewhat longer string",""])");
  const String& s = v.as_array()[0].as_string();
  std::string copy = s;
  const std::string& bound = v.as_array()[1].as_string();
  std::string_view view = s;
  EXPECT_EQ(copy, "abc");
  EXPECT_EQ(bound, "a somewhat longer string");
  EXPECT_EQ(view, "abc");
  EXPECT_TRUE(s == std::string("abc") && std::string("abc") == s && s == view && "abc" == s);
  EXPECT_TRUE(v.as_array()[1].as_string() < s && s != "abd" && s > std::string("ab"));
  EXPECT_TRUE(v.as_array()[2].as_string().empty());
  EXPECT_EQ(v.as_array()[1].as_string().c_str()[24], '\0');
  EXPECT_EQ("<" + s + ">", "<abc>");
}


// A string refilled keeps its room while the text fits, and reads as the
// text it was last given whatever it held before: longer, shorter, short
// enough to go inline, or a part of itself.
TEST(Value, StringsAssignedAgainKeepTheirRoom) {
  String s(std::string(40, 'x'));
  const char* room = s.data();
  s.assign("a text of twenty-five by");
  EXPECT_EQ(s.data(), room);
  EXPECT_EQ(s, "a text of twenty-five by");
  EXPECT_EQ(s.c_str()[s.size()], '\0');
  s.assign(s.view().substr(10, 11));  // its own bytes, moved to its start
  EXPECT_EQ(s, "twenty-five");
  EXPECT_EQ(s.data(), room);
  s.assign("short");
  EXPECT_EQ(s, "short");
  s.assign(std::string(60, 'y'));
  EXPECT_EQ(s, std::string(60, 'y'));
  s.assign(std::string(70, 'z'));  // grown with room to spare: the next fits
  room = s.data();
  s.assign(std::string(100, 'w'));
  EXPECT_EQ(s.data(), room);
  EXPECT_EQ(s, std::string(100, 'w'));
  s.assign(s.view().substr(90));
  EXPECT_EQ(s, std::string(10, 'w'));

  Value doc = parsed(R"(["a string read from a document's text"])");
  String& read = doc.as_array()[0].as_string();
  read.assign("another text, shorter");
  EXPECT_EQ(read, "another text, shorter");
  EXPECT_EQ(to_text(doc), R"(["another text, shorter"])");
  const Value copy = doc;
  EXPECT_EQ(copy, doc);
}

}  // namespace
}  // namespace zintu::json::value_test
