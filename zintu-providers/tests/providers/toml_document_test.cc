#include "zintu/providers/toml_document.h"

#include <gtest/gtest.h>

#include <vector>

namespace zintu::providers::toml_document_test {
namespace {

using Path = std::vector<std::string>;

const Path kTrust{"projects", "/w/a b", "trust_level"};

struct Case {
  std::string_view name;
  std::string_view before;
  Path path;
  std::string_view after;  // empty: refused, unchanged
};

const Case kCases[] = {
    {"empty document, new table", "", kTrust, "[projects.\"/w/a b\"]\ntrust_level = \"trusted\"\n"},
    {"new root key after the last root statement, comments kept",
     "# top\nmodel = \"o3\" # mine\n\n# tables\n[tui]\nx = 1\n", {"sandbox_mode"},
     "# top\nmodel = \"o3\" # mine\nsandbox_mode = \"trusted\"\n\n# tables\n[tui]\nx = 1\n"},
    {"root value replaced in place, comment kept", "sandbox_mode = 'read-only' # old\r\nb = 2", {"sandbox_mode"},
     "sandbox_mode = \"trusted\" # old\r\nb = 2"},
    {"new root key at the top when the root has no statement", "# c\n[t]\n", {"approval_policy"},
     "approval_policy = \"trusted\"\n# c\n[t]\n"},
    {"existing folder header gains the key after its last statement",
     "[projects.\"/w/a b\"]\nother = 1\n\n[z]\n", kTrust,
     "[projects.\"/w/a b\"]\nother = 1\ntrust_level = \"trusted\"\n\n[z]\n"},
    {"folder header with the key: value replaced", "[projects.'/w/a b']\ntrust_level = \"untrusted\"", kTrust,
     "[projects.'/w/a b']\ntrust_level = \"trusted\""},
    {"projects header without the folder: a new table at the end", "[projects]\n\"/other\" = { trust_level = \"x\" }",
     kTrust,
     "[projects]\n\"/other\" = { trust_level = \"x\" }\n\n[projects.\"/w/a b\"]\ntrust_level = \"trusted\"\n"},
    {"inline projects table gains a member", "projects = { \"/o\" = { a = 1 } }\n", kTrust,
     "projects = { \"/o\" = { a = 1 }, \"/w/a b\" = { trust_level = \"trusted\" } }\n"},
    {"empty inline folder table", "projects = {\"/w/a b\" = {}}\n", kTrust,
     "projects = {\"/w/a b\" = { trust_level = \"trusted\" }}\n"},
    {"inline folder table value replaced", "[projects]\n\"/w/a b\" = {trust_level = \"no\", k = [1, 2]}\n", kTrust,
     "[projects]\n\"/w/a b\" = {trust_level = \"trusted\", k = [1, 2]}\n"},
    {"folder made of dotted keys gains a dotted key beside them",
     "[projects]\n\"/w/a b\".model = \"m\"\n# end\n[x]\n", kTrust,
     "[projects]\n\"/w/a b\".model = \"m\"\n\"/w/a b\".trust_level = \"trusted\"\n# end\n[x]\n"},
    {"folder only above a sub-table gets its own header", "[projects.\"/w/a b\".sub]\nk = 1\n", kTrust,
     "[projects.\"/w/a b\".sub]\nk = 1\n\n[projects.\"/w/a b\"]\ntrust_level = \"trusted\"\n"},
    {"multi-line strings and arrays are stepped over",
     "a = \"\"\"\n[projects]\n\"\"\"\nb = [\n  1, # one\n  2,\n]\nc = '''x'''\n", {"sandbox_mode"},
     "a = \"\"\"\n[projects]\n\"\"\"\nb = [\n  1, # one\n  2,\n]\nc = '''x'''\nsandbox_mode = \"trusted\"\n"},
    {"a date with a space is one value", "d = 1979-05-27 07:32:00 # when\n", {"d"}, "d = \"trusted\" # when\n"},
    {"projects as a string is refused", "projects = \"x\"\n", kTrust, ""},
    {"projects as an array of tables is refused", "[[projects]]\nname = 1\n", kTrust, ""},
    {"folder as a number is refused", "[projects]\n\"/w/a b\" = 3\n", kTrust, ""},
    {"the last key holding a table is refused", "[projects.\"/w/a b\".trust_level]\n", kTrust, ""},
    {"a dotted table inside an inline table is refused", "projects = { \"/w/a b\".x = 1 }\n", kTrust, ""},
};

TEST(TomlDocumentTest, EditsKeepEverythingElse) {
  for (const Case& c : kCases) {
    auto doc = TomlDocument::parse(std::string(c.before));
    ASSERT_TRUE(doc) << c.name;
    const bool done = doc->set_string(c.path, "trusted");
    EXPECT_EQ(done, !c.after.empty()) << c.name;
    EXPECT_EQ(doc->text(), c.after.empty() ? c.before : c.after) << c.name;
    if (done) {
      EXPECT_EQ(toml_string_at(doc->text(), c.path), "trusted") << c.name;
    }
  }
}

TEST(TomlDocumentTest, SuccessiveEditsAndKeyQuoting) {
  auto doc = TomlDocument::parse("[projects.\"/p\"]\ntrust_level = \"trusted\"\n");
  ASSERT_TRUE(doc);
  const Path odd{"projects", "/w/\"q\"\\\t", "trust_level"};
  ASSERT_TRUE(doc->set_string(std::vector<std::string>{"sandbox_mode"}, "read-only"));
  ASSERT_TRUE(doc->set_string(std::vector<std::string>{"sandbox_mode"}, "workspace-write"));
  ASSERT_TRUE(doc->set_string(odd, "trusted"));
  EXPECT_EQ(doc->text(),
            "sandbox_mode = \"workspace-write\"\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n\n"
            "[projects.\"/w/\\\"q\\\"\\\\\\t\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(toml_string_at(doc->text(), odd), "trusted");
}

TEST(TomlDocumentTest, InvalidDocumentsAreRefused) {
  for (std::string_view text : {"a = ", "a = 1\na = 2\n", "[t]\n[t]\n", "a = \"\xff\"\n", "x = [1,"}) {
    EXPECT_FALSE(TomlDocument::parse(std::string(text))) << text;
  }
  EXPECT_EQ(toml_string_at("a = 1", std::vector<std::string>{"a"}), std::nullopt);
}

}  // namespace
}  // namespace zintu::providers::toml_document_test
