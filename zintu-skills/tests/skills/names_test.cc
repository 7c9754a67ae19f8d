/*
 * Pins the naming rules as tables of inputs and exact results, so a changed limit or a reworded
 * message fails here. Each loop turns a validator's result into text with text_of, which lets
 * accepted and refused inputs share one comparison. The tables build on each other: skill names
 * and relative paths are also refused with the path component message, so a change to the
 * component rules can break all three.
 */
#include "zintu/skills/names.h"

#include <gtest/gtest.h>

#include "skills/test_support.h"

namespace zintu::skills::names_test {
namespace {

using testing::text_of;

// The names con, nul, com1 and lpt9 fit the letter and dash pattern but still fail, and they fail
// with the component message. Matching the pattern is therefore not enough for a skill name.
TEST(SkillNames, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"pdf", "ok"},
      {"a1-b2", "ok"},
      {std::string(64, 'a'), "ok"},
      {"Pdf", "invalid skill: invalid skill name: Pdf"},
      {"1pdf", "invalid skill: invalid skill name: 1pdf"},
      {"pdf-", "invalid skill: invalid skill name: pdf-"},
      {"pd--f", "invalid skill: invalid skill name: pd--f"},
      {"", "invalid skill: invalid skill name: "},
      {std::string(65, 'a'), "invalid skill: invalid skill name: " + std::string(65, 'a')},
      {"con", "unsafe skill input: invalid or reserved path component: con"},
      {"nul", "unsafe skill input: invalid or reserved path component: nul"},
      {"com1", "unsafe skill input: invalid or reserved path component: com1"},
      {"lpt9", "unsafe skill input: invalid or reserved path component: lpt9"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(text_of(validate_skill_name(name)), want) << name;
}

TEST(PathComponents, Table) {
  const std::string reserved = "unsafe skill input: invalid or reserved path component: ";
  // Reserved device names match in any case and with an extension, so nul.txt fails while console
  // and com10 pass. The prefix .zintu- is refused in any case, but plain .zintu is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"run.py", true},       {"a (1) [x]_y-z.md", true}, {std::string(255, 'a'), true}, {"console", true},
      {"com10", true},        {".github", true},          {".zintu", true},               {".gitignore", true},
      {std::string(256, 'a'), false}, {".", false},       {"..", false},                  {"", false},
      {"a ", false},          {"a.", false},              {".git", false},                {".GIT", false},
      {".zintu-skill.json", false}, {".ZINTU-x", false},  {"NUL", false},                 {"nul.txt", false},
      {"Com1.md", false},     {"lpt0", false},            {"a+b", false},                 {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& [c, ok] : cases) {
    EXPECT_EQ(text_of(validate_path_component(c)), ok ? "ok" : reserved + c) << c;
  }
}

TEST(RelativePaths, Table) {
  std::string deep16, deep17;
  for (int i = 0; i < 16; ++i) deep16 += (i ? "/" : "") + std::string("d");
  deep17 = deep16 + "/d";
  std::string long4096;
  while (long4096.size() < 4096) long4096 += std::string(99, 'a') + "/";
  // Each turn adds 100 bytes, so the loop ends at 4100. The cut to 4096 falls inside the 41st
  // component and leaves no trailing slash. With 41 components, the path needs the depth limit of
  // 64 used in the last check.
  long4096.resize(4096);
  std::string long4097 = long4096 + "b";
  const std::string excessive = "unsafe skill input: empty or excessive relative path";
  const std::string bad = "unsafe skill input: invalid or reserved path component: ";
  const std::pair<std::string, std::string> cases[] = {
      {"scripts/run.py", "ok"},
      {deep16, "ok"},
      {deep17, excessive},
      {"", excessive},
      {long4097, excessive},
      {"/a", bad},
      {"a//b", bad},
      {"a/", bad},
      {"a/./b", bad + "."},
      {"a/../b", bad + ".."},
      {"x/.GIT/y", bad + ".GIT"},
      {"x/.Zintu-stage/y", bad + ".Zintu-stage"},
      {"x/a./y", bad + "a."},
      {"x/a /y", bad + "a "},
      {"a+b", bad + "a+b"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(text_of(validate_relative_path(p, 16)), want) << p;
  // 4096 bytes is examined further: its components are checked, not its length.
  EXPECT_NE(text_of(validate_relative_path(long4096, 64)), excessive);
}

TEST(BuiltinRevisions, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true}, {"v1.2_3-x", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false}, {"-v1", false},     {".v1", false},                 {"v 1", false},
  };
  for (const auto& [r, ok] : cases) {
    EXPECT_EQ(text_of(validate_builtin_revision(r)), ok ? "ok" : "invalid skill: invalid built-in revision") << r;
  }
}

// Package tests compute their expected digests with sha256_hex itself, so these fixed values are
// what ties it to real SHA-256 in lowercase hex.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zintu::skills::names_test
